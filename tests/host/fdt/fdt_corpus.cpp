/*
 * Supplies the device trees for the library tests: files from a directory, random trees built from
 * a seed with libfdt's sequential writer, and damaged copies of a given tree. Generator draws its
 * choices from one random engine, so the order of draws shapes the tree. The helpers at the end
 * clear padding bytes in place and turn a tree into source text by running dtc.
 */
#include "tests/host/fdt/fdt_corpus.h"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tests/host/fdt/real_libfdt.h"

namespace fdt_test {

// Storage is rounded up to 8-byte words plus one spare, all zero: 13 bytes take (13 + 7) / 8 + 1 =
// 3 words. The size stays len even when cap is larger, so the extra room reads as zeros.
Blob::Blob(std::string n, const uint8_t* d, size_t len, size_t cap)
    : name(std::move(n)), words((std::max(len, cap) + 7) / 8 + 1, 0), size(len) {
  if (len) memcpy(data(), d, len);
}

// Assembles the value from single bytes, so p may be unaligned.
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// A directory that cannot be opened gives an empty list.
std::vector<Blob> dtc_trees() {
  std::vector<Blob> out;
  std::vector<std::string> names;
  if (DIR* dir = opendir(VOREK_FDT_TREE_DIR)) {
    while (dirent* e = readdir(dir)) {
      std::string n = e->d_name;
      if (n.size() > 4 && n.substr(n.size() - 4) == ".dtb") names.push_back(n);
    }
    closedir(dir);
  }
  // readdir gives no fixed order; sorting keeps the sequence of trees the same between runs.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::ifstream f(std::string(VOREK_FDT_TREE_DIR) + "/" + n, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    out.emplace_back(n, bytes.data(), bytes.size());
  }
  return out;
}

namespace {

// Several names are prefixes or tails of others, such as a, ab and abc, or reg and interrupt-reg,
// so a lookup that compares too little finds the wrong one.
const char* const k_pool[] = {"reg", "compatible", "status", "interrupt-reg", "#address-cells",
                              "#size-cells", "device_type", "ranges", "a", "ab", "abc", "bootargs",
                              "vorek,phandle", "phandle", "x"};

struct Generator {
  std::mt19937 rng;
  void* fdt;
  int nodes = 0;
  // Gives 0 to n - 1; n must not be 0.
  unsigned pick(unsigned n) { return static_cast<unsigned>(rng() % n); }

  std::string node_name(int i) {
    static const char* const bases[] = {"cpu", "memory", "uart", "chosen", "n", "bus", "a"};
    std::string s = bases[pick(7)];
    if (pick(3) == 0) s += std::string(pick(40), 'q');
    if (pick(2)) s += "@" + std::to_string(i * 0x1000);
    return s;
  }

  void props(bool root) {
    unsigned count = pick(root ? 8 : 6);
    std::vector<std::string> used;
    for (unsigned i = 0; i < count; ++i) {
      std::string name = pick(4) ? k_pool[pick(std::size(k_pool))] : "p" + std::to_string(rng() % 1000);
      // A repeated name is skipped, not redrawn, so a node can end up with fewer than count
      // properties.
      if (std::find(used.begin(), used.end(), name) != used.end()) continue;
      used.push_back(name);
      // One value in four has any length from 0 to 40, which brings in padding; the others are 0
      // to 4 whole cells.
      std::vector<uint8_t> value(pick(4) == 0 ? pick(41) : 4 * pick(5));
      for (auto& b : value) b = static_cast<uint8_t>(rng());
      if (name == "device_type" && pick(2)) value.assign({'m', 'e', 'm', 'o', 'r', 'y', 0});
      real::fdt_property(fdt, name.c_str(), value.data(), static_cast<int>(value.size()));
    }
  }

  void node(const std::string& name, int depth) {
    real::fdt_begin_node(fdt, name.c_str());
    ++nodes;
    // Properties are written before child nodes, as the format requires.
    props(depth == 0);
    // The limits stop a node from having children but do not end loops already running in its
    // ancestors, so the total can pass 60.
    unsigned children = depth > 6 || nodes > 60 ? 0 : pick(depth == 0 ? 6 : 4);
    std::vector<std::string> used;
    for (unsigned i = 0; i < children; ++i) {
      std::string child = node_name(nodes);
      if (std::find(used.begin(), used.end(), child) != used.end()) continue;
      used.push_back(child);
      node(child, depth + 1);
    }
    real::fdt_end_node(fdt);
  }
};

}  // namespace

