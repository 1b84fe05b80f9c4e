// xz_unpack_buffer's mapping of every decoder result to a message. The real
// decoder never returns most of these results in whole-buffer mode, so it
// is replaced here by a stand-in that returns a chosen result; the wrapper,
// the scratch heap and the CRC table are the image's.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "decompress/xz_internal.h"
#include "tests/host/xz/xz_host_heap.h"

namespace {

xz_result chosen_result;
int creates, decodes;
xz_mode created_mode;
xz_io_window decoded_window;

}  // namespace

extern "C" {

xz_stream_state* xz_decoder_create(xz_mode mode, uint32_t /*dict_limit*/) {
  ++creates;
  created_mode = mode;
  return static_cast<xz_stream_state*>(scratch_alloc(sizeof(xz_stream_state)));
}

xz_result xz_decode_stream(xz_stream_state* /*state*/, xz_io_window* window) {
  ++decodes;
  decoded_window = *window;
  return chosen_result;
}

void xz_decoder_release(xz_stream_state* state) { scratch_free(state); }

}  // extern "C"

namespace {

std::string message;
int calls;
uint32_t live_blocks_at_message;

void record(const char* text) {
  message = text;
  ++calls;
  live_blocks_at_message = scratch_alloc_count;
}

constexpr const char* bug = "Bug in the XZ decompressor";
constexpr const char* corrupt = "XZ-compressed data is corrupt";

TEST(XzUnpackMapping, EveryResult) {
  struct mapping {
    uint32_t result;
    const char* text;  // null: success
  };
  const mapping mappings[] = {
      {decode_more, bug},
      {decode_done, nullptr},
      {decode_check_unsupported, bug},
      {decode_no_memory, "XZ decompressor ran out of memory"},
      {decode_over_limit, bug},
      {decode_not_xz, "Input is not in the XZ format (wrong magic bytes)"},
      {decode_unsupported_options, "Input was encoded with settings that are not supported by this XZ decoder"},
      {decode_corrupt, corrupt},
      {decode_stuck, corrupt},
      {9, bug},
      {0xFFFFFFFF, bug},
  };
  const uint8_t input[5] = {1, 2, 3, 4, 5};
  uint8_t output[8];
  for (const mapping& m : mappings) {
    SCOPED_TRACE(m.result);
    xz_host_heap_reset(64 * 1024);
    std::memset(crc_lookup_table, 0, sizeof(crc_lookup_table));
    chosen_result = static_cast<xz_result>(m.result);
    creates = decodes = calls = 0;
    message.clear();
    live_blocks_at_message = 1;
    const int r = xz_unpack_buffer(input, sizeof(input), output, record);
    EXPECT_EQ(r, m.text == nullptr ? 0 : -1);
    EXPECT_EQ(calls, m.text == nullptr ? 0 : 1);
    if (m.text != nullptr) {
      EXPECT_EQ(message, m.text);
      EXPECT_EQ(live_blocks_at_message, 0u) << "the decoder is released before the message";
    }
    EXPECT_EQ(scratch_alloc_count, 0u);
    // One decoder in whole-buffer mode, one call over the whole input into an unbounded window.
    EXPECT_EQ(creates, 1);
    EXPECT_EQ(decodes, 1);
    EXPECT_EQ(created_mode, xz_mode_whole_buffer);
    EXPECT_EQ(decoded_window.in, input);
    EXPECT_EQ(decoded_window.in_pos, 0u);
    EXPECT_EQ(decoded_window.in_size, sizeof(input));
    EXPECT_EQ(decoded_window.out, output);
    EXPECT_EQ(decoded_window.out_pos, 0u);
    EXPECT_EQ(decoded_window.out_size, 0xFFFFFFFFu);
    EXPECT_EQ(crc_lookup_table[1], 0x77073096u) << "the CRC table is built first";
  }
}

}  // namespace
