// Objects handed out by the firmware: protocol instances and pool blocks. A
// call that succeeds but hands out null is answered as the service answers
// when it has none.
#pragma once

#include "efi_stub/efi_types.h"

// HandleProtocol; EFI_UNSUPPORTED for a null instance.
EFI_STATUS handle_protocol(EFI_HANDLE handle, const EFI_GUID* protocol, void** instance);
// LocateProtocol without a registration key; EFI_NOT_FOUND for a null instance.
EFI_STATUS locate_protocol(const EFI_GUID* protocol, void** instance);
// AllocatePool; EFI_OUT_OF_RESOURCES for a null block.
EFI_STATUS allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void** block);
