/*
 * Expands a printf-like format string into a buffer of fixed size without allocating.
 * format_to_buffer_va copies plain characters and hands directives to format_directive, which
 * parses flags, width, precision, length and conversion in that order, fetches the argument and
 * calls the writer for integers, narrow text or UTF-16 text. The writers share one output whose
 * position advances by the full length even where bytes no longer fit, so the result is the length
 * of the complete text. The format pointer and argument list are passed by reference or pointer,
 * so parsing resumes where the last step stopped.
 */
#include "efi_stub/formatter.h"

#include "lib/string_routines.h"

namespace {

enum format_flag : uint32_t {
  flag_left = 0x01,
  flag_plus = 0x02,
  flag_space = 0x04,
  flag_alt = 0x08,
  flag_zero = 0x10,
  flag_lower = 0x20,  // lower-case hexadecimal digits
  flag_wide = 0x40,   // UTF-16 source for s and c
};

enum length_modifier { length_none, length_hh, length_h, length_l, length_ll };

constexpr int32_t no_budget = 0x7FFFFFFF;
constexpr uint32_t pointer_precision = 8;
// Large enough for 22 octal digits of a 64-bit value (decimal needs 20).
constexpr unsigned digit_scratch_size = 22;
constexpr char hex_digits[] = "0123456789ABCDEF";
constexpr char null_text[] = "(null)";
constexpr int32_t null_text_length = sizeof(null_text) - 1;

struct output {
  char* buffer;
  uint32_t size;
  uint32_t position;  // counts every byte produced, also those that do not fit
};

struct directive {
  uint32_t flags;
  int32_t width;
  int32_t precision;  // negative: absent
  length_modifier length;
};

// With size 0 the buffer is not touched and only the length is counted.
void put(output& out, char c) {
  if (out.position < out.size) out.buffer[out.position] = c;
  ++out.position;
}

// A count of 0 or less writes nothing, which lets callers pass width minus length without
// comparing them first.
void put_repeat(output& out, char c, int64_t count) {
  if (count <= 0) return;
  for (int64_t i = 0; i < count && out.position + i < out.size; ++i) out.buffer[out.position + i] = c;
  out.position += static_cast<uint32_t>(count);
}

void put_bytes(output& out, const char* bytes, uint32_t count) {
  for (uint32_t i = 0; i < count && out.position + i < out.size; ++i) out.buffer[out.position + i] = bytes[i];
  out.position += count;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a width or precision. A '*' takes it from the arguments and may give a negative number; no
// digits at all give 0, so "%.d" means precision 0.
int32_t read_field_number(const char*& format, va_list* args) {
  if (*format == '*') {
    ++format;
    return va_arg(*args, int);
  }
  uint32_t value = 0;
  while (is_digit(*format)) value = value * 10 + static_cast<uint32_t>(*format++ - '0');
  return static_cast<int32_t>(value);
}

// Writes the decimal digits of a non-zero value before end; returns the first
// significant digit.
char* decimal_digits(char* end, uint64_t value) {
  // Splits the value into 16-bit parts and their weights into groups of four decimal digits: 2^16
  // is 6|5536, 2^32 is 42|9496|7296, 2^48 is 281|4749|7671|0656. Each step sums one group and
  // carries the excess upwards; the sums fit in 32 bits. For 70000, q1 is 1 and q0 is 4464: the
  // lowest group is 10000, giving 0000 and carry 1, the next is 1 + 6, giving 0007.
  const uint32_t q0 = static_cast<uint32_t>(value) & 0xFFFF;
  const uint32_t q1 = static_cast<uint32_t>(value >> 16) & 0xFFFF;
  const uint32_t q2 = static_cast<uint32_t>(value >> 32) & 0xFFFF;
  const uint32_t q3 = static_cast<uint32_t>(value >> 48);
  uint32_t carry = emit_four_digits_carry(end, q0 + 5536 * q1 + 7296 * q2 + 656 * q3);
  carry = emit_four_digits_carry(end - 4, carry + 6 * q1 + 9496 * q2 + 7671 * q3);
  carry = emit_four_digits_carry(end - 8, carry + 42 * q2 + 4749 * q3);
  carry = emit_four_digits_carry(end - 12, carry + 281 * q3);
  emit_four_digits(end - 16, carry);
  // All 20 digits are written, zeros in front. A value of 0 would send this scan past end, so
  // put_integer does not call for it.
  char* first = end - 20;
  while (*first == '0') ++first;
  return first;
}

// Takes shift bits at a time from the low end: 0x1F with shift 4 gives F, then 1. A value of 0
// gives no digits.
char* power_of_two_digits(char* end, uint64_t value, unsigned shift, bool lower) {
  const unsigned mask = (1u << shift) - 1;
  // Bit 0x20 turns A-F into a-f and is already set in the characters 0-9, so it can be ORed into
  // both.
  const char case_bit = lower ? 0x20 : 0;
  while (value != 0) {
    *--end = static_cast<char>(hex_digits[value & mask] | case_bit);
    value >>= shift;
  }
  return end;
}

// Works with three counts: n digits in scratch, m digits to print including leading zeros, and
// remaining, the width left after sign and prefix. Zero has no digits in scratch: the default m of
// 1 prints it as a single 0, while an explicit precision of 0 makes m 0.
void put_integer(output& out, const directive& d, char conversion, uint64_t magnitude, char sign) {
  char scratch[digit_scratch_size];
  char* const end = scratch + digit_scratch_size;
  char* digits = end;
  if (magnitude != 0) {
    if (conversion == 'o') digits = power_of_two_digits(end, magnitude, 3, false);
    else if (conversion == 'd' || conversion == 'i' || conversion == 'u') digits = decimal_digits(end, magnitude);
    else digits = power_of_two_digits(end, magnitude, 4, (d.flags & flag_lower) != 0);
  }
  const int64_t n = end - digits;
  int64_t m = d.precision >= 0 ? d.precision : 1;
  if (n > m) m = n;
  const char* prefix = nullptr;
  if (d.flags & flag_alt) {
    if (conversion == 'o') {
      // For octal, '#' asks for a leading 0, which is added unless the precision already brings
      // one: 8 prints as 010.
      if (m == n) ++m;
    } else if (conversion != 'd' && conversion != 'i' && conversion != 'u' && m > 0) {
      prefix = conversion == 'X' ? "0X" : "0x";
    }
  }
  int64_t remaining = d.width;
  if (sign) --remaining;
  if (prefix) remaining -= 2;
  // Zero padding is counted as digits so that it lands after sign and prefix: "%#06x" with 255 has
  // remaining 4 and gives 0x00ff.
  if ((d.flags & flag_zero) && remaining > m) m = remaining;
  const bool left = (d.flags & flag_left) != 0;
  if (!left) put_repeat(out, ' ', remaining - m);
  if (sign) put(out, sign);
  if (prefix) put_bytes(out, prefix, 2);
  put_repeat(out, '0', m - n);
  put_bytes(out, digits, static_cast<uint32_t>(n));
  if (left) put_repeat(out, ' ', remaining - m);
}

void put_narrow(output& out, const directive& d, const char* text) {
  // The null marker is used only when the precision leaves room for all six of its characters.
  if (!text) text = (d.precision < 0 || d.precision >= null_text_length) ? null_text : "";
  // Looks at no more than precision bytes, so text with a precision needs no NUL within them.
  const uint32_t length = static_cast<uint32_t>(strnlen(text, d.precision < 0 ? no_budget : d.precision));
  const bool left = (d.flags & flag_left) != 0;
  if (!left) put_repeat(out, ' ', int64_t{d.width} - length);
  put_bytes(out, text, length);
  if (left) put_repeat(out, ' ', int64_t{d.width} - length);
}

bool is_high_surrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Writes one code point of 2 to 4 UTF-8 bytes, or, when it would reach the
// last byte of the buffer, only a NUL where it would begin.
void put_utf8_sequence(output& out, uint32_t code_point) {
  char bytes[4];
  uint32_t length;
  if (code_point <= 0x7FF) {
    length = 2;
    bytes[0] = static_cast<char>(0xC0 | (code_point >> 6));
  } else if (code_point <= 0xFFFF) {
    length = 3;
    bytes[0] = static_cast<char>(0xE0 | (code_point >> 12));
  } else {
    length = 4;
    bytes[0] = static_cast<char>(0xF0 | (code_point >> 18));
  }
  // Each further byte carries six bits, highest first: 0xE9 becomes C3 A9.
  for (uint32_t i = 1; i < length; ++i)
    bytes[i] = static_cast<char>(0x80 | ((code_point >> (6 * (length - 1 - i))) & 0x3F));
  if (out.position + length < out.size) {
    for (uint32_t i = 0; i < length; ++i) out.buffer[out.position + i] = bytes[i];
  } else if (out.position < out.size) {
    // Position then moves to size or beyond, so later output cannot overwrite this NUL and the
    // text ends before the character instead of inside it.
    out.buffer[out.position] = 0;
  }
  out.position += length;
}

// Goes over the text twice, because right-aligning needs the UTF-8 length before the first
// character is written. The budget counts output bytes, not units, and a character that does not
// fit whole is left out.
void put_utf16(output& out, const directive& d, const char16_t* text, int32_t budget_value) {
  const uint32_t budget = static_cast<uint32_t>(budget_value);
  // Measuring pass: the output length in bytes within the budget.
  uint32_t length = 0;
  for (const char16_t* p = text; length < budget && *p != 0; ++p) {
    const uint32_t unit = *p;
    uint32_t need = unit <= 0x7F ? 1 : unit <= 0x7FF ? 2 : 3;
    if (length + need > budget) break;
    if (is_high_surrogate(unit)) {
      // A pair takes 4 bytes, so a high surrogate with only 3 left ends the pass.
      if (budget - length == 3) break;
      // The current unit is not NUL, so p[1] is at worst the terminator.
      if (is_low_surrogate(p[1])) {
        need = 4;
        ++p;
      }
    }
    length += need;
  }
  const bool left = (d.flags & flag_left) != 0;
  if (!left) put_repeat(out, ' ', int64_t{d.width} - length);
  // Writing pass over the same units.
  uint32_t written = 0;
  // Stops by byte count, so both passes must agree on each character's length: a lone surrogate is
  // measured as 3 bytes and written as U+FFFD, also 3.
  for (const char16_t* p = text; written < length;) {
    const uint32_t unit = *p++;
    if (unit <= 0x7F) {
      put(out, static_cast<char>(unit));
      ++written;
      continue;
    }
    uint32_t code_point = unit;
    if (is_high_surrogate(unit) && is_low_surrogate(*p)) {
      // For 0xD83D 0xDE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      code_point = 0x10000 + ((unit - 0xD800) << 10) + (*p - 0xDC00);
      ++p;
    } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      code_point = 0xFFFD;
    }
    const uint32_t before = out.position;
    put_utf8_sequence(out, code_point);
    written += out.position - before;
  }
  if (left) put_repeat(out, ' ', int64_t{d.width} - length);
}

// Fetches an integer argument of the directive's length; for signed
// conversions the result is sign-extended to 64 bits.
uint64_t fetch_integer(va_list* args, length_modifier length, bool is_signed) {
  switch (length) {
    case length_hh: {
      const int value = va_arg(*args, int);
      return is_signed ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(value)))
                       : static_cast<uint8_t>(value);
    }
    case length_h: {
      const int value = va_arg(*args, int);
      return is_signed ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(value)))
                       : static_cast<uint16_t>(value);
    }
    case length_l: {
      const auto value = static_cast<uint32_t>(va_arg(*args, long));
      return is_signed ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(value))) : value;
    }
    case length_ll:
      return static_cast<uint64_t>(va_arg(*args, long long));
    case length_none:
      break;
  }
  const auto value = static_cast<uint32_t>(va_arg(*args, int));
  return is_signed ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(value))) : value;
}

