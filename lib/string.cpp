// String and memory routines, no argument checks. The memory routines move
// aligned words where they can; the string routines go a byte at a time.
#include "lib/string_routines.h"

#include <cstdint>

namespace {

// Word views of byte buffers (the routines serve every type).
typedef uint32_t __attribute__((may_alias)) word;
struct __attribute__((may_alias)) word_block {
  uint32_t w[8];
};

constexpr size_t word_copy_min = 8;  // shorter copies go a byte at a time

bool aligned(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 3) == 0; }

// Destination aligned, source `r` bytes past a word boundary: each stored
// word merges the last 4 - r bytes of one source word with the first r of
// the next. Only words wholly inside the n source bytes are read; returns the
// bytes copied (all but fewer than 8).
template <unsigned r>
[[gnu::always_inline]] inline size_t copy_merged(word* d, const unsigned char* s, size_t n) {
  constexpr unsigned low = 8 * r, high = 32 - 8 * r;
  uint32_t held = 0;  // source bytes not yet stored, in the low bits
#pragma GCC unroll 3
  for (unsigned i = 0; i < 4 - r; ++i) held |= uint32_t{s[i]} << (8 * i);
  const word* w = reinterpret_cast<const word*>(s + 4 - r);
  size_t left = n;
#ifdef __arm__
  // Eight words a step, loaded and stored with LDM and STM, whose register
  // lists are fixed: the bytes held stay in r3, the lowest of them; the last
  // word loaded goes to lr (r11 can be the frame pointer). The destination
  // goes in ip, where the loops after it keep it (no move between them).
  if (left >= 36) {
    register uint32_t h asm("r3") = held;
    register word* dp asm("ip") = d;
    int32_t steps_left = static_cast<int32_t>(left - 36);  // steps while not negative
    asm volatile(
        "1:\n\t"
        "ldmia %[w]!, {r4-r10, lr}\n\t"
        "orr r3, r3, r4, lsl %[high]\n\t"
        "mov r4, r4, lsr %[low]\n\t"
        "orr r4, r4, r5, lsl %[high]\n\t"
        "mov r5, r5, lsr %[low]\n\t"
        "orr r5, r5, r6, lsl %[high]\n\t"
        "mov r6, r6, lsr %[low]\n\t"
        "orr r6, r6, r7, lsl %[high]\n\t"
        "mov r7, r7, lsr %[low]\n\t"
        "orr r7, r7, r8, lsl %[high]\n\t"
        "mov r8, r8, lsr %[low]\n\t"
        "orr r8, r8, r9, lsl %[high]\n\t"
        "mov r9, r9, lsr %[low]\n\t"
        "orr r9, r9, r10, lsl %[high]\n\t"
        "mov r10, r10, lsr %[low]\n\t"
        "orr r10, r10, lr, lsl %[high]\n\t"
        "stmia %[d]!, {r3-r10}\n\t"
        "mov r3, lr, lsr %[low]\n\t"
        "subs %[steps], %[steps], #32\n\t"
        "bpl 1b"
        : [w] "+r"(w), [d] "+r"(dp), [steps] "+r"(steps_left), "+r"(h)
        : [high] "n"(high), [low] "n"(low)
        : "r4", "r5", "r6", "r7", "r8", "r9", "r10", "lr", "cc", "memory");
    held = h;
    d = dp;
    left = static_cast<size_t>(steps_left + 36);
  }
#endif
  for (; left >= 20; left -= 16, d += 4, w += 4) {
    const uint32_t a = w[0], b = w[1], c = w[2], e = w[3];
    d[0] = held | a << high;
    d[1] = a >> low | b << high;
    d[2] = b >> low | c << high;
    d[3] = c >> low | e << high;
    held = e >> low;
  }
  for (; left >= 8; left -= 4, ++d, ++w) {
    const uint32_t a = w[0];
    *d = held | a << high;
    held = a >> low;
  }
  return n - left;
}

// Front to back, a word or a block of words at a time where it can. Also
// right where `d` lies below `s` within n bytes: every source byte is read
// before a store reaches it.
void copy_ascending(unsigned char* d, const unsigned char* s, size_t n) {
  if (n >= word_copy_min) {
    while (!aligned(d)) {
      *d++ = *s++;
      --n;
    }
    auto* dw = reinterpret_cast<word*>(d);
    const unsigned r = reinterpret_cast<uintptr_t>(s) & 3;
    size_t done;
    if (r == 0) {
      auto* sw = reinterpret_cast<const word*>(s);
      size_t left = n;
#ifdef __arm__
      if (left >= sizeof(word_block)) {
        int32_t steps_left = static_cast<int32_t>(left - sizeof(word_block));  // steps while not negative
        register word* dp asm("ip") = dw;  // in ip, as in copy_merged
        asm volatile(
            "1:\n\t"
            "ldmia %[s]!, {r3-r10}\n\t"
            "stmia %[d]!, {r3-r10}\n\t"
            "subs %[steps], %[steps], #32\n\t"
            "bpl 1b"
            : [s] "+r"(sw), [d] "+r"(dp), [steps] "+r"(steps_left)
            :
            : "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "cc", "memory");
        dw = dp;
        left = static_cast<size_t>(steps_left + 32);
      }
#else
      for (; left >= sizeof(word_block); left -= sizeof(word_block), dw += 8, sw += 8)
        *reinterpret_cast<word_block*>(dw) = *reinterpret_cast<const word_block*>(sw);
#endif
      for (; left >= 4; left -= 4) *dw++ = *sw++;
      done = n - left;
    } else if (r == 1) {
      done = copy_merged<1>(dw, s, n);
    } else if (r == 2) {
      done = copy_merged<2>(dw, s, n);
    } else {
      done = copy_merged<3>(dw, s, n);
    }
    d += done;
    s += done;
    n -= done;
  }
  while (n--) *d++ = *s++;
}

}  // namespace

