/*
 * Claims the memory the kernel is decompressed into. place_kernel_image takes a block 2 MiB larger
 * than the reservation, picks a 2 MiB aligned base for it, and gives the pages before and after
 * the reservation back to the firmware. The outputs are written only on success.
 */
#include "efi_stub/placement.h"

#include "efi_stub/console.h"
#include "efi_stub/efi_vars.h"
#include "efi_stub/memory.h"

namespace {

constexpr uint32_t kernel_alloc_align = EFI_PAGE_SIZE;
constexpr uint32_t base_offset_mask = kernel_base_align - 1;

}  // namespace

EFI_STATUS place_kernel_image(uint32_t* kernel_dest, uint32_t* image_size, uint32_t* reserve_addr,
                              uint32_t* reserve_size) {
  uint32_t start = 0;
  // Page alignment is enough here, since the spare 2 MiB leave room to align the base inside the
  // block.
  const EFI_STATUS status = alloc_first_fit_above(kernel_alloc_size, kernel_alloc_align, &start, 0);
  if (status != EFI_SUCCESS) {
    log_message(EFI_LOG_ERROR "ERROR: Unable to allocate memory for uncompressed kernel.\n");
    return status;
  }

  // kernel_base lies on a 2 MiB boundary at most 0x3000 below the start, or
  // on the next one above it; the reservation then lies inside the block.
  uint32_t kernel_base;
  // A start of 0x80001000 gives base 0x80000000 and reservation 0x80003000; a start of 0x80004000
  // moves the base up to 0x80200000.
  if ((start & base_offset_mask) <= kernel_reserve_offset) {
    kernel_base = start & ~base_offset_mask;
  } else {
    kernel_base = static_cast<uint32_t>(round_up(start, kernel_base_align));
    log_message(EFI_LOG_INFO "Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n",
                static_cast<unsigned long>(start), static_cast<unsigned long>(kernel_base));
  }
  const uint32_t reserve = kernel_base + kernel_reserve_offset;

  EFI_BOOT_SERVICES* boot = sys_table_ptr->BootServices;
  uint32_t tail = kernel_alloc_size - kernel_reserve_size;
  if (reserve > start) {
    boot->FreePages(start, (reserve - start) >> EFI_PAGE_SHIFT);
    tail = start + kernel_alloc_size - reserve - kernel_reserve_size;
  }
  // The tail is never empty: in the worst case, start 0x80004000, the head takes 0x1FF000 bytes
  // and 0x1000 remain, one page.
  boot->FreePages(reserve + kernel_reserve_size, tail >> EFI_PAGE_SHIFT);

  *kernel_dest = kernel_base + kernel_entry_offset_uefi;
  *image_size = 0;
  *reserve_addr = reserve;
  *reserve_size = kernel_reserve_size;
  log_message(EFI_LOG_DEBUG "DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n",
              static_cast<unsigned long>(*kernel_dest), static_cast<unsigned long>(reserve));
  return EFI_SUCCESS;
}
