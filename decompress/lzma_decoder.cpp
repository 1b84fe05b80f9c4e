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

// On the Arm target every bit decision is a branch, so that a bit runs only
// the instructions of its own side (the boot's cost is its instruction count);
// the host build decides hard-to-predict bits without branches.
#ifdef __arm__
constexpr bool k_branch_on_bits = true;
#else
constexpr bool k_branch_on_bits = false;
#endif

// Where bits branch, each side keeps its own store: stores merged after the
// branches would take the value truncated to 16 bits first.
[[gnu::always_inline]] inline void rc_store_prob(uint16_t& p, uint32_t value) {
  p = static_cast<uint16_t>(value);
  if constexpr (k_branch_on_bits) asm("" ::: "memory");
}

[[gnu::always_inline]] inline uint32_t rc_bit(rc_regs& rc, uint16_t& p) {
  rc_normalize(rc);
  const uint32_t prob = p;
  const uint32_t bound = (rc.range >> rc_bit_model_total_bits) * prob;
  if (rc.code < bound) {
    rc.range = bound;
    rc_store_prob(p, prob + ((rc_bit_model_total - prob) >> rc_move_bits));
    return 0;
  }
  rc.range -= bound;
  rc.code -= bound;
  rc_store_prob(p, prob - (prob >> rc_move_bits));
  return 1;
}

// One bit of a tree without a branch on its value (host build). `prob` is
// the node's probability; its children's, `next0` and `next1`, were loaded
// before the decision, so that no load lies between one bit's decision and
// the next one's multiply. The bit is shifted into `symbol`, and `prob`
// becomes the probability of the child on its side.
[[gnu::always_inline]] inline void rc_tree_bit_select(rc_regs& rc, uint16_t* probs, uint32_t& symbol, uint32_t& prob,
                                                      uint32_t next0, uint32_t next1) {
  rc_normalize(rc);
  const uint32_t bound = (rc.range >> rc_bit_model_total_bits) * prob;
  const uint32_t zero = prob + ((rc_bit_model_total - prob) >> rc_move_bits);
  uint32_t updated = prob - (prob >> rc_move_bits);
  uint32_t range = rc.range - bound;
  uint32_t code = rc.code - bound;
  const uint32_t node = symbol;
  symbol = 2 * symbol + 1;
#if defined(__x86_64__) || defined(__i386__)
  // Compilers turn the selects back into branches: conditional moves on the
  // one comparison (carry set: the bit is 0).
  asm("cmpl %[bound], %[old_code]\n\t"
      "cmovbl %[bound], %[range]\n\t"
      "cmovbl %[old_code], %[code]\n\t"
      "cmovbl %[zero], %[updated]\n\t"
      "cmovbl %[next0], %[next1]\n\t"
      "sbbl $0, %[symbol]"
      : [range] "+&r"(range), [code] "+&r"(code), [updated] "+&r"(updated), [next1] "+&r"(next1),
        [symbol] "+&r"(symbol)
      : [bound] "r"(bound), [old_code] "r"(rc.code), [zero] "r"(zero), [next0] "r"(next0)
      : "cc");
#else
  const uint32_t mask = 0u - static_cast<uint32_t>(rc.code >= bound);
  range = (bound & ~mask) | (range & mask);
  code = (rc.code & ~mask) | (code & mask);
  updated = (zero & ~mask) | (updated & mask);
  next1 = (next0 & ~mask) | (next1 & mask);
  symbol += ~mask;
#endif
  rc.range = range;
  rc.code = code;
  probs[node] = static_cast<uint16_t>(updated);
  prob = next1;
}

// Bit tree of `bits` bits without branches (host build), most significant
// first; returns the symbol with its leading one, and adds the bits in
// reverse order into `reversed` when it is given.
template <uint32_t bits>
[[gnu::always_inline]] inline uint32_t rc_bittree_select(rc_regs& rc, uint16_t* probs, uint32_t* reversed = nullptr) {
  uint32_t symbol = 1;
  uint32_t prob = probs[1];
#pragma GCC unroll 8
  for (uint32_t i = 0; i < bits; ++i) {
    uint32_t next0 = 0, next1 = 0;
    if (i + 1 < bits) {
      next0 = probs[2 * symbol];
      next1 = probs[2 * symbol + 1];
    }
    rc_tree_bit_select(rc, probs, symbol, prob, next0, next1);
    if (reversed != nullptr) *reversed += (symbol & 1) << i;
  }
  return symbol;
}

