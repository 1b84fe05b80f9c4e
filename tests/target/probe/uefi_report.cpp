// What the kernel finds in the tree on the UEFI road, as report fields
// (hex; "x16" values are 16 digits, dumps are 2 digits a byte):
//   uefi_st=<x16>       "vorek,uefi-system-table"; the UEFI fields follow only with it
//   bootargs=<dump>     "bootargs" bytes (absent without the property)
//   initrd=<x16>:<x16>  "vorek,initrd-start", "vorek,initrd-end"
//   initrd_crc=<crc>    CRC32 of the bytes between them, or "far" (not below 4 GiB)
//   mmap=<x16>:<size>:<desc size>:<desc version>
//   mmap_n, mmap_sorted descriptor count; 1 when in ascending order
//   kregion=<x16>:<pages>:<type>  descriptor holding the kernel entry
//   mmap_check=ok | desc_size | size | far | type@<i> | overlap@<i> | nokernel | kernel_type
//   st_sig=ok|bad       system-table signature; then tables=<count> guids=<d1,...>
//   cpu_state=<dump16> display=<dump64> seed=<size>:<crc> memres=<dump16>
//   tpm=<log size>:<final-events size>:<format>:<crc>  fwfdt=<address>
//   pci=<bb:dd.f:class:command,...> | none   (buses 0-2 of an ECAM window below 4 GiB)
// Memory is read byte by byte (the MMU is off: no unaligned accesses), ECAM by words.
#include "report_line.h"
#include "../uefi_apps/uefi.h"

