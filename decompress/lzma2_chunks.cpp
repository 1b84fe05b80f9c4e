// LZMA2 chunk layer and the dictionary it owns.
#include "decompress/xz_internal.h"
#include "lib/string_routines.h"

namespace {

// Splits an LZMA2 stream into its chunks and runs each one into the dictionary, with its output
// going to the caller's window. lzma2_reset_for_block must come first for a block;
// lzma2_decode_chunks then reads the chunk headers byte by byte, keeping its place in chunk_step
// so that a header may be cut anywhere between two calls. Compressed chunks loop through a limit,
// a run of the symbol decoder and a hand-over of the new bytes, while uncompressed ones are
// copied. In whole-buffer mode the output buffer itself is the dictionary, so nothing is copied
// twice.
constexpr uint32_t lzma2_max_properties = 39;
constexpr uint32_t lzma_start_bytes = 5;
// The tail holds fewer than 21 bytes between runs. Filling it up to 42 puts the decoder's limit at
// 42 - 21 = 21, past the bytes held, so a run that the dictionary limit does not stop uses them up
// and the next can read the input directly.
constexpr uint32_t tail_fill_max = 2 * lzma_symbol_input_max;

uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }
size_t min_size(size_t a, size_t b) { return a < b ? a : b; }

bool whole_buffer(const lzma2_state* s) { return s->dict_mode == xz_mode_whole_buffer; }

void dict_reset(lzma2_state* s, xz_io_window* w) {
  if (whole_buffer(s)) {
    s->dict_buf = w->out + w->out_pos;
    s->dict_end = static_cast<uint32_t>(w->out_size - w->out_pos);
  }
  s->dict_flushed = 0;
  s->dict_pos = 0;
  s->dict_full = 0;
  s->dict_limit = 0;
}

void dict_set_limit(lzma2_state* s, xz_io_window* w) {
  // Neither the output room nor the bytes left in the chunk may be exceeded. Comparing the
  // distance to dict_end avoids adding first: with dict_end 100 and dict_pos 90, a room of 30
  // gives limit 100 and a room of 4 gives 94.
  const uint32_t room = static_cast<uint32_t>(min_size(w->out_size - w->out_pos, s->chunk_unpacked_left));
  s->dict_limit = s->dict_end - s->dict_pos <= room ? s->dict_end : s->dict_pos + room;
}

void dict_hand_over(lzma2_state* s, xz_io_window* w) {
  // The count must be taken before dict_pos wraps to 0; dict_flushed then takes the wrapped
  // position, so the next run starts level with it.
  const uint32_t n = s->dict_pos - s->dict_flushed;
  if (!whole_buffer(s)) {
    if (s->dict_pos == s->dict_end) s->dict_pos = 0;
    if (n > 0) memcpy(w->out + w->out_pos, s->dict_buf + s->dict_flushed, n);
  }
  s->dict_flushed = s->dict_pos;
  w->out_pos += n;
  s->chunk_unpacked_left -= n;
}