// Bit tree of `bits` bits, most significant first. The Arm build branches
// on every bit, the host build on none.
template <uint32_t bits>
[[gnu::always_inline]] inline uint32_t rc_bittree(rc_regs& rc, uint16_t* probs) {
  if constexpr (!k_branch_on_bits) return rc_bittree_select<bits>(rc, probs) - (1u << bits);
  uint32_t symbol = 1;
#pragma GCC unroll 8
  for (uint32_t i = 0; i < bits; ++i) symbol = (symbol << 1) | rc_bit(rc, probs[symbol]);
  return symbol - (1u << bits);
}

// Reverse bit tree of `bits` bits, least significant first, added into `dest`.
[[gnu::always_inline]] inline void rc_bittree_reverse(rc_regs& rc, uint16_t* probs, uint32_t bits, uint32_t& dest) {
  if constexpr (!k_branch_on_bits) {
    uint32_t symbol = 1, prob = probs[1];
    for (uint32_t i = 0; i < bits; ++i) {
      rc_tree_bit_select(rc, probs, symbol, prob, probs[2 * symbol], probs[2 * symbol + 1]);
      dest += (symbol & 1) << i;
    }
    return;
  }
  uint32_t symbol = 1;
#pragma GCC unroll 5
  for (uint32_t i = 0; i < bits; ++i) {
    const uint32_t bit = rc_bit(rc, probs[symbol]);
    symbol = (symbol << 1) | bit;
    dest += bit << i;
  }
}

// The same for a fixed number of bits (the align bits), fully unrolled.
template <uint32_t bits>
[[gnu::always_inline]] inline void rc_bittree_reverse(rc_regs& rc, uint16_t* probs, uint32_t& dest) {
  if constexpr (!k_branch_on_bits) {
    rc_bittree_select<bits>(rc, probs, &dest);
    return;
  }
  uint32_t symbol = 1;
#pragma GCC unroll 4
  for (uint32_t i = 0; i < bits; ++i) {
    const uint32_t bit = rc_bit(rc, probs[symbol]);
    symbol = (symbol << 1) | bit;
    dest += bit << i;
  }
}

