// Firmware model: physical memory, the memory map, page allocation and the
// exit from boot services.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/host/efi/sim_firmware.h"
#include "tests/host/efi/sim_internal.h"

namespace {

constexpr uint64_t four_gib = 0x100000000ull;
// Fills the bytes between the end of a descriptor and the next stride, so a reader that steps by
// sizeof instead of the reported size runs into this value rather than zeros.
constexpr uint8_t desc_padding_fill = 0x5A;
constexpr UINT32 desc_version = 1;
constexpr uint64_t attr_uc = 0x1, attr_wc = 0x2, attr_wt = 0x4, attr_wb = 0x8;
constexpr uint64_t attr_ram = attr_uc | attr_wc | attr_wt | attr_wb;

// Process-wide rather than part of sim_firmware: the arena is mapped once and stays mapped across
// simulations, and sim_memory_finish only drops page contents.
bool arena_mapped = false;

void map_arena() {
  if (arena_mapped) return;
  // MAP_FIXED_NOREPLACE refuses to replace an existing mapping, and a kernel that does not know
  // the flag treats the address as a hint. The comparison with sim_arena_base below catches both
  // outcomes. MAP_NORESERVE lets 1.5 GiB be mapped without reserving swap for it.
  void* base = mmap(reinterpret_cast<void*>(sim_arena_base), sim_arena_size, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
  if (base != reinterpret_cast<void*>(sim_arena_base)) {
    std::fprintf(stderr, "simulated firmware: cannot map physical memory at 0x%llx\n",
                 static_cast<unsigned long long>(sim_arena_base));
    std::abort();
  }
  arena_mapped = true;
}

// The end is exclusive: 0x80 pages from 0x5F000000 end at 0x5F080000, which is where the next
// default region starts.
uint64_t end_of(uint64_t start, uint64_t pages) { return start + pages * EFI_PAGE_SIZE; }

// Both ranges are half-open, so ranges that merely touch do not overlap.
bool overlaps(uint64_t a, uint64_t a_end, uint64_t b, uint64_t b_end) { return a < b_end && b < a_end; }

// Free stretches of one conventional region (address order).
struct stretch {
  // end is exclusive, as in end_of.
  uint64_t start, end;
};

// The allocations inside a region, in address order.
std::vector<const sim_page_block*> blocks_inside(const sim_firmware& sim, const sim_region& region) {
  // The pointers lead into sim.pages and hold only until that vector is changed.
  std::vector<const sim_page_block*> inside;
  for (const sim_page_block& block : sim.pages)
    if (overlaps(block.start, end_of(block.start, block.pages), region.start, end_of(region.start, region.pages)))
      inside.push_back(&block);
  // sim.pages is in order of allocation, not of address, while the callers walk the result with a
  // cursor that only makes sense in ascending order.
  std::sort(inside.begin(), inside.end(), [](auto* a, auto* b) { return a->start < b->start; });
  return inside;
}

std::vector<stretch> free_stretches(const sim_firmware& sim, const sim_region& region) {
  std::vector<stretch> out;
  if (region.type != EfiConventionalMemory) return out;
  const uint64_t region_end = end_of(region.start, region.pages);
  // The cursor marks the end of what has been covered so far; a gap between it and the next block
  // is free. With one page allocated at 0x5EFFF000, the region from 0x40000000 to 0x5F000000
  // yields the single stretch 0x40000000 to 0x5EFFF000.
  uint64_t cursor = region.start;
  for (const sim_page_block* block : blocks_inside(sim, region)) {
    if (block->start > cursor) out.push_back({cursor, block->start});
    cursor = std::max(cursor, end_of(block->start, block->pages));
  }
  if (cursor < region_end) out.push_back({cursor, region_end});
  return out;
}

// Whether [start, end) lies in free conventional memory.
bool is_free(const sim_firmware& sim, uint64_t start, uint64_t end) {
  // The range must fit in one stretch, and a stretch never crosses a region's border, so a range
  // spanning two adjacent conventional regions does not count as free.
  for (const sim_region& region : sim.regions)
    for (const stretch& s : free_stretches(sim, region))
      if (start >= s.start && end <= s.end) return true;
  return false;
}

// Highest page-aligned start of pages that fit in free memory below 4 GiB and
// end at or below last + 1.
bool highest_fit(const sim_firmware& sim, uint64_t pages, uint64_t last, uint64_t* start) {
  // last is the highest usable byte, not an end: 0x4FFFFFFF gives a limit of 0x50000000.
  const uint64_t limit = std::min(last + 1, four_gib);
  const uint64_t bytes = pages * EFI_PAGE_SIZE;
  bool found = false;
  for (const sim_region& region : sim.regions) {
    for (const stretch& s : free_stretches(sim, region)) {
      // Rounding the end down keeps the result page-aligned for a limit inside a page: a last of
      // 0x40001234 gives an end of 0x40001000, so one page can still start at 0x40000000.
      const uint64_t end = std::min(s.end, limit) & ~uint64_t{EFI_PAGE_SIZE - 1};
      // The first test must come first: the limit may lie below the stretch, and the unsigned
      // subtraction would then wrap to a huge size.
      if (end <= s.start || end - s.start < bytes) continue;
      const uint64_t candidate = end - bytes;
      // Regions may be described in any order, so all stretches are compared instead of stopping
      // at the first fit. In the untouched default map a single page lands at 0x5FEFF000, the top
      // of the upper conventional region below 4 GiB.
      if (!found || candidate > *start) *start = candidate;
      found = true;
    }
  }
  return found;
}

bool valid_allocation_type(EFI_MEMORY_TYPE type) {
  // Conventional memory is what allocations are taken from, so it cannot be requested as a type.
  // Values from 0x80000000 up, which UEFI leaves to OS loaders, are accepted; those between
  // EfiMaxMemoryType and there are not.
  return (type < EfiMaxMemoryType && type != EfiConventionalMemory) || type >= 0x80000000u;
}

EFI_STATUS allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                          EFI_PHYSICAL_ADDRESS* memory) {
  // Every check comes before the first change, so a failed call leaves *memory, the allocations
  // and the map key as they were.
  sim_firmware& sim = *sim_active;
  if (!memory || type >= MaxAllocateType || !valid_allocation_type(memory_type) || pages == 0)
    return EFI_INVALID_PARAMETER;
  // Bounding the count at 0x100000 pages (4 GiB) also keeps the later multiplication by the page
  // size from overflowing.
  if (pages > four_gib / EFI_PAGE_SIZE) return type == AllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
  uint64_t start = 0;
  switch (type) {
    case AllocateAnyPages:
      if (!highest_fit(sim, pages, four_gib - 1, &start)) return EFI_OUT_OF_RESOURCES;
      break;
    case AllocateMaxAddress:
      if (!highest_fit(sim, pages, *memory, &start)) return EFI_OUT_OF_RESOURCES;
      break;
    // Only AllocateAddress gets here, since types from MaxAllocateType up were refused above. The
    // caller's address is taken exactly or not at all.
    default:
      start = *memory;
      if (start & (EFI_PAGE_SIZE - 1)) return EFI_INVALID_PARAMETER;
      if (!is_free(sim, start, end_of(start, pages))) return EFI_NOT_FOUND;
      break;
  }
  sim.pages.push_back({start, pages, memory_type, false});
  sim_map_changed(sim);
  *memory = start;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI sim_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                     EFI_PHYSICAL_ADDRESS* memory) {
  EFI_STATUS status;
  // Saved before the call because a successful allocation overwrites *memory. When a fault is
  // armed, allocate_pages is not run at all, so even a fault with EFI_SUCCESS leaves *memory
  // unchanged.
  const uint64_t in = memory ? *memory : 0;
  if (!sim_count_call(sim_service::allocate_pages, status)) status = allocate_pages(type, memory_type, pages, memory);
  sim_active->allocate_pages_calls.push_back(
      {type, memory_type, pages, in, memory ? *memory : 0, status});
  return status;
}

// Releases [start, end), which lies inside allocations; splits or shrinks them.
void release_range(sim_firmware& sim, uint64_t start, uint64_t end) {
  std::vector<sim_page_block> kept;
  for (const sim_page_block& block : sim.pages) {
    const uint64_t block_end = end_of(block.start, block.pages);
    if (!overlaps(block.start, block_end, start, end)) {
      kept.push_back(block);
      continue;
    }
    // Both remainders can be kept, which splits the block. Releasing one page at 0x40001000 from
    // four pages at 0x40000000 leaves one page at 0x40000000 and two at 0x40002000, each with the
    // block's type and kept mark.
    if (block.start < start) kept.push_back({block.start, (start - block.start) / EFI_PAGE_SIZE, block.type, block.kept});
    if (block_end > end) kept.push_back({end, (block_end - end) / EFI_PAGE_SIZE, block.type, block.kept});
  }
  sim.pages = kept;
}

// Whether every page of [start, end) is allocated.
bool is_allocated(const sim_firmware& sim, uint64_t start, uint64_t end) {
  std::vector<const sim_page_block*> blocks;
  for (const sim_page_block& block : sim.pages) blocks.push_back(&block);
  std::sort(blocks.begin(), blocks.end(), [](auto* a, auto* b) { return a->start < b->start; });
  // The cursor advances across blocks that adjoin, so one release may span several allocations; a
  // gap stops it short of end. One pass is enough because the blocks are sorted. An empty range
  // counts as allocated, which is why sim_free_pages tests for zero pages itself.
  uint64_t cursor = start;
  for (const sim_page_block* block : blocks) {
    if (block->start <= cursor && end_of(block->start, block->pages) > cursor)
      cursor = end_of(block->start, block->pages);
    if (cursor >= end) return true;
  }
  return cursor >= end;
}

EFI_STATUS EFIAPI sim_free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  sim_firmware& sim = *sim_active;
  EFI_STATUS status;
  if (!sim_count_call(sim_service::free_pages, status)) {
    const uint64_t end = end_of(memory, pages);
    if (memory & (EFI_PAGE_SIZE - 1)) {
      status = EFI_INVALID_PARAMETER;
    } else if (pages == 0 || !is_allocated(sim, memory, end)) {
      status = EFI_NOT_FOUND;
    } else {
      release_range(sim, memory, end);
      // Dropping the host pages makes the released memory read as zero afterwards. Ranges outside
      // the arena are only described, not backed by this mapping, and must not be passed to
      // madvise.
      if (memory >= sim_arena_base && end <= sim_arena_base + sim_arena_size)
        madvise(reinterpret_cast<void*>(memory), end - memory, MADV_DONTNEED);
      sim_map_changed(sim);
      status = EFI_SUCCESS;
    }
    // This sits inside the branch for calls without an armed fault, so an injected error does not
    // fail the test, while a misaligned address or a zero page count does.
    if (status != EFI_SUCCESS)
      ADD_FAILURE() << "FreePages(0x" << std::hex << memory << ", 0x" << pages
                    << " pages) releases what was not allocated";
  }
  sim.free_pages_calls.push_back({memory, pages, status});
  return status;
}

