/*
 * Asks the firmware for a LoadFile2 provider on a fixed vendor media path and loads the RAM disk
 * from it. The provider is called twice: first without a buffer to learn the size, then with pages
 * allocated below max. The outputs are written only on success or when no RAM disk is offered.
 */
#include "efi_stub/initrd.h"

#include "efi_stub/console.h"
#include "efi_stub/efi_vars.h"
#include "efi_stub/memory.h"
#include "efi_stub/protocols.h"
#include "efi_stub/raw_bytes.h"

namespace {

// The vendor media node naming the RAM disk, then the end node.
struct __attribute__((packed)) initrd_device_path {
  // Packed because firmware steps from node to node by their length fields: the vendor node's
  // length of 4 + 16 = 20 bytes must lead exactly to the end node.
  EFI_DEVICE_PATH_PROTOCOL vendor;
  EFI_GUID guid;
  EFI_DEVICE_PATH_PROTOCOL end;
};
static_assert(sizeof(initrd_device_path) == 24);

constexpr initrd_device_path initrd_media_path = {
    {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(EFI_GUID), 0}},
    VOREK_EFI_INITRD_MEDIA_GUID,
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}},
};

// EFI_NOT_FOUND from the search or the allocation: no RAM disk is offered.
EFI_STATUS none_offered_or(EFI_STATUS status, uint32_t* load_addr, uint32_t* load_size, uint32_t* alloc_size) {
  if (status != EFI_NOT_FOUND) return status;
  *load_addr = 0;
  *load_size = 0;
  *alloc_size = 0;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS load_initrd_from_media_path(uint32_t* load_addr, uint32_t* load_size, uint32_t* alloc_size,
                                       uint32_t max) {
  if (!load_addr || !load_size || !alloc_size) return EFI_INVALID_PARAMETER;
  EFI_BOOT_SERVICES* boot = sys_table_ptr->BootServices;
  // LocateDevicePath moves path on to the part it did not match, and that remainder is what
  // LoadFile receives.
  auto* path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<initrd_device_path*>(&initrd_media_path));
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = boot->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &handle);
  if (status != EFI_SUCCESS) return none_offered_or(status, load_addr, load_size, alloc_size);
  EFI_LOAD_FILE2_PROTOCOL* provider = nullptr;
  status = handle_protocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, reinterpret_cast<void**>(&provider));
  if (status != EFI_SUCCESS) return none_offered_or(status, load_addr, load_size, alloc_size);

  UINTN size = 0;
  // Without a buffer, EFI_BUFFER_TOO_SMALL is the expected answer and brings the size; anything
  // else, even success, is a load error.
  if (provider->LoadFile(provider, path, 0, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return EFI_LOAD_ERROR;
  const auto probed = static_cast<uint32_t>(size);
  uint32_t addr = 0;
  status = alloc_pages_below(probed, &addr, max);
  if (status != EFI_SUCCESS) return none_offered_or(status, load_addr, load_size, alloc_size);
  // size goes in as the room available and comes back as the bytes loaded. With 5000 probed and
  // 4000 loaded, the pages must still be released by 5000, which covers two pages instead of one.
  status = provider->LoadFile(provider, path, 0, &size, as_pointer(addr));
  // More than the room it was given cannot have been loaded into the pages.
  if (status != EFI_SUCCESS || size > probed) {
    release_pages(probed, addr);
    return EFI_LOAD_ERROR;
  }
  *load_addr = addr;
  *load_size = static_cast<uint32_t>(size);
  *alloc_size = probed;
  log_message(EFI_LOG_INFO "Loaded initrd from VOREK_EFI_INITRD_MEDIA_GUID device path\n");
  return EFI_SUCCESS;
}
