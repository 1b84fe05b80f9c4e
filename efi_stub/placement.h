// Where the kernel is decompressed on the UEFI road.
#pragma once
#include <cstdint>

#include "efi_stub/efi_types.h"

// Must exceed kernel_reserve_size by at least kernel_base_align: 0x2200000 - 0x2000000 = 0x200000.
inline constexpr uint32_t kernel_alloc_size = 0x2200000;
inline constexpr uint32_t kernel_base_align = 0x200000;
inline constexpr uint32_t kernel_reserve_offset = 0x3000;
inline constexpr uint32_t kernel_reserve_size = 0x2000000;
// Counted from the aligned base, so the image starts 0x5000 bytes into the reservation.
inline constexpr uint32_t kernel_entry_offset_uefi = 0x8000;

EFI_STATUS place_kernel_image(uint32_t* kernel_dest, uint32_t* image_size, uint32_t* reserve_addr,
                              uint32_t* reserve_size);
