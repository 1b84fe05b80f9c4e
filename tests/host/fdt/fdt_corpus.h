// Test trees: dtc-compiled sources, trees generated through Debian's libfdt and
// damaged variants of both, plus byte-level helpers shared by the tests.
#pragma once
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace fdt_test {

// An 8-aligned byte buffer (libfdt rejects unaligned trees).
struct Blob {
  std::string name;
  std::vector<uint64_t> words;
  size_t size = 0;

  Blob() = default;
  Blob(std::string n, const uint8_t* data, size_t len, size_t capacity = 0);
  uint8_t* data() { return reinterpret_cast<uint8_t*>(words.data()); }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(words.data()); }
  size_t capacity() const { return words.size() * 8; }
};

uint32_t be32(const uint8_t* p);
void put_be32(uint8_t* p, uint32_t v);

// Header word i (0 magic, 1 totalsize, 2 off_dt_struct, 3 off_dt_strings,
// 4 off_mem_rsvmap, 5 version, 6 last_comp_version, 7 boot_cpuid, 8 size_dt_strings,
// 9 size_dt_struct).
inline uint32_t header(const Blob& b, int i) { return be32(b.data() + 4 * i); }
inline void set_header(Blob& b, int i, uint32_t v) { put_be32(b.data() + 4 * i, v); }

// Every tree compiled from trees/*.dts at build time, in each blob version.
std::vector<Blob> dtc_trees();
// Trees built through libfdt's sequential-write API from a seed: random shapes,
// names with unit addresses, value lengths 0..40, reservation entries.
Blob generated_tree(uint32_t seed);
// Damaged variants of a sound tree: header fields, truncation, bad tags, lengths and
// string offsets, overlapping blocks, totalsize beyond the bytes given.
std::vector<Blob> mutations(const Blob& tree, std::mt19937& rng);

// Zero the padding after every property value and node name of a version-17 tree
// that libfdt reads (libfdt leaves stale bytes there on edits; ours writes zeros).
void zero_padding(Blob& tree);

// The tree in dts form as dtc prints it, or "" when dtc rejects it.
std::string dtc_dts(const uint8_t* tree, size_t size);

}  // namespace fdt_test
