// String and memory routines with the standard contracts of their names, and
// copy_forward: the result of copying front to back a byte at a time, each
// byte read after the ones before it were written (where `dst` lies within n
// bytes after `src`, the bytes from `src` repeat with period `dst` - `src`).
#pragma once
#include <cstddef>

#if defined(VOREK_HOST) && !defined(VOREK_LIB_UNDER_TEST)
// Host builds use the C library's routines.
#include <cstring>
#define VOREK_LIB(name) name
#else
#ifdef VOREK_HOST
// lib/string.cpp itself is tested on the host under vorek_ names.
#define VOREK_LIB(name) vorek_##name
#else
#define VOREK_LIB(name) name
#endif

extern "C" {
size_t VOREK_LIB(strlen)(const char* s);
size_t VOREK_LIB(strnlen)(const char* s, size_t max);
void* VOREK_LIB(memset)(void* dst, int value, size_t n);
void* VOREK_LIB(memcpy)(void* dst, const void* src, size_t n);
void* VOREK_LIB(memmove)(void* dst, const void* src, size_t n);
void* VOREK_LIB(copy_forward)(void* dst, const void* src, size_t n);
int VOREK_LIB(memcmp)(const void* a, const void* b, size_t n);
void* VOREK_LIB(memchr)(const void* s, int c, size_t n);
int VOREK_LIB(strcmp)(const char* a, const char* b);
int VOREK_LIB(strncmp)(const char* a, const char* b, size_t n);
char* VOREK_LIB(strchr)(const char* s, int c);
char* VOREK_LIB(strrchr)(const char* s, int c);
char* VOREK_LIB(strstr)(const char* haystack, const char* needle);
}
#endif
