// Integer division support: shift-and-subtract, used by the run-time ABI helpers.
#pragma once
#include <cstdint>

extern "C" {
uint32_t udivmod32(uint32_t n, uint32_t d, uint32_t* rem);
uint64_t udivmod64(uint64_t n, uint64_t d, uint64_t* rem);
}
