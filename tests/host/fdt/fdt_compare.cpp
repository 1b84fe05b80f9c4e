/*
 * Makes the same read calls through libfdt and through our library on one tree and records each
 * differing result in a Mismatches object. compare_reads first sets aside trees whose lengths make
 * libfdt wrap and checks those for soundness alone. Other trees go through the header, the
 * reservation block, a sweep over offsets and a full walk, and then lookups by name. The names and
 * paths for the lookups come from tree_names, which reads through libfdt.
 */
#define VOREK_FDT_NO_USING
#include "tests/host/fdt/fdt_compare.h"

#include <algorithm>
#include <cstring>

#include "lib/fdt/libfdt.h"
#include "tests/host/fdt/real_libfdt.h"

namespace fdt_test {
namespace ours = vorek_fdt;

namespace {

// Turns a returned pointer into an offset that can be printed in a mismatch; null becomes -1.
long rel(const void* p, const void* base) {
  return p ? static_cast<const uint8_t*>(p) - static_cast<const uint8_t*>(base) : -1;
}

template <typename A, typename B>
void expect_same(Mismatches& m, const std::string& what, const A& real_value, const B& our_value) {
  if (!(real_value == our_value))
    m.add(what + ": libfdt " + std::to_string(real_value) + ", ours " + std::to_string(our_value));
}

}  // namespace

// The limit applies separately to nodes and to property names. Names are kept once, but each node
// keeps its own path.
TreeNames tree_names(const uint8_t* d, size_t limit) {
  TreeNames t;
  std::vector<std::string> stack;
  int depth = 0;
  for (int off = real::fdt_next_node(d, -1, &depth); off >= 0 && t.nodes.size() < limit;
       off = real::fdt_next_node(d, off, &depth)) {
    // A damaged tree can bring the depth below 1, and depth - 1 would then turn into a huge size
    // in the resize below.
    if (depth < 1) break;
    int len;
    const char* name = real::fdt_get_name(d, off, &len);
    std::string n = name ? std::string(name, static_cast<size_t>(len)) : "?";
    // Keeps the ancestors and drops the rest. After /soc/uart at depth 3, a node "memory" at depth
    // 2 cuts the stack to the root's entry, giving /memory.
    stack.resize(static_cast<size_t>(depth - 1));
    stack.push_back(n);
    std::string path;
    // Entry 0 is the root's own name, which is no part of a path.
    for (size_t i = 1; i < stack.size(); ++i) path += "/" + stack[i];
    t.nodes.push_back(off);
    t.paths.push_back(path.empty() ? "/" : path);
    if (std::find(t.node_names.begin(), t.node_names.end(), n) == t.node_names.end()) t.node_names.push_back(n);
  }
  int offset = 0, next = 0;
  // The fixed number of steps ends the loop even if a damaged tree leads the tags in a circle.
  for (int i = 0; i < 20000 && t.prop_names.size() < limit; ++i) {
    uint32_t tag = real::fdt_next_tag(d, offset, &next);
    if (tag == FDT_END || next < 0) break;
    if (tag == FDT_PROP) {
      int len;
      // The word at byte 8 of the blob is the structure block's offset. In a property, the word at
      // byte 8 is the name's offset, after tag and length.
      const uint8_t* prop = d + be32(d + 8) + offset;
      const char* s = real::fdt_get_string(d, static_cast<int>(be32(prop + 8)), &len);
      if (s) {
        std::string n(s, static_cast<size_t>(len));
        if (std::find(t.prop_names.begin(), t.prop_names.end(), n) == t.prop_names.end()) t.prop_names.push_back(n);
      }
    }
    offset = next;
  }
  return t;
}

// A property length that makes libfdt's 32-bit tag arithmetic wrap: libfdt then steps
// backwards and getprop hands out a negative length with a pointer. Ours reports
// FDT_ERR_BADSTRUCTURE for that tag.
bool has_wrapping_length(const Blob& b) {
  const uint8_t* d = b.data();
  uint64_t st = be32(d + 8);
  // Goes byte by byte because the comparison also reads at unaligned offsets. The sums are 64-bit
  // so they cannot wrap themselves: offset 16 with length 0xfffffff0 gives 16 + 12 + 0xfffffff0 =
  // 0x10000000c, which is reported.
  for (uint64_t o = 0; st + o + 8 <= b.capacity(); ++o)
    if (be32(d + st + o) == FDT_PROP && o + 12 + be32(d + st + o + 4) >= (uint64_t{1} << 32)) return true;
  return false;
}

// What ours guarantees on any tree: tags move forward, values lie inside the blob.
void check_sound_reads(const Blob& b, Mismatches& m, int max_offsets) {
  const uint8_t* d = b.data();
  for (int off = 0; off < max_offsets; ++off) {
    int next;
    uint32_t tag = ours::fdt_next_tag(d, off, &next);
    if (tag != FDT_END && next <= off) m.add("next_tag went back @" + std::to_string(off));
    int len;
    const uint8_t* p = static_cast<const uint8_t*>(ours::fdt_getprop(d, off, "reg", &len));
    // The word at byte 4 is the total size, so a value has to end at or before the blob's stated
    // end.
    if (p && (len < 0 || p + len > d + be32(d + 4))) m.add("getprop outside @" + std::to_string(off));
  }
}

void compare_reads(const Blob& b, Mismatches& m, int max_offsets, size_t limit) {
  const uint8_t* d = b.data();
  // This has to come first, since libfdt's answers are no reference for such a tree.
  if (has_wrapping_length(b)) {
    check_sound_reads(b, m, max_offsets);
    return;
  }
  expect_same(m, "check_header", real::fdt_check_header(d), ours::fdt_check_header(d));
  if (be32(d + 4) < sizeof(ours::fdt_reserve_entry)) {
    // Deliberate difference: libfdt's bound (totalsize - 16) wraps and it reads
    // entries past the blob's end; ours finds none inside it.
    expect_same(m, "num_mem_rsv tiny blob", -FDT_ERR_TRUNCATED, ours::fdt_num_mem_rsv(d));
    uint64_t a, s;
    if (ours::fdt_get_mem_rsv(d, 0, &a, &s) == 0) m.add("get_mem_rsv read outside a tiny blob");
  } else {
    expect_same(m, "num_mem_rsv", real::fdt_num_mem_rsv(d), ours::fdt_num_mem_rsv(d));
  }
  for (int n = -1; n < 6 && be32(d + 4) >= sizeof(ours::fdt_reserve_entry); ++n) {
    // Both sides start from equal values, and these are compared only if both calls succeed.
    uint64_t ra = 1, rs = 2, oa = 1, os = 2;
    int r = real::fdt_get_mem_rsv(d, n, &ra, &rs), o = ours::fdt_get_mem_rsv(d, n, &oa, &os);
    expect_same(m, "get_mem_rsv " + std::to_string(n), r, o);
    if (r == 0 && o == 0 && (ra != oa || rs != os)) m.add("get_mem_rsv values " + std::to_string(n));
  }

  // Walks and tags from every offset, including unaligned and out-of-range ones.
  for (int off = -8; off < max_offsets; ++off) {
    std::string at = " @" + std::to_string(off);
    expect_same(m, "next_node" + at, real::fdt_next_node(d, off, nullptr), ours::fdt_next_node(d, off, nullptr));
    int rd = 0, od = 0;
    expect_same(m, "next_node depth" + at, real::fdt_next_node(d, off, &rd), ours::fdt_next_node(d, off, &od));
    expect_same(m, "depth" + at, rd, od);
    // Both lengths start at 7, so an output written by one library and left alone by the other
    // shows up as a difference.
    int rn = 7, on = 7;
    expect_same(m, "next_tag" + at, real::fdt_next_tag(d, off, &rn), ours::fdt_next_tag(d, off, &on));
    expect_same(m, "next_tag next" + at, rn, on);
    int rl = 7, ol = 7;
    expect_same(m, "get_name" + at, rel(real::fdt_get_name(d, off, &rl), d), rel(ours::fdt_get_name(d, off, &ol), d));
    expect_same(m, "get_name len" + at, rl, ol);
  }
  // The whole walk as the memory-start check makes it.
  int r = -1, o = -1;
  // The i == 0 test lets the walk begin, as r starts at -1. It stops at the first difference,
  // because later steps would start from different offsets.
  for (int i = 0; i < 100000 && (r >= 0 || i == 0); ++i) {
    r = real::fdt_next_node(d, r, nullptr);
    o = ours::fdt_next_node(d, o, nullptr);
    expect_same(m, "walk step " + std::to_string(i), r, o);
    if (r != o) break;
  }

  TreeNames t = tree_names(d, limit);
  std::vector<std::string> paths = t.paths;
  // Paths with doubled or trailing slashes, missing nodes, and names without a leading slash,
  // which libfdt looks up as aliases.
  for (const char* p : {"", "/", "//", "///", "/chosen", "/chosen/", "/nonexistent", "noslash", "/a//b/",
                        "serial0", "mem", "bad", "mem/x", "serial0/", "nothing/x", "/soc/uart", "/memory",
                        "/memory@", "/soc/uart@9001000", "/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q"})
    paths.push_back(p);
  for (const auto& p : paths) {
    expect_same(m, "path_offset '" + p + "'", real::fdt_path_offset(d, p.c_str()), ours::fdt_path_offset(d, p.c_str()));
  }

  std::vector<int> nodes = t.nodes;
  // Offsets that are not nodes: negative, unaligned, inside the tree and close to the largest int.
  for (int off : {-1, 1, 2, 4, 8, 0x7ffffffc}) nodes.push_back(off);
  std::vector<std::string> names = t.prop_names;
  for (const char* n : {"", "nonexistent", "reg", "#address-cells", "device_type", "vorek,usable-memory",
                        "interrupt-", "-reg", "rega"})
    names.push_back(n);
  std::vector<std::string> subnames = t.node_names;
  for (const auto& n : t.node_names) {
    // A node may be found without its unit address. For "uart@1000" this tries "uart" and "uart@",
    // and the line further down adds the near miss "uart@100".
    auto at = n.find('@');
    if (at != std::string::npos) {
      subnames.push_back(n.substr(0, at));
      subnames.push_back(n.substr(0, at + 1));
    }
    if (!n.empty()) subnames.push_back(n.substr(0, n.size() - 1));
  }
  subnames.push_back("chosen");
  subnames.push_back("");
  for (int node : nodes) {
    std::string at = " @" + std::to_string(node);
    for (const auto& n : names) {
      int rl = 7, ol = 7;
      expect_same(m, "getprop '" + n + "'" + at, rel(real::fdt_getprop(d, node, n.c_str(), &rl), d),
                  rel(ours::fdt_getprop(d, node, n.c_str(), &ol), d));
      expect_same(m, "getprop len '" + n + "'" + at, rl, ol);
      expect_same(m, "getprop nolen '" + n + "'" + at, rel(real::fdt_getprop(d, node, n.c_str(), nullptr), d),
                  rel(ours::fdt_getprop(d, node, n.c_str(), nullptr), d));
    }
    for (const auto& n : subnames)
      expect_same(m, "subnode_offset '" + n + "'" + at, real::fdt_subnode_offset(d, node, n.c_str()),
                  ours::fdt_subnode_offset(d, node, n.c_str()));
  }
}

}  // namespace fdt_test
