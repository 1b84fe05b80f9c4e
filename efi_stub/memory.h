// Memory map, page allocation and release, configuration tables and the exit
// from boot services. Addresses handed back are 32 bits wide.
#pragma once
#include <cstddef>
#include <cstdint>

#include "efi_stub/efi_types.h"

// One UEFI memory map exchanged between a caller and these routines; the
// caller owns the variables the slots point to.
struct memmap_bundle {
  EFI_MEMORY_DESCRIPTOR** map;  // pool buffer holding the map
  UINTN* map_size;              // room on entry to GetMemoryMap, bytes used on return
  UINTN* desc_size;
  UINT32* desc_ver;             // may be null
  UINTN* map_key;               // may be null
  UINTN* buff_size;             // bytes allocated for the buffer
};

// The 32-bit address space, and the largest size a 32-bit UINTN holds.
inline constexpr uint64_t four_gib = 0x100000000ull;
inline constexpr uint64_t largest_size32 = 0xFFFFFFFF;

// Whether the size bytes from start lie wholly below 4 GiB.
inline bool below_4_gib(uint64_t start, uint64_t size) { return start <= four_gib && size <= four_gib - start; }

// Value rounded up to a multiple of step, a power of two; a multiple stays.
inline uint64_t round_up(uint64_t value, uint64_t step) { return ((value - 1) | (step - 1)) + 1; }

// A map whose stride cannot hold a descriptor record is a firmware fault:
// nothing may step through it or divide by its descriptor size.
inline bool descriptor_size_usable(UINTN desc_size) { return desc_size >= sizeof(EFI_MEMORY_DESCRIPTOR); }

// Descriptor fields read and written through byte copies: the firmware's
// stride need not keep the 64-bit fields 8-byte aligned.
inline constexpr size_t desc_type_at = offsetof(EFI_MEMORY_DESCRIPTOR, Type);
inline constexpr size_t desc_phys_start_at = offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart);
inline constexpr size_t desc_virt_start_at = offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart);
inline constexpr size_t desc_pages_at = offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages);
inline constexpr size_t desc_attribute_at = offsetof(EFI_MEMORY_DESCRIPTOR, Attribute);
uint64_t desc_u64(const uint8_t* desc, size_t offset);
void set_desc_u64(uint8_t* desc, size_t offset, uint64_t value);

using exit_boot_callback = EFI_STATUS (*)(memmap_bundle* map, void* context);

EFI_STATUS fetch_memory_map(memmap_bundle* map);
// Pages below max; pages handed out beyond 32 bits are given back as no memory.
EFI_STATUS alloc_pages_below(uint32_t size, uint32_t* addr, uint32_t max);
void release_pages(uint32_t size, uint32_t addr);
EFI_STATUS alloc_first_fit_above(uint32_t size, uint32_t align, uint32_t* addr, uint32_t min);
EFI_STATUS move_image_to_region(uint32_t* image_addr, uint32_t image_size, uint32_t alloc_size,
                                uint32_t preferred_addr, uint32_t alignment, uint32_t min_addr);
void* config_table_by_guid(EFI_GUID guid);
EFI_STATUS leave_boot_services(EFI_HANDLE image_handle, memmap_bundle* map, void* context,
                               exit_boot_callback callback);
