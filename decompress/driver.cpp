// Decompression driver: unpacks the payload to the kernel destination, or halts.
#include "decompress/decompress.h"
#include "decompress/driver.h"
#include "decompress/put_char.h"

namespace {

void put_text(const char* text) {
  while (*text) put_char(static_cast<uint8_t>(*text++));
}

// payload_size_word: the last four bytes of the payload, at any alignment.
uint32_t kernel_size() {
  const uint8_t* p = payload_start + (payload_end - payload_start) - 4;
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

extern "C" {

[[noreturn]] void halt_with_message(const char* message) {
  put_text("\n\n");
  put_text(message);
  put_text("\n\n -- System halted");
  halt_forever();
}

[[noreturn]] void report_division_by_zero() { halt_with_message("Attempting division by 0!"); }

[[noreturn]] void report_stack_guard_failure() {
  halt_with_message("stack-protector: Kernel stack is corrupted\n");
}

[[noreturn]] void report_buffer_overflow(const char* /*routine*/) {
  halt_with_message("detected buffer overflow");
}

void decompress_payload(uint8_t* dest, uint32_t heap_start, uint32_t heap_end, uint32_t machine_type) {
  const auto dest_addr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(dest));
  payload_dest = dest_addr;
  scratch_heap_start = heap_start;
  scratch_heap_end = heap_end;
  machine_type_id = machine_type;
  put_text("Uncompressing Vorek...");
  // The size word bounds the output: an empty kernel, or one that would pass
  // the top of the address space, can only be a damaged size word.
  const uint32_t size = kernel_size();
  if (size == 0 || size > UINT32_MAX - dest_addr) halt_with_message(xz_corrupt_message);
  const int result = xz_unpack_buffer(payload_start, static_cast<size_t>(payload_end - payload_start),
                                      dest, halt_with_message, size);
  if (result != 0) halt_with_message("decompressor returned an error");
  put_text(" done, booting the kernel.\n");
}

}  // extern "C"
