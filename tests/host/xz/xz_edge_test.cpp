// Edge cases of the container, the chunk layer, the LZMA properties, the
// branch filter and the CRC, on hand-built streams and direct calls.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "decompress/xz_internal.h"
#include "tests/host/xz/xz_test_support.h"

namespace {

// ---- stream builder ----------------------------------------------------------

void put_le32(bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_vli(bytes& b, uint64_t v) {
  while (v >= 0x80) {
    b.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  b.push_back(static_cast<uint8_t>(v));
}

// Bitwise CRC-32, independent of the decoder's table.
uint32_t crc32_of(const bytes& b, size_t from = 0, size_t n = SIZE_MAX) {
  if (n == SIZE_MAX) n = b.size() - from;
  uint32_t v = 0xFFFFFFFF;
  for (size_t i = from; i < from + n; ++i) {
    v ^= b[i];
    for (int k = 0; k < 8; ++k) v = (v & 1) ? (v >> 1) ^ 0xEDB88320u : v >> 1;
  }
  return ~v;
}

// LZMA2 data of uncompressed chunks holding `data`, then the end byte.
bytes lzma2_stored(const bytes& data) {
  bytes out;
  for (size_t at = 0; at < data.size(); at += 65536) {
    const size_t n = std::min<size_t>(65536, data.size() - at);
    out.push_back(at == 0 ? 0x01 : 0x02);
    out.push_back(static_cast<uint8_t>((n - 1) >> 8));
    out.push_back(static_cast<uint8_t>(n - 1));
    out.insert(out.end(), data.begin() + at, data.begin() + at + n);
  }
  out.push_back(0x00);
  return out;
}

struct block_spec {
  bytes flags_and_filters;  // Block Flags, optional sizes, Filter Flags
  bytes data;               // compressed data
  bytes uncompressed;       // what it decodes to
  uint8_t size_byte = 0;    // 0: the smallest header that fits
  uint32_t check_xor = 0;   // flips bits of the CRC32 check
  uint64_t index_uncompressed = UINT64_MAX;  // the Index record's size, if not the real one
};

block_spec lzma2_block(const bytes& content) {
  return {{0x00, 0x21, 0x01, 0x00}, lzma2_stored(content), content};
}

struct stream_spec {
  uint8_t check = 1;
  std::vector<block_spec> blocks;
};

bytes build_stream(const stream_spec& spec) {
  bytes s = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00, 0x00, spec.check};
  put_le32(s, crc32_of(s, 6, 2));
  bytes index = {0x00};
  put_vli(index, spec.blocks.size());
  for (const block_spec& b : spec.blocks) {
    const size_t real = b.size_byte ? (b.size_byte + 1u) * 4 : (b.flags_and_filters.size() + 1 + 4 + 3) / 4 * 4;
    bytes header = {static_cast<uint8_t>(real / 4 - 1)};
    header.insert(header.end(), b.flags_and_filters.begin(), b.flags_and_filters.end());
    header.resize(real - 4, 0x00);
    put_le32(header, crc32_of(header));
    s.insert(s.end(), header.begin(), header.end());
    s.insert(s.end(), b.data.begin(), b.data.end());
    while ((b.data.size() & 3) != 0 && (s.size() & 3) != 0) s.push_back(0x00);
    const size_t check_size = spec.check == 1 ? 4 : 0;
    if (spec.check == 1) put_le32(s, crc32_of(b.uncompressed) ^ b.check_xor);
    put_vli(index, header.size() + b.data.size() + check_size);
    put_vli(index, b.index_uncompressed != UINT64_MAX ? b.index_uncompressed : b.uncompressed.size());
  }
  while (index.size() & 3) index.push_back(0x00);
  put_le32(index, crc32_of(index));
  s.insert(s.end(), index.begin(), index.end());
  bytes footer;
  put_le32(footer, static_cast<uint32_t>(index.size() / 4 - 1));
  footer.push_back(0x00);
  footer.push_back(spec.check);
  bytes f;
  put_le32(f, crc32_of(footer));
  f.insert(f.end(), footer.begin(), footer.end());
  f.push_back(0x59);
  f.push_back(0x5A);
  s.insert(s.end(), f.begin(), f.end());
  return s;
}

// Recomputes a block header's CRC32 after it was patched (header at `at`).
void fix_header_crc(bytes& s, size_t at) {
  const size_t real = (s[at] + 1u) * 4;
  const uint32_t crc = crc32_of(s, at, real - 4);
  for (int i = 0; i < 4; ++i) s[at + real - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
}

const bytes sample = {'v', 'o', 'r', 'e', 'k', ' ', 'x', 'z', '\n'};

// ---- container -----------------------------------------------------------------

struct container_case {
  const char* name;
  stream_spec spec;
  xz_result expected;
  bool multi_call = true;  // false: the dictionary is too large to allocate
};

std::vector<container_case> container_cases() {
  auto with_filters = [](bytes flags_and_filters) {
    block_spec b = lzma2_block(sample);
    b.flags_and_filters = std::move(flags_and_filters);
    return stream_spec{1, {b}};
  };
  block_spec big_header = lzma2_block(sample);
  big_header.size_byte = 0xFF;
  block_spec sized = lzma2_block(sample);
  sized.flags_and_filters = {0xC0};
  put_vli(sized.flags_and_filters, sized.data.size());
  put_vli(sized.flags_and_filters, sample.size());
  sized.flags_and_filters.insert(sized.flags_and_filters.end(), {0x21, 0x01, 0x00});
  block_spec short_uncompressed = lzma2_block(sample);
  short_uncompressed.flags_and_filters = {0x80, static_cast<uint8_t>(sample.size() - 1), 0x21, 0x01, 0x00};
  block_spec arm_at_end = lzma2_block(sample);
  arm_at_end.flags_and_filters = {0x01, 0x21, 0x01, 0x00, 0x07};  // Arm entry: ID only
  arm_at_end.size_byte = 1;
  block_spec lzma2_at_end = lzma2_block(sample);
  lzma2_at_end.flags_and_filters = {0x01, 0x07, 0x00, 0x21};  // LZMA2 entry: ID only
  lzma2_at_end.size_byte = 1;
  block_spec huge_in_index = lzma2_block(sample);
  huge_in_index.index_uncompressed = UINT64_MAX / 3 + 1;
  block_spec lzma2_no_property = lzma2_block(sample);
  lzma2_no_property.flags_and_filters = {0x01, 0x07, 0x00, 0x21, 0x01};
  lzma2_no_property.size_byte = 1;
  return {
      {"no_blocks", {1, {}}, decode_done},
      {"check_none", {0, {lzma2_block(sample), lzma2_block(sample)}}, decode_done},
      {"header_of_1024_bytes", {1, {big_header}}, decode_done},
      {"both_sizes_declared", {1, {sized}}, decode_done},
      {"uncompressed_size_one_short", {1, {short_uncompressed}}, decode_corrupt},
      {"arm_filter_then_lzma2", with_filters({0x01, 0x07, 0x00, 0x21, 0x01, 0x00}), decode_done},
      {"three_filters", with_filters({0x02, 0x07, 0x00, 0x07, 0x00, 0x21, 0x01, 0x00}), decode_unsupported_options},
      {"delta_filter", with_filters({0x01, 0x03, 0x01, 0x00, 0x21, 0x01, 0x00}), decode_unsupported_options},
      {"x86_filter", with_filters({0x01, 0x04, 0x00, 0x21, 0x01, 0x00}), decode_unsupported_options},
      {"arm_start_offset", with_filters({0x01, 0x07, 0x04, 0, 0x10, 0, 0, 0x21, 0x01, 0x00}),
       decode_unsupported_options},
      {"arm_entry_cut_short", {1, {arm_at_end}}, decode_unsupported_options},
      {"lzma2_entry_cut_short", {1, {lzma2_at_end}}, decode_corrupt},
      {"lzma2_property_missing", {1, {lzma2_no_property}}, decode_corrupt},
      {"lzma2_property_40", with_filters({0x00, 0x21, 0x01, 40}), decode_unsupported_options},
      {"lzma2_property_39", with_filters({0x00, 0x21, 0x01, 39}), decode_done, false},
      {"lzma2_properties_size_2", with_filters({0x00, 0x21, 0x02, 0x00, 0x00}), decode_unsupported_options},
      {"nonzero_header_padding", with_filters({0x00, 0x21, 0x01, 0x00, 0x00, 0x01}), decode_unsupported_options},
      {"reserved_block_flag", with_filters({0x04, 0x21, 0x01, 0x00}), decode_unsupported_options},
      {"check_crc64", {4, {lzma2_block(sample)}}, decode_unsupported_options},
      {"check_sha256", {0x0A, {}}, decode_unsupported_options},
      {"check_0x10_reserved_bits", {0x10, {}}, decode_unsupported_options},
      {"index_uncompressed_size_huge", {1, {huge_in_index}}, decode_corrupt},
  };
}

TEST(XzContainer, HandBuiltStreams) {
  for (const container_case& c : container_cases()) {
    SCOPED_TRACE(c.name);
    const bytes stream = build_stream(c.spec);
    size_t expected_size = 0;
    for (const block_spec& b : c.spec.blocks) expected_size += b.uncompressed.size();
    const decode_outcome o = decode_whole(stream, expected_size + 64);
    EXPECT_EQ(o.result, c.expected);
    if (c.expected == decode_done) {
      bytes expected;
      for (const block_spec& b : c.spec.blocks) expected.insert(expected.end(), b.uncompressed.begin(), b.uncompressed.end());
      EXPECT_EQ(o.output, expected);
      // The multi-call modes, one byte at a time, agree.
      if (c.multi_call) {
        EXPECT_EQ(decode_pieces(stream, xz_mode_growing_dict, 1u << 30, 1, 1, expected_size + 64).output, expected);
      }
    }
  }
}

// Patches of a good two-block stream: which check catches what.
// Layout: stream header 0-11; per block a 12-byte header, 13 data bytes,
// 3 padding bytes, 4 check bytes (blocks at 12 and 44); Index at 76
// (indicator, count, 2 x 2 record bytes, 2 padding bytes, CRC32 at 84);
// footer at 88.
TEST(XzContainer, PatchedStreams) {
  const bytes good = build_stream({1, {lzma2_block(sample), lzma2_block(sample)}});
  ASSERT_EQ(good.size(), 100u);
  ASSERT_EQ(decode_whole(good, 2 * sample.size()).result, decode_done);
  struct patch {
    const char* name;
    size_t at;
    uint8_t xor_mask;
    xz_result expected;
  };
  const patch patches[] = {
      {"magic", 0, 0x01, decode_not_xz},
      {"stream_flags_crc", 8, 0x01, decode_corrupt},
      {"block_header_crc", 20, 0x01, decode_corrupt},
      {"block_padding", 37, 0x01, decode_corrupt},
      {"check_field", 40, 0x01, decode_corrupt},
      {"second_block_check", 72, 0x80, decode_corrupt},
      {"index_count", 77, 0x01, decode_corrupt},
      {"index_unpadded_size", 78, 0x04, decode_corrupt},
      {"index_uncompressed_size", 81, 0x01, decode_corrupt},
      {"index_padding", 82, 0x01, decode_corrupt},
      {"index_crc", 84, 0x01, decode_corrupt},
      {"footer_crc", 88, 0x01, decode_corrupt},
      {"footer_magic", 99, 0x01, decode_corrupt},
  };
  for (const patch& p : patches) {
    SCOPED_TRACE(p.name);
    bytes s = good;
    s[p.at] ^= p.xor_mask;
    EXPECT_EQ(decode_whole(s, 2 * sample.size()).result, p.expected);
  }
  // Footer fields behind a valid footer CRC: Backward Size and the flags.
  for (size_t at : {size_t{92}, size_t{97}}) {
    bytes s = good;
    s[at] ^= 0x01;
    const uint32_t crc = crc32_of(s, 92, 6);
    for (int i = 0; i < 4; ++i) s[88 + i] = static_cast<uint8_t>(crc >> (8 * i));
    EXPECT_EQ(decode_whole(s, 2 * sample.size()).result, decode_corrupt) << at;
  }
  // Flags 01 00 with a matching CRC are unsupported; the same with a wrong CRC are corrupt.
  bytes flags = good;
  flags[6] = 0x01;
  EXPECT_EQ(decode_whole(flags, 2 * sample.size()).result, decode_corrupt);
  const uint32_t crc = crc32_of(flags, 6, 2);
  for (int i = 0; i < 4; ++i) flags[8 + i] = static_cast<uint8_t>(crc >> (8 * i));
  EXPECT_EQ(decode_whole(flags, 2 * sample.size()).result, decode_unsupported_options);
  // A wrong magic wins over a wrong CRC.
  flags[0] ^= 0x01;
  flags[8] ^= 0x01;
  EXPECT_EQ(decode_whole(flags, 2 * sample.size()).result, decode_not_xz);
}

TEST(XzContainer, InputBeyondFooterAndCutShort) {
  const bytes good = build_stream({1, {lzma2_block(sample), lzma2_block(sample)}});
  bytes padded = good;
  padded.insert(padded.end(), {0x00, 0x00, 0x00, 0x00, 0xDE, 0xAD});
  xz_test_heap_reset();
  bytes out(64);
  xz_stream_state* s = xz_decoder_create(xz_mode_whole_buffer, 0);
  xz_io_window w{padded.data(), 0, padded.size(), out.data(), 0, out.size()};
  EXPECT_EQ(xz_decode_stream(s, &w), decode_done);
  EXPECT_EQ(w.in_pos, good.size()) << "read past the stream footer";
  EXPECT_EQ(w.out_pos, 2 * sample.size());
  // A second call in whole-buffer mode starts afresh.
  w.in_pos = 0;
  w.out_pos = 0;
  EXPECT_EQ(xz_decode_stream(s, &w), decode_done);
  xz_decoder_release(s);

  // Cut anywhere: corrupt in whole-buffer mode, window untouched (decode_whole checks).
  for (size_t cut = 0; cut < good.size(); ++cut) {
    bytes truncated(good.begin(), good.begin() + cut);
    EXPECT_EQ(decode_whole(truncated, 64).result, decode_corrupt) << cut;
  }
}

// An Index whose record count is huge, cut short by the footer: refused, not
// read record by record.
TEST(XzContainer, IndexCountHuge) {
  bytes s = build_stream({1, {}});
  ASSERT_EQ(s.size(), 32u);  // header, 8-byte Index, footer (Backward Size 8)
  const uint8_t index[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x1E, 0x11, 0x22};
  std::copy(std::begin(index), std::end(index), s.begin() + 12);
  EXPECT_EQ(decode_whole(s, 64).result, decode_corrupt);
  EXPECT_EQ(decode_pieces(s, xz_mode_growing_dict, 1u << 20, 1, 1, 64).result, decode_corrupt);
}

// A wrong CRC32 is refused whatever the block's size, in every mode.
TEST(XzContainer, WrongCheckPerBlockSize) {
  for (const size_t n : {size_t{0}, size_t{1}, size_t{4096}, size_t{65536}}) {
    SCOPED_TRACE(n);
    bytes content(n);
    uint32_t seed = 17;
    for (auto& b : content) b = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
    block_spec block = lzma2_block(content);
    for (const uint32_t flip : {0u, 0x80000000u, 1u}) {
      SCOPED_TRACE(flip);
      block.check_xor = flip;
      const bytes stream = build_stream({1, {block}});
      const xz_result expected = flip == 0 ? decode_done : decode_corrupt;
      const decode_outcome whole = decode_whole(stream, n);
      EXPECT_EQ(whole.result, expected);
      if (flip == 0) {
        EXPECT_TRUE(whole.output == content);
      }
      for (const xz_mode mode : {xz_mode_fixed_dict, xz_mode_growing_dict}) {
        EXPECT_EQ(decode_pieces(stream, mode, 1u << 20, 1000, 777, n).result, expected) << "mode " << mode;
      }
    }
  }
}

TEST(XzContainer, MultibyteIntegers) {
  struct vli_case {
    bytes in;
    xz_result expected;
    uint64_t value;
  };
  const vli_case cases[] = {
      {{0x00}, decode_done, 0},
      {{0x7F}, decode_done, 0x7F},
      {{0x80, 0x01}, decode_done, 128},
      {{0x80, 0x00}, decode_corrupt, 0},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, decode_done, (uint64_t{1} << 63) - 1},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, decode_corrupt, 0},
      {{0x80, 0x80}, decode_more, 0},
  };
  xz_test_heap_reset();
  xz_stream_state* s = xz_decoder_create(xz_mode_whole_buffer, 0);
  for (const vli_case& c : cases) {
    s->int_shift = 0;
    size_t pos = 0;
    EXPECT_EQ(xz_decode_multibyte_int(s, c.in.data(), &pos, c.in.size()), c.expected);
    if (c.expected == decode_done) {
      EXPECT_EQ(s->int_value, c.value);
      EXPECT_EQ(pos, c.in.size());
    }
  }
  // A partial integer resumes on the next buffer.
  s->int_shift = 0;
  const uint8_t part1[] = {0x81}, part2[] = {0x01};
  size_t pos = 0;
  EXPECT_EQ(xz_decode_multibyte_int(s, part1, &pos, 1), decode_more);
  pos = 0;
  EXPECT_EQ(xz_decode_multibyte_int(s, part2, &pos, 1), decode_done);
  EXPECT_EQ(s->int_value, 129u);
  xz_decoder_release(s);
}

// ---- LZMA2 chunks and LZMA properties ----------------------------------------

TEST(XzChunks, ControlSequences) {
  struct chunk_case {
    const char* name;
    bytes data;
    xz_result expected;
  };
  const chunk_case cases[] = {
      {"end_byte_only", {0x00}, decode_done},
      {"first_chunk_without_reset", {0x02, 0x00, 0x00, 'a', 0x00}, decode_corrupt},
      {"first_lzma_without_reset", {0x80, 0x00, 0x00, 0x00, 0x04, 0, 0, 0, 0, 0, 0x00}, decode_corrupt},
      {"state_reset_after_stored_reset", {0x01, 0x00, 0x00, 'a', 0xA0, 0x00, 0x00, 0x00, 0x04, 0, 0, 0, 0, 0, 0x00},
       decode_corrupt},
      {"reserved_control", {0x03, 0x00}, decode_corrupt},
      {"packed_size_1", {0xE0, 0x00, 0x00, 0x00, 0x00, 0x5D, 0x00, 0x00}, decode_corrupt},
      {"properties_225", {0xE0, 0x00, 0x00, 0x00, 0x04, 225, 0, 0, 0, 0, 0, 0x00}, decode_corrupt},
      {"two_stored_chunks", {0x01, 0x00, 0x01, 'a', 'b', 0x02, 0x00, 0x00, 'c', 0x00}, decode_done},
  };
  for (const chunk_case& c : cases) {
    SCOPED_TRACE(c.name);
    block_spec b{{0x00, 0x21, 0x01, 0x00}, c.data, {}};
    if (c.expected == decode_done && c.data.size() > 1) b.uncompressed = {'a', 'b', 'c'};
    const decode_outcome o = decode_whole(build_stream({0, {b}}), 16);
    EXPECT_EQ(o.result, c.expected);
    EXPECT_EQ(o.output, b.uncompressed);
  }
}

TEST(XzChunks, PropertiesBytes) {
  struct prop_case {
    uint8_t b;
    bool ok;
    uint32_t lc, lp_mask, pb_mask;
  };
  const prop_case cases[] = {
      {225, false, 0, 0, 0}, {224, false, 0, 0, 0}, {216, true, 0, 15, 15}, {93, true, 3, 0, 3},
      {4, true, 4, 0, 0},    {13, false, 0, 0, 0},  {0, true, 0, 0, 0},     {12, true, 3, 1, 0},
  };
  xz_test_heap_reset();
  xz_stream_state* s = xz_decoder_create(xz_mode_whole_buffer, 0);
  for (const prop_case& c : cases) {
    SCOPED_TRACE(int{c.b});
    EXPECT_EQ(lzma_set_properties(s->lzma2, c.b), c.ok);
    if (c.ok) {
      EXPECT_EQ(s->lzma2->lc, c.lc);
      EXPECT_EQ(s->lzma2->lp_mask, c.lp_mask);
      EXPECT_EQ(s->lzma2->pb_mask, c.pb_mask);
      EXPECT_EQ(s->lzma2->probs[0], 1024);
      EXPECT_EQ(s->lzma2->probs[lzma_prob_count - 1], 1024);
    }
  }
  // Dictionary sizes of the block header's byte.
  const std::pair<uint8_t, uint32_t> sizes[] = {{0, 4096}, {1, 6144}, {2, 8192}, {19, 3u << 20}, {39, 3u << 30}};
  for (const auto& [b, size] : sizes) {
    EXPECT_EQ(lzma2_reset_for_block(s->lzma2, b), decode_more);
    EXPECT_EQ(s->lzma2->dict_size, size);
  }
  EXPECT_EQ(lzma2_reset_for_block(s->lzma2, 40), decode_unsupported_options);
  xz_decoder_release(s);
}

// A repeat at distance D: valid while D - 1 lies below the dictionary size of
// the block header, rejected at and above it although the bytes exist.
TEST(XzChunks, DistanceAgainstDictionarySize) {
  for (const uint32_t span : {4096u, 4097u}) {
    SCOPED_TRACE(span);
    bytes unit(span);
    uint32_t seed = 99;
    for (auto& b : unit) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
    bytes data = unit;
    data.insert(data.end(), unit.begin(), unit.end());
    bytes stream = xz_compress(data, "--check=crc32 --lzma2=dict=6KiB");
    ASSERT_EQ(stream[12 + 2], 0x21) << "expected a header without sizes";
    const size_t prop_at = 12 + 4;
    ASSERT_EQ(stream[prop_at], 1);  // 6 KiB
    EXPECT_EQ(decode_whole(stream, data.size()).output, data);
    stream[prop_at] = 0;  // 4 KiB: distance 4095 fits, 4096 does not
    fix_header_crc(stream, 12);
    const decode_outcome o = decode_whole(stream, data.size());
    if (span == 4096) {
      EXPECT_EQ(o.result, decode_done);
      EXPECT_EQ(o.output, data);
    } else {
      EXPECT_EQ(o.result, decode_corrupt);
    }
  }
}

// LZMA symbols written with a range encoder of their own (lc=3, lp=0, pb=2,
// from a fresh state): literals, then one match at a chosen distance.
class lzma_symbol_writer {
 public:
  void literal(uint8_t byte) {
    bit(is_match_[(state_ << 4) + (pos_ & 3)], 0);
    uint16_t* coder = literal_.data() + 0x300 * (prev_ >> 5);
    uint32_t symbol = 1;
    for (int i = 7; i >= 0; --i) {
      const uint32_t b = (byte >> i) & 1;
      bit(coder[symbol], b);
      symbol = (symbol << 1) | b;
    }
    state_ = state_ < 4 ? 0 : state_ < 10 ? state_ - 3 : state_ - 6;
    prev_ = byte;
    ++pos_;
  }
  // A match of 2 bytes; `dist` is the coded distance (0: the byte before).
  void match(uint32_t dist) {
    bit(is_match_[(state_ << 4) + (pos_ & 3)], 1);
    bit(is_rep_[state_], 0);
    bit(len_choice_, 0);
    tree(len_low_.data() + 8 * (pos_ & 3), 3, 0);  // length 2
    uint32_t slot = dist;
    if (dist >= 4) {
      const uint32_t top = 31 - static_cast<uint32_t>(__builtin_clz(dist));
      slot = 2 * top + ((dist >> (top - 1)) & 1);
    }
    tree(dist_slot_.data(), 6, slot);  // length state 0
    if (slot >= 4) {
      const uint32_t footer = (slot >> 1) - 1;
      const uint32_t base = (2 | (slot & 1)) << footer;
      uint16_t* probs = dist_special_.data() + base - slot - 1;
      uint32_t m = 1;
      for (uint32_t i = 0, v = dist - base; i < footer; ++i, v >>= 1) {
        bit(probs[m], v & 1);
        m = (m << 1) | (v & 1);
      }
    }
    state_ = state_ < 7 ? 7 : 10;
    pos_ += 2;
  }
  bytes finish() {
    for (int i = 0; i < 5; ++i) shift_low();
    return out_;
  }

