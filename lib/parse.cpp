/*
 * Reads digits into a 64-bit value and stops at the first character that is no digit of the base.
 */
#include "lib/parse.h"

#include "lib/char_class.h"

extern "C" uint64_t parse_u64(const char* text, const char** end, unsigned base) {
  auto* p = reinterpret_cast<const unsigned char*>(text);
  const bool hex_prefix = p[0] == '0' && char_to_lower(p[1]) == 'x' && char_is_xdigit(p[2]);
  if (base == 0) base = hex_prefix ? 16 : (p[0] == '0' ? 8 : 10);
  // Without a hex digit after it, "0x" is no prefix: "0xg" gives 0 and leaves end at the x.
  if (base == 16 && hex_prefix) p += 2;
  uint64_t value = 0;
  for (;; ++p) {
    unsigned digit;
    if (char_is_digit(*p)) digit = *p - '0';
    else if (char_is_xdigit(*p)) digit = char_to_lower(*p) - 'a' + 10;
    else break;
    if (digit >= base) break;
    value = value * base + digit;
  }
  if (end) *end = reinterpret_cast<const char*>(p);
  return value;
}