extern "C" {

size_t VOREK_LIB(strlen)(const char* s) {
  const char* p = s;
  while (*p) ++p;
  return static_cast<size_t>(p - s);
}

size_t VOREK_LIB(strnlen)(const char* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) ++n;
  return n;
}

void* VOREK_LIB(memset)(void* dst, int value, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  const auto b = static_cast<unsigned char>(value);
  while (n && !aligned(d)) { *d++ = b; --n; }
  const uint32_t w = b * 0x01010101u;
  if (n >= sizeof(word_block)) {
    const word_block block = {{w, w, w, w, w, w, w, w}};
    for (; n >= sizeof(word_block); n -= sizeof(word_block), d += sizeof(word_block))
      *reinterpret_cast<word_block*>(d) = block;
  }
  for (; n >= 4; n -= 4, d += 4) *reinterpret_cast<word*>(d) = w;
  while (n--) *d++ = b;
  return dst;
}

void* VOREK_LIB(memcpy)(void* dst, const void* src, size_t n) {
  copy_ascending(static_cast<unsigned char*>(dst), static_cast<const unsigned char*>(src), n);
  return dst;
}

void* VOREK_LIB(memmove)(void* dst, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  auto* s = static_cast<const unsigned char*>(src);
  if (d <= s || d >= s + n) {
    copy_ascending(d, s, n);
    return dst;
  }
  while (n--) d[n] = s[n];
  return dst;
}

void* VOREK_LIB(copy_forward)(void* dst, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  auto* s = static_cast<const unsigned char*>(src);
  if (d <= s || d >= s + n) {
    copy_ascending(d, s, n);
    return dst;
  }
  const size_t period = static_cast<size_t>(d - s);
  if (period == 1) return VOREK_LIB(memset)(dst, *s, n);
  // From `s` up to the next byte to write lie whole periods: copying them
  // again (no overlap) doubles what lies there.
  for (size_t span = period; n != 0;) {
    const size_t c = n < span ? n : span;
    copy_ascending(d, s, c);
    d += c;
    n -= c;
    span += c;
  }
  return dst;
}

int VOREK_LIB(memcmp)(const void* a, const void* b, size_t n) {
  auto* p = static_cast<const unsigned char*>(a);
  auto* q = static_cast<const unsigned char*>(b);
  for (; n; --n, ++p, ++q)
    if (*p != *q) return *p - *q;
  return 0;
}

void* VOREK_LIB(memchr)(const void* s, int c, size_t n) {
  auto* p = static_cast<const unsigned char*>(s);
  for (; n; --n, ++p)
    if (*p == static_cast<unsigned char>(c)) return const_cast<unsigned char*>(p);
  return nullptr;
}

int VOREK_LIB(strcmp)(const char* a, const char* b) {
  for (;; ++a, ++b) {
    const auto x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x != y) return x - y;
    if (!x) return 0;
  }
}

int VOREK_LIB(strncmp)(const char* a, const char* b, size_t n) {
  for (; n; --n, ++a, ++b) {
    const auto x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x != y) return x - y;
    if (!x) return 0;
  }
  return 0;
}

char* VOREK_LIB(strchr)(const char* s, int c) {
  for (;; ++s) {
    if (*s == static_cast<char>(c)) return const_cast<char*>(s);
    if (!*s) return nullptr;
  }
}

char* VOREK_LIB(strrchr)(const char* s, int c) {
  const char* last = nullptr;
  for (;; ++s) {
    if (*s == static_cast<char>(c)) last = s;
    if (!*s) return const_cast<char*>(last);
  }
}

char* VOREK_LIB(strstr)(const char* haystack, const char* needle) {
  const size_t n = VOREK_LIB(strlen)(needle);
  if (!n) return const_cast<char*>(haystack);
  for (; *haystack; ++haystack)
    if (*haystack == *needle && VOREK_LIB(strncmp)(haystack, needle, n) == 0)
      return const_cast<char*>(haystack);
  return nullptr;
}

}  // extern "C"