 private:
  void bit(uint16_t& p, uint32_t b) {
    const uint32_t bound = (range_ >> 11) * p;
    if (b == 0) {
      range_ = bound;
      p = static_cast<uint16_t>(p + ((2048 - p) >> 5));
    } else {
      low_ += bound;
      range_ -= bound;
      p = static_cast<uint16_t>(p - (p >> 5));
    }
    while (range_ < (1u << 24)) {
      range_ <<= 8;
      shift_low();
    }
  }
  void tree(uint16_t* probs, int bits, uint32_t value) {
    uint32_t m = 1;
    for (int i = bits - 1; i >= 0; --i) {
      const uint32_t b = (value >> i) & 1;
      bit(probs[m], b);
      m = (m << 1) | b;
    }
  }
  void shift_low() {
    if (low_ < 0xFF000000u || low_ >= (uint64_t{1} << 32)) {
      const uint8_t carry = static_cast<uint8_t>(low_ >> 32);
      for (; cache_size_ > 0; --cache_size_) {
        out_.push_back(static_cast<uint8_t>(cache_ + carry));
        cache_ = 0xFF;
      }
      cache_ = static_cast<uint8_t>(low_ >> 24);
    }
    ++cache_size_;
    low_ = (low_ & 0x00FFFFFF) << 8;
  }

