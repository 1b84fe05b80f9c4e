// The runtime map built from the final memory map: virtual addresses, copies
// and the bound of the collection buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "efi_stub/fdt_handoff.h"
#include "tests/host/efi/efi_fixture.h"

namespace {

constexpr uint64_t runtime_attr = uint64_t(1) << 63;

struct desc_spec {
  uint32_t type;
  uint64_t phys;
  uint64_t pages;
  uint64_t attribute;
};

// A map laid out with the given stride; bytes beyond the record are marked so
// that copies of whole descriptors show.
std::vector<uint8_t> make_map(const std::vector<desc_spec>& specs, size_t stride) {
  std::vector<uint8_t> map(specs.size() * stride, 0xC3);
  for (size_t i = 0; i < specs.size(); ++i) {
    EFI_MEMORY_DESCRIPTOR d = {specs[i].type, specs[i].phys, 0x1234, specs[i].pages, specs[i].attribute};
    std::memcpy(&map[i * stride], &d, sizeof d);
  }
  return map;
}

EFI_MEMORY_DESCRIPTOR desc_at(const std::vector<uint8_t>& map, size_t stride, size_t i) {
  EFI_MEMORY_DESCRIPTOR d;
  std::memcpy(&d, &map[i * stride], sizeof d);
  return d;
}

class RuntimeMap : public efi_test {};

// Four runtime regions between plain ones: 2 MiB rounding only for a 2 MiB
// aligned region of at least 2 MiB, 64 KiB otherwise, offsets kept.
TEST_F(RuntimeMap, WorkedExampleAtEveryStride) {
  for (size_t stride : {size_t(40), size_t(48), size_t(52), size_t(64)}) {
    SCOPED_TRACE(stride);
    std::vector<uint8_t> map = make_map({{EfiConventionalMemory, 0x40000000, 0x100, 0},
                                         {EfiRuntimeServicesCode, 0x8F000000, 0x200, runtime_attr},
                                         {EfiRuntimeServicesData, 0x8FF53000, 3, runtime_attr | 0xF},
                                         {EfiLoaderData, 0x8FF56000, 1, 0xF},
                                         {EfiMemoryMappedIO, 0x90000000, 1, runtime_attr},
                                         {EfiRuntimeServicesData, 0x9A1F0000, 0x230, runtime_attr}},
                                        stride);
    std::vector<uint8_t> out(8 * stride, 0);
    uint32_t count = 99;
    build_runtime_map(map.data(), map.size(), stride, out.data(), out.size(), &count);
    ASSERT_EQ(count, 4u);
    const uint64_t expected_virt[] = {0x20000000, 0x20203000, 0x20210000, 0x20220000};
    const size_t runtime_index[] = {1, 2, 4, 5};
    for (int i = 0; i < 4; ++i) {
      const EFI_MEMORY_DESCRIPTOR in_map = desc_at(map, stride, runtime_index[i]);
      EXPECT_EQ(in_map.VirtualStart, expected_virt[i]) << i;
      // The copy is the whole descriptor, stride bytes.
      EXPECT_EQ(0, std::memcmp(&out[i * stride], &map[runtime_index[i] * stride], stride)) << i;
    }
    EXPECT_EQ(desc_at(map, stride, 0).VirtualStart, 0x1234u);  // not runtime: untouched
    EXPECT_EQ(desc_at(map, stride, 3).VirtualStart, 0x1234u);
    EXPECT_EQ(runtime_virt_base, 0x20000000u);  // read, never written
  }
}

TEST_F(RuntimeMap, RandomisedBaseRoundsUp) {
  runtime_virt_base = 0x200003F8;
  std::vector<uint8_t> map = make_map({{EfiRuntimeServicesCode, 0x8F000000, 0x200, runtime_attr},
                                       {EfiRuntimeServicesData, 0x8FF53000, 3, runtime_attr}},
                                      48);
  std::vector<uint8_t> out(2 * 48);
  uint32_t count = 0;
  build_runtime_map(map.data(), map.size(), 48, out.data(), out.size(), &count);
  EXPECT_EQ(desc_at(map, 48, 0).VirtualStart, 0x20200000u);
  EXPECT_EQ(desc_at(map, 48, 1).VirtualStart, 0x20403000u);
}

// One-to-one: with the non-executable-data flag every region is copied with
// VirtualStart = PhysicalStart; with novamap nothing is copied at all.
TEST_F(RuntimeMap, OneToOneAndNoVirtualMap) {
  struct row {
    uint8_t nx, novamap;
    uint32_t expected_count;
  };
  for (const row r : {row{1, 0, 2}, row{0, 1, 0}, row{1, 1, 0}}) {
    SCOPED_TRACE(testing::Message() << "nx " << int(r.nx) << " novamap " << int(r.novamap));
    pe_data_nx_flag = r.nx;
    opt_novamap = r.novamap;
    std::vector<uint8_t> map = make_map({{EfiRuntimeServicesCode, 0x8F000000, 0x200, runtime_attr},
                                         {EfiConventionalMemory, 0x90000000, 0x10, 0},
                                         {EfiRuntimeServicesData, 0x9A1F0000, 0x230, runtime_attr}},
                                        48);
    std::vector<uint8_t> out(4 * 48, 0);
    uint32_t count = 99;
    build_runtime_map(map.data(), map.size(), 48, out.data(), out.size(), &count);
    EXPECT_EQ(count, r.expected_count);
    EXPECT_EQ(desc_at(map, 48, 0).VirtualStart, 0x8F000000u);
    EXPECT_EQ(desc_at(map, 48, 2).VirtualStart, 0x9A1F0000u);
    EXPECT_EQ(desc_at(map, 48, 1).VirtualStart, 0x1234u);
    if (r.expected_count) EXPECT_EQ(desc_at(out, 48, 1).VirtualStart, 0x9A1F0000u);
    else EXPECT_EQ(out, std::vector<uint8_t>(4 * 48, 0));
  }
}

// More runtime regions than the buffer holds: copies stop at its end, the
// count goes on (the caller sees count x size above the capacity).
TEST_F(RuntimeMap, CopiesStopAtTheCapacity) {
  std::vector<desc_spec> specs;
  for (int i = 0; i < 6; ++i) specs.push_back({EfiRuntimeServicesData, 0x90000000u + i * 0x100000u, 1, runtime_attr});
  std::vector<uint8_t> map = make_map(specs, 48);
  for (uint32_t capacity : {0u, 47u, 48u, 3 * 48u + 47u, 6 * 48u}) {
    SCOPED_TRACE(capacity);
    std::vector<uint8_t> out(capacity + 64, 0x5A);
    uint32_t count = 0;
    build_runtime_map(map.data(), map.size(), 48, out.data(), capacity, &count);
    EXPECT_EQ(count, 6u);
    const uint32_t copied = capacity / 48;
    for (uint32_t i = 0; i < copied; ++i) {
      EXPECT_EQ(desc_at(out, 48, i).PhysicalStart, 0x90000000u + i * 0x100000u);
    }
    for (size_t b = copied * 48; b < out.size(); ++b) ASSERT_EQ(out[b], 0x5A) << "written past the copies at " << b;
  }
}

// A map whose stride is shorter than a descriptor (0 would never advance) has
// nothing this routine can read.
TEST_F(RuntimeMap, StrideShorterThanADescriptor) {
  std::vector<uint8_t> map = make_map({{EfiRuntimeServicesCode, 0x8F000000, 0x200, runtime_attr}}, 40);
  std::vector<uint8_t> out(4 * 48, 0);
  for (UINTN stride : {UINTN(0), UINTN(8), UINTN(39)}) {
    uint32_t count = 7;
    build_runtime_map(map.data(), map.size(), stride, out.data(), out.size(), &count);
    EXPECT_EQ(count, 0u);
  }
  EXPECT_EQ(desc_at(map, 40, 0).VirtualStart, 0x1234u);
}

}  // namespace
