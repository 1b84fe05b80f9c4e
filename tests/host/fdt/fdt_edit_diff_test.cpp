// Editing calls against Debian's libfdt: the same edit sequence on copies, compared
// call by call (result codes) and byte by byte (the tree up to the strings block's end,
// property padding zeroed in both: libfdt leaves stale bytes there, ours zeros).
// Trees written by our edits are read back by libfdt and by dtc.
#define VOREK_FDT_NO_USING
#include <gtest/gtest.h>

#include <cstring>

#include "lib/fdt/libfdt.h"
#include "tests/host/fdt/fdt_compare.h"
#include "tests/host/fdt/real_libfdt.h"

namespace fdt_test {
namespace {
namespace ours = vorek_fdt;

// One table per library lets a single lambda in Twin::step drive either one. Both tables are
// filled by position, so the initialisers must follow the field order; setprop and setprop_inplace
// have the same type, and swapping them would still compile.
struct Lib {
  int (*open_into)(const void*, void*, int);
  int (*num_mem_rsv)(const void*);
  int (*del_mem_rsv)(void*, int);
  int (*subnode_offset)(const void*, int, const char*);
  int (*add_subnode)(void*, int, const char*);
  int (*setprop)(void*, int, const char*, const void*, int);
  int (*setprop_inplace)(void*, int, const char*, const void*, int);
  int (*pack)(void*);
  int (*path_offset)(const void*, const char*);
};
const Lib k_real{real::fdt_open_into, real::fdt_num_mem_rsv, real::fdt_del_mem_rsv, real::fdt_subnode_offset,
                 real::fdt_add_subnode, real::fdt_setprop, real::fdt_setprop_inplace, real::fdt_pack,
                 real::fdt_path_offset};
const Lib k_ours{ours::fdt_open_into, ours::fdt_num_mem_rsv, ours::fdt_del_mem_rsv, ours::fdt_subnode_offset,
                 ours::fdt_add_subnode, ours::fdt_setprop, ours::fdt_setprop_inplace, ours::fdt_pack,
                 ours::fdt_path_offset};

// Both buffers, edited in step.
struct Twin {
  // libfdt edits r and ours edits o. The constructor copies o from r, so r must stay declared
  // first, and both start byte for byte equal.
  Blob r, o;
  Mismatches m;
  std::string name;

  Twin(const Blob& src, size_t capacity) : r(src.name, src.data(), src.size, capacity), o(r), name(src.name) {}

  // Apply one call to both; compare result codes and the trees.
  template <typename F>
  int step(const std::string& what, F call) {
    // The call gets a table and the matching buffer, so any offset it needs is looked up in the
    // tree it is about to edit, by the library that edits it.
    int rr = call(k_real, r.data());
    int oo = call(k_ours, o.data());
    if (rr != oo) m.add(what + ": libfdt " + std::to_string(rr) + ", ours " + std::to_string(oo));
    compare_bytes(what);
    return oo;
  }