  uint64_t low_ = 0;
  uint32_t range_ = 0xFFFFFFFF;
  uint8_t cache_ = 0;
  size_t cache_size_ = 1;
  bytes out_;
  uint32_t state_ = 0, pos_ = 0, prev_ = 0;
  // Every probability starts at one half.
  uint16_t len_choice_ = 1024;
  std::vector<uint16_t> is_match_ = std::vector<uint16_t>(12 * 16, 1024), is_rep_ = std::vector<uint16_t>(12, 1024),
                        len_low_ = std::vector<uint16_t>(16 * 8, 1024), dist_slot_ = std::vector<uint16_t>(64, 1024),
                        dist_special_ = std::vector<uint16_t>(128, 1024),
                        literal_ = std::vector<uint16_t>(0x300 * 8, 1024);
};

// A match may reach back over the bytes decoded since the last dictionary
// reset, and no further: at the start of a stream and after a reset (behind
// 16 stored bytes, still in the output buffer), a distance equal to the
// history decodes, one more is refused, in every mode.
TEST(XzChunks, DistanceAgainstHistory) {
  for (const size_t stored : {size_t{0}, size_t{16}}) {
    for (const uint32_t history : {0u, 1u, 3u, 6u, 40u}) {
      for (const uint32_t past : {0u, 1u}) {
        if (history == 0 && past == 0) continue;  // no distance reaches no bytes
        const uint32_t dist = history - 1 + past;
        SCOPED_TRACE("stored " + std::to_string(stored) + ", history " + std::to_string(history) + ", distance " +
                     std::to_string(dist + 1));
        bytes expected;
        for (size_t i = 0; i < stored; ++i) expected.push_back(static_cast<uint8_t>('A' + i));
        bytes data;
        if (stored > 0) {
          data = {0x01, 0x00, static_cast<uint8_t>(stored - 1)};
          data.insert(data.end(), expected.begin(), expected.end());
        }
        lzma_symbol_writer w;
        for (uint32_t i = 0; i < history; ++i) {
          w.literal(static_cast<uint8_t>('a' + i % 26));
          expected.push_back(static_cast<uint8_t>('a' + i % 26));
        }
        w.match(dist);
        // A refused match has no bytes; zeros keep the Index's size right.
        for (int i = 0; i < 2; ++i) expected.push_back(past ? 0 : expected[expected.size() - dist - 1]);
        const bytes packed = w.finish();
        const uint32_t unpacked = history + 2;
        data.insert(data.end(), {0xE0, static_cast<uint8_t>((unpacked - 1) >> 8), static_cast<uint8_t>(unpacked - 1),
                                 static_cast<uint8_t>((packed.size() - 1) >> 8),
                                 static_cast<uint8_t>(packed.size() - 1), 93});
        data.insert(data.end(), packed.begin(), packed.end());
        data.push_back(0x00);
        // Check None: only the distance can make the stream fail.
        const bytes stream = build_stream({0, {{{0x00, 0x21, 0x01, 0x00}, data, expected}}});
        const xz_result want = past ? decode_corrupt : decode_done;
        const decode_outcome whole = decode_whole(stream, expected.size());
        EXPECT_EQ(whole.result, want);
        if (!past) {
          EXPECT_EQ(whole.output, expected);
        }
        for (const xz_mode mode : {xz_mode_fixed_dict, xz_mode_growing_dict}) {
          for (const size_t piece : {size_t{1}, size_t{4096}}) {
            const decode_outcome multi = decode_pieces(stream, mode, 4096, piece, piece, expected.size());
            EXPECT_EQ(multi.result, want) << "mode " << mode << ", pieces " << piece;
            if (!past) {
              EXPECT_EQ(multi.output, expected) << "mode " << mode << ", pieces " << piece;
            }
          }
        }
      }
    }
  }
}

// The end of an LZMA chunk is checked against both of its sizes: a packed or
// unpacked size one off fails in that chunk's own step, before any later
// byte is looked at. The LZMA2 data of an xz-made block (one chunk and the
// end byte) is fed straight to the chunk layer.
TEST(XzChunks, ChunkSizesOffByOne) {
  bytes content;
  for (int i = 0; content.size() < 3000; ++i) {
    const std::string line = "chunk " + std::to_string(i * 7919 % 1000) + " of the kernel image\n";
    content.insert(content.end(), line.begin(), line.end());
  }
  const bytes stream = xz_compress(content, "--check=none --lzma2=preset=6");
  ASSERT_EQ(stream[13], 0x00) << "expected a header without sizes and one filter";
  const uint8_t prop = stream[16];
  const size_t data = 12 + (stream[12] + 1u) * 4;
  ASSERT_EQ(stream[data], 0xE0) << "expected one LZMA chunk with a dictionary reset";
  const uint32_t unpacked = (uint32_t{stream[data + 1]} << 8 | stream[data + 2]) + 1;
  const uint32_t packed = (uint32_t{stream[data + 3]} << 8 | stream[data + 4]) + 1;
  ASSERT_EQ(unpacked, content.size());
  const size_t end = data + 6 + packed;
  ASSERT_EQ(stream[end], 0x00) << "expected the end byte after the chunk";
  const bytes lzma2(stream.begin() + data, stream.begin() + end + 1);

  struct size_patch {
    const char* name;
    int unpacked_delta, packed_delta;
  };
  const size_patch patches[] = {
      {"as_made", 0, 0}, {"unpacked_plus_1", 1, 0}, {"unpacked_minus_1", -1, 0},
      {"packed_plus_1", 0, 1}, {"packed_minus_1", 0, -1},
  };
  for (const size_patch& p : patches) {
    SCOPED_TRACE(p.name);
    bytes d = lzma2;
    const uint32_t u = unpacked - 1 + p.unpacked_delta, k = packed - 1 + p.packed_delta;
    d[1] = static_cast<uint8_t>(u >> 8);
    d[2] = static_cast<uint8_t>(u);
    d[3] = static_cast<uint8_t>(k >> 8);
    d[4] = static_cast<uint8_t>(k);
    xz_test_heap_reset();
    xz_stream_state* s = xz_decoder_create(xz_mode_whole_buffer, 0);
    ASSERT_EQ(lzma2_reset_for_block(s->lzma2, prop), decode_more);
    bytes out(content.size() + 64);
    xz_io_window w{d.data(), 0, d.size(), out.data(), 0, out.size()};
    const xz_result r = lzma2_decode_chunks(s->lzma2, &w);
    if (p.unpacked_delta == 0 && p.packed_delta == 0) {
      EXPECT_EQ(r, decode_done);
      EXPECT_EQ(w.in_pos, d.size());
      EXPECT_TRUE(std::equal(content.begin(), content.end(), out.begin()));
    } else {
      EXPECT_EQ(r, decode_corrupt);
      EXPECT_EQ(s->lzma2->chunk_step, chunk_lzma_run) << "not caught by the chunk's own step";
    }
    xz_decoder_release(s);
    // The whole stream with the same patch.
    bytes patched = stream;
    std::copy(d.begin() + 1, d.begin() + 5, patched.begin() + data + 1);
    EXPECT_EQ(decode_whole(patched, content.size() + 64).result,
              p.unpacked_delta == 0 && p.packed_delta == 0 ? decode_done : decode_corrupt);
  }
}

// ---- branch filter -------------------------------------------------------------

TEST(XzBranchFilter, ConversionExamples) {
  struct bl_case {
    uint32_t position;
    bytes in, out;
  };
  const bl_case cases[] = {
      {0x100, {0x00, 0x10, 0x00, 0xEB}, {0xBE, 0x0F, 0x00, 0xEB}},
      {0x100, {0x42, 0x00, 0x00, 0xEB}, {0x00, 0x00, 0x00, 0xEB}},
      {0, {0x00, 0x00, 0x00, 0xEB}, {0xFE, 0xFF, 0xFF, 0xEB}},
      {0, {0x00, 0x10, 0x00, 0xEA}, {0x00, 0x10, 0x00, 0xEA}},  // B
      {0, {0x00, 0x10, 0x00, 0x0B}, {0x00, 0x10, 0x00, 0x0B}},  // BLEQ
      // Word offsets count from the first byte; the 3 trailing bytes stay as they are.
      {8, {0x00, 0x00, 0x00, 0xEB, 0x00, 0x00, 0xEB}, {0xFC, 0xFF, 0xFF, 0xEB, 0x00, 0x00, 0xEB}},
      // A BL before the last word, which is none and stays as it was.
      {0,
       {0x01, 0x00, 0x00, 0xE1, 0x00, 0x00, 0x00, 0xEB, 0x02, 0x00, 0x00, 0xEA},
       {0x01, 0x00, 0x00, 0xE1, 0xFD, 0xFF, 0xFF, 0xEB, 0x02, 0x00, 0x00, 0xEA}},
      // BLs in the first and the last word.
      {4,
       {0x00, 0x00, 0x00, 0xEB, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0xEB},
       {0xFD, 0xFF, 0xFF, 0xEB, 0x00, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0xEB}},
  };
  branch_filter_state f{};
  for (const bl_case& c : cases) {
    branch_filter_reset(&f);
    f.position = c.position;
    bytes b = c.in;
    EXPECT_EQ(branch_filter_arm(&f, b.data(), static_cast<uint32_t>(b.size())), b.size() & ~size_t{3});
    EXPECT_EQ(b, c.out);
  }
}

// Two filtered blocks count offsets from 0 each; an unfiltered block is not converted.
TEST(XzBranchFilter, OffsetsPerBlock) {
  const bytes bl = {0x00, 0x00, 0x00, 0xEB, 0x00, 0x00, 0x00, 0xEB};
  block_spec filtered = lzma2_block(bl);
  filtered.flags_and_filters = {0x01, 0x07, 0x00, 0x21, 0x01, 0x00};
  filtered.uncompressed = {0xFE, 0xFF, 0xFF, 0xEB, 0xFD, 0xFF, 0xFF, 0xEB};
  const bytes stream = build_stream({1, {filtered, filtered, lzma2_block(bl)}});
  bytes expected = filtered.uncompressed;
  expected.insert(expected.end(), filtered.uncompressed.begin(), filtered.uncompressed.end());
  expected.insert(expected.end(), bl.begin(), bl.end());
  EXPECT_EQ(decode_whole(stream, expected.size()).output, expected);
  for (size_t out_piece : {1, 3, 5}) {
    EXPECT_EQ(decode_pieces(stream, xz_mode_fixed_dict, 4096, 1, out_piece, expected.size()).output, expected);
  }
}

// ---- CRC32 and the wrapper -----------------------------------------------------

TEST(XzCrc32, KnownValuesAndChaining) {
  xz_test_heap_reset();
  EXPECT_EQ(crc_lookup_table[1], 0x77073096u);
  EXPECT_EQ(crc_lookup_table[128], 0xEDB88320u);
  EXPECT_EQ(crc_lookup_table[255], 0x2D02EF8Du);
  const char* digits = "123456789";
  EXPECT_EQ(crc32_update(0, reinterpret_cast<const uint8_t*>(digits), 9), 0xCBF43926u);
  // Long ranges (interleaved path) against the byte-wise definition, and chained.
  bytes data(300007);
  uint32_t seed = 5;
  for (auto& b : data) b = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
  for (size_t n : {size_t{65535}, size_t{65536}, size_t{65539}, size_t{300007}}) {
    uint32_t v = 0xFFFFFFFF;
    for (size_t i = 0; i < n; ++i) v = crc_lookup_table[(v ^ data[i]) & 0xFF] ^ (v >> 8);
    EXPECT_EQ(crc32_update(0, data.data(), n), ~v) << n;
    const uint32_t head = crc32_update(0, data.data(), 1000);
    EXPECT_EQ(crc32_update(head, data.data() + 1000, n - 1000), ~v) << n;
  }
  // Every start alignment and length around a word, short and interleaved,
  // split anywhere: word steps must not change the value.
  for (size_t start = 0; start < 8; ++start) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, size_t{7}, size_t{9},
                     size_t{31}, size_t{65536 + 5}, size_t{65536 + 15}}) {
      uint32_t v = 0xFFFFFFFF;
      for (size_t i = 0; i < n; ++i) v = crc_lookup_table[(v ^ data[start + i]) & 0xFF] ^ (v >> 8);
      EXPECT_EQ(crc32_update(0, data.data() + start, n), ~v) << start << " " << n;
      const size_t cut = n / 3 + start % 3;
      if (cut <= n) {
        const uint32_t part = crc32_update(0, data.data() + start, cut);
        EXPECT_EQ(crc32_update(part, data.data() + start + cut, n - cut), ~v) << start << " " << n;
      }
    }
  }
}