namespace probe {
namespace {

// Tokens are big-endian words. The block's end token has no constant here, so walk_tree stops on
// it as on an unknown one.
constexpr uint32_t k_fdt_begin_node = 1, k_fdt_end_node = 2, k_fdt_prop = 3, k_fdt_nop = 4;
// Bounds the walk even when the tree's header claims a huge structure block.
constexpr uint32_t k_fdt_max_tokens = 100000;
constexpr uint32_t k_bootargs_max = 512;
// Type and padding 8 bytes, physical start 8, virtual start 8, page count 8, attributes 8: 40 in
// all. Firmware may use larger descriptors, so this is a minimum and not the stride.
constexpr uint32_t k_mmap_desc_min = 40;
constexpr uint32_t k_mmap_max_descs = 1024;
constexpr uint32_t k_mmap_type_limit = 16;
constexpr uint32_t k_loader_data = 2;
constexpr uint64_t k_page = 4096;
constexpr uint64_t k_st_signature = 0x5453595320494249ull;  // "IBI SYST"
// Offsets in the 32-bit system table: header 24, vendor pointer 4, revision 4, three handle and
// pointer pairs 24, two service pointers 8, which puts the table count at 64.
constexpr uint32_t k_st_table_count = 64, k_st_table_array = 68;
// A 16-byte GUID followed by a 32-bit table pointer.
constexpr uint32_t k_config_entry = 20;
constexpr uint32_t k_max_tables = 64;
// Caps the bytes fed to the CRC. A larger size is still reported in full, but its CRC then covers
// only the first 64 KiB.
constexpr uint32_t k_seed_crc_max = 1u << 16;
constexpr uint32_t k_tpm_crc_max = 16u << 20;
constexpr uint32_t k_pci_buses = 3;
constexpr uint32_t k_pci_class_unused = 0xFFFF;

// Each value has its own presence flag because zero is a possible value. The boot arguments are
// kept as an address inside the tree, so the tree must stay intact until they are dumped.
struct Chosen {
  bool st, bootargs, initrd_start, initrd_end, mmap_start, mmap_size, desc_size, desc_ver;
  uint64_t st_addr, initrd_start_addr, initrd_end_addr, mmap_addr;
  uintptr_t bootargs_addr;
  uint32_t bootargs_len, mmap_bytes, desc_bytes, desc_version;
};

struct Ecam {
  bool found;
  uint64_t base, size;
};

// The volatile byte access keeps the compiler from merging neighbouring reads into a wider,
// possibly unaligned one. The address is cut to pointer width, so 64-bit addresses from the tree
// must pass low() first.
uint8_t byte_at(uint64_t a) { return *reinterpret_cast<const volatile uint8_t*>(static_cast<uintptr_t>(a)); }

uint32_t le32_at(uint64_t a) {
  return uint32_t{byte_at(a)} | (uint32_t{byte_at(a + 1)} << 8) | (uint32_t{byte_at(a + 2)} << 16) |
         (uint32_t{byte_at(a + 3)} << 24);
}

uint64_t le64_at(uint64_t a) { return le32_at(a) | (uint64_t{le32_at(a + 4)} << 32); }

// True below 4 GiB: 0xffffffff passes, 0x100000000 does not.
bool low(uint64_t a) { return (a >> 32) == 0; }

// Big-endian cells of a property: 1 or 2.
uint64_t cells_value(uintptr_t p, uint32_t len) {
  // The high cell comes first: the cells 00000001 80000000 give 0x180000000. A length under 8
  // reads a single cell.
  return len >= 8 ? (uint64_t{be32(p)} << 32) | be32(p + 4) : be32(p);
}

// The terminator is compared too, so "chosen" does not match "chosen@0". The loop leaves at the
// first difference and so does not run past the end of the shorter string.
bool name_is(uintptr_t s, const char* want) {
  for (uint32_t i = 0;; ++i) {
    const uint8_t c = byte_at(s + i);
    if (c != static_cast<uint8_t>(want[i])) return false;
    if (c == 0) return true;
  }
}

bool name_starts(uintptr_t s, const char* prefix) {
  for (uint32_t i = 0; prefix[i]; ++i) {
    if (byte_at(s + i) != static_cast<uint8_t>(prefix[i])) return false;
  }
  return true;
}

// A string list property holds `want` as one of its strings.
bool list_holds(uintptr_t p, uint32_t len, const char* want) {
  // `start` marks the current string, which is compared once its terminator is found inside the
  // property. For "a\0b\0" the comparisons happen at i = 1 (offset 0) and i = 3 (offset 2). A last
  // piece without a terminator is not compared.
  uint32_t start = 0;
  for (uint32_t i = 0; i < len; ++i) {
    if (byte_at(p + i) != 0) continue;
    if (name_is(p + start, want)) return true;
    start = i + 1;
  }
  return false;
}

// Unknown names are ignored, and a repeated property overwrites the earlier value. The map size,
// descriptor size and version are read as one cell whatever their length; the addresses may have
// one or two.
void chosen_property(Chosen& c, uintptr_t name, uintptr_t value, uint32_t len) {
  if (name_is(name, "bootargs")) {
    c.bootargs = true;
    c.bootargs_addr = value;
    c.bootargs_len = len;
  } else if (name_is(name, "vorek,uefi-system-table")) {
    c.st = true;
    c.st_addr = cells_value(value, len);
  } else if (name_is(name, "vorek,initrd-start")) {
    c.initrd_start = true;
    c.initrd_start_addr = cells_value(value, len);
  } else if (name_is(name, "vorek,initrd-end")) {
    c.initrd_end = true;
    c.initrd_end_addr = cells_value(value, len);
  } else if (name_is(name, "vorek,uefi-mmap-start")) {
    c.mmap_start = true;
    c.mmap_addr = cells_value(value, len);
  } else if (name_is(name, "vorek,uefi-mmap-size")) {
    c.mmap_size = true;
    c.mmap_bytes = be32(value);
  } else if (name_is(name, "vorek,uefi-mmap-desc-size")) {
    c.desc_size = true;
    c.desc_bytes = be32(value);
  } else if (name_is(name, "vorek,uefi-mmap-desc-ver")) {
    c.desc_ver = true;
    c.desc_version = be32(value);
  }
}

// One walk over the structure block: "/chosen" and the ECAM host bridge
// (a child of the root whose "compatible" holds "pci-host-ecam-generic").
void walk_tree(uintptr_t tree, Chosen& c, Ecam& e) {
  // Header words at 8, 12 and 36 give the structure offset, the strings offset and the structure
  // size. Both offsets count from the start of the tree.
  const uintptr_t structure = tree + be32(tree + 8);
  const uintptr_t strings = tree + be32(tree + 12);
  const uint32_t struct_size = be32(tree + 36);
  // Two address cells and one size cell are the devicetree defaults, used when the root does not
  // state its own.
  uint32_t off = 0, depth = 0, addr_cells = 2, size_cells = 1;
  bool in_chosen = false, in_child = false, ecam_compatible = false;
  uintptr_t reg = 0;
  uint32_t reg_len = 0;
  for (uint32_t n = 0; n < k_fdt_max_tokens && off + 4 <= struct_size; ++n) {
    const uint32_t token = be32(structure + off);
    off += 4;
    if (token == k_fdt_begin_node) {
      const uintptr_t name = structure + off;
      uint32_t len = 0;
      while (off + len < struct_size && byte_at(name + len) != 0) ++len;
      // Skips the name, its terminator and the padding to a word: "chosen" has len 6, so off grows
      // by 8; the root's empty name takes 4.
      off += (len + 4) & ~3u;
      ++depth;
      // The root is depth 1, so depth 2 is one of its children. Clearing `reg` is enough to forget
      // the previous child, as reg_len is used only with a non-zero `reg`.
      if (depth == 2) {
        in_chosen = name_is(name, "chosen") || name_starts(name, "chosen@");
        in_child = true;
        ecam_compatible = false;
        reg = 0;
      }
    } else if (token == k_fdt_end_node) {
      // The child is judged when it closes because "compatible" and "reg" may come in either
      // order. Nodes nested inside it sit at depth 3 or more and leave its flags alone. The first
      // match wins.
      if (depth == 2 && in_child) {
        // With 2 address cells and 1 size cell, "reg" must hold at least 12 bytes before base and
        // size are read from it.
        if (ecam_compatible && reg != 0 && !e.found && reg_len >= (addr_cells + size_cells) * 4) {
          e.found = true;
          e.base = cells_value(reg, addr_cells * 4);
          e.size = cells_value(reg + addr_cells * 4, size_cells * 4);
        }
        in_child = in_chosen = false;
      }
      // Tested before the decrement, so an end token with no open node cannot wrap the unsigned
      // depth.
      if (depth == 0) return;
      --depth;
      if (depth == 0) return;
    } else if (token == k_fdt_prop) {
      // A property is its length, its name's offset in the strings block, then the value. The
      // value is padded to a word: length 5 advances off by 8 + 8 = 16.
      const uint32_t len = be32(structure + off);
      const uintptr_t name = strings + be32(structure + off + 4);
      const uintptr_t value = structure + off + 8;
      off += 8 + ((len + 3) & ~3u);
      // Only the root's cell counts matter, since they describe the "reg" of its children.
      if (depth == 1) {
        if (name_is(name, "#address-cells")) addr_cells = be32(value);
        if (name_is(name, "#size-cells")) size_cells = be32(value);
      } else if (depth == 2 && in_chosen) {
        chosen_property(c, name, value, len);
      } else if (depth == 2 && in_child) {
        if (name_is(name, "compatible") && list_holds(value, len, "pci-host-ecam-generic")) {
          ecam_compatible = true;
        }
        if (name_is(name, "reg")) {
          reg = value;
          reg_len = len;
        }
      }
    } else if (token != k_fdt_nop) {
      return;  // FDT_END or garbage
    }
  }
}

void put_x16(Line& l, uint64_t v) {
  put_hex(l, static_cast<uint32_t>(v >> 32));
  put_hex(l, static_cast<uint32_t>(v));
}

// Bytes appear in memory order, high digit first. Once the line is full, put drops the rest.
void put_dump(Line& l, uint64_t a, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t b = byte_at(a + i);
    const char digits[3] = {"0123456789abcdef"[b >> 4], "0123456789abcdef"[b & 0xF], 0};
    put(l, digits);
  }
}

uint32_t crc32_at(uint64_t a, uint32_t n) {
  return crc32(reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(a)), n);
}

