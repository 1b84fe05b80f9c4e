// libFuzzer target: valid XZ streams made by liblzma's encoder from the
// fuzz input, optionally damaged, then checked against liblzma
// (xz_fuzz_check). The input's first bytes choose the stream's shape:
//   byte 0: bit 0 check CRC32 (else None), bits 1-2 blocks - 1,
//           bits 3-5 number of byte edits, bit 6 cut the stream short
//   per block, 3 bytes:
//     a: bits 0-3 preset (0-9, the number taken modulo 10), bit 5 Arm
//        branch filter,
//        bits 6-7 how: 0 streaming (no sizes in the header), 1 one call
//        (sizes in the header), 2 uncompressed chunks, 3 streaming with
//        flushes that end LZMA chunks mid-block (without the Arm filter)
//     b: lc = b % 5, lp = b / 5 % 5 (lc + lp at most 4), pb = b / 25 % 5
//     c: bits 0-3 dictionary 4 KiB << (c & 7), 1.5 times that with bit 3;
//        bits 4-6 the block's content repeated 2^n times; bit 7 make the
//        content A32-like (BL instructions)
//   per edit, 3 bytes: position (16-bit fraction of the stream), XOR mask;
//   when cut short, 2 bytes: the kept fraction;
//   the rest: content, shared out among the blocks.
// A stream left whole must decode; a damaged one must fail or decode as
// liblzma decodes it.
#include <lzma.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/host/xz/xz_fuzz_oracle.h"

namespace {

using bytes = std::vector<uint8_t>;

// Content stays well below the oracle's output cap, and small enough that
// encoding does not dominate the run.
constexpr size_t content_budget = 64 * 1024;
constexpr size_t max_blocks = 4;

struct reader {
  const uint8_t* p;
  size_t left;
  uint8_t byte() {
    if (left == 0) return 0;
    --left;
    return *p++;
  }
};

struct block_plan {
  uint8_t how, b, c;
  lzma_options_lzma lzma;
  lzma_filter filters[3];
  bytes content;
};

void set_filters(block_plan& plan, uint8_t a) {
  if (lzma_lzma_preset(&plan.lzma, (a & 0x0F) % 10)) std::abort();
  uint32_t lc = plan.b % 5, lp = plan.b / 5 % 5;
  if (lc + lp > 4) lp = 4 - lc;
  plan.lzma.lc = lc;
  plan.lzma.lp = lp;
  plan.lzma.pb = plan.b / 25 % 5;
  plan.lzma.dict_size = (4096u << (plan.c & 7)) * ((plan.c & 8) ? 3 : 2) / 2;
  size_t i = 0;
  if (a & 0x20) plan.filters[i++] = {LZMA_FILTER_ARM, nullptr};
  plan.filters[i++] = {LZMA_FILTER_LZMA2, &plan.lzma};
  plan.filters[i] = {LZMA_VLI_UNKNOWN, nullptr};
}

// The block's share of the content, repeated, and turned into A32-like words.
bytes block_content(const uint8_t* part, size_t n, uint8_t c, size_t budget) {
  bytes out;
  const size_t repeats = size_t{1} << ((c >> 4) & 7);
  for (size_t r = 0; r < repeats && out.size() + n <= budget; ++r) out.insert(out.end(), part, part + n);
  if (c & 0x80) {
    // Every word whose low bit is set becomes a BL.
    for (size_t i = 0; i + 4 <= out.size(); i += 4) {
      if (out[i] & 1) out[i + 3] = 0xEB;
    }
  }
  return out;
}

// Streaming block encoder: the header carries no sizes. With `flushes`,
// LZMA chunks also end at a few points inside the block.
bool encode_streaming(lzma_block& block, const bytes& content, bool flushes, bytes& out) {
  static lzma_stream strm = LZMA_STREAM_INIT;
  strm.allocator = &xz_fuzz_lzma_allocator;
  block.compressed_size = LZMA_VLI_UNKNOWN;
  block.uncompressed_size = LZMA_VLI_UNKNOWN;
  if (lzma_block_header_size(&block) != LZMA_OK) return false;
  const size_t at = out.size();
  out.resize(at + block.header_size);
  if (lzma_block_header_encode(&block, out.data() + at) != LZMA_OK) return false;
  if (lzma_block_encoder(&strm, &block) != LZMA_OK) return false;
  const size_t bound = lzma_block_buffer_bound(content.size()) + 64;
  const size_t data_at = out.size();
  out.resize(data_at + bound);
  strm.next_out = out.data() + data_at;
  strm.avail_out = bound;
  const size_t step = flushes ? content.size() / 3 + 1 : content.size();
  size_t fed = 0;
  lzma_ret r = LZMA_OK;
  do {
    const size_t n = std::min(step, content.size() - fed);
    strm.next_in = content.data() + fed;
    strm.avail_in = n;
    fed += n;
    const lzma_action action = fed < content.size() ? LZMA_SYNC_FLUSH : LZMA_FINISH;
    do {
      r = lzma_code(&strm, action);
    } while (r == LZMA_OK);
  } while (fed < content.size() && r == LZMA_STREAM_END);
  if (r != LZMA_STREAM_END) return false;
  out.resize(data_at + (bound - strm.avail_out));
  return true;
}

// Encodes the planned blocks as one stream with its Index and footer.
bool encode_stream(std::vector<block_plan>& plans, lzma_check check, bytes& out) {
  lzma_stream_flags flags{};
  flags.version = 0;
  flags.check = check;
  out.resize(LZMA_STREAM_HEADER_SIZE);
  if (lzma_stream_header_encode(&flags, out.data()) != LZMA_OK) return false;
  lzma_index* index = lzma_index_init(&xz_fuzz_lzma_allocator);
  bool ok = index != nullptr;
  for (block_plan& plan : plans) {
    if (!ok) break;
    lzma_block block{};
    block.version = 0;
    block.check = check;
    block.filters = plan.filters;
    if (plan.how == 1 || plan.how == 2) {
      size_t pos = out.size();
      const size_t bound = lzma_block_buffer_bound(plan.content.size()) + 64;
      out.resize(pos + bound);
      const lzma_ret r = plan.how == 1 ? lzma_block_buffer_encode(&block, &xz_fuzz_lzma_allocator, plan.content.data(),
                                                                  plan.content.size(), out.data(), &pos, out.size())
                                       : lzma_block_uncomp_encode(&block, plan.content.data(), plan.content.size(),
                                                                  out.data(), &pos, out.size());
      out.resize(pos);
      ok = r == LZMA_OK;
    } else {
      // liblzma's branch filters cannot flush inside a block.
      const bool flushes = plan.how == 3 && plan.filters[0].id == LZMA_FILTER_LZMA2;
      ok = encode_streaming(block, plan.content, flushes, out);
    }
    ok = ok && lzma_index_append(index, &xz_fuzz_lzma_allocator, lzma_block_unpadded_size(&block),
                                 block.uncompressed_size) == LZMA_OK;
  }
  if (ok) {
    size_t pos = out.size();
    out.resize(pos + lzma_index_size(index));
    ok = lzma_index_buffer_encode(index, out.data(), &pos, out.size()) == LZMA_OK;
    flags.backward_size = lzma_index_size(index);
    pos = out.size();
    out.resize(pos + LZMA_STREAM_HEADER_SIZE);
    ok = ok && lzma_stream_footer_encode(&flags, out.data() + pos) == LZMA_OK;
  }
  lzma_index_end(index, &xz_fuzz_lzma_allocator);
  return ok;
}

// With XZ_FUZZ_STREAM_DIR set (a run over a corpus), each stream is also
// written there, named by the input: the Arm build's differential test
// decodes them.
void keep_stream(const bytes& stream, uint32_t input_hash, size_t input_size) {
  static const char* const dir = std::getenv("XZ_FUZZ_STREAM_DIR");
  if (dir == nullptr || *dir == '\0') return;
  char path[4096];
  std::snprintf(path, sizeof(path), "%s/%08x-%zu.xz", dir, input_hash, input_size);
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr || std::fwrite(stream.data(), 1, stream.size(), f) != stream.size() || std::fclose(f) != 0)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  reader in{data, size};
  const uint8_t shape = in.byte();
  const lzma_check check = (shape & 1) ? LZMA_CHECK_CRC32 : LZMA_CHECK_NONE;
  const size_t block_count = ((shape >> 1) & 3) + 1;
  const size_t edit_count = (shape >> 3) & 7;
  const bool cut = (shape & 0x40) != 0;