EFI_STATUS EFIAPI sim_get_memory_map(UINTN* map_size, EFI_MEMORY_DESCRIPTOR* map, UINTN* map_key,
                                     UINTN* desc_size, UINT32* version) {
  sim_firmware& sim = *sim_active;
  EFI_STATUS status;
  if (sim_count_call(sim_service::get_memory_map, status)) return status;
  if (!map_size) return EFI_INVALID_PARAMETER;
  const std::vector<EFI_MEMORY_DESCRIPTOR> descriptors = sim_memory_map(sim);
  const UINTN stride = sim.desc_size;
  const UINTN reported = sim.report_desc_size_zero ? 0 : stride;
  // Ten descriptors, as in the untouched default map, need 480 bytes at a stride of 48; one page
  // allocated at the top of a conventional region adds an eleventh and makes it 528.
  const UINTN needed = std::max<UINTN>(descriptors.size() * stride, sim.report_map_needed);
  // The size is tested before the other pointers, so a probe may pass a size of 0 and null for the
  // rest. It gets back the needed size and, if asked for, the descriptor size, but no map key.
  if (*map_size < needed) {
    *map_size = needed;
    if (desc_size) *desc_size = reported;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!map || !map_key || !desc_size || !version) return EFI_INVALID_PARAMETER;
  auto* out = reinterpret_cast<uint8_t*>(map);
  for (size_t i = 0; i < descriptors.size(); ++i) {
    std::memcpy(out + i * stride, &descriptors[i], sizeof descriptors[i]);
    // The layout uses the real stride even when a size of 0 is reported. sim_memory_setup keeps
    // the stride at least as large as the record, otherwise this length would wrap.
    std::memset(out + i * stride + sizeof descriptors[i], desc_padding_fill, stride - sizeof descriptors[i]);
  }
  *map_size = sim.report_map_beyond_buffer ? *map_size + stride : descriptors.size() * stride;
  *map_key = sim.map_key;
  *desc_size = reported;
  *version = desc_version;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI sim_exit_boot_services(EFI_HANDLE image_handle, UINTN map_key) {
  sim_firmware& sim = *sim_active;
  EFI_STATUS status;
  if (!sim_count_call(sim_service::exit_boot_services, status)) {
    // A key goes stale with any change of the map after GetMemoryMap, so the caller must fetch the
    // map again. exit_calls holds only earlier calls at this point, including ones failed by a
    // fault: with exit_refuse_first at 1, the first call is refused and the second is judged on
    // its handle and key.
    if (image_handle != sim.image_handle || map_key != sim.map_key || sim.exit_calls.size() < sim.exit_refuse_first) {
      status = EFI_INVALID_PARAMETER;
    } else {
      sim.boot_services_left = true;
      status = EFI_SUCCESS;
    }
  }
  sim.exit_calls.push_back({image_handle, map_key, status});
  return status;
}

}  // namespace

