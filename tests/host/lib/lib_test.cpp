// Our string routines against the C library's, the number parser and the class table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/char_class.h"
#include "lib/parse.h"
#include "lib/string_routines.h"

namespace {
// Runs the project's string and memory routines beside the C library's, or beside a plain byte
// loop, and expects equal results; the number parser and the character class table are checked
// against fixed values. Comparison results pass through sign, because the C standard fixes only
// the sign of what strcmp, strncmp and memcmp return, so -1 and -97 must count as equal. The
// memory tests compare whole buffers with a reference, so a stray write outside the requested
// range shows as well as a wrong byte inside it.
int sign(int v) { return (v > 0) - (v < 0); }
}  // namespace

TEST(StringRoutines, MatchTheCLibrary) {
  // "\xff\x80" is there for byte signedness: strings compare as unsigned char, so it must sort
  // after "a", where a signed comparison would put it before.
  const char* texts[] = {"", "a", "ab", "abc", "abcd", "hello world", "\xff\x80", "aaaa", "abcabcabd"};
  for (const char* a : texts) {
    EXPECT_EQ(vorek_strlen(a), strlen(a));
    // The limits fall below, on and beyond the terminator: "abc" gives 0, 1, 2, 3, 3, 3 for n from
    // 0 to 5.
    for (size_t n = 0; n < 6; ++n) EXPECT_EQ(vorek_strnlen(a, n), strnlen(a, n));
    // Searching for 0 must find the terminator, not return null, and 0xff must match the byte \xff
    // even where plain char is signed.
    for (int c : {int{'a'}, int{'b'}, int{'d'}, 0, 0xff}) {
      EXPECT_EQ(vorek_strchr(a, c), strchr(a, c)) << a << " " << c;
      EXPECT_EQ(vorek_strrchr(a, c), strrchr(a, c)) << a << " " << c;
      EXPECT_EQ(vorek_memchr(a, c, strlen(a) + 1), memchr(a, c, strlen(a) + 1));
    }
    for (const char* b : texts) {
      EXPECT_EQ(sign(vorek_strcmp(a, b)), sign(strcmp(a, b))) << a << " " << b;
      for (size_t n = 0; n < 6; ++n) EXPECT_EQ(sign(vorek_strncmp(a, b, n)), sign(strncmp(a, b, n)));
      EXPECT_EQ(vorek_strstr(a, b), strstr(a, b)) << a << " " << b;
      // One past the shorter length takes in its terminator yet stays inside both arrays: "ab"
      // against "abcd" compares 3 bytes and is decided by 0 against 'c'.
      const size_t n = std::min(strlen(a), strlen(b)) + 1;
      EXPECT_EQ(sign(vorek_memcmp(a, b, n)), sign(memcmp(a, b, n)));
    }
  }
}

TEST(MemoryRoutines, CopyFillAndMoveAtEveryAlignment) {
  std::vector<uint8_t> src(96), dst(96), ref(96);
  // An odd multiplier gives 96 different byte values, so a byte taken from a wrong offset cannot
  // look right.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7 + 1);
  for (size_t so = 0; so < 4; ++so)
    for (size_t d = 0; d < 4; ++d)
      for (size_t n : {0u, 1u, 3u, 4u, 15u, 16u, 17u, 40u}) {
        std::fill(dst.begin(), dst.end(), 0xAA);
        ref = dst;
        EXPECT_EQ(vorek_memcpy(dst.data() + d, src.data() + so, n), dst.data() + d);
        memcpy(ref.data() + d, src.data() + so, n);
        EXPECT_EQ(dst, ref);
        EXPECT_EQ(vorek_memset(dst.data() + d, 0x5C, n), dst.data() + d);
        memset(ref.data() + d, 0x5C, n);
        EXPECT_EQ(dst, ref);
        // Overlapping moves in both directions.
        dst = src;
        ref = src;
        // The two ranges start 17 to 23 bytes apart, so of these lengths only 40 overlaps. This
        // move goes to lower addresses and the next one to higher addresses, which needs the
        // opposite copy order.
        vorek_memmove(dst.data() + d, dst.data() + so + 20, n);
        memmove(ref.data() + d, ref.data() + so + 20, n);
        EXPECT_EQ(dst, ref);
        vorek_memmove(dst.data() + so + 20, dst.data() + d, n);
        memmove(ref.data() + so + 20, ref.data() + d, n);
        EXPECT_EQ(dst, ref);
      }
}

// Word copies with every source/destination alignment pair and the byte
// edges of lengths 0..70, in buffers filled so that a byte in the wrong
// place shows. The source ends where its allocation ends: a read past it
// is an error of the sanitizer.
TEST(MemoryRoutines, WordCopiesAtEveryAlignmentAndLength) {
  constexpr size_t size = 160;
  std::vector<uint8_t> src(size), dst(size), ref(size);
  for (size_t i = 0; i < size; ++i) src[i] = static_cast<uint8_t>(i * 13 + 5);
  for (size_t so = 0; so < 4; ++so)
    for (size_t d = 0; d < 4; ++d)
      for (size_t n = 0; n <= 70; ++n) {
        const std::vector<uint8_t> from(src.begin(), src.begin() + 8 + so + n);
        std::fill(dst.begin(), dst.end(), 0xAA);
        ref = dst;
        vorek_memcpy(dst.data() + 8 + d, from.data() + 8 + so, n);
        for (size_t i = 0; i < n; ++i) ref[8 + d + i] = src[8 + so + i];
        ASSERT_EQ(dst, ref) << "memcpy src+" << so << " dst+" << d << " n=" << n;
        for (size_t i = 0; i < n; ++i) ref[8 + d + i] = 0x5C;
        vorek_memset(dst.data() + 8 + d, 0x5C, n);
        ASSERT_EQ(dst, ref) << "memset dst+" << d << " n=" << n;
      }
}

