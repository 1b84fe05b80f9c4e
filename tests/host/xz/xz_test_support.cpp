/*
 * Runs the XZ decoder over a stream inside a guarded output buffer and returns its result with the
 * decoded bytes, and makes the test streams by running the xz tool. Both decode helpers first
 * offer the stream to an optional on-disk collection, then reset the scratch heap, create a
 * decoder, run it, release it and check the guards. The heap reset must come before the create
 * call: it also zeroes the block count, so a nonzero count after the release means this decode
 * leaked.
 */
#include "tests/host/xz/xz_test_support.h"

#include "tests/host/xz/xz_host_heap.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

void xz_test_heap_reset(size_t size) { xz_host_heap_reset(size); }

namespace {

// With XZ_TEST_STREAM_DIR set, every stream decoded through decode_whole and
// decode_pieces is kept there under a name made from its bytes: the stream
// set of the Arm build's differential test.
void keep_stream(const bytes& stream) {
  const char* dir = std::getenv("XZ_TEST_STREAM_DIR");
  if (dir == nullptr || *dir == '\0') return;
  uint64_t hash = 14695981039346656037u;
  // 64-bit FNV-1a: equal streams get the same name, so each is stored once however many tests
  // decode it.
  for (const uint8_t b : stream) hash = (hash ^ b) * 1099511628211u;
  char name[32];
  std::snprintf(name, sizeof(name), "/%016llx.xz", static_cast<unsigned long long>(hash));
  const std::string path = dir + std::string(name);
  if (access(path.c_str(), F_OK) == 0) return;
  // Written under a name of this process, then renamed: tests run in parallel.
  const std::string part = path + "." + std::to_string(getpid());
  std::ofstream f(part, std::ios::binary);
  f.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
  // Closed before the check below, so that an error in flushing the last bytes shows in the
  // stream's state.
  f.close();
  EXPECT_TRUE(f.good() && std::rename(part.c_str(), path.c_str()) == 0) << "cannot keep the stream in " << dir;
}

}  // namespace

// Input goes through a temporary file, not a second pipe, so a command that writes before it has
// read everything cannot deadlock with this process. True only for a normal exit with status 0.
bool run_command(const std::string& command, bytes* out, const bytes* input) {
  char in_name[] = "/tmp/xz_test_in_XXXXXX";
  std::string full = command;
  int fd = -1;
  if (input != nullptr) {
    fd = mkstemp(in_name);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < input->size()) {
      const ssize_t n = write(fd, input->data() + done, input->size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fd);
    full += std::string(" < ") + in_name;
  }
  FILE* pipe = popen(full.c_str(), "r");
  if (pipe == nullptr) return false;
  out->clear();
  uint8_t chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) out->insert(out->end(), chunk, chunk + n);
  const int status = pclose(pipe);
  if (input != nullptr) unlink(in_name);
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bytes read_file(const std::string& path) {
  // A file that cannot be opened gives an empty result, with no error.
  std::ifstream f(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bytes xz_compress(const bytes& data, const std::string& options) {
  bytes out;
  EXPECT_TRUE(run_command("xz --format=xz -T1 -c " + options, &out, &data)) << options;
  return out;
}

namespace {

constexpr size_t guard_size = 64;
constexpr uint8_t guard_byte = 0xA5;

// `room` must be the size the buffer was built with, since the rear guard starts at guard_size +
// room.
bool guards_intact(const bytes& buf, size_t room) {
  for (size_t i = 0; i < guard_size; ++i) {
    if (buf[i] != guard_byte || buf[guard_size + room + i] != guard_byte) return false;
  }
  return true;
}

}  // namespace

decode_outcome decode_whole(const bytes& stream, size_t out_room) {
  keep_stream(stream);
  xz_test_heap_reset();
  bytes buf(out_room + 2 * guard_size, guard_byte);
  xz_stream_state* s = xz_decoder_create(xz_mode_whole_buffer, 0);
  EXPECT_NE(s, nullptr);
  if (s == nullptr) return {decode_no_memory, {}};
  xz_io_window w{stream.data(), 0, stream.size(), buf.data() + guard_size, 0, out_room};
  const xz_result r = xz_decode_stream(s, &w);
  xz_decoder_release(s);
  EXPECT_EQ(scratch_alloc_count, 0u);
  EXPECT_TRUE(guards_intact(buf, out_room)) << "write outside the output window";
  if (r != decode_done) {
    EXPECT_EQ(w.in_pos, 0u) << "failed whole-buffer call moved in_pos";
    EXPECT_EQ(w.out_pos, 0u) << "failed whole-buffer call moved out_pos";
  }
  decode_outcome o{r, {}};
  // Output stays empty unless the decode finished.
  if (r == decode_done) o.output.assign(buf.begin() + guard_size, buf.begin() + guard_size + w.out_pos);
  return o;
}

decode_outcome decode_pieces(const bytes& stream, xz_mode mode, uint32_t dict_limit, size_t in_piece,
                             size_t out_piece, size_t out_room) {
  keep_stream(stream);
  xz_test_heap_reset(xz_host_heap_capacity);
  bytes buf(out_room + 2 * guard_size, guard_byte);
  xz_stream_state* s = xz_decoder_create(mode, dict_limit);
  EXPECT_NE(s, nullptr);
  if (s == nullptr) return {decode_no_memory, {}};
  xz_io_window w{stream.data(), 0, 0, buf.data() + guard_size, 0, 0};
  xz_result r = decode_more;
  while (r == decode_more) {
    // The window ends `in_piece` past what was consumed, not past the last window. With 10 bytes
    // and pieces of 7, in_size is 7, then 10 once at least 3 are consumed. At the end of the input
    // it stops growing, and the loop relies on the decoder to return something other than
    // decode_more.
    w.in_size = std::min(stream.size(), w.in_pos + in_piece);
    w.out_size = std::min(out_room, w.out_pos + out_piece);
    const size_t out_before = w.out_pos;
    // Bytes just past this call's window must stay untouched.
    uint8_t* beyond = buf.data() + guard_size + w.out_size;
    // Shrinks near the end of the room: with 100 bytes of room and out_size 90 it is 10, and at
    // 100 it is 0, where the rear guard takes over.
    const size_t beyond_len = std::min<size_t>(16, out_room - w.out_size);
    // Refilled before each call, so that a stray write is reported for the call that made it.
    std::memset(beyond, guard_byte, beyond_len);
    r = xz_decode_stream(s, &w);
    for (size_t i = 0; i < beyond_len; ++i) {
      if (beyond[i] != guard_byte) {
        ADD_FAILURE() << "write past out_size at " << w.out_size + i;
        break;
      }
    }
    EXPECT_GE(w.out_pos, out_before);
    EXPECT_LE(w.out_pos, w.out_size);
    EXPECT_LE(w.in_pos, w.in_size);
  }
  xz_decoder_release(s);
  EXPECT_EQ(scratch_alloc_count, 0u);
  EXPECT_TRUE(guards_intact(buf, out_room)) << "write outside the output window";
  decode_outcome o{r, {}};
  // Unlike in decode_whole, output produced before a failure is returned too.
  o.output.assign(buf.begin() + guard_size, buf.begin() + guard_size + w.out_pos);
  return o;
}
