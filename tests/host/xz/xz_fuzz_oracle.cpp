#include "tests/host/xz/xz_fuzz_oracle.h"

#include <lzma.h>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "decompress/decompress.h"
#include "decompress/xz_internal.h"
#include "startup/startup_defs.h"
#include "tests/host/xz/xz_host_heap.h"

namespace {

using bytes = std::vector<uint8_t>;

// ---- liblzma ------------------------------------------------------------------

// Blocks of 64 KiB and more (the dictionary that a header declares, up to
// 4 GiB) are mapped without reserve: only the pages written cost memory,
// and the fuzzer's malloc limit does not see them. The block's kind and size
// stand in the 8 bytes before it.
constexpr size_t lib_map_threshold = size_t{64} << 10;
constexpr size_t lib_map_header = 4096;
constexpr size_t lib_malloc_header = 16;

// Released mappings are kept for reuse: fresh pages cost a fault each, and
// rounding mappings up to a power of two leaves few sizes to match.
constexpr size_t lib_map_cache_slots = 16;
uint8_t* lib_map_cache[lib_map_cache_slots];

void* lib_alloc(void*, size_t count, size_t size) {
  const size_t n = count * size;
  if (n >= lib_map_threshold) {
    const size_t tag = std::bit_ceil(n + lib_map_header);
    for (uint8_t*& cached : lib_map_cache) {
      size_t cached_tag;
      if (cached == nullptr) continue;
      std::memcpy(&cached_tag, cached - 8, 8);
      if (cached_tag != tag) continue;
      uint8_t* block = cached;
      cached = nullptr;
      return block;
    }
    void* p = mmap(nullptr, tag, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    auto* block = static_cast<uint8_t*>(p) + lib_map_header;
    std::memcpy(block - 8, &tag, 8);
    return block;
  }
  auto* p = static_cast<uint8_t*>(std::malloc(n + lib_malloc_header));
  if (p == nullptr) return nullptr;
  const size_t tag = 0;
  std::memcpy(p + lib_malloc_header - 8, &tag, 8);
  return p + lib_malloc_header;
}

void lib_free(void*, void* ptr) {
  if (ptr == nullptr) return;
  auto* block = static_cast<uint8_t*>(ptr);
  size_t tag;
  std::memcpy(&tag, block - 8, 8);
  if (tag != 0) {
    for (uint8_t*& cached : lib_map_cache) {
      if (cached == nullptr) {
        cached = block;
        return;
      }
    }
    munmap(block - lib_map_header, tag);
  } else {
    std::free(block - lib_malloc_header);
  }
}


enum class lib_end { done, not_xz, options, data, truncated, output_full, other };

const char* lib_end_name(lib_end e) {
  switch (e) {
    case lib_end::done: return "stream end";
    case lib_end::not_xz: return "format error";
    case lib_end::options: return "options error";
    case lib_end::data: return "data error";
    case lib_end::truncated: return "input ended";
    case lib_end::output_full: return "output full";
    default: return "other";
  }
}

struct lib_outcome {
  lib_end end;
  size_t in_pos;
  size_t out_len;
};

// One stream, as the decoder reads it (no concatenation, any check type).
// The stream record is kept so that liblzma reuses its allocations.
lib_outcome lib_decode(const uint8_t* in, size_t size, uint8_t* out, size_t cap) {
  static lzma_stream strm = LZMA_STREAM_INIT;
  strm.allocator = &xz_fuzz_lzma_allocator;
  if (lzma_stream_decoder(&strm, UINT64_MAX, 0) != LZMA_OK) std::abort();
  strm.next_in = in;
  strm.avail_in = size;
  strm.next_out = out;
  strm.avail_out = cap;
  lzma_ret r;
  do {
    r = lzma_code(&strm, LZMA_FINISH);
  } while (r == LZMA_OK);
  lib_outcome o{lib_end::other, size - strm.avail_in, cap - strm.avail_out};
  switch (r) {
    case LZMA_STREAM_END: o.end = lib_end::done; break;
    case LZMA_FORMAT_ERROR: o.end = lib_end::not_xz; break;
    case LZMA_OPTIONS_ERROR: o.end = lib_end::options; break;
    case LZMA_DATA_ERROR: o.end = lib_end::data; break;
    case LZMA_BUF_ERROR: o.end = strm.avail_out == 0 ? lib_end::output_full : lib_end::truncated; break;
    default: break;
  }
  return o;
}

// ---- the stream's framing, read independently of the decoder ------------------

constexpr uint8_t header_magic[6] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
constexpr uint8_t check_sizes[16] = {0, 4, 4, 4, 8, 8, 8, 16, 16, 16, 32, 32, 32, 64, 64, 64};

struct block_facts {
  size_t header_end;
  uint32_t dict_size;
};

// What the decoder's format subset makes of a stream, read along its framing
// as far as the framing holds: where the first header outside the subset
// ends, the dictionary size of each block header inside it, and a copy whose
// LZMA chunks all start their range coder with a 0 byte.
struct stream_facts {
  size_t outside_subset_end = SIZE_MAX;
  std::vector<block_facts> blocks;
  bytes first_bytes_zeroed;
  bool first_byte_changed = false;
  bool filtered = false;  // a block header names a filter before the last
};

bool read_vli(const uint8_t* p, size_t end, size_t& pos, uint64_t& value) {
  value = 0;
  for (int i = 0; i < 9; ++i) {
    if (pos >= end) return false;
    const uint8_t b = p[pos++];
    value |= uint64_t{b & 0x7Fu} << (7 * i);
    if ((b & 0x80) == 0) return b != 0 || i == 0;
  }
  return false;
}

uint32_t le32(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }

enum class header_kind { inside, outside, broken };

// A block header of `size` bytes with a valid CRC32: inside the subset (Arm
// branch filter without properties, then LZMA2 with a property of at most
// 39; or LZMA2 alone), outside it, or malformed.
header_kind classify_block_header(const uint8_t* h, size_t size, uint32_t* dict_size) {
  const size_t end = size - 4;
  const uint8_t flags = h[1];
  if (flags & 0x3E) return header_kind::outside;
  size_t pos = 2;
  uint64_t v;
  if ((flags & 0x40) && !read_vli(h, end, pos, v)) return header_kind::broken;
  if ((flags & 0x80) && !read_vli(h, end, pos, v)) return header_kind::broken;
  if (flags & 0x01) {
    if (end - pos < 2 || h[pos] != 0x07 || h[pos + 1] != 0x00) return header_kind::outside;
    pos += 2;
  }
  if (end - pos < 2) return header_kind::broken;
  if (h[pos] != 0x21 || h[pos + 1] != 0x01) return header_kind::outside;
  pos += 2;
  if (pos == end) return header_kind::broken;
  const uint8_t prop = h[pos++];
  if (prop > 39) return header_kind::outside;
  // The dictionary is set up before the header padding is looked at.
  *dict_size = (2u + (prop & 1u)) << (prop / 2 + 11);
  for (; pos < end; ++pos) {
    if (h[pos] != 0) return header_kind::outside;
  }
  return header_kind::inside;
}

stream_facts read_stream_facts(const uint8_t* s, size_t n) {
  stream_facts f;
  f.first_bytes_zeroed.assign(s, s + n);
  if (n < 12 || std::memcmp(s, header_magic, 6) != 0 || lzma_crc32(s + 6, 2, 0) != le32(s + 8)) return f;
  const uint8_t check = s[7];
  if (s[6] != 0 || check > 1) {
    f.outside_subset_end = 12;
    return f;
  }
  size_t pos = 12;
  while (pos < n && s[pos] != 0x00) {
    const size_t header_size = (s[pos] + 1u) * 4;
    if (n - pos < header_size || lzma_crc32(s + pos, header_size - 4, 0) != le32(s + pos + header_size - 4)) return f;
    f.filtered |= (s[pos + 1] & 0x03) != 0;
    uint32_t dict_size = 0;
    const header_kind kind = classify_block_header(s + pos, header_size, &dict_size);
    const size_t data = pos + header_size;
    if (dict_size != 0) f.blocks.push_back({data, dict_size});
    if (kind == header_kind::outside) f.outside_subset_end = data;
    if (kind != header_kind::inside) return f;
    // LZMA2 chunks up to the end byte.
    size_t q = data;
    for (;;) {
      if (q >= n) return f;
      const uint8_t control = s[q++];
      if (control == 0x00) break;
      if (control == 0x01 || control == 0x02) {
        if (n - q < 2) return f;
        q += 2 + ((size_t{s[q]} << 8 | s[q + 1]) + 1);
        continue;
      }
      if (control < 0x80 || n - q < 4) return f;
      const size_t packed = (size_t{s[q + 2]} << 8 | s[q + 3]) + 1;
      q += control >= 0xC0 ? 5 : 4;
      if (q < n && s[q] != 0) {
        f.first_bytes_zeroed[q] = 0;
        f.first_byte_changed = true;
      }
      q += packed;
    }
    const size_t data_size = q - data;
    pos = q + (4 - data_size % 4) % 4 + check_sizes[check];
  }
  return f;
}

// ---- the decoder ---------------------------------------------------------------

constexpr size_t image_heap_size = SCRATCH_HEAP_SIZE;
constexpr size_t multi_call_heap_size = size_t{4} << 20;
constexpr size_t guard_span = 64;

struct our_outcome {
  xz_result result;
  size_t in_pos;
  size_t out_len;
  size_t settled_len;  // output before the call that failed: a branch filter leaves that call's bytes unconverted
};

const char* result_name(xz_result r) {
  static const char* const names[] = {"more", "done", "check_unsupported", "no_memory", "over_limit",
                                      "not_xz", "unsupported_options", "corrupt", "stuck"};
  return r < std::size(names) ? names[r] : "?";
}

[[noreturn]] void fail(const char* what, const lib_outcome& lib, const our_outcome& whole, const our_outcome* multi) {
  std::fprintf(stderr, "xz oracle: %s\n  liblzma: %s, in %zu, out %zu\n  whole buffer: %s, in %zu, out %zu\n", what,
               lib_end_name(lib.end), lib.in_pos, lib.out_len, result_name(whole.result), whole.in_pos, whole.out_len);
  if (multi != nullptr)
    std::fprintf(stderr, "  multi-call: %s, in %zu, out %zu\n", result_name(multi->result), multi->in_pos,
                 multi->out_len);
  std::abort();
}

[[noreturn]] void fail_alone(const char* what) {
  std::fprintf(stderr, "xz oracle: %s\n", what);
  std::abort();
}

our_outcome decode_whole(const uint8_t* in, size_t size, uint8_t* out) {
  xz_host_heap_reset(image_heap_size);
  xz_stream_state* s = xz_decoder_create(xz_mode_whole_buffer, 0);
  if (s == nullptr) fail_alone("no decoder from the image's 64 KiB heap");
  xz_io_window w{in, 0, size, out, 0, xz_fuzz_output_cap};
  const xz_result r = xz_decode_stream(s, &w);
  xz_decoder_release(s);
  if (scratch_alloc_count != 0) fail_alone("whole buffer: blocks left after the release");
  if (r != decode_done && (w.in_pos != 0 || w.out_pos != 0)) fail_alone("whole buffer: a failed call moved the window");
  return {r, w.in_pos, w.out_pos, w.out_pos};
}

// Piece sizes from 1 byte to 4 KiB, mostly small.
uint32_t next_piece(uint32_t& seed) {
  seed = seed * 1664525u + 1013904223u;
  const uint32_t r = seed >> 16;
  return (1u << (r % 13)) + (r >> 4) % 3;
}

void poison(const uint8_t* p, size_t n) { ASAN_POISON_MEMORY_REGION(p, n); }
void unpoison(const uint8_t* p, size_t n) { ASAN_UNPOISON_MEMORY_REGION(p, n); }

our_outcome decode_multi(const uint8_t* in, size_t size, uint8_t* out, xz_mode mode, uint32_t dict_limit,
                         uint32_t seed) {
  xz_host_heap_reset(multi_call_heap_size);
  xz_stream_state* s = xz_decoder_create(mode, dict_limit);
  if (s == nullptr) fail_alone("no multi-call decoder");
  xz_io_window w{in, 0, 0, out, 0, 0};
  xz_result r = decode_more;
  size_t settled = 0;
  // Each call that makes no progress is followed by one that is given more
  // input or room; two in a row end as decode_stuck.
  for (size_t calls = 0; r == decode_more; ++calls) {
    if (calls > 4 * (size + xz_fuzz_output_cap) + 16) fail_alone("multi-call: no end");
    const size_t in_before = w.in_pos, out_before = w.out_pos;
    settled = out_before;
    w.in_size = std::min(size, w.in_pos + next_piece(seed));
    w.out_size = std::min(xz_fuzz_output_cap, w.out_pos + next_piece(seed));
    // Bytes just past the window must not be touched, read or written.
    const size_t in_guard = std::min(guard_span, size - w.in_size);
    const size_t out_guard = std::min(guard_span, xz_fuzz_output_cap - w.out_size);
    poison(in + w.in_size, in_guard);
    poison(out + w.out_size, out_guard);
    r = xz_decode_stream(s, &w);
    unpoison(in + w.in_size, in_guard);
    unpoison(out + w.out_size, out_guard);
    if (w.in_pos < in_before || w.in_pos > w.in_size || w.out_pos < out_before || w.out_pos > w.out_size)
      fail_alone("multi-call: positions outside the window");
  }
  xz_decoder_release(s);
  if (scratch_alloc_count != 0) fail_alone("multi-call: blocks left after the release");
  return {r, w.in_pos, w.out_pos, r == decode_more || r == decode_done ? w.out_pos : settled};
}

// The first offset at which two outputs differ, or SIZE_MAX.
size_t first_difference(const uint8_t* a, const uint8_t* b, size_t n) {
  if (std::memcmp(a, b, n) == 0) return SIZE_MAX;
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return i;
  }
  return SIZE_MAX;
}

void print_difference(const uint8_t* ref, const uint8_t* ours, size_t at) {
  std::fprintf(stderr, "  first difference at output offset %zu: liblzma %02x, decoder %02x\n", at, ref[at], ours[at]);
}

uint32_t multi_call_dict_limit(uint32_t variation) {
  const uint32_t shift = (variation >> 1) & 15;
  return 4096u << (shift < 8 ? shift : 8);
}

bool failed(xz_result r) { return r == decode_corrupt || r == decode_stuck; }

}  // namespace

