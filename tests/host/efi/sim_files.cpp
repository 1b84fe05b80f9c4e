// Firmware model: a simple file system with files and directories.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/host/efi/sim_firmware.h"
#include "tests/host/efi/sim_internal.h"

namespace {

constexpr UINT64 file_attr_read_only = 0x1;
constexpr UINT64 file_attr_directory = 0x10;
// Size of the fixed part of the record; the name follows directly at this offset.
constexpr size_t file_info_header = offsetof(EFI_FILE_INFO, FileName);

// Folds only a to z; other letters must match exactly.
char16_t upper(char16_t unit) { return unit >= u'a' && unit <= u'z' ? unit - (u'a' - u'A') : unit; }

// Normalises a path: upper case, "/" as "\", empty, "." and ".." components resolved.
std::u16string normalise(const std::u16string& base, const std::u16string& name) {
  // Shared by both splits below, so that ".." in the name can remove a component of the base.
  std::vector<std::u16string> parts;
  auto split = [&](const std::u16string& text) {
    std::u16string part;
    // Runs one step past the end and supplies a separator there, which flushes the last component.
    for (size_t i = 0; i <= text.size(); ++i) {
      const char16_t unit = i < text.size() ? text[i] : u'\\';
      if (unit == u'\\' || unit == u'/') {
        if (part == u"..") {
          // ".." at the root is ignored.
          if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != u".") {
          parts.push_back(part);
        }
        part.clear();
      } else {
        part += upper(unit);
      }
    }
  };
  // A name without a leading separator starts from the base: "EFI\BOOT" with "..\a/b.txt" becomes
  // "EFI\A\B.TXT".
  if (name.empty() || (name[0] != u'\\' && name[0] != u'/')) split(base);
  split(name);
  std::u16string out;
  // The result has no leading separator, so the root is the empty string.
  for (const std::u16string& part : parts) out += (out.empty() ? u"" : u"\\") + part;
  return out;
}

const sim_file* file_at(const sim_firmware& sim, const std::u16string& path) {
  for (const sim_file& file : sim.files)
    if (file.path == path) return &file;
  return nullptr;
}

// Directories are not stored but follow from the paths of the files. With a file "EFI\BOOT\X",
// "EFI" is a directory and "EF" is not, because the unit after the prefix has to be a separator.
bool is_directory(const sim_firmware& sim, const std::u16string& path) {
  if (path.empty()) return true;
  for (const sim_file& file : sim.files)
    if (file.path.size() > path.size() && file.path.compare(0, path.size(), path) == 0 &&
        file.path[path.size()] == u'\\')
      return true;
  return false;
}

// A handle is known by the address of its embedded protocol. Closed handles stay in the list but
// give null, so later use of one is noticed.
sim_file_handle* handle_of(EFI_FILE_PROTOCOL* self) {
  for (sim_file_handle& handle : sim_active->file_handles)
    if (&handle.protocol == self) return handle.closed ? nullptr : &handle;
  return nullptr;
}

// Declared ahead because new_handle stores these functions while file_open calls new_handle.
EFI_STATUS EFIAPI file_open(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** out, const CHAR16* name, UINT64 mode,
                            UINT64 attributes);
EFI_STATUS EFIAPI file_close(EFI_FILE_PROTOCOL* self);
EFI_STATUS EFIAPI file_read(EFI_FILE_PROTOCOL* self, UINTN* size, void* buffer);
EFI_STATUS EFIAPI file_get_info(EFI_FILE_PROTOCOL* self, const EFI_GUID* type, UINTN* size, void* buffer);

EFI_FILE_PROTOCOL* new_handle(sim_firmware& sim, const std::u16string& path, bool directory) {
  sim_file_handle handle = {};
  handle.protocol.Revision = 0x00010000;
  handle.protocol.Open = file_open;
  handle.protocol.Close = file_close;
  handle.protocol.Read = file_read;
  handle.protocol.GetInfo = file_get_info;
  handle.path = path;
  handle.is_directory = directory;
  sim.file_handles.push_back(handle);
  // Callers keep this pointer and handle_of compares it, so file_handles must not move its
  // elements as it grows.
  return &sim.file_handles.back().protocol;
}

// Attributes belong to file creation, which this read-only volume refuses.
EFI_STATUS EFIAPI file_open(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** out, const CHAR16* name, UINT64 mode,
                            UINT64 attributes) {
  sim_firmware& sim = *sim_active;
  EFI_STATUS status;
  const std::u16string text = name ? std::u16string(name) : u"";
  if (sim_count_call(sim_service::file_open, status)) {
    if (status == EFI_SUCCESS && out) *out = nullptr;
  } else {
    sim_file_handle* dir = handle_of(self);
    if (!dir || !dir->is_directory || !out || !name || attributes != 0) {
      status = EFI_INVALID_PARAMETER;
    } else if (mode != EFI_FILE_MODE_READ) {
      status = EFI_WRITE_PROTECTED;
    } else {
      const std::u16string path = normalise(dir->path, text);
      if (file_at(sim, path)) {
        *out = new_handle(sim, path, false);
        status = EFI_SUCCESS;
      } else if (is_directory(sim, path)) {
        *out = new_handle(sim, path, true);
        status = EFI_SUCCESS;
      } else {
        status = EFI_NOT_FOUND;
      }
    }
  }
  sim.file_opens.push_back({text, mode, status});
  return status;
}

EFI_STATUS EFIAPI file_close(EFI_FILE_PROTOCOL* self) {
  EFI_STATUS status;
  sim_file_handle* handle = handle_of(self);
  // Reported before any injected failure can return, so a wrong close is noticed in either case.
  if (!handle) ADD_FAILURE() << "File.Close of a handle that is not open";
  // After an injected failure the handle stays open.
  if (sim_count_call(sim_service::file_close, status)) return status;
  if (!handle) return EFI_INVALID_PARAMETER;
  handle->closed = true;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_read(EFI_FILE_PROTOCOL* self, UINTN* size, void* buffer) {
  sim_firmware& sim = *sim_active;
  EFI_STATUS status;
  if (sim_count_call(sim_service::file_read, status)) return status;
  sim_file_handle* handle = handle_of(self);
  // A null buffer is accepted when zero bytes are asked for.
  if (!handle || !size || (*size && !buffer)) return EFI_INVALID_PARAMETER;
  if (handle->is_directory) {
    *size = 0;  // no directory entries are listed
    return EFI_SUCCESS;
  }
  const sim_file* file = file_at(sim, handle->path);
  // The inner minimum keeps the subtraction from wrapping when the position lies past the end, as
  // after the file was replaced by a shorter one.
  uint64_t available = file->bytes.size() - std::min<uint64_t>(handle->position, file->bytes.size());
  // Reads end at file_read_stop_at although file_get_info still reports the full size. With 1000
  // bytes, a stop at 600 and position 512, 488 bytes remain and 88 are available.
  if (handle->position >= sim.file_read_stop_at)
    available = 0;
  else
    available = std::min<uint64_t>(available, sim.file_read_stop_at - handle->position);
  UINTN count = static_cast<UINTN>(std::min<uint64_t>(*size, available));
  // Limits a single read, so a caller may need several for one file; 0 means no limit.
  if (sim.file_read_max) count = std::min(count, sim.file_read_max);
  if (count) std::memcpy(buffer, file->bytes.data() + handle->position, count);
  handle->position += count;
  *size = count;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_get_info(EFI_FILE_PROTOCOL* self, const EFI_GUID* type, UINTN* size, void* buffer) {
  sim_firmware& sim = *sim_active;
  EFI_STATUS status;
  if (sim_count_call(sim_service::file_get_info, status)) return status;
  sim_file_handle* handle = handle_of(self);
  if (!handle || !type || !size) return EFI_INVALID_PARAMETER;
  if (!sim_guid_equal(*type, EFI_FILE_INFO_ID)) return EFI_UNSUPPORTED;
  const size_t slash = handle->path.rfind(u'\\');
  const std::u16string name = slash == std::u16string::npos ? handle->path : handle->path.substr(slash + 1);
  const UINTN record = file_info_header + (name.size() + 1) * sizeof(char16_t);
  const UINTN needed = record + sim.file_info_size_extra;
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!buffer) return EFI_INVALID_PARAMETER;
  const sim_file* file = handle->is_directory ? nullptr : file_at(sim, handle->path);
  EFI_FILE_INFO info = {};
  info.Size = record;
  info.FileSize = file ? file->bytes.size() + file->size_extra : 0;
  info.PhysicalSize = (info.FileSize + 511) / 512 * 512;
  info.Attribute = file ? file_attr_read_only : file_attr_directory;
  std::memcpy(buffer, &info, file_info_header);
  std::memcpy(static_cast<uint8_t*>(buffer) + file_info_header, name.c_str(), (name.size() + 1) * sizeof(char16_t));
  *size = record;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self, EFI_FILE_PROTOCOL** root) {
  EFI_STATUS status;
  if (sim_count_call(sim_service::open_volume, status)) return status;
  if (self != &sim_active->file_system || !root) return EFI_INVALID_PARAMETER;
  *root = new_handle(*sim_active, u"", true);
  return EFI_SUCCESS;
}

}  // namespace

void sim_files_init(sim_firmware& sim) {
  sim.file_system = {0x00010000, open_volume};
  sim.file_system_handle = nullptr;
  sim.files.clear();
  sim.file_handles.clear();
  sim.file_opens.clear();
  sim.file_read_max = 0;
  // No early end of reads, as no position reaches this value in practice.
  sim.file_read_stop_at = UINT64_MAX;
  sim.file_info_size_extra = 0;
}

EFI_HANDLE sim_file_system(sim_firmware& sim) {
  // The handle is made and the protocol installed on the first call only; later calls return the
  // same handle.
  if (!sim.file_system_handle) {
    sim.file_system_handle = sim_new_handle(sim);
    sim_install_protocol(sim, sim.file_system_handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &sim.file_system);
  }
  return sim.file_system_handle;
}

void sim_add_file(sim_firmware& sim, const std::u16string& path, const std::vector<uint8_t>& bytes) {
  sim_file_system(sim);
  const std::u16string normal = normalise(u"", path);
  for (sim_file& file : sim.files) {
    if (file.path == normal) {
      file.bytes = bytes;
      return;
    }
  }
  sim.files.push_back({normal, bytes, 0});
}
