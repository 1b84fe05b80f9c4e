// Report application: writes what a UEFI application finds, then exits QEMU
// with status 0. Fields (hex unless stated):
//   cpsr, sctlr       at entry (HSCTLR in HYP mode)
//   optsize, opts     load options: size in bytes and the bytes
//   sb, setup         SecureBoot and SetupMode variables (one byte) or "none"
//   gop, rng, pciio   number of handles with a GOP / an RNG / a PCI I/O protocol
//   tcg2              1 when EFI_TCG2_PROTOCOL is found
//   tpm1, tpm2        event log per format: status:size:crc32 of its bytes
//   tables, fdt       configuration-table count; the device-tree table's address or "none"
//   fs                1 when the image's device handle has a simple file system
//   devpath, filepath device path of the volume and of the image file
//   lf2               RAM disk over LoadFile2 on the RAM-disk media path:
//                     status:size:crc32, or "none" when no handle has that path
#include "app.h"

namespace {

using app::Line;

constexpr uint32_t k_max_options = 1024;
constexpr uint32_t k_dp_max = 512;

void variable_field(const app::Env& env, Line& l, const char* key, const uefi::Char16* name) {
  uint8_t value[8];
  uint32_t size = sizeof value;
  uint32_t attributes = 0;
  const uefi::Status s = env.rt->get_variable(name, &uefi::k_global_variable_guid, &attributes, &size, value);
  if (s != uefi::k_success || size != 1) {
    app::field_text(l, key, "none");
  } else {
    app::field_bytes(l, key, value, 1);
  }
}

uint32_t handle_count(const app::Env& env, const uefi::Guid& protocol) {
  uint32_t count = 0;
  uefi::Handle* handles = nullptr;
  if (env.bs->locate_handle_buffer(uefi::k_by_protocol, &protocol, nullptr, &count, &handles) != uefi::k_success) {
    return 0;
  }
  env.bs->free_pool(handles);
  return count;
}

void device_path_field(Line& l, const char* key, const uefi::DevicePath* dp) {
  if (dp == nullptr) {
    app::field_text(l, key, "none");
    return;
  }
  uint32_t n = app::device_path_size(dp);
  if (n > k_dp_max) n = k_dp_max;
  app::field_bytes(l, key, dp, n);
}

void ramdisk_field(const app::Env& env, Line& l) {
  uint8_t path[app::k_ramdisk_path_size];
  app::ramdisk_media_path(path);
  auto* dp = reinterpret_cast<uefi::DevicePath*>(path);
  uefi::Handle handle = nullptr;
  if (env.bs->locate_device_path(&uefi::k_load_file2_guid, &dp, &handle) != uefi::k_success) {
    app::field_text(l, "lf2", "none");
    return;
  }
  void* vp = nullptr;
  // The file path handed on is the remainder LocateDevicePath leaves (the end
  // node): U-Boot refuses anything else.
  uefi::Status s = env.bs->handle_protocol(handle, &uefi::k_load_file2_guid, &vp);
  uint32_t size = 0;
  uint32_t crc = 0;
  if (s == uefi::k_success) {
    auto* lf2 = static_cast<uefi::LoadFile2*>(vp);
    s = lf2->load_file(lf2, dp, false, &size, nullptr);
    if (s == uefi::k_buffer_too_small) {
      void* buf = nullptr;
      s = env.bs->allocate_pool(uefi::MemoryType::loader_data, size ? size : 1, &buf);
      if (s == uefi::k_success) {
        s = lf2->load_file(lf2, dp, false, &size, buf);
        if (s == uefi::k_success) crc = app::crc32(buf, size);
        env.bs->free_pool(buf);
      }
    }
  }
  app::field(l, "lf2", s);
  app::put(l, ":");
  app::put_hex(l, size);
  app::put(l, ":");
  app::put_hex(l, crc);
}

Line g_line;

}  // namespace

extern "C" uefi::Status efi_main(uefi::Handle image, uefi::SystemTable* st) {
  const app::EntryState entry = app::read_entry_state();
  Line& l = g_line;
  app::Env env;
  app::app_start(env, l, "report", image, st);
  app::field(l, "cpsr", entry.cpsr);
  app::field(l, "sctlr", entry.sctlr);
  uint32_t opt_size = env.loaded->load_options_size;
  app::field(l, "optsize", opt_size);
  if (opt_size > k_max_options) opt_size = k_max_options;
  app::field_bytes(l, "opts", env.loaded->load_options, env.loaded->load_options ? opt_size : 0);
  variable_field(env, l, "sb", u"SecureBoot");
  variable_field(env, l, "setup", u"SetupMode");
  app::field(l, "gop", handle_count(env, uefi::k_gop_guid));
  app::field(l, "rng", handle_count(env, uefi::k_rng_guid));
  app::field(l, "pciio", handle_count(env, uefi::k_pci_io_guid));
  void* tcg2 = nullptr;
  app::field(l, "tcg2", env.bs->locate_protocol(&uefi::k_tcg2_guid, nullptr, &tcg2) == uefi::k_success ? 1 : 0);
  app::tpm_log_fields(env, l);
  app::field(l, "tables", st->number_of_table_entries);
  uint32_t fdt = 0;
  for (uint32_t i = 0; i < st->number_of_table_entries; ++i) {
    if (app::guid_equal(st->configuration_table[i].vendor_guid, uefi::k_fdt_table_guid)) {
      fdt = reinterpret_cast<uintptr_t>(st->configuration_table[i].vendor_table);
    }
  }
  if (fdt) {
    app::field(l, "fdt", fdt);
  } else {
    app::field_text(l, "fdt", "none");
  }
  void* fs = nullptr;
  app::field(l, "fs", env.bs->handle_protocol(env.loaded->device_handle, &uefi::k_simple_file_system_guid, &fs) ==
                              uefi::k_success ? 1 : 0);
  void* volume_path = nullptr;
  env.bs->handle_protocol(env.loaded->device_handle, &uefi::k_device_path_guid, &volume_path);
  device_path_field(l, "devpath", static_cast<uefi::DevicePath*>(volume_path));
  device_path_field(l, "filepath", env.loaded->file_path);
  ramdisk_field(env, l);
  app::line_emit(l);
  app::exit_qemu(0);
}
