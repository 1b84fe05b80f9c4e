// The device tree handed to the kernel, the exit from boot services and the
// runtime map.
#pragma once
#include <cstdint>

#include "efi_stub/efi_types.h"
#include "efi_stub/memory.h"

inline constexpr uint32_t handoff_fdt_size = 0x200000;

struct final_map_context {
  void* runtime_map;
  uint32_t* runtime_entry_count;
  void* new_fdt;
  uint32_t runtime_map_capacity;  // bytes
};

EFI_STATUS handoff_fdt_and_exit(EFI_HANDLE image_handle, uint32_t* new_fdt_out, uint64_t initrd_addr,
                                uint64_t initrd_size, const char* cmdline, void* given_fdt,
                                uint32_t given_fdt_size);
EFI_STATUS on_final_memory_map(memmap_bundle* map, void* context);
void build_runtime_map(void* map, UINTN map_size, UINTN desc_size, void* runtime_map, uint32_t capacity,
                       uint32_t* count);
void* find_firmware_dtb(uint32_t* size_out);
