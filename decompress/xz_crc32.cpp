// CRC-32 of the .xz format (reflected, polynomial 0xEDB88320) over the run-time table.
#include <bit>

#include "decompress/decompress.h"

namespace {

constexpr uint32_t crc32_polynomial = 0xEDB88320;
constexpr uint32_t gf2_one = 0x80000000;  // x^0 in the reflected representation
constexpr size_t interleave_threshold = 64 * 1024;

static_assert(std::endian::native == std::endian::little);

[[gnu::always_inline]] inline uint32_t crc32_byte(const uint32_t* table, uint32_t v, uint8_t b) {
  return table[(v ^ b) & 0xFF] ^ (v >> 8);
}

// Four bytes in one step: the word is folded into the register at once, then
// shifted out a byte at a time through the same table.
// A word of the byte buffer, read in one aligned load.
typedef uint32_t __attribute__((may_alias)) aliased_word;

[[gnu::always_inline]] inline uint32_t crc32_word(const uint32_t* table, uint32_t v, const uint8_t* aligned) {
  v ^= *reinterpret_cast<const aliased_word*>(aligned);
  v = table[v & 0xFF] ^ (v >> 8);
  v = table[v & 0xFF] ^ (v >> 8);
  v = table[v & 0xFF] ^ (v >> 8);
  return table[v & 0xFF] ^ (v >> 8);
}

// Bytes up to the next 4-byte boundary (at most `length`); returns how many.
size_t crc32_head(const uint32_t* table, uint32_t& v, const uint8_t* bytes, size_t length) {
  size_t n = (0u - reinterpret_cast<uintptr_t>(bytes)) & 3;
  if (n > length) n = length;
  for (size_t i = 0; i < n; ++i) v = crc32_byte(table, v, bytes[i]);
  return n;
}

// Register after feeding `length` bytes, without the pre- and post-inversion.
uint32_t crc32_raw(const uint32_t* table, uint32_t v, const uint8_t* bytes, size_t length) {
  const size_t head = crc32_head(table, v, bytes, length);
  bytes += head;
  length -= head;
  const uint8_t* const words_end = bytes + (length & ~size_t{3});
  for (; bytes != words_end; bytes += 4) v = crc32_word(table, v, bytes);
  for (size_t i = 0; i < (length & 3); ++i) v = crc32_byte(table, v, bytes[i]);
  return v;
}

// a * b modulo the CRC polynomial, both reflected.
uint32_t gf2_multiply(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (int i = 0; i < 32; ++i) {
    if (a & gf2_one) product ^= b;
    a <<= 1;
    b = (b & 1) ? (b >> 1) ^ crc32_polynomial : b >> 1;
  }
  return product;
}

// x^(8 * length) modulo the polynomial: what feeding `length` zero bytes multiplies the register by.
uint32_t gf2_zero_bytes_factor(uint64_t length) {
  uint32_t result = gf2_one;
  uint32_t square = 0x00800000;  // x^8
  for (; length != 0; length >>= 1) {
    if (length & 1) result = gf2_multiply(result, square);
    square = gf2_multiply(square, square);
  }
  return result;
}

}  // namespace

void crc32_build_table(uint32_t* table) {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t x = i;
    for (int bit = 0; bit < 8; ++bit) x = (x & 1) ? (x >> 1) ^ crc32_polynomial : x >> 1;
    table[i] = x;
  }
}

extern "C" uint32_t crc32_update(uint32_t crc, const uint8_t* bytes, size_t length) {
  const uint32_t* table = crc_lookup_table;
  if (length < interleave_threshold) return ~crc32_raw(table, ~crc, bytes, length);

  // Four independent chains over four quarters of whole words, so that the
  // table loads of one word need not wait for those of the previous; the
  // quarters are then joined: crc(A B) = crc(A) * x^(8 |B|) + crc(B).
  uint32_t v0 = ~crc, v1 = 0, v2 = 0, v3 = 0;
  const size_t head = crc32_head(table, v0, bytes, length);
  bytes += head;
  length -= head;
  const size_t quarter = (length / 4) & ~size_t{3};
  const uint8_t* p0 = bytes;
  const uint8_t* p1 = bytes + quarter;
  const uint8_t* p2 = bytes + 2 * quarter;
  const uint8_t* p3 = bytes + 3 * quarter;
  for (size_t i = 0; i < quarter; i += 4) {
    v0 = crc32_word(table, v0, p0 + i);
    v1 = crc32_word(table, v1, p1 + i);
    v2 = crc32_word(table, v2, p2 + i);
    v3 = crc32_word(table, v3, p3 + i);
  }
  const size_t last = length - 3 * quarter;
  v3 = crc32_raw(table, v3, p3 + quarter, last - quarter);
  const uint32_t shift_quarter = gf2_zero_bytes_factor(quarter);
  uint32_t v = gf2_multiply(v0, shift_quarter) ^ v1;
  v = gf2_multiply(v, shift_quarter) ^ v2;
  v = gf2_multiply(v, gf2_zero_bytes_factor(last)) ^ v3;
  return ~v;
}
