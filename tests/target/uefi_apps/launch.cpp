// Launcher application: reads \launch.txt from its volume, one line
// "<path> [<load options>]", loads <path> from the same volume, gives it the
// load options (UTF-16 with the terminating NUL counted; none when the line
// holds only the path) and starts it. Before the start it reports
//   load=<LoadImage status> optsize=<bytes> and the firmware's event logs
// (tpm1=/tpm2= as the report application writes them, read after the image
// was loaded and measured); if the image returns, start=<status>, and QEMU
// exits with status 2.
#include "app.h"

namespace {

constexpr uint32_t k_max_line = 1024;

app::Line g_line;

}  // namespace

extern "C" uefi::Status efi_main(uefi::Handle image, uefi::SystemTable* st) {
  app::Line& l = g_line;
  app::line_start(l, "launch");
  app::Env env;
  if (app::env_init(env, image, st) != uefi::k_success) {
    app::line_emit(l);
    app::exit_qemu(1);
  }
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
  text[end] = 0;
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
