// Records and procedures shared by the parts of the XZ decoder.
#pragma once
#include <cstddef>
#include <cstdint>

#include "decompress/decompress.h"

// ---- LZMA2 chunk layer, dictionary and LZMA decoder --------------------------

enum lzma2_chunk_step : uint32_t {
  // The steps follow the byte order of an LZMA2 chunk header: control, then the sizes with the
  // high byte first. Sizes are stored minus one, so the bytes 0x0F 0xFF mean 4096. Uncompressed
  // chunks carry no packed size, and only some LZMA chunks carry a properties byte.
  chunk_control = 0,
  chunk_unpacked_hi = 1,
  chunk_unpacked_lo = 2,
  chunk_packed_hi = 3,
  chunk_packed_lo = 4,
  chunk_properties = 5,
  chunk_lzma_start = 6,
  chunk_lzma_run = 7,
  chunk_copy = 8,
};

// One LZMA symbol reads at most this many bytes less one; a symbol starts
// only where this many readable bytes follow.
inline constexpr uint32_t lzma_symbol_input_max = 21;
inline constexpr uint32_t lzma2_tail_capacity = 3 * lzma_symbol_input_max;

inline constexpr uint32_t lzma_states = 12;
inline constexpr uint32_t lzma_pos_states_max = 16;
inline constexpr uint32_t lzma_literal_coder_size = 0x300;
// LZMA2 limits lc + lp to 4, which gives at most 1 << 4 = 16 literal coders.
inline constexpr uint32_t lzma_literal_coders_max = 16;
inline constexpr uint32_t lzma_len_coder_size = 514;

// Offsets of the probability groups in `lzma2_state::probs`.
enum lzma_prob_offset : uint32_t {
  // Each group starts where the one before it ends, so resizing one moves all later offsets. A
  // group with a position dimension takes 12 * 16 = 192 entries, which puts p_dist_slot at 192 + 4
  // * 12 + 192 = 432.
  p_match = 0,
  p_rep = p_match + lzma_states * lzma_pos_states_max,
  p_rep_g0 = p_rep + lzma_states,
  p_rep_g1 = p_rep_g0 + lzma_states,
  p_rep_g2 = p_rep_g1 + lzma_states,
  p_rep0_long = p_rep_g2 + lzma_states,
  p_dist_slot = p_rep0_long + lzma_states * lzma_pos_states_max,
  p_dist_mid = p_dist_slot + 4 * 64,
  p_dist_align = p_dist_mid + 114,
  p_len_match = p_dist_align + 16,
  p_len_rep = p_len_match + lzma_len_coder_size,
  p_literal = p_len_rep + lzma_len_coder_size,
  lzma_prob_count = p_literal + lzma_literal_coders_max * lzma_literal_coder_size,
};
static_assert(p_literal == 1846 && lzma_prob_count == 14134);

// Offsets inside one length coder.
enum lzma_len_offset : uint32_t {
  len_choice = 0,
  len_choice2 = 1,
  len_low = 2,
  // Low and mid hold 8 entries for each of 16 position states, so mid starts at 2 + 128 = 130 and
  // high at 258.
  len_mid = len_low + lzma_pos_states_max * 8,
  len_high = len_mid + lzma_pos_states_max * 8,
};
static_assert(len_high + 256 == lzma_len_coder_size);

struct lzma2_state {
  // Range decoder.
  uint32_t rc_range;
  uint32_t rc_code;
  uint32_t rc_start_bytes_left;
  const uint8_t* rc_input;
  uint32_t rc_input_pos;
  uint32_t rc_input_limit;
  // Dictionary.
  uint8_t* dict_buf;
  uint32_t dict_flushed;
  uint32_t dict_pos;
  uint32_t dict_full;
  uint32_t dict_limit;
  uint32_t dict_end;
  uint32_t dict_size;
  uint32_t dict_size_max;
  uint32_t dict_allocated;
  uint32_t dict_mode;
  // Chunk parser.
  uint32_t chunk_step;
  uint32_t chunk_next_step;
  uint32_t chunk_unpacked_left;
  uint32_t chunk_packed_left;
  uint8_t need_dict_reset;
  uint8_t need_properties;
  uint32_t tail_size;
  // LZMA decoder.
  uint32_t rep0;
  uint32_t rep1;
  uint32_t rep2;
  uint32_t rep3;
  uint32_t symbol_state;
  uint32_t match_len_left;
  uint32_t lc;
  uint32_t lp_mask;
  uint32_t pb_mask;
  // 14134 entries of two bytes take 28268 bytes, nearly the whole structure.
  uint16_t probs[lzma_prob_count];
  uint8_t tail_buf[lzma2_tail_capacity];
};

