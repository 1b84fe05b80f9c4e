// libFuzzer target over xz_decode_stream in all three modes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>


#include "decompress/decompress.h"
#include "tests/host/xz/xz_host_heap.h"

namespace {

constexpr size_t heap_size = size_t{4} << 20;
constexpr size_t out_room = size_t{256} << 10;
constexpr uint32_t dict_limit = 256u << 10;

void heap_reset() { xz_host_heap_reset(heap_size); }

void run(const uint8_t* data, size_t size, xz_mode mode, size_t in_piece, size_t out_piece) {
  heap_reset();
  xz_stream_state* s = xz_decoder_create(mode, dict_limit);
  if (s == nullptr) std::abort();
  // Exactly sized heap copies so that ASan sees any access outside them.
  std::vector<uint8_t> in(data, data + size);
  std::vector<uint8_t> out(out_room);
  xz_io_window w{in.data(), 0, 0, out.data(), 0, 0};
  if (mode == xz_mode_whole_buffer) {
    w.in_size = size;
    w.out_size = out_room;
    const xz_result r = xz_decode_stream(s, &w);
    if (r != decode_done && (w.in_pos != 0 || w.out_pos != 0)) std::abort();
  } else {
    xz_result r = decode_more;
    while (r == decode_more) {
      w.in_size = w.in_pos + in_piece < size ? w.in_pos + in_piece : size;
      w.out_size = w.out_pos + out_piece < out_room ? w.out_pos + out_piece : out_room;
      r = xz_decode_stream(s, &w);
      if (w.in_pos > w.in_size || w.out_pos > w.out_size) std::abort();
    }
  }
  xz_decoder_release(s);
  if (scratch_alloc_count != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The last byte picks the piece sizes of the multi-call runs.
  size_t in_piece = 1, out_piece = 1;
  if (size > 0) {
    in_piece = size_t{1} << (data[size - 1] & 7);
    out_piece = size_t{1} << ((data[size - 1] >> 3) & 7);
  }
  run(data, size, xz_mode_whole_buffer, 0, 0);
  run(data, size, xz_mode_fixed_dict, in_piece, out_piece);
  run(data, size, xz_mode_growing_dict, in_piece * 3 + 1, out_piece * 5 + 2);
  return 0;
}
