// Shared pieces of the device-tree library: bounds-checked access to the blob.
#pragma once
#include "lib/fdt/libfdt.h"
#include "lib/string_routines.h"

#ifdef VOREK_HOST
namespace vorek_fdt {
#endif
namespace fdt_internal {

constexpr uint32_t header_size_aligned = 40;  // the v17 header, 8-aligned
constexpr uint32_t rsv_entry_size = sizeof(fdt_reserve_entry);
constexpr uint32_t prop_header_size = sizeof(fdt_property);
constexpr uint32_t int_limit = 0x7fffffffu;

constexpr uint32_t tag_align(uint32_t n) { return (n + 3u) & ~3u; }

inline const uint8_t* bytes(const void* fdt) { return static_cast<const uint8_t*>(fdt); }
inline uint8_t* bytes(void* fdt) { return static_cast<uint8_t*>(fdt); }

inline void set_field(void* fdt, size_t index, uint32_t value) {
  fdt32_st(bytes(fdt) + 4 * index, value);
}
enum header_index : size_t {
  hdr_magic, hdr_totalsize, hdr_off_dt_struct, hdr_off_dt_strings, hdr_off_mem_rsvmap,
  hdr_version, hdr_last_comp_version, hdr_boot_cpuid_phys, hdr_size_dt_strings, hdr_size_dt_struct
};

// The header check every read call makes: totalsize, or a negative FDT_ERR_ code.
int ro_probe(const void* fdt);
// ro_probe plus what the editing calls need: version 17 and ordered, disjoint blocks.
int rw_probe(void* fdt);

// Offset just past the tag at `offset` if it is a FDT_BEGIN_NODE (or FDT_PROP), else
// -FDT_ERR_BADOFFSET.
int check_node_offset(const void* fdt, int offset);
int check_prop_offset(const void* fdt, int offset);

// The property `name` (first namelen bytes) of the node at nodeoffset: its structure
// offset, or a negative FDT_ERR_ code; *lenp gets the value length or that code.
int find_property(const void* fdt, int nodeoffset, const char* name, int namelen, int* lenp);

// Memory-reservation entry n (address, size: 8 bytes each, maybe unaligned), or null
// when it does not lie inside the blob.
const uint8_t* mem_rsv(const void* fdt, int n);

}  // namespace fdt_internal
#ifdef VOREK_HOST
}  // namespace vorek_fdt
#endif
