// Streams made by xz over many settings and contents decode to the original
// in whole-buffer mode and, fed in pieces, in both multi-call modes.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "tests/host/xz/xz_test_support.h"

namespace {

constexpr size_t content_size = 48 * 1024;
constexpr uint32_t multi_call_dict_limit = 64u << 20;

uint32_t next_random(uint32_t& seed) {
  seed = seed * 1664525u + 1013904223u;
  return seed >> 8;
}

bytes make_text(size_t n) {
  static const char* const words[] = {"boot", "kernel", "image", "the", "of", "decompress", "stream",
                                      "block", "index", "memory", "device", "tree", "and", "a",
                                      "firmware", "cache", "page", "table", "entry", "handoff"};
  bytes out;
  uint32_t seed = 1;
  while (out.size() < n) {
    const char* w = words[next_random(seed) % std::size(words)];
    out.insert(out.end(), w, w + std::char_traits<char>::length(w));
    out.push_back(next_random(seed) % 11 == 0 ? '\n' : ' ');
  }
  out.resize(n);
  return out;
}

bytes make_random(size_t n) {
  bytes out(n);
  uint32_t seed = 7;
  for (auto& b : out) b = static_cast<uint8_t>(next_random(seed));
  return out;
}

// A32-like code: BL, B, conditional BL, loads and data words in a repeating mix.
bytes make_arm_like(size_t n) {
  bytes out;
  uint32_t seed = 3;
  while (out.size() < n) {
    uint32_t word;
    switch (next_random(seed) % 6) {
      case 0:
      case 1:
        word = 0xEB000000u | (next_random(seed) & 0xFFF);  // BL near
        break;
      case 2:
        word = 0xEA000000u | (next_random(seed) & 0xFF);  // B
        break;
      case 3:
        word = 0x0B000000u | (next_random(seed) & 0xFF);  // BLEQ
        break;
      case 4:
        word = 0xE5900000u | (next_random(seed) & 0xFFFF);  // LDR
        break;
      default:
        word = next_random(seed) & 0x1F;
        break;
    }
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(word >> (8 * i)));
  }
  out.resize(n);
  return out;
}

// U-Boot's qemu_arm binary when installed: real A32 code.
bytes real_arm_code(size_t n) {
  bytes code = read_file("/usr/lib/u-boot/qemu_arm/u-boot.bin");
  if (code.size() > n) code.resize(n);
  return code;
}

bytes content(const std::string& kind, size_t n) {
  if (kind == "text") return make_text(n);
  if (kind == "zeros") return bytes(n, 0);
  if (kind == "random") return make_random(n);
  if (kind == "uboot") return real_arm_code(n);
  return make_arm_like(n);
}

struct piece_sizes {
  size_t in, out;
};
const piece_sizes piece_table[] = {{1, 1}, {1, 65536}, {65536, 1}, {7, 3}, {333, 1000}, {4096, 4096}, {1u << 30, 1u << 30}};

void expect_roundtrip(const bytes& original, const std::string& options, size_t variant) {
  SCOPED_TRACE("xz " + options + ", " + std::to_string(original.size()) + " bytes");
  // CRC32 unless the setting names its own check (a later option wins).
  const bytes stream = xz_compress(original, "--check=crc32 " + options);
  ASSERT_FALSE(stream.empty());
  // A preset after --arm would silently drop the filter: make sure it is there.
  if (options.find("--arm") != std::string::npos && !original.empty()) {
    ASSERT_GT(stream.size(), 13u);
    ASSERT_EQ(stream[13] & 0x01, 1) << "no branch filter in the first block";
  }

  const decode_outcome whole = decode_whole(stream, original.size());
  EXPECT_EQ(whole.result, decode_done);
  EXPECT_TRUE(whole.output == original) << "whole-buffer output differs";
  if (!original.empty()) {
    EXPECT_EQ(decode_whole(stream, original.size() - 1).result, decode_stuck) << "one byte short of room";
  }

  const piece_sizes a = piece_table[variant % std::size(piece_table)];
  const piece_sizes b = piece_table[(variant + 3) % std::size(piece_table)];
  const decode_outcome fixed = decode_pieces(stream, xz_mode_fixed_dict, multi_call_dict_limit, a.in, a.out, original.size());
  EXPECT_EQ(fixed.result, decode_done) << "fixed dictionary, pieces " << a.in << "/" << a.out;
  EXPECT_TRUE(fixed.output == original) << "fixed dictionary, pieces " << a.in << "/" << a.out;
  const decode_outcome growing =
      decode_pieces(stream, xz_mode_growing_dict, multi_call_dict_limit, b.in, b.out, original.size());
  EXPECT_EQ(growing.result, decode_done) << "growing dictionary, pieces " << b.in << "/" << b.out;
  EXPECT_TRUE(growing.output == original) << "growing dictionary, pieces " << b.in << "/" << b.out;
}

const char* const settings[] = {
    "-0", "-1", "-2", "-3", "-4", "-5", "-6", "-7", "-8", "-9", "-0e", "-6e", "-9e",
    "--check=none -6", "--check=crc32 -3",
    "--lzma2=dict=4KiB", "--lzma2=dict=6KiB", "--lzma2=dict=12KiB,nice=273", "--lzma2=dict=1MiB,mf=hc4",
    "--lzma2=lc=0,lp=0,pb=0", "--lzma2=lc=4,lp=0,pb=2", "--lzma2=lc=0,lp=4,pb=4", "--lzma2=lc=1,lp=3,pb=1",
    "--lzma2=lc=3,lp=1,pb=3,mode=fast",
    "--arm --lzma2=preset=6", "--check=none --arm --lzma2=preset=0", "--arm --lzma2=dict=4KiB,lc=2,lp=2",
    "--arm --lzma2=preset=9e", "--block-size=5000 -6", "--block-size=4097 --arm --lzma2",
    "--block-size=12345 --check=none -1",
};

