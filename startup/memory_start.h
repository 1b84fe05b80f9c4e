// Memory start from the boot loader's device tree; runs before relocation.
#pragma once
#include <cstdint>

extern "C" {
uint32_t find_memory_start(uint32_t candidate, const void* tree);
uint32_t read_root_cell_count(const void* tree, const char* name);
}
