// Host stand-ins for the image's address table and scratch heap, and helpers
// shared by the XZ decoder tests.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "decompress/decompress.h"

using bytes = std::vector<uint8_t>;

// Points the scratch heap at a fresh region of `size` bytes below 4 GiB
// (the allocator keeps 32-bit addresses) and fills `crc_lookup_table`.
void xz_test_heap_reset(size_t size = 1u << 20);

// Runs a shell command; its standard output, or an empty optional-like flag on failure.
bool run_command(const std::string& command, bytes* out, const bytes* input = nullptr);

bytes read_file(const std::string& path);

// `xz` with the given options over `data`; fails the calling test on error.
bytes xz_compress(const bytes& data, const std::string& options);

struct decode_outcome {
  xz_result result;
  bytes output;
};

// Whole-buffer decode of `stream` into a buffer of exactly `out_room` bytes
// surrounded by guard bytes; reports a guard overwrite as a test failure.
decode_outcome decode_whole(const bytes& stream, size_t out_room);

// Multi-call decode feeding at most `in_piece` input bytes and `out_piece`
// output bytes per call.
decode_outcome decode_pieces(const bytes& stream, xz_mode mode, uint32_t dict_limit, size_t in_piece,
                             size_t out_piece, size_t out_room);
