// libFuzzer target: the read calls over an arbitrary blob, then the hand-off's edit
// sequence on a copy opened with free space, and edits of the blob as given. The blob
// sits in a buffer of exactly its size (at least its header, at least its totalsize),
// so any read outside it is an AddressSanitizer report.
#include <cstdlib>
#include <cstring>

#include "lib/fdt/libfdt.h"

namespace {

constexpr size_t k_max_blob = 1 << 20;
const char* const k_names[] = {"reg", "device_type", "#address-cells", "", "bootargs", "compatible"};

void require(bool ok) {
  if (!ok) __builtin_trap();
}

// A tree edited or copied successfully passes the header check. (An unfinished
// sequential-write tree keeps its own magic, as with libfdt.)
void require_sound(const void* fdt) {
  if (fdt_magic(fdt) == FDT_MAGIC) require(fdt_check_header(fdt) == 0);
}

void reads(const void* fdt, size_t size) {
  const uint8_t* end = static_cast<const uint8_t*>(fdt) + size;
  fdt_check_header(fdt);
  fdt_path_offset(fdt, "/");
  fdt_path_offset(fdt, "/chosen");
  fdt_path_offset(fdt, "serial0/x");
  int n = fdt_num_mem_rsv(fdt);
  for (int i = -1; i < 4 && i <= n; ++i) {
    uint64_t a, s;
    fdt_get_mem_rsv(fdt, i, &a, &s);
  }
  int steps = 0, depth = 0;
  for (int node = fdt_next_node(fdt, -1, &depth); node >= 0 && steps < 4096;
       node = fdt_next_node(fdt, node, &depth), ++steps) {
    for (const char* name : k_names) {
      int len;
      const uint8_t* v = static_cast<const uint8_t*>(fdt_getprop(fdt, node, name, &len));
      require(!v || (len >= 0 && v + len <= end));
      fdt_getprop(fdt, node, name, nullptr);
    }
    fdt_subnode_offset(fdt, node, "chosen");
    fdt_subnode_offset(fdt, node, "memory");
  }
  for (int node = -1, i = 0; i < 4096 && (node = fdt_next_node(fdt, node, nullptr)) >= 0; ++i) {
  }
}

void handoff_edits(void* fdt) {
  int n = fdt_num_mem_rsv(fdt);
  for (int i = n - 1; i >= 0; --i) fdt_del_mem_rsv(fdt, i);
  int chosen = fdt_subnode_offset(fdt, 0, "chosen");
  if (chosen < 0) chosen = fdt_add_subnode(fdt, 0, "chosen");
  if (chosen < 0) return;
  fdt_setprop_string(fdt, chosen, "bootargs", "console=ttyAMA0 quiet");
  fdt_setprop_u64(fdt, fdt_path_offset(fdt, "/chosen"), "vorek,initrd-start", 0x48000000);
  fdt_setprop_u32(fdt, fdt_path_offset(fdt, "/chosen"), "vorek,uefi-mmap-size", 0xffffffff);
  fdt_setprop_u32(fdt, 0, "#address-cells", 2);
  fdt_setprop(fdt, 0, "reg", "abc", 3);
  if (fdt_pack(fdt) == 0) {
    require_sound(fdt);
    fdt_setprop_inplace_u32(fdt, fdt_path_offset(fdt, "/chosen"), "vorek,uefi-mmap-size", 64);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > k_max_blob) return 0;
  size_t blob = size < sizeof(fdt_header) ? sizeof(fdt_header) : size;
  uint32_t total = 0;
  if (size >= 8) total = fdt32_ld(reinterpret_cast<const fdt32_t*>(data + 4));
  if (total > k_max_blob) {
    // Claims more than any buffer here: only the header check may look at it.
    uint8_t* b = static_cast<uint8_t*>(calloc(1, blob));
    memcpy(b, data, size);
    fdt_check_header(b);
    free(b);
    return 0;
  }
  if (total > blob) blob = total;
  uint8_t* b = static_cast<uint8_t*>(calloc(1, blob));
  memcpy(b, data, size);
  reads(b, blob);

  // The hand-off: open into a buffer with room, edit, pack, read back.
  size_t room = blob + 512;
  uint8_t* copy = static_cast<uint8_t*>(calloc(1, room));
  if (fdt_open_into(b, copy, static_cast<int>(room)) == 0) {
    require_sound(copy);
    handoff_edits(copy);
    reads(copy, room);
  }
  // Edits straight on the blob as given.
  fdt_setprop(b, 0, "reg", "abcdefg", 7);
  fdt_add_subnode(b, 0, "new@1");
  fdt_del_mem_rsv(b, 0);
  fdt_setprop_inplace_u32(b, 0, "#size-cells", 1);
  if (fdt_pack(b) == 0) require_sound(b);
  reads(b, blob);
  free(copy);
  free(b);
  return 0;
}
