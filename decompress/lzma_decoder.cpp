// LZMA range decoder and symbol decoder, writing into the LZMA2 dictionary.
#include "decompress/xz_internal.h"
#include "lib/string_routines.h"

namespace {

constexpr uint32_t rc_top = 1u << 24;
constexpr uint32_t rc_bit_model_total_bits = 11;
constexpr uint32_t rc_bit_model_total = 1u << rc_bit_model_total_bits;
constexpr uint32_t rc_move_bits = 5;
constexpr uint16_t prob_init = rc_bit_model_total / 2;
constexpr uint32_t lzma_max_properties = 224;
constexpr uint32_t lit_states = 7;  // states below this follow a literal
constexpr uint32_t match_len_min = 2;
constexpr uint32_t dist_model_start = 4;
constexpr uint32_t dist_model_end = 14;
constexpr uint32_t align_bits = 4;

// The range decoder's working registers during one symbol run.
struct rc_regs {
  uint32_t range;
  uint32_t code;
  const uint8_t* in;
};

[[gnu::always_inline]] inline void rc_normalize(rc_regs& rc) {
  if (rc.range < rc_top) {
    rc.range <<= 8;
    rc.code = (rc.code << 8) | *rc.in++;
  }
}

[[gnu::always_inline]] inline uint32_t rc_bit(rc_regs& rc, uint16_t& p) {
  rc_normalize(rc);
  const uint32_t prob = p;
  const uint32_t bound = (rc.range >> rc_bit_model_total_bits) * prob;
  if (rc.code < bound) {
    rc.range = bound;
    p = static_cast<uint16_t>(prob + ((rc_bit_model_total - prob) >> rc_move_bits));
    return 0;
  }
  rc.range -= bound;
  rc.code -= bound;
  p = static_cast<uint16_t>(prob - (prob >> rc_move_bits));
  return 1;
}

// Bit tree of `bits` bits, most significant first.
template <uint32_t bits>
[[gnu::always_inline]] inline uint32_t rc_bittree(rc_regs& rc, uint16_t* probs) {
  uint32_t symbol = 1;
#pragma GCC unroll 8
  for (uint32_t i = 0; i < bits; ++i) symbol = (symbol << 1) | rc_bit(rc, probs[symbol]);
  return symbol - (1u << bits);
}

// Reverse bit tree of `bits` bits, least significant first, added into `dest`.
[[gnu::always_inline]] inline void rc_bittree_reverse(rc_regs& rc, uint16_t* probs, uint32_t bits, uint32_t& dest) {
  uint32_t symbol = 1;
  for (uint32_t i = 0; i < bits; ++i) {
    const uint32_t bit = rc_bit(rc, probs[symbol]);
    symbol = (symbol << 1) | bit;
    dest += bit << i;
  }
}

[[gnu::always_inline]] inline void rc_direct(rc_regs& rc, uint32_t count, uint32_t& dest) {
  do {
    rc_normalize(rc);
    rc.range >>= 1;
    rc.code -= rc.range;
    const uint32_t mask = 0u - (rc.code >> 31);  // all ones when the code went negative
    rc.code += rc.range & mask;
    dest = (dest << 1) + (mask + 1);
  } while (--count != 0);
}

[[gnu::always_inline]] inline uint32_t lzma_decode_length(rc_regs& rc, uint16_t* coder, uint32_t pos_state) {
  if (rc_bit(rc, coder[len_choice]) == 0)
    return match_len_min + rc_bittree<3>(rc, coder + len_low + pos_state * 8);
  if (rc_bit(rc, coder[len_choice2]) == 0)
    return match_len_min + 8 + rc_bittree<3>(rc, coder + len_mid + pos_state * 8);
  return match_len_min + 16 + rc_bittree<8>(rc, coder + len_high);
}

// Copies up to `len` bytes of the match at distance `dist` below `limit`;
// returns what is left. Front to back, so short distances repeat new bytes.
[[gnu::always_inline]] inline uint32_t lz_copy_match(uint8_t* buf, uint32_t& pos, uint32_t limit, uint32_t end,
                                                     uint32_t len, uint32_t dist) {
  uint32_t n = limit - pos;
  if (n > len) n = len;
  const uint32_t left = len - n;
  uint32_t src = pos - dist - 1;
  if (dist >= pos) {
    src += end;
    // Wrapping source (circular dictionary of the multi-call modes).
    do {
      buf[pos++] = buf[src++];
      if (src == end) src = 0;
    } while (--n != 0);
    return left;
  }
  uint8_t* d = buf + pos;
  const uint8_t* from = buf + src;
  pos += n;
  if (dist >= 7) {
    // Source and destination 8 or more bytes apart: 8 bytes per step read
    // only bytes already written, as the byte-wise copy would.
    for (; n >= 8; n -= 8, d += 8, from += 8) {
      uint8_t step[8];
      memcpy(step, from, 8);
      memcpy(d, step, 8);
    }
  }
  for (uint32_t i = 0; i < n; ++i) d[i] = from[i];
  return left;
}

}  // namespace

