// xz-utils' own test files (tests/files of Debian's xz-utils source package,
// put into the build tree by scripts/setup.sh) through xz_unpack_buffer, with
// the result that this decoder's accepted subset implies for each (one
// stream; check None or CRC32; optional Arm branch filter, then LZMA2).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/host/xz/xz_test_support.h"

namespace {

// Feeds xz-utils' sample files to the decoder and compares each verdict with a table row, and the
// output of accepted files with that of the xz tool. One parameterised test goes through
// xz_unpack_buffer and also checks the message callback and the scratch heap; the other holds the
// multi-call modes to the whole-buffer result. The callback writes to globals, so these are
// cleared before each wrapper call. A last test compares the table with the directory, so that a
// sample cannot be left out unnoticed.
enum class expect { done, not_xz, unsupported, corrupt };

// The reason is only printed when a check fails; nothing compares it with what the decoder found.
struct conformance_case {
  const char* file;
  expect outcome;
  const char* reason;
};

// The prefix good or bad is the verdict of xz-utils, not of this decoder, so the outcome can
// differ from it in both directions. The order of the decoder's checks counts too: the check type
// stands in the stream header, so a CRC64 file with broken LZMA2 data is unsupported, not corrupt.
// File names also become test names and must be unique.
const conformance_case conformance_cases[] = {
    // Good files inside the subset.
    {"good-0-empty.xz", expect::done, "stream without blocks"},
    {"good-0pad-empty.xz", expect::done, "stream padding after the footer is never read"},
    {"good-0cat-empty.xz", expect::done, "second stream is never read"},
    {"good-0catpad-empty.xz", expect::done, "padding and second stream are never read"},
    {"good-1-check-none.xz", expect::done, "check None, two uncompressed chunks"},
    {"good-1-check-crc32.xz", expect::done, "check CRC32"},
    {"good-2-lzma2.xz", expect::done, "two blocks"},
    {"good-1-block_header-1.xz", expect::done, "both sizes and header padding"},
    {"good-1-block_header-2.xz", expect::done, "compressed size only"},
    {"good-1-block_header-3.xz", expect::done, "uncompressed size only"},
    {"good-1-lzma2-1.xz", expect::done, "second chunk sets new properties"},
    {"good-1-lzma2-2.xz", expect::done, "second chunk resets state without properties"},
    {"good-1-lzma2-3.xz", expect::done, "uncompressed chunk with dictionary reset, then LZMA"},
    {"good-1-lzma2-5.xz", expect::done, "LZMA2 data is only the end byte"},
    // Good files outside the subset.
    {"good-1-check-crc64.xz", expect::unsupported, "check type CRC64"},
    {"good-1-check-sha256.xz", expect::unsupported, "check type SHA-256"},
    {"good-1-delta-lzma2.tiff.xz", expect::unsupported, "Delta filter"},
    {"good-1-3delta-lzma2.xz", expect::unsupported, "check type CRC64 (and four filters)"},
    {"good-1-lzma2-4.xz", expect::unsupported, "check type CRC64 is refused before the data"},
    {"good-1-arm64-lzma2-1.xz", expect::unsupported, "ARM64 filter"},
    {"good-1-arm64-lzma2-2.xz", expect::unsupported, "ARM64 filter with start offset"},
    {"good-1-empty-bcj-lzma2.xz", expect::unsupported, "PowerPC branch filter"},
    {"good-1-sparc-lzma2.xz", expect::unsupported, "SPARC branch filter"},
    {"good-1-x86-lzma2.xz", expect::unsupported, "x86 branch filter"},
    {"unsupported-check.xz", expect::unsupported, "check type 0x02"},
    {"unsupported-block_header.xz", expect::unsupported, "nonzero header padding"},
    {"unsupported-filter_flags-1.xz", expect::unsupported, "filter ID 0x7F"},
    {"unsupported-filter_flags-2.xz", expect::unsupported, "Delta as the last filter"},
    {"unsupported-filter_flags-3.xz", expect::unsupported, "first of two filters is LZMA2, not Arm"},
    // Bad files whose fault lies after the first stream footer: never read.
    {"bad-0pad-empty.xz", expect::done, "five-byte stream padding is after the footer"},
    {"bad-0catpad-empty.xz", expect::done, "bad padding between streams is after the footer"},
    {"bad-0cat-alone.xz", expect::done, "trailing LZMA_Alone data is after the footer"},
    {"bad-0cat-header_magic.xz", expect::done, "bad magic of the second stream is never read"},
    // Bad files inside the first stream.
    {"bad-0-header_magic.xz", expect::not_xz, "header magic"},
    {"bad-0-footer_magic.xz", expect::corrupt, "footer magic"},
    {"bad-0-empty-truncated.xz", expect::corrupt, "input ends inside the footer"},
    {"bad-0-nonempty_index.xz", expect::corrupt, "Index count 1, no blocks"},
    {"bad-0-backward_size.xz", expect::corrupt, "Backward Size"},
    {"bad-1-stream_flags-1.xz", expect::corrupt, "footer flags differ from the header's"},
    {"bad-1-stream_flags-2.xz", expect::corrupt, "stream header CRC32"},
    {"bad-1-stream_flags-3.xz", expect::corrupt, "stream footer CRC32"},
    {"bad-1-vli-1.xz", expect::corrupt, "size integer with a needless zero byte"},
    {"bad-1-vli-2.xz", expect::corrupt, "ten-byte size integer"},
    {"bad-1-block_header-1.xz", expect::corrupt, "header ends inside the LZMA2 filter flags"},
    {"bad-1-block_header-2.xz", expect::corrupt, "no filter flags after the sizes"},
    {"bad-1-block_header-3.xz", expect::corrupt, "block header CRC32"},
    {"bad-1-block_header-4.xz", expect::corrupt, "compressed size differs at the block end"},
    {"bad-1-block_header-5.xz", expect::corrupt, "compressed size 0 is outgrown at once"},
    {"bad-1-block_header-6.xz", expect::corrupt, "malformed block header"},
    {"bad-2-index-1.xz", expect::corrupt, "wrong Unpadded Sizes in the Index"},
    {"bad-2-index-2.xz", expect::corrupt, "wrong Uncompressed Sizes in the Index"},
    {"bad-2-index-3.xz", expect::corrupt, "nonzero Index padding"},
    {"bad-2-index-4.xz", expect::corrupt, "Index CRC32"},
    {"bad-2-index-5.xz", expect::corrupt, "Unpadded Size 0 in the Index"},
    {"bad-3-index-uncomp-overflow.xz", expect::corrupt, "Index sums differ from the blocks"},
    {"bad-2-compressed_data_padding.xz", expect::corrupt, "nonzero block padding"},
    {"bad-1-check-crc32.xz", expect::corrupt, "wrong CRC32 check"},
    {"bad-1-check-crc32-2.xz", expect::corrupt, "wrong CRC32 check with declared sizes"},
    {"bad-1-check-crc64.xz", expect::unsupported, "check type CRC64 is refused before the data"},
    {"bad-1-check-sha256.xz", expect::unsupported, "check type SHA-256 is refused before the data"},
    {"bad-1-lzma2-1.xz", expect::corrupt, "first chunk does not reset the dictionary"},
    {"bad-1-lzma2-2.xz", expect::corrupt, "match reaches before a dictionary reset"},
    {"bad-1-lzma2-3.xz", expect::corrupt, "properties lc=8"},
    {"bad-1-lzma2-4.xz", expect::corrupt, "state reset without properties after a dictionary reset"},
    {"bad-1-lzma2-5.xz", expect::corrupt, "LZMA chunk without properties after a dictionary reset"},
    {"bad-1-lzma2-6.xz", expect::corrupt, "control byte 0x03"},
    {"bad-1-lzma2-7.xz", expect::unsupported, "check type CRC64 is refused before the data"},
    {"bad-1-lzma2-8.xz", expect::unsupported, "check type CRC64 is refused before the data"},
    {"bad-1-lzma2-9.xz", expect::corrupt, "output outgrows the declared uncompressed size"},
    {"bad-1-lzma2-10.xz", expect::corrupt, "LZMA2 data runs past the end of the input"},
    {"bad-1-lzma2-11.xz", expect::corrupt, "no end byte: outgrows the declared compressed size"},
};

// Null stands for success, where the callback must stay silent. The texts are compared in full, so
// rewording one in the wrapper means changing it here too.
const char* expected_message(expect e) {
  switch (e) {
    case expect::done:
      return nullptr;
    case expect::not_xz:
      return "Input is not in the XZ format (wrong magic bytes)";
    case expect::unsupported:
      return "Input was encoded with settings that are not supported by this XZ decoder";
    case expect::corrupt:
      return "XZ-compressed data is corrupt";
  }
  // Reached only by a value that is none of the enumerators. Without a default label, a compiler
  // can warn when a new enumerator has no case.
  return nullptr;
}

// The callback is handed nothing but the text, so its results have to go through globals.
std::string last_message;
int message_calls;
void record_message(const char* text) {
  last_message = text;
  ++message_calls;
}

std::string conformance_path(const char* file) { return std::string(XZ_CONFORMANCE_DIR) + "/" + file; }

class XzConformance : public ::testing::TestWithParam<conformance_case> {};

TEST_P(XzConformance, UnpackBufferGivesExpectedResult) {
  const conformance_case& c = GetParam();
  SCOPED_TRACE(std::string(c.file) + ": " + c.reason);
  const bytes stream = read_file(conformance_path(c.file));
  // No row stands for an empty file; stopping here keeps a failed read from passing as a decoder
  // verdict.
  ASSERT_FALSE(stream.empty());

  bytes reference;
  if (c.outcome == expect::done) {
    // With --single-stream xz ignores what follows the first stream, as this decoder does. Without
    // it, xz would append the second stream of good-0cat-empty.xz or fail on the bad padding in
    // bad-0pad-empty.xz.
    ASSERT_TRUE(run_command("xz -dc --single-stream '" + conformance_path(c.file) + "'", &reference));
  }
  // A fresh heap for each file keeps the heap checks below independent of earlier rows, and its 64
  // KiB must be enough for the decoder's state.
  xz_test_heap_reset(64 * 1024);
  // The wrapper is given no output size, so the buffer has 1 MiB to spare. For a stream that
  // should be refused the reference is empty, and this spare room takes whatever is decoded before
  // the fault is found.
  bytes out(reference.size() + (1u << 20), 0xA5);
  last_message.clear();
  message_calls = 0;
  const int r = xz_unpack_buffer(stream.data(), stream.size(), out.data(), record_message);
  EXPECT_EQ(scratch_alloc_count, 0u);
  // Holds for refused streams as well: a failure has to release its records just as success does,
  // and the allocation pointer must be back at the heap's start.
  EXPECT_EQ(scratch_alloc_next, scratch_heap_start);
  const char* message = expected_message(c.outcome);
  if (message == nullptr) {
    EXPECT_EQ(r, 0);
    EXPECT_EQ(message_calls, 0) << last_message;
    // Only as many bytes as the reference has are compared, since the wrapper reports no length.
    // The fill byte checked next bounds the output from above; for an empty stream that is out[0].
    EXPECT_TRUE(std::equal(reference.begin(), reference.end(), out.begin()));
    EXPECT_EQ(out[reference.size()], 0xA5) << "wrote past the decoded size";
  } else {
    EXPECT_EQ(r, -1);
    // Exactly one report per failure: neither a silent -1 nor a second message from an outer
    // layer.
    EXPECT_EQ(message_calls, 1);
    EXPECT_EQ(last_message, message);
  }
}

// The same files through the multi-call modes fed one byte at a time: the
// same verdict, the same output.
TEST_P(XzConformance, MultiCallModesAgree) {
  const conformance_case& c = GetParam();
  SCOPED_TRACE(std::string(c.file) + ": " + c.reason);
  const bytes stream = read_file(conformance_path(c.file));
  ASSERT_FALSE(stream.empty());
  // The reference here is the whole-buffer result, not the table row, which the test above checks
  // for the wrapper.
  const decode_outcome whole = decode_whole(stream, 1u << 20);
  for (xz_mode mode : {xz_mode_fixed_dict, xz_mode_growing_dict}) {
    // One byte in and one byte out per call makes the decoder stop and resume at each byte
    // position, so anything not kept in its state between calls shows up. The dictionary limit is
    // 1 MiB; a sample asking for more would end as over the limit.
    const decode_outcome piecewise = decode_pieces(stream, mode, 1u << 20, 1, 1, 1u << 20);
    // Whole-buffer mode knows that no more input will come and calls a cut stream corrupt. A
    // multi-call decoder cannot know this: it asks for more and reports stuck once calls bring no
    // progress, as with bad-0-empty-truncated.xz.
    if (whole.result == decode_corrupt) {
      // Truncation shows as a stall in the multi-call modes.
      EXPECT_TRUE(piecewise.result == decode_corrupt || piecewise.result == decode_stuck) << piecewise.result;
    } else {
      EXPECT_EQ(piecewise.result, whole.result) << "mode " << mode;
    }
    // Output is compared for accepted streams only, because a multi-call decode may hand out bytes
    // before it meets the fault.
    if (whole.result == decode_done) {
      EXPECT_EQ(piecewise.output, whole.output);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, XzConformance, ::testing::ValuesIn(conformance_cases),
                         [](const ::testing::TestParamInfo<conformance_case>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so other characters become underscores.
                           std::string name;
                           // strcmp looks at the whole rest of the name, so the loop ends at the
                           // final suffix and not at an earlier dot: good-1-delta-lzma2.tiff.xz
                           // becomes good_1_delta_lzma2_tiff.
                           for (const char* p = info.param.file; *p != '\0' && std::strcmp(p, ".xz") != 0; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

// Every file of the directory has a row above.
TEST(XzConformanceTable, CoversEveryFile) {
  bytes listing;
  // The pipeline's exit status is that of grep, which is nonzero when no name matches, as in an
  // empty directory.
  ASSERT_TRUE(run_command(std::string("ls '") + XZ_CONFORMANCE_DIR + "' | grep '\\.xz$'", &listing));
  std::string names(listing.begin(), listing.end());
  size_t start = 0;
  int files = 0;
  while (start < names.size()) {
    const size_t end = names.find('\n', start);
    const std::string name = names.substr(start, end - start);
    // Without a final newline, find returns npos and substr takes the rest; npos + 1 would wrap to
    // 0 and start the listing again, so the end is set explicitly.
    start = end == std::string::npos ? names.size() : end + 1;
    if (name.empty()) continue;
    ++files;
    bool found = false;
    // name is a std::string, so this compares characters, not pointers.
    for (const conformance_case& c : conformance_cases) found = found || name == c.file;
    EXPECT_TRUE(found) << name << " has no expectation";
  }
  // The loop shows that each file has a row; equal counts then show that no row lacks its file, as
  // long as no file is listed twice.
  EXPECT_EQ(files, static_cast<int>(std::size(conformance_cases)));
}

}  // namespace
