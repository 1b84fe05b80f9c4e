#include "efi_stub/memory.h"

#include "efi_stub/console.h"
#include "efi_stub/efi_vars.h"
#include "efi_stub/pci_dma.h"
#include "efi_stub/protocols.h"
#include "efi_stub/raw_bytes.h"
#include "lib/string_routines.h"

namespace {

constexpr UINTN initial_desc_size = sizeof(EFI_MEMORY_DESCRIPTOR);
constexpr UINTN initial_desc_slots = 32;
constexpr UINTN spare_desc_slots = 8;
constexpr uint32_t page_mask = EFI_PAGE_SIZE - 1;

EFI_BOOT_SERVICES* boot_services() { return sys_table_ptr->BootServices; }

// Pages covering size bytes, counted in 64 bits so that no size wraps to 0 pages.
UINTN pages_for(uint32_t size) { return static_cast<UINTN>((uint64_t{size} + page_mask) >> EFI_PAGE_SHIFT); }

// A map reported as read must lie in its buffer, in strides that hold a descriptor.
bool map_usable(const memmap_bundle& map) {
  return descriptor_size_usable(*map.desc_size) && *map.map_size <= *map.buff_size;
}

}  // namespace

// Copies the bytes, so the field needs no particular alignment.
uint64_t desc_u64(const uint8_t* desc, size_t offset) {
  uint64_t value;
  memcpy(&value, desc + offset, sizeof value);
  return value;
}

void set_desc_u64(uint8_t* desc, size_t offset, uint64_t value) { memcpy(desc + offset, &value, sizeof value); }

EFI_STATUS fetch_memory_map(memmap_bundle* map) {
  EFI_BOOT_SERVICES* boot = boot_services();
  *map->desc_size = initial_desc_size;
  *map->map_size = initial_desc_slots * initial_desc_size;
  *map->buff_size = *map->map_size;
  EFI_MEMORY_DESCRIPTOR* buffer = nullptr;
  UINTN key = 0;
  UINT32 version = 0;
  EFI_STATUS status;
  for (;;) {
    status = allocate_pool(EfiLoaderData, *map->map_size, reinterpret_cast<void**>(&buffer));
    if (status != EFI_SUCCESS) return status;
    *map->desc_size = 0;
    key = 0;
    status = boot->GetMemoryMap(map->map_size, buffer, &key, map->desc_size, &version);
    bool grow = status == EFI_BUFFER_TOO_SMALL;
    if (status == EFI_SUCCESS) {
      if (!map_usable(*map)) {
        status = EFI_UNSUPPORTED;
        break;
      }
      grow = (*map->buff_size - *map->map_size) / *map->desc_size < spare_desc_slots;
    }
    if (!grow) break;
    boot->FreePool(buffer);
    // Room that no 32-bit size can ask for cannot be had.
    const uint64_t room = uint64_t{*map->map_size} + spare_desc_slots * uint64_t{*map->desc_size};
    if (room > largest_size32) return EFI_OUT_OF_RESOURCES;
    *map->map_size = static_cast<UINTN>(room);
    *map->buff_size = *map->map_size;
  }
  if (status == EFI_SUCCESS) {
    if (map->map_key) *map->map_key = key;
    if (map->desc_ver) *map->desc_ver = version;
  } else {
    boot->FreePool(buffer);
  }
  *map->map = buffer;
  return status;
}

EFI_STATUS alloc_pages_below(uint32_t size, uint32_t* addr, uint32_t max) {
  EFI_PHYSICAL_ADDRESS address = ((max + 1) & ~page_mask) - 1;
  const UINTN pages = pages_for(size);
  const EFI_STATUS status = boot_services()->AllocatePages(AllocateMaxAddress, EfiLoaderData, pages, &address);
  if (status != EFI_SUCCESS) return status;
  // Pages that reach beyond 4 GiB have no 32-bit address.
  if (!below_4_gib(address, uint64_t{pages} << EFI_PAGE_SHIFT)) {
    boot_services()->FreePages(address, pages);
    return EFI_OUT_OF_RESOURCES;
  }
  *addr = static_cast<uint32_t>(address);
  return EFI_SUCCESS;
}

void release_pages(uint32_t size, uint32_t addr) {
  if (size == 0) return;
  boot_services()->FreePages(addr, pages_for(size));
}

