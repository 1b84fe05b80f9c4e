// Scratch heap, driver and fatal reports on the host, with the real decoder.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "decompress/decompress.h"
#include "decompress/driver.h"
#include "decompress/put_char.h"
#include "lib/divide.h"

extern "C" {
// The bss words; in the image the linker script defines them.
uint32_t scratch_heap_end, scratch_heap_start, payload_dest, machine_type_id;
uint32_t crc_lookup_table[256];
uint32_t scratch_alloc_count;
uint32_t scratch_alloc_next;
}

namespace {

std::string g_output;
std::jmp_buf g_halt;

// 32-bit addresses must round-trip: the heap lives below 4 GiB.
uint8_t* low_memory(size_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  EXPECT_NE(p, MAP_FAILED);
  return static_cast<uint8_t*>(p);
}

uint32_t addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

struct HeapTest : ::testing::Test {
  static constexpr uint32_t k_heap = 0x10000;
  uint8_t* heap = nullptr;
  uint32_t start = 0;
  void SetUp() override {
    heap = low_memory(2 * k_heap);
    start = addr(heap);
    scratch_heap_start = start;
    scratch_heap_end = start + k_heap;
    scratch_alloc_next = 0;
    scratch_alloc_count = 0;
    g_output.clear();
  }
  void TearDown() override { munmap(heap, 2 * k_heap); }
};

}  // namespace

extern "C" void put_char(uint8_t c) { g_output.push_back(static_cast<char>(c)); }
extern "C" void host_halt() { std::longjmp(g_halt, 1); }

TEST_F(HeapTest, NegativeRequestChangesNothing) {
  EXPECT_EQ(scratch_alloc(-1), nullptr);
  EXPECT_EQ(scratch_alloc_next, 0u);
  EXPECT_EQ(scratch_alloc_count, 0u);
}

TEST_F(HeapTest, BlocksAreFourByteAlignedAndCounted) {
  scratch_heap_start = start + 1;  // lazy start, rounded up on the first request
  EXPECT_EQ(addr(scratch_alloc(0)), start + 4);
  EXPECT_EQ(scratch_alloc_count, 1u);
  EXPECT_EQ(addr(scratch_alloc(1)), start + 4);  // a 0-byte block takes no room
  EXPECT_EQ(addr(scratch_alloc(1)), start + 8);
  EXPECT_EQ(scratch_alloc_count, 3u);
}

TEST_F(HeapTest, LastByteOfTheHeapIsNeverHandedOut) {
  EXPECT_NE(scratch_alloc(0xFFFF), nullptr);
  SetUp();
  EXPECT_EQ(scratch_alloc(0x10000), nullptr);
  // The failed request stays consumed: later requests fail too.
  EXPECT_EQ(scratch_alloc_next, start + 0x10000);
  EXPECT_EQ(scratch_alloc(4), nullptr);
  EXPECT_EQ(scratch_alloc_count, 0u);
}

TEST_F(HeapTest, EndOfZeroMeansNoLimit) {
  scratch_heap_end = 0;
  EXPECT_NE(scratch_alloc(0x7FFFFFF0 - static_cast<int32_t>(start & 0x3FFFFFFF)), nullptr);
  EXPECT_NE(scratch_alloc(16), nullptr);
}

TEST_F(HeapTest, ABlockPastTheTopOfTheAddressSpaceFailsAndSoDoLaterOnes) {
  // Addresses only: the allocator never touches its blocks.
  struct Case { uint32_t start, end; int32_t size; bool fits; };
  const Case cases[] = {
      {0xFFFF0000, 0xFFFFFFF0, 0x7FFFFFFF, false},  // the end would wrap below the heap end
      {0xFFFFFF00, 0, 0x100, false},                // no limit: the top of memory is the end
      {0xFFFFFF00, 0, 0xFF, true},                  // leaves only the last byte of memory
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    scratch_heap_start = c.start;
    scratch_heap_end = c.end;
    scratch_alloc_next = 0;
    scratch_alloc_count = 0;
    void* first = scratch_alloc(c.size);
    EXPECT_EQ(first != nullptr, c.fits);
    EXPECT_EQ(scratch_alloc_count, c.fits ? 1u : 0u);
    // Whatever the first did, nothing is left above it: a next block would overlap or wrap.
    EXPECT_EQ(scratch_alloc(4), nullptr);
    EXPECT_EQ(scratch_alloc(0), nullptr);
  }
}

TEST_F(HeapTest, MemoryReturnsOnlyWhenTheLastBlockIsFreed) {
  void* a = scratch_alloc(100);
  void* b = scratch_alloc(200);
  void* c = scratch_alloc(300);
  const uint32_t after = scratch_alloc_next;
  scratch_free(c);
  scratch_free(b);
  EXPECT_EQ(scratch_alloc_next, after);
  scratch_free(a);
  EXPECT_EQ(scratch_alloc_next, start);
  EXPECT_EQ(scratch_alloc_count, 0u);
  EXPECT_EQ(scratch_alloc(8), a);
}

