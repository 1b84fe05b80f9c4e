// The random-seed table for the kernel and the reader of random bytes.
#pragma once
#include <cstddef>
#include <cstdint>

#include "efi_stub/efi_types.h"

// Shared with the kernel and with earlier boot stages: the size word counts
// only the seed bytes that follow it.
struct random_seed_table {
  uint32_t size;
  uint8_t bits[];
};
static_assert(offsetof(random_seed_table, bits) == 4);

constexpr EFI_GUID random_seed_table_guid = {
    0x1CE1E5BC, 0x7CEB, 0x42F2, {0x81, 0xE5, 0x8A, 0xAD, 0xF1, 0x80, 0xF5, 0x7B}};
inline constexpr uint32_t random_seed_fresh_bytes = 32;
inline constexpr uint32_t random_seed_merge_limit = 512;

EFI_STATUS rng_read_bytes(UINTN length, uint8_t* buffer);
EFI_STATUS publish_random_seed();
