/*
 * Builds the device tree for the kernel and ends boot services. A first memory map supplies the
 * buffer in which runtime descriptors are later collected; the tree is copied or created, given
 * placeholders for the map's details, and packed. During the exit a callback assigns virtual
 * addresses in the final map and overwrites the placeholders. Afterwards the collected descriptors
 * go to SetVirtualAddressMap, unless that is switched off or they did not all fit. Allocations and
 * edits that resize the tree must come before the exit.
 */
#include "efi_stub/fdt_handoff.h"

#include "efi_stub/console.h"
#include "efi_stub/efi_vars.h"
#include "efi_stub/raw_bytes.h"
#include "lib/fdt/libfdt.h"
#include "lib/string_routines.h"

namespace {

constexpr uint64_t efi_memory_runtime = uint64_t(1) << 63;
constexpr uint32_t page_size = 0x1000;
constexpr uint64_t small_step = 0x10000;   // 64 KiB
constexpr uint64_t large_step = 0x200000;  // 2 MiB
constexpr uint32_t highest_tree_address = 0xFFFFFFFF;
constexpr uint32_t placeholder_u32 = 0xFFFFFFFF;

constexpr char chosen_name[] = "chosen";
constexpr char prop_mmap_start[] = "vorek,uefi-mmap-start";
constexpr char prop_mmap_size[] = "vorek,uefi-mmap-size";
constexpr char prop_mmap_desc_size[] = "vorek,uefi-mmap-desc-size";
constexpr char prop_mmap_desc_ver[] = "vorek,uefi-mmap-desc-ver";

bool is_runtime(const uint8_t* desc) { return (desc_u64(desc, desc_attribute_at) & efi_memory_runtime) != 0; }

// The kernel finds no virtual address in the runtime regions of the final map.
void clear_runtime_virtual_starts(uint8_t* map, UINTN map_size, UINTN desc_size) {
  if (!descriptor_size_usable(desc_size)) return;
  for (UINTN offset = 0; offset < map_size; offset += desc_size) {
    if (is_runtime(map + offset)) set_desc_u64(map + offset, desc_virt_start_at, 0);
  }
}

// The hand-off's own allocations given back after a failure.
EFI_STATUS drop_tree_and_map(uint32_t buffer, void* runtime_map) {
  release_pages(handoff_fdt_size, buffer);
  sys_table_ptr->BootServices->FreePool(runtime_map);
  return EFI_LOAD_ERROR;
}

// The copy of the given tree (or an empty one) in the hand-off buffer, its
// reservations gone and "chosen" filled; false on any failure.
bool build_handoff_tree(void* fdt, const char* cmdline, uint64_t initrd_addr, uint64_t initrd_size,
                        const void* given_fdt, uint32_t given_fdt_size) {
  if (given_fdt) {
    if (fdt_check_header(given_fdt) != 0) {
      log_message(EFI_LOG_ERROR "ERROR: Device Tree header not valid!\n");
      return false;
    }
    // A size of 0 skips this check. Otherwise the header's total must fit in the bytes given, or
    // the copy below would read past them.
    if (given_fdt_size != 0 && given_fdt_size < fdt_totalsize(given_fdt)) {
      log_message(EFI_LOG_ERROR "ERROR: Truncated device tree! foo!\n");
      return false;
    }
    // Opened at handoff_fdt_size rather than at the given tree's size, which leaves spare room for
    // the properties added below. A tree too large for the buffer fails here.
    if (fdt_open_into(given_fdt, fdt, handoff_fdt_size) != 0) return false;
  } else {
    if (fdt_create_empty_tree(fdt, handoff_fdt_size) != 0) return false;
    const int root = fdt_path_offset(fdt, "/");
    if (fdt_setprop_u32(fdt, root, "#address-cells", 2) != 0) return false;
    if (fdt_setprop_u32(fdt, root, "#size-cells", 2) != 0) return false;
  }

  // Goes from the last index down, so a deletion never shifts an entry still to be removed.
  for (int n = fdt_num_mem_rsv(fdt); n > 0; --n) fdt_del_mem_rsv(fdt, n - 1);

  int chosen = fdt_subnode_offset(fdt, 0, chosen_name);
  if (chosen < 0) chosen = fdt_add_subnode(fdt, 0, chosen_name);
  if (chosen < 0) return false;

  // With an empty command line, bootargs from a given tree stay as they are. The stored length
  // includes the terminator.
  if (cmdline && cmdline[0] != '\0') {
    if (fdt_setprop(fdt, chosen, "bootargs", cmdline, static_cast<int>(strlen(cmdline) + 1)) != 0) return false;
  }
  if (initrd_size != 0) {
    if (fdt_setprop_u64(fdt, chosen, "vorek,initrd-start", initrd_addr) != 0) return false;
    if (fdt_setprop_u64(fdt, chosen, "vorek,initrd-end", initrd_addr + initrd_size) != 0) return false;
  }

  chosen = fdt_subnode_offset(fdt, 0, chosen_name);
  if (chosen < 0) return false;
  const uint64_t system_table = reinterpret_cast<uintptr_t>(sys_table_ptr);
  if (fdt_setprop_u64(fdt, chosen, "vorek,uefi-system-table", system_table) != 0) return false;
  // The four map properties are created at full width now, because on_final_memory_map replaces
  // them in place, which libfdt allows only for a value of equal length.
  if (fdt_setprop_u64(fdt, chosen, prop_mmap_start, ~uint64_t(0)) != 0) return false;
  if (fdt_setprop_u32(fdt, chosen, prop_mmap_size, placeholder_u32) != 0) return false;
  if (fdt_setprop_u32(fdt, chosen, prop_mmap_desc_size, placeholder_u32) != 0) return false;
  if (fdt_setprop_u32(fdt, chosen, prop_mmap_desc_ver, placeholder_u32) != 0) return false;
  return true;
}

}  // namespace