Blob generated_tree(uint32_t seed) {
  std::vector<uint64_t> buf(64 * 1024 / 8);
  Generator g{std::mt19937(seed), buf.data()};
  // The sequential writer needs this order: create, reservation entries, end of the reservation
  // map, nodes, finish.
  real::fdt_create(buf.data(), 64 * 1024);
  unsigned rsv = g.pick(5);
  // The size is at least 1, because an entry of size 0 would end the map early.
  for (unsigned i = 0; i < rsv; ++i) real::fdt_add_reservemap_entry(buf.data(), uint64_t{g.rng()} << 12, 1 + g.pick(1u << 20));
  real::fdt_finish_reservemap(buf.data());
  g.node("", 0);
  // A tree that could not be finished is returned as an empty Blob.
  if (real::fdt_finish(buf.data()) != 0) return Blob();
  const uint8_t* d = reinterpret_cast<const uint8_t*>(buf.data());
  return Blob("gen" + std::to_string(seed), d, be32(d + 4));
}

// Returns copies of the tree, each with its own damage. Offsets and sizes are taken from the
// undamaged header, which must therefore be valid, and the tree must not be empty.
std::vector<Blob> mutations(const Blob& tree, std::mt19937& rng) {
  std::vector<Blob> out;
  const uint32_t total = header(tree, 1);
  const uint32_t st = header(tree, 2), str = header(tree, 3), rsv = header(tree, 4);
  const uint32_t version = header(tree, 5);
  // Headers before version 17 have no structure size, so it is taken as the distance to the
  // strings block.
  const uint32_t st_size = version >= 17 ? header(tree, 9) : str - st;
  auto variant = [&](const std::string& what) -> Blob& {
    out.emplace_back(tree.name + "/" + what, tree.data(), tree.size, tree.size + 4096);
    // The reference holds only until the next variant is added, since the vector may then move its
    // elements.
    return out.back();
  };
  auto field = [&](const std::string& what, int i, uint32_t v) { set_header(variant(what), i, v); };

  field("badmagic", 0, 0xd00dfeee);
  // The inverted magic is the one libfdt gives to a tree still being written.
  field("swmagic", 0, ~0xd00dfeedu);
  for (uint32_t v : {1u, 2u, 3u, 15u, 16u, 17u, 18u, 0x20u}) field("version" + std::to_string(v), 5, v);
  for (uint32_t v : {0x11u, 0x12u, version + 1}) field("lastcomp" + std::to_string(v), 6, v);
  for (uint32_t t : {0u, 15u, 16u, 27u, 35u, 39u, 40u, rsv + 8, st + 2, st + st_size / 2, str, total - 1})
    field("totalsize" + std::to_string(t), 1, t);
  // totalsize beyond the bytes of the tree: the rest of the buffer is zero.
  for (uint32_t extra : {4u, 64u, 4000u}) field("beyond" + std::to_string(extra), 1, total + extra);
  // The deltas are signed 64-bit, so a negative one is applied before the cast to 32 bits.
  for (int64_t d : {-8, -4, -1, 1, 4, 16}) {
    field("offstruct" + std::to_string(d), 2, static_cast<uint32_t>(st + d));
    field("offstrings" + std::to_string(d), 3, static_cast<uint32_t>(str + d));
    field("offrsv" + std::to_string(d), 4, static_cast<uint32_t>(rsv + d));
    field("sizestruct" + std::to_string(d), 9, static_cast<uint32_t>(st_size + d));
    field("sizestrings" + std::to_string(d), 8, static_cast<uint32_t>(header(tree, 8) + d));
  }
  for (uint32_t v : {0u, 36u, st, str, total, 0xfffffff0u}) field("rsvat" + std::to_string(v), 4, v);
  field("structat0", 2, 0);
  field("structhuge", 2, 0xffffff00u);
  field("sizestructhuge", 9, 0xfffffff0u);
  field("stringshuge", 3, 0xfffffff0u);
  field("sizestringshuge", 8, 0xfffffff0u);
  {  // strings block inside the structure block
    Blob& b = variant("overlap-strings");
    set_header(b, 3, st + st_size / 2);
  }
  {  // structure block overlapping the reservation block
    Blob& b = variant("overlap-rsv");
    set_header(b, 2, rsv + 8);
  }
  {  // reservation block without terminator inside the blob
    Blob& b = variant("rsv-unterminated");
    // An entry has 16 bytes and the low word of its size is at byte 12. Setting it to 1 throughout
    // leaves no zero-size entry to end the map.
    for (uint32_t at = rsv; at + 16 <= tree.size && at < st + 16; at += 16) put_be32(b.data() + at + 12, 1);
  }
  {  // first reservation entry made non-empty: the map runs on into what follows
    Blob& b = variant("rsv-overrun");
    put_be32(b.data() + rsv + 12, 0x1000);
  }
  // Damage inside the structure block: tags, lengths, names, string offsets.
  std::vector<uint32_t> tags;
  // Collects aligned words from 1 to 4. Property data with such a value is picked up too, so some
  // of the damage lands inside values.
  for (uint32_t o = 0; o + 4 <= st_size && st + o + 4 <= tree.size; o += 4) {
    uint32_t w = be32(tree.data() + st + o);
    if (w >= 1 && w <= 4) tags.push_back(o);
  }
  if (!tags.empty()) {
    for (int i = 0; i < 24; ++i) {
      uint32_t o = tags[rng() % tags.size()];
      Blob& b = variant("struct" + std::to_string(o) + "." + std::to_string(i));
      uint8_t* p = b.data() + st + o;
      // With 24 rounds each kind of damage is made three times. It ignores which tag is there, so
      // a changed "length" after a node's start overwrites its name.
      switch (i % 8) {
        case 0: put_be32(p, 9); break;  // FDT_END
        case 1: put_be32(p, 4); break;
        case 2: put_be32(p, 0x2a); break;
        case 3: put_be32(p + 4, be32(p + 4) + 1 + rng() % 64); break;   // length
        case 4: put_be32(p + 4, 0xfffffff0u + rng() % 16); break;        // huge length
        case 5: put_be32(p + 8, be32(p + 8) + 1 + rng() % 8); break;     // name offset
        case 6: put_be32(p + 8, 0x7ffffff0u + rng() % 32); break;        // name offset out of range
        case 7: memset(p + 4, 'n', std::min<size_t>(64, tree.size - (st + o + 4))); break;  // unterminated
      }
    }
  }
  for (int i = 0; i < 8; ++i) {
    Blob& b = variant("flip" + std::to_string(i));
    size_t at = rng() % tree.size;
    b.data()[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
  }
  {  // strings block without NUL terminators
    Blob& b = variant("strings-nonul");
    for (uint32_t o = str; o < total && o < tree.size; ++o)
      if (b.data()[o] == 0) b.data()[o] = 'z';
  }
  return out;
}

// Clears the padding after names and property values, so that trees differing just there become
// equal. Trees with another magic or a version below 16 are left as they are.
void zero_padding(Blob& tree) {
  uint8_t* d = tree.data();
  if (be32(d) != 0xd00dfeed || be32(d + 20) < 16) return;
  const uint32_t st = be32(d + 8);
  int offset = 0, next = 0;
  for (int guard = 0; guard < 1000000; ++guard) {
    uint32_t tag = real::fdt_next_tag(d, offset, &next);
    if (tag == 9 || next < 0) break;
    uint8_t* p = d + st + offset;
    uint32_t end = 0;
    // A property of length 5 ends at 12 + 5 = 17 and the next tag is at 20, so bytes 17 to 19 are
    // cleared. A node named "cpu" ends at 4 + 3 + 1 = 8 and has no padding.
    if (tag == 3) end = 12 + be32(p + 4);
    if (tag == 1) end = 4 + static_cast<uint32_t>(strlen(reinterpret_cast<char*>(p + 4))) + 1;
    if (tag == 1 || tag == 3)
      for (uint32_t i = end; i < static_cast<uint32_t>(next - offset); ++i) p[i] = 0;
    offset = next;
  }
}

// Returns an empty string if the temporary file cannot be made or fully written, or if dtc cannot
// be run or fails.
std::string dtc_dts(const uint8_t* tree, size_t size) {
  char path[] = "/tmp/vorek_fdt_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "";
  bool ok = write(fd, tree, size) == static_cast<ssize_t>(size);
  close(fd);
  std::string out;
  if (ok) {
    std::string cmd = std::string(VOREK_DTC) + " -q -f -I dtb -O dts " + path + " 2>/dev/null";
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char chunk[4096];
      size_t n;
      while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, n);
      int status = pclose(p);
      // A failed run may have printed part of a tree, which must not pass for a result.
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out.clear();
    }
  }
  // Reached on success and failure alike once the file exists, so none is left behind.
  unlink(path);
  return out;
}

}  // namespace fdt_test
