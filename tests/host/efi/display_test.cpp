/*
 * Takes the framebuffer setup through its life against simulated graphics output instances.
 * publish_display_info installs a zeroed record, configure_framebuffer chooses an instance,
 * carries out the request in video_request and fills the record, and withdraw_display_info removes
 * the table and frees the memory. The cases follow that order and set video_request, and where
 * needed log_threshold, before configuring. Results are read from the record, from the mode
 * queries and SetMode calls each sim_gop notes, and from the console text. Table-driven tests that
 * use the firmware run sim_init for each row, so that failures and allocations do not carry over.
 */
#include "efi_stub/display.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/host/efi/efi_fixture.h"
#include "tests/host/efi/sim_gop.h"

namespace {

using display_test = efi_test;

constexpr uint32_t rgb = PixelRedGreenBlueReserved8BitPerColor;
constexpr uint32_t bgr = PixelBlueGreenRedReserved8BitPerColor;
constexpr uint32_t bitmask = PixelBitMask;
constexpr uint32_t blt = PixelBltOnly;
// Masks for 16-bit pixels: red has 5 bits from bit 11, green 6 from bit 5 and blue 5 from bit 0.
constexpr EFI_PIXEL_BITMASK rgb565 = {0xF800, 0x07E0, 0x001F, 0};
constexpr uint64_t fb_low = 0x80000000;

// As the entry sequence does it: probe the handles, publish, configure.
EFI_STATUS run_configure(display_info* info) {
  // With no buffer and a size of 0, LocateHandle fails with EFI_BUFFER_TOO_SMALL and stores the
  // byte count it needs. That count is what configure_framebuffer gets as its size, so two
  // instances give 2 * sizeof(EFI_HANDLE).
  UINTN size = 0;
  const EFI_STATUS probe = sys_table_ptr->BootServices->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                                                     nullptr, &size, nullptr);
  EXPECT_EQ(probe, EFI_BUFFER_TOO_SMALL);
  return configure_framebuffer(info, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size);
}

sim_gop_mode mode(uint32_t width, uint32_t height, uint32_t format, EFI_PIXEL_BITMASK masks = {}) {
  return sim_gop_plain_mode(width, height, format, masks);
}

std::string console(const sim_firmware& sim) { return sim_console_bytes(sim); }

TEST_F(display_test, PublishInstallsAZeroedRecord) {
  display_info* info = publish_display_info();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(sim_config_table(sim, display_info_table_guid), info);
  ASSERT_EQ(sim.pool.size(), 1u);
  EXPECT_EQ(sim.pool[0].type, EfiRuntimeServicesData);
  EXPECT_EQ(sim.pool[0].size, 64u);
  // The simulated pool hands out memory filled with a pattern, so these zeros must have been
  // written by publish_display_info itself.
  EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(info), reinterpret_cast<uint8_t*>(info) + 64),
            std::vector<uint8_t>(64, 0));

  withdraw_display_info(info);
  EXPECT_EQ(sim_config_table(sim, display_info_table_guid), nullptr);
  EXPECT_EQ(sim_live_pool_blocks(sim), 0u);
  const unsigned calls = sim.call_log.size();
  // A null record is accepted without a firmware call, so the result of a failed publication can
  // be passed on unchecked.
  withdraw_display_info(nullptr);
  EXPECT_EQ(sim.call_log.size(), calls);
}

