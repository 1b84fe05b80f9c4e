// Decodes an XZ stream with the image's own decoder, as the image does at
// boot: one whole-buffer call over the stream, an unbounded output window and
// the image's scratch-heap size. `make image` runs it before anything is
// linked.
//
//   payload_check <stream.xz>
//
// Exit 0: the decoded bytes on standard output. Exit 1: the one-line reason
// why the image cannot carry the stream, on standard error. Exit 2: the
// stream could not be read or the output window not reserved.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "decompress/xz_internal.h"
#include "startup/startup_defs.h"
#include "tests/host/xz/xz_host_heap.h"

namespace {

constexpr int exit_refused = 1;
constexpr int exit_failed = 2;

// Stream header: magic (6 bytes), then the two Stream Flags bytes.
constexpr size_t stream_flags_offset = 6;

bool read_file(const char* path, std::vector<uint8_t>& data) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  uint8_t chunk[1 << 16];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) data.insert(data.end(), chunk, chunk + n);
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

bool write_all(const uint8_t* bytes, size_t n) {
  while (n > 0) {
    const ssize_t done = write(STDOUT_FILENO, bytes, n);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    bytes += done;
    n -= static_cast<size_t>(done);
  }
  return true;
}

int refuse(const char* reason) {
  std::fprintf(stderr, "%s\n", reason);
  return exit_refused;
}

// The decoder refused the stream's settings: the stage it stopped in says
// whether the stream header or a block header named them.
int refuse_settings(const xz_stream_state& s, const std::vector<uint8_t>& in) {
  if (s.stage == stage_block_header)
    return refuse("unsupported filter chain or filter options (the image carries Arm + LZMA2 or LZMA2 alone)");
  const uint8_t reserved = in[stream_flags_offset];
  const uint8_t check = in[stream_flags_offset + 1];
  if (reserved != 0 || check > 0x0F) return refuse("unsupported stream flags");
  const char* name = check == 0x04 ? "CRC64" : check == 0x0A ? "SHA-256" : nullptr;
  if (name != nullptr)
    std::fprintf(stderr, "unsupported check %s (the image carries None or CRC32)\n", name);
  else
    std::fprintf(stderr, "unsupported check type 0x%02X (the image carries None or CRC32)\n", check);
  return exit_refused;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: payload_check <stream.xz>\n");
    return exit_failed;
  }
  std::vector<uint8_t> in;
  if (!read_file(argv[1], in)) {
    std::fprintf(stderr, "%s: %s\n", argv[1], std::strerror(errno));
    return exit_failed;
  }
  // The image's window bounds nothing; here the pages are taken only as they are written.
  void* out = mmap(nullptr, xz_output_unbounded, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (out == MAP_FAILED) {
    std::fprintf(stderr, "cannot reserve the output window: %s\n", std::strerror(errno));
    return exit_failed;
  }

  xz_host_heap_reset(SCRATCH_HEAP_SIZE);
  xz_stream_state* s = xz_decoder_create(xz_mode_whole_buffer, 0);
  if (s == nullptr) return refuse("the image's decoder runs out of memory");
  xz_io_window w{in.data(), 0, in.size(), static_cast<uint8_t*>(out), 0, xz_output_unbounded};
  const xz_result r = xz_decode_stream(s, &w);
  const xz_stream_state stopped = *s;
  xz_decoder_release(s);

  switch (r) {
    case decode_done:
      break;
    case decode_not_xz:
      return refuse("not an XZ stream (wrong magic bytes)");
    case decode_unsupported_options:
      return refuse_settings(stopped, in);
    case decode_corrupt:
      return refuse("corrupt or truncated XZ data");
    case decode_stuck:  // the window is full
      return refuse("decodes to more than 0xFFFFFFFF bytes, more than the size word holds");
    default:
      std::fprintf(stderr, "the image's decoder fails (result %u)\n", static_cast<unsigned>(r));
      return exit_refused;
  }
  if (w.in_pos != in.size()) {
    std::fprintf(stderr, "%zu bytes after the end of the XZ stream (the image decodes one stream, nothing after it)\n",
                 in.size() - w.in_pos);
    return exit_refused;
  }
  if (!write_all(static_cast<const uint8_t*>(out), w.out_pos)) {
    std::fprintf(stderr, "cannot write the decoded bytes: %s\n", std::strerror(errno));
    return exit_failed;
  }
  return 0;
}