void build_runtime_map(void* map, UINTN map_size, UINTN desc_size, void* runtime_map, uint32_t capacity,
                       uint32_t* count) {
  *count = 0;
  // A stride shorter than a descriptor is a firmware fault (and 0 would never
  // advance): such a map has no runtime region this routine can read.
  if (!descriptor_size_usable(desc_size)) return;
  auto* bytes = static_cast<uint8_t*>(map);
  auto* out = static_cast<uint8_t*>(runtime_map);
  // Address and count start afresh on each call, so a repeated call for a newer map does not build
  // on an earlier one.
  uint64_t va = runtime_virt_base;
  for (UINTN offset = 0; offset < map_size; offset += desc_size) {
    uint8_t* desc = bytes + offset;
    if (!is_runtime(desc)) continue;
    const uint64_t phys = desc_u64(desc, desc_phys_start_at);
    // This identity address is what stays when opt_novamap or pe_data_nx_flag is set. The first
    // case also skips the copy, leaving the count 0; the second still collects the descriptor.
    set_desc_u64(desc, desc_virt_start_at, phys);
    if (opt_novamap) continue;
    if (!pe_data_nx_flag) {
      // Keeps the offset within a 64 KiB block equal on both sides. With phys 0x7F012000 and 3
      // pages, in_block is 0x2000 and size 0x5000; from va 0x20000000 the region is mapped at
      // 0x20002000, and va moves to 0x20005000, which the next region rounds up to at least
      // 0x20010000.
      const uint64_t base = phys & ~(small_step - 1);
      const uint64_t in_block = phys - base;
      const uint64_t size = desc_u64(desc, desc_pages_at) * page_size + in_block;
      const bool large = (phys & (large_step - 1)) == 0 && size >= large_step;
      va = round_up(va, large ? large_step : small_step);
      set_desc_u64(desc, desc_virt_start_at, va + in_block);
      va += size;
    }
    // Copies stop at the capacity; the count goes on, so that the caller
    // sees the overflow (count x descriptor size above the capacity).
    const uint64_t end = (uint64_t(*count) + 1) * desc_size;
    // With 48-byte descriptors and a capacity of 100, the ends are 48, 96 and 144: two are copied,
    // the third is only counted.
    if (end <= capacity) memcpy(out + (end - desc_size), desc, desc_size);
    ++*count;
  }
}

EFI_STATUS on_final_memory_map(memmap_bundle* map, void* context) {
  // Works without allocating: an allocation here would change the memory map and make its key
  // stale for ExitBootServices.
  auto* ctx = static_cast<final_map_context*>(context);
  build_runtime_map(*map->map, *map->map_size, *map->desc_size, ctx->runtime_map, ctx->runtime_map_capacity,
                    ctx->runtime_entry_count);
  void* fdt = ctx->new_fdt;
  const int chosen = fdt_path_offset(fdt, "/chosen");
  if (chosen < 0) return EFI_LOAD_ERROR;
  const uint64_t map_address = reinterpret_cast<uintptr_t>(*map->map);
  if (fdt_setprop_inplace_u64(fdt, chosen, prop_mmap_start, map_address) != 0) return EFI_LOAD_ERROR;
  if (fdt_setprop_inplace_u32(fdt, chosen, prop_mmap_size, static_cast<uint32_t>(*map->map_size)) != 0) {
    return EFI_LOAD_ERROR;
  }
  if (fdt_setprop_inplace_u32(fdt, chosen, prop_mmap_desc_size, static_cast<uint32_t>(*map->desc_size)) != 0) {
    return EFI_LOAD_ERROR;
  }
  if (fdt_setprop_inplace_u32(fdt, chosen, prop_mmap_desc_ver, *map->desc_ver) != 0) return EFI_LOAD_ERROR;
  // Counted only after every step that can fail, since handoff_fdt_and_exit frees the final map
  // after a failed exit only when this is not 0.
  ++ctx->maps_accepted;
  return EFI_SUCCESS;
}

