// Entry of the decompression and its fatal stops.
#pragma once
#include <cstdint>

extern "C" {
// Unpacks the payload to dest using [heap_start, heap_end) as scratch heap;
// returns only on success.
void decompress_payload(uint8_t* dest, uint32_t heap_start, uint32_t heap_end, uint32_t machine_type);
[[noreturn]] void report_division_by_zero();
[[noreturn]] void report_stack_guard_failure();
[[noreturn]] void report_buffer_overflow(const char* routine);
}
