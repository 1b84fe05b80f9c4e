// Launcher application: reads \launch.txt from its volume, a line
// "<path> [<load options>]" and optionally a second line "<RAM disk path>";
// loads <path> from the same volume, gives it the load options (UTF-16 with
// the terminating NUL counted; none when the line holds only the path) and
// starts it. A RAM disk is read first and offered over EFI_LOAD_FILE2_PROTOCOL
// on a new handle whose device path is the RAM-disk media node. Before the
// start it reports
//   ramdisk=<status>:<size> (with a RAM disk)
//   load=<LoadImage status> optsize=<bytes> and the firmware's event logs
// (tpm1=/tpm2= as the report application writes them, read after the image
// was loaded and measured); if the image returns, start=<status>, and QEMU
// exits with status 2.
#include "app.h"

namespace {

constexpr uint32_t k_max_line = 1024;
constexpr uint32_t k_native_interface = 0;
constexpr uefi::Status k_unsupported = 0x80000003u, k_invalid_parameter = 0x80000002u;

app::Line g_line;

// The RAM disk and what is installed for it (set at run time: no initialised pointers).
struct RamDisk {
  uefi::LoadFile2 protocol;
  uint8_t path[app::k_ramdisk_path_size];
  const uint8_t* data;
  uint32_t size;
};
RamDisk g_ramdisk;

uefi::Status ramdisk_load_file(uefi::LoadFile2*, uefi::DevicePath*, bool boot_policy, uint32_t* size,
                               void* buffer) {
  if (boot_policy) return k_unsupported;
  if (size == nullptr) return k_invalid_parameter;
  if (buffer == nullptr || *size < g_ramdisk.size) {
    *size = g_ramdisk.size;
    return uefi::k_buffer_too_small;
  }
  memcpy(buffer, g_ramdisk.data, g_ramdisk.size);
  *size = g_ramdisk.size;
  return uefi::k_success;
}

uefi::Status offer_ramdisk(const app::Env& env, const char* file) {
  uint8_t* data = nullptr;
  uefi::Status s = app::read_file(env, file, &data, &g_ramdisk.size);
  if (s != uefi::k_success) return s;
  g_ramdisk.data = data;
  g_ramdisk.protocol.load_file = ramdisk_load_file;
  uint8_t* p = g_ramdisk.path;
  app::ramdisk_media_path(p);
  uefi::Handle handle = nullptr;
  s = env.bs->install_protocol_interface(&handle, &uefi::k_device_path_guid, k_native_interface, p);
  if (s != uefi::k_success) return s;
  return env.bs->install_protocol_interface(&handle, &uefi::k_load_file2_guid, k_native_interface,
                                            &g_ramdisk.protocol);
}

}  // namespace

extern "C" uefi::Status efi_main(uefi::Handle image, uefi::SystemTable* st) {
  app::Line& l = g_line;
  app::Env env;
  app::app_start(env, l, "launch", image, st);
  uint8_t* text = nullptr;
  uint32_t size = 0;
  uefi::Status s = app::read_file(env, "\\launch.txt", &text, &size);
  if (s != uefi::k_success) {
    app::field(l, "launch_txt", s);
    app::line_emit(l);
    app::exit_qemu(1);
  }
  uint32_t end = 0;
  while (end < size && end < k_max_line && text[end] != '\n' && text[end] != '\r') ++end;
  uint32_t second = end;
  while (second < size && (text[second] == '\n' || text[second] == '\r')) ++second;
  uint32_t second_end = second;
  while (second_end < size && text[second_end] != '\n' && text[second_end] != '\r') ++second_end;
  text[end] = 0;
  text[second_end] = 0;
  if (second_end > second) {
    s = offer_ramdisk(env, reinterpret_cast<const char*>(text + second));
    app::field(l, "ramdisk", s);
    app::put(l, ":");
    app::put_hex(l, g_ramdisk.size);
  }
  uint32_t path_end = 0;
  while (path_end < end && text[path_end] != ' ') ++path_end;
  const uint32_t options_start = path_end < end ? path_end + 1 : end;
  text[path_end] = 0;

  uefi::DevicePath* dp = nullptr;
  uefi::Handle child = nullptr;
  s = app::file_device_path(env, reinterpret_cast<const char*>(text), &dp);
  if (s == uefi::k_success) s = env.bs->load_image(false, image, dp, nullptr, 0, &child);
  app::field(l, "load", s);
  if (s != uefi::k_success) {
    app::line_emit(l);
    app::exit_qemu(1);
  }
  void* vp = nullptr;
  s = env.bs->handle_protocol(child, &uefi::k_loaded_image_guid, &vp);
  auto* loaded = static_cast<uefi::LoadedImage*>(vp);
  const uint32_t units = end - options_start;
  if (s == uefi::k_success && units > 0) {
    void* buf = nullptr;
    s = env.bs->allocate_pool(uefi::MemoryType::loader_data, (units + 1) * 2, &buf);
    if (s == uefi::k_success) {
      auto* w = static_cast<uefi::Char16*>(buf);
      for (uint32_t i = 0; i < units; ++i) w[i] = text[options_start + i];
      w[units] = 0;
      loaded->load_options = buf;
      loaded->load_options_size = (units + 1) * 2;
    }
  }
  app::field(l, "optsize", s == uefi::k_success ? loaded->load_options_size : s);
  app::tpm_log_fields(env, l);
  app::line_emit(l);
  app::line_start(l, "launch");
  s = env.bs->start_image(child, nullptr, nullptr);
  app::field(l, "start", s);
  app::line_emit(l);
  app::exit_qemu(2);
}