// Handles one directive after its '%'; returns false on an unknown conversion.
bool format_directive(output& out, const char*& format, va_list* args) {
  directive d = {0, 0, -1, length_none};
  for (;; ++format) {
    const char c = *format;
    if (c == '-') d.flags |= flag_left;
    else if (c == '+') d.flags |= flag_plus;
    else if (c == ' ') d.flags |= flag_space;
    else if (c == '#') d.flags |= flag_alt;
    else if (c == '0') d.flags |= flag_zero;
    else break;
  }
  d.width = read_field_number(format, args);
  if (d.width < 0) {
    d.flags |= flag_left;
    // Negated as unsigned to avoid signed overflow. A '*' width of -5 becomes left alignment in 5
    // columns.
    d.width = static_cast<int32_t>(0u - static_cast<uint32_t>(d.width));
    if (d.width < 0) d.width = 0;  // the most negative int has no absolute value
  }
  if (d.flags & flag_left) d.flags &= ~flag_zero;
  if (*format == '.') {
    ++format;
    d.precision = read_field_number(format, args);
    // A given precision already sets the digit count, so it overrides '0'; a negative one from '*'
    // counts as absent and keeps the flag.
    if (d.precision >= 0) d.flags &= ~flag_zero;
  }
  if (*format == 'h' || *format == 'l') {
    const char letter = *format++;
    if (*format == letter) {
      ++format;
      d.length = letter == 'h' ? length_hh : length_ll;
    } else {
      d.length = letter == 'h' ? length_h : length_l;
    }
  }
  const char conversion = *format;
  switch (conversion) {
    case 'd':
    case 'i': {
      const auto value = static_cast<int64_t>(fetch_integer(args, d.length, true));
      char sign = 0;
      uint64_t magnitude = static_cast<uint64_t>(value);
      if (value < 0) {
        sign = '-';
        // Unsigned negation also works for the most negative 64-bit value, giving 2^63.
        magnitude = 0 - magnitude;
      } else if (d.flags & flag_plus) {
        sign = '+';
      } else if (d.flags & flag_space) {
        sign = ' ';
      }
      put_integer(out, d, conversion, magnitude, sign);
      break;
    }
    case 'u':
    case 'o':
    case 'X':
      put_integer(out, d, conversion, fetch_integer(args, d.length, false), 0);
      break;
    case 'x':
      d.flags |= flag_lower;
      put_integer(out, d, conversion, fetch_integer(args, d.length, false), 0);
      break;
    case 'p': {
      d.flags |= flag_lower;
      // Pads with zeros through the precision: 0x1000 prints as 00001000.
      if (d.precision < 0) d.precision = pointer_precision;
      const auto value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(va_arg(*args, void*)));
      put_integer(out, d, conversion, value, 0);
      break;
    }
    case 'c': {
      const int value = va_arg(*args, int);
      if (d.length == length_l) {
        // The NUL ends the text and is what the surrogate lookahead finds after a high surrogate.
        const char16_t units[2] = {static_cast<char16_t>(value), 0};
        put_utf16(out, d, units, no_budget);
      } else {
        const char byte = static_cast<char>(value);
        if (!(d.flags & flag_left)) put_repeat(out, ' ', int64_t{d.width} - 1);
        put(out, byte);
        if (d.flags & flag_left) put_repeat(out, ' ', int64_t{d.width} - 1);
      }
      break;
    }
    case 's': {
      const void* text = va_arg(*args, const void*);
      // Null wide text goes to put_narrow, which has the replacement; put_utf16 would read through
      // the pointer.
      if (d.length == length_l && text)
        put_utf16(out, d, static_cast<const char16_t*>(text), d.precision < 0 ? no_budget : d.precision);
      else
        put_narrow(out, d, static_cast<const char*>(text));
      break;
    }
    default:
      // Also reached at the NUL of a format that ends inside a directive, so reading stops there.
      return false;
  }
  ++format;
  return true;
}

}  // namespace