void rc_restart(lzma2_state* s) {
  s->rc_range = 0xFFFFFFFF;
  s->rc_code = 0;
  s->rc_start_bytes_left = 5;
}

bool rc_read_start_bytes(lzma2_state* s, xz_io_window* w) {
  while (s->rc_start_bytes_left > 0) {
    if (w->in_pos == w->in_size) return false;
    s->rc_code = (s->rc_code << 8) + w->in[w->in_pos++];
    s->rc_start_bytes_left -= 1;
  }
  return true;
}

void lzma_state_reset(lzma2_state* s) {
  s->symbol_state = 0;
  s->rep0 = s->rep1 = s->rep2 = s->rep3 = 0;
  for (uint32_t i = 0; i < lzma_prob_count; ++i) s->probs[i] = prob_init;
  rc_restart(s);
}

bool lzma_set_properties(lzma2_state* s, uint8_t properties) {
  if (properties > lzma_max_properties) return false;
  uint32_t b = properties;
  uint32_t pb = 0;
  while (b >= 45) {
    b -= 45;
    ++pb;
  }
  uint32_t lp = 0;
  while (b >= 9) {
    b -= 9;
    ++lp;
  }
  const uint32_t lc = b;
  if (lc + lp > 4) return false;
  s->lc = lc;
  s->lp_mask = (1u << lp) - 1;
  s->pb_mask = (1u << pb) - 1;
  lzma_state_reset(s);
  return true;
}

