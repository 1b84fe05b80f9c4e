// One-call XZ wrapper of the driver: builds the CRC table, decodes, reports.
#include "decompress/xz_internal.h"

namespace {

// Messages as character arrays: no pointer table to relocate.
constexpr char msg_no_memory[] = "XZ decompressor ran out of memory";
constexpr char msg_not_xz[] = "Input is not in the XZ format (wrong magic bytes)";
constexpr char msg_unsupported[] = "Input was encoded with settings that are not supported by this XZ decoder";
constexpr char msg_bug[] = "Bug in the XZ decompressor";

}  // namespace

extern "C" const char xz_corrupt_message[] = "XZ-compressed data is corrupt";

// Returns 0 only for a complete decode; every failure calls error once and, if that returns, gives
// -1.
extern "C" int xz_unpack_buffer(const uint8_t* in, size_t in_size, uint8_t* out, void (*error)(const char*),
                                size_t out_size) {
  // Has to come before decoding, since crc32_update reads crc_lookup_table without filling it.
  crc32_build_table(crc_lookup_table);
  xz_stream_state* s = xz_decoder_create(xz_mode_whole_buffer, 0);
  if (s == nullptr) {
    error(msg_no_memory);
    return -1;
  }
  xz_io_window w{in, 0, in_size, out, 0, out_size};
  const xz_result r = xz_decode_stream(s, &w);
  // The result is already in r, so this one release serves every case below.
  xz_decoder_release(s);
  switch (r) {
    case decode_done:
      // With a bound of 4096, a stream that ends after 4000 bytes is reported as corrupt;
      // xz_output_unbounded turns the size check off.
      if (out_size == xz_output_unbounded || w.out_pos == out_size) return 0;
      error(xz_corrupt_message);  // fewer bytes than the bound promised
      break;
    case decode_no_memory:
      error(msg_no_memory);
      break;
    case decode_not_xz:
      error(msg_not_xz);
      break;
    case decode_unsupported_options:
      error(msg_unsupported);
      break;
    case decode_corrupt:
    case decode_stuck:
      error(xz_corrupt_message);
      break;
    default:
      error(msg_bug);
      break;
  }
  return -1;
}
