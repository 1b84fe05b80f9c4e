/*
 * Checks format_to_buffer and the two routines that write four decimal digits. The table and
 * comparison tests go through fmt, which formats into a large guarded buffer and hands back text
 * and result, to be compared with literals, with snprintf or with std::to_string. The tests of cut
 * output call format_to_buffer directly with sizes too small for the text. Throughout, the result
 * is the length of the complete output without its terminator, even if the buffer holds less of
 * it.
 */
#include "efi_stub/formatter.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr char canary = 0x5A;

struct formatted {
  std::string text;  // the bytes before the terminating NUL (NULs inside included up to the result)
  int32_t result;
};

// Formats into a large canary-filled buffer and checks the terminator and
// that nothing after it was touched.
template <typename... Args>
formatted fmt(const char* format, Args... args) {
  char buffer[512];
  std::memset(buffer, canary, sizeof buffer);
  const int32_t result = format_to_buffer(buffer, sizeof buffer, format, args...);
  // EXPECT is used since a fatal ASSERT returns without a value and so does not compile in a
  // function that returns one. The early return below takes its place and keeps a bad result from
  // indexing outside the buffer.
  EXPECT_GE(result, 0) << format;
  // Allows 510 at most, so the terminator is followed by at least one canary byte to check.
  EXPECT_LT(result, 511) << format;
  if (result < 0 || result >= 511) return {"", result};
  EXPECT_EQ(buffer[result], 0) << format;
  for (size_t i = result + 1; i < sizeof buffer; ++i) {
    if (buffer[i] != canary) {
      ADD_FAILURE() << format << ": byte " << i << " written past the terminator";
      break;
    }
  }
  return {std::string(buffer, result), result};
}

struct row {
  const char* label;
  formatted got;
  std::string expected;
};

void check_rows(const std::vector<row>& rows) {
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(r.got.text, r.expected);
    EXPECT_EQ(r.got.result, static_cast<int32_t>(r.expected.size()));
  }
}

// In UTF-8 this is 1 byte for a and 3 for the euro sign, so %.2ls has room for a alone: precision
// counts bytes and does not split a character.
const char16_t euro_after_a[] = {0x0061, 0x20AC, 0};
// An unpaired surrogate comes out as U+FFFD, the bytes EF BF BD. A high one still needs room for
// four bytes, as a pair would: %.3ls gives nothing and %.4ls gives the three bytes.
const char16_t lone_high[] = {0xD800, 0};
const char16_t lone_low[] = {0xDC00, 0};
const char16_t grinning[] = {0xD83D, 0xDE00, 0};
const char16_t h_e_acute[] = {0x0068, 0x00E9, 0};

// %p pads to 8 digits unless a precision is given, and prints 0x just with #. The h and hh lengths
// cut the argument first, so %hd of 0x18000 keeps 0x8000 and prints -32768. A directive the
// formatter does not take, such as %f or %-%, ends the output there, later text included: a%fb
// gives a.
TEST(Formatter, DirectiveTable) {
  // A null string prints as (null) when the precision lets all six characters through, and as
  // nothing when it does not.
  const char* null_text = nullptr;
  const char16_t* null_units = nullptr;
  check_rows({
      {"%5.0d 0", fmt("%5.0d", 0), "     "},
      {"%.0d 0", fmt("%.0d", 0), ""},
      {"%d 0", fmt("%d", 0), "0"},
      {"%#x 0", fmt("%#x", 0), "0x0"},
      {"%#.0x 0", fmt("%#.0x", 0), ""},
      {"%#X 255", fmt("%#X", 255), "0XFF"},
      {"%#o 8", fmt("%#o", 8), "010"},
      {"%#o 0", fmt("%#o", 0), "0"},
      {"%#.0o 0", fmt("%#.0o", 0), "0"},
      {"%+d 5", fmt("%+d", 5), "+5"},
      {"% d 5", fmt("% d", 5), " 5"},
      {"%+u 5", fmt("%+u", 5), "5"},
      {"%05d -42", fmt("%05d", -42), "-0042"},
      {"%-5d 42", fmt("%-5d", 42), "42   "},
      {"%-05d 42", fmt("%-05d", 42), "42   "},
      {"%08.3d 7", fmt("%08.3d", 7), "     007"},
      {"%*d -4 7", fmt("%*d", -4, 7), "7   "},
      {"%.*d -1 0", fmt("%.*d", -1, 0), "0"},
      {"%p", fmt("%p", reinterpret_cast<void*>(0x1234)), "00001234"},
      {"%#p", fmt("%#p", reinterpret_cast<void*>(0x1234)), "0x00001234"},
      {"%.2p", fmt("%.2p", reinterpret_cast<void*>(0x1234)), "1234"},
      {"%010p", fmt("%010p", reinterpret_cast<void*>(0x1234)), "0000001234"},
      {"%hhu 300", fmt("%hhu", 300), "44"},
      {"%hd 0x18000", fmt("%hd", 0x18000), "-32768"},
      {"%lld -1", fmt("%lld", -1LL), "-1"},
      {"%llu max", fmt("%llu", ~0ULL), "18446744073709551615"},
      {"%s null", fmt("%s", null_text), "(null)"},
      {"%.3s null", fmt("%.3s", null_text), ""},
      {"%.6s null", fmt("%.6s", null_text), "(null)"},
      {"%ls null", fmt("%ls", null_units), "(null)"},
      {"%c 0", fmt("%c", 0), std::string(1, '\0')},
      {"%.2ls a euro", fmt("%.2ls", euro_after_a), "a"},
      {"%.3ls lone high", fmt("%.3ls", lone_high), ""},
      {"%.4ls lone high", fmt("%.4ls", lone_high), "\xEF\xBF\xBD"},
      {"%ls lone low", fmt("%ls", lone_low), "\xEF\xBF\xBD"},
      {"%ls pair", fmt("%ls", grinning), "\xF0\x9F\x98\x80"},
      {"abc%", fmt("abc%"), "abc"},
      {"a%fb", fmt("a%fb", 1.0), "a"},
      {"%-%", fmt("%-%"), ""},
      {"%%", fmt("%%"), "%"},
  });
}