TEST(XzUnpack, MessagesAndHeapUse) {
  static std::string message;
  static int calls;
  auto record = [](const char* text) {
    message = text;
    ++calls;
  };
  const bytes good = build_stream({1, {lzma2_block(sample)}});
  bytes out(64);
  // Creation takes the container state, the filter state and the LZMA2
  // state in this order; a request fails when its block would reach the
  // heap's end. Heaps too small for the three records, among them heaps
  // that end exactly where each record would end.
  auto rounded = [](size_t n) { return (n + 3) & ~size_t{3}; };
  const size_t first = rounded(sizeof(xz_stream_state));
  const size_t second = first + rounded(sizeof(branch_filter_state));
  for (size_t heap : {size_t{512}, size_t{2048}, size_t{16384}, sizeof(xz_stream_state),
                      first + sizeof(branch_filter_state), second + sizeof(lzma2_state)}) {
    SCOPED_TRACE(heap);
    xz_test_heap_reset(heap);
    calls = 0;
    EXPECT_EQ(xz_unpack_buffer(good.data(), good.size(), out.data(), record), -1);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(message, "XZ decompressor ran out of memory");
    EXPECT_EQ(scratch_alloc_count, 0u) << "records taken before the failure are released";
    // Once a block was taken and given back the heap is whole again (a
    // failed first request leaves the pointer where it was consumed to).
    if (heap > sizeof(xz_stream_state)) {
      EXPECT_EQ(scratch_alloc_next, scratch_heap_start);
    }
  }
  // One byte more than the three records need is enough.
  xz_test_heap_reset(second + sizeof(lzma2_state) + 1);
  EXPECT_EQ(xz_unpack_buffer(good.data(), good.size(), out.data(), record), 0);
  // The fixed-dictionary mode's fourth request, the dictionary.
  const size_t records = second + rounded(sizeof(lzma2_state));
  for (const bool fits : {false, true}) {
    xz_test_heap_reset(records + 4096 + (fits ? 1 : 0));
    xz_stream_state* s = xz_decoder_create(xz_mode_fixed_dict, 4096);
    EXPECT_EQ(s != nullptr, fits);
    if (s != nullptr) xz_decoder_release(s);
    EXPECT_EQ(scratch_alloc_count, 0u);
  }
  // The 64 KiB heap suffices, and is whole again afterwards.
  xz_test_heap_reset(64 * 1024);
  std::memset(crc_lookup_table, 0, sizeof(crc_lookup_table));  // rebuilt by the wrapper
  calls = 0;
  EXPECT_EQ(xz_unpack_buffer(good.data(), good.size(), out.data(), record), 0);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(std::equal(sample.begin(), sample.end(), out.begin()));
  EXPECT_EQ(scratch_alloc_count, 0u);
  EXPECT_EQ(scratch_alloc_next, scratch_heap_start);
  EXPECT_LT(sizeof(xz_stream_state) + sizeof(lzma2_state) + sizeof(branch_filter_state), 32u * 1024);
}