EFI_STATUS alloc_first_fit_above(uint32_t size, uint32_t align, uint32_t* addr, uint32_t min) {
  EFI_MEMORY_DESCRIPTOR* map = nullptr;
  UINTN map_size = 0, desc_size = 0, buff_size = 0;
  memmap_bundle bundle = {&map, &map_size, &desc_size, nullptr, nullptr, &buff_size};
  EFI_STATUS status = fetch_memory_map(&bundle);
  if (status != EFI_SUCCESS) return status;

  const UINTN pages = pages_for(size);
  const uint64_t rounded = uint64_t{pages} << EFI_PAGE_SHIFT;
  const uint64_t alignment = align > EFI_PAGE_SIZE ? align : EFI_PAGE_SIZE;
  const UINTN count = map_size / desc_size;
  status = EFI_NOT_FOUND;
  for (UINTN i = 0; i < count; ++i) {
    const uint8_t* d = reinterpret_cast<const uint8_t*>(map) + i * desc_size;
    if (read_le32(d + desc_type_at) != EfiConventionalMemory) continue;
    const uint64_t region_pages = desc_u64(d, desc_pages_at);
    if (region_pages < pages) continue;
    const uint64_t region_start = desc_u64(d, desc_phys_start_at);
    uint64_t start = region_start > min ? region_start : min;
    start = round_up(start, alignment);
    if (start + rounded > region_start + (region_pages << EFI_PAGE_SHIFT)) continue;
    // Only what lies wholly below 4 GiB can be handed back as a 32-bit address.
    if (!below_4_gib(start, rounded)) continue;
    EFI_PHYSICAL_ADDRESS address = start;
    if (boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, pages, &address) == EFI_SUCCESS) {
      *addr = static_cast<uint32_t>(start);
      status = EFI_SUCCESS;
      break;
    }
  }
  boot_services()->FreePool(map);
  return status;
}

// Tries the preferred address first; alignment and min_addr apply only to the fallback search. The
// old copy is not released, and image_addr changes only on success.
EFI_STATUS move_image_to_region(uint32_t* image_addr, uint32_t image_size, uint32_t alloc_size,
                                uint32_t preferred_addr, uint32_t alignment, uint32_t min_addr) {
  if (!image_addr || image_size == 0 || alloc_size == 0 || image_size > alloc_size) return EFI_INVALID_PARAMETER;
  EFI_PHYSICAL_ADDRESS preferred = preferred_addr;
  uint32_t new_addr = preferred_addr;
  if (boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, pages_for(alloc_size), &preferred) !=
      EFI_SUCCESS) {
    const EFI_STATUS status = alloc_first_fit_above(alloc_size, alignment, &new_addr, min_addr);
    if (status != EFI_SUCCESS) {
      log_message(EFI_LOG_ERROR "ERROR: Failed to allocate usable memory for kernel.\n");
      return status;
    }
  }
  memcpy(as_pointer(new_addr), as_pointer(*image_addr), image_size);
  *image_addr = new_addr;
  return EFI_SUCCESS;
}

// Returns the first table whose GUID matches, or null when there is none.
void* config_table_by_guid(EFI_GUID guid) {
  const UINTN count = sys_table_ptr->NumberOfTableEntries;
  const EFI_CONFIGURATION_TABLE* tables = sys_table_ptr->ConfigurationTable;
  for (UINTN i = 0; i < count; ++i)
    if (memcmp(&tables[i].VendorGuid, &guid, sizeof guid) == 0) return tables[i].VendorTable;
  return nullptr;
}

EFI_STATUS leave_boot_services(EFI_HANDLE image_handle, memmap_bundle* map, void* context,
                               exit_boot_callback callback) {
  EFI_BOOT_SERVICES* boot = boot_services();
  EFI_STATUS status = fetch_memory_map(map);
  if (status != EFI_SUCCESS) return status;
  status = callback(map, context);
  if (status != EFI_SUCCESS) {
    boot->FreePool(*map->map);
    return status;
  }
  if (opt_disable_early_pci_dma) stop_bridge_dma();
  status = boot->ExitBootServices(image_handle, *map->map_key);
  if (status != EFI_INVALID_PARAMETER) return status;

  // The map changed since it was read: read it again into the same buffer.
  *map->map_size = *map->buff_size;
  status = boot->GetMemoryMap(map->map_size, *map->map, map->map_key, map->desc_size, map->desc_ver);
  if (status != EFI_SUCCESS) return status;
  if (!map_usable(*map)) return EFI_UNSUPPORTED;
  status = callback(map, context);
  if (status != EFI_SUCCESS) return status;
  return boot->ExitBootServices(image_handle, *map->map_key);
}