  void compare_bytes(const std::string& what) {
    // Padding is zeroed in copies, so the trees that later steps edit keep the bytes each library
    // wrote.
    Blob a = r, b = o;
    zero_padding(a);
    zero_padding(b);
    // The end of the strings block comes from libfdt's header, summed in 64 bits so that it cannot
    // wrap and capped at the buffer. At least the 40 header bytes are compared, so a differing
    // strings offset or size in our header shows up too.
    uint64_t end = std::min<uint64_t>(uint64_t{header(a, 3)} + header(a, 8), a.capacity());
    end = std::max<uint64_t>(end, 40);
    if (memcmp(a.data(), b.data(), static_cast<size_t>(end)) != 0) {
      size_t i = 0;
      while (a.data()[i] == b.data()[i]) ++i;
      m.add(what + ": trees differ at byte " + std::to_string(i));
    }
  }
};

// No byte is zero, so value bytes stand out from zeroed padding. The longest reads are 40 bytes
// from the start and 8 bytes from offset 20, both within the 48.
const uint8_t k_bytes[48] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24,
                             25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48};

// The hand-off's edits, then edits of existing properties and nodes, then pack.
void edit_sequence(Twin& t, std::mt19937& rng) {
  int n = t.step("num_mem_rsv", [](const Lib& l, uint8_t* d) { return l.num_mem_rsv(d); });
  // Starts one past the last entry to compare the failure code as well: with two entries the
  // indexes are 2, 1, 0. Counting down keeps the remaining indexes valid after each delete.
  for (int i = n; i >= 0; --i)
    t.step("del_mem_rsv " + std::to_string(i), [i](const Lib& l, uint8_t* d) { return l.del_mem_rsv(d, i); });
  auto chosen = [](const Lib& l, uint8_t* d) { return l.subnode_offset(d, 0, "chosen"); };
  if (t.step("subnode chosen", chosen) < 0)
    t.step("add chosen", [](const Lib& l, uint8_t* d) { return l.add_subnode(d, 0, "chosen"); });
  // The second "bootargs" resizes an existing property. "initrd-end" and "d-end" are tails of
  // "vorek,initrd-end", so libfdt can point them into that string instead of adding new ones.
  const char* const k_chosen_props[] = {"bootargs", "vorek,initrd-start", "vorek,initrd-end",
                                        "vorek,uefi-system-table", "vorek,uefi-mmap-start", "vorek,uefi-mmap-size",
                                        "bootargs", "initrd-end", "d-end", "reg"};
  for (const char* p : k_chosen_props) {
    int len = static_cast<int>(rng() % 30);
    t.step(std::string("setprop chosen ") + p, [&](const Lib& l, uint8_t* d) {
      return l.setprop(d, l.subnode_offset(d, 0, "chosen"), p, k_bytes, len);
    });
  }
  t.step("setprop root cells", [](const Lib& l, uint8_t* d) {
    uint8_t two[4] = {0, 0, 0, 2};
    return l.setprop(d, l.path_offset(d, "/"), "#address-cells", two, 4);
  });
  // Existing properties grown, shrunk or kept; names reused from the strings block.
  TreeNames names = tree_names(t.o.data(), 24);
  // The names were collected once, before this loop. They stay usable because nothing here removes
  // or renames a node, and every path is looked up again inside its call since edits move offsets.
  for (int i = 0; i < 24 && !names.paths.empty(); ++i) {
    std::string path = names.paths[rng() % names.paths.size()];
    std::string prop = names.prop_names.empty() ? "p" : names.prop_names[rng() % names.prop_names.size()];
    // In rounds 4, 9, 14 and 19 the first letter is dropped, as "reg" to "eg", which again asks
    // for a name that may be the tail of a stored string.
    if (i % 5 == 4 && prop.size() > 1) prop = prop.substr(1);
    int len = static_cast<int>(rng() % 41);
    t.step("setprop " + path + " " + prop + " " + std::to_string(len), [&](const Lib& l, uint8_t* d) {
      return l.setprop(d, l.path_offset(d, path.c_str()), prop.c_str(), k_bytes, len);
    });
    if (i % 3 == 0) {
      // Odd rounds (3, 9, 15, 21) reuse a name from the tree, which may already exist under this
      // path; even ones add "new0", "new6", "new12" and "new18".
      std::string node = i % 2 ? names.node_names[rng() % names.node_names.size()] : "new" + std::to_string(i);
      t.step("add_subnode " + path + " " + node, [&](const Lib& l, uint8_t* d) {
        return l.add_subnode(d, l.path_offset(d, path.c_str()), node.c_str());
      });
    }
    // An in-place write needs the value's exact current length, so 0..8 gives both outcomes: it
    // fits a value of 4 bytes only when 4 is drawn, and never one of 20.
    int inplace_len = static_cast<int>(rng() % 9);
    t.step("setprop_inplace " + path + " " + prop, [&](const Lib& l, uint8_t* d) {
      return l.setprop_inplace(d, l.path_offset(d, path.c_str()), prop.c_str(), k_bytes + 20, inplace_len);
    });
  }
  t.step("pack", [](const Lib& l, uint8_t* d) { return l.pack(d); });
  // Packing gives up the free space, so a new property has no room to grow into, while the
  // in-place write after it needs none.
  t.step("setprop after pack", [](const Lib& l, uint8_t* d) { return l.setprop(d, 0, "zz-new", k_bytes, 4); });
  t.step("setprop_inplace after pack", [](const Lib& l, uint8_t* d) {
    return l.setprop_inplace(d, l.path_offset(d, "/"), "#address-cells", k_bytes, 4);
  });
}

// Open the tree into buffers of a few sizes and run the sequence on both libraries;
// then read our result back with libfdt and dtc.
void check_edits(const Blob& src, std::mt19937& rng, bool readback) {
  const uint32_t total = header(src, 1);
  // From no spare bytes to plenty: the tight sizes can make edits run out of space partway, and
  // those failures must agree as well.
  for (uint32_t bufsize : {total, total + 60, total + 1024, 65536u}) {
    Twin t(src, bufsize);
    Blob srccopy(src.name, src.data(), src.size, src.capacity());
    int rc = t.step("open_into " + std::to_string(bufsize), [&](const Lib& l, uint8_t* d) {
      return l.open_into(srccopy.data(), d, static_cast<int>(bufsize));
    });
    if (rc == 0) edit_sequence(t, rng);
    EXPECT_TRUE(t.m.items.empty()) << t.name << " into " << bufsize << "\n" << t.m.text();
    // Reading back is worthwhile only once both trees agree; otherwise the mismatch is already
    // reported above.
    if (rc == 0 && readback && t.m.items.empty()) {
      Mismatches m;
      compare_reads(t.o, m, 512, 16);
      EXPECT_TRUE(m.items.empty()) << "reading back " << t.name << "\n" << m.text();
      std::string mine = dtc_dts(t.o.data(), header(t.o, 1));
      EXPECT_FALSE(mine.empty()) << "dtc rejects our " << t.name;
      EXPECT_EQ(mine, dtc_dts(t.r.data(), header(t.r, 1))) << t.name;
    }
  }
}

TEST(FdtEditDiff, DtcTrees) {
  std::mt19937 rng(7);
  for (const auto& t : dtc_trees()) check_edits(t, rng, true);
}

TEST(FdtEditDiff, GeneratedTrees) {
  std::mt19937 rng(8);
  // Seeds 3, 6, up to 30 are also read back, ten of the thirty.
  for (uint32_t seed = 1; seed <= 30; ++seed) check_edits(generated_tree(seed), rng, seed % 3 == 0);
}

TEST(FdtEditDiff, OpenIntoOverlappingBuffers) {
  // Source and destination share one buffer: in place, shifted up and down.
  for (const auto& src : dtc_trees()) {
    const uint32_t total = header(src, 1);
    // Shifts are multiples of 8 to keep the destination aligned. The tree sits 4096 bytes in, and
    // the furthest write ends at 4096 + 64 + total + 1024, inside the total + 8192 buffer.
    for (int shift : {0, 8, 64, -8, -64}) {
      Blob r(src.name, nullptr, 0, total + 8192), o(r);
      const size_t base = 4096;
      memcpy(r.data() + base, src.data(), total);
      memcpy(o.data() + base, src.data(), total);
      int bufsize = static_cast<int>(total) + 1024;
      int rr = real::fdt_open_into(r.data() + base, r.data() + base + shift, bufsize);
      int oo = ours::fdt_open_into(o.data() + base, o.data() + base + shift, bufsize);
      EXPECT_EQ(rr, oo) << src.name << " shift " << shift;
      if (rr != 0) continue;
      uint8_t* rt = r.data() + base + shift;
      uint8_t* ot = o.data() + base + shift;
      size_t end = fdt_test::be32(ot + 12) + fdt_test::be32(ot + 32);
      // libfdt takes boot_cpuid_phys from the source header after the new tree has
      // overwritten it; ours keeps the source's value.
      EXPECT_EQ(be32(ot + 28), be32(src.data() + 28)) << src.name << " shift " << shift;
      // Levels the one field allowed to differ, so the comparison below covers everything else.
      put_be32(rt + 28, be32(ot + 28));
      EXPECT_EQ(memcmp(rt, ot, end), 0) << src.name << " shift " << shift;
    }
  }
}

TEST(FdtEditDiff, CreateEmptyTree) {
  for (int size : {-1, 0, 47, 48, 79, 80, 81, 200, 4096}) {
    Blob r("empty", nullptr, 0, 4200), o(r);
    // The same nonzero fill in both buffers exposes a write past the given size, or a byte only
    // one library sets, when all 4200 bytes are compared.
    memset(r.data(), 0xa5, 4200);
    memset(o.data(), 0xa5, 4200);
    int rr = real::fdt_create_empty_tree(r.data(), size);
    int oo = ours::fdt_create_empty_tree(o.data(), size);
    EXPECT_EQ(rr, oo) << size;
    if (rr == 0) {
      EXPECT_EQ(memcmp(r.data(), o.data(), 4200), 0) << size;
    }
  }
  for (int size : {72, 80, 200}) {  // an unaligned buffer
    Blob r("unaligned", nullptr, 0, 256), o(r);
    EXPECT_EQ(real::fdt_create_empty_tree(r.data() + 4, size), ours::fdt_create_empty_tree(o.data() + 4, size)) << size;
  }
  // The hand-off's empty tree, edited like the hand-off does.
  Blob r("empty", nullptr, 0, 0x10000), o(r);
  // A Blob built without data has size 0, and Twin copies only size bytes, so it is set by hand.
  r.size = o.size = 0x10000;
  ASSERT_EQ(real::fdt_create_empty_tree(r.data(), 0x10000), 0);
  ASSERT_EQ(ours::fdt_create_empty_tree(o.data(), 0x10000), 0);
  Twin t(r, 0x10000);
  // Twin filled both sides from libfdt's tree; this puts our own empty tree back on our side
  // before the edits.
  t.o = o;
  std::mt19937 rng(9);
  edit_sequence(t, rng);
  EXPECT_TRUE(t.m.items.empty()) << t.m.text();
  EXPECT_FALSE(dtc_dts(t.o.data(), header(t.o, 1)).empty());
}

}  // namespace
}  // namespace fdt_test
