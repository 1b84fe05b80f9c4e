// Probe kernel: reports what it was entered with as one semihosting line,
//   PROBE v=1 key=value ... END
// then exits QEMU (status 0 when its own bytes check out). Values are 8-digit
// lower-case hex unless stated; new fields are added before END.
#include <cstddef>
#include <cstdint>

#include "report_line.h"

namespace probe {

// Filled by entry.S, in this order.
struct EntryRecord {
  uint32_t r0, r1, r2, entry, cpsr, sctlr;
  uint32_t cntvct_lo, cntvct_hi, has_cntvct;
};
static_assert(offsetof(EntryRecord, cpsr) == 16 && offsetof(EntryRecord, sctlr) == 20);

struct Trailer {
  uint32_t length;  // bytes from probe_image_start to the trailer
  uint32_t crc;     // CRC32 of those bytes
};

constexpr uint32_t k_sys_write0 = 0x04;
constexpr uint32_t k_sys_exit = 0x18;
constexpr uint32_t k_sys_exit_extended = 0x20;
constexpr uint32_t k_adp_stopped_application_exit = 0x20026;
constexpr uint32_t k_fdt_magic = 0xD00DFEED;
constexpr uint32_t k_crc_poly = 0xEDB88320;

enum class ExitCode : uint32_t { ok = 0, crc_mismatch = 1, length_mismatch = 2 };

void put(Line& l, const char* s) {
  while (*s && l.len + 1 < sizeof l.text) l.text[l.len++] = *s++;
  l.text[l.len] = 0;
}

void put_hex(Line& l, uint32_t v) {
  char digits[9];
  for (int i = 7; i >= 0; --i) {
    const uint32_t d = v & 0xF;
    digits[i] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    v >>= 4;
  }
  digits[8] = 0;
  put(l, digits);
}

void field(Line& l, const char* key, uint32_t v) {
  put(l, " ");
  put(l, key);
  put(l, "=");
  put_hex(l, v);
}

uint32_t crc32(const uint8_t* p, uint32_t n) {
  uint32_t c = 0xFFFFFFFF;
  for (uint32_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int b = 0; b < 8; ++b) c = (c >> 1) ^ ((c & 1) ? k_crc_poly : 0);
  }
  return ~c;
}

// Byte-wise: the tree may be unaligned and the MMU is off.
uint32_t be32(uintptr_t a) {
  auto* p = reinterpret_cast<const volatile uint8_t*>(a);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

void put_hex_short(Line& l, uint32_t v) {
  char digits[9];
  int n = 0;
  do {
    const uint32_t d = v & 0xF;
    digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    v >>= 4;
  } while (v);
  char out[9];
  for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  out[n] = 0;
  put(l, out);
}

}  // namespace probe

namespace {
using namespace probe;

Line g_line;  // in the bss, beyond the checked bytes

// MIDR, readable in every privileged mode (none in user mode).
uint32_t read_midr() {
  uint32_t v;
  asm volatile("mrc p15, 0, %0, c0, c0, 0" : "=r"(v));
  return v;
}

// The 16 KiB below the entry, where the image's cache set-up leaves its
// section map: " st=<runs>" of the entries' low 12 bits, each run as
// first+count:value (hex, at most 8 runs, then ",more"), and " stbase=ok" when
// every entry i holds section base i, else the first index that does not.
constexpr uint32_t k_section_table_size = 0x4000;
constexpr uint32_t k_section_entries = 4096;
constexpr uint32_t k_section_runs_max = 8;

void section_table_fields(Line& l, uint32_t entry) {
  if (entry < k_section_table_size) return;
  auto* t = reinterpret_cast<const volatile uint32_t*>(entry - k_section_table_size);
  put(l, " st=");
  uint32_t runs = 0, first = 0, bad_base = k_section_entries;
  for (uint32_t i = 1; i <= k_section_entries; ++i) {
    if (i < k_section_entries && (t[i] & 0xFFF) == (t[first] & 0xFFF)) continue;
    if (runs == k_section_runs_max) {
      put(l, ",more");
      break;
    }
    if (runs++) put(l, ",");
    put_hex_short(l, first);
    put(l, "+");
    put_hex_short(l, i - first);
    put(l, ":");
    put_hex_short(l, t[first] & 0xFFF);
    first = i;
  }
  for (uint32_t i = 0; i < k_section_entries; ++i) {
    if ((t[i] >> 20) != i) {
      bad_base = i;
      break;
    }
  }
  put(l, " stbase=");
  if (bad_base == k_section_entries) {
    put(l, "ok");
  } else {
    put_hex_short(l, bad_base);
  }
}

}  // namespace

extern "C" {
extern const uint8_t probe_image_start[];
extern const uint8_t probe_trailer[];
uint32_t semihost_call(uint32_t op, const void* arg);

[[noreturn]] void probe_main(const EntryRecord& rec) {
  // Checked first, before anything could disturb the image's bytes.
  const auto image_len = static_cast<uint32_t>(probe_trailer - probe_image_start);
  const uint32_t crc = crc32(probe_image_start, image_len);
  const Trailer stamped{le32(probe_trailer), le32(probe_trailer + 4)};

  Line& l = g_line;  // no aggregate zeroing: there is no memset
  l.len = 0;
  put(l, "PROBE v=1");
  field(l, "r0", rec.r0);
  field(l, "r1", rec.r1);
  field(l, "r2", rec.r2);
  field(l, "cpsr", rec.cpsr);
  field(l, "sctlr", rec.sctlr);
  field(l, "entry", rec.entry);
  field(l, "size", image_len + sizeof(Trailer));

  ExitCode code = ExitCode::ok;
  if (stamped.length != image_len) {
    code = ExitCode::length_mismatch;
    put(l, " crc=badlen:");
    put_hex(l, stamped.length);
  } else if (stamped.crc != crc) {
    code = ExitCode::crc_mismatch;
    put(l, " crc=bad:");
    put_hex(l, crc);
    put(l, "/");
    put_hex(l, stamped.crc);
  } else {
    put(l, " crc=ok");
  }

  // dtb=<address>:<totalsize> when r2 points at a tree header, else none.
  if (rec.r2 != 0 && be32(rec.r2) == k_fdt_magic) {
    put(l, " dtb=");
    put_hex(l, rec.r2);
    put(l, ":");
    put_hex(l, be32(rec.r2 + 4));
  } else {
    put(l, " dtb=none");
  }

  if ((rec.cpsr & 0x1F) != 0x10) field(l, "midr", read_midr());
  section_table_fields(l, rec.entry);
  if (rec.has_cntvct) {
    put(l, " cntvct=");
    put_hex(l, rec.cntvct_hi);
    put_hex(l, rec.cntvct_lo);
  }
  if (rec.r2 != 0 && be32(rec.r2) == k_fdt_magic) tree_fields(l, rec.r2, rec.entry);
  put(l, " END\n");
  semihost_call(k_sys_write0, l.text);

  const uint32_t exit_block[2] = {k_adp_stopped_application_exit, static_cast<uint32_t>(code)};
  semihost_call(k_sys_exit_extended, exit_block);
  semihost_call(k_sys_exit, reinterpret_cast<const void*>(k_adp_stopped_application_exit));
  for (;;) {
  }
}
}
