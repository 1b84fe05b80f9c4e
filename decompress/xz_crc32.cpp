// CRC-32 of the .xz format (reflected, polynomial 0xEDB88320) over the run-time table.
#include "decompress/decompress.h"

extern "C" uint32_t crc32_update(uint32_t crc, const uint8_t* bytes, size_t length) {
  const uint32_t* table = crc_lookup_table;
  uint32_t v = ~crc;
  for (size_t i = 0; i < length; ++i) v = table[(v ^ bytes[i]) & 0xFF] ^ (v >> 8);
  return ~v;
}
