// Character classes for the command-line parsers and the number parser.
#pragma once
#include <cstdint>

// Each class has its own bit, so one character can hold several: 'A' is 0x41, upper case and hex
// letter.
enum char_class : uint8_t {
  cc_upper = 0x01,
  cc_lower = 0x02,
  cc_digit = 0x04,
  cc_control = 0x08,
  cc_punct = 0x10,
  cc_white = 0x20,
  cc_hex_letter = 0x40,
  cc_space = 0x80,
};

extern "C" const uint8_t char_class_table[256];

inline bool char_is(unsigned char c, uint8_t mask) { return (char_class_table[c] & mask) != 0; }
inline bool char_is_white(unsigned char c) { return char_is(c, cc_white); }
inline bool char_is_digit(unsigned char c) { return char_is(c, cc_digit); }
inline bool char_is_xdigit(unsigned char c) { return char_is(c, cc_digit | cc_hex_letter); }
// Upper and lower case lie 0x20 apart in Latin-1 too: 0x41 becomes 0x61, and 0xDE becomes 0xFE.
inline unsigned char char_to_lower(unsigned char c) { return char_is(c, cc_upper) ? c + 0x20 : c; }