  std::vector<block_plan> plans(block_count);
  uint8_t how[max_blocks];
  for (size_t i = 0; i < block_count; ++i) {
    how[i] = in.byte();
    plans[i].b = in.byte();
    plans[i].c = in.byte();
  }
  uint8_t edits[7][3];
  for (size_t i = 0; i < edit_count; ++i) {
    for (uint8_t& e : edits[i]) e = in.byte();
  }
  uint32_t kept = 0xFFFF;
  if (cut) kept = uint32_t{in.byte()} << 8 | in.byte();

  // The content, shared out among the blocks in equal parts.
  const size_t part = in.left / block_count;
  size_t budget = content_budget;
  for (size_t i = 0; i < block_count; ++i) {
    block_plan& plan = plans[i];
    plan.how = how[i] >> 6;
    set_filters(plan, how[i]);
    plan.content = block_content(in.p + i * part, part, plan.c, budget);
    budget -= plan.content.size();
  }

  bytes stream;
  if (!encode_stream(plans, check, stream)) std::abort();
  const bool damaged = edit_count > 0 || cut;
  for (size_t i = 0; i < edit_count; ++i) {
    const size_t at = (size_t{edits[i][0]} << 8 | edits[i][1]) * stream.size() >> 16;
    stream[at] ^= edits[i][2] != 0 ? edits[i][2] : 0x01;
  }
  if (cut) stream.resize(stream.size() * kept >> 16);
  keep_stream(stream, xz_fuzz_hash(data, size), size);

  // Mostly a multi-call dictionary limit that the blocks fit, so that the
  // multi-call run goes on past their headers; one time in eight any limit.
  uint32_t variation = xz_fuzz_hash(data, size);
  if ((variation & 0xE0) != 0) {
    uint32_t largest = 0;
    for (const block_plan& plan : plans) largest = std::max(largest, plan.lzma.dict_size);
    variation = (variation & ~uint32_t{0x1E}) | xz_fuzz_limit_bits(largest);
  }
  const xz_result r = xz_fuzz_check(stream.data(), stream.size(), variation);
  if (!damaged && r != decode_done) std::abort();
  return 0;
}
