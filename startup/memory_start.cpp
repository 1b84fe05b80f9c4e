// Confirms the guessed memory start from the tree's memory nodes, or moves it
// to the lowest bank rounded up to 2 MiB. Only reads the tree.
#include "startup/memory_start.h"

#include "lib/fdt/libfdt.h"
#include "lib/string_routines.h"

namespace {

constexpr uint32_t k_fdt_magic_be = 0xD00DFEED;
constexpr uint32_t k_bank_align = 0x200000;

// Reads a big-endian word byte by byte, so neither the CPU's byte order nor the alignment of p
// matters.
uint32_t be32_at(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

extern "C" {

// Gives 1 when the root node or the property is missing or the value is shorter than one cell.
uint32_t read_root_cell_count(const void* tree, const char* name) {
  const int root = fdt_path_offset(tree, "/");
  if (root < 0) return 1;
  int len = 0;
  auto* value = static_cast<const uint8_t*>(fdt_getprop(tree, root, name, &len));
  if (!value || len < 4) return 1;
  return be32_at(value);
}

uint32_t find_memory_start(uint32_t candidate, const void* tree) {
  if (!tree || be32_at(static_cast<const uint8_t*>(tree)) != k_fdt_magic_be) return candidate;
  const uint32_t addr_cells = read_root_cell_count(tree, "#address-cells");
  const uint32_t size_cells = read_root_cell_count(tree, "#size-cells");
  if (addr_cells < 1 || addr_cells > 2 || size_cells < 1 || size_cells > 2) return candidate;
  const uint32_t bank_cells = addr_cells + size_cells;

  bool have_lowest = false;
  uint32_t lowest = 0;
  for (int node = fdt_next_node(tree, -1, nullptr); node >= 0; node = fdt_next_node(tree, node, nullptr)) {
    auto* type = static_cast<const char*>(fdt_getprop(tree, node, "device_type", nullptr));
    if (!type || VOREK_LIB(strcmp)(type, "memory") != 0) continue;
    int len = 0;
    // Where present, this property replaces reg for the node, even if it holds no whole bank.
    auto* banks = static_cast<const uint8_t*>(fdt_getprop(tree, node, "vorek,usable-memory", &len));
    if (!banks) banks = static_cast<const uint8_t*>(fdt_getprop(tree, node, "reg", &len));
    if (!banks || len < 0) continue;
    const uint32_t cells = static_cast<uint32_t>(len) / 4;
    // An incomplete bank at the end of the property is ignored.
    for (uint32_t at = 0; at + bank_cells <= cells; at += bank_cells) {
      const uint8_t* bank = banks + at * 4;
      const uint8_t* size_at = bank + addr_cells * 4;
      uint64_t size = be32_at(size_at);
      if (size_cells == 2) size = (size << 32) | be32_at(size_at + 4);
      if (size == 0) continue;
      // A nonzero high word puts the bank at or above 4 GiB, out of reach of a 32-bit start.
      if (addr_cells == 2 && be32_at(bank) != 0) continue;
      const uint32_t base = be32_at(bank + (addr_cells - 1) * 4);
      // The sum is 64 bits wide: base 0x80000000 with size 0x80000000 ends at 0x100000000, which
      // would wrap to 0 in 32 bits.
      if (base <= candidate && uint64_t{candidate} < uint64_t{base} + size) return candidate;
      if (!have_lowest || base < lowest) {
        lowest = base;
        have_lowest = true;
      }
    }
  }
  if (!have_lowest) return candidate;
  // Rounds up: 0x60100000 becomes 0x60200000, and an aligned start stays as it is.
  return (lowest + (k_bank_align - 1)) & ~(k_bank_align - 1);
}

}  // extern "C"