namespace {

// True when the driver halted (its text is in g_output).
bool driver_halts(uint8_t* out, uint32_t heap_start, uint32_t heap_end) {
  if (setjmp(g_halt)) return true;
  decompress_payload(out, heap_start, heap_end, 0);
  return false;
}

std::vector<uint8_t> raw_kernel() {
  std::ifstream f(DRIVER_PAYLOAD_RAW, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// payload_size_word: the last four bytes of the payload, little-endian.
void set_size_word(uint32_t size) {
  auto* p = const_cast<uint8_t*>(payload_end) - 4;
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(size >> (8 * i));
}

}  // namespace

TEST_F(HeapTest, DriverUnpacksThePayloadAndReleasesTheHeap) {
  const std::vector<uint8_t> raw = raw_kernel();
  ASSERT_FALSE(raw.empty());
  uint8_t* out = low_memory(raw.size() + 64);
  memset(out, 0xEE, raw.size() + 64);
  if (setjmp(g_halt)) FAIL() << "halted: " << g_output;
  decompress_payload(out, start, start + k_heap, 0x12345678);
  EXPECT_TRUE(std::equal(raw.begin(), raw.end(), out));
  EXPECT_EQ(out[raw.size()], 0xEE) << "wrote past the kernel";
  EXPECT_EQ(g_output, "Uncompressing Vorek... done, booting the kernel.\n");
  EXPECT_EQ(payload_dest, addr(out));
  EXPECT_EQ(machine_type_id, 0x12345678u);
  EXPECT_EQ(scratch_heap_start, start);
  EXPECT_EQ(scratch_heap_end, start + k_heap);
  EXPECT_EQ(scratch_alloc_count, 0u);
  EXPECT_EQ(scratch_alloc_next, start);
  EXPECT_EQ(crc_lookup_table[1], 0x77073096u);
  EXPECT_EQ(crc_lookup_table[255], 0x2D02EF8Du);
  munmap(out, raw.size() + 64);
}

TEST_F(HeapTest, DriverHaltsWhenTheSizeWordDisagreesWithTheStream) {
  const std::vector<uint8_t> raw = raw_kernel();
  const auto n = static_cast<uint32_t>(raw.size());
  const size_t room = n + 64;
  uint8_t* out = low_memory(room);
  // written: how many bytes the decoder may have written before it halts.
  struct Case { const char* what; uint32_t size; uint32_t written; };
  const Case cases[] = {
      {"zero", 0, 0},
      {"0x100", 0x100, 0x100},
      {"half", n / 2, n / 2},
      {"one short", n - 1, n - 1},
      {"one more than the stream holds", n + 1, n},
      {"ends at the top of the address space", 0u - addr(out), 0},
      {"wraps past it", 0xFFFFFFFF, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    memset(out, 0xEE, room);
    g_output.clear();
    set_size_word(c.size);
    EXPECT_TRUE(driver_halts(out, start, start + k_heap));
    EXPECT_EQ(g_output, "Uncompressing Vorek...\n\nXZ-compressed data is corrupt\n\n -- System halted");
    // The size word bounds the output: a stream that is longer stops at it.
    for (size_t i = c.written; i < room; ++i)
      if (out[i] != 0xEE) {
        ADD_FAILURE() << "byte " << i << " written";
        break;
      }
  }
  set_size_word(n);
  munmap(out, room);
}

TEST_F(HeapTest, DriverHaltsWhenTheHeapCannotHoldTheDecoder) {
  uint8_t* out = low_memory(1 << 20);  // a 32-bit destination, as the size-word check sees it
  EXPECT_TRUE(driver_halts(out, start, start + 256));
  EXPECT_EQ(g_output, "Uncompressing Vorek...\n\nXZ decompressor ran out of memory\n\n -- System halted");
  munmap(out, 1 << 20);
}

TEST(FatalReports, EachHaltsWithItsText) {
  struct Case { void (*report)(); const char* text; };
  const Case cases[] = {
      {[] { report_division_by_zero(); }, "Attempting division by 0!"},
      {[] { uint32_t r; udivmod32(7, 0, &r); }, "Attempting division by 0!"},
      {[] { uint64_t r; udivmod64(7, 0, &r); }, "Attempting division by 0!"},
      {[] { report_stack_guard_failure(); }, "stack-protector: Kernel stack is corrupted\n"},
      {[] { report_buffer_overflow("strnlen"); }, "detected buffer overflow"},
  };
  for (const Case& c : cases) {
    g_output.clear();
    if (setjmp(g_halt) == 0) {
      c.report();
      ADD_FAILURE() << "returned: " << c.text;
    }
    EXPECT_EQ(g_output, std::string("\n\n") + c.text + "\n\n -- System halted");
  }
}

TEST(Division, MatchesNativeDivision) {
  const uint64_t values[] = {0, 1, 2, 3, 7, 10, 0xFF, 0x1000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                             0x100000000ull, 0x123456789ABCDEFull, 0x8000000000000000ull, ~0ull};
  for (uint64_t n : values)
    for (uint64_t d : values) {
      if (d == 0) continue;
      uint64_t r64;
      EXPECT_EQ(udivmod64(n, d, &r64), n / d) << n << "/" << d;
      EXPECT_EQ(r64, n % d);
      const auto n32 = static_cast<uint32_t>(n), d32 = static_cast<uint32_t>(d);
      if (d32 == 0) continue;
      uint32_t r32;
      EXPECT_EQ(udivmod32(n32, d32, &r32), n32 / d32);
      EXPECT_EQ(r32, n32 % d32);
    }
}
