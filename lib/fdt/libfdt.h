// The device-tree library: the libfdt calls the boot makes, with libfdt's names,
// signatures, FDT_ERR_* codes and semantics, freestanding and position independent.
//
// Naming: on the target the functions are extern "C" with libfdt's exact names.
// On the host (VOREK_HOST) everything declared here lives in namespace vorek_fdt so
// that Debian's libfdt can be linked into the same test binary; the header ends with
// `using namespace vorek_fdt;` so ordinary callers still call fdt_getprop(...)
// unqualified. A translation unit that needs both libraries defines
// VOREK_FDT_NO_USING before including this header, calls ours as vorek_fdt::fdt_x and
// declares the real ones itself (it must not include the system <libfdt.h> too).
// Header accessors (fdt_totalsize and friends) are inline functions, not macros.
// Host tests link the library as the CMake target vorek_fdt_host (tests/host/fdt).
#pragma once
#include <cstddef>
#include <cstdint>

#define FDT_MAGIC 0xd00dfeed
#define FDT_SW_MAGIC (~FDT_MAGIC)
#define FDT_TAGSIZE sizeof(uint32_t)

#define FDT_BEGIN_NODE 0x1
#define FDT_END_NODE 0x2
#define FDT_PROP 0x3
#define FDT_NOP 0x4
#define FDT_END 0x9

#define FDT_V1_SIZE (7 * sizeof(uint32_t))
#define FDT_V2_SIZE (FDT_V1_SIZE + sizeof(uint32_t))
#define FDT_V3_SIZE (FDT_V2_SIZE + sizeof(uint32_t))
#define FDT_V16_SIZE FDT_V3_SIZE
#define FDT_V17_SIZE (FDT_V16_SIZE + sizeof(uint32_t))

#define FDT_FIRST_SUPPORTED_VERSION 0x02
#define FDT_LAST_COMPATIBLE_VERSION 0x10
#define FDT_LAST_SUPPORTED_VERSION 0x11

#define FDT_ERR_NOTFOUND 1
#define FDT_ERR_EXISTS 2
#define FDT_ERR_NOSPACE 3
#define FDT_ERR_BADOFFSET 4
#define FDT_ERR_BADPATH 5
#define FDT_ERR_BADPHANDLE 6
#define FDT_ERR_BADSTATE 7
#define FDT_ERR_TRUNCATED 8
#define FDT_ERR_BADMAGIC 9
#define FDT_ERR_BADVERSION 10
#define FDT_ERR_BADSTRUCTURE 11
#define FDT_ERR_BADLAYOUT 12
#define FDT_ERR_INTERNAL 13
#define FDT_ERR_BADNCELLS 14
#define FDT_ERR_BADVALUE 15
#define FDT_ERR_BADOVERLAY 16
#define FDT_ERR_NOPHANDLES 17
#define FDT_ERR_BADFLAGS 18
#define FDT_ERR_ALIGNMENT 19
#define FDT_ERR_MAX 19

#ifdef VOREK_HOST
namespace vorek_fdt {
#else
extern "C" {
#endif

// Big-endian values as stored in the blob.
typedef uint16_t fdt16_t;
typedef uint32_t fdt32_t;
typedef uint64_t fdt64_t;

struct fdt_header {
  fdt32_t magic;
  fdt32_t totalsize;
  fdt32_t off_dt_struct;
  fdt32_t off_dt_strings;
  fdt32_t off_mem_rsvmap;
  fdt32_t version;
  fdt32_t last_comp_version;
  fdt32_t boot_cpuid_phys;  // version 2
  fdt32_t size_dt_strings;  // version 3
  fdt32_t size_dt_struct;   // version 17
};
struct fdt_reserve_entry {
  fdt64_t address;
  fdt64_t size;
};
struct fdt_node_header {
  fdt32_t tag;
  char name[];
};
struct fdt_property {
  fdt32_t tag;
  fdt32_t len;
  fdt32_t nameoff;
  char data[];
};
static_assert(sizeof(fdt_header) == 40);
static_assert(sizeof(fdt_reserve_entry) == 16);
static_assert(sizeof(fdt_property) == 12);

// Byte-wise loads and stores: blob words need not be aligned for the CPU.
inline uint32_t fdt32_ld(const fdt32_t* p) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}
inline void fdt32_st(void* p, uint32_t v) {
  uint8_t* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v >> 24);
  b[1] = static_cast<uint8_t>(v >> 16);
  b[2] = static_cast<uint8_t>(v >> 8);
  b[3] = static_cast<uint8_t>(v);
}
inline uint64_t fdt64_ld(const fdt64_t* p) {
  const fdt32_t* w = reinterpret_cast<const fdt32_t*>(p);
  return (uint64_t{fdt32_ld(w)} << 32) | fdt32_ld(w + 1);
}
inline void fdt64_st(void* p, uint64_t v) {
  fdt32_st(p, static_cast<uint32_t>(v >> 32));
  fdt32_st(static_cast<uint8_t*>(p) + 4, static_cast<uint32_t>(v));
}

