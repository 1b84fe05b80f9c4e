// CRC-32 of the .xz format (reflected, polynomial 0xEDB88320) over the run-time table.
#include <bit>

#include "decompress/decompress.h"

namespace {

constexpr uint32_t crc32_polynomial = 0xEDB88320;
constexpr uint32_t gf2_one = 0x80000000;  // x^0 in the reflected representation
constexpr size_t interleave_threshold = 64 * 1024;
// Chains for long ranges: as many as the target's registers hold.
#ifdef __arm__
constexpr size_t crc32_chains = 4;
#else
constexpr size_t crc32_chains = 8;
#endif

static_assert(std::endian::native == std::endian::little);

[[gnu::always_inline]] inline uint32_t crc32_byte(const uint32_t* table, uint32_t v, uint8_t b) {
  return table[(v ^ b) & 0xFF] ^ (v >> 8);
}

// A word of the byte buffer, read in one aligned load.
typedef uint32_t __attribute__((may_alias)) aliased_word;

// Four bytes in one step: the word is folded into the register at once, then
// shifted out a byte at a time through the same table.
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

  // Independent chains over equal parts of whole words, so that the table
  // loads of one word need not wait for those of the previous; the parts are
  // then joined: crc(A B) = crc(A) * x^(8 |B|) + crc(B).
  uint32_t v[crc32_chains] = {~crc};
  const size_t head = crc32_head(table, v[0], bytes, length);
  bytes += head;
  length -= head;
  const size_t part = (length / crc32_chains) & ~size_t{3};
  const uint8_t* p[crc32_chains];
  for (size_t c = 0; c < crc32_chains; ++c) p[c] = bytes + c * part;
  for (size_t i = 0; i < part; i += 4) {
#pragma GCC unroll 8
    for (size_t c = 0; c < crc32_chains; ++c) v[c] = crc32_word(table, v[c], p[c] + i);
  }
  constexpr size_t last_chain = crc32_chains - 1;
  const size_t last = length - last_chain * part;
  v[last_chain] = crc32_raw(table, v[last_chain], p[last_chain] + part, last - part);
  const uint32_t shift_part = gf2_zero_bytes_factor(part);
  uint32_t joined = v[0];
  for (size_t c = 1; c < last_chain; ++c) joined = gf2_multiply(joined, shift_part) ^ v[c];
  return ~(gf2_multiply(joined, gf2_zero_bytes_factor(last)) ^ v[last_chain]);
}
