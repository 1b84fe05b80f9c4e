#include "efi_stub/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "efi_stub/pci_dma.h"
#include "tests/host/efi/efi_fixture.h"

// The DMA stop is another unit: counted here.
namespace {
// Shared by the whole file, so the fixture and the table test below set it back to 0 before they
// count.
unsigned dma_stops = 0;
}
// Has external linkage, outside the unnamed namespace, because the code under test must link to
// this definition in place of the real one.
void stop_bridge_dma() { ++dma_stops; }

namespace {

constexpr uint64_t wb = 0x8;

// n regions of one page, each a page apart, so that none merge.
std::vector<sim_region> scattered(unsigned n, uint64_t base = 0x40000000) {
  // With n = 3 the regions start at 0x40000000, 0x40002000 and 0x40004000. The one-page holes keep
  // them apart, so the map holds one descriptor for each region and a test can choose the
  // descriptor count exactly.
  std::vector<sim_region> regions;
  for (unsigned i = 0; i < n; ++i) regions.push_back({base + i * 0x2000ull, 1, EfiConventionalMemory, wb});
  return regions;
}

// Holds the variables that a memmap_bundle points at, so a test can read after the call what the
// helper wrote through those pointers.
struct memory_test : efi_test {
  void SetUp() override {
    efi_test::SetUp();
    dma_stops = 0;
  }
  // A bundle over the members below.
  memmap_bundle bundle(bool with_key = true) {
    // The order follows the fields of memmap_bundle. Without the key, both the version and the key
    // pointer are null, which is how a caller says it does not want them. The pointers refer to
    // this fixture, so the bundle must not outlive it.
    return {&map, &map_size, &desc_size, with_key ? &desc_ver : nullptr, with_key ? &map_key : nullptr, &buff_size};
  }
  // Lists freed blocks too, because the simulated pool keeps a record of them. That is how a test
  // sees a first buffer that was dropped for a larger one.
  std::vector<UINTN> pool_sizes() const {
    std::vector<UINTN> sizes;
    for (const sim_pool_block& block : sim.pool) sizes.push_back(block.size);
    return sizes;
  }
  EFI_MEMORY_DESCRIPTOR* map = nullptr;
  UINTN map_size = 0, desc_size = 0, map_key = 0, buff_size = 0;
  UINT32 desc_ver = 0;
};

// The first buffer is 1280 bytes whatever the descriptor size. A map is accepted only if eight
// more descriptors would still fit. Otherwise the buffer is replaced by one of map size plus eight
// descriptors: 25 x 48 = 1200 leaves 80 bytes, one slot, so the next buffer is 1200 + 8 x 48 =
// 1584. With 10 x 48 = 480 there are 800 bytes left, 16 slots, and the first buffer stays.
TEST_F(memory_test, FetchGrowsUntilEightSlotsAreFree) {
  struct {
    const char* label;
    unsigned descriptors;
    uint32_t desc_size;
    std::vector<UINTN> buffers;  // pool blocks allocated, in order
    UINTN map_size;
  } cases[] = {
      {"25 x 48: one slot free, regrown", 25, 48, {1280, 1584}, 1200},
      {"33 x 40: too small first, then exactly 8 free", 33, 40, {1280, 1640}, 1320},
      {"20 x 56: two slots free, regrown", 20, 56, {1280, 1568}, 1120},
      {"10 x 48: accepted at once", 10, 48, {1280}, 480},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sim_init(sim);
    sim_memory_setup(sim, scattered(c.descriptors), c.desc_size);
    memmap_bundle b = bundle();
    ASSERT_EQ(fetch_memory_map(&b), EFI_SUCCESS);
    EXPECT_EQ(pool_sizes(), c.buffers);
    // Only the final buffer may be live: a buffer that proved too small has to be freed before or
    // after its successor is allocated.
    EXPECT_EQ(sim_live_pool_blocks(sim), 1u);
    EXPECT_EQ(map, sim.pool.back().address);
    EXPECT_EQ(map_size, c.map_size);
    EXPECT_EQ(desc_size, c.desc_size);
    // The buffer size is reported apart from the map size, since a later read into the same buffer
    // needs the full capacity and not just the part in use.
    EXPECT_EQ(buff_size, c.buffers.back());
    EXPECT_EQ(map_key, sim.map_key);
    EXPECT_EQ(desc_ver, 1u);
    EFI_MEMORY_DESCRIPTOR last;
    // Steps by the descriptor size the firmware reported, which may exceed
    // sizeof(EFI_MEMORY_DESCRIPTOR), and copies the bytes so that alignment does not matter.
    // Finding the last region's start here shows that the map was read completely into the final
    // buffer.
    std::memcpy(&last, reinterpret_cast<uint8_t*>(map) + (c.descriptors - 1) * c.desc_size, sizeof last);
    EXPECT_EQ(last.PhysicalStart, 0x40000000u + (c.descriptors - 1) * 0x2000ull);
    // After a successful fetch the buffer belongs to the caller.
    sim.boot_services.FreePool(map);
  }
}

TEST_F(memory_test, FetchWithoutKeyAndVersionSlots) {
  // Marker values: the bundle carries null for both slots, so the fetch has nowhere to store them
  // and these must survive.
  map_key = 77;
  desc_ver = 77;
  memmap_bundle b = bundle(false);
  ASSERT_EQ(fetch_memory_map(&b), EFI_SUCCESS);
  EXPECT_EQ(map_key, 77u);
  EXPECT_EQ(desc_ver, 77u);
  sim.boot_services.FreePool(map);
}

TEST_F(memory_test, FetchFailuresHoldNoBuffer) {
  struct {
    const char* label;
    std::function<void(sim_firmware&)> arrange;
    EFI_STATUS expected;
    unsigned pool_calls;
  } cases[] = {
      {"first pool allocation", [](sim_firmware& s) { sim_fail(s, sim_service::allocate_pool, EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES, 1},
      {"pool allocation after growing",
       [](sim_firmware& s) {
         sim_memory_setup(s, scattered(40));
         sim_fail_nth(s, sim_service::allocate_pool, EFI_OUT_OF_RESOURCES, 2);
       },
       EFI_OUT_OF_RESOURCES, 2},
      {"pool block handed out as null",
       [](sim_firmware& s) { sim_fail(s, sim_service::allocate_pool, EFI_SUCCESS); }, EFI_OUT_OF_RESOURCES, 1},
      {"GetMemoryMap error", [](sim_firmware& s) { sim_fail(s, sim_service::get_memory_map, EFI_DEVICE_ERROR); },
       EFI_DEVICE_ERROR, 1},
      {"descriptor size 0 with success", [](sim_firmware& s) { s.report_desc_size_zero = true; }, EFI_UNSUPPORTED, 1},
      {"map reported beyond its buffer", [](sim_firmware& s) { s.report_map_beyond_buffer = true; }, EFI_UNSUPPORTED,
       1},
      // The grown room would wrap a 32-bit size: it is never asked for.
      {"too small for any 32-bit size", [](sim_firmware& s) { s.report_map_needed = 0xFFFFFFF0; },
       EFI_OUT_OF_RESOURCES, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sim_init(sim);
    c.arrange(sim);
    memmap_bundle b = bundle();
    EXPECT_EQ(fetch_memory_map(&b), c.expected);
    EXPECT_EQ(sim_live_pool_blocks(sim), 0u);
    EXPECT_EQ(sim_calls(sim, sim_service::allocate_pool), c.pool_calls);
    EXPECT_LE(sim_calls(sim, sim_service::get_memory_map), 2u);
  }
}

// The maximum is the last byte allowed, and the firmware gets it lowered to the end of a whole
// page. 0xA0000FFE cuts the page at 0xA0000000 short by one byte, so the limit becomes 0x9FFFFFFF,
// and two pages for 4097 bytes start at 0x9FFFE000. 0xA0000FFF already ends a page and passes
// unchanged. 0xFFFFFFFF must stay as it is, although adding 1 to it wraps in 32 bits.
TEST_F(memory_test, AllocPagesBelowRoundsTheMaximum) {
  sim_memory_setup(sim, {{0x90000000, 0x20000, EfiConventionalMemory, wb}, {0xF0000000, 0x10000, EfiConventionalMemory, wb}});
  struct {
    uint32_t size;
    uint32_t max;
    uint64_t firmware_max;
    UINTN pages;
    uint32_t address;
  } cases[] = {
      {1, 0xA0000000, 0x9FFFFFFF, 1, 0x9FFFF000},
      {4097, 0xA0000FFE, 0x9FFFFFFF, 2, 0x9FFFE000},
      {0x2000, 0xA0000FFF, 0xA0000FFF, 2, 0x9FFFF000},
      {1, 0xFFFFFFFF, 0xFFFFFFFF, 1, 0xFFFFF000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max);
    uint32_t address = 0;
    ASSERT_EQ(alloc_pages_below(c.size, &address, c.max), EFI_SUCCESS);
    const sim_allocate_pages_call& call = sim.allocate_pages_calls.back();
    EXPECT_EQ(call.type, AllocateMaxAddress);
    EXPECT_EQ(call.memory_type, EfiLoaderData);
    EXPECT_EQ(call.address_in, c.firmware_max);
    EXPECT_EQ(call.pages, c.pages);
    EXPECT_EQ(address, c.address);
    // Gives the pages back so that the next row finds the top of the region free again. The
    // expected addresses depend on it.
    release_pages(c.size, address);
  }

  // A size near 4 GiB asks for 0x100000 pages, not for a count that wrapped to 0.
  uint32_t address = 0x1234;
  // Rounding up in 32 bits would compute 0xFFFFF001 + 0xFFF = 0x100000000, which truncates to 0.
  EXPECT_EQ(alloc_pages_below(0xFFFFF001, &address, 0xFFFFFFFF), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(sim.allocate_pages_calls.back().pages, 0x100000u);
  EXPECT_EQ(address, 0x1234u);  // written only on success
}

// A firmware that hands out pages reaching beyond 4 GiB: they have no 32-bit
// address and go back at once.
uint64_t beyond_address = 0;
std::vector<std::pair<uint64_t, UINTN>> beyond_frees;
EFI_STATUS EFIAPI allocate_beyond(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS* memory) {
  *memory = beyond_address;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI free_beyond(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  beyond_frees.emplace_back(memory, pages);
  return EFI_SUCCESS;
}

TEST_F(memory_test, AllocPagesBelowGivesBackPagesBeyond4GiB) {
  sim.boot_services.AllocatePages = allocate_beyond;
  sim.boot_services.FreePages = free_beyond;
  struct {
    uint64_t address;
    uint32_t size;
    EFI_STATUS expected;
  } cases[] = {
      {0x100000000, 1, EFI_OUT_OF_RESOURCES},
      {0x7FFFF000000, 0x1000, EFI_OUT_OF_RESOURCES},
      {0xFFFFF000, 0x1001, EFI_OUT_OF_RESOURCES},  // two pages, the second beyond
      {0xFFFFF000, 0x1000, EFI_SUCCESS},           // ends at 4 GiB
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    beyond_address = c.address;
    beyond_frees.clear();
    uint32_t address = 0x1234;
    EXPECT_EQ(alloc_pages_below(c.size, &address, 0xFFFFFFFF), c.expected);
    if (c.expected == EFI_SUCCESS) {
      EXPECT_EQ(address, c.address);
      EXPECT_TRUE(beyond_frees.empty());
    } else {
      EXPECT_EQ(address, 0x1234u);
      EXPECT_EQ(beyond_frees, (std::vector<std::pair<uint64_t, UINTN>>{{c.address, (c.size + 0xFFFu) / 0x1000}}));
    }
  }
}

// Three pages are allocated and returned in two parts: 1 byte counts as one page, 4097 bytes as
// two. A size of 0 must not reach the firmware at all.
TEST_F(memory_test, ReleasePagesRoundsUpAndSkipsZero) {
  uint64_t base = 0;
  ASSERT_EQ(sim.boot_services.AllocatePages(AllocateAnyPages, EfiLoaderData, 3, &base), EFI_SUCCESS);
  const auto address = static_cast<uint32_t>(base);
  release_pages(0, address);
  EXPECT_EQ(sim_calls(sim, sim_service::free_pages), 0u);
  release_pages(1, address);
  release_pages(4097, address + 0x1000);
  ASSERT_EQ(sim.free_pages_calls.size(), 2u);
  EXPECT_EQ(sim.free_pages_calls[0].address, address);
  EXPECT_EQ(sim.free_pages_calls[0].pages, 1u);
  EXPECT_EQ(sim.free_pages_calls[1].address, address + 0x1000u);
  EXPECT_EQ(sim.free_pages_calls[1].pages, 2u);
  // Empty only if 1 + 2 pages covered the three allocated ones exactly, with no gap or overlap.
  EXPECT_TRUE(sim.pages.empty());
}

// First fit walks the descriptors in map order, not by address, and looks only at conventional
// memory. In each region it aligns the higher of region start and minimum upwards, then checks
// that the size still fits in the region and below 4 GiB. Region 0x40001000 with 0x2200 pages ends
// at 0x42201000. Aligned to 2 MiB the start is 0x40200000, and 34 MiB from there ends at
// 0x42400000, so it is rejected.
TEST_F(memory_test, FirstFit) {
  constexpr uint64_t wide = 0x10000;
  struct {
    const char* label;
    std::vector<sim_region> regions;
    uint32_t size, align, min;
    EFI_STATUS expected;
    // The minimum 0x40050001 rounds up to 0x40051000. The minimum 0x400FF001 rounds up to
    // 0x40100000, which is already the end of a 0x100-page region, so nothing fits.
    uint32_t address;
    // 0 where the map alone rules out every region: the firmware is asked only for ranges that
    // have already passed the checks.
    unsigned allocate_calls;
    // Descriptor size the simulated firmware reports. At 52 bytes the second descriptor starts at
    // offset 52, so its 64-bit fields are not 8-byte aligned, and the walk still has to step by
    // this value and not by the structure size.
    UINTN stride = 48;
  } cases[] = {
      {"first region that fits, in map order",
       {{0x80000000, 0x1000, EfiConventionalMemory, wb},
        {0x90000000, wide, EfiConventionalMemory, wb},
        {0x40000000, wide, EfiConventionalMemory, wb}},
       0x2200000, 0x1000, 0, EFI_SUCCESS, 0x90000000, 1},
      {"aligned start runs past the region",
       {{0x40001000, 0x2200, EfiConventionalMemory, wb}}, 0x2200000, 0x200000, 0, EFI_NOT_FOUND, 0, 0},
      {"alignment 16 counts as 4 KiB", {{0x40001000, 0x10, EfiConventionalMemory, wb}}, 0x1000, 16, 0, EFI_SUCCESS,
       0x40001000, 1},
      {"minimum inside the region", {{0x40000000, 0x100, EfiConventionalMemory, wb}}, 0x1000, 0x1000, 0x40050001,
       EFI_SUCCESS, 0x40051000, 1},
      {"minimum beyond the region", {{0x40000000, 0x100, EfiConventionalMemory, wb}}, 0x1000, 0x1000, 0x400FF001,
       EFI_NOT_FOUND, 0, 0},
      {"other types are passed over",
       {{0x40000000, wide, EfiBootServicesData, wb}, {0x50000000, wide, EfiConventionalMemory, wb}}, 0x1000, 0x1000, 0,
       EFI_SUCCESS, 0x50000000, 1},
      {"region at 4 GiB is never handed back as 0",
       {{0x100000000ull, wide, EfiConventionalMemory, wb}, {0x40000000, wide, EfiConventionalMemory, wb}}, 0x1000,
       0x1000, 0, EFI_SUCCESS, 0x40000000, 1},
      {"region that crosses 4 GiB: only what fits below",
       {{0xFFF00000, 0x200, EfiConventionalMemory, wb}}, 0x200000, 0x1000, 0, EFI_NOT_FOUND, 0, 0},
      {"below 4 GiB inside a crossing region", {{0xFFF00000, 0x200, EfiConventionalMemory, wb}}, 0x100000, 0x1000, 0,
       EFI_SUCCESS, 0xFFF00000, 1},
      {"a 52-byte stride leaves the 64-bit fields of every other descriptor 4-byte aligned",
       {{0x40000000, 0x1, EfiConventionalMemory, wb}, {0x50000000, 0x1, EfiBootServicesData, wb},
        {0x60000000, wide, EfiConventionalMemory, wb}},
       0x2200000, 0x1000, 0, EFI_SUCCESS, 0x60000000, 1, 52},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sim_init(sim);
    sim_memory_setup(sim, c.regions, c.stride);
    // A marker that has to be intact after a failure, since the address is written only on
    // success.
    uint32_t address = 0xDEAD;
    EXPECT_EQ(alloc_first_fit_above(c.size, c.align, &address, c.min), c.expected);
    EXPECT_EQ(address, c.expected == EFI_SUCCESS ? c.address : 0xDEAD);
    EXPECT_EQ(sim_calls(sim, sim_service::allocate_pages), c.allocate_calls);
    EXPECT_EQ(sim_live_pool_blocks(sim), 0u);  // the map was freed
    if (c.expected == EFI_SUCCESS) {
      const sim_allocate_pages_call& call = sim.allocate_pages_calls.back();
      // The choice is made from the map, so the firmware is asked for that exact address and not
      // for any address it likes.
      EXPECT_EQ(call.type, AllocateAddress);
      EXPECT_EQ(call.memory_type, EfiLoaderData);
      EXPECT_EQ(call.pages, (c.size + 0xFFFu) >> 12);
      sim.boot_services.FreePages(address, call.pages);
    }
  }
}

// The map is only a hint: a range listed as free can still be refused, and the search then moves
// on to the next region.
TEST_F(memory_test, FirstFitGoesOnAfterARefusedAllocation) {
  sim_memory_setup(sim, {{0x40000000, 0x10, EfiConventionalMemory, wb}, {0x50000000, 0x10, EfiConventionalMemory, wb}});
  sim_fail_nth(sim, sim_service::allocate_pages, EFI_OUT_OF_RESOURCES, 1);
  uint32_t address = 0;
  ASSERT_EQ(alloc_first_fit_above(0x1000, 0x1000, &address, 0), EFI_SUCCESS);
  EXPECT_EQ(address, 0x50000000u);
  sim.boot_services.FreePages(address, 1);

  // Every candidate refused: not found, whatever the firmware said.
  sim_fail(sim, sim_service::allocate_pages, EFI_DEVICE_ERROR);
  EXPECT_EQ(alloc_first_fit_above(0x1000, 0x1000, &address, 0), EFI_NOT_FOUND);
  // Two calls in the first search, one refused and one granted, and two refused in the second.
  // Both regions are tried again, as the page was given back in between.
  EXPECT_EQ(sim_calls(sim, sim_service::allocate_pages), 4u);
}

// A failed fetch is reported with its own status, unlike a refused page allocation, which ends as
// EFI_NOT_FOUND.
TEST_F(memory_test, FirstFitPassesOnFetchFailures) {
  sim_fail(sim, sim_service::allocate_pool, EFI_OUT_OF_RESOURCES);
  uint32_t address = 0;
  EXPECT_EQ(alloc_first_fit_above(0x1000, 0x1000, &address, 0), EFI_OUT_OF_RESOURCES);
  sim_init(sim);
  sim.report_desc_size_zero = true;  // no division by it, no descriptor count
  EXPECT_EQ(alloc_first_fit_above(0x1000, 0x1000, &address, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(sim_calls(sim, sim_service::allocate_pages), 0u);
}

// The arguments after the image pointer are the bytes to copy, the bytes to allocate, the
// preferred address, the alignment and the minimum. The preferred address is tried first, and only
// if that is refused does first fit choose another. The three calls share one firmware state, and
// each leaves its memory allocated for the next.
TEST_F(memory_test, MoveImageToRegion) {
  uint64_t old_base = 0;
  ASSERT_EQ(sim.boot_services.AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &old_base), EFI_SUCCESS);
  auto* old_bytes = static_cast<uint8_t*>(sim_phys(old_base));
  // A pattern that varies from byte to byte, so that a copy from a wrong offset would show.
  for (int i = 0; i < 100; ++i) old_bytes[i] = static_cast<uint8_t>(i * 7);

  // The preferred address when it is free.
  uint32_t image = static_cast<uint32_t>(old_base);
  ASSERT_EQ(move_image_to_region(&image, 100, 0x1800, 0x40000000, 0x1000, 0), EFI_SUCCESS);
  EXPECT_EQ(image, 0x40000000u);
  EXPECT_EQ(std::memcmp(sim_phys(image), old_bytes, 100), 0);
  // The allocation follows the allocated size, not the image size: 0x1800 bytes need two pages
  // although just 100 bytes are copied.
  EXPECT_EQ(sim.allocate_pages_calls.back().pages, 2u);
  EXPECT_NE(sim_page_block_at(sim, old_base), nullptr);  // the old region stays

  // Taken: the first fit above the minimum.
  uint32_t second = static_cast<uint32_t>(old_base);
  ASSERT_EQ(move_image_to_region(&second, 100, 0x1000, 0x40000000, 0x200000, 0x40001000), EFI_SUCCESS);
  // The first call still holds 0x40000000, so first fit runs. The minimum 0x40001000 rounded up to
  // 2 MiB gives 0x40200000.
  EXPECT_EQ(second, 0x40200000u);
  EXPECT_EQ(std::memcmp(sim_phys(second), old_bytes, 100), 0);
  // Falling back is a normal path and prints nothing.
  EXPECT_TRUE(sim.console_calls.empty());

  // Both fail: the first fit's status and the message.
  sim_fail(sim, sim_service::allocate_pool, EFI_OUT_OF_RESOURCES);
  uint32_t third = static_cast<uint32_t>(old_base);
  EXPECT_EQ(move_image_to_region(&third, 100, 0x1000, 0x40000000, 0x1000, 0), EFI_OUT_OF_RESOURCES);
  // On failure the caller's address must still name the old copy, which is the only one there is.
  EXPECT_EQ(third, old_base);
  EXPECT_EQ(sim_console_bytes(sim), "EFI stub: ERROR: Failed to allocate usable memory for kernel.\r\n");

  release_pages(0x1800, image);
  release_pages(0x1000, second);
  release_pages(0x1000, static_cast<uint32_t>(old_base));
}

// Refused are a null image pointer, an image size of 0, an allocation size of 0, and an image
// larger than its allocation, here by one byte. The empty call log shows that the checks come
// before any firmware call.
TEST_F(memory_test, MoveImageRefusesBadArguments) {
  uint32_t image = 0x40000000;
  struct {
    uint32_t* image;
    uint32_t size, alloc;
  } cases[] = {{nullptr, 1, 1}, {&image, 0, 0x1000}, {&image, 1, 0}, {&image, 0x1001, 0x1000}};
  for (const auto& c : cases) EXPECT_EQ(move_image_to_region(c.image, c.size, c.alloc, 0, 0, 0), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(sim.call_log.empty());
  EXPECT_EQ(image, 0x40000000u);
}

TEST_F(memory_test, ConfigTableLookup) {
  constexpr EFI_GUID a = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  // Differs from the first GUID in its last byte only, so a comparison that stopped early would
  // return the wrong table.
  constexpr EFI_GUID a_but_last = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 12}};
  int first = 0, second = 0, other = 0;
  EXPECT_EQ(config_table_by_guid(a), nullptr);  // no tables at all
  // Firmware tables as a firmware might list them: the same GUID twice.
  sim.config_tables = {{a_but_last, &other}, {a, &first}, {a, &second}};
  // Taken after the assignment above, since assigning to the vector can move its storage.
  sim.system_table.ConfigurationTable = sim.config_tables.data();
  sim.system_table.NumberOfTableEntries = 3;
  // With duplicates the first entry in table order wins.
  EXPECT_EQ(config_table_by_guid(a), &first);
  EXPECT_EQ(config_table_by_guid(a_but_last), &other);
  EXPECT_EQ(config_table_by_guid(EFI_DTB_TABLE_GUID), nullptr);
}

// The exit: a callback that records its runs and may change the map or fail.
struct exit_probe {
  unsigned runs = 0;
  std::vector<UINTN> keys;
  std::function<EFI_STATUS(unsigned run)> action;
};

// Runs between reading the map and the exit call. Whatever `action` allocates here changes the
// memory map and so makes the recorded key stale. Without an action it succeeds.
EFI_STATUS probe_callback(memmap_bundle* map, void* context) {
  auto* probe = static_cast<exit_probe*>(context);
  probe->keys.push_back(*map->map_key);
  ++probe->runs;
  return probe->action ? probe->action(probe->runs) : EFI_SUCCESS;
}

TEST_F(memory_test, LeaveBootServices) {
  opt_disable_early_pci_dma = 1;
  exit_probe probe;
  memmap_bundle b = bundle();
  ASSERT_EQ(leave_boot_services(sim.image_handle, &b, &probe, probe_callback), EFI_SUCCESS);
  EXPECT_TRUE(sim.boot_services_left);
  EXPECT_EQ(probe.runs, 1u);
  EXPECT_EQ(dma_stops, 1u);
  ASSERT_EQ(sim.exit_calls.size(), 1u);
  // The firmware accepts only the key of the current map, so nothing may alter the memory between
  // the callback and the exit.
  EXPECT_EQ(sim.exit_calls[0].map_key, probe.keys[0]);
  EXPECT_EQ(sim_live_pool_blocks(sim), 1u);  // the map now belongs to the kernel
  EXPECT_EQ(map, sim.pool.back().address);
}

TEST_F(memory_test, LeaveBootServicesRetriesOnceInTheSameBuffer) {
  // The first callback run changes the map (two more descriptors): the key
  // goes stale and the retry must read into the whole buffer again.
  exit_probe probe;
  uint64_t pages = 0x40100000;
  probe.action = [&](unsigned run) {
    // Taking a page out of the middle of a free region splits it into free, used and free parts,
    // hence one descriptor becomes three.
    if (run == 1) sim.boot_services.AllocatePages(AllocateAddress, EfiLoaderData, 1, &pages);
    return EFI_SUCCESS;
  };
  memmap_bundle b = bundle();
  ASSERT_EQ(leave_boot_services(sim.image_handle, &b, &probe, probe_callback), EFI_SUCCESS);
  EXPECT_EQ(probe.runs, 2u);
  EXPECT_NE(probe.keys[0], probe.keys[1]);
  ASSERT_EQ(sim.exit_calls.size(), 2u);
  EXPECT_EQ(sim.exit_calls[0].status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(sim.exit_calls[1].map_key, probe.keys[1]);
  EXPECT_EQ(sim_calls(sim, sim_service::allocate_pool), 1u);  // no new buffer
  EXPECT_EQ(sim_calls(sim, sim_service::get_memory_map), 2u);
  // The size covers the grown map. After the first read the size variable holds only the bytes in
  // use, so it has to be reset to the buffer's capacity before the second read. The spare slots of
  // the fetch make room for the new descriptors.
  EXPECT_EQ(map_size, sim_memory_map(sim).size() * desc_size);
  EXPECT_EQ(dma_stops, 0u);  // the option is off
}

// Follows each way out of the exit sequence. Only a stale key, EFI_INVALID_PARAMETER, earns a
// second attempt, and only one. A failure before the first exit call frees the map buffer; after
// an exit call has been made the buffer is left allocated for the caller.
TEST_F(memory_test, LeaveBootServicesFailures) {
  struct {
    const char* label;
    // exit_refuse_first = n makes the first n exit calls answer EFI_INVALID_PARAMETER, as a stale
    // key would.
    std::function<void(sim_firmware&)> arrange;
    EFI_STATUS callback_status;  // of every run
    EFI_STATUS expected;
    unsigned callback_runs, exit_calls;
    bool buffer_held;  // the map buffer stays with the caller
    unsigned failing_from_run = 1;  // the callback answers callback_status from this run on
  } cases[] = {
      {"map fetch", [](sim_firmware& s) { sim_fail(s, sim_service::allocate_pool, EFI_OUT_OF_RESOURCES); },
       EFI_SUCCESS, EFI_OUT_OF_RESOURCES, 0, 0, false},
      {"callback", [](sim_firmware&) {}, EFI_BUFFER_TOO_SMALL, EFI_BUFFER_TOO_SMALL, 1, 0, false},
      {"callback after a stale key", [](sim_firmware& s) { s.exit_refuse_first = 1; }, EFI_LOAD_ERROR,
       EFI_LOAD_ERROR, 2, 1, true, 2},
      {"exit refused twice", [](sim_firmware& s) { s.exit_refuse_first = 2; }, EFI_SUCCESS, EFI_INVALID_PARAMETER, 2,
       2, true},
      {"exit fails otherwise: no retry",
       [](sim_firmware& s) { sim_fail(s, sim_service::exit_boot_services, EFI_DEVICE_ERROR); }, EFI_SUCCESS,
       EFI_DEVICE_ERROR, 1, 1, true},
      {"second map read",
       [](sim_firmware& s) {
         s.exit_refuse_first = 1;
         // The fetch needs a single read in this setup, so the second GetMemoryMap call is the one
         // made by the retry.
         sim_fail_nth(s, sim_service::get_memory_map, EFI_DEVICE_ERROR, 2);
       },
       EFI_SUCCESS, EFI_DEVICE_ERROR, 1, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sim_init(sim);
    dma_stops = 0;
    opt_disable_early_pci_dma = 1;
    c.arrange(sim);
    exit_probe probe;
    const EFI_STATUS callback_status = c.callback_status;
    const unsigned failing_from = c.failing_from_run;
    probe.action = [&](unsigned run) { return run >= failing_from ? callback_status : EFI_SUCCESS; };
    memmap_bundle b = bundle();
    EXPECT_EQ(leave_boot_services(sim.image_handle, &b, &probe, probe_callback), c.expected);
    EXPECT_FALSE(sim.boot_services_left);
    EXPECT_EQ(probe.runs, c.callback_runs);
    EXPECT_EQ(sim.exit_calls.size(), c.exit_calls);
    EXPECT_LE(dma_stops, 1u);
    // DMA is stopped after the callback has succeeded and before the first exit call. A failing
    // callback gives 0, and two exit calls still give 1, so the retry does not stop it again.
    EXPECT_EQ(dma_stops, c.exit_calls ? 1u : 0u);
    EXPECT_EQ(sim_live_pool_blocks(sim), c.buffer_held ? 1u : 0u);
    if (c.buffer_held) sim.boot_services.FreePool(map);
  }
}

TEST_F(memory_test, RetryRefusesAnUnusableMap) {
  // The retry reads the map without the fetch: a descriptor size of 0 there,
  // or a map beyond the buffer, must not reach the callback either.
  struct {
    const char* label;
    bool sim_firmware::*knob;
  } cases[] = {
      {"descriptor size 0", &sim_firmware::report_desc_size_zero},
      {"map beyond the buffer", &sim_firmware::report_map_beyond_buffer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sim_init(sim);
    sim.exit_refuse_first = 1;
    exit_probe probe;
    probe.action = [&](unsigned run) {
      if (run == 1) sim.*c.knob = true;
      return EFI_SUCCESS;
    };
    memmap_bundle b = bundle();
    EXPECT_EQ(leave_boot_services(sim.image_handle, &b, &probe, probe_callback), EFI_UNSUPPORTED);
    EXPECT_EQ(probe.runs, 1u);
    EXPECT_EQ(sim.exit_calls.size(), 1u);
    sim.boot_services.FreePool(map);
  }
}

}  // namespace
