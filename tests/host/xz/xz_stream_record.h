// One line of text per stream for the differential test of the Arm build:
// the stream decoded in whole-buffer mode and in both multi-call modes (fed
// in pieces; the fixed dictionary both small, so that it wraps around within
// most streams, and large enough for the presets up to -6), and per run the
// result, the input and output positions and the CRC32 of the output. The qemu-arm harness (bench/insn_count/
// vorek_harness.cpp) and its host reference (xz_arm_reference.cpp) both write
// it from this code, so that they decode alike; freestanding.
#pragma once
#include <cstddef>
#include <cstdint>

#include "decompress/decompress.h"
#include "startup/startup_defs.h"

namespace xz_record {

constexpr uint32_t whole_heap_size = SCRATCH_HEAP_SIZE;  // the image's scratch heap
constexpr uint32_t growing_dict_limit = 64u << 20;
constexpr uint32_t multi_heap_size = growing_dict_limit + (1u << 20);
constexpr uint32_t input_max = 16u << 20;
constexpr uint32_t output_cap = 16u << 20;
constexpr uint32_t runs = 4;
constexpr uint32_t line_max = runs * 4 * 9 + 1;

inline char* put_hex(char* p, uint32_t v) {
  int shift = 28;
  while (shift > 0 && (v >> shift) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) *p++ = "0123456789abcdef"[(v >> shift) & 15];
  *p++ = ' ';
  return p;
}

// Piece sizes from 1 byte to 4 KiB, mostly small.
inline uint32_t next_piece(uint32_t& seed) {
  seed = seed * 1664525u + 1013904223u;
  const uint32_t r = seed >> 16;
  return (1u << (r % 13)) + (r >> 4) % 3;
}

inline uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

// One run: result, in_pos, out_pos, CRC32 of the output (result ff: the
// decoder could not be created).
inline char* decode_run(const uint8_t* in, uint32_t size, uint8_t* out, xz_mode mode, uint32_t dict_limit,
                        void (*reset_heap)(uint32_t size), char* p) {
  reset_heap(mode == xz_mode_whole_buffer ? whole_heap_size : multi_heap_size);
  xz_stream_state* s = xz_decoder_create(mode, dict_limit);
  if (s == nullptr) return put_hex(p, 0xFF);
  xz_io_window w{in, 0, 0, out, 0, 0};
  xz_result r = decode_more;
  if (mode == xz_mode_whole_buffer) {
    w.in_size = size;
    w.out_size = output_cap;
    r = xz_decode_stream(s, &w);
  } else {
    // Two calls in a row without progress end as decode_stuck.
    uint32_t seed = size;
    while (r == decode_more) {
      w.in_size = min_u32(size, static_cast<uint32_t>(w.in_pos) + next_piece(seed));
      w.out_size = min_u32(output_cap, static_cast<uint32_t>(w.out_pos) + next_piece(seed));
      r = xz_decode_stream(s, &w);
    }
  }
  xz_decoder_release(s);
  p = put_hex(p, r);
  p = put_hex(p, static_cast<uint32_t>(w.in_pos));
  p = put_hex(p, static_cast<uint32_t>(w.out_pos));
  return put_hex(p, crc32_update(0, out, w.out_pos));
}

// The whole line, newline-terminated; returns its end.
inline char* record_stream(const uint8_t* in, uint32_t size, uint8_t* out, void (*reset_heap)(uint32_t size),
                           char* line) {
  const struct {
    xz_mode mode;
    uint32_t dict_limit;
  } plan[runs] = {{xz_mode_whole_buffer, 0},
                  {xz_mode_fixed_dict, 4096u << (size % 4)},
                  {xz_mode_fixed_dict, 8u << 20},
                  {xz_mode_growing_dict, growing_dict_limit}};
  char* p = line;
  for (const auto& run : plan) p = decode_run(in, size, out, run.mode, run.dict_limit, reset_heap, p);
  p[-1] = '\n';
  return p;
}

}  // namespace xz_record