// The raw values go out before any check, so they are visible even when the map is rejected. The
// first problem found ends the checks, and the fields after it show what was gathered up to then.
void memory_map_fields(Line& l, const Chosen& c, uint32_t entry) {
  put(l, " mmap=");
  put_x16(l, c.mmap_addr);
  put(l, ":");
  put_hex(l, c.mmap_bytes);
  put(l, ":");
  put_hex(l, c.desc_bytes);
  put(l, ":");
  put_hex(l, c.desc_version);
  const char* problem = nullptr;
  uint32_t where = 0, count = 0;
  bool sorted = true, have_kernel = false;
  uint64_t kernel_start = 0, kernel_pages = 0;
  uint32_t kernel_type = 0;
  if (c.desc_bytes < k_mmap_desc_min) {
    problem = "desc_size";
  } else if (!low(c.mmap_addr) || !low(c.mmap_addr + c.mmap_bytes)) {
    problem = "far";
  } else {
    // Counting by subtraction needs no division helper. With 48-byte descriptors, 288 bytes give
    // count 6 and rest 0, while 300 leave 12 and report "size". A map of more than 1024
    // descriptors also leaves a rest.
    uint32_t rest = c.mmap_bytes;
    while (rest >= c.desc_bytes && count < k_mmap_max_descs) {
      rest -= c.desc_bytes;
      ++count;
    }
    if (rest != 0) problem = "size";
  }
  for (uint32_t i = 0; problem == nullptr && i < count; ++i) {
    // Steps by the reported descriptor size, not by the 40-byte minimum.
    const uint64_t d = c.mmap_addr + uint64_t{i} * c.desc_bytes;
    const uint32_t type = le32_at(d);
    // `end` is exclusive: 16 pages from 0x40000000 end at 0x40010000.
    const uint64_t start = le64_at(d + 8), end = start + le64_at(d + 24) * k_page;
    if (type >= k_mmap_type_limit) {
      problem = "type@";
      where = i;
      break;
    }
    // Each descriptor is compared with all earlier ones, because the map need not be sorted and a
    // neighbour check would miss overlaps.
    for (uint32_t j = 0; j < i; ++j) {
      const uint64_t o = c.mmap_addr + uint64_t{j} * c.desc_bytes;
      const uint64_t o_start = le64_at(o + 8), o_end = o_start + le64_at(o + 24) * k_page;
      // The ranges are half open, so one that starts exactly where another ends does not overlap
      // it.
      if (start < o_end && o_start < end) {
        problem = "overlap@";
        where = i;
      }
      // Order is judged against the direct predecessor only. Being unsorted is not a problem for
      // mmap_check: 0x2000-0x3000 followed by 0x1000-0x2000 gives mmap_sorted 0 and can still be
      // "ok".
      if (j == i - 1 && start < o_end) sorted = false;
    }
    if (problem) break;
    if (entry >= start && entry < end) {
      have_kernel = true;
      kernel_start = start;
      kernel_pages = le64_at(d + 24);
      kernel_type = type;
    }
  }
  // Must come before the type test: with no region found kernel_type is still 0, and the result
  // would wrongly read "kernel_type".
  if (problem == nullptr && !have_kernel) problem = "nokernel";
  if (problem == nullptr && kernel_type != k_loader_data) problem = "kernel_type";
  field(l, "mmap_n", count);
  field(l, "mmap_sorted", sorted ? 1 : 0);
  if (have_kernel) {
    put(l, " kregion=");
    put_x16(l, kernel_start);
    put(l, ":");
    put_hex(l, static_cast<uint32_t>(kernel_pages));
    put(l, ":");
    put_hex(l, kernel_type);
  }
  put(l, " mmap_check=");
  if (problem == nullptr) {
    put(l, "ok");
  } else {
    put(l, problem);
    // The first letter picks out "type@" and "overlap@", which take a descriptor index. A new
    // problem text starting with 't' or 'o' would get an index too.
    if (problem[0] == 't' || problem[0] == 'o') put_hex_short(l, where);
  }
}

