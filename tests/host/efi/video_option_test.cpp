/*
 * Parses efifb item lists and whole boot command lines, then compares the global video_request
 * with the expected record. Because the parser changes that record in place and keeps fields an
 * item does not mention, each list starts from a known record. The prefix helper begins_with is
 * checked separately.
 */
#include "efi_stub/video_option.h"

#include <gtest/gtest.h>

#include <string>

#include "efi_stub/cmdline.h"
#include "tests/host/efi/efi_fixture.h"

// Found by argument-dependent lookup: the record lives in the global namespace.
static bool operator==(const video_request_record& a, const video_request_record& b) {
  return a.kind == b.kind && a.mode_or_width == b.mode_or_width && a.height == b.height &&
         a.pixel_format == b.pixel_format && a.depth == b.depth;
}

[[maybe_unused]] static std::ostream& operator<<(std::ostream& os, const video_request_record& r) {
  // The unary plus prints the depth as a number where a character type would print as a character.
  return os << "{kind " << r.kind << ", " << r.mode_or_width << ", " << r.height << ", format " << r.pixel_format
            << ", depth " << +r.depth << "}";
}

namespace {

using video_option_test = efi_test;

TEST_F(video_option_test, Items) {
  // Every line starts from a record that marks the fields an item leaves alone.
  const video_request_record before = {0, 111, 222, 33, 44};
  // Numbers follow C prefixes (0x10 is 16, 010 is 8) and wrap to their field: 4294967297 is 2^32 +
  // 1 and gives 1, and depth 300 gives 300 - 256 = 44. A resolution resets format to -1 and depth
  // to 0 unless it names them. An invalid item changes nothing, and later valid items still apply.
  struct {
    const char* items;
    video_request_record expected;
  } cases[] = {
      {"", before},
      {"mode=0x10", {1, 16, 222, 33, 44}},
      {"mode=12", {1, 12, 222, 33, 44}},
      {"mode=010", {1, 8, 222, 33, 44}},
      {"mode=", {1, 0, 222, 33, 44}},
      {"mode=4294967297", {1, 1, 222, 33, 44}},
      {"mode=3x", before},
      {"mode=3;list", before},
      {"1024x768", {2, 1024, 768, -1, 0}},
      {"1024x768-bgr", {2, 1024, 768, 1, 0}},
      {"1024x768-rgb", {2, 1024, 768, 0, 0}},
      {"800x600-16", {2, 800, 600, -1, 16}},
      {"800x600-300", {2, 800, 600, -1, 44}},
      {"1024X768", before},
      {"1024x768-rgbx", before},
      {"1024x768-RGB", before},
      {"1024x", before},
      {"1024x768-", before},
      {"1024x768x", before},
      {"x768", before},
      {"auto", {3, 111, 222, 33, 44}},
      {"list", {4, 111, 222, 33, 44}},
      {"autox", before},
      {"Auto", before},
      {"junk,list", {4, 111, 222, 33, 44}},
      {"list,1024x768", {2, 1024, 768, -1, 0}},
      {"mode=3,auto", {3, 3, 222, 33, 44}},
      {"list,junk", {4, 111, 222, 33, 44}},
      {",,auto,", {3, 111, 222, 33, 44}},
      {"mode=3x,640x480-24,bad", {2, 640, 480, -1, 24}},
  };
  for (const auto& c : cases) {
    video_request = before;
    parse_efifb_items(c.items);
    EXPECT_EQ(video_request, c.expected) << c.items;
  }
}

TEST_F(video_option_test, TwoVideoOptions) {
  // The second option changes just the kind, so the mode number 5 from the first one survives.
  ASSERT_EQ(apply_boot_options("video=efifb:mode=5 video=efifb:auto"), EFI_SUCCESS);
  EXPECT_EQ(video_request.kind, 3u);
  EXPECT_EQ(video_request.mode_or_width, 5u);

  video_request = {};
  // An efifb option with no items, with or without the colon, is accepted and requests nothing.
  ASSERT_EQ(apply_boot_options("video=efifb: video=efifb"), EFI_SUCCESS);
  EXPECT_EQ(video_request.kind, 0u);
}

TEST(BeginsWith, Prefixes) {
  EXPECT_EQ(begins_with("mode=3", "mode="), 1);
  // Text shorter than the prefix is no match, while an empty prefix matches.
  EXPECT_EQ(begins_with("mode", "mode="), 0);
  EXPECT_EQ(begins_with("Mode=3", "mode="), 0);
  EXPECT_EQ(begins_with("anything", ""), 1);
  EXPECT_EQ(begins_with("", "a"), 0);
}

}  // namespace
