/*
 * Builds the 256-entry character class table at compile time, covering ASCII and the Latin-1 upper
 * half. classify gives the flags of one code, make_table runs it over all codes, and the
 * static_asserts pin the boundary cases before the macros spell the result out as a plain array
 * with C linkage.
 */
#include "lib/char_class.h"

namespace {

constexpr uint8_t classify(unsigned c) {
  if (c < 0x20 || c == 0x7F) {
    // TAB, LF, VT, FF and CR are control characters and white space.
    return (c >= 0x09 && c <= 0x0D) ? (cc_control | cc_white) : cc_control;
  }
  if (c == 0x20 || c == 0xA0) return cc_white | cc_space;
  if (c >= '0' && c <= '9') return cc_digit;
  // Only A to F also carry the hex flag, so 'G' is a plain upper-case letter.
  if (c >= 'A' && c <= 'Z') return (c <= 'F') ? (cc_upper | cc_hex_letter) : cc_upper;
  if (c >= 'a' && c <= 'z') return (c <= 'f') ? (cc_lower | cc_hex_letter) : cc_lower;
  if (c < 0x80) return cc_punct;
  if (c < 0xA0) return 0;
  if (c < 0xC0) return cc_punct;
  // The multiplication and division signs sit among the Latin-1 letters and must be caught before
  // the letter test.
  if (c == 0xD7 || c == 0xF7) return cc_punct;
  return (c < 0xDF) ? cc_upper : cc_lower;
}

struct table { uint8_t v[256]; };

constexpr table make_table() {
  table t{};
  for (unsigned c = 0; c < 256; ++c) t.v[c] = classify(c);
  return t;
}

constexpr table k_table = make_table();
static_assert(k_table.v['\t'] == (cc_control | cc_white));
static_assert(k_table.v[0xA0] == (cc_white | cc_space));
static_assert(k_table.v[0xDE] == cc_upper && k_table.v[0xDF] == cc_lower);

}  // namespace

extern "C" {
#define X(i) k_table.v[i]
#define ROW(r) X(r), X(r + 1), X(r + 2), X(r + 3), X(r + 4), X(r + 5), X(r + 6), X(r + 7), \
  X(r + 8), X(r + 9), X(r + 10), X(r + 11), X(r + 12), X(r + 13), X(r + 14), X(r + 15)
const uint8_t char_class_table[256] = {
  ROW(0x00), ROW(0x10), ROW(0x20), ROW(0x30), ROW(0x40), ROW(0x50), ROW(0x60), ROW(0x70),
  ROW(0x80), ROW(0x90), ROW(0xA0), ROW(0xB0), ROW(0xC0), ROW(0xD0), ROW(0xE0), ROW(0xF0),
};
#undef ROW
#undef X
}
