/*
 * Checks on the firmware model how load_initrd_from_media_path finds a RAM disk provider, asks it
 * for the size, takes pages below a limit and reads the bytes into them. A test first arranges the
 * shared sim, with a provider and often a fault, then makes the call and compares the status, the
 * three outputs and what the model recorded. Tests that loop over cases run sim_init before
 * arranging each one, so faults and records have to be set up after it. Two outcomes are kept
 * apart throughout: no RAM disk on offer, which is a success with zeros, and a failure, which
 * leaves the outputs alone.
 */
#include "efi_stub/initrd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "efi_stub/memory.h"
#include "tests/host/efi/efi_fixture.h"

namespace {

using initrd_test = efi_test;

// Compared with the whole console output, so one extra or missing message fails the test.
const std::string loaded_message = "EFI stub: Loaded initrd from VOREK_EFI_INITRD_MEDIA_GUID device path\r\n";

// Mixing in the higher index bits makes neighbouring 256-byte blocks differ: byte 0 is 0, byte 256
// is 1, byte 4096 is 16. A block copied to the wrong offset therefore shows up in the comparison,
// which a plain counter would miss.
std::vector<uint8_t> ram_disk(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i ^ (i >> 8));
  return bytes;
}

TEST_F(initrd_test, LoadsBelowTheLimit) {
  const std::vector<uint8_t> bytes = ram_disk(10000);
  sim_initrd_provider(sim, bytes);
  uint32_t addr = 0, size = 0, alloc_size = 0;
  ASSERT_EQ(load_initrd_from_media_path(&addr, &size, &alloc_size, 0x50000000), EFI_SUCCESS);
  EXPECT_EQ(size, 10000u);
  EXPECT_EQ(alloc_size, 10000u);
  // 10000 bytes need three pages, 0x3000, so the address is 0x4FFFD000.
  EXPECT_EQ(addr, 0x50000000u - 0x3000);  // highest fit: the pages end at the limit
  EXPECT_EQ(std::memcmp(sim_phys(addr), bytes.data(), bytes.size()), 0);
  EXPECT_EQ(sim_console_bytes(sim), loaded_message);
  // The limit is exclusive but the firmware takes the highest usable address, hence one less.
  EXPECT_EQ(sim.allocate_pages_calls.back().address_in, 0x4FFFFFFFu);

  // Both reads name the path after the matched vendor node (the end node), never boot policy.
  ASSERT_EQ(sim.load_file_calls.size(), 2u);
  for (const sim_load_file_call& call : sim.load_file_calls) {
    const auto* node = reinterpret_cast<const uint8_t*>(call.file_path);
    EXPECT_EQ(node[0], END_DEVICE_PATH_TYPE);
    EXPECT_EQ(node[1], END_ENTIRE_DEVICE_PATH_SUBTYPE);
    EXPECT_EQ(call.boot_policy, 0);
  }
  // The first read only asks for the size; the second goes straight into the allocated pages.
  EXPECT_EQ(sim.load_file_calls[0].buffer, nullptr);
  EXPECT_EQ(sim.load_file_calls[0].size_in, 0u);
  EXPECT_EQ(sim.load_file_calls[1].buffer, sim_phys(addr));
  EXPECT_EQ(sim.load_file_calls[1].size_in, 10000u);
  release_pages(alloc_size, addr);
}

// A second read that reports fewer bytes (none at all, too): the smaller size
// is handed on, the pages and the size to release them by cover the probed size.
TEST_F(initrd_test, ShortSecondReadKeepsTheSmallerSize) {
  // 12288 - 4097 leaves 8191 bytes, which span only two of the three pages, and 12288 - 12288
  // leaves none. Releasing by size instead of alloc_size would strand pages in both cases.
  for (const UINTN short_by : {UINTN{4097}, UINTN{3 * 4096}}) {
    SCOPED_TRACE(short_by);
    sim_init(sim);
    sim_initrd_provider(sim, ram_disk(3 * 4096));
    sim.initrd_short_by = short_by;
    log_threshold = 6;  // hides the information-level message
    uint32_t addr = 0, size = 0, alloc_size = 0;
    ASSERT_EQ(load_initrd_from_media_path(&addr, &size, &alloc_size, 0xFFFFFFFF), EFI_SUCCESS);
    EXPECT_TRUE(sim.console_calls.empty());
    EXPECT_EQ(size, 3 * 4096u - short_by);
    EXPECT_EQ(alloc_size, 3 * 4096u);
    ASSERT_NE(sim_page_block_at(sim, addr), nullptr);
    EXPECT_EQ(sim_page_block_at(sim, addr)->pages, 3u);
    release_pages(alloc_size, addr);
  }
}

