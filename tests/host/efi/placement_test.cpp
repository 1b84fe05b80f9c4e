/*
 * Checks where the kernel image goes: which address is chosen, which pages stay reserved and which
 * go back to the firmware. `place_kernel_image` allocates 34 MiB by first fit, picks a 2 MiB
 * aligned base, keeps 32 MiB from 0x3000 above that base and frees the head and the tail around
 * it. The tests read the result through `place`, compare it with the page calls recorded by `sim`,
 * and release the reservation themselves.
 */
#include "efi_stub/placement.h"

#include <gtest/gtest.h>

#include "efi_stub/memory.h"
#include "tests/host/efi/efi_fixture.h"

namespace {

using placement_test = efi_test;

constexpr uint64_t wb = 0x8;

struct placement {
  EFI_STATUS status;
  uint32_t kernel_dest, image_size, reserve_addr, reserve_size;
};

// Fills the outputs with four different markers before the call, so a test can tell an output that
// was left alone from one that was written, and two outputs that were swapped.
placement place() {
  placement p = {0, 0xAAAA, 0xBBBB, 0xCCCC, 0xDDDD};
  p.status = place_kernel_image(&p.kernel_dest, &p.image_size, &p.reserve_addr, &p.reserve_size);
  return p;
}

// Regions outside the host arena are fine: placement never touches the memory.
TEST_F(placement_test, KernelBaseAndWhatIsGivenBack) {
  // The destination is the base plus 0x8000 and the reservation starts 0x5000 below it, at base
  // plus 0x3000. From 0x80000000 the block ends at 0x82200000 and the reservation at 0x82003000,
  // so 3 pages go back in front and 509 behind. A start of 0x80003000 may still use base
  // 0x80000000, with no head to free. One page higher, the reservation would begin before the
  // block, so the base moves up to 0x80200000 and the move is reported.
  struct {
    uint64_t start;
    uint32_t kernel_dest, reserve_addr;
    std::vector<sim_free_pages_call> frees;
    std::string message;
  } cases[] = {
      {0x80000000, 0x80008000, 0x80003000, {{0x80000000, 3, EFI_SUCCESS}, {0x82003000, 509, EFI_SUCCESS}}, ""},
      {0x80003000, 0x80008000, 0x80003000, {{0x82003000, 512, EFI_SUCCESS}}, ""},
      {0x80004000, 0x80208000, 0x80203000, {{0x80004000, 511, EFI_SUCCESS}, {0x82203000, 1, EFI_SUCCESS}},
       "EFI stub: Free memory starts at 0x80004000, setting kernel_base to 0x80200000\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    sim_init(sim);
    sim_memory_setup(sim, {{c.start, 0x3000, EfiConventionalMemory, wb}});
    const placement p = place();
    ASSERT_EQ(p.status, EFI_SUCCESS);
    EXPECT_EQ(p.kernel_dest, c.kernel_dest);
    // The image size comes out as 0 even on success. Only the reservation size carries the 32 MiB.
    EXPECT_EQ(p.image_size, 0u);
    EXPECT_EQ(p.reserve_addr, c.reserve_addr);
    EXPECT_EQ(p.reserve_size, 0x2000000u);
    ASSERT_EQ(sim.allocate_pages_calls.size(), 1u);
    EXPECT_EQ(sim.allocate_pages_calls[0].address_out, c.start);
    // 0x2200 pages are 34 MiB: the 32 MiB kept plus 2 MiB of room for aligning the base.
    EXPECT_EQ(sim.allocate_pages_calls[0].pages, 0x2200u);
    ASSERT_EQ(sim.free_pages_calls.size(), c.frees.size());
    for (size_t i = 0; i < c.frees.size(); ++i) {
      EXPECT_EQ(sim.free_pages_calls[i].address, c.frees[i].address) << i;
      EXPECT_EQ(sim.free_pages_calls[i].pages, c.frees[i].pages) << i;
    }
    // What stays is exactly the reservation, as loader data.
    ASSERT_EQ(sim.pages.size(), 1u);
    EXPECT_EQ(sim.pages[0].start, c.reserve_addr);
    EXPECT_EQ(sim.pages[0].pages, 0x2000u);
    EXPECT_EQ(sim.pages[0].type, EfiLoaderData);
    EXPECT_EQ(sim_console_bytes(sim), c.message);
    release_pages(p.reserve_size, p.reserve_addr);
  }
}

// Walks the 512 page offsets within one 2 MiB step. The region is exactly as large as the
// allocation, so the block has to begin at `start`. The tightest offset is 0x4000: the head then
// takes 511 pages and a single page is left for the tail.
TEST_F(placement_test, EveryPageAlignedStartKeepsTheReservationInside) {
  for (uint64_t offset = 0; offset < kernel_base_align; offset += 0x1000) {
    SCOPED_TRACE(offset);
    sim_init(sim);
    const uint64_t start = 0x40000000 + offset;
    sim_memory_setup(sim, {{start, 0x2200, EfiConventionalMemory, wb}});
    const placement p = place();
    ASSERT_EQ(p.status, EFI_SUCCESS);
    const uint32_t kernel_base = p.kernel_dest - 0x8000;
    EXPECT_EQ(kernel_base % kernel_base_align, 0u);
    EXPECT_GE(p.reserve_addr, start);
    // Added in 64 bits so that a sum past 4 GiB could not wrap and pass the check.
    EXPECT_LE(uint64_t{p.reserve_addr} + p.reserve_size, start + kernel_alloc_size);
    ASSERT_EQ(sim.pages.size(), 1u);  // head and tail went back, the tail never empty
    EXPECT_EQ(sim.pages[0].start, p.reserve_addr);
    EXPECT_GE(sim.free_pages_calls.back().pages, 1u);
    release_pages(p.reserve_size, p.reserve_addr);
  }
}

// At this start the base equals the region start, so no message about a moved base comes before
// the debug line.
TEST_F(placement_test, DebugMessageNamesDestinationAndReservation) {
  log_threshold = log_threshold_debug;
  sim_memory_setup(sim, {{0x80000000, 0x3000, EfiConventionalMemory, wb}});
  const placement p = place();
  ASSERT_EQ(p.status, EFI_SUCCESS);
  EXPECT_EQ(sim_console_bytes(sim), "EFI stub: DEBUG: image addr == 0x80008000, reserve_addr == 0x80003000\r\n");
  release_pages(p.reserve_size, p.reserve_addr);
}

// The first row offers 0x21FF pages, one short of the 0x2200 needed, beside a larger region of the
// wrong type. The second has room enough, but first fit cannot get a buffer for the memory map.
// Each status is passed on as it is, while the message is the same for both.
TEST_F(placement_test, FailuresWriteNothingAndHoldNothing) {
  const std::string message = "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n";
  struct {
    const char* label;
    std::vector<sim_region> regions;
    bool fail_pool;
    EFI_STATUS expected;
  } cases[] = {
      {"no region of 34 MiB", {{0x40000000, 0x21FF, EfiConventionalMemory, wb}, {0x50000000, 0x4000, EfiBootServicesData, wb}},
       false, EFI_NOT_FOUND},
      {"memory map unreadable", {{0x40000000, 0x4000, EfiConventionalMemory, wb}}, true, EFI_OUT_OF_RESOURCES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sim_init(sim);
    sim_memory_setup(sim, c.regions);
    if (c.fail_pool) sim_fail(sim, sim_service::allocate_pool, EFI_OUT_OF_RESOURCES);
    const placement p = place();
    EXPECT_EQ(p.status, c.expected);
    // The markers from `place` are still there, so a caller's variables keep their old values
    // after a failure.
    EXPECT_EQ(p.kernel_dest, 0xAAAAu);
    EXPECT_EQ(p.image_size, 0xBBBBu);
    EXPECT_EQ(p.reserve_addr, 0xCCCCu);
    EXPECT_EQ(p.reserve_size, 0xDDDDu);
    EXPECT_TRUE(sim.pages.empty());
    EXPECT_EQ(sim_calls(sim, sim_service::free_pages), 0u);
    EXPECT_EQ(sim_console_bytes(sim), message);
  }
}

}  // namespace