// The second word holds d2 in its low half and d3 in its high half, both little-endian. The last
// eight bytes are compared in memory order.
bool guid_at(uint64_t a, const uefi::Guid& g) {
  if (le32_at(a) != g.d1 || (le32_at(a + 4) & 0xFFFF) != g.d2 || (le32_at(a + 4) >> 16) != g.d3) return false;
  for (uint32_t i = 0; i < 8; ++i) {
    if (byte_at(a + 8 + i) != g.d4[i]) return false;
  }
  return true;
}

constexpr uint32_t k_cpu_state_size = 16, k_display_size = 64, k_memreserve_size = 16;
constexpr uint32_t k_tpm_log_header = 9;  // u32 log size, u32 final-events size, u8 format

// The address and signature are checked before anything else in the table is used. An address at
// or above 4 GiB gives st_sig=far and no further table fields.
void table_fields(Line& l, uint64_t st) {
  if (!low(st)) {
    put(l, " st_sig=far");
    return;
  }
  if (le64_at(st) != k_st_signature) {
    put(l, " st_sig=bad");
    return;
  }
  put(l, " st_sig=ok");
  uint32_t n = le32_at(st + k_st_table_count);
  const uint32_t array = le32_at(st + k_st_table_array);
  // Printed before the cap, so "tables" shows the firmware's own count while the GUID list stops
  // at 64.
  field(l, "tables", n);
  if (n > k_max_tables) n = k_max_tables;
  put(l, " guids=");
  for (uint32_t i = 0; i < n; ++i) {
    if (i) put(l, ",");
    put_hex(l, le32_at(array + uint64_t{i} * k_config_entry));
  }
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t entry = array + uint64_t{i} * k_config_entry;
    const uint32_t table = le32_at(entry + 16);
    if (guid_at(entry, uefi::k_cpu_state_table_guid)) {
      put(l, " cpu_state=");
      put_dump(l, table, k_cpu_state_size);
    } else if (guid_at(entry, uefi::k_display_table_guid)) {
      put(l, " display=");
      put_dump(l, table, k_display_size);
    } else if (guid_at(entry, uefi::k_seed_table_guid)) {
      const uint32_t size = le32_at(table);
      field(l, "seed", size);
      put(l, ":");
      // The seed bytes follow the 4-byte size word.
      put_hex(l, crc32_at(table + 4, size < k_seed_crc_max ? size : k_seed_crc_max));
    } else if (guid_at(entry, uefi::k_tpm_log_table_guid)) {
      const uint32_t size = le32_at(table);
      field(l, "tpm", size);
      put(l, ":");
      put_hex(l, le32_at(table + 4));
      put(l, ":");
      put_hex(l, byte_at(table + 8));
      put(l, ":");
      // The log starts 9 bytes into the table and so is usually unaligned; crc32 reads it by
      // bytes.
      put_hex(l, crc32_at(table + k_tpm_log_header, size < k_tpm_crc_max ? size : k_tpm_crc_max));
    } else if (guid_at(entry, uefi::k_memreserve_table_guid)) {
      put(l, " memres=");
      put_dump(l, table, k_memreserve_size);
    } else if (guid_at(entry, uefi::k_fdt_table_guid)) {
      field(l, "fwfdt", table);
    }
  }
}