TEST_F(initrd_test, Outcomes) {
  // Each row breaks one step of the load, in the order the loader reaches them.
  struct {
    const char* label;
    std::function<void(sim_firmware&)> arrange;
    EFI_STATUS expected;
    bool none_offered;  // EFI_SUCCESS with address and size 0
  } cases[] = {
      {"no provider", [](sim_firmware&) {}, EFI_SUCCESS, true},
      {"provider on another vendor path",
       [](sim_firmware& s) {
         EFI_HANDLE h = sim_initrd_provider(s, ram_disk(100));
         // The provider's handle was added last, so back() is its entry.
         std::vector<uint8_t> path = s.handles.back().device_path;
         // A device path node starts with a 4-byte header, so the node stays well formed and only
         // its GUID stops matching.
         path[4] ^= 1;  // first GUID byte
         sim_set_device_path(s, h, path);
       },
       EFI_SUCCESS, true},
      {"device path search fails otherwise",
       [](sim_firmware& s) {
         sim_initrd_provider(s, ram_disk(100));
         sim_fail(s, sim_service::locate_device_path, EFI_DEVICE_ERROR);
       },
       EFI_DEVICE_ERROR, false},
      {"protocol not found on the handle",
       [](sim_firmware& s) {
         sim_initrd_provider(s, ram_disk(100));
         sim_fail(s, sim_service::handle_protocol, EFI_NOT_FOUND);
       },
       EFI_SUCCESS, true},
      {"protocol instance is null: as if the handle lacked it",
       [](sim_firmware& s) {
         EFI_HANDLE h = sim_initrd_provider(s, ram_disk(100));
         sim_install_protocol(s, h, EFI_LOAD_FILE2_PROTOCOL_GUID, nullptr);
       },
       EFI_UNSUPPORTED, false},
      {"protocol lookup fails otherwise",
       [](sim_firmware& s) {
         sim_initrd_provider(s, ram_disk(100));
         sim_fail(s, sim_service::handle_protocol, EFI_INVALID_PARAMETER);
       },
       EFI_INVALID_PARAMETER, false},
      {"size probe succeeds (empty RAM disk)",
       [](sim_firmware& s) {
         sim_initrd_provider(s, {});
         s.initrd_probe_override = true;
         s.initrd_probe_status = EFI_SUCCESS;
       },
       EFI_LOAD_ERROR, false},
      {"size probe fails",
       [](sim_firmware& s) {
         sim_initrd_provider(s, ram_disk(100));
         s.initrd_probe_override = true;
         // Unlike a failed search or protocol lookup, whose status comes back unchanged, a failed
         // read becomes EFI_LOAD_ERROR.
         s.initrd_probe_status = EFI_DEVICE_ERROR;
       },
       EFI_LOAD_ERROR, false},
      {"no pages below the limit",
       [](sim_firmware& s) {
         sim_initrd_provider(s, ram_disk(100));
         // The only RAM starts above the 0x5FFFFFFF limit passed below, so free pages exist but
         // none qualifies.
         sim_memory_setup(s, {{0x60000000, 0x100, EfiConventionalMemory, 8}});
       },
       EFI_OUT_OF_RESOURCES, false},
      {"allocation answers not found",
       [](sim_firmware& s) {
         sim_initrd_provider(s, ram_disk(100));
         sim_fail(s, sim_service::allocate_pages, EFI_NOT_FOUND);
       },
       EFI_SUCCESS, true},
      {"second read reports more than the probe: pages released",
       [](sim_firmware& s) {
         sim_initrd_provider(s, ram_disk(100));
         // 101 bytes would still fit the single page; the bound is the probed size, not the page.
         s.initrd_long_by = 1;
       },
       EFI_LOAD_ERROR, false},
      {"second read reports beyond its pages: pages released",
       [](sim_firmware& s) {
         sim_initrd_provider(s, ram_disk(100));
         s.initrd_long_by = 0x2000;
       },
       EFI_LOAD_ERROR, false},
      {"second read fails: pages released",
       [](sim_firmware& s) {
         sim_initrd_provider(s, ram_disk(100));
         // The second load_file call is the real read, so the probe succeeds and pages are already
         // held when it fails.
         sim_fail_nth(s, sim_service::load_file, EFI_DEVICE_ERROR, 2);
       },
       EFI_LOAD_ERROR, false},
  };
  log_threshold = log_threshold_debug;  // silent at every level
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sim_init(sim);
    c.arrange(sim);
    // Three different non-zero markers show whether an output was zeroed, left alone or swapped
    // with another.
    uint32_t addr = 0xAAAA, size = 0xBBBB, alloc_size = 0xCCCC;
    EXPECT_EQ(load_initrd_from_media_path(&addr, &size, &alloc_size, 0x5FFFFFFF), c.expected);
    EXPECT_EQ(addr, c.none_offered ? 0u : 0xAAAAu);
    EXPECT_EQ(size, c.none_offered ? 0u : 0xBBBBu);
    EXPECT_EQ(alloc_size, c.none_offered ? 0u : 0xCCCCu);
    EXPECT_TRUE(sim.pages.empty());
    EXPECT_TRUE(sim.console_calls.empty());
  }
}

TEST_F(initrd_test, NullOutputsAreRefused) {
  sim_initrd_provider(sim, ram_disk(100));
  uint32_t out = 0, other = 0;
  EXPECT_EQ(load_initrd_from_media_path(nullptr, &out, &other, 0xFFFFFFFF), EFI_INVALID_PARAMETER);
  EXPECT_EQ(load_initrd_from_media_path(&out, nullptr, &other, 0xFFFFFFFF), EFI_INVALID_PARAMETER);
  EXPECT_EQ(load_initrd_from_media_path(&out, &other, nullptr, 0xFFFFFFFF), EFI_INVALID_PARAMETER);
  // A provider is present, so an empty log shows the null check comes before the first firmware
  // call.
  EXPECT_TRUE(sim.call_log.empty());
}

}  // namespace
