// The probe's report line and the readers it shares with its UEFI report.
#pragma once

#include <cstddef>
#include <cstdint>

namespace probe {

struct Line {
  char text[4096];
  size_t len;
};

void put(Line& l, const char* s);
void put_hex(Line& l, uint32_t v);        // 8 digits
void put_hex_short(Line& l, uint32_t v);  // no leading zeros
void field(Line& l, const char* key, uint32_t v);
uint32_t crc32(const uint8_t* p, uint32_t n);
uint32_t be32(uintptr_t a);  // byte-wise: any alignment
uint32_t le32(const uint8_t* p);

// Fields of the tree at `tree`: the UEFI hand-off ("/chosen" with
// "vorek,uefi-system-table": chosen properties, memory map check,
// configuration tables, RAM disk) and the PCI functions behind an ECAM window
// that the tree names below 4 GiB.
void tree_fields(Line& l, uintptr_t tree, uint32_t entry);

}  // namespace probe