// Called after page allocations, releases and a new memory description, which makes keys handed
// out earlier invalid for ExitBootServices.
void sim_map_changed(sim_firmware& sim) { sim.map_key += 1; }

// Resets the knobs too, so a test must set them after initialisation. The default map is installed
// last because it replaces the regions and bumps the key, leaving it at 0x1001.
void sim_memory_init(sim_firmware& sim) {
  map_arena();
  sim.regions.clear();
  sim.desc_size = sizeof(EFI_MEMORY_DESCRIPTOR) + 8;
  sim.report_desc_size_zero = false;
  sim.report_map_beyond_buffer = false;
  sim.report_map_needed = 0;
  sim.pages.clear();
  sim.map_key = 0x1000;
  sim.allocate_pages_calls.clear();
  sim.free_pages_calls.clear();
  sim.exit_refuse_first = 0;
  sim.exit_calls.clear();
  sim.boot_services_left = false;
  EFI_BOOT_SERVICES& bs = sim.boot_services;
  bs.AllocatePages = sim_allocate_pages;
  bs.FreePages = sim_free_pages;
  bs.GetMemoryMap = sim_get_memory_map;
  bs.ExitBootServices = sim_exit_boot_services;
  sim_memory_default(sim);
}

void sim_memory_finish(sim_firmware& sim) {
  // Only live allocations need this, since sim_free_pages has already dropped the contents of
  // released ones.
  for (const sim_page_block& block : sim.pages) {
    const uint64_t end = end_of(block.start, block.pages);
    if (block.start >= sim_arena_base && end <= sim_arena_base + sim_arena_size)
      madvise(reinterpret_cast<void*>(block.start), end - block.start, MADV_DONTNEED);
  }
  sim.pages.clear();
}