void emit_four_digits(char* end, uint32_t value) {
  for (int i = 0; i < 3; ++i) {
    // 3277 / 2^15 is just above 1/10 and gives the exact quotient below 10000: 1234 gives 123,
    // leaving digit 4.
    const uint32_t quotient = (value * 3277) >> 15;
    *--end = static_cast<char>('0' + (value - quotient * 10));
    value = quotient;
  }
  *--end = static_cast<char>('0' + value);
}

// value / 10000 as a multiplication by 2^45 / 10000, rounded up: exact for every 32-bit value.
uint32_t emit_four_digits_carry(char* end, uint32_t value) {
  const auto quotient = static_cast<uint32_t>((static_cast<uint64_t>(value) * 0xD1B71759) >> 32) >> 13;
  emit_four_digits(end, value - quotient * 10000);
  return quotient;
}

int32_t format_to_buffer_va(char* buffer, uint32_t size, const char* format, va_list args) {
  output out = {buffer, size, 0};
  va_list cursor;
  // Where va_list is an array type, the parameter args is only a pointer and &args would have the
  // wrong type; the copy can be passed by address.
  va_copy(cursor, args);
  while (*format != 0) {
    if (*format != '%') {
      put(out, *format++);
    } else if (format[1] == '%') {
      put(out, '%');
      format += 2;
    } else {
      ++format;
      if (!format_directive(out, format, &cursor)) break;
    }
  }
  va_end(cursor);
  // Cut output ends at the last byte: 11 characters into size 8 put the NUL at index 7 and return
  // 11. Size 0 is left out because size - 1 would wrap.
  if (size != 0) buffer[out.position < size - 1 ? out.position : size - 1] = 0;
  return static_cast<int32_t>(out.position);
}

int32_t format_to_buffer(char* buffer, uint32_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int32_t length = format_to_buffer_va(buffer, size, format, args);
  va_end(args);
  return length;
}