const lzma_allocator xz_fuzz_lzma_allocator = {lib_alloc, lib_free, nullptr};

uint32_t xz_fuzz_limit_bits(uint32_t size) {
  uint32_t shift = 0;
  while (shift < 8 && (4096u << shift) < size) ++shift;
  return shift << 1;
}

uint32_t xz_fuzz_hash(const uint8_t* data, size_t size) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
  return hash;
}

// Results must agree class by class: stream end with stream end (same
// bytes, same end of input), wrong magic with a format error, unsupported
// with an options error, corrupt with a data error or an input that ends,
// and everything either side emitted must agree. The differences that the
// decoder's narrower subset explains, and nothing else:
//   - the first byte of an LZMA chunk's range coder: the decoder ignores it,
//     liblzma refuses a nonzero one; liblzma decodes a copy with those bytes
//     zeroed instead;
//   - a header outside the subset (check type other than None and CRC32; a
//     filter chain other than LZMA2 alone or the Arm filter without
//     properties, then LZMA2; an LZMA2 property above 39; reserved bits or
//     nonzero padding): unsupported for the decoder, whatever liblzma says,
//     and in the multi-call run exactly at the end of that header;
//   - the multi-call dictionary limit: over the limit exactly at the end of
//     a block header whose dictionary is larger;
//   - the output cap (the fuzz harness's own bound): the decoder stops when
//     its window is full, liblzma may read on and find an error; and where
//     the input ends inside a chunk, the decoder reports the end of input
//     first, or starts no symbol with fewer than 21 bytes left;
//   - bytes of a filtered block emitted by the call that failed are not
//     compared: both leave them unconverted.
xz_result xz_fuzz_check(const uint8_t* data, size_t size, uint32_t variation) {
  // Buffers of exactly the sizes in use, so that ASan sees any access past them.
  static uint8_t* const lib_out = static_cast<uint8_t*>(std::malloc(xz_fuzz_output_cap));
  static uint8_t* const our_out = static_cast<uint8_t*>(std::malloc(xz_fuzz_output_cap));
  bytes in_copy(data, data + size);
  const uint8_t* in = in_copy.data();
  const uint8_t fill = static_cast<uint8_t>(variation >> 24);
  xz_host_heap_set_fill(fill);

  // liblzma refuses a range coder whose first byte is not 0; the decoder
  // ignores that byte. Where a stream has such bytes, liblzma's verdict on
  // the stream with those bytes zeroed is the reference.
  const stream_facts facts = read_stream_facts(in, size);
  const lib_outcome lib = lib_decode(facts.first_byte_changed ? facts.first_bytes_zeroed.data() : in, size, lib_out,
                                     xz_fuzz_output_cap);
  const size_t fill_len = std::min(xz_fuzz_output_cap, lib.out_len + guard_span);

  std::memset(our_out, fill, fill_len);
  const our_outcome whole = decode_whole(in, size, our_out);
  switch (whole.result) {
    case decode_done: {
      if (facts.outside_subset_end != SIZE_MAX) fail("accepted a header outside the subset", lib, whole, nullptr);
      if (lib.end != lib_end::done) fail("accepted a stream that liblzma refuses", lib, whole, nullptr);
      if (lib.in_pos != whole.in_pos || lib.out_len != whole.out_len)
        fail("stream end or output size differs", lib, whole, nullptr);
      const size_t at = first_difference(lib_out, our_out, whole.out_len);
      if (at != SIZE_MAX) {
        print_difference(lib_out, our_out, at);
        fail("decoded bytes differ", lib, whole, nullptr);
      }
      break;
    }
    case decode_not_xz:
      if (lib.end != lib_end::not_xz) fail("wrong magic for the decoder only", lib, whole, nullptr);
      break;
    case decode_unsupported_options:
      if (lib.end != lib_end::options && facts.outside_subset_end == SIZE_MAX)
        fail("unsupported, but nothing outside the subset", lib, whole, nullptr);
      break;
    case decode_corrupt:
      // Checked after the multi-call run: liblzma may fill the output cap
      // from the last bytes of a chunk that the input cuts short.
      if (lib.end != lib_end::data && lib.end != lib_end::truncated && lib.end != lib_end::output_full)
        fail("corrupt for the decoder only", lib, whole, nullptr);
      break;
    case decode_stuck:
      // The decoder stops when its window is full; liblzma may still read on
      // without room and find an error behind the cap.
      if (lib.out_len != xz_fuzz_output_cap || lib.end == lib_end::done)
        fail("output window full for the decoder only", lib, whole, nullptr);
      break;
    default:
      fail("result that whole-buffer mode never gives", lib, whole, nullptr);
  }

  // One multi-call mode, fed in pieces, with a dictionary limit of 4 KiB to 1 MiB.
  const xz_mode mode = (variation & 1) ? xz_mode_fixed_dict : xz_mode_growing_dict;
  const uint32_t dict_limit = multi_call_dict_limit(variation);
  std::memset(our_out, fill, fill_len);
  const our_outcome multi = decode_multi(in, size, our_out, mode, dict_limit, variation);
  // Whatever both emitted agrees, failure or not, except for the bytes of a
  // failed filtered block: liblzma, like the decoder, leaves unconverted the
  // bytes of the call in which a filter's next stage reports an error.
  const size_t lib_settled = lib.end == lib_end::data && facts.filtered ? 0 : lib.out_len;
  const size_t at = first_difference(lib_out, our_out, std::min(lib_settled, multi.settled_len));
  if (at != SIZE_MAX) {
    print_difference(lib_out, our_out, at);
    fail("multi-call bytes differ from liblzma's", lib, whole, &multi);
  }
  if (multi.result == decode_over_limit) {
    // Only at the end of a block header whose dictionary is over the limit.
    bool explained = false;
    for (const block_facts& b : facts.blocks) explained |= b.header_end == multi.in_pos && b.dict_size > dict_limit;
    if (!explained) fail("over the limit without a block header that is", lib, whole, &multi);
    return whole.result;
  }
  // Corrupt where liblzma filled the output cap: only where the input ends
  // inside a chunk. Either the decoder, waiting for more input, starts no
  // symbol with fewer than 21 bytes left while liblzma decodes those bytes
  // too and fills the cap from them; or the decoder also reaches the cap but
  // has taken the input's last bytes into its tail buffer, and an input that
  // is used up counts before a full window.
  const bool cut_short = failed(multi.result) && ((multi.in_pos == size && size - lib.in_pos <= lzma_symbol_input_max) ||
                                                  multi.out_len == xz_fuzz_output_cap);
  if (whole.result == decode_corrupt && lib.end == lib_end::output_full && !cut_short)
    fail("corrupt for the decoder only, not at the end of the input", lib, whole, &multi);
  const bool agree = multi.result == whole.result || (failed(multi.result) && failed(whole.result));
  if (!agree) fail("multi-call result differs from whole buffer", lib, whole, &multi);
  if (whole.result == decode_done && (multi.in_pos != whole.in_pos || multi.out_len != whole.out_len))
    fail("multi-call stream end or output size differs", lib, whole, &multi);
  if (whole.result == decode_unsupported_options && lib.end != lib_end::options &&
      multi.in_pos != facts.outside_subset_end)
    fail("unsupported at another place than the header outside the subset", lib, whole, &multi);
  return whole.result;
}
