/*
 * Checks how UTF-16 load options become a UTF-8 command line, how a command line sets the option
 * globals, and how the small parsers read single values. The cmdline_test cases run against
 * simulated firmware in sim, which records pool blocks and console text. Since sim and the option
 * globals outlive a call, the table loops that use them reset them before a row. The parser tests
 * need no firmware and work on local text, copied to a writable buffer where the parser takes a
 * plain char pointer.
 */
#include "efi_stub/cmdline.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/host/efi/efi_fixture.h"

namespace {

using cmdline_test = efi_test;

// Load options in a heap block of exactly their size, so that reading past
// them is caught.
struct load_options {
  // image.LoadOptions points into this block, so the two must stay together. Moving the struct
  // hands over the block without relocating it, so the pointer still holds after make_options
  // returns.
  std::unique_ptr<char16_t[]> units;
  EFI_LOADED_IMAGE_PROTOCOL image;
};

// size_bytes is passed on as given and may disagree with the units: u"ab" with 3 ends in the
// middle of the second unit. Empty units still get a one-unit block, but LoadOptions is then null.
load_options make_options(const std::u16string& units, uint32_t size_bytes) {
  load_options o{std::make_unique<char16_t[]>(units.size() ? units.size() : 1), {}};
  std::memcpy(o.units.get(), units.data(), units.size() * 2);
  o.image.LoadOptions = units.empty() ? nullptr : o.units.get();
  o.image.LoadOptionsSize = size_bytes;
  return o;
}

load_options make_options(const std::u16string& units) {
  return make_options(units, static_cast<uint32_t>(units.size() * 2));
}

// Widens byte by byte, which is right for ASCII only.
std::u16string ascii_units(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// kept leaves out the ending NUL, so it is one less than the length returned for the same line.
std::string too_long_message(int kept) {
  return "EFI stub: ERROR: Command line is too long: truncated to " + std::to_string(kept) + " bytes\r\n";
}

// A line holds at most 1023 bytes and a NUL. A longer one is cut at the last space, TAB or CR
// outside double quotes, or to nothing where there is none, and a message is printed. NUL and LF
// end the text early without a message.
TEST_F(cmdline_test, LoadOptionsConversion) {
  const std::string long_word(1023, 'w');
  // The one space lies between the quotes, so there is no cut point.
  const std::string quoted_2000 = "\"" + std::string(999, 'a') + " " + std::string(999, 'b') + "\"";
  // 1102 bytes in all: the CR at offset 901 is the last cut point within the limit, so 901 bytes
  // stay, with the TAB at offset 600 among them.
  const std::string tabbed = std::string(600, 'a') + "\t" + std::string(300, 'b') + "\r" + std::string(200, 'c');
  // The space at offset 3 is the last one outside the quotes, so "x y" stays; the space at offset
  // 105 is quoted and does not count.
  const std::string quotes = "x y \"" + std::string(100, 'q') + " " + std::string(1000, 'r') + "\"";
  struct {
    const char* label;
    std::u16string units;
    int64_t size_bytes;  // -1: exactly the units
    std::string expected;
    // Counts the NUL and equals the size of the pool block. It can exceed the text: for a, 0xD800,
    // LF it is 5, because the lone surrogate is counted as 3 bytes but not written.
    UINTN expected_length;
    int message_kept;  // -1: no message
  } cases[] = {
      {"quiet LF nokaslr", u"quiet\nnokaslr", -1, "quiet", 6, -1},
      {"stops at NUL", {u'a', u'b', 0, u'c'}, -1, "ab", 3, -1},
      {"no terminator", u"abc", -1, "abc", 4, -1},
      {"odd size rounds down", u"ab", 3, "a", 2, -1},
      {"size below 2", u"ab", 1, "", 1, -1},
      {"UTF-8 forms", {u'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00}, -1, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 11, -1},
      {"lone low surrogate", {0xDC00, u'z'}, -1, "\xEF\xBF\xBDz", 5, -1},
      {"lone high then ASCII", {u'a', 0xD800, u'b'}, -1, "a\xEF\xBF\xBD" "b", 6, -1},
      {"lone high as last unit", {u'a', 0xD800}, -1, "a", 2, -1},
      {"lone high before LF: counted, left out", {u'a', 0xD800, u'\n', u'b'}, -1, "a", 5, -1},
      {"1023 bytes kept whole", ascii_units(long_word), -1, long_word, 1024, -1},
      {"1024 bytes without white space", ascii_units(long_word + "w"), -1, "", 1, 0},
      {"1024 bytes cut at last space", ascii_units("ab cd " + std::string(1018, 'x')), -1, "ab cd", 6, 5},
      {"spaces only inside quotes", ascii_units(quoted_2000), -1, "", 1, 0},
      {"last space outside quotes", ascii_units(quotes), -1, "x y", 4, 3},
      {"TAB and CR cut too", ascii_units(tabbed), -1, std::string(600, 'a') + "\t" + std::string(300, 'b'), 902, 901},
      {"U+00A0 is no cut point", ascii_units("a ") + std::u16string(600, 0x00A0), -1, "a", 2, 1},
      {"multi-byte unit crosses 1024",
       ascii_units(std::string(500, 'p') + " " + std::string(522, 'q')) + u"\u20ac", -1, std::string(500, 'p'), 501,
       500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh sim makes pool[0] the block that this row allocated.
    sim_init(sim);
    load_options o = c.size_bytes < 0 ? make_options(c.units) : make_options(c.units, c.size_bytes);
    // No row expects this number, so a length left unwritten is noticed.
    UINTN length = 12345;
    char* line = load_options_to_utf8(&o.image, &length);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(std::string(line), c.expected);
    EXPECT_EQ(length, c.expected_length);
    ASSERT_EQ(sim.pool.size(), 1u);
    EXPECT_EQ(sim.pool[0].size, c.expected_length);
    EXPECT_EQ(sim.pool[0].type, EfiLoaderData);
    EXPECT_EQ(sim_console_bytes(sim), c.message_kept < 0 ? "" : too_long_message(c.message_kept));
    sim.boot_services.FreePool(line);  // the caller owns the command line
  }
}

// Without options the result is still an allocated, empty line of length 1 that the caller frees,
// not a null pointer.
TEST_F(cmdline_test, NoLoadOptions) {
  EFI_LOADED_IMAGE_PROTOCOL image = {};
  UINTN length = 0;
  char* line = load_options_to_utf8(&image, &length);
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "");
  EXPECT_EQ(length, 1u);
  sim.boot_services.FreePool(line);

  image.LoadOptionsSize = 100;  // null pointer with a size
  line = load_options_to_utf8(&image, &length);
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "");
  EXPECT_EQ(length, 1u);
  sim.boot_services.FreePool(line);
}

// On failure the length keeps its old value of 77, and nothing is printed or left allocated.
TEST_F(cmdline_test, LoadOptionsAllocationFails) {
  sim_fail(sim, sim_service::allocate_pool, EFI_OUT_OF_RESOURCES);
  load_options o = make_options(u"quiet");
  UINTN length = 77;
  EXPECT_EQ(load_options_to_utf8(&o.image, &length), nullptr);
  EXPECT_EQ(length, 77u);
  EXPECT_EQ(sim_live_pool_blocks(sim), 0u);
  EXPECT_TRUE(sim.console_calls.empty());
}

// A snapshot of the option globals, so that a row also notices an option that changed when it
// should not have.
struct option_state {
  uint8_t nokaslr, noinitrd, nochunk, novamap, pci_dma;
  int32_t threshold;
  uint32_t video_kind;
  bool operator==(const option_state&) const = default;
};

// Lets a failed comparison print readable values. The unary plus promotes uint8_t to int; without
// it the flags would be printed as characters.
std::ostream& operator<<(std::ostream& os, const option_state& s) {
  return os << "{nokaslr " << +s.nokaslr << ", noinitrd " << +s.noinitrd << ", nochunk " << +s.nochunk
            << ", novamap " << +s.novamap << ", pci_dma " << +s.pci_dma << ", threshold " << s.threshold
            << ", video " << s.video_kind << "}";
}

// The values are matched to the fields by position, so this order must follow the declaration of
// option_state.
option_state current_options() {
  return {opt_nokaslr, opt_noinitrd, opt_nochunk, opt_novamap, opt_disable_early_pci_dma, log_threshold,
          video_request.kind};
}

// quiet sets the threshold to 4 and efi=debug to 10, and the later one wins. A later "efi=" option
// replaces nochunk and novamap, while pci_dma stays set unless a list holds the no_ form, which
// wins in either order. A bare "--" ends the options. In the long rows, 1018 x's push the last
// letter of quiet past byte 1023, while 1016 leave the word whole.
TEST_F(cmdline_test, OptionTable) {
  // Each line starts from: nokaslr 0 (to see it set), the rest at load values.
  const option_state base = {0, 0, 0, 0, 0, 7, 0};
  struct {
    std::string line;
    option_state expected;
  } cases[] = {
      {"", base},
      {"nokaslr", {1, 0, 0, 0, 0, 7, 0}},
      {"nokaslr=0", {1, 0, 0, 0, 0, 7, 0}},
      {"quiet", {0, 0, 0, 0, 0, 4, 0}},
      {"\"quiet\"", {0, 0, 0, 0, 0, 4, 0}},
      {"  \t\r\nquiet  ", {0, 0, 0, 0, 0, 4, 0}},
      {"QUIET quietx quiet_ quie", base},
      {"noinitrd", {0, 1, 0, 0, 0, 7, 0}},
      {"noinitrd=yes", {0, 1, 0, 0, 0, 7, 0}},
      {"efi=novamap efi=debug", {0, 0, 0, 0, 0, 10, 0}},
      {"efi=nochunk,novamap", {0, 0, 1, 1, 0, 7, 0}},
      {"efi=nochunk,novamap efi=", base},
      {"efi=nochunk,novamap efi", {0, 0, 1, 1, 0, 7, 0}},
      {"efi=novamapx,nochunk", {0, 0, 1, 0, 0, 7, 0}},
      {"efi=,,novamap,", {0, 0, 0, 1, 0, 7, 0}},
      {"efi=disable_early_pci_dma", {0, 0, 0, 0, 1, 7, 0}},
      {"efi=disable_early_pci_dma,no_disable_early_pci_dma", base},
      {"efi=no_disable_early_pci_dma,disable_early_pci_dma", base},
      {"efi=disable_early_pci_dma efi=nochunk", {0, 0, 1, 0, 1, 7, 0}},
      {"efi=debug quiet", {0, 0, 0, 0, 0, 4, 0}},
      {"quiet efi=debug", {0, 0, 0, 0, 0, 10, 0}},
      {"quiet efi=nochunk", {0, 0, 1, 0, 0, 4, 0}},
      {"-- quiet", base},
      {"noinitrd -- quiet", {0, 1, 0, 0, 0, 7, 0}},
      {"--=1 quiet", {0, 0, 0, 0, 0, 4, 0}},
      {"a=\"x quiet\" noinitrd", {0, 1, 0, 0, 0, 7, 0}},
      {"\xC3\xA0quiet", {0, 0, 0, 0, 0, 4, 0}},  // 0xA0 splits the token
      {"root=/dev/vda1 console=ttyAMA0 foo", base},
      {"video=efifb:list", {0, 0, 0, 0, 0, 7, 4}},
      {"video=\"efifb:auto\"", {0, 0, 0, 0, 0, 7, 3}},
      {"video=efifb", base},
      {"video=vesa:list video", base},
      {std::string(1018, 'x') + " quiet", base},  // beyond the first 1023 bytes
      {std::string(1016, 'x') + " quiet", {0, 0, 0, 0, 0, 4, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 60));
    sim_init(sim);
    // The options are globals, so without this a flag set by one row would show up in the next.
    // The two assignments below must follow it, or the restore could overwrite them.
    efi_vars_restore(efi_vars_at_load);
    sys_table_ptr = &sim.system_table;
    opt_nokaslr = 0;
    const std::string original = c.line;
    EXPECT_EQ(apply_boot_options(c.line.c_str()), EFI_SUCCESS);
    EXPECT_EQ(current_options(), c.expected);
    EXPECT_EQ(c.line, original);  // the command line itself is not changed
    EXPECT_EQ(sim_live_pool_blocks(sim), 0u);
    EXPECT_TRUE(sim.console_calls.empty());
  }
}

// Splitting writes NULs into a pool copy and leaves the caller's line alone. The sizes include the
// NUL: the first line takes sizeof line, and 2000 characters are limited to 1023 plus the NUL.
TEST_F(cmdline_test, WorkingCopyIsCutInPlaceAndFreed) {
  const char line[] = "quiet video=\"efifb:list\" x";
  EXPECT_EQ(apply_boot_options(line), EFI_SUCCESS);
  ASSERT_EQ(sim.pool.size(), 1u);
  EXPECT_EQ(sim.pool[0].size, sizeof line);
  EXPECT_TRUE(sim.pool[0].freed);
  const std::vector<uint8_t>& copy = sim.pool[0].contents_at_free;
  // The NULs replace the space after quiet, the equals sign, the closing quote and the space after
  // it. The opening quote stays, since the value simply starts behind it. The explicit length
  // keeps the embedded NULs and the final one in the comparison.
  EXPECT_EQ(std::string(copy.begin(), copy.end()), std::string("quiet\0video\0\"efifb:list\0\0x", sizeof line));

  sim_init(sim);
  EXPECT_EQ(apply_boot_options(std::string(2000, 'y').c_str()), EFI_SUCCESS);
  EXPECT_EQ(sim.pool[0].size, 1024u);
}

// A null line succeeds without an allocation. When the working copy cannot be allocated, the
// status is passed on and no option is applied, not even those that come first.
TEST_F(cmdline_test, ApplyOptionsFailures) {
  EXPECT_EQ(apply_boot_options(nullptr), EFI_SUCCESS);
  EXPECT_EQ(sim_calls(sim, sim_service::allocate_pool), 0u);

  sim_fail(sim, sim_service::allocate_pool, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(apply_boot_options("quiet noinitrd"), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(log_threshold, 7);
  EXPECT_EQ(opt_noinitrd, 0);
  EXPECT_TRUE(sim.console_calls.empty());
}

// "efi" without an equals sign leaves the flag alone, while "efi=" clears it even with an empty
// list.
TEST_F(cmdline_test, SpareFlag) {
  efi_spare_flag = 1;
  EXPECT_EQ(efi_spare_flag_inverse(), 0);
  ASSERT_EQ(apply_boot_options("efi"), EFI_SUCCESS);
  EXPECT_EQ(efi_spare_flag, 1);
  ASSERT_EQ(apply_boot_options("efi="), EFI_SUCCESS);
  EXPECT_EQ(efi_spare_flag, 0);
  EXPECT_EQ(efi_spare_flag_inverse(), 1);
}

// Blanks inside double quotes do not end a token, and a missing closing quote lets it run to the
// end of the text. An opening quote is dropped from the parameter and from the value. The closing
// one is dropped only at the end of a token that was opened by a quote, so "ab"=c gives the
// parameter ab" with its quote.
TEST(SplitNextParam, Tokens) {
  struct {
    std::string text;
    std::string param;
    const char* value;  // null: none
    std::string rest;
  } cases[] = {
      {"a=b", "a", "b", ""},
      {"a=b c", "a", "b", "c"},
      {"abc\t\n  def", "abc", nullptr, "def"},
      {"a= b", "a", "", "b"},
      {"a=b=c", "a", "b=c", ""},
      {"=v", "", "v", ""},
      {"a=\"x y\" b", "a", "x y", "b"},
      {"\"quiet\"", "quiet", nullptr, ""},
      {"\"ab\"=c d", "ab\"", "c", "d"},
      {"\"a b\"=\"c d\" e", "a b\"", "c d", "e"},
      {"x\"y z\" w", "x\"y z\"", nullptr, "w"},
      {"a=b\"", "a", "b\"", ""},
      {"a=\"", "a", "", ""},
      {"\"unterminated rest", "unterminated rest", nullptr, ""},
      {"\"\"", "", nullptr, ""},
      {"\"", "", nullptr, ""},
      {"a\xA0" "b", "a", nullptr, "b"},
      {"", "", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The split writes NULs into the text, so it needs a writable copy with its own terminator.
    std::vector<char> buffer(c.text.begin(), c.text.end());
    buffer.push_back(0);
    char* param = nullptr;
    // Starts non-null, so that rows without a value show that null is really stored.
    char* value = reinterpret_cast<char*>(1);
    char* rest = split_next_param(buffer.data(), &param, &value);
    EXPECT_EQ(std::string(param), c.param);
    if (c.value) {
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(std::string(value), c.value);
    } else {
      EXPECT_EQ(value, nullptr);
    }
    EXPECT_EQ(std::string(rest), c.rest);
  }
}

// An item must match a whole element between commas, case included. Blanks are part of an element,
// and empty elements are passed over.
TEST(OptionListHas, Elements) {
  struct {
    const char* list;
    const char* item;
    int expected;
  } cases[] = {
      {"novamap", "novamap", 1},   {"nochunk,novamap", "novamap", 1}, {"novamap,nochunk", "novamap", 1},
      {"novamapx", "novamap", 0},  {"xnovamap", "novamap", 0},        {"nova", "novamap", 0},
      {"", "novamap", 0},          {",,novamap", "novamap", 1},       {"no_disable_early_pci_dma", "disable_early_pci_dma", 0},
      {" novamap", "novamap", 0},  {"Novamap", "novamap", 0},         {"a,b,", "c", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(option_list_has(c.list, c.item), c.expected) << c.list << " / " << c.item;
}

TEST(SkipBlanks, WhiteSpaceClass) {
  // Seven blanks come before the x, the last being the byte 0xA0; the space after the x is not
  // reached.
  char text[] = "\t\n\v\f\r \xA0x y";
  EXPECT_EQ(skip_blanks(text), text + 7);
  char empty[] = "";
  EXPECT_EQ(skip_blanks(empty), empty);
  char control[] = "\x01x";
  EXPECT_EQ(skip_blanks(control), control);
}

// The hook gets the addresses of both the pointer and the size and could replace either, so both
// are compared afterwards.
TEST(LoadOptionsHook, ChangesNothing) {
  char16_t units[] = u"dtb=a";
  void* options = units;
  UINT32 size = sizeof units;
  load_options_hook(&options, &size);
  EXPECT_EQ(options, units);
  EXPECT_EQ(size, sizeof units);
}

// Result 0 means no number, 1 a number, 2 a number whose comma was consumed too, and 3 a number
// before a '-' that is left in place for a range. A lone minus sign is consumed even when no digit
// follows. 4294967295 wraps to -1 in 32 bits.
TEST(TakeIntOption, Results) {
  struct {
    const char* text;
    int result;
    int32_t value;
    size_t consumed;
  } cases[] = {
      {"12", 1, 12, 2},    {"12,3", 2, 12, 3}, {"12-3", 3, 12, 2}, {"-5", 1, -5, 2},     {"-5,", 2, -5, 3},
      {"0x10", 1, 16, 4},  {"010", 1, 8, 3},   {"x", 0, 0, 0},     {"-x", 0, 0, 1},      {"", 0, 7, 0},
      {"4294967295", 1, -1, 10},  {"7 8", 1, 7, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<char> buffer(c.text, c.text + std::strlen(c.text) + 1);
    char* cursor = buffer.data();
    // The 7 survives only for empty text; other text without a number stores 0.
    int32_t value = 7;
    EXPECT_EQ(take_int_option(&cursor, &value), c.result);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(static_cast<size_t>(cursor - buffer.data()), c.consumed);
  }
  // A null cursor gives 0. A null value pointer is allowed: the number and its comma are still
  // consumed, but nothing is stored.
  char* null_cursor = nullptr;
  EXPECT_EQ(take_int_option(&null_cursor, nullptr), 0);
  char digits[] = "9,";
  char* cursor = digits;
  EXPECT_EQ(take_int_option(&cursor, nullptr), 2);
}

// The capacity includes slot 0, which holds the count, so capacity 3 takes two numbers and
// "1,2,3,4" stops at the 4. A range is expanded in place: "1-4,7" gives five numbers. The falling
// range "5-3" adds none and ends the parse after its '-'.
TEST(TakeIntList, Lists) {
  struct {
    const char* text;
    int32_t capacity;
    std::vector<int32_t> expected;  // array[0] and the slots it counts
    size_t stopped_at;
  } cases[] = {
      {"1,2,3", 10, {3, 1, 2, 3}, 5},
      {"1-4,7", 10, {5, 1, 2, 3, 4, 7}, 5},
      {"2-2,9", 10, {2, 2, 9}, 5},
      {"1,2,3,4", 3, {2, 1, 2}, 4},
      {"5-3", 10, {0}, 2},
      {"3,x", 10, {1, 3}, 2},
      {"0x10,-2", 10, {2, 16, -2}, 7},
      {"7 8", 10, {1, 7}, 1},
      {"1-100", 4, {3, 1, 2, 3}, 2},  // the count never exceeds the slots
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<char> buffer(c.text, c.text + std::strlen(c.text) + 1);
    std::vector<int32_t> array(c.capacity + 1, -999);  // capacity slots and a guard
    char* stop = take_int_list(buffer.data(), c.capacity, array.data());
    EXPECT_EQ(static_cast<size_t>(stop - buffer.data()), c.stopped_at);
    // Must stop the test here: the count is used as an iterator offset next, and a negative one
    // would give an invalid range.
    ASSERT_GE(array[0], 0);
    EXPECT_EQ(std::vector<int32_t>(array.begin(), array.begin() + array[0] + 1), c.expected);
    EXPECT_EQ(array[c.capacity], -999);  // the slot after the capacity is never written
  }
  // Capacity 0 only counts: single numbers go to array[0], ranges store nothing.
  struct {
    const char* text;
    int32_t count;
  } counting[] = {{"1,2,3", 3}, {"1-4", 4}, {"1-4,9", 5}, {"x", 0}};
  for (const auto& c : counting) {
    std::vector<char> buffer(c.text, c.text + std::strlen(c.text) + 1);
    // The second slot is a guard: counting may write array[0] but nothing behind it.
    int32_t slot[2] = {-999, -999};
    take_int_list(buffer.data(), 0, slot);
    EXPECT_EQ(slot[0], c.count) << c.text;
    EXPECT_EQ(slot[1], -999) << c.text;
  }
}

// The letters K to E, in either case, stand for steps of 1024, after a number in base 10, 16 or 8
// by its prefix: "0x10k" is 16 * 1024. One letter at most is consumed, so "5KB" stops at the B.
// "16E" is 2^64 and wraps to 0.
TEST(ParseSizeSuffix, Suffixes) {
  struct {
    const char* text;
    uint64_t value;
    size_t consumed;
  } cases[] = {
      {"7", 7, 1},          {"4K", 4096, 2},           {"4k", 4096, 2},         {"1m", 1ULL << 20, 2},
      {"2G", 2ULL << 30, 2}, {"3t", 3ULL << 40, 2},     {"1P", 1ULL << 50, 2},   {"1e", 1ULL << 60, 2},
      {"16E", 0, 3},         {"0x10k", 16384, 5},       {"12x", 12, 2},          {"010M", 8ULL << 20, 4},
      {"5KB", 5120, 2},      {"", 0, 0},
  };
  for (const auto& c : cases) {
    char* end = nullptr;
    EXPECT_EQ(parse_size_suffix(c.text, &end), c.value) << c.text;
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed) << c.text;
  }
  // The end pointer is optional.
  EXPECT_EQ(parse_size_suffix("2M", nullptr), 2ULL << 20);
}

}  // namespace