TEST_F(display_test, PublishFailuresGiveNullSilently) {
  // In the second round the failure comes after the record was allocated, so it must be freed
  // before null is returned.
  for (sim_service failing : {sim_service::allocate_pool, sim_service::install_configuration_table}) {
    SCOPED_TRACE(static_cast<int>(failing));
    sim_init(sim);
    sim_fail(sim, failing, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(publish_display_info(), nullptr);
    EXPECT_EQ(sim_config_table(sim, display_info_table_guid), nullptr);
    EXPECT_EQ(sim_live_pool_blocks(sim), 0u);
    EXPECT_TRUE(sim.console_calls.empty());
  }
}

// The record for one current mode, byte for byte against the fields it must hold.
TEST_F(display_test, RecordFields) {
  struct expected_colours {
    uint8_t red_size, red_pos, green_size, green_pos, blue_size, blue_pos, rsvd_size, rsvd_pos;
  };
  struct {
    const char* label;
    sim_gop_mode mode;
    uint64_t base;
    // The line length is pixels per scan line times depth over 8, rounded down, and the size is
    // that times the height. For 832 pixels at 32 bits it is 3328; for 101 pixels at 6 bits, 606 /
    // 8 gives 75, and ten lines give 750. It is cut to 16 bits before the size is taken: 70000 * 4
    // = 280000 becomes 17856, and three lines make 53568.
    uint16_t width, height, depth, line_length;
    uint32_t size;
    expected_colours colours;
    // Bit 1 is added when the base needs more than 32 bits, so the value goes from 1 to 3 at
    // exactly 0x100000000, where base_high first becomes nonzero.
    uint32_t capabilities;
  } cases[] = {
      {"rgb", {800, 600, rgb, {}, 832}, fb_low, 800, 600, 32, 3328, 3328 * 600, {8, 0, 8, 8, 8, 16, 8, 24}, 1},
      {"bgr", {1024, 768, bgr, {}, 1024}, 0x12345678, 1024, 768, 32, 4096, 4096 * 768, {8, 16, 8, 8, 8, 0, 8, 24}, 1},
      {"bit mask 565", {640, 480, bitmask, rgb565, 641}, fb_low, 640, 480, 16, 1282, 1282 * 480,
       {5, 11, 6, 5, 5, 0, 0, 0}, 1},
      {"bit mask with reserved bits", {640, 480, bitmask, {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000}, 640},
       fb_low, 640, 480, 32, 2560, 2560 * 480, {8, 16, 8, 8, 8, 0, 8, 24}, 1},
      {"bit mask 1-2-3 bits, line rounded down", {100, 10, bitmask, {0x1, 0x6, 0x38, 0}, 101}, fb_low, 100, 10, 6,
       75, 750, {1, 0, 2, 1, 3, 3, 0, 0}, 1},
      {"bit mask all zero", {640, 480, bitmask, {}, 640}, fb_low, 640, 480, 0, 0, 0, {}, 1},
      {"base exactly 4 GiB", {800, 600, bgr, {}, 800}, 0x100000000, 800, 600, 32, 3200, 3200 * 600,
       {8, 16, 8, 8, 8, 0, 8, 24}, 3},
      {"base above 4 GiB", {800, 600, bgr, {}, 800}, 0x4010000000, 800, 600, 32, 3200, 3200 * 600,
       {8, 16, 8, 8, 8, 0, 8, 24}, 3},
      {"width and line cut to 16 bits", {70000, 3, bgr, {}, 70000}, fb_low, 70000 & 0xFFFF, 3, 32,
       (70000 * 4) & 0xFFFF, ((70000 * 4) & 0xFFFF) * 3, {8, 16, 8, 8, 8, 0, 8, 24}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sim_init(sim);
    sim_gop gop;
    // The case's mode becomes current through SetMode: the record is read after it.
    sim_gop_install(sim, gop, {mode(1, 1, bgr), c.mode}, 0, c.base, true);
    video_request = {video_kind_mode, 1, 0, 0, 0};
    display_info* info = publish_display_info();
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(run_configure(info), EFI_SUCCESS);
    EXPECT_EQ(gop.set_calls, std::vector<uint32_t>{1});

    display_info want = {};
    want.display_type = 0x70;
    want.width = c.width;
    want.height = c.height;
    want.depth = c.depth;
    want.base_low = static_cast<uint32_t>(c.base);
    want.base_high = static_cast<uint32_t>(c.base >> 32);
    want.size = c.size;
    want.line_length = c.line_length;
    want.red_size = c.colours.red_size;
    want.red_pos = c.colours.red_pos;
    want.green_size = c.colours.green_size;
    want.green_pos = c.colours.green_pos;
    want.blue_size = c.colours.blue_size;
    want.blue_pos = c.colours.blue_pos;
    want.rsvd_size = c.colours.rsvd_size;
    want.rsvd_pos = c.colours.rsvd_pos;
    want.pages = 1;
    want.capabilities = c.capabilities;
    const auto* got = reinterpret_cast<const uint8_t*>(info);
    const auto* exp = reinterpret_cast<const uint8_t*>(&want);
    // Comparing all 64 bytes also proves that the bytes not set in want are still zero.
    EXPECT_EQ(std::vector<uint8_t>(got, got + 64), std::vector<uint8_t>(exp, exp + 64));
    EXPECT_TRUE(sim.console_calls.empty());
    // The record is still published at this point, so this check relies on the ledger not counting
    // it as a leak.
    EXPECT_TRUE(sim_ledger_leaks(sim).empty());
  }
}

TEST_F(display_test, MaskPositionAndWidth) {
  struct {
    // Position is the lowest set bit and width runs from there to the highest, holes included:
    // 0x00F0F000 spans bits 12 to 23 and gives 12, not 8.
    uint32_t mask;
    uint8_t pos, width;
  } cases[] = {{0, 0, 0}, {0x1, 0, 1}, {0xF800, 11, 5}, {0x07E0, 5, 6}, {0x80000000, 31, 1},
               {0xFFFFFFFF, 0, 32}, {0x00F0F000, 12, 12}};
  for (const auto& c : cases) {
    // Prefilled so that an output left unwritten shows up, above all for mask 0, which must store
    // zeros.
    uint8_t pos = 0xEE, width = 0xEE;
    EXPECT_EQ(mask_pos_width(c.mask, &pos, &width), c.width) << std::hex << c.mask;
    EXPECT_EQ(pos, c.pos) << std::hex << c.mask;
    EXPECT_EQ(width, c.width) << std::hex << c.mask;
  }
  // The matching depth spans from the lowest to the highest mask bit; only bit masks have one of their own.
  EXPECT_EQ(pixel_depth_of(bitmask, 0xF800, 0x07E0, 0x001F, 0), 16);
  // Gaps between the masks count: 0xF000 and 0x0F together reach from bit 0 to bit 15, giving 16.
  // Unused low bits do not: 0x0F00 and 0x00F0 cover bits 4 to 11, giving 8.
  EXPECT_EQ(pixel_depth_of(bitmask, 0xF000, 0, 0x0F, 0), 16);
  EXPECT_EQ(pixel_depth_of(bitmask, 0x0F00, 0x00F0, 0, 0), 8);
  EXPECT_EQ(pixel_depth_of(bitmask, 0, 0, 0, 0), 0);
  EXPECT_EQ(pixel_depth_of(bitmask, 0xFF, 0xFF00, 0xFF0000, 0xFF000000), 32);
  EXPECT_EQ(pixel_depth_of(rgb, 0, 0, 0, 0), 32);
  EXPECT_EQ(pixel_depth_of(blt, 0xF800, 0, 0, 0), 32);
}

// Eight modes, mode 0 current; listed even under "quiet", then a key ends the wait.
TEST_F(display_test, ListingOfEightModes) {
  sim_gop gop;
  sim_gop_install(sim, gop,
                  {mode(640, 480, bgr), mode(800, 600, rgb), mode(800, 600, bitmask, rgb565), mode(1024, 768, rgb),
                   mode(1280, 1024, blt), mode(1600, 1200, 4), mode(320, 200, 0xFFFFFFFF), mode(640, 400, bitmask)},
                  0, fb_low, true);
  // Mode 3 is left out of the list without a message, yet the heading still reads 0-7 because it
  // comes from the mode count.
  gop.failing_queries = {3};
  log_threshold = log_threshold_quiet;
  video_request.kind = video_kind_list;
  sim.keys.push_back({0, u'x'});
  display_info* info = publish_display_info();
  ASSERT_EQ(run_configure(info), EFI_SUCCESS);
  // A bit mask mode prints its depth, or nothing after the dash when its masks are all zero, as
  // for mode 7. Formats 4 and 0xFFFFFFFF both print as xxx, but only the former is marked
  // unusable.
  EXPECT_EQ(console(sim),
            "Available graphics modes are 0-7\r\n"
            "  * = current mode\r\n"
            "  - = unusable mode\r\n"
            "Mode   0 * : Resolution 640x480-bgr\r\n"
            "Mode   1   : Resolution 800x600-rgb\r\n"
            "Mode   2   : Resolution 800x600-16\r\n"
            "Mode   4  -: Resolution 1280x1024-blt\r\n"
            "Mode   5  -: Resolution 1600x1200-xxx\r\n"
            "Mode   6   : Resolution 320x200-xxx\r\n"
            "Mode   7   : Resolution 640x400-\r\n"
            "\r\nPress any key to continue (or wait 10 seconds)\r\n");
  EXPECT_TRUE(gop.set_calls.empty());
  EXPECT_TRUE(sim.stalls.empty());
  EXPECT_EQ(info->width, 640);
  ASSERT_EQ(sim.waits.size(), 1u);
  // Every mode's information block went back to the pool.
  EXPECT_EQ(sim_live_pool_blocks(sim), 1u);
  withdraw_display_info(info);
}

TEST_F(display_test, ListingKeyWaitOutcomes) {
  struct {
    const char* label;
    bool key;
    bool no_con_in;
    bool create_event_fails;
    // True where the key wait itself fails, with no console input or no timer. An error is then
    // printed and a plain stall of 10 seconds takes its place. A time-out is a normal end of the
    // wait and must not stall a second time.
    bool stalls;
  } cases[] = {
      {"key pressed", true, false, false, false},
      {"time-out", false, false, false, false},
      {"no console input", false, true, false, true},
      {"timer cannot be made", false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sim_init(sim);
    sim_gop gop;
    sim_gop_install(sim, gop, {mode(640, 480, bgr)}, 0, fb_low, true);
    video_request.kind = video_kind_list;
    if (c.key) sim.keys.push_back({0, u'y'});
    if (c.no_con_in) sim.system_table.ConIn = nullptr;
    if (c.create_event_fails) sim_fail(sim, sim_service::create_event, EFI_OUT_OF_RESOURCES);
    display_info* info = publish_display_info();
    ASSERT_EQ(run_configure(info), EFI_SUCCESS);
    const std::string tail = "(or wait 10 seconds)\r\n";
    const std::string text = console(sim);
    const std::string after = text.substr(text.find(tail) + tail.size());
    if (c.stalls) {
      EXPECT_EQ(after, "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n");
      EXPECT_EQ(sim.stalls, std::vector<UINTN>{10000000});
    } else {
      EXPECT_EQ(after, "");
      EXPECT_TRUE(sim.stalls.empty());
      EXPECT_EQ(sim.clock_us, c.key ? 0u : 10000000u);
    }
    withdraw_display_info(info);
    EXPECT_TRUE(sim_ledger_leaks(sim).empty());
  }
}

// Requests by mode number, by resolution and "auto": which mode is set, what is printed.
TEST_F(display_test, ModeChoice) {
  // Mode 1 has the same size as mode 2 and a lower number but is BltOnly, so a search that fails
  // to skip it stops too early. For "auto" the areas are 921600 for mode 4, 786432 for mode 2 and
  // 480000 for modes 0 and 3, which makes mode 2 the choice once mode 4 cannot be queried.
  const std::vector<sim_gop_mode> modes = {
      mode(800, 600, bgr),            // 0
      mode(1024, 768, blt),           // 1
      mode(1024, 768, rgb),           // 2
      mode(800, 600, bitmask, rgb565),  // 3
      mode(1280, 720, bgr),           // 4
  };
  // The unknown kind carries a valid mode number, 4, which must be ignored.
  const video_request_record none = {}, unknown_kind = {9, 4, 0, 0, 0};
  struct {
    const char* label;
    // The kind comes first, 1 for a mode number, 2 for a resolution and 3 for "auto". A mode
    // number follows for kind 1; width, height, format and depth follow for kind 2, where format
    // -1 and depth 0 match anything.
    video_request_record request;
    uint32_t current;
    std::vector<uint32_t> failing_queries;
    EFI_STATUS set_mode_status;
    // Lists attempts, so a SetMode that fails still appears here while the width stays that of the
    // old mode.
    std::vector<uint32_t> set_calls;
    uint16_t width_after;
    std::string message;
    // True where the answer is known without asking the firmware: nothing usable was requested,
    // the current mode already fits, or the number is out of range.
    bool no_query;
    std::vector<uint32_t> blank_queries = {};  // succeed without information: as failed ones
  } cases[] = {
      {"no request", none, 0, {}, EFI_SUCCESS, {}, 800, "", true},
      {"unknown kind", unknown_kind, 0, {}, EFI_SUCCESS, {}, 800, "", true},
      {"mode: the current one", {1, 0, 0, 0, 0}, 0, {}, EFI_SUCCESS, {}, 800, "", true},
      {"mode: another", {1, 4, 0, 0, 0}, 0, {}, EFI_SUCCESS, {4}, 1280, "", false},
      {"mode: equal to MaxMode", {1, 5, 0, 0, 0}, 0, {}, EFI_SUCCESS, {}, 800, "ERROR: Requested mode is invalid\r\n",
       true},
      {"mode: query fails", {1, 4, 0, 0, 0}, 0, {4}, EFI_SUCCESS, {}, 800,
       "ERROR: Couldn't get mode information\r\n", false},
      {"mode: query without information", {1, 4, 0, 0, 0}, 0, {}, EFI_SUCCESS, {}, 800,
       "ERROR: Couldn't get mode information\r\n", false, {4}},
      {"mode: BltOnly", {1, 1, 0, 0, 0}, 0, {}, EFI_SUCCESS, {}, 800, "ERROR: Invalid PixelFormat\r\n", false},
      {"mode: SetMode fails", {1, 4, 0, 0, 0}, 0, {}, EFI_DEVICE_ERROR, {4}, 800,
       "ERROR: Failed to set requested mode\r\n", false},
      {"resolution: current matches", {2, 800, 600, -1, 0}, 0, {}, EFI_SUCCESS, {}, 800, "", true},
      {"resolution: BltOnly passed over", {2, 1024, 768, -1, 0}, 0, {}, EFI_SUCCESS, {2}, 1024, "", false},
      {"resolution: format must match", {2, 800, 600, 0, 0}, 4, {}, EFI_SUCCESS, {}, 1280,
       "ERROR: Couldn't find requested mode\r\n", false},
      {"resolution: bgr format", {2, 800, 600, 1, 0}, 4, {}, EFI_SUCCESS, {0}, 800, "", false},
      {"resolution: depth 16 finds the bit mask", {2, 800, 600, -1, 16}, 0, {}, EFI_SUCCESS, {3}, 800, "", false},
      {"resolution: failing query passed over", {2, 800, 600, -1, 0}, 4, {0}, EFI_SUCCESS, {3}, 800, "", false},
      {"resolution: none", {2, 640, 480, -1, 0}, 0, {}, EFI_SUCCESS, {}, 800,
       "ERROR: Couldn't find requested mode\r\n", false},
      {"auto: largest area", {3, 0, 0, 0, 0}, 0, {}, EFI_SUCCESS, {4}, 1280, "", false},
      {"auto: failing query passed over", {3, 0, 0, 0, 0}, 0, {4}, EFI_SUCCESS, {2}, 1024, "", false},
      {"auto: query without information passed over", {3, 0, 0, 0, 0}, 0, {}, EFI_SUCCESS, {2}, 1024, "", false,
       {4}},
      {"resolution: query without information passed over", {2, 800, 600, -1, 0}, 4, {}, EFI_SUCCESS, {3}, 800, "",
       false, {0}},
      {"auto: SetMode fails", {3, 0, 0, 0, 0}, 0, {}, EFI_UNSUPPORTED, {4}, 800,
       "ERROR: Failed to set requested mode\r\n", false},
  };
  log_threshold = log_threshold_quiet;  // error-level messages still show, lower levels would not
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sim_init(sim);
    sim_gop gop;
    sim_gop_install(sim, gop, modes, c.current, fb_low, true);
    gop.failing_queries = c.failing_queries;
    gop.blank_queries = c.blank_queries;
    gop.set_mode_status = c.set_mode_status;
    video_request = c.request;
    display_info* info = publish_display_info();
    // A request that cannot be met is not a failure of the whole: the mode stays as it was and the
    // record describes it.
    ASSERT_EQ(run_configure(info), EFI_SUCCESS);
    EXPECT_EQ(gop.set_calls, c.set_calls);
    EXPECT_EQ(info->width, c.width_after);
    EXPECT_EQ(console(sim), c.message.empty() ? "" : "EFI stub: " + c.message);
    if (c.no_query) {
      EXPECT_TRUE(gop.queried.empty());
    }
    // The current mode is described by Mode.Info: never queried.
    EXPECT_EQ(std::count(gop.queried.begin(), gop.queried.end(), c.current), 0);
    withdraw_display_info(info);
    EXPECT_TRUE(sim_ledger_leaks(sim).empty());
  }
}

// "auto": equal areas go to the greater depth, a full tie keeps the earlier mode.
TEST_F(display_test, AutoTies) {
  // The current mode is the one to beat, and another replaces it only by being strictly better.
  // 768x1024 and 1024x768 both have 786432 pixels, so current mode 1 is kept although mode 0 ties
  // with it; when neither is current, the lower number wins. Depth counts only between equal
  // areas: 1280x1024 at 16 bits beats 1024x768 at 32.
  struct {
    const char* label;
    std::vector<sim_gop_mode> modes;
    uint32_t current;
    std::vector<uint32_t> set_calls;
  } cases[] = {
      {"equal area and depth: current kept", {mode(768, 1024, bgr), mode(1024, 768, bgr)}, 1, {}},
      {"equal area and depth: lower number", {mode(640, 480, bgr), mode(1024, 768, bgr), mode(768, 1024, rgb)}, 0, {1}},
      {"larger area wins with smaller depth", {mode(1024, 768, bgr), mode(1280, 1024, bitmask, rgb565)}, 0, {1}},
      {"equal area, greater depth", {mode(800, 600, bitmask, rgb565), mode(800, 600, bgr)}, 0, {1}},
      {"equal area, smaller depth", {mode(800, 600, bgr), mode(800, 600, bitmask, rgb565)}, 0, {}},
      {"unusable larger mode", {mode(800, 600, bgr), mode(1920, 1080, blt)}, 0, {}},
      {"smaller area, greater depth", {mode(1024, 768, bitmask, rgb565), mode(800, 600, bgr)}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sim_init(sim);
    sim_gop gop;
    sim_gop_install(sim, gop, c.modes, c.current, fb_low, true);
    video_request.kind = video_kind_auto;
    display_info* info = publish_display_info();
    ASSERT_EQ(run_configure(info), EFI_SUCCESS);
    EXPECT_EQ(gop.set_calls, c.set_calls);
    EXPECT_TRUE(sim.console_calls.empty());
    withdraw_display_info(info);
    EXPECT_TRUE(sim_ledger_leaks(sim).empty());
  }
}

// Which instance is described: the console-out one when usable, else the first usable one.
TEST_F(display_test, InstanceChoice) {
  enum fault { none, null_instance, null_mode, null_info };
  struct instance {
    // Differs between the instances of a row, so the width in the record tells which one was
    // chosen.
    uint32_t width;
    uint32_t format;
    bool console_out;
    fault broken = none;  // as the firmware hands it out: passed over like an absent one
  };
  struct {
    const char* label;
    // Order matters: a usable console-out instance wins wherever it stands, otherwise the first
    // usable one does. With 640, a BltOnly console-out 800 and 1024, the answer is therefore 640.
    std::vector<instance> instances;
    EFI_STATUS status;
    uint16_t width;
  } cases[] = {
      {"second carries console-out", {{640, bgr, false}, {800, bgr, true}}, EFI_SUCCESS, 800},
      {"console-out is BltOnly", {{640, bgr, false}, {800, blt, true}, {1024, rgb, false}}, EFI_SUCCESS, 640},
      {"first is BltOnly", {{640, blt, false}, {800, rgb, false}}, EFI_SUCCESS, 800},
      {"console-out first of three", {{640, bgr, true}, {800, bgr, true}}, EFI_SUCCESS, 640},
      {"all BltOnly", {{640, blt, true}, {800, blt, false}}, EFI_NOT_FOUND, 0},
      {"format above BltOnly", {{640, 9, true}}, EFI_NOT_FOUND, 0},
      {"null instance", {{640, bgr, true, null_instance}, {800, bgr, false}}, EFI_SUCCESS, 800},
      {"null Mode", {{640, bgr, true, null_mode}, {800, bgr, false}}, EFI_SUCCESS, 800},
      {"null Mode.Info", {{640, bgr, true, null_info}, {800, bgr, false}}, EFI_SUCCESS, 800},
      {"only broken instances", {{640, bgr, true, null_info}, {800, bgr, false, null_instance}}, EFI_NOT_FOUND, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sim_init(sim);
    // Sized once, so the elements keep their addresses while the simulated firmware hands out
    // their protocols.
    std::vector<sim_gop> gops(c.instances.size());
    for (size_t i = 0; i < gops.size(); ++i) {
      const instance& in = c.instances[i];
      sim_gop_install(sim, gops[i], {mode(in.width, 480, in.format)}, 0, fb_low, in.console_out);
      // The faults are put in after sim_gop_install, which would otherwise set up the good
      // pointers over them.
      if (in.broken == null_instance) sim_install_protocol(sim, gops[i].handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr);
      if (in.broken == null_mode) gops[i].protocol.Mode = nullptr;
      if (in.broken == null_info) gops[i].mode.Info = nullptr;
    }
    // A listing queries even the current mode, so the chosen instance, with its single mode, is
    // the one whose queried list is not empty. No key is queued, and the wait ends on the
    // simulated clock.
    video_request.kind = video_kind_list;
    display_info* info = publish_display_info();
    EXPECT_EQ(run_configure(info), c.status);
    // The handle list: loader-data pool holding one handle per instance, freed again.
    EXPECT_EQ(std::count_if(sim.pool.begin(), sim.pool.end(),
                            [&](const sim_pool_block& b) {
                              return b.type == EfiLoaderData && b.size == gops.size() * sizeof(EFI_HANDLE) && b.freed;
                            }),
              1);
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(info->width, c.width);
      for (size_t i = 0; i < gops.size(); ++i)
        EXPECT_EQ(!gops[i].queried.empty(), c.instances[i].width == c.width) << i;
    } else {
      // Nothing listed, the handle buffer freed; the entry sequence withdraws the table.
      EXPECT_TRUE(sim.console_calls.empty());
      // The block left is the display record, which configure_framebuffer does not free when it
      // fails.
      EXPECT_EQ(sim_live_pool_blocks(sim), 1u);
      withdraw_display_info(info);
      EXPECT_EQ(sim_config_table(sim, display_info_table_guid), nullptr);
      EXPECT_EQ(sim_live_pool_blocks(sim), 0u);
    }
    if (c.status == EFI_SUCCESS) withdraw_display_info(info);
    EXPECT_TRUE(sim_ledger_leaks(sim).empty());
  }
}

TEST_F(display_test, HandleFailures) {
  struct {
    const char* label;
    sim_service service;
    // The second allocation is the handle buffer and the second LocateHandle call is the one that
    // fills it. The first HandleProtocol call opens the console-out instance; when it fails, that
    // instance is passed over and the 800 wide one is described, with success.
    unsigned nth;  // counted from the test's start: the probe and the record come first
    EFI_STATUS injected;
    EFI_STATUS status;
    uint16_t width;
  } cases[] = {
      {"handle buffer cannot be allocated", sim_service::allocate_pool, 2, EFI_OUT_OF_RESOURCES,
       EFI_OUT_OF_RESOURCES, 0},
      {"LocateHandle fails", sim_service::locate_handle, 2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, 0},
      {"first instance cannot be opened", sim_service::handle_protocol, 1, EFI_DEVICE_ERROR, EFI_SUCCESS, 800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sim_init(sim);
    sim_gop first, second;
    sim_gop_install(sim, first, {mode(640, 480, bgr)}, 0, fb_low, true);
    sim_gop_install(sim, second, {mode(800, 600, bgr)}, 0, fb_low, false);
    display_info* info = publish_display_info();
    sim_fail_nth(sim, c.service, c.injected, c.nth);
    EXPECT_EQ(run_configure(info), c.status);
    EXPECT_EQ(info->width, c.width);
    // The type is filled in only along with the rest of the record, so after a failure it still
    // holds the zero from publication.
    EXPECT_EQ(info->display_type, c.status == EFI_SUCCESS ? 0x70 : 0);
    // Only the record may be left: the handle buffer is freed even when the LocateHandle call that
    // should fill it fails.
    EXPECT_EQ(sim_live_pool_blocks(sim), 1u);
    EXPECT_TRUE(sim.console_calls.empty());
    withdraw_display_info(info);
    EXPECT_TRUE(sim_ledger_leaks(sim).empty());
  }
}

}  // namespace
