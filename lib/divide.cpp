// Division without hardware support; a zero divisor halts with the division report.
#include "lib/divide.h"

extern "C" [[noreturn]] void report_division_by_zero();

namespace {

template <typename T>
T udivmod(T n, T d, T* rem) {
  if (d == 0) report_division_by_zero();
  T q = 0, bit = 1;
  // Align the divisor under the dividend's top bit, then subtract down.
  while (d <= n && !(d >> (sizeof(T) * 8 - 1))) { d <<= 1; bit <<= 1; }
  while (bit) {
    if (n >= d) { n -= d; q |= bit; }
    d >>= 1;
    bit >>= 1;
  }
  *rem = n;
  return q;
}

}  // namespace

extern "C" {
uint32_t udivmod32(uint32_t n, uint32_t d, uint32_t* rem) { return udivmod(n, d, rem); }
uint64_t udivmod64(uint64_t n, uint64_t d, uint64_t* rem) { return udivmod(n, d, rem); }
}
