// Bump allocator over the scratch heap; memory returns only when the last block is freed.
#include "decompress/decompress.h"

extern "C" {

void* scratch_alloc(int32_t size) {
  if (size < 0) return nullptr;
  uint32_t next = scratch_alloc_next;
  if (next == 0) next = scratch_heap_start;
  const uint32_t block = (next + 3) & ~3u;
  const uint32_t new_next = block + static_cast<uint32_t>(size);
  scratch_alloc_next = new_next;
  // An end of 0 means no limit: 0 - 1 is the top of the address space.
  if (new_next > scratch_heap_end - 1) return nullptr;
  ++scratch_alloc_count;
  return reinterpret_cast<void*>(static_cast<uintptr_t>(block));
}

void scratch_free(void* /*block*/) {
  if (--scratch_alloc_count == 0) scratch_alloc_next = scratch_heap_start;
}

}  // extern "C"