void initrd_fields(Line& l, const Chosen& c) {
  put(l, " initrd=");
  put_x16(l, c.initrd_start_addr);
  put(l, ":");
  put_x16(l, c.initrd_end_addr);
  // A low end that is not below the start implies a low start, so one range test covers both. A
  // reversed pair also reports "far". Equal addresses give length 0 and CRC 00000000.
  if (!low(c.initrd_end_addr) || c.initrd_end_addr < c.initrd_start_addr) {
    put(l, " initrd_crc=far");
  } else {
    field(l, "initrd_crc",
          crc32_at(c.initrd_start_addr, static_cast<uint32_t>(c.initrd_end_addr - c.initrd_start_addr)));
  }
}

// Each function has 4 KiB of configuration space: bus 1, device 2, function 3, register 8 lies at
// base + 0x113008. `reg` must be a multiple of 4, since the whole word is read at once.
uint32_t ecam_read(uint64_t base, uint32_t bus, uint32_t dev, uint32_t fn, uint32_t reg) {
  const uint64_t a = base + (uint64_t{bus} << 20) + (dev << 15) + (fn << 12) + reg;
  return *reinterpret_cast<const volatile uint32_t*>(static_cast<uintptr_t>(a));
}

void pci_fields(Line& l, const Ecam& e) {
  put(l, " pci=");
  if (!low(e.base) || !low(e.base + e.size)) {
    put(l, "far");
    return;
  }
  bool any = false;
  // A bus is scanned only if its full 1 MiB lies in the window: a size of 0x200000 covers buses 0
  // and 1.
  for (uint32_t bus = 0; bus < k_pci_buses && (uint64_t{bus + 1} << 20) <= e.size; ++bus) {
    for (uint32_t dev = 0; dev < 32; ++dev) {
      for (uint32_t fn = 0; fn < 8; ++fn) {
        const uint32_t id = ecam_read(e.base, bus, dev, fn, 0);
        // Vendor 0xffff means nothing answers. Without function 0 the whole device is absent,
        // while later functions may have gaps.
        if ((id & 0xFFFF) == 0xFFFF) {
          if (fn == 0) break;
          continue;
        }
        // Keeps class and subclass, dropping interface and revision: 0x06040001 becomes 0x604.
        const uint32_t cls = ecam_read(e.base, bus, dev, fn, 8) >> 16;
        const uint32_t command = ecam_read(e.base, bus, dev, fn, 4) & 0xFFFF;
        if (any) put(l, ",");
        any = true;
        put_hex_short(l, bus);
        put(l, ":");
        put_hex_short(l, dev);
        put(l, ".");
        put_hex_short(l, fn);
        put(l, ":");
        put_hex_short(l, cls == k_pci_class_unused ? 0 : cls);
        put(l, ":");
        put_hex_short(l, command);
        const uint32_t header_type = (ecam_read(e.base, bus, dev, fn, 0xC) >> 16) & 0xFF;
        // Bit 7 of the header type marks a multi-function device. Without it, functions 1 to 7 are
        // not probed, as such a device may answer for them as well.
        if (fn == 0 && (header_type & 0x80) == 0) break;
      }
    }
  }
  if (!any) put(l, "none");
}

}  // namespace

// The tree is walked once to collect everything, and only then are fields written, so their order
// does not depend on the tree's order. PCI fields need no UEFI hand-off.
void tree_fields(Line& l, uintptr_t tree, uint32_t entry) {
  Chosen c{};
  Ecam e{};
  walk_tree(tree, c, e);
  if (c.st) {
    put(l, " uefi_st=");
    put_x16(l, c.st_addr);
    if (c.bootargs) {
      put(l, " bootargs=");
      put_dump(l, c.bootargs_addr, c.bootargs_len < k_bootargs_max ? c.bootargs_len : k_bootargs_max);
    }
    if (c.initrd_start && c.initrd_end) initrd_fields(l, c);
    // All four properties are needed: the map cannot be stepped through without its size and
    // stride.
    if (c.mmap_start && c.mmap_size && c.desc_size && c.desc_ver) memory_map_fields(l, c, entry);
    table_fields(l, c.st_addr);
  }
  if (e.found) pci_fields(l, e);
}

}  // namespace probe