void sim_memory_setup(sim_firmware& sim, const std::vector<sim_region>& regions, uint32_t desc_size) {
  // The failure is reported without ending the test, so the size is raised to the record's own
  // size for the code that goes on to use it.
  if (desc_size < sizeof(EFI_MEMORY_DESCRIPTOR)) {
    ADD_FAILURE() << "sim_memory_setup: descriptor size " << desc_size << " is below the record's size";
    desc_size = sizeof(EFI_MEMORY_DESCRIPTOR);
  }
  // Live allocations stay in sim.pages and are matched against the new regions by address.
  sim.regions = regions;
  sim.desc_size = desc_size;
  sim_map_changed(sim);
}

void sim_memory_default(sim_firmware& sim) {
  constexpr uint64_t rt = EFI_MEMORY_RUNTIME;
  // 512 MiB of RAM at 0x40000000 (inside the arena), firmware regions at its
  // top, a device window below it and RAM above 4 GiB.
  sim_memory_setup(sim,
                   {
                       {0x09000000, 0x1, EfiMemoryMappedIO, rt | attr_uc},
                       {0x40000000, 0x1F000, EfiConventionalMemory, attr_ram},
                       {0x5F000000, 0x80, EfiRuntimeServicesCode, rt | attr_ram},
                       {0x5F080000, 0x100, EfiRuntimeServicesData, rt | attr_ram},
                       {0x5F180000, 0x400, EfiBootServicesData, attr_ram},
                       {0x5F580000, 0x200, EfiBootServicesCode, attr_ram},
                       {0x5F780000, 0x80, EfiReservedMemoryType, attr_ram},
                       {0x5F800000, 0x700, EfiConventionalMemory, attr_ram},
                       {0x5FF00000, 0x100, EfiRuntimeServicesData, rt | attr_ram},
                       {0x100000000ull, 0x40000, EfiConventionalMemory, attr_ram},
                   },
                   sizeof(EFI_MEMORY_DESCRIPTOR) + 8);
}