// Runs the symbol decoder so that it never reads past the bytes that exist:
// directly on the input while 21 bytes follow, else on `tail_buf`.
bool lzma2_feed_symbols(lzma2_state* s, xz_io_window* w) {
  size_t avail = w->in_size - w->in_pos;
  // With no packed bytes left the chunk may still owe output, from a pending match or from symbols
  // already contained in the range decoder's code, so the decoder runs on the tail even when that
  // is empty.
  if (s->tail_size > 0 || s->chunk_packed_left == 0) {
    const uint32_t held = s->tail_size;
    const uint32_t t = static_cast<uint32_t>(
        min_size(min_u32(tail_fill_max - held, s->chunk_packed_left - held), avail));
    if (t > 0) memcpy(s->tail_buf + held, w->in + w->in_pos, t);
    const uint32_t have = held + t;
    if (have == s->chunk_packed_left) {
      // The chunk's last bytes are all here. Zeros after them let the decoder look ahead without
      // touching the next chunk; if it consumes one of them, used exceeds have and the chunk is
      // corrupt.
      memset(s->tail_buf + have, 0, lzma2_tail_capacity - have);
      s->rc_input_limit = have;
    } else if (have < lzma_symbol_input_max) {
      // Too few bytes for one symbol of the longest kind, and the input is exhausted: keep them
      // for the next call. chunk_packed_left stays as it is, because it counts the bytes in the
      // tail until they are decoded.
      s->tail_size = have;
      w->in_pos += t;
      return true;
    } else {
      s->rc_input_limit = have - lzma_symbol_input_max;
    }
    s->rc_input = s->tail_buf;
    s->rc_input_pos = 0;
    if (!lzma_decode_symbols(s)) return false;
    const uint32_t used = s->rc_input_pos;
    if (used > have) return false;
    s->chunk_packed_left -= used;
    // The run ended inside the old tail, so the newly copied bytes remain unread in the input.
    // With 10 held and 6 used, 4 stay in the tail and in_pos does not move; with 25 used, in_pos
    // advances by 15.
    if (used < held) {
      s->tail_size = held - used;
      memmove(s->tail_buf, s->tail_buf + used, s->tail_size);
      return true;
    }
    w->in_pos += used - held;
    s->tail_size = 0;
    avail = w->in_size - w->in_pos;
  }
  if (avail >= lzma_symbol_input_max) {
    s->rc_input = w->in;
    s->rc_input_pos = static_cast<uint32_t>(w->in_pos);
    // A symbol may start at the limit itself. The limit is the chunk's end if 21 more bytes follow
    // it, otherwise the last position with 21 bytes still ahead; reading past the chunk's end is
    // caught below by comparing used with chunk_packed_left.
    s->rc_input_limit = static_cast<uint32_t>(avail >= size_t{s->chunk_packed_left} + lzma_symbol_input_max
                                                  ? w->in_pos + s->chunk_packed_left
                                                  : w->in_size - lzma_symbol_input_max);
    if (!lzma_decode_symbols(s)) return false;
    const uint32_t used = s->rc_input_pos - static_cast<uint32_t>(w->in_pos);
    if (used > s->chunk_packed_left) return false;
    s->chunk_packed_left -= used;
    w->in_pos = s->rc_input_pos;
    avail = w->in_size - w->in_pos;
  }
  if (avail < lzma_symbol_input_max) {
    // The tail is empty at this point, so the leftover goes to its start. Only bytes of this chunk
    // are taken; those after it belong to the next control byte.
    const uint32_t n = static_cast<uint32_t>(min_size(avail, s->chunk_packed_left));
    if (n > 0) memcpy(s->tail_buf, w->in + w->in_pos, n);
    s->tail_size = n;
    w->in_pos += n;
  }
  return true;
}

// An uncompressed chunk: into the dictionary, and in the multi-call modes to the output too.
xz_result lzma2_copy_chunk(lzma2_state* s, xz_io_window* w) {
  while (s->chunk_packed_left > 0) {
    if (w->out_pos >= w->out_size) return decode_more;
    uint32_t n = min_u32(s->dict_end - s->dict_pos, s->chunk_packed_left);
    n = static_cast<uint32_t>(min_size(min_size(n, w->out_size - w->out_pos), w->in_size - w->in_pos));
    s->chunk_packed_left -= n;
    // In whole-buffer mode this already writes the output. Otherwise the dictionary copy serves
    // later matches, and a second copy below goes to the output.
    memmove(s->dict_buf + s->dict_pos, w->in + w->in_pos, n);
    s->dict_pos += n;
    if (s->dict_full < s->dict_pos) s->dict_full = s->dict_pos;
    if (!whole_buffer(s)) {
      if (s->dict_pos == s->dict_end) s->dict_pos = 0;
      memmove(w->out + w->out_pos, w->in + w->in_pos, n);
    }
    s->dict_flushed = s->dict_pos;
    w->out_pos += n;
    w->in_pos += n;
    if (w->in_pos == w->in_size && s->chunk_packed_left > 0) return decode_more;
  }
  s->chunk_step = chunk_control;
  return decode_done;
}

// One pass of the symbol decoder over the current LZMA chunk.
xz_result lzma2_run_chunk(lzma2_state* s, xz_io_window* w) {
  for (;;) {
    dict_set_limit(s, w);
    if (!lzma2_feed_symbols(s, w)) return decode_corrupt;
    dict_hand_over(s, w);
    if (s->chunk_unpacked_left == 0) {
      // A chunk must end with its packed bytes used up, no match cut short and a range code of
      // zero. The restart then makes the next LZMA chunk read five fresh start bytes.
      if (s->chunk_packed_left != 0 || s->match_len_left != 0 || s->rc_code != 0) return decode_corrupt;
      rc_restart(s);
      s->chunk_step = chunk_control;
      return decode_done;
    }
    if (w->out_pos == w->out_size) return decode_more;
    // If the tail already holds all the rest of the chunk, decoding goes on without new input.
    if (w->in_pos == w->in_size && s->tail_size < s->chunk_packed_left) return decode_more;
  }
}

}  // namespace

