// Editing calls of the device-tree library. The editable layout is libfdt's: header,
// reservation block, structure block, strings block, in this order and disjoint, then
// free space up to totalsize. Edits move the bytes after the edit point (splicing).
#include "lib/fdt/fdt_internal.h"

#ifdef VOREK_HOST
namespace vorek_fdt {
#endif
using namespace fdt_internal;

namespace {

uint64_t data_size(const void* fdt) {
  return uint64_t{fdt_off_dt_strings(fdt)} + fdt_size_dt_strings(fdt);
}

// Blocks out of order or overlapping, for a reservation block of rsv_size bytes and a
// structure block of struct_size bytes (sums in 64 bits: nothing wraps).
bool blocks_misordered(const void* fdt, uint64_t rsv_size, uint64_t struct_size) {
  uint64_t rsv = fdt_off_mem_rsvmap(fdt), st = fdt_off_dt_struct(fdt), str = fdt_off_dt_strings(fdt);
  return rsv < header_size_aligned || st < rsv + rsv_size || str < st + struct_size ||
         fdt_totalsize(fdt) < str + fdt_size_dt_strings(fdt);
}

// Replace oldlen bytes at blob offset `at` by newlen bytes, moving the rest of the data.
int splice(void* fdt, uint32_t at, uint32_t oldlen, uint32_t newlen) {
  uint64_t dsize = data_size(fdt);
  if (uint64_t{at} + oldlen > dsize) return -FDT_ERR_BADOFFSET;
  if (dsize - oldlen + newlen > fdt_totalsize(fdt)) return -FDT_ERR_NOSPACE;
  uint8_t* p = bytes(fdt) + at;
  memmove(p + newlen, p + oldlen, static_cast<size_t>(dsize - at - oldlen));
  return 0;
}

int splice_struct(void* fdt, uint32_t at, uint32_t oldlen, uint32_t newlen) {
  int err = splice(fdt, at, oldlen, newlen);
  if (err) return err;
  uint32_t delta = newlen - oldlen;  // modular: the sums below may shrink
  set_field(fdt, hdr_size_dt_struct, fdt_size_dt_struct(fdt) + delta);
  set_field(fdt, hdr_off_dt_strings, fdt_off_dt_strings(fdt) + delta);
  return 0;
}

// Offset of `s` in the strings block, reusing any match (also the tail of a longer
// string), else appended; *added tells whether it was appended.
int find_add_string(void* fdt, const char* s, bool* added) {
  *added = false;
  const char* tab = reinterpret_cast<const char*>(bytes(fdt) + fdt_off_dt_strings(fdt));
  uint32_t tabsize = fdt_size_dt_strings(fdt);
  uint32_t len = static_cast<uint32_t>(strlen(s)) + 1;
  if (len <= tabsize) {
    for (uint32_t i = 0; i <= tabsize - len; ++i)
      if (tab[i] == s[0] && memcmp(tab + i, s, len) == 0) return static_cast<int>(i);
  }
  uint32_t at = fdt_off_dt_strings(fdt) + tabsize;
  int err = splice(fdt, at, 0, len);
  if (err) return err;
  set_field(fdt, hdr_size_dt_strings, tabsize + len);
  memcpy(bytes(fdt) + at, s, len);
  *added = true;
  return static_cast<int>(tabsize);
}

// The reservation block with its terminator must end before the structure block.
int rsv_block_size(const void* fdt, uint32_t* size) {
  int n = fdt_num_mem_rsv(fdt);
  if (n < 0) return n;
  uint64_t bytes_used = (uint64_t{static_cast<uint32_t>(n)} + 1) * rsv_entry_size;
  *size = static_cast<uint32_t>(bytes_used);
  return n;
}

// Copy the three blocks of `old` to their packed places in `out` (header fields too).
void pack_blocks(const void* old, void* out, uint32_t rsv_size, uint32_t struct_size) {
  uint32_t rsv_off = header_size_aligned;
  uint32_t struct_off = rsv_off + rsv_size;
  uint32_t strings_off = struct_off + struct_size;
  uint32_t strings_size = fdt_size_dt_strings(old);
  uint32_t old_rsv = fdt_off_mem_rsvmap(old), old_struct = fdt_off_dt_struct(old);
  uint32_t old_strings = fdt_off_dt_strings(old);
  memmove(bytes(out) + rsv_off, bytes(old) + old_rsv, rsv_size);
  memmove(bytes(out) + struct_off, bytes(old) + old_struct, struct_size);
  memmove(bytes(out) + strings_off, bytes(old) + old_strings, strings_size);
  set_field(out, hdr_off_mem_rsvmap, rsv_off);
  set_field(out, hdr_off_dt_struct, struct_off);
  set_field(out, hdr_size_dt_struct, struct_size);
  set_field(out, hdr_off_dt_strings, strings_off);
  set_field(out, hdr_size_dt_strings, strings_size);
}

}  // namespace

namespace fdt_internal {

int rw_probe(void* fdt) {
  int err = ro_probe(fdt);
  if (err < 0) return err;
  if (fdt_version(fdt) < 17) return -FDT_ERR_BADVERSION;
  if (blocks_misordered(fdt, rsv_entry_size, fdt_size_dt_struct(fdt))) return -FDT_ERR_BADLAYOUT;
  if (fdt_version(fdt) > 17) set_field(fdt, hdr_version, 17);
  return 0;
}

}  // namespace fdt_internal

int fdt_move(const void* fdt, void* buf, int bufsize) {
  int err = ro_probe(fdt);
  if (err < 0) return err;
  if (bufsize < 0 || fdt_totalsize(fdt) > static_cast<uint32_t>(bufsize)) return -FDT_ERR_NOSPACE;
  memmove(buf, fdt, fdt_totalsize(fdt));
  return 0;
}

int fdt_open_into(const void* fdt, void* buf, int bufsize) {
  int err = ro_probe(fdt);
  if (err < 0) return err;
  uint32_t struct_size;
  uint32_t version = fdt_version(fdt);
  if (version >= 17) {
    struct_size = fdt_size_dt_struct(fdt);
  } else if (version == 16) {
    // No size in the header: walk the tags to FDT_END.
    int next = 0;
    while (fdt_next_tag(fdt, next, &next) != FDT_END) {
    }
    if (next < 0) return next;
    struct_size = static_cast<uint32_t>(next);
  } else {
    return -FDT_ERR_BADVERSION;
  }
  uint32_t rsv_size;
  err = rsv_block_size(fdt, &rsv_size);
  if (err < 0) return err;
  uint32_t boot_cpuid = fdt_boot_cpuid_phys(fdt);
  if (!blocks_misordered(fdt, rsv_size, struct_size)) {
    err = fdt_move(fdt, buf, bufsize);
    if (err) return err;
    set_field(buf, hdr_version, 17);
    set_field(buf, hdr_size_dt_struct, struct_size);
    set_field(buf, hdr_totalsize, static_cast<uint32_t>(bufsize));
    return 0;
  }
  // Reorder. Every block must lie inside the old blob before it is copied.
  uint64_t total = fdt_totalsize(fdt);
  if (uint64_t{fdt_off_mem_rsvmap(fdt)} + rsv_size > total ||
      uint64_t{fdt_off_dt_struct(fdt)} + struct_size > total || data_size(fdt) > total)
    return -FDT_ERR_TRUNCATED;
  uint64_t newsize = uint64_t{header_size_aligned} + rsv_size + struct_size + fdt_size_dt_strings(fdt);
  if (bufsize < 0 || static_cast<uint64_t>(bufsize) < newsize) return -FDT_ERR_NOSPACE;
  // Build the new layout at the buffer's start unless that overlaps the old tree;
  // then right after the old tree, and move it into place.
  uintptr_t old_start = reinterpret_cast<uintptr_t>(fdt), old_end = old_start + total;
  uintptr_t buf_start = reinterpret_cast<uintptr_t>(buf);
  uint8_t* tmp = bytes(buf);
  if (buf_start + newsize > old_start && buf_start < old_end) {
    if (old_end + newsize > buf_start + static_cast<uint32_t>(bufsize)) return -FDT_ERR_NOSPACE;
    tmp = bytes(buf) + (old_end - buf_start);
  }
  pack_blocks(fdt, tmp, rsv_size, struct_size);
  memmove(buf, tmp, static_cast<size_t>(newsize));
  set_field(buf, hdr_magic, FDT_MAGIC);
  set_field(buf, hdr_totalsize, static_cast<uint32_t>(bufsize));
  set_field(buf, hdr_version, 17);
  set_field(buf, hdr_last_comp_version, 16);
  set_field(buf, hdr_boot_cpuid_phys, boot_cpuid);
  return 0;
}

int fdt_create_empty_tree(void* buf, int bufsize) {
  // The layout libfdt's sequential writer gives: header padded to 48 bytes, the
  // reservation terminator, the root node, no strings.
  constexpr uint32_t rsv_off = 48, struct_off = rsv_off + rsv_entry_size, struct_size = 16;
  constexpr uint32_t strings_off = struct_off + struct_size;
  if (bufsize < 0 || static_cast<uint32_t>(bufsize) < strings_off) return -FDT_ERR_NOSPACE;
  if (reinterpret_cast<uintptr_t>(buf) & 7) return -FDT_ERR_ALIGNMENT;
  memset(buf, 0, static_cast<size_t>(bufsize));
  set_field(buf, hdr_magic, FDT_MAGIC);
  set_field(buf, hdr_totalsize, static_cast<uint32_t>(bufsize));
  set_field(buf, hdr_off_dt_struct, struct_off);
  set_field(buf, hdr_off_dt_strings, strings_off);
  set_field(buf, hdr_off_mem_rsvmap, rsv_off);
  set_field(buf, hdr_version, 17);
  set_field(buf, hdr_last_comp_version, 16);
  set_field(buf, hdr_size_dt_struct, struct_size);
  uint8_t* root = bytes(buf) + struct_off;
  fdt32_st(root, FDT_BEGIN_NODE);  // name "" padded to 4 bytes, already zero
  fdt32_st(root + 8, FDT_END_NODE);
  fdt32_st(root + 12, FDT_END);
  return 0;
}

int fdt_pack(void* fdt) {
  int err = rw_probe(fdt);
  if (err) return err;
  uint32_t rsv_size;
  err = rsv_block_size(fdt, &rsv_size);
  if (err < 0) return err;
  if (uint64_t{fdt_off_mem_rsvmap(fdt)} + rsv_size > fdt_off_dt_struct(fdt)) return -FDT_ERR_BADLAYOUT;
  pack_blocks(fdt, fdt, rsv_size, fdt_size_dt_struct(fdt));
  set_field(fdt, hdr_totalsize, static_cast<uint32_t>(data_size(fdt)));
  return 0;
}

int fdt_del_mem_rsv(void* fdt, int n) {
  int err = rw_probe(fdt);
  if (err) return err;
  uint32_t rsv_size = 0;
  int count = rsv_block_size(fdt, &rsv_size);
  if (n < 0 || n >= count) return -FDT_ERR_NOTFOUND;
  if (uint64_t{fdt_off_mem_rsvmap(fdt)} + rsv_size > fdt_off_dt_struct(fdt)) return -FDT_ERR_BADLAYOUT;
  uint32_t at = fdt_off_mem_rsvmap(fdt) + static_cast<uint32_t>(n) * rsv_entry_size;
  err = splice(fdt, at, rsv_entry_size, 0);
  if (err) return err;
  set_field(fdt, hdr_off_dt_struct, fdt_off_dt_struct(fdt) - rsv_entry_size);
  set_field(fdt, hdr_off_dt_strings, fdt_off_dt_strings(fdt) - rsv_entry_size);
  return 0;
}

int fdt_add_subnode_namelen(void* fdt, int parentoffset, const char* name, int namelen) {
  int err = rw_probe(fdt);
  if (err) return err;
  if (namelen < 0) return -FDT_ERR_BADVALUE;
  int offset = fdt_subnode_offset_namelen(fdt, parentoffset, name, namelen);
  if (offset >= 0) return -FDT_ERR_EXISTS;
  if (offset != -FDT_ERR_NOTFOUND) return offset;
  // The new node goes after the parent's properties, before its first child.
  int next;
  if (fdt_next_tag(fdt, parentoffset, &next) != FDT_BEGIN_NODE) return -FDT_ERR_INTERNAL;
  uint32_t tag;
  do {
    offset = next;
    tag = fdt_next_tag(fdt, offset, &next);
  } while (tag == FDT_PROP || tag == FDT_NOP);
  uint32_t name_size = tag_align(static_cast<uint32_t>(namelen) + 1);
  uint32_t nodelen = FDT_TAGSIZE + name_size + FDT_TAGSIZE;
  uint32_t at = fdt_off_dt_struct(fdt) + static_cast<uint32_t>(offset);
  err = splice_struct(fdt, at, 0, nodelen);
  if (err) return err;
  uint8_t* node = bytes(fdt) + at;
  fdt32_st(node, FDT_BEGIN_NODE);
  memset(node + FDT_TAGSIZE, 0, name_size);
  memcpy(node + FDT_TAGSIZE, name, static_cast<size_t>(namelen));
  fdt32_st(node + nodelen - FDT_TAGSIZE, FDT_END_NODE);
  return offset;
}

int fdt_add_subnode(void* fdt, int parentoffset, const char* name) {
  return fdt_add_subnode_namelen(fdt, parentoffset, name, static_cast<int>(strlen(name)));
}

int fdt_setprop(void* fdt, int nodeoffset, const char* name, const void* val, int len) {
  int err = rw_probe(fdt);
  if (err) return err;
  if (len < 0) return -FDT_ERR_BADVALUE;
  uint32_t ulen = static_cast<uint32_t>(len);
  int oldlen;
  int prop = find_property(fdt, nodeoffset, name, static_cast<int>(strlen(name)), &oldlen);
  uint32_t at;
  if (prop >= 0) {
    // Resize the existing value.
    at = fdt_off_dt_struct(fdt) + static_cast<uint32_t>(prop);
    err = splice_struct(fdt, at + prop_header_size, tag_align(static_cast<uint32_t>(oldlen)), tag_align(ulen));
    if (err) return err;
  } else if (prop == -FDT_ERR_NOTFOUND) {
    // A new property, first in the node.
    int next = check_node_offset(fdt, nodeoffset);
    if (next < 0) return next;
    bool added;
    int nameoff = find_add_string(fdt, name, &added);
    if (nameoff < 0) return nameoff;
    at = fdt_off_dt_struct(fdt) + static_cast<uint32_t>(next);
    err = splice_struct(fdt, at, 0, prop_header_size + tag_align(ulen));
    if (err) {
      if (added)
        set_field(fdt, hdr_size_dt_strings, fdt_size_dt_strings(fdt) - static_cast<uint32_t>(strlen(name) + 1));
      return err;
    }
    fdt32_st(bytes(fdt) + at, FDT_PROP);
    fdt32_st(bytes(fdt) + at + 8, static_cast<uint32_t>(nameoff));
  } else {
    return prop;
  }
  uint8_t* p = bytes(fdt) + at;
  fdt32_st(p + 4, ulen);
  if (ulen) memcpy(p + prop_header_size, val, ulen);
  memset(p + prop_header_size + ulen, 0, tag_align(ulen) - ulen);
  return 0;
}

int fdt_setprop_string(void* fdt, int nodeoffset, const char* name, const char* str) {
  return fdt_setprop(fdt, nodeoffset, name, str, static_cast<int>(strlen(str)) + 1);
}

int fdt_setprop_inplace(void* fdt, int nodeoffset, const char* name, const void* val, int len) {
  int proplen;
  const void* value = fdt_getprop(fdt, nodeoffset, name, &proplen);
  if (!value) return proplen;
  if (proplen != len) return -FDT_ERR_NOSPACE;
  memcpy(const_cast<void*>(value), val, static_cast<size_t>(len));
  return 0;
}

#ifdef VOREK_HOST
}  // namespace vorek_fdt
#endif
