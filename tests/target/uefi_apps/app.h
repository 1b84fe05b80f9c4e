// Shared routines of the test UEFI applications: a report line written over
// semihosting ("UEFIAPP app=<name> key=value ... END"), the exit of QEMU, file
// reads from the application's own volume, device-path building and the
// firmware's TPM event log.
#pragma once

#include <cstddef>
#include <cstdint>

#include "uefi.h"

extern "C" void* memcpy(void* dst, const void* src, size_t n);

namespace app {

struct Line {
  char text[4096];
  uint32_t len;
};

// Processor state at the application's entry.
struct EntryState {
  uint32_t cpsr, sctlr;  // SCTLR, or HSCTLR in HYP mode
};
EntryState read_entry_state();

void line_start(Line& l, const char* app_name);
void put(Line& l, const char* s);
void put_hex(Line& l, uint32_t v);                  // 8 digits
void put_hex_bytes(Line& l, const void* p, uint32_t n);  // 2 digits a byte
void field(Line& l, const char* key, uint32_t v);
void field_text(Line& l, const char* key, const char* text);
void field_bytes(Line& l, const char* key, const void* p, uint32_t n);
void line_emit(Line& l);  // appends " END\n" and writes the line

[[noreturn]] void exit_qemu(uint32_t code);
uint32_t crc32(const void* p, uint32_t n);
bool guid_equal(const uefi::Guid& a, const uefi::Guid& b);
uint32_t strlen16(const uefi::Char16* s);

struct Env {
  uefi::Handle image;
  uefi::SystemTable* st;
  uefi::BootServices* bs;
  uefi::RuntimeServices* rt;
  uefi::LoadedImage* loaded;  // of this application
};
// Fills env and starts the report line; without a loaded-image protocol it
// writes loaded_image=<status> and exits QEMU with status 1.
void app_start(Env& env, Line& l, const char* app_name, uefi::Handle image, uefi::SystemTable* st);

// The RAM-disk media device path: vendor media node with the RAM-disk GUID, end node.
constexpr uint32_t k_ramdisk_path_size = 24;
void ramdisk_media_path(uint8_t* out);

// Reads a whole file (path with backslashes, ASCII) from the volume the
// application came from into pool memory. *data is 0-terminated (not counted).
uefi::Status read_file(const Env& env, const char* path, uint8_t** data, uint32_t* size);

// Device path of the application's volume followed by a file-path node for
// `path` (pool memory).
uefi::Status file_device_path(const Env& env, const char* path, uefi::DevicePath** out);
uint32_t device_path_size(const uefi::DevicePath* dp);  // up to and with the end node

// The firmware's event log in `format`: bytes from the first entry to the end
// of the last one. Returns false when there is no TCG2 protocol or no log.
struct TpmLog {
  uint32_t status, size, crc;
  bool truncated;
};
bool tpm_event_log(const Env& env, uint32_t format, TpmLog& out);

// One report field per log format: tpm1=<status>:<size>:<crc>, tpm2=...
void tpm_log_fields(const Env& env, Line& l);

}  // namespace app