// Success is decode_more, not decode_done, and the caller tests for that. The dictionary content
// is not kept: the first chunk has to reset it.
xz_result lzma2_reset_for_block(lzma2_state* s, uint8_t properties) {
  if (properties > lzma2_max_properties) return decode_unsupported_options;
  // Properties 0 give 2 << 11 = 4096 bytes, 1 gives 3 << 11 = 6144, and 39 gives 3 << 30, the
  // largest that fits 32 bits; 40 would overflow.
  s->dict_size = (2u + (properties & 1u)) << (properties / 2u + 11u);
  if (!whole_buffer(s)) {
    if (s->dict_size > s->dict_size_max) return decode_over_limit;
    s->dict_end = s->dict_size;
    if (s->dict_mode == xz_mode_growing_dict && s->dict_size > s->dict_allocated) {
      s->dict_allocated = s->dict_size;
      if (s->dict_buf != nullptr) scratch_free(s->dict_buf);
      // A size of 2 GiB or more turns negative in the cast and scratch_alloc refuses it. Clearing
      // dict_allocated on failure makes a later block allocate again.
      s->dict_buf = static_cast<uint8_t*>(scratch_alloc(static_cast<int32_t>(s->dict_size)));
      if (s->dict_buf == nullptr) {
        s->dict_allocated = 0;
        return decode_no_memory;
      }
    }
  }
  s->match_len_left = 0;
  s->chunk_step = chunk_control;
  s->need_dict_reset = 1;
  s->tail_size = 0;
  return decode_more;
}

xz_result lzma2_decode_chunks(lzma2_state* s, xz_io_window* w) {
  // A running LZMA chunk can still produce output from the tail or a pending match, so it is
  // entered even without input.
  while (w->in_pos < w->in_size || s->chunk_step == chunk_lzma_run) {
    switch (s->chunk_step) {
      case chunk_control: {
        const uint32_t k = w->in[w->in_pos++];
        if (k == 0x00) return decode_done;
        if (k == 0x01 || k >= 0xE0) {
          // After a dictionary reset the next LZMA chunk has to bring properties; a control byte
          // from 0xC0 up does so itself and clears the flag again below.
          s->need_properties = 1;
          s->need_dict_reset = 0;
          dict_reset(s, w);
        } else if (s->need_dict_reset) {
          return decode_corrupt;
        }
        if (k >= 0x80) {
          // The low five bits are the top of the unpacked size, which is stored less one: 0xE1,
          // 0x23, 0x45 give 0x12345 + 1 = 74566 bytes.
          s->chunk_unpacked_left = (k & 0x1F) << 16;
          s->chunk_step = chunk_unpacked_hi;
          if (k >= 0xC0) {
            s->need_properties = 0;
            s->chunk_next_step = chunk_properties;
          } else if (s->need_properties) {
            return decode_corrupt;
          } else {
            s->chunk_next_step = chunk_lzma_start;
            if (k >= 0xA0) lzma_state_reset(s);
          }
        } else {
          if (k > 0x02) return decode_corrupt;
          // An uncompressed chunk has a single size field; it is read into chunk_packed_left, at
          // most 65536.
          s->chunk_step = chunk_packed_hi;
          s->chunk_next_step = chunk_copy;
        }
        break;
      }
      case chunk_unpacked_hi:
        s->chunk_unpacked_left += uint32_t{w->in[w->in_pos++]} << 8;
        s->chunk_step = chunk_unpacked_lo;
        break;
      case chunk_unpacked_lo:
        s->chunk_unpacked_left += uint32_t{w->in[w->in_pos++]} + 1;
        s->chunk_step = chunk_packed_hi;
        break;
      case chunk_packed_hi:
        s->chunk_packed_left = uint32_t{w->in[w->in_pos++]} << 8;
        s->chunk_step = chunk_packed_lo;
        break;
      case chunk_packed_lo:
        s->chunk_packed_left += uint32_t{w->in[w->in_pos++]} + 1;
        s->chunk_step = s->chunk_next_step;
        break;
      case chunk_properties:
        if (!lzma_set_properties(s, w->in[w->in_pos++])) return decode_corrupt;
        s->chunk_step = chunk_lzma_start;
        [[fallthrough]];
      case chunk_lzma_start:
        // The five start bytes count as packed bytes but are subtracted only once all are read, so
        // this test sees the same value when a call resumes here.
        if (s->chunk_packed_left < lzma_start_bytes) return decode_corrupt;
        if (!rc_read_start_bytes(s, w)) return decode_more;
        s->chunk_packed_left -= lzma_start_bytes;
        s->chunk_step = chunk_lzma_run;
        [[fallthrough]];
      case chunk_lzma_run: {
        const xz_result r = lzma2_run_chunk(s, w);
        if (r != decode_done) return r;
        break;
      }
      default: {
        const xz_result r = lzma2_copy_chunk(s, w);
        if (r != decode_done) return r;
        break;
      }
    }
  }
  return decode_more;
}