// Widths count bytes: h and e-acute take 3, so %6ls adds three spaces. A 0x prefix counts towards
// the width too, as in 0x00001f for %#08x. The literal "\xD800" "A" is in two parts because A
// would otherwise be read as another hex digit.
TEST(Formatter, FurtherDirectives) {
  check_rows({
      {"%x lower", fmt("%x", 0xABCDEFu), "abcdef"},
      {"%X upper", fmt("%X", 0xABCDEFu), "ABCDEF"},
      {"%llX", fmt("%llX", 0x0123456789ABCDEFULL), "123456789ABCDEF"},
      {"%llo max: 22 octal digits", fmt("%llo", ~0ULL), "1777777777777777777777"},
      {"%#llo max", fmt("%#llo", ~0ULL), "01777777777777777777777"},
      {"%lld min", fmt("%lld", LLONG_MIN), "-9223372036854775808"},
      {"%d min", fmt("%d", INT_MIN), "-2147483648"},
      {"%i", fmt("%i", -7), "-7"},
      {"%hhd 200", fmt("%hhd", 200), "-56"},
      {"%hu 0x12345", fmt("%hu", 0x12345), "9029"},
      {"%ld", fmt("%ld", -5L), "-5"},
      {"%+ d: plus wins", fmt("%+ d", 3), "+3"},
      {"%#u ignores #", fmt("%#u", 9u), "9"},
      {"%#8x", fmt("%#8x", 0x1fu), "    0x1f"},
      {"%#08x", fmt("%#08x", 0x1fu), "0x00001f"},
      {"%-#8X|", fmt("%-#8X|", 0x1fu), "0X1F    |"},
      {"%+05d", fmt("%+05d", 42), "+0042"},
      {"%.5d -3", fmt("%.5d", -3), "-00003"},
      {"%*.*d", fmt("%*.*d", 6, 3, 5), "   005"},
      {"%.*d negative precision keeps 0", fmt("%0*.*d", 5, -2, 42), "00042"},
      {"%08p precision 8 default", fmt("%08p", reinterpret_cast<void*>(0x1234)), "00001234"},
      {"%-10p", fmt("%-10p|", reinterpret_cast<void*>(0xbeef)), "0000beef  |"},
      {"%5s", fmt("%5s", "ab"), "   ab"},
      {"%-5s|", fmt("%-5s|", "ab"), "ab   |"},
      {"%.2s", fmt("%.2s", "abcdef"), "ab"},
      {"%05s: 0 no effect", fmt("%05s", "ab"), "   ab"},
      {"%3c", fmt("%3c", 'x'), "  x"},
      {"%-3c|", fmt("%-3c|", 'x'), "x  |"},
      {"%c low byte", fmt("%c", 0x141), "A"},
      {"%lc euro", fmt("%lc", 0x20AC), "\xE2\x82\xAC"},
      {"%lc low 16 bits", fmt("%lc", 0x10041), "A"},
      {"%4lc", fmt("%4lc", 0xE9), "  \xC3\xA9"},
      {"%6ls width counts bytes", fmt("%6ls|", h_e_acute), "   h\xC3\xA9|"},
      {"%-6ls", fmt("%-6ls|", h_e_acute), "h\xC3\xA9   |"},
      {"%.2ls h e-acute", fmt("%.2ls", h_e_acute), "h"},
      {"%.3ls pair needs 4", fmt("%.3ls", grinning), ""},
      {"%ls high then ascii", fmt("%ls", u"\xD800" "A"), "\xEF\xBF\xBD" "A"},
      {"%ls two highs then low", fmt("%ls", u"\xD800\xD83D\xDE00"), "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"%5% ends", fmt("x%5%y"), "x"},
      {"%j ends", fmt("x%jd", 1), "x"},
      {"%z ends", fmt("x%zu", size_t{1}), "x"},
      {"%L ends", fmt("x%Ld", 1), "x"},
      {"args in order", fmt("%s=%d,%c", "k", 12, 'z'), "k=12,z"},
  });
}

// Where the formatter's rules agree with C's printf, printf is the oracle.
TEST(Formatter, IntegersAgreeWithPrintf) {
  const char* flag_sets[] = {"", "-", "+", " ", "#", "0", "-0", "+0", "#0", "-#", " 0", "+ "};
  const char* widths[] = {"", "1", "5", "12", "25"};
  const char* precisions[] = {"", ".", ".0", ".1", ".3", ".22"};
  const char conversions[] = {'d', 'i', 'u', 'o', 'x', 'X'};
  // Without ll the values are cast to int, which turns the largest long long into -1 and LLONG_MIN
  // into 0. The skip of zero below therefore tests the converted value, not the one listed.
  const long long values[] = {0, 1, -1, 7, 42, -42, 255, 4096, INT_MAX, INT_MIN, 0x7FFFFFFFFFFFFFFFLL, LLONG_MIN,
                              1000000000000LL};
  int compared = 0;
  for (const char* flags : flag_sets)
    for (const char* width : widths)
      for (const char* precision : precisions)
        for (char conversion : conversions)
          for (int ll = 0; ll < 2; ++ll)
            for (long long value : values) {
              // printf omits the "0x" of %#x for 0; this formatter writes it.
              if (std::strchr(flags, '#') && (conversion == 'x' || conversion == 'X') && (ll ? value : int(value)) == 0)
                continue;
              const std::string format =
                  std::string("%") + flags + width + precision + (ll ? "ll" : "") + conversion;
              char expected[128];
              formatted got;
              // The argument's type has to match the length in the format, because a variadic
              // function reads its arguments by what the format says.
              if (ll) {
                std::snprintf(expected, sizeof expected, format.c_str(), value);
                got = fmt(format.c_str(), value);
              } else {
                std::snprintf(expected, sizeof expected, format.c_str(), static_cast<int>(value));
                got = fmt(format.c_str(), static_cast<int>(value));
              }
              ASSERT_EQ(got.text, expected) << format << " with " << value;
              ++compared;
            }
  // Guards against a loop that skips nearly everything: 12 * 5 * 6 * 6 * 2 * 13 = 56160
  // combinations, less 540 for zero with # and x or X, leave 55620.
  EXPECT_GT(compared, 10000);
}

TEST(Formatter, DecimalConversionMatchesDivision) {
  std::vector<unsigned long long> values = {1, 9, 10, 9999, 10000, 65535, 65536, 99999999, 100000000,
                                            0xFFFFFFFFULL, 0x100000000ULL, 0xFFFFFFFFFFFFULL, 0x1000000000000ULL,
                                            ~0ULL, ~0ULL - 1};
  // The last p is 10^18, so p * 10 reaches 10^19, the largest power of ten that fits in 64 bits.
  for (unsigned long long p = 1; p <= 10000000000000000000ULL / 10; p *= 10) {
    values.push_back(p * 10 - 1);
    values.push_back(p * 10);
  }
  for (int bit = 0; bit < 64; ++bit) {
    values.push_back(1ULL << bit);
    values.push_back((1ULL << bit) - 1 + (bit == 0));
  }
  std::mt19937_64 random(12345);
  // The random shift spreads the values over all lengths; unshifted, most would have 19 or 20
  // digits.
  for (int i = 0; i < 20000; ++i) values.push_back(random() >> (random() % 64));
  for (unsigned long long value : values) {
    const std::string expected = std::to_string(value);
    ASSERT_EQ(fmt("%llu", value).text, expected);
  }
}

TEST(Formatter, FourDigitRoutines) {
  char digits[5] = {};
  for (uint32_t value = 0; value < 10000; ++value) {
    // The pointer is one past the last digit, so the digits land in digits[0] to digits[3] with
    // leading zeros: 42 gives 0042.
    emit_four_digits(digits + 4, value);
    char expected[5];
    std::snprintf(expected, sizeof expected, "%04u", value);
    ASSERT_STREQ(digits, expected);
  }
  std::mt19937 random(7);
  std::vector<uint32_t> values = {0, 9999, 10000, 10001, 0xFFFFFFFFu, 0xFFFFFFFEu, 4294960000u, 1125520955u,
                                 1128869999u /* first value 2^43-scaled reciprocals get wrong */};
  for (int i = 0; i < 100000; ++i) values.push_back(random());
  for (uint32_t value : values) {
    // Writes the low four digits and returns what is left for the next group: 12345678 writes 5678
    // and returns 1234.
    ASSERT_EQ(emit_four_digits_carry(digits + 4, value), value / 10000);
    char expected[5];
    std::snprintf(expected, sizeof expected, "%04u", value % 10000);
    ASSERT_STREQ(digits, expected) << value;
  }
}

TEST(Formatter, SmallBuffers) {
  char buffer[8];
  std::memset(buffer, canary, sizeof buffer);
  // Size 0 allows no byte at all, not even the terminator; the result is still 11, the length of
  // hello 12345.
  EXPECT_EQ(format_to_buffer(buffer, 0, "hello %d", 12345), 11);
  for (char c : buffer) EXPECT_EQ(c, canary);

  EXPECT_EQ(format_to_buffer(buffer, 1, "hello %d", 12345), 11);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[1], canary);

  std::memset(buffer, canary, sizeof buffer);
  EXPECT_EQ(format_to_buffer(buffer, 4, "%10d|", 7), 11);
  EXPECT_STREQ(buffer, "   ");
  EXPECT_EQ(buffer[4], canary);

  std::memset(buffer, canary, sizeof buffer);
  // There is room for two bytes: h takes one and e-acute needs two, so it is left out whole and
  // the spare byte is zero as well.
  EXPECT_EQ(format_to_buffer(buffer, 3, "%ls", h_e_acute), 3);
  EXPECT_EQ(std::string(buffer, 3), std::string("h\0\0", 3));
  EXPECT_EQ(buffer[3], canary);
}

