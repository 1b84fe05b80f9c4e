// Read-only calls of the device-tree library: header checks, the tag walk, node and
// property lookup, the memory-reservation block. Every read stays inside the blob as
// its header describes it (totalsize, and the structure-block size from version 17).
#include "lib/fdt/fdt_internal.h"

#ifdef VOREK_HOST
namespace vorek_fdt {
#endif
using namespace fdt_internal;

namespace fdt_internal {

int ro_probe(const void* fdt) {
  if (reinterpret_cast<uintptr_t>(fdt) & 7) return -FDT_ERR_ALIGNMENT;
  uint32_t magic = fdt_magic(fdt);
  if (magic == FDT_MAGIC) {
    if (fdt_version(fdt) < FDT_FIRST_SUPPORTED_VERSION ||
        fdt_last_comp_version(fdt) > FDT_LAST_SUPPORTED_VERSION)
      return -FDT_ERR_BADVERSION;
  } else if (magic == FDT_SW_MAGIC) {
    // An unfinished sequential-write tree is readable once it has a structure block.
    if (fdt_size_dt_struct(fdt) == 0) return -FDT_ERR_BADSTATE;
  } else {
    return -FDT_ERR_BADMAGIC;
  }
  uint32_t total = fdt_totalsize(fdt);
  // The result shares an int with the negative error codes, so a size that would not stay positive
  // is refused.
  if (total >= int_limit) return -FDT_ERR_TRUNCATED;
  return static_cast<int>(total);
}

// Tags start on 4-byte boundaries. On success the result is the offset behind the node's name,
// where its properties begin.
int check_node_offset(const void* fdt, int offset) {
  if (offset < 0 || (offset & 3) != 0) return -FDT_ERR_BADOFFSET;
  int next;
  if (fdt_next_tag(fdt, offset, &next) != FDT_BEGIN_NODE) return -FDT_ERR_BADOFFSET;
  return next;
}

int check_prop_offset(const void* fdt, int offset) {
  if (offset < 0 || (offset & 3) != 0) return -FDT_ERR_BADOFFSET;
  int next;
  if (fdt_next_tag(fdt, offset, &next) != FDT_PROP) return -FDT_ERR_BADOFFSET;
  return next;
}

// The entry's start is checked, not whether it lies before the list's terminator.
const uint8_t* mem_rsv(const void* fdt, int n) {
  uint32_t base = fdt_off_mem_rsvmap(fdt);
  uint32_t abs = base + static_cast<uint32_t>(n) * rsv_entry_size;
  // The sum wrapped past 32 bits.
  if (abs < base) return nullptr;
  uint32_t total = fdt_totalsize(fdt);
  // The first test keeps the subtraction from wrapping. With a total of 0x100 the last accepted
  // start is 0xF0.
  if (total < rsv_entry_size || abs > total - rsv_entry_size) return nullptr;
  return bytes(fdt) + abs;
}

namespace {

// The first property at or after `offset` (skipping NOPs), within one node.
int next_property(const void* fdt, int offset) {
  uint32_t tag;
  do {
    int next;
    tag = fdt_next_tag(fdt, offset, &next);
    // FDT_END with a valid next offset is a real end tag, which can't stand inside an open node; a
    // negative one carries the walk's own error.
    if (tag == FDT_END) return next >= 0 ? -FDT_ERR_BADSTRUCTURE : next;
    if (tag == FDT_PROP) return offset;
    offset = next;
  } while (tag == FDT_NOP);
  // A subnode or the node's end closes the property list, as properties come before subnodes.
  return -FDT_ERR_NOTFOUND;
}

// Lengths are compared first, so "reg" does not match "reg-names" and memcmp stays inside both
// strings.
bool string_equals(const void* fdt, int stroffset, const char* s, int len) {
  int slen;
  const char* p = fdt_get_string(fdt, stroffset, &slen);
  return p && slen == len && memcmp(p, s, static_cast<size_t>(len)) == 0;
}

// Name match as libfdt does it: exact, or the node's unit address omitted from `s`.
bool node_name_equals(const void* fdt, int offset, const char* s, int len) {
  int olen;
  const char* p = fdt_get_name(fdt, offset, &olen);
  // Past this test p[len] is a character of the name or its NUL.
  if (!p || olen < len) return false;
  if (memcmp(p, s, static_cast<size_t>(len)) != 0) return false;
  if (p[len] == '\0') return true;
  // "memory" finds "memory@80000000", but "memory@8" does not, since a name given with a unit
  // address has to match in full.
  return p[len] == '@' && !memchr(s, '@', static_cast<size_t>(len));
}

}  // namespace

// Steps through the node's properties in order and returns the first match, so a duplicate further
// on is not seen. A failed node check falls through the loop and reports its code.
int find_property(const void* fdt, int nodeoffset, const char* name, int namelen, int* lenp) {
  int offset = check_node_offset(fdt, nodeoffset);
  if (offset >= 0) offset = next_property(fdt, offset);
  while (offset >= 0) {
    const auto* prop = static_cast<const fdt32_t*>(fdt_offset_ptr(fdt, offset, prop_header_size));
    if (!prop) {  // next_property has checked the whole property already
      offset = -FDT_ERR_INTERNAL;
      break;
    }
    // The header holds three big-endian words: tag, value length and name offset.
    int nameoff = static_cast<int>(fdt32_ld(prop + 2));
    if (string_equals(fdt, nameoff, name, namelen)) {
      if (lenp) *lenp = static_cast<int>(fdt32_ld(prop + 1));
      return offset;
    }
    // Moves behind this value, then over any NOP tags to the next property.
    int next = check_prop_offset(fdt, offset);
    offset = next < 0 ? next : next_property(fdt, next);
  }
  if (lenp) *lenp = offset;
  return offset;
}

}  // namespace fdt_internal

// Versions between the listed ones use the next larger layout: version 3 has the size of version
// 16.
size_t fdt_header_size_(uint32_t version) {
  if (version <= 1) return FDT_V1_SIZE;
  if (version <= 2) return FDT_V2_SIZE;
  if (version <= 16) return FDT_V16_SIZE;
  return FDT_V17_SIZE;
}

size_t fdt_header_size(const void* fdt) { return fdt_header_size_(fdt_version(fdt)); }

// Stricter than ro_probe: it accepts only a finished tree and checks that the blocks lie between
// the header and the end of the blob. The tags themselves are not walked.
int fdt_check_header(const void* fdt) {
  if (reinterpret_cast<uintptr_t>(fdt) & 7) return -FDT_ERR_ALIGNMENT;
  if (fdt_magic(fdt) != FDT_MAGIC) return -FDT_ERR_BADMAGIC;
  uint32_t version = fdt_version(fdt);
  uint32_t last_comp = fdt_last_comp_version(fdt);
  if (version < FDT_FIRST_SUPPORTED_VERSION || last_comp > FDT_LAST_SUPPORTED_VERSION ||
      version < last_comp)
    return -FDT_ERR_BADVERSION;
  // 64-bit sums keep an offset plus a size from wrapping: 0xFFFFFFF0 + 0x20 stays 0x100000010 and
  // fails the limit.
  uint64_t hdr = fdt_header_size_(version);
  uint64_t total = fdt_totalsize(fdt);
  if (total < hdr || total > int_limit) return -FDT_ERR_TRUNCATED;
  // An offset equal to the total is allowed, so an empty block may sit at the very end.
  auto offset_ok = [&](uint64_t off) { return off >= hdr && off <= total; };
  auto block_ok = [&](uint64_t off, uint64_t size) { return offset_ok(off) && offset_ok(off + size); };
  if (!offset_ok(fdt_off_mem_rsvmap(fdt))) return -FDT_ERR_TRUNCATED;
  // Headers before version 17 do not record the structure block's size, so only its start can be
  // checked.
  if (version < 17 ? !offset_ok(fdt_off_dt_struct(fdt))
                   : !block_ok(fdt_off_dt_struct(fdt), fdt_size_dt_struct(fdt)))
    return -FDT_ERR_TRUNCATED;
  if (!block_ok(fdt_off_dt_strings(fdt), fdt_size_dt_strings(fdt))) return -FDT_ERR_TRUNCATED;
  return 0;
}

// Turns a structure-block offset into a pointer, or null unless all len bytes lie inside the blob
// and, from version 17, inside the structure block. The other calls rely on this test for their
// bounds.
const void* fdt_offset_ptr(const void* fdt, int offset, unsigned int len) {
  if (offset < 0) return nullptr;
  uint64_t end = uint64_t{static_cast<uint32_t>(offset)} + len;
  if (fdt_off_dt_struct(fdt) + end > fdt_totalsize(fdt)) return nullptr;
  if (fdt_version(fdt) >= 0x11 && end > fdt_size_dt_struct(fdt)) return nullptr;
  return bytes(fdt) + fdt_off_dt_struct(fdt) + static_cast<uint32_t>(offset);
}

// Returns the tag at startoffset and stores the offset of the following one. Failure is reported
// as FDT_END with a negative code in nextoffset, so callers have to look at both to tell an error
// from the real end tag.
uint32_t fdt_next_tag(const void* fdt, int startoffset, int* nextoffset) {
  const void* tagp = fdt_offset_ptr(fdt, startoffset, FDT_TAGSIZE);
  if (!tagp) {
    *nextoffset = -FDT_ERR_TRUNCATED;
    return FDT_END;
  }
  uint32_t tag = fdt32_ld(static_cast<const fdt32_t*>(tagp));
  uint64_t offset = uint64_t{static_cast<uint32_t>(startoffset)} + FDT_TAGSIZE;
  *nextoffset = -FDT_ERR_BADSTRUCTURE;
  switch (tag) {
    case FDT_BEGIN_NODE: {
      // The name runs to its NUL, which must lie inside the structure block.
      const char* p;
      // Each name byte gets its own bounds check, since the length is unknown until the NUL turns
      // up.
      do {
        p = static_cast<const char*>(fdt_offset_ptr(fdt, static_cast<int>(offset), 1));
        ++offset;
      } while (p && *p != '\0');
      if (!p) return FDT_END;
      break;
    }
    case FDT_PROP: {
      const void* lenp = fdt_offset_ptr(fdt, static_cast<int>(offset), 4);
      if (!lenp) return FDT_END;
      uint32_t len = fdt32_ld(static_cast<const fdt32_t*>(lenp));
      // The 8 added bytes are the length and name offset words. A property at 0 with 5 value bytes
      // ends at 4 + 8 + 5 = 17, and the next tag starts at 20.
      offset += prop_header_size - FDT_TAGSIZE + uint64_t{len};  // no 32-bit wrap
      // Before version 16 values of 8 bytes or more start 8-aligned.
      if (fdt_version(fdt) < 0x10 && len >= 8 && ((offset - len) % 8) != 0) offset += 4;
      break;
    }
    case FDT_END:
    case FDT_END_NODE:
    case FDT_NOP:
      break;
    default:
      return FDT_END;
  }
  // The whole tag must lie inside the block.
  uint64_t span = offset - static_cast<uint32_t>(startoffset);
  // For a property this is the first check of the value itself; until here only its length word
  // was known to be inside.
  if (offset > int_limit || !fdt_offset_ptr(fdt, startoffset, static_cast<unsigned>(span))) return FDT_END;
  *nextoffset = static_cast<int>(tag_align(static_cast<uint32_t>(offset)));
  return tag;
}

// Returns a string only when its NUL lies within the bytes it may occupy; lenp gets the length
// without the NUL, or the error code.
const char* fdt_get_string(const void* fdt, int stroffset, int* lenp) {
  int err = ro_probe(fdt);
  if (err >= 0) {
    uint32_t total = static_cast<uint32_t>(err);
    err = -FDT_ERR_BADOFFSET;
    uint32_t abs = static_cast<uint32_t>(stroffset) + fdt_off_dt_strings(fdt);
    if (abs < total) {
      // Starts as the room up to the end of the blob and is narrowed below to the strings block
      // where its size applies.
      uint32_t len = total - abs;
      bool ok;
      if (fdt_magic(fdt) == FDT_MAGIC) {
        ok = stroffset >= 0;
        if (ok && fdt_version(fdt) >= 17) {
          uint32_t size = fdt_size_dt_strings(fdt);
          ok = static_cast<uint32_t>(stroffset) < size;
          if (ok && size - static_cast<uint32_t>(stroffset) < len) len = size - static_cast<uint32_t>(stroffset);
        }
      } else {
        // Sequential-write trees count string offsets down from the block's end.
        uint32_t back = 0u - static_cast<uint32_t>(stroffset);
        ok = stroffset < 0 && back <= fdt_size_dt_strings(fdt);
        if (ok && back < len) len = back;
      }
      if (ok) {
        const char* s = reinterpret_cast<const char*>(bytes(fdt) + abs);
        const char* n = static_cast<const char*>(memchr(s, '\0', len));
        if (n) {
          if (lenp) *lenp = static_cast<int>(n - s);
          return s;
        }
        // The offset was valid, but the string runs on past its limit.
        err = -FDT_ERR_TRUNCATED;
      }
    }
  }
  if (lenp) *lenp = err;
  return nullptr;
}

const char* fdt_get_name(const void* fdt, int nodeoffset, int* lenp) {
  int err = ro_probe(fdt);
  if (err >= 0) err = check_node_offset(fdt, nodeoffset);
  if (err >= 0) {
    // check_node_offset has already found the name's NUL inside the block, so the string calls
    // below end there.
    const char* name = reinterpret_cast<const char*>(bytes(fdt) + fdt_off_dt_struct(fdt) +
                                                     static_cast<uint32_t>(nodeoffset) + FDT_TAGSIZE);
    if (fdt_version(fdt) < 0x10) {
      // Old trees store full paths: the name is the part after the last '/'.
      const char* leaf = strrchr(name, '/');
      if (!leaf) {
        err = -FDT_ERR_BADSTRUCTURE;
        name = nullptr;
      } else {
        // "/soc/uart" yields "uart", and the root's "/" yields an empty name.
        name = leaf + 1;
      }
    }
    if (name) {
      if (lenp) *lenp = static_cast<int>(strlen(name));
      return name;
    }
  }
  if (lenp) *lenp = err;
  return nullptr;
}

// Finds the next node in document order, whatever its level; a negative offset starts at the front
// of the block, so the root comes first. With depth given, the counter follows the nesting
// relative to the starting node.
int fdt_next_node(const void* fdt, int offset, int* depth) {
  int nextoffset = 0;
  if (offset >= 0) {
    nextoffset = check_node_offset(fdt, offset);
    if (nextoffset < 0) return nextoffset;
  }
  uint32_t tag;
  do {
    offset = nextoffset;
    tag = fdt_next_tag(fdt, offset, &nextoffset);
    switch (tag) {
      case FDT_BEGIN_NODE:
        if (depth) ++*depth;
        break;
      case FDT_END_NODE:
        // The walk has left the starting node's parent level. The offset returned is not a node
        // then, so callers need to test depth before using it.
        if (depth && --*depth < 0) return nextoffset;
        break;
      case FDT_END:
        // A real end tag means no more nodes. A block that stops short counts the same only when
        // no depth is tracked.
        if (nextoffset >= 0 || (nextoffset == -FDT_ERR_TRUNCATED && !depth)) return -FDT_ERR_NOTFOUND;
        return nextoffset;
      default:
        break;
    }
  } while (tag != FDT_BEGIN_NODE);
  return offset;
}

int fdt_subnode_offset_namelen(const void* fdt, int offset, const char* name, int namelen) {
  int err = ro_probe(fdt);
  if (err < 0) return err;
  if (namelen < 0) return -FDT_ERR_BADVALUE;
  int depth = 0;
  // The parent itself is at depth 0 and its children at 1; deeper nodes are walked over without a
  // name check.
  for (; offset >= 0 && depth >= 0; offset = fdt_next_node(fdt, offset, &depth))
    if (depth == 1 && node_name_equals(fdt, offset, name, namelen)) return offset;
  // A negative depth means the parent closed without a match; otherwise offset holds the walk's
  // error code.
  if (depth < 0) return -FDT_ERR_NOTFOUND;
  return offset;
}

int fdt_subnode_offset(const void* fdt, int parentoffset, const char* name) {
  return fdt_subnode_offset_namelen(fdt, parentoffset, name, static_cast<int>(strlen(name)));
}

int fdt_path_offset_namelen(const void* fdt, const char* path, int namelen) {
  int err = ro_probe(fdt);
  if (err < 0) return err;
  if (namelen < 0) return -FDT_ERR_BADVALUE;
  const char* end = path + namelen;
  const char* p = path;
  int offset = 0;
  if (*path != '/') {
    // A leading alias: the value of that property of /aliases, an absolute path.
    const char* q = static_cast<const char*>(memchr(p, '/', static_cast<size_t>(end - p)));
    if (!q) q = end;
    // This path starts with a slash, so the inner call does not come back to the alias branch.
    int aliases = fdt_path_offset(fdt, "/aliases");
    if (aliases < 0) return -FDT_ERR_BADPATH;
    int len;
    const char* value =
        static_cast<const char*>(fdt_getprop_namelen(fdt, aliases, p, static_cast<int>(q - p), &len));
    // The value must be absolute, which rules out an alias of an alias, and must hold a NUL,
    // because fdt_path_offset takes its strlen.
    if (!value || len <= 0 || value[0] != '/' || !memchr(value, '\0', static_cast<size_t>(len)))
      return -FDT_ERR_BADPATH;
    offset = fdt_path_offset(fdt, value);
    p = q;
  }
  while (p < end) {
    // Repeated slashes count as one and a trailing one is ignored: "/soc/" finds the same node as
    // "/soc", and "/" gives offset 0.
    while (*p == '/') {
      ++p;
      if (p == end) return offset;
    }
    const char* q = static_cast<const char*>(memchr(p, '/', static_cast<size_t>(end - p)));
    if (!q) q = end;
    // Each component is searched only below the node found so far, and the first one missing ends
    // the lookup with its error.
    offset = fdt_subnode_offset_namelen(fdt, offset, p, static_cast<int>(q - p));
    if (offset < 0) return offset;
    p = q;
  }
  return offset;
}

int fdt_path_offset(const void* fdt, const char* path) {
  return fdt_path_offset_namelen(fdt, path, static_cast<int>(strlen(path)));
}

const void* fdt_getprop_namelen(const void* fdt, int nodeoffset, const char* name, int namelen,
                                int* lenp) {
  if (namelen < 0) {
    if (lenp) *lenp = -FDT_ERR_BADVALUE;
    return nullptr;
  }
  int len;
  int offset = find_property(fdt, nodeoffset, name, namelen, &len);
  if (lenp) *lenp = len;
  if (offset < 0) return nullptr;
  uint32_t value = static_cast<uint32_t>(offset) + prop_header_size;
  // Skips the padding that fdt_next_tag counts in old trees: a property at 0 has its 8-byte value
  // at 16, not 12.
  if (fdt_version(fdt) < 0x10 && (value % 8) != 0 && len >= 8) value += 4;
  return bytes(fdt) + fdt_off_dt_struct(fdt) + value;
}

const void* fdt_getprop(const void* fdt, int nodeoffset, const char* name, int* lenp) {
  return fdt_getprop_namelen(fdt, nodeoffset, name, static_cast<int>(strlen(name)), lenp);
}

// The list ends at an entry of size 0, which is not counted. Reaching the end of the blob first is
// an error.
int fdt_num_mem_rsv(const void* fdt) {
  for (int i = 0;; ++i) {
    const uint8_t* re = mem_rsv(fdt, i);
    if (!re) return -FDT_ERR_TRUNCATED;
    if (fdt64_ld(reinterpret_cast<const fdt64_t*>(re + 8)) == 0) return i;
  }
}

// Entries are not compared with the terminator, so n should stay below the count from
// fdt_num_mem_rsv. On an error both outputs are left as they were.
int fdt_get_mem_rsv(const void* fdt, int n, uint64_t* address, uint64_t* size) {
  int err = ro_probe(fdt);
  if (err < 0) return err;
  const uint8_t* re = mem_rsv(fdt, n);
  if (!re) return -FDT_ERR_BADOFFSET;
  *address = fdt64_ld(reinterpret_cast<const fdt64_t*>(re));
  *size = fdt64_ld(reinterpret_cast<const fdt64_t*>(re + 8));
  return 0;
}

#ifdef VOREK_HOST
}  // namespace vorek_fdt
#endif