// copy_forward against a byte-by-byte forward copy, and memmove against the
// C library, over every alignment pair, lengths 0..70 and distances between
// source and destination from -40 to 40 (overlapping, touching and apart).
TEST(MemoryRoutines, ForwardCopyRepeatsAndMoveKeepsOverlaps) {
  constexpr size_t size = 256, base = 96;
  // Offsets stay in bounds: the lowest destination is 96 - 40 = 56, and the highest end is 96 + 3
  // + 40 + 70 = 209, below 256.
  std::vector<uint8_t> init(size), got(size), ref(size);
  for (size_t i = 0; i < size; ++i) init[i] = static_cast<uint8_t>(i * 29 + 7);
  for (size_t so = 0; so < 4; ++so)
    for (int gap = -40; gap <= 40; ++gap)  // every destination alignment ten times or more
      for (size_t n = 0; n <= 70; ++n) {
        const size_t s = base + so, t = static_cast<size_t>(static_cast<int>(s) + gap);
        got = init;
        ref = init;
        EXPECT_EQ(vorek_copy_forward(got.data() + t, got.data() + s, n), got.data() + t);
        // When the destination lies less than n above the source, this loop rereads bytes it has
        // just written: gap 2 turns "xy" into "xyxyxy" for n = 6. copy_forward must give the same
        // repetition, whereas memmove must keep the original bytes.
        for (size_t i = 0; i < n; ++i) ref[t + i] = ref[s + i];
        ASSERT_EQ(got, ref) << "copy_forward gap " << gap << " src+" << so << " n=" << n;
        got = init;
        ref = init;
        EXPECT_EQ(vorek_memmove(got.data() + t, got.data() + s, n), got.data() + t);
        memmove(ref.data() + t, ref.data() + s, n);
        ASSERT_EQ(got, ref) << "memmove gap " << gap << " src+" << so << " n=" << n;
      }
}

TEST(ParseU64, BasesPrefixesAndEnd) {
  struct Case { const char* text; unsigned base; uint64_t value; size_t used; };
  // Base 0 takes the base from the prefix. "019" is octal and stops at the 9, with value 1 and 2
  // characters used; "0x" without a hex digit behind it is just the digit 0. Leading blanks and
  // signs are not skipped, so nothing is used.
  const Case cases[] = {
      {"123", 10, 123, 3},        {"0x1F,", 0, 0x1F, 4},   {"0X1f", 0, 0x1F, 4},
      {"017", 0, 017, 3},         {"019", 0, 01, 2},        {"0", 0, 0, 1},
      {"0x", 0, 0, 1},            {"0xg", 0, 0, 1},         {"ff", 16, 0xFF, 2},
      {"0xff", 16, 0xFF, 4},      {"12ab", 10, 12, 2},      {"", 0, 0, 0},
      {" 1", 10, 0, 0},           {"-1", 10, 0, 0},         {"18446744073709551615", 10, ~0ull, 20},
      {"1024x768", 10, 1024, 4},  {"777", 8, 0777, 3},
  };
  for (const Case& c : cases) {
    const char* end = nullptr;
    EXPECT_EQ(parse_u64(c.text, &end, c.base), c.value) << c.text;
    // The end pointer must be stored even when no digit was read; it then equals the start of the
    // text.
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.used) << c.text;
  }
  EXPECT_EQ(parse_u64("42", nullptr, 0), 42u);
}

TEST(CharClass, Table) {
  struct Case { unsigned c; uint8_t bits; };
  const Case cases[] = {
      {0x00, cc_control}, {'\t', cc_control | cc_white}, {'\n', cc_control | cc_white},
      {'\r', cc_control | cc_white}, {0x0E, cc_control}, {0x7F, cc_control},
      {' ', cc_white | cc_space}, {'!', cc_punct}, {'0', cc_digit}, {'9', cc_digit},
      {'A', cc_upper | cc_hex_letter}, {'F', cc_upper | cc_hex_letter}, {'G', cc_upper},
      {'a', cc_lower | cc_hex_letter}, {'f', cc_lower | cc_hex_letter}, {'z', cc_lower},
      {'~', cc_punct}, {0x80, 0}, {0x9F, 0}, {0xA0, cc_white | cc_space}, {0xA1, cc_punct},
      {0xBF, cc_punct}, {0xC0, cc_upper}, {0xD7, cc_punct}, {0xDE, cc_upper}, {0xDF, cc_lower},
      {0xF7, cc_punct}, {0xFF, cc_lower},
  };
  // The whole byte is compared, so an extra class bit fails as well as a missing one.
  for (const Case& c : cases) EXPECT_EQ(char_class_table[c.c], c.bits) << std::hex << c.c;
}
