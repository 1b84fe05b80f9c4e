// Read calls against Debian's libfdt: dtc-made, generated and damaged trees.
#define VOREK_FDT_NO_USING
#include <gtest/gtest.h>

#include "lib/fdt/libfdt.h"
#include "tests/host/fdt/fdt_compare.h"
#include "tests/host/fdt/real_libfdt.h"

namespace fdt_test {
namespace {

// Differences gather in one list and are reported once per tree. The check does not stop the test,
// so the remaining trees still run.
void expect_reads_match(const Blob& tree, int max_offsets = 4096, size_t limit = 48) {
  Mismatches m;
  compare_reads(tree, m, max_offsets, limit);
  EXPECT_TRUE(m.items.empty()) << tree.name << "\n" << m.text();
}

TEST(FdtReadDiff, DtcTrees) {
  auto trees = dtc_trees();
  // Without a minimum count, a missing set of compiled trees would let the loop pass without
  // comparing anything.
  ASSERT_GE(trees.size(), 24u);
  for (const auto& t : trees) {
    // Two libraries that both reject a tree would also agree, so libfdt must accept it first.
    ASSERT_EQ(real::fdt_check_header(t.data()), 0) << t.name;
    expect_reads_match(t);
  }
}

TEST(FdtReadDiff, GeneratedTrees) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    Blob t = generated_tree(seed);
    ASSERT_GT(t.size, 0u);
    expect_reads_match(t);
  }
}

TEST(FdtReadDiff, DamagedTrees) {
  std::mt19937 rng(1234);
  std::vector<Blob> bases = dtc_trees();
  for (uint32_t seed = 100; seed < 110; ++seed) bases.push_back(generated_tree(seed));
  size_t count = 0;
  for (const auto& base : bases)
    for (const auto& t : mutations(base, rng)) {
      // Smaller bounds than the defaults, as this runs over thousands of variants.
      expect_reads_match(t, 256, 10);
      ++count;
    }
  EXPECT_GT(count, 2000u);
}

TEST(FdtReadDiff, UnalignedTreeIsRejectedAlike) {
  Blob t = dtc_trees().front();
  // Two extra words leave room for the shift: 100 bytes give 14 words, or 112 bytes, and the copy
  // ends at 104.
  std::vector<uint64_t> buf(t.size / 8 + 2);
  uint8_t* shifted = reinterpret_cast<uint8_t*>(buf.data()) + 4;
  memcpy(shifted, t.data(), t.size);
  EXPECT_EQ(vorek_fdt::fdt_check_header(shifted), -FDT_ERR_ALIGNMENT);
  EXPECT_EQ(real::fdt_check_header(shifted), -FDT_ERR_ALIGNMENT);
  EXPECT_EQ(vorek_fdt::fdt_path_offset(shifted, "/"), real::fdt_path_offset(shifted, "/"));
  EXPECT_EQ(vorek_fdt::fdt_next_node(shifted, -1, nullptr), real::fdt_next_node(shifted, -1, nullptr));
  int rl, ol;
  // Both libraries read the same buffer, so the returned pointers can be compared directly.
  EXPECT_EQ(vorek_fdt::fdt_getprop(shifted, 0, "model", &ol), real::fdt_getprop(shifted, 0, "model", &rl));
  EXPECT_EQ(ol, rl);
}

}  // namespace
}  // namespace fdt_test