// Each direct bit halves the range: after one normalization the bits that
// follow, until the range would drop below rc_top, need no check of their own.
[[gnu::always_inline]] inline void rc_direct(rc_regs& rc, uint32_t count, uint32_t& dest) {
  do {
    rc_normalize(rc);
#if defined(__arm__) && __ARM_ARCH < 5
    // No CLZ before ARMv5: one bit per normalization.
    uint32_t run = 1;
#else
    // The range is at least rc_top here: its top bit is bit 24 or higher.
    uint32_t run = 31 - static_cast<uint32_t>(__builtin_clz(rc.range)) - 23;
#endif
    if (run > count) run = count;
    count -= run;
    do {
      rc.range >>= 1;
      const uint32_t one = rc.code >= rc.range;
      rc.code -= one ? rc.range : 0;
      dest = (dest << 1) + one;
    } while (--run != 0);
  } while (count != 0);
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
// Unaligned multi-byte loads and stores are cheap on the host; the image is
// built without unaligned access, where they would become byte accesses.
#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__ARM_FEATURE_UNALIGNED)
#define VOREK_FAST_UNALIGNED_ACCESS 1
#else
#define VOREK_FAST_UNALIGNED_ACCESS 0
// Without unaligned access, matches from this length on are copied by
// copy_forward (words, shifted and merged where source and destination
// disagree modulo 4); shorter ones a byte at a time, without the call.
constexpr uint32_t lz_word_copy_min = 16;
#endif
constexpr bool k_fast_unaligned_access = VOREK_FAST_UNALIGNED_ACCESS;

// While `pos` is below `spare_below`, the 16 bytes from `pos` are below the
// limit and none of them is history: a short match may be copied whole in
// two groups of 8 (the bytes past it are written again before they are read).
[[gnu::always_inline]] inline uint32_t lz_copy_match(uint8_t* buf, uint32_t& pos, uint32_t limit, uint32_t end,
                                                     uint32_t len, uint32_t dist, uint32_t spare_below) {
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
  uint8_t step[8];
  if (k_fast_unaligned_access && dist >= 7 && n <= 16 && pos < spare_below) {
    pos += n;
    memcpy(step, from, 8);
    memcpy(d, step, 8);
    memcpy(step, from + 8, 8);
    memcpy(d + 8, step, 8);
    return left;
  }
  pos += n;
#if !VOREK_FAST_UNALIGNED_ACCESS
  if (n >= lz_word_copy_min) {
    copy_forward(d, from, n);
    return left;
  }
#endif
  if (!k_fast_unaligned_access || dist < 7) {
    // Byte at a time: short matches where unaligned word access is not
    // allowed, or source and destination overlapping within 8 bytes.
    for (uint32_t i = 0; i < n; ++i) d[i] = from[i];
    return left;
  }
  // Source and destination 8 or more bytes apart: every group below reads
  // only bytes already written, as the byte-wise copy would, and stores
  // only inside the n bytes (overlapping groups store the same values twice).
  if (n >= 8) {
    do {
      memcpy(step, from, 8);
      memcpy(d, step, 8);
      d += 8;
      from += 8;
      n -= 8;
    } while (n >= 8);
    memcpy(step, from + n - 8, 8);
    memcpy(d + n - 8, step, 8);
  } else if (n >= 4) {
    memcpy(step, from, 4);
    memcpy(step + 4, from + n - 4, 4);
    memcpy(d, step, 4);
    memcpy(d + n - 4, step + 4, 4);
  } else {
    // n is 1, 2 or 3: the first, middle and last byte cover them all.
    const uint8_t first = from[0], middle = from[n / 2], last = from[n - 1];
    d[0] = first;
    d[n / 2] = middle;
    d[n - 1] = last;
  }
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

// Only the values used by every symbol live in locals; the rarely used ones
// (older distances, dictionary bounds, coder parameters) stay in the record,
// which leaves the hot loop enough registers. The probabilities are reached
// from the record's address too, not through a pointer of their own.
bool lzma_decode_symbols(lzma2_state* s) {
  uint8_t* const buf = s->dict_buf;
  uint32_t pos = s->dict_pos;
  const uint32_t limit = s->dict_limit;
  uint32_t state = s->symbol_state;
  uint32_t rep0 = s->rep0;
  rc_regs rc{s->rc_range, s->rc_code, s->rc_input + s->rc_input_pos};
  const uint8_t* const in_limit = s->rc_input + s->rc_input_limit;
  bool ok = true;

  // A distance is valid below the bytes held and below the dictionary size;
  // `dict_full` is only raised when the run ends.
  auto distance_valid = [&](uint32_t dist) {
    return dist < s->dict_size && (dist < pos || dist < s->dict_full);
  };

  // No byte at or above `pos` is history until the dictionary has wrapped.
  const uint32_t spare_below = k_fast_unaligned_access && s->dict_full <= pos && limit >= 16 ? limit - 15 : 0;

  uint32_t len = s->match_len_left;
  if (pos < limit && len > 0) {
    if (!distance_valid(rep0)) {
      ok = false;
      goto out;
    }
    len = lz_copy_match(buf, pos, limit, s->dict_end, len, rep0, spare_below);
  }

  while (pos < limit && rc.in <= in_limit) {
    const uint32_t pos_state = pos & s->pb_mask;
    if (rc_bit(rc, s->probs[p_match + (state << 4) + pos_state]) == 0) {
      // Literal.
      uint32_t prev = 0;
      if (pos > 0)
        prev = buf[pos - 1];
      else if (s->dict_full > 0)
        prev = buf[s->dict_end - 1];
      const uint32_t lc = s->lc;
      uint16_t* coder =
          s->probs + p_literal + lzma_literal_coder_size * ((prev >> (8 - lc)) + ((pos & s->lp_mask) << lc));
      uint32_t symbol = 1;
      if (state < lit_states) {
        if constexpr (k_branch_on_bits) {
#pragma GCC unroll 8
          for (int i = 0; i < 8; ++i) symbol = (symbol << 1) | rc_bit(rc, coder[symbol]);
        } else {
          symbol = rc_bittree_select<8>(rc, coder);
        }
        state = state < 4 ? 0 : state - 3;
      } else {
        uint32_t match_byte = buf[rep0 < pos ? pos - rep0 - 1 : pos - rep0 - 1 + s->dict_end];
        if constexpr (k_branch_on_bits) {
          uint32_t offset = 0x100;
#pragma GCC unroll 8
          for (int i = 0; i < 8; ++i) {
            match_byte <<= 1;
            const uint32_t match_bit = match_byte & offset;
            const uint32_t bit = rc_bit(rc, coder[offset + match_bit + symbol]);
            symbol = (symbol << 1) | bit;
            offset &= bit ? match_bit : ~match_bit;
          }
        } else {
          // While the bits agree with the match byte, each one branches; from
          // the first bit that differs on, the rest is a plain tree without
          // branches.
          uint32_t i = 0;
#pragma GCC unroll 8
          for (; i < 8; ++i) {
            match_byte <<= 1;
            const uint32_t match_bit = match_byte & 0x100;
            const uint32_t bit = rc_bit(rc, coder[0x100 + match_bit + symbol]);
            symbol = (symbol << 1) | bit;
            if ((bit << 8) != match_bit) {
              ++i;
              break;
            }
          }
          if (i < 8) {
            uint32_t prob = coder[symbol];
            for (; i < 8; ++i) rc_tree_bit_select(rc, coder, symbol, prob, coder[2 * symbol], coder[2 * symbol + 1]);
          }
        }
        state = state < 10 ? state - 3 : state - 6;
      }
      buf[pos++] = static_cast<uint8_t>(symbol);
      continue;
    }
    if (rc_bit(rc, s->probs[p_rep + state]) == 0) {
      // Match with a new distance.
      state = state < lit_states ? 7 : 10;
      s->rep3 = s->rep2;
      s->rep2 = s->rep1;
      s->rep1 = rep0;
      len = lzma_decode_length(rc, s->probs + p_len_match, pos_state);
      const uint32_t len_state = (len < 5 ? len : 5) - match_len_min;
      const uint32_t slot = rc_bittree<6>(rc, s->probs + p_dist_slot + (len_state << 6));
      if (slot < dist_model_start) {
        rep0 = slot;
      } else {
        const uint32_t n = (slot >> 1) - 1;
        rep0 = 2 | (slot & 1);
        if (slot < dist_model_end) {
          rep0 <<= n;
          rc_bittree_reverse(rc, s->probs + p_dist_mid + rep0 - slot - 1, n, rep0);
        } else {
          rc_direct(rc, n - align_bits, rep0);
          rep0 <<= align_bits;
          rc_bittree_reverse<align_bits>(rc, s->probs + p_dist_align, rep0);
        }
      }
    } else if (rc_bit(rc, s->probs[p_rep_g0 + state]) == 0) {
      if (rc_bit(rc, s->probs[p_rep0_long + (state << 4) + pos_state]) == 0) {
        state = state < lit_states ? 9 : 11;
        len = 1;
      } else {
        state = state < lit_states ? 8 : 11;
        len = lzma_decode_length(rc, s->probs + p_len_rep, pos_state);
      }
    } else {
      uint32_t dist;
      if (rc_bit(rc, s->probs[p_rep_g1 + state]) == 0) {
        dist = s->rep1;
      } else if (rc_bit(rc, s->probs[p_rep_g2 + state]) == 0) {
        dist = s->rep2;
        s->rep2 = s->rep1;
      } else {
        dist = s->rep3;
        s->rep3 = s->rep2;
        s->rep2 = s->rep1;
      }
      s->rep1 = rep0;
      rep0 = dist;
      state = state < lit_states ? 8 : 11;
      len = lzma_decode_length(rc, s->probs + p_len_rep, pos_state);
    }
    if (!distance_valid(rep0)) {
      ok = false;
      break;
    }
    len = lz_copy_match(buf, pos, limit, s->dict_end, len, rep0, spare_below);
  }
  rc_normalize(rc);

out:
  s->dict_pos = pos;
  if (s->dict_full < pos) s->dict_full = pos;
  s->match_len_left = ok ? len : 0;
  s->symbol_state = state;
  s->rep0 = rep0;
  s->rc_range = rc.range;
  s->rc_code = rc.code;
  s->rc_input_pos = static_cast<uint32_t>(rc.in - s->rc_input);
  return ok;
}
