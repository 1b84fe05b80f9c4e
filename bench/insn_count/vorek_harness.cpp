// The image's XZ decoder as a qemu-arm user-mode program, for counting its
// instructions and for the differential test of the Arm build: built from
// the same sources with the image's flags, no C library, Linux system calls
// only.
//   vorek_harness verify <in.xz> <size>   decode and write the output to stdout
//   vorek_harness count <in.xz> <size>    decode only
//   vorek_harness skip <in.xz> <size>     everything but the decode (the baseline)
//   vorek_harness list <list>             every file named in <list> (one a line) in every
//                                         mode, a line each (tests/host/xz/xz_stream_record.h)
#include <cstddef>
#include <cstdint>

#include "decompress/decompress.h"
#include "tests/host/xz/xz_stream_record.h"
#include "tests/target/lib/user_mode.h"

namespace {

constexpr uint32_t heap_size = xz_record::whole_heap_size;  // the image's scratch heap
constexpr uint32_t in_capacity = 16u << 20;
constexpr uint32_t out_capacity = 64u << 20;

constexpr uint32_t list_capacity = 8u << 20;
static_assert(in_capacity >= xz_record::input_max && out_capacity >= xz_record::output_cap);

alignas(8) uint8_t heap[heap_size];
alignas(8) uint8_t multi_heap[xz_record::multi_heap_size];
uint8_t in_buf[in_capacity];
uint8_t out_buf[out_capacity];
char list_buf[list_capacity];

using user_mode::exit_with;
using user_mode::sys3;
using user_mode::sys_close;
using user_mode::sys_open;
using user_mode::sys_read;
using user_mode::sys_write;

uint32_t length(const char* s) {
  uint32_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

[[noreturn]] void fail(const char* message) {
  sys3(sys_write, 2, reinterpret_cast<uintptr_t>(message), length(message));
  sys3(sys_write, 2, reinterpret_cast<uintptr_t>("\n"), 1);
  exit_with(2);
}

bool same(const char* a, const char* b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}

uint32_t decimal(const char* s) {
  uint32_t v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) v = v * 10 + static_cast<uint32_t>(*s - '0');
  return v;
}

void report_error(const char* message) { fail(message); }

uint32_t address(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// The file's bytes into `buf`; fails when it holds `capacity` bytes or more.
uint32_t read_file(const char* path, void* buf, uint32_t capacity) {
  const int32_t fd = sys3(sys_open, address(path), 0, 0);
  if (fd < 0) fail("cannot open the input");
  uint32_t size = 0;
  for (;;) {
    const int32_t n =
        sys3(sys_read, static_cast<uint32_t>(fd), address(static_cast<uint8_t*>(buf) + size), capacity - size);
    if (n < 0) fail("cannot read the input");
    if (n == 0) break;
    size += static_cast<uint32_t>(n);
    if (size == capacity) fail("input too large");
  }
  sys3(sys_close, static_cast<uint32_t>(fd), 0, 0);
  return size;
}

void write_all(const void* data, uint32_t size) {
  for (uint32_t done = 0; done < size;) {
    const int32_t n = sys3(sys_write, 1, address(static_cast<const uint8_t*>(data) + done), size - done);
    if (n <= 0) fail("cannot write the output");
    done += static_cast<uint32_t>(n);
  }
}

// The image's heap for the whole-buffer mode, a larger one for the dictionaries.
void reset_heap(uint32_t size) {
  scratch_heap_start = address(size <= heap_size ? heap : multi_heap);
  scratch_heap_end = scratch_heap_start + size;
  scratch_alloc_next = 0;
  scratch_alloc_count = 0;
}

[[noreturn]] void decode_list(const char* list_path) {
  crc32_build_table(crc_lookup_table);
  const uint32_t n = read_file(list_path, list_buf, list_capacity);
  char line[xz_record::line_max];
  for (uint32_t at = 0; at < n;) {
    char* path = list_buf + at;
    while (at < n && list_buf[at] != '\n') ++at;
    if (at == n) fail("list does not end with a newline");
    list_buf[at++] = 0;
    const uint32_t size = read_file(path, in_buf, xz_record::input_max);
    write_all(line, static_cast<uint32_t>(xz_record::record_stream(in_buf, size, out_buf, reset_heap, line) - line));
  }
  exit_with(0);
}

}  // namespace

extern "C" {

uint32_t scratch_heap_start;
uint32_t scratch_heap_end;
uint32_t scratch_alloc_next;
uint32_t scratch_alloc_count;
uint32_t payload_dest;
uint32_t machine_type_id;
uint32_t crc_lookup_table[256];

[[noreturn]] void halt_with_message(const char* message) { fail(message); }
[[noreturn]] void report_division_by_zero() { fail("division by 0"); }

[[noreturn]] void harness_main(const uint32_t* sp) {
  const uint32_t argc = sp[0];
  const char* const* argv = reinterpret_cast<const char* const*>(sp + 1);
  if (argc == 3 && same(argv[1], "list")) decode_list(argv[2]);
  if (argc != 4) fail("usage: vorek_harness verify|count|skip <in.xz> <size> | list <list>");
  const uint32_t size = decimal(argv[3]);
  if (size > out_capacity) fail("output too large");
  const uint32_t in_size = read_file(argv[2], in_buf, in_capacity);
  scratch_heap_start = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(heap));
  scratch_heap_end = scratch_heap_start + heap_size;
  payload_dest = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(out_buf));
  if (!same(argv[1], "skip")) {
    if (xz_unpack_buffer(in_buf, in_size, out_buf, report_error) != 0) fail("decode failed");
  }
  if (same(argv[1], "verify")) write_all(out_buf, size);
  exit_with(0);
}

}  // extern "C"

USER_MODE_ENTRY(harness_main);
