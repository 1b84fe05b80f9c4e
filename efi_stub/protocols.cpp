#include "efi_stub/protocols.h"

#include "efi_stub/efi_vars.h"

EFI_STATUS handle_protocol(EFI_HANDLE handle, const EFI_GUID* protocol, void** instance) {
  *instance = nullptr;
  const EFI_STATUS status = sys_table_ptr->BootServices->HandleProtocol(handle, protocol, instance);
  if (status == EFI_SUCCESS && !*instance) return EFI_UNSUPPORTED;
  return status;
}

EFI_STATUS allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void** block) {
  *block = nullptr;
  const EFI_STATUS status = sys_table_ptr->BootServices->AllocatePool(type, size, block);
  if (status == EFI_SUCCESS && !*block) return EFI_OUT_OF_RESOURCES;
  return status;
}

EFI_STATUS locate_protocol(const EFI_GUID* protocol, void** instance) {
  *instance = nullptr;
  const EFI_STATUS status = sys_table_ptr->BootServices->LocateProtocol(protocol, nullptr, instance);
  if (status == EFI_SUCCESS && !*instance) return EFI_NOT_FOUND;
  return status;
}
