// Bump allocator over the scratch heap; memory returns only when the last block is freed.
#include "decompress/decompress.h"

extern "C" {

void* scratch_alloc(int32_t size) {
  if (size < 0) return nullptr;
  uint32_t next = scratch_alloc_next;
  if (next == 0) next = scratch_heap_start;
  // Computed in 64 bits: a block that would pass the top of the address space
  // fails, and the pointer stays at that top, so later requests fail too.
  const uint64_t block = (uint64_t{next} + 3) & ~uint64_t{3};
  const uint64_t new_next = block + static_cast<uint32_t>(size);
  scratch_alloc_next = new_next > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(new_next);
  // An end of 0 means no limit: 0 - 1 is the top of the address space.
  if (new_next > uint32_t{scratch_heap_end - 1}) return nullptr;
  ++scratch_alloc_count;
  return reinterpret_cast<void*>(static_cast<uintptr_t>(block));
}

void scratch_free(void* /*block*/) {
  if (--scratch_alloc_count == 0) scratch_alloc_next = scratch_heap_start;
}

}  // extern "C"
