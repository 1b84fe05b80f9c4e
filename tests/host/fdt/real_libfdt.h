// Debian's libfdt, declared by hand under namespace real so that it can sit beside
// ours (namespace vorek_fdt) in one translation unit; the signatures are those of
// /usr/include/libfdt.h.
#pragma once
#include <cstdint>

namespace real {
extern "C" {
int fdt_check_header(const void* fdt);
int fdt_next_node(const void* fdt, int offset, int* depth);
uint32_t fdt_next_tag(const void* fdt, int offset, int* nextoffset);
int fdt_subnode_offset(const void* fdt, int parentoffset, const char* name);
int fdt_path_offset(const void* fdt, const char* path);
const void* fdt_getprop(const void* fdt, int nodeoffset, const char* name, int* lenp);
const char* fdt_get_name(const void* fdt, int nodeoffset, int* lenp);
const char* fdt_get_string(const void* fdt, int stroffset, int* lenp);
int fdt_num_mem_rsv(const void* fdt);
int fdt_get_mem_rsv(const void* fdt, int n, uint64_t* address, uint64_t* size);
int fdt_open_into(const void* fdt, void* buf, int bufsize);
int fdt_create_empty_tree(void* buf, int bufsize);
int fdt_pack(void* fdt);
int fdt_del_mem_rsv(void* fdt, int n);
int fdt_add_subnode(void* fdt, int parentoffset, const char* name);
int fdt_setprop(void* fdt, int nodeoffset, const char* name, const void* val, int len);
int fdt_setprop_inplace(void* fdt, int nodeoffset, const char* name, const void* val, int len);

// Sequential-write API, used to build test trees.
int fdt_create(void* buf, int bufsize);
int fdt_add_reservemap_entry(void* fdt, uint64_t addr, uint64_t size);
int fdt_finish_reservemap(void* fdt);
int fdt_begin_node(void* fdt, const char* name);
int fdt_property(void* fdt, const char* name, const void* val, int len);
int fdt_end_node(void* fdt);
int fdt_finish(void* fdt);
}
}  // namespace real