bool lzma_decode_symbols(lzma2_state* s) {
  uint8_t* const buf = s->dict_buf;
  uint32_t pos = s->dict_pos;
  const uint32_t limit = s->dict_limit;
  const uint32_t end = s->dict_end;
  const uint32_t full_at_entry = s->dict_full;
  const uint32_t dict_size = s->dict_size;
  uint16_t* const probs = s->probs;
  const uint32_t lc = s->lc;
  const uint32_t lp_mask = s->lp_mask;
  const uint32_t pb_mask = s->pb_mask;
  uint32_t state = s->symbol_state;
  uint32_t rep0 = s->rep0;
  uint32_t rep1 = s->rep1;
  uint32_t rep2 = s->rep2;
  uint32_t rep3 = s->rep3;
  rc_regs rc{s->rc_range, s->rc_code, s->rc_input + s->rc_input_pos};
  const uint8_t* const in_limit = s->rc_input + s->rc_input_limit;
  bool ok = true;

  // A distance is valid below the bytes held and below the dictionary size.
  auto distance_valid = [&](uint32_t dist) {
    return dist < dict_size && (dist < pos || dist < full_at_entry);
  };

  uint32_t len = s->match_len_left;
  if (pos < limit && len > 0) {
    if (!distance_valid(rep0)) {
      ok = false;
      goto out;
    }
    len = lz_copy_match(buf, pos, limit, end, len, rep0);
  }

  while (pos < limit && rc.in <= in_limit) {
    const uint32_t pos_state = pos & pb_mask;
    if (rc_bit(rc, probs[p_match + (state << 4) + pos_state]) == 0) {
      // Literal.
      uint32_t prev = 0;
      if (pos > 0)
        prev = buf[pos - 1];
      else if (full_at_entry > 0)
        prev = buf[end - 1];
      uint16_t* coder =
          probs + p_literal + lzma_literal_coder_size * ((prev >> (8 - lc)) + ((pos & lp_mask) << lc));
      uint32_t symbol = 1;
      if (state < lit_states) {
        symbol = rc_bittree<8>(rc, coder) | 0x100;
      } else {
        uint32_t match_byte = buf[rep0 < pos ? pos - rep0 - 1 : pos - rep0 - 1 + end];
        uint32_t offset = 0x100;
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
          match_byte <<= 1;
          const uint32_t match_bit = match_byte & offset;
          const uint32_t bit = rc_bit(rc, coder[offset + match_bit + symbol]);
          symbol = (symbol << 1) | bit;
          offset &= bit ? match_bit : ~match_bit;
        }
      }
      buf[pos++] = static_cast<uint8_t>(symbol);
      state = state < 4 ? 0 : (state < 10 ? state - 3 : state - 6);
      continue;
    }
    if (rc_bit(rc, probs[p_rep + state]) == 0) {
      // Match with a new distance.
      state = state < lit_states ? 7 : 10;
      rep3 = rep2;
      rep2 = rep1;
      rep1 = rep0;
      len = lzma_decode_length(rc, probs + p_len_match, pos_state);
      const uint32_t len_state = (len < 5 ? len : 5) - match_len_min;
      const uint32_t slot = rc_bittree<6>(rc, probs + p_dist_slot + (len_state << 6));
      if (slot < dist_model_start) {
        rep0 = slot;
      } else {
        const uint32_t n = (slot >> 1) - 1;
        rep0 = 2 | (slot & 1);
        if (slot < dist_model_end) {
          rep0 <<= n;
          rc_bittree_reverse(rc, probs + p_dist_mid + rep0 - slot - 1, n, rep0);
        } else {
          rc_direct(rc, n - align_bits, rep0);
          rep0 <<= align_bits;
          rc_bittree_reverse(rc, probs + p_dist_align, align_bits, rep0);
        }
      }
    } else if (rc_bit(rc, probs[p_rep_g0 + state]) == 0) {
      if (rc_bit(rc, probs[p_rep0_long + (state << 4) + pos_state]) == 0) {
        state = state < lit_states ? 9 : 11;
        len = 1;
      } else {
        state = state < lit_states ? 8 : 11;
        len = lzma_decode_length(rc, probs + p_len_rep, pos_state);
      }
    } else {
      uint32_t dist;
      if (rc_bit(rc, probs[p_rep_g1 + state]) == 0) {
        dist = rep1;
      } else if (rc_bit(rc, probs[p_rep_g2 + state]) == 0) {
        dist = rep2;
        rep2 = rep1;
      } else {
        dist = rep3;
        rep3 = rep2;
        rep2 = rep1;
      }
      rep1 = rep0;
      rep0 = dist;
      state = state < lit_states ? 8 : 11;
      len = lzma_decode_length(rc, probs + p_len_rep, pos_state);
    }
    if (!distance_valid(rep0)) {
      ok = false;
      break;
    }
    len = lz_copy_match(buf, pos, limit, end, len, rep0);
  }
  rc_normalize(rc);

out:
  s->dict_pos = pos;
  if (s->dict_full < pos) s->dict_full = pos;
  s->match_len_left = ok ? len : 0;
  s->symbol_state = state;
  s->rep0 = rep0;
  s->rep1 = rep1;
  s->rep2 = rep2;
  s->rep3 = rep3;
  s->rc_range = rc.range;
  s->rc_code = rc.code;
  s->rc_input_pos = static_cast<uint32_t>(rc.in - s->rc_input);
  return ok;
}