// Whatever the buffer size, a cut UTF-16 string ends on a whole UTF-8 sequence.
TEST(Formatter, CutUtf16NeverSplitsASequence) {
  const char16_t units[] = {u'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00, u'b', 0xDC00, 0x07FF, 0};
  // Running sums of the UTF-8 lengths 1, 2, 3, 4, 1, 3 and 2; the surrogate pair counts once and
  // the lone 0xDC00 becomes three bytes.
  const std::vector<size_t> boundaries = {0, 1, 3, 6, 10, 11, 14, 16};
  const std::string full = fmt("%ls", units).text;
  ASSERT_EQ(full.size(), 16u);
  for (uint32_t size = 1; size <= full.size() + 1; ++size) {
    char buffer[32];
    std::memset(buffer, canary, sizeof buffer);
    ASSERT_EQ(format_to_buffer(buffer, size, "%ls", units), 16);
    // Becomes the longest prefix of whole characters that fits beside the terminator: size 9
    // leaves 8 bytes, so 6 are kept, since the pair would end at 10.
    size_t kept = 0;
    for (size_t b : boundaries)
      if (b <= size - 1) kept = b;
    EXPECT_EQ(std::strlen(buffer), kept) << "size " << size;
    EXPECT_EQ(std::string(buffer, kept), full.substr(0, kept));
    for (size_t i = size; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], canary) << "size " << size;
  }
}

// Padding beyond the buffer is counted, not stored: 7 of the 99999999 spaces are written, then the
// terminator at index 7.
TEST(Formatter, HugeWidthOnlyCounts) {
  char buffer[16];
  std::memset(buffer, canary, sizeof buffer);
  EXPECT_EQ(format_to_buffer(buffer, 8, "%100000000d", 1), 100000000);
  EXPECT_STREQ(buffer, "       ");
  EXPECT_EQ(buffer[8], canary);
}

}  // namespace
