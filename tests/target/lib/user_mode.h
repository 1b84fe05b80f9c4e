// Linux user-mode programs for qemu-arm without a C library: system calls,
// exit, and the entry that hands the initial stack (argc first) to a main.
#pragma once

#include <cstdint>

namespace user_mode {

constexpr uint32_t sys_exit = 1, sys_read = 3, sys_write = 4, sys_open = 5, sys_close = 6;

inline int32_t sys3(uint32_t number, uint32_t a, uint32_t b, uint32_t c) {
  register uint32_t r0 asm("r0") = a;
  register uint32_t r1 asm("r1") = b;
  register uint32_t r2 asm("r2") = c;
  register uint32_t r7 asm("r7") = number;
  asm volatile("svc #0" : "+r"(r0) : "r"(r1), "r"(r2), "r"(r7) : "memory");
  return static_cast<int32_t>(r0);
}

[[noreturn]] inline void exit_with(uint32_t code) {
  for (;;) sys3(sys_exit, code, 0, 0);
}

}  // namespace user_mode

// _start: the process begins with sp at argc; `main` gets that address in r0.
#define USER_MODE_ENTRY(main)          \
  asm(".text\n"                        \
      ".global _start\n"               \
      ".type _start, %function\n"      \
      "_start:\n"                      \
      "  mov r0, sp\n"                 \
      "  bl " #main "\n")
