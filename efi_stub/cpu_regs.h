// Processor registers the EFI stub reads. The image reads the real registers;
// host tests link their own definitions.
#pragma once
#include <cstdint>

inline constexpr uint32_t psr_mode_mask = 0x1F;
inline constexpr uint32_t psr_mode_hyp = 0x1A;
inline constexpr uint32_t sctlr_m_bit = 0x1;

uint32_t read_cpsr();
uint32_t read_sctlr();
uint32_t read_hsctlr();
uint32_t read_id_mmfr0();
