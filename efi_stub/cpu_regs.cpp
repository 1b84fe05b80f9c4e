// The processor registers as the image reads them. Host tests link their own
// definitions instead of this file.
#include "efi_stub/cpu_regs.h"

uint32_t read_cpsr() {
  uint32_t value;
  asm volatile("mrs %0, cpsr" : "=r"(value));
  return value;
}

uint32_t read_sctlr() {
  uint32_t value;
  asm volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(value));
  return value;
}

// HSCTLR exists only with the virtualisation extensions; the caller reads it
// only in HYP mode. Spelled as the plain coprocessor access (opc1 4), which
// every baseline's assembler takes.
uint32_t read_hsctlr() {
  uint32_t value;
  asm volatile("mrc p15, 4, %0, c1, c0, 0" : "=r"(value));
  return value;
}

uint32_t read_id_mmfr0() {
  uint32_t value;
  asm volatile("mrc p15, 0, %0, c0, c1, 4" : "=r"(value));
  return value;
}
