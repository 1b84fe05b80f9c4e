// Protocol instances from the firmware. A lookup that succeeds but hands out a
// null instance is answered as the service answers for an absent protocol.
#pragma once

#include "efi_stub/efi_types.h"

// HandleProtocol; EFI_UNSUPPORTED for a null instance.
EFI_STATUS handle_protocol(EFI_HANDLE handle, const EFI_GUID* protocol, void** instance);
// LocateProtocol without a registration key; EFI_NOT_FOUND for a null instance.
EFI_STATUS locate_protocol(const EFI_GUID* protocol, void** instance);
