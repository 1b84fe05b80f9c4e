// Shared routines of the test UEFI applications (see app.h).
#include "app.h"

extern "C" {
// The compiler may call these for block copies and clears.
void* memcpy(void* dst, const void* src, size_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  auto* s = static_cast<const uint8_t*>(src);
  // Copies upwards byte by byte, so neither side needs alignment.
  for (size_t i = 0; i < n; ++i) d[i] = s[i];
  return dst;
}
void* memset(void* dst, int c, size_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(c);
  return dst;
}
}

namespace app {
namespace {

constexpr uint32_t k_sys_write0 = 0x04;
constexpr uint32_t k_sys_exit = 0x18;
constexpr uint32_t k_sys_exit_extended = 0x20;
constexpr uint32_t k_adp_stopped_application_exit = 0x20026;
constexpr uint32_t k_crc_poly = 0xEDB88320;
constexpr uint32_t k_mode_mask = 0x1F, k_mode_hyp = 0x1A;
constexpr uint32_t k_max_file_size = 16u << 20;

// The operation goes in r0, its argument in r1, and the result comes back in r0. The "memory"
// clobber makes the compiler store blocks and text before the trap. This svc number is the one for
// ARM state; Thumb code uses another.
uint32_t semihost_call(uint32_t op, const void* arg) {
  register uint32_t r0 asm("r0") = op;
  register const void* r1 asm("r1") = arg;
  asm volatile("svc 0x123456" : "+r"(r0) : "r"(r1) : "memory");
  return r0;
}

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// One byte is kept for the terminator, and characters that no longer fit are dropped. The text is
// therefore a valid C string after every call, provided line_start has set len.
void put_char(Line& l, char c) {
  if (l.len + 1 < sizeof l.text) l.text[l.len++] = c;
  l.text[l.len] = 0;
}

}  // namespace

EntryState read_entry_state() {
  EntryState s;
  asm volatile("mrs %0, cpsr" : "=r"(s.cpsr));
  // Hyp mode has its own system control register, reached with opc1 = 4, so the mode from cpsr
  // decides which one is read. Both reads need a privileged mode.
  if ((s.cpsr & k_mode_mask) == k_mode_hyp) {
    asm volatile("mrc p15, 4, %0, c1, c0, 0" : "=r"(s.sctlr));
  } else {
    asm volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(s.sctlr));
  }
  return s;
}

// Has to run before any other line routine, since they all append at len.
void line_start(Line& l, const char* app_name) {
  l.len = 0;
  l.text[0] = 0;
  put(l, "UEFIAPP app=");
  put(l, app_name);
}

void put(Line& l, const char* s) {
  while (*s) put_char(l, *s++);
}

void put_hex(Line& l, uint32_t v) {
  // Shifts run from 28 down to 0, so leading zeros are kept: 0x1a2b prints as 00001a2b.
  for (int i = 7; i >= 0; --i) {
    const uint32_t d = (v >> (i * 4)) & 0xF;
    put_char(l, static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10));
  }
}

// Prints bytes in memory order, unlike put_hex: the bytes 0f a0 give "0fa0".
void put_hex_bytes(Line& l, const void* p, uint32_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  for (uint32_t i = 0; i < n; ++i) {
    for (int shift = 4; shift >= 0; shift -= 4) {
      const uint32_t d = (b[i] >> shift) & 0xF;
      put_char(l, static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10));
    }
  }
}

void field(Line& l, const char* key, uint32_t v) {
  put(l, " ");
  put(l, key);
  put(l, "=");
  put_hex(l, v);
}

void field_text(Line& l, const char* key, const char* text) {
  put(l, " ");
  put(l, key);
  put(l, "=");
  put(l, text);
}

void field_bytes(Line& l, const char* key, const void* p, uint32_t n) {
  put(l, " ");
  put(l, key);
  put(l, "=");
  put_hex_bytes(l, p, n);
}

// The text is sent up to its terminator. A line that was already full loses its END, which shows
// the reader that it was cut.
void line_emit(Line& l) {
  put(l, " END\n");
  semihost_call(k_sys_write0, l.text);
}

