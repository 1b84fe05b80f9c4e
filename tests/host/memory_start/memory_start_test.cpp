// find_memory_start over device trees compiled with dtc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>
#include <unistd.h>

#include "startup/memory_start.h"

namespace {

// Checks which RAM start find_memory_start chooses from a candidate address and a device tree.
// Source text put together by tree and memory goes through compile_dts, which stores it in a
// temporary file, runs dtc on it and collects the blob from the pipe. The expected answer is the
// candidate when a bank contains it or no usable bank exists, and otherwise the lowest usable
// bank, rounded up to 2 MiB. Separate tests cover a missing tree, a blob with a damaged tag and
// the reading of the root's cell counts.
std::vector<uint8_t> compile_dts(const std::string& body) {
  // mkstemp replaces the X characters in place, so this has to be a writable array.
  char path[] = "/tmp/memory_start_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  const std::string dts = "/dts-v1/;\n" + body;
  EXPECT_EQ(write(fd, dts.data(), dts.size()), static_cast<ssize_t>(dts.size()));
  close(fd);
  const std::string cmd = std::string(VOREK_DTC) + " -q -I dts -O dtb " + path;
  FILE* p = popen(cmd.c_str(), "r");
  std::vector<uint8_t> blob;
  // An int keeps EOF apart from the byte 0xFF, which may occur in a blob.
  int c;
  while ((c = fgetc(p)) != EOF) blob.push_back(static_cast<uint8_t>(c));
  // pclose waits for dtc to exit, so the source file is removed only after dtc has finished with
  // it.
  EXPECT_EQ(pclose(p), 0) << dts;
  unlink(path);
  return blob;
}

// A root with the given cell properties and memory nodes.
std::string tree(const std::string& root_props, const std::string& nodes) {
  // Properties come before the nodes because dtc rejects a property that follows a subnode.
  return "/ {\n" + root_props + "\n" + nodes + "\n};\n";
}

// With these counts a reg entry is two cells, address and size; with k_cells22 it is four, each
// value as a high and a low cell.
const std::string k_cells11 = "#address-cells = <1>; #size-cells = <1>;";
const std::string k_cells22 = "#address-cells = <2>; #size-cells = <2>;";

std::string memory(const std::string& name, const std::string& props) {
  return name + " { device_type = \"memory\"; " + props + " };\n";
}

struct Case {
  const char* what;
  std::string dts;
  uint32_t candidate;
  uint32_t expected;
};

}  // namespace

TEST(MemoryStart, NoTreeKeepsTheCandidate) {
  EXPECT_EQ(find_memory_start(0x40000000, nullptr), 0x40000000u);
  const uint32_t atags[] = {5, 0x54410001, 0, 0, 0};  // a boot-tag list, not a tree
  EXPECT_EQ(find_memory_start(0x10000000, atags), 0x10000000u);
}

