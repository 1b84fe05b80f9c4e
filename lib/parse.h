// Number parser: digits in the given base, or with base 0 "0x" selects 16 and a
// leading 0 selects 8. No white space or sign is skipped.
#pragma once
#include <cstdint>

extern "C" uint64_t parse_u64(const char* text, const char** end, unsigned base);