// The extended call takes a block with the reason and the exit code. The plain call takes only the
// reason, directly in r1, and is reached just when the first one returns. The loop keeps the
// function from returning if neither ends QEMU.
void exit_qemu(uint32_t code) {
  const uint32_t block[2] = {k_adp_stopped_application_exit, code};
  semihost_call(k_sys_exit_extended, block);
  semihost_call(k_sys_exit, reinterpret_cast<const void*>(k_adp_stopped_application_exit));
  for (;;) {
  }
}

// Same reflected CRC-32 as the probe's, so the two reports can be compared. The text "123456789"
// gives cbf43926, and zero bytes give 0.
uint32_t crc32(const void* p, uint32_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  uint32_t c = 0xFFFFFFFF;
  for (uint32_t i = 0; i < n; ++i) {
    c ^= b[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? k_crc_poly : 0);
  }
  return ~c;
}

bool guid_equal(const uefi::Guid& a, const uefi::Guid& b) {
  auto* x = reinterpret_cast<const uint8_t*>(&a);
  auto* y = reinterpret_cast<const uint8_t*>(&b);
  for (uint32_t i = 0; i < sizeof(uefi::Guid); ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

// Counts 16-bit units, not bytes, and leaves out the terminator.
uint32_t strlen16(const uefi::Char16* s) {
  uint32_t n = 0;
  while (s[n]) ++n;
  return n;
}

// Call this first: read_file and file_device_path use env.bs and env.loaded. If the loaded image
// protocol cannot be had, it reports the status and exits QEMU with code 1 instead of returning.
void app_start(Env& env, Line& l, const char* app_name, uefi::Handle image, uefi::SystemTable* st) {
  line_start(l, app_name);
  env.image = image;
  env.st = st;
  env.bs = st->boot_services;
  env.rt = st->runtime_services;
  void* li = nullptr;
  const uefi::Status s = env.bs->handle_protocol(image, &uefi::k_loaded_image_guid, &li);
  env.loaded = static_cast<uefi::LoadedImage*>(li);
  if (s != uefi::k_success) {
    field(l, "loaded_image", s);
    line_emit(l);
    exit_qemu(1);
  }
}

// The buffer needs 24 bytes: a vendor node of 20 (4 header, 16 GUID) and an end node of 4. Node
// lengths are little-endian and include their header.
void ramdisk_media_path(uint8_t* p) {
  p[0] = uefi::k_dp_media;
  p[1] = uefi::k_dp_media_vendor;
  p[2] = 20;
  p[3] = 0;
  memcpy(p + 4, &uefi::k_initrd_media_guid, sizeof(uefi::Guid));
  p[20] = uefi::k_dp_end;
  p[21] = uefi::k_dp_end_entire;
  p[22] = 4;
  p[23] = 0;
}

namespace {

// ASCII path to UTF-16 in pool memory; '/' becomes '\'.
uefi::Status path16(const Env& env, const char* path, uefi::Char16** out, uint32_t* units) {
  uint32_t n = 0;
  while (path[n]) ++n;
  void* buf = nullptr;
  // For "a/b" this asks for 8 bytes and units becomes 4, terminator included. The caller frees the
  // buffer; on failure the outputs are left untouched.
  const uefi::Status s = env.bs->allocate_pool(uefi::MemoryType::loader_data, (n + 1) * 2, &buf);
  if (s != uefi::k_success) return s;
  auto* w = static_cast<uefi::Char16*>(buf);
  for (uint32_t i = 0; i < n; ++i) w[i] = path[i] == '/' ? u'\\' : static_cast<uefi::Char16>(path[i]);
  w[n] = 0;
  *out = w;
  *units = n + 1;
  return uefi::k_success;
}

}  // namespace

// Reads from the volume this application was loaded from. `data` and `size` are set only on
// success, and the pool buffer then belongs to the caller.
uefi::Status read_file(const Env& env, const char* path, uint8_t** data, uint32_t* size) {
  void* fsp = nullptr;
  uefi::Status s = env.bs->handle_protocol(env.loaded->device_handle, &uefi::k_simple_file_system_guid, &fsp);
  if (s != uefi::k_success) return s;
  auto* fs = static_cast<uefi::SimpleFileSystem*>(fsp);
  uefi::File* root = nullptr;
  if ((s = fs->open_volume(fs, &root)) != uefi::k_success) return s;
  uefi::Char16* name = nullptr;
  uint32_t units = 0;
  if ((s = path16(env, path, &name, &units)) != uefi::k_success) return s;
  uefi::File* f = nullptr;
  s = root->open(root, &f, name, uefi::k_file_mode_read, 0);
  // The name is needed only for the open, so it is freed before the status is looked at and both
  // paths are covered.
  env.bs->free_pool(name);
  if (s != uefi::k_success) {
    root->close(root);
    return s;
  }
  void* buf = nullptr;
  // The extra byte leaves room for the zero stored after a file of the full 16 MiB.
  s = env.bs->allocate_pool(uefi::MemoryType::loader_data, k_max_file_size + 1, &buf);
  uint32_t total = 0;
  while (s == uefi::k_success && total < k_max_file_size) {
    // chunk goes in as the space left and comes back as the bytes read. A read may return less
    // than asked, so the loop goes on until 0 marks the end of the file.
    uint32_t chunk = k_max_file_size - total;
    s = f->read(f, &chunk, static_cast<uint8_t*>(buf) + total);
    if (s != uefi::k_success || chunk == 0) break;
    total += chunk;
  }
  f->close(f);
  root->close(root);
  if (s != uefi::k_success) return s;
  // Lets text files be used as C strings; the zero is not counted in size.
  static_cast<uint8_t*>(buf)[total] = 0;
  *data = static_cast<uint8_t*>(buf);
  *size = total;
  return uefi::k_success;
}

// Returns the size including the end node: a 20-byte node and the end node give 24. Other nodes
// are stepped over by their own length, so one below 4 has to stop the loop or it might never
// advance.
uint32_t device_path_size(const uefi::DevicePath* dp) {
  auto* p = reinterpret_cast<const uint8_t*>(dp);
  uint32_t off = 0;
  for (;;) {
    const uint32_t len = le16(p + off + 2);
    if (p[off] == uefi::k_dp_end && p[off + 1] == uefi::k_dp_end_entire) return off + len;
    if (len < 4) return off + 4;  // malformed: stop here
    off += len;
  }
}

uefi::Status file_device_path(const Env& env, const char* path, uefi::DevicePath** out) {
  void* vp = nullptr;
  uefi::Status s = env.bs->handle_protocol(env.loaded->device_handle, &uefi::k_device_path_guid, &vp);
  if (s != uefi::k_success) return s;
  auto* volume = static_cast<const uint8_t*>(vp);
  // Drops the volume path's 4-byte end node so that the file node can take its place.
  const uint32_t volume_size = device_path_size(static_cast<uefi::DevicePath*>(vp)) - 4;
  uefi::Char16* name = nullptr;
  uint32_t units = 0;
  if ((s = path16(env, path, &name, &units)) != uefi::k_success) return s;
  // Header plus name with terminator: "a/b" has 4 units, so the node is 12 bytes. After a 20-byte
  // volume path the buffer is 20 + 12 + 4 = 36.
  const uint32_t node_size = 4 + units * 2;
  void* buf = nullptr;
  s = env.bs->allocate_pool(uefi::MemoryType::loader_data, volume_size + node_size + 4, &buf);
  if (s == uefi::k_success) {
    auto* p = static_cast<uint8_t*>(buf);
    memcpy(p, volume, volume_size);
    uint8_t* node = p + volume_size;
    node[0] = uefi::k_dp_media;
    node[1] = uefi::k_dp_media_file_path;
    // The length is stored low byte first: 300 (0x12c) becomes 2c 01.
    node[2] = static_cast<uint8_t>(node_size);
    node[3] = static_cast<uint8_t>(node_size >> 8);
    memcpy(node + 4, name, units * 2);
    uint8_t* end = node + node_size;
    end[0] = uefi::k_dp_end;
    end[1] = uefi::k_dp_end_entire;
    end[2] = 4;
    end[3] = 0;
    *out = static_cast<uefi::DevicePath*>(buf);
  }
  // The name was copied into the node, so it is freed whether or not the allocation worked. The
  // new path belongs to the caller.
  env.bs->free_pool(name);
  return s;
}

namespace {

constexpr uint32_t k_tcg_event_header = 32;  // PCR, type, SHA-1 digest, event size

// Digest size of `alg` from the header event that opens a crypto-agile log; 0 if unknown.
uint32_t digest_size(const uint8_t* spec_event, uint16_t alg) {
  // The header event has the old TCG 1.2 layout, so its data starts after the fixed 32 bytes.
  const uint8_t* ev = spec_event + k_tcg_event_header;
  const uint32_t count = le32(ev + 24);  // after signature[16], class, versions, uintn size
  for (uint32_t i = 0; i < count && i < 16; ++i) {
    // Each entry is a 16-bit algorithm followed by its 16-bit digest size: 0b 00 20 00 gives 32
    // for SHA-256.
    const uint8_t* entry = ev + 28 + i * 4;
    if (le16(entry) == alg) return le16(entry + 2);
  }
  return 0;
}

// Bytes of one crypto-agile event (TCG_PCR_EVENT2), 0 when a digest is unknown.
uint32_t event2_size(const uint8_t* spec_event, const uint8_t* ev) {
  // Skips the PCR index and event type to reach the digest count.
  uint32_t off = 8;
  const uint32_t digests = le32(ev + off);
  off += 4;
  for (uint32_t i = 0; i < digests; ++i) {
    const uint32_t n = digest_size(spec_event, le16(ev + off));
    // Without this digest's size the next one cannot be located, so the walk gives up.
    if (n == 0) return 0;
    off += 2 + n;
  }
  // With one SHA-1 and one SHA-256 digest, off is 12 + 22 + 34 = 68; adding the size word and 10
  // bytes of event data gives 82.
  return off + 4 + le32(ev + off);
}

}  // namespace

bool tpm_event_log(const Env& env, uint32_t format, TpmLog& out) {
  void* tp = nullptr;
  out = TpmLog{0, 0, 0, false};
  if (env.bs->locate_protocol(&uefi::k_tcg2_guid, nullptr, &tp) != uefi::k_success) return false;
  auto* tcg2 = static_cast<uefi::Tcg2*>(tp);
  uint64_t location = 0, last = 0;
  bool truncated = false;
  out.status = tcg2->get_event_log(tcg2, format, &location, &last, &truncated);
  out.truncated = truncated;
  if (out.status != uefi::k_success || location == 0 || last == 0) return out.status == uefi::k_success;
  auto* first = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(location));
  auto* tail = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(last));
  uint32_t tail_size = 0;
  // The firmware gives the address where the last event starts, so that event's size must be
  // added. The first event of a crypto-agile log still has the old layout, so a log holding just
  // that one is measured the old way.
  if (format == uefi::k_tcg2_log_format_tcg_1_2 || tail == first) {
    tail_size = k_tcg_event_header + le32(tail + 28);
  } else {
    tail_size = event2_size(first, tail);
  }
  // A last event 1024 bytes after the first and 82 bytes long gives a size of 1106.
  out.size = static_cast<uint32_t>(tail - first) + tail_size;
  out.crc = crc32(first, out.size);
  return true;
}

void tpm_log_fields(const Env& env, Line& l) {
  for (uint32_t format = 1; format <= 2; ++format) {
    TpmLog log;
    // A format whose log cannot be fetched leaves no field at all.
    if (!tpm_event_log(env, format, log)) continue;
    put(l, format == uefi::k_tcg2_log_format_tcg_1_2 ? " tpm1=" : " tpm2=");
    put_hex(l, log.status);
    put(l, ":");
    put_hex(l, log.size);
    put(l, ":");
    put_hex(l, log.crc);
    if (log.truncated) put(l, ":truncated");
  }
}

}  // namespace app