TEST(MemoryStart, Table) {
  // Rounding: a lowest bank at 0x40100000 gives 0x40200000. Bank ends need more than 32 bits:
  // 0xC0000000 + 0x40000000 is 0x100000000, which would wrap to 0 and lose the candidate
  // 0xF8000000. A 12-byte reg with one cell each holds one 8-byte bank and 4 bytes that are
  // ignored. An empty vorek,usable-memory still takes precedence over reg, so that node offers no
  // bank.
  const Case cases[] = {
      {"candidate inside the only bank",
       tree(k_cells11, memory("memory@80000000", "reg = <0x80000000 0x40000000>;")), 0x80000000, 0x80000000},
      {"lowest bank rounded up to 2 MiB",
       tree(k_cells11, memory("memory@40100000", "reg = <0x40100000 0x20000000 0x60000000 0x10000000>;")),
       0x00000000, 0x40200000},
      {"a later bank holds the candidate",
       tree(k_cells11, memory("memory@60000000", "reg = <0x60000000 0x10000000>;") +
                           memory("memory@40000000", "reg = <0x40000000 0x10000000>;")),
       0x48000000, 0x48000000},
      {"size-0 bank ignored for containment and lowest",
       tree(k_cells11, memory("memory@0", "reg = <0x10000000 0x0 0x30000000 0x1000000>;")), 0x10000000,
       0x30000000},
      {"cell counts default to 1",
       tree("", memory("memory@20000000", "reg = <0x20000000 0x1000000>;")), 0, 0x20000000},
      {"2-byte #size-cells counts as 1",
       tree("#address-cells = <1>; #size-cells = /bits/ 16 <2>;",
            memory("memory@20000000", "reg = <0x20000000 0x1000000>;")),
       0, 0x20000000},
      {"#size-cells 3 keeps the candidate",
       tree("#address-cells = <1>; #size-cells = <3>;", memory("memory@0", "reg = <0x20000000 0 0 0x1000>;")),
       0x08000000, 0x08000000},
      {"#address-cells 0 keeps the candidate",
       tree("#address-cells = <0>; #size-cells = <1>;", memory("memory@0", "reg = <0x1000>;")), 0x08000000,
       0x08000000},
      {"bank above 4 GiB ignored, 64-bit end holds the candidate",
       tree(k_cells22, memory("memory@100000000", "reg = <0x1 0x00000000 0x0 0x40000000>;") +
                           memory("memory@80000000", "reg = <0x0 0x80000000 0x0 0x80000000>;")),
       0xF8000000, 0xF8000000},
      {"bank above 4 GiB is not the lowest",
       tree(k_cells22, memory("memory@100000000", "reg = <0x1 0x00000000 0x0 0x40000000>;") +
                           memory("memory@50000000", "reg = <0x0 0x50000000 0x0 0x1000000>;")),
       0x08000000, 0x50000000},
      {"one size cell: end at 4 GiB",
       tree(k_cells11, memory("memory@c0000000", "reg = <0xC0000000 0x40000000>;")), 0xF8000000, 0xF8000000},
      {"empty usable-memory hides reg",
       tree(k_cells11, memory("memory@40000000", "vorek,usable-memory; reg = <0x40000000 0x1000000>;")),
       0x08000000, 0x08000000},
      {"usable-memory preferred over reg",
       tree(k_cells11, memory("memory@40000000",
                              "vorek,usable-memory = <0x50000000 0x1000000>; reg = <0x40000000 0x1000000>;")),
       0x08000000, 0x50000000},
      {"12-byte reg: one bank, tail ignored",
       tree(k_cells11, memory("memory@40000000", "reg = <0x40000000 0x1000000 0x10000000>;")), 0x08000000,
       0x40000000},
      {"name alone does not make a memory node",
       tree(k_cells11, "memory@40000000 { reg = <0x40000000 0x1000000>; };\n" +
                           memory("ram@61000000", "reg = <0x61000000 0x1000000>;")),
       0x08000000, 0x61000000},
      {"root itself is examined",
       "/ { #address-cells = <1>; #size-cells = <1>; device_type = \"memory\"; reg = <0x30000000 0x100000>; };",
       0x08000000, 0x30000000},
      {"no memory node keeps the candidate", tree(k_cells11, "cpus { };\n"), 0x08000000, 0x08000000},
      {"deep memory node found",
       tree(k_cells11, "soc { a { b { " + memory("m@71000000", "reg = <0x71000000 0x100000>;") + " }; }; };\n"),
       0x08000000, 0x71000000},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> blob = compile_dts(c.dts);
    // An empty vector may have a null data pointer, which find_memory_start takes as "no tree";
    // rows that expect the candidate back would then pass without testing anything.
    ASSERT_FALSE(blob.empty()) << c.what;
    EXPECT_EQ(find_memory_start(c.candidate, blob.data()), c.expected) << c.what;
  }
}

TEST(MemoryStart, DamagedTreeEndsTheWalkWithTheBanksSeen) {
  std::vector<uint8_t> blob = compile_dts(
      tree(k_cells11, memory("memory@41100000", "reg = <0x41100000 0x1000000>;") + "junk { x = <5>; };\n" +
                          memory("memory@20000000", "reg = <0x20000000 0x1000000>;")));
  // Break the tag in front of the node name "junk": the walk stops there,
  // before the lower bank behind it.
  const uint8_t name[] = {'j', 'u', 'n', 'k', 0};
  // The name follows its four-byte big-endian tag directly, so the byte before the match is the
  // tag's low byte, 1 for a node start. Writing 7 there leaves a value that is no device tree tag.
  auto at = std::search(blob.begin(), blob.end(), std::begin(name), std::end(name));
  ASSERT_NE(at, blob.end());
  ASSERT_EQ(*(at - 1), 1);  // FDT_BEGIN_NODE
  *(at - 1) = 7;
  // The bank seen before the damage, 0x41100000, rounds up to 0x41200000. Had the walk gone on,
  // the bank at 0x20000000 would have won.
  EXPECT_EQ(find_memory_start(0x08000000, blob.data()), 0x41200000u);
}

TEST(MemoryStart, RootCellCounts) {
  const std::vector<uint8_t> blob = compile_dts(tree(k_cells22, ""));
  EXPECT_EQ(read_root_cell_count(blob.data(), "#address-cells"), 2u);
  // The root has no such property, so the default of 1 comes back.
  EXPECT_EQ(read_root_cell_count(blob.data(), "#interrupt-cells"), 1u);
}