std::vector<EFI_MEMORY_DESCRIPTOR> sim_memory_map(const sim_firmware& sim) {
  std::vector<EFI_MEMORY_DESCRIPTOR> out;
  for (const sim_region& region : sim.regions) {
    if (region.type != EfiConventionalMemory) {
      out.push_back({region.type, region.start, 0, region.pages, region.attribute});
      continue;
    }
    // Runs of one type merge only inside a region: each described region
    // stays at least one descriptor of its own.
    const size_t first = out.size();
    // Appends a run or extends the previous one when type and address continue it, so two
    // adjoining allocations of one type share a descriptor. Empty runs, such as the gap before a
    // block at the region's start, are dropped. Comparing with first stops a merge into the
    // preceding region.
    auto emit = [&](uint32_t type, uint64_t start, uint64_t end) {
      if (end <= start) return;
      if (out.size() > first && out.back().Type == type && end_of(out.back().PhysicalStart, out.back().NumberOfPages) == start) {
        out.back().NumberOfPages += (end - start) / EFI_PAGE_SIZE;
        return;
      }
      out.push_back({type, start, 0, (end - start) / EFI_PAGE_SIZE, region.attribute});
    };
    const uint64_t region_end = end_of(region.start, region.pages);
    uint64_t cursor = region.start;
    // One page of EfiLoaderData at 0x5FEFF000 turns the 0x700-page region into 0x6FF conventional
    // pages followed by one page of loader data, both with the region's attributes.
    for (const sim_page_block* block : blocks_inside(sim, region)) {
      emit(EfiConventionalMemory, cursor, block->start);
      emit(block->type, block->start, end_of(block->start, block->pages));
      cursor = end_of(block->start, block->pages);
    }
    emit(EfiConventionalMemory, cursor, region_end);
  }
  return out;
}

void* sim_phys(uint64_t addr) {
  // The end of the arena is excluded, and a caller that goes on after the reported failure gets
  // null.
  if (addr < sim_arena_base || addr >= sim_arena_base + sim_arena_size) {
    ADD_FAILURE() << "sim_phys: 0x" << std::hex << addr << " lies outside the simulated physical memory";
    return nullptr;
  }
  return reinterpret_cast<void*>(static_cast<uintptr_t>(addr));
}

const sim_page_block* sim_page_block_at(const sim_firmware& sim, uint64_t addr) {
  // Live blocks do not overlap, since each is taken from free memory, so the first match is the
  // only one. The pointer is valid until the next page allocation or release.
  for (const sim_page_block& block : sim.pages)
    if (addr >= block.start && addr < end_of(block.start, block.pages)) return &block;
  return nullptr;
}
