// String and memory routines: byte-wise, no argument checks.
#include "lib/string_routines.h"

#include <cstdint>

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
  while (n && (reinterpret_cast<uintptr_t>(d) & 3)) { *d++ = b; --n; }
  const uint32_t w = b * 0x01010101u;
  while (n >= 16) {
    auto* q = reinterpret_cast<uint32_t*>(d);
    q[0] = w; q[1] = w; q[2] = w; q[3] = w;
    d += 16; n -= 16;
  }
  while (n--) *d++ = b;
  return dst;
}

void* VOREK_LIB(memcpy)(void* dst, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  auto* s = static_cast<const unsigned char*>(src);
  if (((reinterpret_cast<uintptr_t>(d) ^ reinterpret_cast<uintptr_t>(s)) & 3) == 0) {
    while (n && (reinterpret_cast<uintptr_t>(d) & 3)) { *d++ = *s++; --n; }
    while (n >= 16) {
      auto* q = reinterpret_cast<uint32_t*>(d);
      auto* r = reinterpret_cast<const uint32_t*>(s);
      q[0] = r[0]; q[1] = r[1]; q[2] = r[2]; q[3] = r[3];
      d += 16; s += 16; n -= 16;
    }
  }
  while (n--) *d++ = *s++;
  return dst;
}

void* VOREK_LIB(memmove)(void* dst, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  auto* s = static_cast<const unsigned char*>(src);
  if (d <= s || d >= s + n) return VOREK_LIB(memcpy)(dst, src, n);
  while (n--) d[n] = s[n];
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