#ifdef __arm__
// With 4-byte pointers, the six words of the range decoder put dict_buf at 24, and the ten words
// of the dictionary put chunk_step at 64. Two bytes of padding follow the two byte flags. Another
// word above probs would break these asserts.
static_assert(offsetof(lzma2_state, rc_range) == 0);
static_assert(offsetof(lzma2_state, dict_buf) == 24);
static_assert(offsetof(lzma2_state, chunk_step) == 64);
static_assert(offsetof(lzma2_state, rep0) == 88);
static_assert(offsetof(lzma2_state, probs) == 124);
static_assert(offsetof(lzma2_state, tail_buf) == 124 + 2 * lzma_prob_count);
#endif

xz_result lzma2_reset_for_block(lzma2_state* s, uint8_t properties);
xz_result lzma2_decode_chunks(lzma2_state* s, xz_io_window* w);

void rc_restart(lzma2_state* s);
bool rc_read_start_bytes(lzma2_state* s, xz_io_window* w);
void lzma_state_reset(lzma2_state* s);
// The LZMA properties byte is (pb * 5 + lp) * 9 + lc: 93 = (2 * 5 + 0) * 9 + 3 means lc 3, lp 0,
// pb 2.
bool lzma_set_properties(lzma2_state* s, uint8_t properties);
bool lzma_decode_symbols(lzma2_state* s);

// ---- Arm branch-conversion filter ------------------------------------------

inline constexpr uint32_t branch_filter_arm_id = 0x07;
inline constexpr uint32_t branch_hold_capacity = 16;

struct branch_filter_state {
  uint32_t filter_id;
  uint32_t next_result;
  uint8_t whole_buffer;
  uint32_t position;
  uint8_t* saved_out;
  size_t saved_out_pos;
  size_t saved_out_size;
  uint32_t ready_count;
  uint32_t held_count;
  uint8_t hold_buf[branch_hold_capacity];
};

void branch_filter_reset(branch_filter_state* f);
xz_result branch_filter_run(branch_filter_state* f, lzma2_state* lzma2, xz_io_window* w);
uint32_t branch_filter_arm(branch_filter_state* f, uint8_t* bytes, uint32_t n);

// ---- Container -------------------------------------------------------------

enum xz_stage : uint32_t {
  stage_stream_header = 0,
  stage_block_start = 1,
  stage_block_header = 2,
  stage_block_data = 3,
  stage_block_padding = 4,
  stage_block_check = 5,
  stage_index = 6,
  stage_index_padding = 7,
  stage_index_crc32 = 8,
  stage_stream_footer = 9,
  stage_stream_done = 10,  // multi-call modes: the footer is verified
};

enum xz_index_stage : uint32_t {
  // An index gives its record count once, then a pair of sizes for each block, so the last two
  // values alternate.
  idx_expect_count = 0,
  idx_expect_unpadded = 1,
  idx_expect_uncompressed = 2,
};

// The members fill 8 + 8 + 4 + 4 = 24 bytes without padding, so no byte is left undefined once all
// four are set.
struct xz_summary {
  uint64_t unpadded_sum;
  uint64_t uncompressed_sum;
  uint32_t summary_crc;
  uint32_t zero;
};
static_assert(sizeof(xz_summary) == 24);

// Holds the largest block header the .xz format allows: (255 + 1) * 4 = 1024 bytes.
inline constexpr uint32_t xz_fixed_buf_size = 1024;

struct xz_stream_state {
  uint32_t stage;
  uint32_t int_shift;
  uint64_t int_value;
  size_t in_mark;
  size_t out_mark;
  uint32_t crc_value;
  uint32_t check_kind;
  uint32_t mode;
  bool stall_seen;
  uint64_t hdr_compressed;
  uint64_t hdr_uncompressed;
  uint32_t hdr_size;
  uint64_t blk_compressed;
  uint64_t blk_uncompressed;
  uint64_t blk_count;
  xz_summary blk_summary;
  uint32_t idx_stage;
  uint64_t idx_size;
  uint64_t idx_count;
  xz_summary idx_summary;
  uint32_t fixed_pos;
  uint32_t fixed_size;
  uint8_t fixed_buf[xz_fixed_buf_size];
  lzma2_state* lzma2;
  branch_filter_state* filter;
  bool filter_on;
};

// An .xz integer has seven bits per byte, lowest first, with the top bit set on all bytes but the
// last: 0xAC 0x02 is 44 + (2 << 7) = 300.
xz_result xz_decode_multibyte_int(xz_stream_state* s, const uint8_t* buf, size_t* pos, size_t size);
bool xz_collect_fixed_field(xz_stream_state* s, xz_io_window* w);
void xz_index_account(xz_stream_state* s, xz_io_window* w);
