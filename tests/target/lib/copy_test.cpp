// The image's memory routines as built for the target (lib/string.cpp with
// its LDM/STM loops), run as a qemu-arm user-mode program: every
// source/destination alignment pair and lengths 0..79 plus longer ones, and
// distances from -40 to 40 for the overlapping copies, against byte-wise
// references. Exits 0 when all agree, else with the number of the check that
// failed.
#include <cstddef>
#include <cstdint>

#include "lib/string_routines.h"
#include "tests/target/lib/user_mode.h"

namespace {

using user_mode::exit_with;

constexpr size_t buffer_size = 1024;
constexpr size_t max_length = 300;
alignas(16) uint8_t initial[buffer_size];
alignas(16) uint8_t got[buffer_size];
alignas(16) uint8_t want[buffer_size];

size_t next_length(size_t n) { return n < 80 ? n + 1 : n + 37; }

void reset() {
  for (size_t i = 0; i < buffer_size; ++i) got[i] = want[i] = initial[i];
}

void expect_same(uint32_t check) {
  for (size_t i = 0; i < buffer_size; ++i)
    if (got[i] != want[i]) exit_with(check);
}

}  // namespace

extern "C" {

[[noreturn]] void report_division_by_zero() { exit_with(99); }

[[noreturn]] void copy_test_main() {
  for (size_t i = 0; i < buffer_size; ++i) initial[i] = static_cast<uint8_t>(i * 29 + 7 + (i >> 8));
  for (size_t so = 0; so < 4; ++so)
    for (size_t d = 0; d < 4; ++d)
      for (size_t n = 0; n <= max_length; n = next_length(n)) {
        reset();
        if (memcpy(got + 600 + d, got + 8 + so, n) != got + 600 + d) exit_with(1);
        for (size_t i = 0; i < n; ++i) want[600 + d + i] = want[8 + so + i];
        expect_same(2);
        memset(got + 8 + d, 0x5C, n);
        for (size_t i = 0; i < n; ++i) want[8 + d + i] = 0x5C;
        expect_same(3);
      }
  for (size_t so = 0; so < 4; ++so)
    for (int gap = -40; gap <= 40; ++gap)
      for (size_t n = 0; n <= max_length; n = next_length(n)) {
        const size_t s = 400 + so, t = static_cast<size_t>(static_cast<int>(s) + gap);
        reset();
        if (copy_forward(got + t, got + s, n) != got + t) exit_with(4);
        for (size_t i = 0; i < n; ++i) want[t + i] = want[s + i];
        expect_same(5);
        reset();
        if (memmove(got + t, got + s, n) != got + t) exit_with(6);
        if (t <= s) {
          for (size_t i = 0; i < n; ++i) want[t + i] = want[s + i];
        } else {
          for (size_t i = n; i-- > 0;) want[t + i] = want[s + i];
        }
        expect_same(7);
      }
  exit_with(0);
}

}  // extern "C"

USER_MODE_ENTRY(copy_test_main);
