// Arm branch-conversion filter (decoder side) between LZMA2 and the output.
#include "decompress/xz_internal.h"
#include "lib/string_routines.h"

namespace {

constexpr uint8_t arm_bl_opcode = 0xEB;  // top byte of an A32 BL with condition AL
constexpr uint32_t arm_pc_offset = 8;

void branch_filter_drain(branch_filter_state* f, xz_io_window* w) {
  uint32_t k = f->ready_count;
  if (k > w->out_size - w->out_pos) k = static_cast<uint32_t>(w->out_size - w->out_pos);
  memcpy(w->out + w->out_pos, f->hold_buf, k);
  w->out_pos += k;
  f->ready_count -= k;
  f->held_count -= k;
  memmove(f->hold_buf, f->hold_buf + k, f->held_count);
}

// The first word from `word` on whose top byte is a BL's; one must follow.
// Out of line: the scan then keeps a single pointer.
[[gnu::noinline]] uint8_t* next_bl(uint8_t* word) {
  while (word[3] != arm_bl_opcode) word += 4;
  return word;
}

}  // namespace

void branch_filter_reset(branch_filter_state* f) {
  f->filter_id = branch_filter_arm_id;
  f->next_result = decode_more;
  f->position = 0;
  f->ready_count = 0;
  f->held_count = 0;
}

uint32_t branch_filter_arm(branch_filter_state* f, uint8_t* bytes, uint32_t n) {
  const uint32_t whole = n & ~3u;
  if (whole == 0) return 0;
  // Address of the instruction at `p`, less `bytes`: the filter position plus the PC offset.
  const uintptr_t base = f->position + arm_pc_offset - reinterpret_cast<uintptr_t>(bytes);
  // The scan looks at the opcode byte of each word only; the last word's
  // opcode byte is made a BL while it runs, so that it needs no bound check.
  uint8_t* const last_word = bytes + whole - 4;
  const uint8_t last_opcode = last_word[3];
  last_word[3] = arm_bl_opcode;
  for (uint8_t* p = bytes;; p += 4) {
    p = next_bl(p);
    if (p == last_word && last_opcode != arm_bl_opcode) break;
    const uint32_t v = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
    const uint32_t target = ((v << 2) - static_cast<uint32_t>(base + reinterpret_cast<uintptr_t>(p))) >> 2;
    p[0] = static_cast<uint8_t>(target);
    p[1] = static_cast<uint8_t>(target >> 8);
    p[2] = static_cast<uint8_t>(target >> 16);
    if (p == last_word) break;
  }
  last_word[3] = last_opcode;
  return whole;
}

xz_result branch_filter_run(branch_filter_state* f, lzma2_state* lzma2, xz_io_window* w) {
  if (f->ready_count > 0) {
    branch_filter_drain(f, w);
    if (f->ready_count > 0) return decode_more;
  }
  if (f->next_result == decode_done) return decode_done;

  if (f->held_count < w->out_size - w->out_pos || f->held_count == 0) {
    size_t start = w->out_pos;
    memcpy(w->out + w->out_pos, f->hold_buf, f->held_count);
    w->out_pos += f->held_count;
    f->next_result = lzma2_decode_chunks(lzma2, w);
    if (f->next_result != decode_done && f->next_result != decode_more) return static_cast<xz_result>(f->next_result);
    if (f->next_result == decode_more && f->whole_buffer) return decode_more;
    const uint32_t done = branch_filter_arm(f, w->out + start, static_cast<uint32_t>(w->out_pos - start));
    f->position += done;
    start += done;
    if (f->next_result == decode_done) return decode_done;
    f->held_count = static_cast<uint32_t>(w->out_pos - start);
    w->out_pos -= f->held_count;
    memcpy(f->hold_buf, w->out + w->out_pos, f->held_count);
    if (w->out_pos + f->held_count < w->out_size) return decode_more;
  }

  if (w->out_pos < w->out_size) {
    f->saved_out = w->out;
    f->saved_out_pos = w->out_pos;
    f->saved_out_size = w->out_size;
    w->out = f->hold_buf;
    w->out_pos = f->held_count;
    w->out_size = branch_hold_capacity;
    f->next_result = lzma2_decode_chunks(lzma2, w);
    f->held_count = static_cast<uint32_t>(w->out_pos);
    w->out = f->saved_out;
    w->out_pos = f->saved_out_pos;
    w->out_size = f->saved_out_size;
    if (f->next_result != decode_more && f->next_result != decode_done) return static_cast<xz_result>(f->next_result);
    const uint32_t done =
        branch_filter_arm(f, f->hold_buf + f->ready_count, f->held_count - f->ready_count);
    f->ready_count += done;
    f->position += done;
    if (f->next_result == decode_done) f->ready_count = f->held_count;
    branch_filter_drain(f, w);
    if (f->ready_count > 0) return decode_more;
  }
  return static_cast<xz_result>(f->next_result);
}
