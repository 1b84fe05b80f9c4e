// Reading firmware data where it lies: little-endian fields at any alignment,
// and the 32-bit addresses the stub works with as pointers.
#pragma once
#include <cstdint>

inline uint32_t read_le16(const uint8_t* p) { return p[0] | uint32_t{p[1]} << 8; }
inline uint32_t read_le32(const uint8_t* p) { return read_le16(p) | read_le16(p + 2) << 16; }

inline void* as_pointer(uint32_t address) { return reinterpret_cast<void*>(static_cast<uintptr_t>(address)); }
