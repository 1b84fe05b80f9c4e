// Differential check of the XZ decoder against liblzma, shared by the fuzz
// targets: every stream either decodes to the same bytes in both, or the
// difference is one that the decoder's deliberately narrower format subset
// explains. Anything else aborts with a description.
#pragma once
#include <lzma.h>

#include <cstddef>
#include <cstdint>

#include "decompress/decompress.h"

// Largest output the check decodes; longer streams are compared up to it.
constexpr size_t xz_fuzz_output_cap = size_t{256} << 10;

// Bits 1-4 of the variation that give a dictionary limit of at least `size`.
uint32_t xz_fuzz_limit_bits(uint32_t size);

// Decodes `stream` with liblzma and with the decoder in whole-buffer mode
// and in one multi-call mode, and compares them. `variation` picks the
// multi-call mode (bit 0), its dictionary limit (4 KiB << min(8, bits 1-4)),
// the piece sizes and the fill byte of fresh scratch blocks (bits 24-31).
// Returns the whole-buffer result.
xz_result xz_fuzz_check(const uint8_t* stream, size_t size, uint32_t variation);

// liblzma's memory for both targets: large blocks are mapped without
// reserve, so that a declared 4 GiB dictionary costs only what is written.
extern const lzma_allocator xz_fuzz_lzma_allocator;

// FNV-1a over the bytes: the targets' variation.
uint32_t xz_fuzz_hash(const uint8_t* data, size_t size);
