#include "efi_stub/files.h"

#include "efi_stub/cmdline.h"
#include "efi_stub/console.h"
#include "efi_stub/efi_vars.h"
#include "efi_stub/memory.h"
#include "efi_stub/protocols.h"
#include "efi_stub/raw_bytes.h"
#include "lib/string_routines.h"

namespace {

constexpr uint32_t file_name_units = 256;  // FileName room of file_info_buffer, NUL included
constexpr uint32_t file_info_header = 80;
constexpr uint32_t file_info_buffer_size = file_info_header + file_name_units * sizeof(CHAR16);
constexpr uint32_t file_size_offset = 8;
static_assert(file_info_buffer_size == 592);

// Bytes of whole pages covering size (0 stays 0), in 64 bits so that no size wraps.
uint64_t page_bytes(uint64_t size) { return size ? ((size - 1) | (EFI_PAGE_SIZE - 1)) + 1 : 0; }

bool ends_name(CHAR16 unit) { return unit == 0 || unit == u' ' || unit == u'\n'; }

// Pages for total bytes below the soft limit, else below the hard limit.
EFI_STATUS alloc_for_files(uint32_t total, uint32_t* addr, uint32_t soft_limit, uint32_t hard_limit) {
  // Only EFI_OUT_OF_RESOURCES below the soft limit leads to a second attempt; any other status,
  // success included, is returned at once.
  if (soft_limit < hard_limit) {
    const EFI_STATUS status = alloc_pages_below(total, addr, soft_limit);
    if (status != EFI_OUT_OF_RESOURCES) return status;
  }
  return alloc_pages_below(total, addr, hard_limit);
}

// After a failure: the file (when open) and the root closed, the data released.
void close_and_release(EFI_FILE_PROTOCOL* file, EFI_FILE_PROTOCOL* root, uint32_t size, uint32_t data) {
  if (file) file->Close(file);
  root->Close(root);
  // Size 0 releases nothing, so this also serves a failure before the first allocation.
  release_pages(size, data);
}

}  // namespace

EFI_STATUS load_files_named_by_option(EFI_LOADED_IMAGE_PROTOCOL* image, const CHAR16* option,
                                      uint32_t option_size, uint32_t soft_limit, uint32_t hard_limit,
                                      uint32_t* load_addr, uint32_t* load_size) {
  if (!load_addr || !load_size) return EFI_INVALID_PARAMETER;
  void* options = image->LoadOptions;
  UINT32 options_size = image->LoadOptionsSize;
  load_options_hook(&options, &options_size);
  const CHAR16* cursor = static_cast<const CHAR16*>(options);
  uint32_t remaining = cursor ? options_size / sizeof(CHAR16) : 0;
  const uint32_t word_units = option_size / sizeof(CHAR16);

  alignas(8) uint8_t file_info_buffer[file_info_buffer_size];
  CHAR16* name = reinterpret_cast<CHAR16*>(file_info_buffer + file_info_header);
  EFI_FILE_PROTOCOL* root = nullptr;
  uint32_t data = 0;
  uint32_t total = 0;

  for (;;) {
    uint32_t i = 0;
    while (i + word_units < remaining && memcmp(cursor + i, option, option_size) != 0) ++i;
    if (i + word_units >= remaining) break;

    const CHAR16* p = cursor + i + word_units;
    uint32_t left = remaining - i - word_units;
    while (left && (*p == u'\\' || *p == u'/')) {
      ++p;
      --left;
    }
    uint32_t n = 0;
    while (n < file_name_units - 1 && left) {
      const CHAR16 unit = *p++;
      --left;
      if (ends_name(unit)) break;
      name[n++] = unit == u'/' ? u'\\' : unit;
    }
    name[n] = 0;
    cursor = p;
    remaining = left;

    EFI_STATUS status;
    if (!root) {
      EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* fs_proto = nullptr;
      status = handle_protocol(image->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                               reinterpret_cast<void**>(&fs_proto));
      if (status != EFI_SUCCESS) {
        log_message(EFI_LOG_ERROR "ERROR: Failed to handle fs_proto\n");
        return status;
      }
      status = fs_proto->OpenVolume(fs_proto, &root);
      if (status == EFI_SUCCESS && !root) status = EFI_UNSUPPORTED;  // no usable volume
      if (status != EFI_SUCCESS) {
        log_message(EFI_LOG_ERROR "ERROR: Failed to open volume\n");
        return status;
      }
    }

    EFI_FILE_PROTOCOL* file = nullptr;
    status = root->Open(root, &file, name, EFI_FILE_MODE_READ, 0);
    if (status == EFI_SUCCESS && !file) status = EFI_UNSUPPORTED;  // opened, but no file to read
    if (status != EFI_SUCCESS) {
      log_message(EFI_LOG_ERROR "ERROR: Failed to open file: %ls\n", name);
      close_and_release(nullptr, root, total, data);
      return status;
    }

    UINTN info_size = file_info_buffer_size;
    status = file->GetInfo(file, &EFI_FILE_INFO_ID, &info_size, file_info_buffer);
    if (status != EFI_SUCCESS) {
      log_message(EFI_LOG_ERROR "ERROR: Failed to get file info\n");
      close_and_release(file, root, total, data);
      return status;
    }
    uint64_t file_size;
    memcpy(&file_size, file_info_buffer + file_size_offset, sizeof file_size);
    // The whole FileSize counts: a total beyond 32 bits could not be
    // addressed, no allocation can hold it.
    const bool beyond_32_bits = file_size > largest_size32 - total;
    const uint64_t new_total = beyond_32_bits ? 0 : total + file_size;

    if (beyond_32_bits || page_bytes(new_total) > page_bytes(total)) {
      uint32_t new_data = 0;
      status = beyond_32_bits
                   ? EFI_OUT_OF_RESOURCES
                   : alloc_for_files(static_cast<uint32_t>(new_total), &new_data, soft_limit, hard_limit);
      if (status != EFI_SUCCESS) {
        log_message(EFI_LOG_ERROR "ERROR: Failed to allocate memory for files\n");
        close_and_release(file, root, total, data);
        return status;
      }
      if (total) {
        memcpy(as_pointer(new_data), as_pointer(data), total);
        release_pages(total, data);
      }
      data = new_data;
    }

    // A Read that succeeds without delivering a byte while bytes are missing
    // would never end the loop: the file is shorter than announced.
    auto* dest = static_cast<uint8_t*>(as_pointer(data)) + total;
    auto missing = static_cast<uint32_t>(new_total - total);
    while (missing) {
      UINTN count = missing;
      status = file->Read(file, &count, dest);
      if (status == EFI_SUCCESS && count == 0) status = EFI_LOAD_ERROR;
      if (status != EFI_SUCCESS) {
        log_message(EFI_LOG_ERROR "ERROR: Failed to read file\n");
        close_and_release(file, root, static_cast<uint32_t>(new_total), data);
        return status;
      }
      if (count > missing) count = missing;
      dest += count;
      missing -= static_cast<uint32_t>(count);
    }
    file->Close(file);
    total = static_cast<uint32_t>(new_total);
  }

  *load_addr = total ? data : 0;
  *load_size = total;
  if (root) root->Close(root);
  return EFI_SUCCESS;
}
