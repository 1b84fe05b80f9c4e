#include "tests/host/xz/xz_host_heap.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "decompress/decompress.h"

extern "C" {
uint32_t scratch_heap_end;
uint32_t scratch_heap_start;
uint32_t payload_dest;
uint32_t machine_type_id;
uint32_t scratch_alloc_count;
uint32_t scratch_alloc_next;
uint32_t crc_lookup_table[256];
const uint8_t payload_start[1] = {};
const uint8_t payload_end[1] = {};

[[noreturn]] void halt_with_message(const char* message) {
  std::fprintf(stderr, "halt_with_message: %s\n", message);
  std::abort();
}
}

namespace {

uint8_t* heap_region() {
  static uint8_t* region = [] {
    void* p = mmap(nullptr, xz_host_heap_capacity, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) std::abort();
    return static_cast<uint8_t*>(p);
  }();
  return region;
}

}  // namespace

void xz_host_heap_reset(size_t size) {
  if (size > xz_host_heap_capacity) size = xz_host_heap_capacity;
  const auto start = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(heap_region()));
  scratch_heap_start = start;
  scratch_heap_end = start + static_cast<uint32_t>(size);
  scratch_alloc_next = 0;
  scratch_alloc_count = 0;
  crc32_build_table(crc_lookup_table);
}