EFI_STATUS handoff_fdt_and_exit(EFI_HANDLE image_handle, uint32_t* new_fdt_out, uint64_t initrd_addr,
                                uint64_t initrd_size, const char* cmdline, void* given_fdt,
                                uint32_t given_fdt_size) {
  EFI_MEMORY_DESCRIPTOR* first_map = nullptr;
  EFI_MEMORY_DESCRIPTOR* final_map = nullptr;
  UINTN map_size = 0;
  UINTN desc_size = 0;
  UINT32 desc_ver = 0;
  UINTN map_key = 0;
  UINTN buff_size = 0;
  // Holds the addresses of these locals, so the exit can replace the first map's size, descriptor
  // size and version with the final map's, which are the ones needed afterwards.
  memmap_bundle bundle = {&first_map, &map_size, &desc_size, &desc_ver, &map_key, &buff_size};

  EFI_STATUS status = fetch_memory_map(&bundle);
  if (status != EFI_SUCCESS) {
    log_message(EFI_LOG_ERROR "ERROR: Unable to retrieve UEFI memory map.\n");
    return status;
  }
  log_message(EFI_LOG_INFO "Exiting boot services...\n");

  // The first buffer collects the runtime descriptors of the final map; the
  // final map itself goes to a buffer of its own.
  void* runtime_map = first_map;
  // Saved before the exit, which receives the same bundle and may change buff_size while the first
  // buffer keeps its size.
  const uint32_t runtime_map_capacity = static_cast<uint32_t>(buff_size);
  bundle.map = &final_map;

  if (alloc_pages_below(handoff_fdt_size, new_fdt_out, highest_tree_address) != EFI_SUCCESS) {
    log_message(EFI_LOG_ERROR "ERROR: Unable to allocate memory for new device tree.\n");
    sys_table_ptr->BootServices->FreePool(runtime_map);
    return EFI_LOAD_ERROR;
  }
  const uint32_t buffer = *new_fdt_out;
  void* fdt = as_pointer(buffer);

  if (!build_handoff_tree(fdt, cmdline, initrd_addr, initrd_size, given_fdt, given_fdt_size)) {
    log_message(EFI_LOG_ERROR "ERROR: Unable to construct new device tree.\n");
    return drop_tree_and_map(buffer, runtime_map);
  }
  // Cuts the total size down to the bytes in use, leaving no spare room for new properties. The
  // entry code passes this total to the kernel.
  fdt_pack(fdt);

  uint32_t runtime_entry_count = 0;
  final_map_context context = {runtime_map, &runtime_entry_count, fdt, runtime_map_capacity, 0};
  status = leave_boot_services(image_handle, &bundle, &context, on_final_memory_map);
  if (status != EFI_SUCCESS) {
    log_message(EFI_LOG_ERROR "ERROR: Exit boot services failed.\n");
    // The exit keeps the final map's buffer once a callback has accepted it.
    if (context.maps_accepted != 0) sys_table_ptr->BootServices->FreePool(final_map);
    return drop_tree_and_map(buffer, runtime_map);
  }

  // Boot services are gone: from here on only SetVirtualAddressMap.
  if (opt_novamap) return EFI_SUCCESS;
  const uint64_t runtime_bytes = uint64_t(runtime_entry_count) * desc_size;
  if (runtime_bytes <= runtime_map_capacity) {
    status = sys_table_ptr->RuntimeServices->SetVirtualAddressMap(static_cast<UINTN>(runtime_bytes), desc_size,
                                                                  desc_ver,
                                                                  static_cast<EFI_MEMORY_DESCRIPTOR*>(runtime_map));
    if (status == EFI_SUCCESS) return EFI_SUCCESS;
  }
  // No virtual map installed (refused, or more runtime regions than the
  // collection buffer holds).
  clear_runtime_virtual_starts(reinterpret_cast<uint8_t*>(final_map), map_size, desc_size);
  // Still a success: boot services have ended, so the caller cannot go back to the firmware and
  // has to enter the kernel.
  return EFI_SUCCESS;
}

// size_out is written only when a valid tree is returned. The pointer leads to the firmware's own
// table; build_handoff_tree makes the copy that gets edited.
void* find_firmware_dtb(uint32_t* size_out) {
  void* fdt = config_table_by_guid(EFI_DTB_TABLE_GUID);
  if (!fdt) return nullptr;
  if (fdt_check_header(fdt) == 0) {
    *size_out = fdt_totalsize(fdt);
    return fdt;
  }
  log_message(EFI_LOG_ERROR "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
  return nullptr;
}
