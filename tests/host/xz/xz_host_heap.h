// Host stand-ins for what the image's linker script and payload provide: the
// address-table symbols, a halt that aborts, and a scratch heap below 4 GiB
// (the decoder keeps heap addresses as 32-bit values).
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t xz_host_heap_capacity = size_t{192} << 20;

// Makes the scratch heap `size` bytes (at most the capacity), empties it and
// builds crc_lookup_table.
void xz_host_heap_reset(size_t size);

#ifdef VOREK_FUZZ
// Fuzz build only: the byte that fills every fresh scratch block.
void xz_host_heap_set_fill(uint8_t fill);
#endif