// Conversions between CPU order and the blob's big-endian order (a byte swap here).
inline uint16_t fdt16_to_cpu(fdt16_t x) { return static_cast<uint16_t>((x >> 8) | (x << 8)); }
inline fdt16_t cpu_to_fdt16(uint16_t x) { return fdt16_to_cpu(x); }
inline uint32_t fdt32_to_cpu(fdt32_t x) {
  return (x >> 24) | ((x >> 8) & 0xff00u) | ((x << 8) & 0xff0000u) | (x << 24);
}
inline fdt32_t cpu_to_fdt32(uint32_t x) { return fdt32_to_cpu(x); }
inline uint64_t fdt64_to_cpu(fdt64_t x) {
  return (uint64_t{fdt32_to_cpu(static_cast<uint32_t>(x))} << 32) |
         fdt32_to_cpu(static_cast<uint32_t>(x >> 32));
}
inline fdt64_t cpu_to_fdt64(uint64_t x) { return fdt64_to_cpu(x); }

// Header fields.
inline uint32_t fdt_header_field_(const void* fdt, size_t index) {
  return fdt32_ld(static_cast<const fdt32_t*>(fdt) + index);
}
inline uint32_t fdt_magic(const void* fdt) { return fdt_header_field_(fdt, 0); }
inline uint32_t fdt_totalsize(const void* fdt) { return fdt_header_field_(fdt, 1); }
inline uint32_t fdt_off_dt_struct(const void* fdt) { return fdt_header_field_(fdt, 2); }
inline uint32_t fdt_off_dt_strings(const void* fdt) { return fdt_header_field_(fdt, 3); }
inline uint32_t fdt_off_mem_rsvmap(const void* fdt) { return fdt_header_field_(fdt, 4); }
inline uint32_t fdt_version(const void* fdt) { return fdt_header_field_(fdt, 5); }
inline uint32_t fdt_last_comp_version(const void* fdt) { return fdt_header_field_(fdt, 6); }
inline uint32_t fdt_boot_cpuid_phys(const void* fdt) { return fdt_header_field_(fdt, 7); }
inline uint32_t fdt_size_dt_strings(const void* fdt) { return fdt_header_field_(fdt, 8); }
inline uint32_t fdt_size_dt_struct(const void* fdt) { return fdt_header_field_(fdt, 9); }

// Low-level access.
const void* fdt_offset_ptr(const void* fdt, int offset, unsigned int checklen);
uint32_t fdt_next_tag(const void* fdt, int offset, int* nextoffset);
size_t fdt_header_size_(uint32_t version);
size_t fdt_header_size(const void* fdt);
const char* fdt_get_string(const void* fdt, int stroffset, int* lenp);
const char* fdt_get_name(const void* fdt, int nodeoffset, int* lenp);

// Read-only calls.
int fdt_check_header(const void* fdt);
int fdt_next_node(const void* fdt, int offset, int* depth);
int fdt_subnode_offset_namelen(const void* fdt, int parentoffset, const char* name, int namelen);
int fdt_subnode_offset(const void* fdt, int parentoffset, const char* name);
int fdt_path_offset_namelen(const void* fdt, const char* path, int namelen);
int fdt_path_offset(const void* fdt, const char* path);
const void* fdt_getprop_namelen(const void* fdt, int nodeoffset, const char* name, int namelen,
                                int* lenp);
const void* fdt_getprop(const void* fdt, int nodeoffset, const char* name, int* lenp);
int fdt_num_mem_rsv(const void* fdt);
int fdt_get_mem_rsv(const void* fdt, int n, uint64_t* address, uint64_t* size);

// Read-write calls.
int fdt_move(const void* fdt, void* buf, int bufsize);
int fdt_open_into(const void* fdt, void* buf, int bufsize);
int fdt_create_empty_tree(void* buf, int bufsize);
int fdt_pack(void* fdt);
int fdt_del_mem_rsv(void* fdt, int n);
int fdt_add_subnode_namelen(void* fdt, int parentoffset, const char* name, int namelen);
int fdt_add_subnode(void* fdt, int parentoffset, const char* name);
int fdt_setprop(void* fdt, int nodeoffset, const char* name, const void* val, int len);
int fdt_setprop_inplace(void* fdt, int nodeoffset, const char* name, const void* val, int len);

inline int fdt_setprop_u32(void* fdt, int nodeoffset, const char* name, uint32_t val) {
  uint8_t cell[4];
  fdt32_st(cell, val);
  return fdt_setprop(fdt, nodeoffset, name, cell, sizeof cell);
}
inline int fdt_setprop_u64(void* fdt, int nodeoffset, const char* name, uint64_t val) {
  uint8_t cells[8];
  fdt64_st(cells, val);
  return fdt_setprop(fdt, nodeoffset, name, cells, sizeof cells);
}
inline int fdt_setprop_inplace_u32(void* fdt, int nodeoffset, const char* name, uint32_t val) {
  uint8_t cell[4];
  fdt32_st(cell, val);
  return fdt_setprop_inplace(fdt, nodeoffset, name, cell, sizeof cell);
}
inline int fdt_setprop_inplace_u64(void* fdt, int nodeoffset, const char* name, uint64_t val) {
  uint8_t cells[8];
  fdt64_st(cells, val);
  return fdt_setprop_inplace(fdt, nodeoffset, name, cells, sizeof cells);
}
int fdt_setprop_string(void* fdt, int nodeoffset, const char* name, const char* str);

#ifdef VOREK_HOST
}  // namespace vorek_fdt
#ifndef VOREK_FDT_NO_USING
using namespace vorek_fdt;
#endif
#else
}  // extern "C"
#endif
