#include "tests/host/xz/xz_host_heap.h"

#include <sys/mman.h>

#ifdef VOREK_FUZZ
#include <sanitizer/asan_interface.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

#ifdef VOREK_FUZZ
uint32_t fuzz_heap_used;
uint8_t fuzz_heap_fill = 0xA5;

// Blocks of 64 KiB and more (dictionaries) end right below an inaccessible
// page, the slack below them is poisoned, and released ones are kept for
// reuse by size: mapping fresh pages for every input would cost more than
// the decoding.
constexpr size_t large_block = size_t{64} << 10;
constexpr size_t page_size = 4096;
constexpr size_t large_cache_slots = 8;

struct large_mapping {
  uint8_t* base;
  size_t length;  // the whole mapping, guard page included
  uint8_t* block;
  size_t size;
};
large_mapping large_cache[large_cache_slots];
large_mapping large_live[large_cache_slots];

uint8_t* large_alloc(size_t size) {
  large_mapping m{};
  for (large_mapping& c : large_cache) {
    if (c.base != nullptr && c.size == size) {
      m = c;
      c = {};
      break;
    }
  }
  if (m.base == nullptr) {
    const size_t span = (size + page_size - 1) / page_size * page_size;
    m.length = span + page_size;
    void* p = mmap(nullptr, m.length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    m.base = static_cast<uint8_t*>(p);
    if (mprotect(m.base + span, page_size, PROT_NONE) != 0) std::abort();
    m.block = m.base + span - size;
    m.size = size;
    ASAN_POISON_MEMORY_REGION(m.base, m.block - m.base);
  }
  ASAN_UNPOISON_MEMORY_REGION(m.block, size);
  for (large_mapping& l : large_live) {
    if (l.base == nullptr) {
      l = m;
      return m.block;
    }
  }
  std::abort();
}

// False when `block` is not a large block.
bool large_free(void* block) {
  for (large_mapping& l : large_live) {
    if (l.block != block) continue;
    ASAN_POISON_MEMORY_REGION(l.block, l.size);
    for (large_mapping& c : large_cache) {
      if (c.base == nullptr) {
        c = l;
        l = {};
        return true;
      }
    }
    ASAN_UNPOISON_MEMORY_REGION(l.base, l.length - page_size);
    munmap(l.base, l.length);
    l = {};
    return true;
  }
  return false;
}
#endif

}  // namespace

void xz_host_heap_reset(size_t size) {
  if (size > xz_host_heap_capacity) size = xz_host_heap_capacity;
  const auto start = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(heap_region()));
  scratch_heap_start = start;
  scratch_heap_end = start + static_cast<uint32_t>(size);
  scratch_alloc_next = 0;
  scratch_alloc_count = 0;
#ifdef VOREK_FUZZ
  fuzz_heap_used = 0;
#endif
  crc32_build_table(crc_lookup_table);
}

#ifdef VOREK_FUZZ
// Fuzz build: every block is an allocation of its own, so that ASan's red
// zones lie between blocks and a block used after its release is caught.
// Fresh blocks are filled with a chosen byte, so that a field read before
// it is written shows up as a difference. The budget is the heap size.
void xz_host_heap_set_fill(uint8_t fill) { fuzz_heap_fill = fill; }

extern "C" void* scratch_alloc(int32_t size) {
  if (size < 0) return nullptr;
  const uint32_t budget = scratch_heap_end - scratch_heap_start;
  const uint32_t rounded = (static_cast<uint32_t>(size) + 3) & ~3u;
  // As in the image, the last byte of the heap is never handed out.
  if (rounded >= budget - fuzz_heap_used) return nullptr;
  void* block = static_cast<size_t>(size) >= large_block ? large_alloc(static_cast<size_t>(size))
                                                         : std::malloc(size > 0 ? static_cast<size_t>(size) : 1);
  if (block == nullptr) std::abort();
  std::memset(block, fuzz_heap_fill, static_cast<size_t>(size));
  fuzz_heap_used += rounded;
  ++scratch_alloc_count;
  return block;
}

extern "C" void scratch_free(void* block) {
  if (!large_free(block)) std::free(block);
  if (--scratch_alloc_count == 0) fuzz_heap_used = 0;
}
#endif
