// printf-like formatter into a bounded buffer, with UTF-16 to UTF-8 conversion
// for the length modifier l on s and c.
#pragma once
#include <cstdarg>
#include <cstdint>

// Formats into buffer (size bytes, NUL-terminated when size is not 0) and
// returns the length of the complete output; an unknown conversion ends the
// formatting and the length so far is returned.
int32_t format_to_buffer_va(char* buffer, uint32_t size, const char* format, va_list args);
int32_t format_to_buffer(char* buffer, uint32_t size, const char* format, ...);

// Writes value (below 10000) as four decimal digits into the bytes before end.
void emit_four_digits(char* end, uint32_t value);
// Writes value mod 10000 as four digits before end; returns value / 10000.
uint32_t emit_four_digits_carry(char* end, uint32_t value);