// Multi-call modes: dictionary limits and allocation.
TEST(XzMultiCall, DictionaryLimits) {
  const bytes stream = xz_compress(sample, "--check=crc32 --lzma2=dict=64KiB");
  EXPECT_EQ(decode_pieces(stream, xz_mode_fixed_dict, 32 * 1024, 4, 4, 64).result, decode_over_limit);
  EXPECT_EQ(decode_pieces(stream, xz_mode_growing_dict, 32 * 1024, 4, 4, 64).result, decode_over_limit);
  EXPECT_EQ(decode_pieces(stream, xz_mode_growing_dict, 64 * 1024, 4, 4, 64).output, sample);
  // Growing mode with no room for the dictionary.
  xz_test_heap_reset(48 * 1024);
  xz_stream_state* s = xz_decoder_create(xz_mode_growing_dict, 1u << 20);
  ASSERT_NE(s, nullptr);
  bytes out(64);
  xz_io_window w{stream.data(), 0, stream.size(), out.data(), 0, out.size()};
  EXPECT_EQ(xz_decode_stream(s, &w), decode_no_memory);
  xz_decoder_release(s);
  EXPECT_EQ(scratch_alloc_count, 0u) << "a failed dictionary allocation is not released twice";
  // A call after decode_done returns decode_done and reads nothing.
  xz_test_heap_reset(1u << 20);
  s = xz_decoder_create(xz_mode_fixed_dict, 64 * 1024);
  w = {stream.data(), 0, stream.size(), out.data(), 0, out.size()};
  EXPECT_EQ(xz_decode_stream(s, &w), decode_done);
  const size_t in_end = w.in_pos;
  EXPECT_EQ(xz_decode_stream(s, &w), decode_done);
  EXPECT_EQ(w.in_pos, in_end);
  xz_decoder_release(s);
  // No progress twice in a row: stuck.
  xz_test_heap_reset(1u << 20);
  s = xz_decoder_create(xz_mode_fixed_dict, 64 * 1024);
  w = {stream.data(), 0, 20, out.data(), 0, out.size()};
  EXPECT_EQ(xz_decode_stream(s, &w), decode_more);
  EXPECT_EQ(xz_decode_stream(s, &w), decode_more);
  EXPECT_EQ(xz_decode_stream(s, &w), decode_stuck);
  xz_decoder_release(s);
}

}  // namespace
