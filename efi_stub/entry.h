// The UEFI application entry of the image.
#pragma once
#include <cstdint>

#include "efi_stub/efi_types.h"

extern "C" EFI_STATUS uefi_boot_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* system_table);
// Start-up code: joins the boot-loader road; r0 = kernel destination, r1 = tree, r2 = its size.
extern "C" [[noreturn]] void enter_from_uefi(uint32_t kernel_dest, uint32_t fdt, uint32_t fdt_size);
