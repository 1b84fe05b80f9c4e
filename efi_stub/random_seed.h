// The random-seed table for the kernel and the reader of random bytes.
#pragma once
#include <cstdint>

#include "efi_stub/efi_types.h"

EFI_STATUS rng_read_bytes(UINTN length, uint8_t* buffer);
EFI_STATUS publish_random_seed();