const char* const content_kinds[] = {"text", "zeros", "random", "arm", "uboot"};

class XzGenerated : public ::testing::TestWithParam<std::pair<const char*, size_t>> {};

TEST_P(XzGenerated, DecodesInAllModes) {
  const char* kind = GetParam().first;
  const size_t setting = GetParam().second;
  const bytes original = content(kind, content_size);
  if (original.empty()) GTEST_SKIP() << "u-boot-qemu is not installed";
  expect_roundtrip(original, std::string("--format=xz ") + settings[setting], setting);
}

std::vector<std::pair<const char*, size_t>> generated_cases() {
  std::vector<std::pair<const char*, size_t>> cases;
  for (const char* kind : content_kinds) {
    for (size_t i = 0; i < std::size(settings); ++i) cases.emplace_back(kind, i);
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Settings, XzGenerated, ::testing::ValuesIn(generated_cases()),
                         [](const ::testing::TestParamInfo<std::pair<const char*, size_t>>& info) {
                           return std::string(info.param.first) + "_" + std::to_string(info.param.second);
                         });

// Empty and tiny inputs, and sizes around a multiple of 4 (the filter leaves
// the last 1-3 bytes of a block as they are), fed one byte at a time.
TEST(XzGeneratedSizes, SmallAndUnalignedSizes) {
  const size_t sizes[] = {0, 1, 2, 3, 4, 4097, 4098, 4099};
  const char* const small_settings[] = {"-6", "--arm --lzma2=preset=6", "--check=none --arm --lzma2=preset=0",
                                        "--block-size=1024 --arm --lzma2"};
  size_t variant = 0;
  for (const char* kind : {"text", "random", "arm"}) {
    for (size_t n : sizes) {
      for (const char* options : small_settings) {
        SCOPED_TRACE(kind);
        // Variant 0 is the one-byte feed.
        expect_roundtrip(content(kind, n), options, (variant++ % 2) * 3);
      }
    }
  }
}

// Classes of the LZMA2 chunks of a one-block stream: unpacked bytes per
// control-byte class (index control >> 5 for LZMA chunks, 0 for stored ones).
struct chunk_census {
  size_t chunks[8] = {};
  size_t bytes[8] = {};
};

chunk_census census_of_first_block(const bytes& s) {
  chunk_census c;
  size_t q = 12 + (s[12] + 1u) * 4;
  while (q < s.size() && s[q] != 0x00) {
    const uint8_t control = s[q];
    if (control < 0x80) {
      const size_t n = (size_t{s[q + 1]} << 8 | s[q + 2]) + 1;
      c.chunks[0] += 1;
      c.bytes[0] += n;
      q += 3 + n;
      continue;
    }
    const size_t unpacked = (size_t{control & 0x1Fu} << 16 | size_t{s[q + 1]} << 8 | s[q + 2]) + 1;
    const size_t packed = (size_t{s[q + 3]} << 8 | s[q + 4]) + 1;
    c.chunks[control >> 5] += 1;
    c.bytes[control >> 5] += unpacked;
    q += (control >= 0xC0 ? 6 : 5) + packed;
  }
  return c;
}

// A payload of several MiB, as a kernel is: most of it lies in LZMA chunks
// 0x80-0x9F, which carry the state and dictionary of the chunk before, and
// the output passes 2 MiB (the most one chunk holds). Through the image's
// wrapper and its 64 KiB heap, and in a multi-call mode.
TEST(XzGeneratedSizes, StreamOverTwoMiB) {
  const bytes original = make_arm_like((size_t{5} << 20) + 4321);
  const bytes stream = xz_compress(original, "--check=crc32 --arm --lzma2=preset=6");
  ASSERT_EQ(stream[13], 0x01) << "expected one block with the branch filter";
  const chunk_census c = census_of_first_block(stream);
  EXPECT_GT(c.chunks[4], 1u) << "no LZMA chunks that carry the state";
  EXPECT_GT(c.bytes[4], original.size() / 2) << "most bytes should lie in chunks 0x80-0x9F";

  xz_test_heap_reset(64 * 1024);
  bytes out(original.size() + 64, 0xA5);
  int calls = 0;
  static int* call_count;
  call_count = &calls;
  EXPECT_EQ(xz_unpack_buffer(stream.data(), stream.size(), out.data(), [](const char*) { ++*call_count; }), 0);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(std::equal(original.begin(), original.end(), out.begin())) << "whole-buffer output differs";
  EXPECT_EQ(out[original.size()], 0xA5) << "wrote past the decoded size";
  EXPECT_EQ(scratch_alloc_count, 0u);

  const decode_outcome fixed = decode_pieces(stream, xz_mode_fixed_dict, 8u << 20, 4093, 65521, original.size());
  EXPECT_EQ(fixed.result, decode_done);
  EXPECT_TRUE(fixed.output == original) << "fixed-dictionary output differs";
}

// Content that is all BL instructions: every word is converted.
TEST(XzGeneratedSizes, ArmFilterOnDenseBranches) {
  bytes code;
  for (uint32_t i = 0; i < 8192; ++i) {
    const uint32_t word = 0xEB000000u | ((0x10000u - i) & 0xFFFFFF);  // all call one routine
    for (int b = 0; b < 4; ++b) code.push_back(static_cast<uint8_t>(word >> (8 * b)));
  }
  code.push_back(0x42);
  expect_roundtrip(code, "--arm --lzma2=preset=6", 0);
  expect_roundtrip(code, "--block-size=999 --arm --lzma2", 4);
}

}  // namespace
