// Edits of damaged trees against libfdt, and the cases where ours differs from libfdt
// on purpose because libfdt would read or write outside the tree, corrupt it, or
// report a failure as success.
#define VOREK_FDT_NO_USING
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "lib/fdt/libfdt.h"
#include "tests/host/fdt/fdt_compare.h"
#include "tests/host/fdt/real_libfdt.h"

namespace fdt_test {
namespace {
namespace ours = vorek_fdt;

Blob board() {
  for (auto& t : dtc_trees())
    if (t.name == "board.v17.dtb") return t;
  ADD_FAILURE() << "board.v17.dtb missing";
  return Blob();
}

// An editable copy of the board tree with free space.
Blob editable(size_t size = 4096) {
  Blob src = board();
  Blob b("board-open", nullptr, 0, size);
  b.size = size;
  EXPECT_EQ(real::fdt_open_into(src.data(), b.data(), static_cast<int>(size)), 0);
  return b;
}

// Why libfdt's result of `call` on this tree is not a reference, or "" when it is.
std::string deliberate_class(const Blob& b, const std::string& call) {
  const uint8_t* d = b.data();
  uint64_t total = header(b, 1), st = header(b, 2), str = header(b, 3), rsv = header(b, 4);
  uint64_t st_size = header(b, 9), str_size = header(b, 8);
  if (total < 16) return "tiny totalsize";
  for (uint64_t o = 0; st + o + 8 <= b.capacity(); ++o)
    if (be32(d + st + o) == FDT_PROP && o + 12 + be32(d + st + o + 4) >= (uint64_t{1} << 32))
      return "wrapping property length";
  if (rsv + 16 >= (uint64_t{1} << 32) || st + st_size >= (uint64_t{1} << 32) || str + str_size >= (uint64_t{1} << 32))
    return "layout sums wrap in 32 bits";
  int n = real::fdt_num_mem_rsv(d);
  bool layout_ok = header(b, 5) >= 17 && rsv >= 40 && st >= rsv + 16 && str >= st + st_size && total >= str + str_size;
  if (call == "pack" || call == "open_into") {
    if (n < 0) return "reservation block unterminated";
  }
  if (call == "pack" || call == "del_mem_rsv") {
    if (n >= 0 && rsv + 16 * (uint64_t(n) + 1) > st && layout_ok) return "reservation block runs into the structure block";
  }
  if (call == "open_into") {
    uint64_t struct_size = st_size;
    if (header(b, 5) == 16) struct_size = str > st ? str - st : 0;  // roughly: any v16 tree may reorder
    if (n >= 0 && (rsv + 16 * (uint64_t(n) + 1) > total || st + struct_size > total || str + str_size > total))
      return "blocks outside the blob";
  }
  return "";
}

TEST(FdtSound, EditsOnDamagedTreesMatchLibfdt) {
  std::mt19937 rng(99);
  std::vector<Blob> bases;
  for (auto& t : dtc_trees())
    if (header(t, 5) >= 16) bases.push_back(t);
  for (uint32_t seed = 200; seed < 206; ++seed) bases.push_back(generated_tree(seed));
  size_t compared = 0, skipped = 0;
  for (const auto& base : bases) {
    for (const Blob& t : mutations(base, rng)) {
      using Edit = std::function<int(bool, uint8_t*)>;
      const std::pair<const char*, Edit> edits[] = {
          {"setprop", [](bool r, uint8_t* d) { return (r ? real::fdt_setprop : ours::fdt_setprop)(d, 0, "reg", "abcde", 5); }},
          {"setprop new", [](bool r, uint8_t* d) { return (r ? real::fdt_setprop : ours::fdt_setprop)(d, 0, "zz", "ab", 2); }},
          {"add_subnode", [](bool r, uint8_t* d) { return (r ? real::fdt_add_subnode : ours::fdt_add_subnode)(d, 0, "chosen"); }},
          {"del_mem_rsv", [](bool r, uint8_t* d) { return (r ? real::fdt_del_mem_rsv : ours::fdt_del_mem_rsv)(d, 0); }},
          {"pack", [](bool r, uint8_t* d) { return (r ? real::fdt_pack : ours::fdt_pack)(d); }},
          {"setprop_inplace", [](bool r, uint8_t* d) {
             return (r ? real::fdt_setprop_inplace : ours::fdt_setprop_inplace)(d, 0, "#size-cells", "\0\0\0\3", 4);
           }},
      };
      for (const auto& [what, edit] : edits) {
        Blob r = t, o = t;
        int oo = edit(false, o.data());
        if (!deliberate_class(t, what).empty()) {
          // An edit that succeeds leaves a sound tree (in-place writes change no layout).
          if (oo == 0 && strcmp(what, "setprop_inplace") != 0) {
            EXPECT_EQ(ours::fdt_check_header(o.data()), 0) << t.name << " " << what;
          }
          ++skipped;
          continue;
        }
        int rr = edit(true, r.data());
        EXPECT_EQ(rr, oo) << t.name << " " << what;
        zero_padding(r);
        zero_padding(o);
        EXPECT_EQ(memcmp(r.data(), o.data(), r.capacity()), 0) << t.name << " " << what;
        ++compared;
      }
      // Open into a separate buffer.
      Blob r("out", nullptr, 0, 16384), o(r);
      int oo = ours::fdt_open_into(t.data(), o.data(), 16384);
      if (!deliberate_class(t, "open_into").empty()) {
        ++skipped;
        if (oo == 0) {
          EXPECT_EQ(ours::fdt_check_header(o.data()), 0) << t.name;
        }
        continue;
      }
      EXPECT_EQ(real::fdt_open_into(t.data(), r.data(), 16384), oo) << t.name;
      EXPECT_EQ(memcmp(r.data(), o.data(), 16384), 0) << t.name << " open_into";
      ++compared;
    }
  }
  EXPECT_GT(compared, 5 * skipped);
}

TEST(FdtSound, WrappingPropertyLengthIsBadStructure) {
  Blob b = editable();
  uint8_t* d = b.data();
  int prop = ours::fdt_path_offset(d, "/chosen") + 12;  // "bootargs", the first property
  put_be32(d + header(b, 2) + prop + 4, 0xfffffff8u);
  int rl = 0, ol = 0;
  // libfdt: a pointer with length -8 (its offset arithmetic wraps).
  EXPECT_NE(real::fdt_getprop(d, prop - 12, "bootargs", &rl), nullptr);
  EXPECT_LT(rl, 0);
  EXPECT_EQ(ours::fdt_getprop(d, prop - 12, "bootargs", &ol), nullptr);
  EXPECT_EQ(ol, -FDT_ERR_BADSTRUCTURE);
  int next;
  EXPECT_EQ(ours::fdt_next_tag(d, prop, &next), uint32_t{FDT_END});
  EXPECT_EQ(next, -FDT_ERR_BADSTRUCTURE);
}

TEST(FdtSound, ReservationReadsStayInsideATinyBlob) {
  Blob b = board();
  set_header(b, 1, 8);
  EXPECT_EQ(ours::fdt_num_mem_rsv(b.data()), -FDT_ERR_TRUNCATED);
  uint64_t a, s;
  EXPECT_EQ(ours::fdt_get_mem_rsv(b.data(), 0, &a, &s), -FDT_ERR_BADOFFSET);
}

TEST(FdtSound, BadArgumentsLeaveTheTreeAlone) {
  Blob b = editable();
  const Blob before = b;
  EXPECT_EQ(ours::fdt_del_mem_rsv(b.data(), -1), -FDT_ERR_NOTFOUND);
  EXPECT_EQ(ours::fdt_setprop(b.data(), 0, "x", "abc", -1), -FDT_ERR_BADVALUE);
  EXPECT_EQ(ours::fdt_add_subnode_namelen(b.data(), 0, "x", -1), -FDT_ERR_BADVALUE);
  EXPECT_EQ(ours::fdt_open_into(before.data(), b.data(), -8), -FDT_ERR_NOSPACE);
  EXPECT_EQ(memcmp(before.data(), b.data(), b.capacity()), 0);
}

TEST(FdtSound, ReservationOverrunIsRefusedByPackAndDelete) {
  // The terminator made non-empty: the map then runs on into the structure block, up
  // to zeros in the root's first property value. libfdt's delete moves structure bytes.
  Blob b = editable();
  const uint8_t zeros[16] = {};
  ASSERT_EQ(ours::fdt_setprop(b.data(), 0, "zeros", zeros, 16), 0);
  ASSERT_EQ(ours::fdt_pack(b.data()), 0);
  int n = ours::fdt_num_mem_rsv(b.data());
  put_be32(b.data() + header(b, 4) + 16 * n + 12, 0x1000);
  ASSERT_EQ(ours::fdt_num_mem_rsv(b.data()), n + 2);
  const Blob before = b;
  EXPECT_EQ(ours::fdt_pack(b.data()), -FDT_ERR_BADLAYOUT);
  EXPECT_EQ(ours::fdt_del_mem_rsv(b.data(), n + 1), -FDT_ERR_BADLAYOUT);
  EXPECT_EQ(memcmp(before.data(), b.data(), b.capacity()), 0);
  Blob r = before;
  EXPECT_EQ(real::fdt_del_mem_rsv(r.data(), n + 1), 0);
  EXPECT_LT(real::fdt_path_offset(r.data(), "/chosen"), 0);  // the root node lost its start
}

TEST(FdtSound, OpenIntoRefusesWhatItCannotCopy) {
  Blob src = board();
  Blob out("out", nullptr, 0, 16384);
  {  // reservation block without terminator inside the blob
    Blob b = src;
    for (uint32_t at = header(b, 4); at + 16 <= header(b, 1); at += 16) put_be32(b.data() + at + 12, 1);
    EXPECT_EQ(ours::fdt_open_into(b.data(), out.data(), 16384), -FDT_ERR_TRUNCATED);
    // (libfdt goes on with a negative block size and memmoves it.)
  }
  {  // misordered, with the strings block reaching past totalsize
    Blob b = src;
    set_header(b, 3, header(b, 2) - 8);
    set_header(b, 8, header(b, 1));
    EXPECT_EQ(ours::fdt_open_into(b.data(), out.data(), 16384), -FDT_ERR_TRUNCATED);
  }
  {  // layout sums that wrap in 32 bits
    Blob b = editable();
    set_header(b, 9, 0xfffffff0u);
    EXPECT_EQ(ours::fdt_setprop(b.data(), 0, "x", "a", 1), -FDT_ERR_BADLAYOUT);
  }
}

TEST(FdtSound, PropertyPaddingIsZeroed) {
  Blob b = editable();
  uint8_t* d = b.data();
  memset(d + header(b, 3) + header(b, 8), 0xaa, b.capacity() - header(b, 3) - header(b, 8));
  int chosen = ours::fdt_path_offset(d, "/chosen");
  for (int len : {1, 5, 2, 11, 3, 0, 7})
    ASSERT_EQ(ours::fdt_setprop(d, chosen, len % 2 ? "odd" : "bootargs", "zzzzzzzzzzz", len), 0);
  Blob z = b;
  zero_padding(z);
  EXPECT_EQ(memcmp(z.data(), b.data(), header(b, 3)), 0);
}

TEST(FdtSound, AliasToAnAliasIsABadPath) {
  Blob b = editable();
  int aliases = ours::fdt_path_offset(b.data(), "/aliases");
  ASSERT_GE(aliases, 0);
  ASSERT_EQ(ours::fdt_setprop_string(b.data(), aliases, "chain", "mem"), 0);
  EXPECT_EQ(ours::fdt_path_offset(b.data(), "chain"), -FDT_ERR_BADPATH);
  EXPECT_EQ(real::fdt_path_offset(b.data(), "chain"), ours::fdt_path_offset(b.data(), "mem"));
  // An alias value without its NUL is not read past the property.
  ASSERT_EQ(ours::fdt_setprop(b.data(), aliases, "open", "/chosen", 7), 0);
  EXPECT_EQ(ours::fdt_path_offset(b.data(), "open"), -FDT_ERR_BADPATH);
}

}  // namespace
}  // namespace fdt_test
