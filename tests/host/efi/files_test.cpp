/*
 * Checks load_files_named_by_option against simulated firmware: the loader searches UTF-16 load
 * options for an option word, opens the files named after it and joins their contents in one page
 * buffer. The tests set up a firmware state through the sim_* calls, run the loader, then compare
 * its status and outputs with the calls, pages, handles and console text the model recorded. That
 * state sits in the fixture's sim, so the table-driven tests call sim_init for each row and counts
 * start from zero. Loaded bytes have to be compared before release_pages gives the buffer back.
 */
#include "efi_stub/files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "efi_stub/memory.h"
#include "tests/host/efi/efi_fixture.h"

namespace {

// The highest 32-bit address. Used for both limits it makes them equal, so a growth makes one
// allocation attempt and the tests can number the allocations.
constexpr uint32_t no_limit = 0xFFFFFFFF;

// Byte i is seed + i * 13 modulo 256, so seed 1 gives 1, 14, 27 and so on, repeating after 256
// bytes. Different seeds make files joined in the wrong order show up. Size 0 gives an empty file.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13);
  return bytes;
}

struct files_test : efi_test {
  struct result {
    EFI_STATUS status;
    uint32_t addr, size;
  };
  // Loads with the load options given, from the volume the image came from.
  result load(const std::u16string& options, uint32_t soft = no_limit, uint32_t hard = no_limit) {
    // The option word u"dtb=" is four 2-byte units, hence the length of 8 passed below.
    EFI_LOADED_IMAGE_PROTOCOL* image = sim_loaded_image(sim, options, sim_file_system(sim));
    // Marker values that no expectation accepts after a success, so the zeros expected when
    // nothing is loaded must have been written by the loader.
    result r = {0, 0xAAAA, 0xBBBB};
    r.status = load_files_named_by_option(image, u"dtb=", 8, soft, hard, &r.addr, &r.size);
    return r;
  }
  // Copies the bytes out of simulated memory, so the result stays usable after the pages are
  // released, but the call itself has to come before that.
  std::vector<uint8_t> loaded(const result& r) {
    const auto* bytes = static_cast<const uint8_t*>(sim_phys(r.addr));
    return {bytes, bytes + r.size};
  }
  // Names as they reach the firmware, in call order: "/boot/deep.dtb" in the options arrives as
  // "boot\deep.dtb".
  std::vector<std::u16string> opened() const {
    std::vector<std::u16string> names;
    for (const sim_file_open_call& call : sim.file_opens) names.push_back(call.name);
    return names;
  }
  // Also true when no handle was ever opened, so rows that name no file pass it too.
  bool all_closed() const {
    for (const sim_file_handle& handle : sim.file_handles)
      if (!handle.closed) return false;
    return true;
  }
};

TEST_F(files_test, SearchAndNames) {
  const std::vector<uint8_t> a = pattern(300, 1), b = pattern(77, 2), deep = pattern(5, 3);
  // Exactly the longest name the loader keeps. With an "x" after it in the options, the open still
  // gets these 255 units, and the search goes on from the "x" to find the next option word.
  const std::u16string long_name(255, u'n');
  auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct {
    const char* label;
    // The row with a NUL in the middle is joined from pieces, because building the string from one
    // literal would stop at the NUL.
    std::u16string options;
    std::vector<std::u16string> opened;
    // Empty means no buffer at all: address 0, size 0 and no pages. This can go with a non-empty
    // opened list, as when the empty name opens the root directory.
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"no option word", u"quiet root=/dev/vda", {}, {}},
      {"option word as the last units", u"quiet dtb=", {}, {}},
      {"path with a leading slash", u"dtb=/boot/deep.dtb", {u"boot\\deep.dtb"}, deep},
      {"several separators skipped, backslashes kept", u"dtb=\\/\\boot\\deep.dtb x", {u"boot\\deep.dtb"}, deep},
      {"two files in order", u"dtb=a.dtb dtb=b.dtb", {u"a.dtb", u"b.dtb"}, join({a, b})},
      {"case-sensitive option word", u"DTB=a.dtb", {}, {}},
      {"option word inside a longer word", u"xdtb=a.dtb", {u"a.dtb"}, a},
      {"LF ends the name", u"dtb=b.dtb\ndtb=a.dtb", {u"b.dtb", u"a.dtb"}, join({b, a})},
      {"text after a NUL unit is searched", std::u16string(u"dtb=a.dtb") + u'\0' + u"dtb=b.dtb", {u"a.dtb", u"b.dtb"},
       join({a, b})},
      {"the file named twice is loaded twice", u"dtb=b.dtb dtb=b.dtb", {u"b.dtb", u"b.dtb"}, join({b, b})},
      {"name cut at 255 units, the rest searched on", u"dtb=" + long_name + u"x dtb=b.dtb", {long_name, u"b.dtb"},
       join({a, b})},
      {"empty name opens the root directory, which adds nothing", u"dtb= x", {u""}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sim_init(sim);
    sim_add_file(sim, u"a.dtb", a);
    // Stored in upper case but named b.dtb in the options: the model's file lookup ignores case,
    // while the option word itself has to match exactly.
    sim_add_file(sim, u"B.DTB", b);
    sim_add_file(sim, u"boot\\deep.dtb", deep);
    sim_add_file(sim, long_name, a);
    const result r = load(c.options);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(opened(), c.opened);
    EXPECT_EQ(r.size, c.bytes.size());
    if (c.bytes.empty()) {
      EXPECT_EQ(r.addr, 0u);
      EXPECT_TRUE(sim.pages.empty());
    } else {
      EXPECT_EQ(loaded(r), c.bytes);
    }
    // The volume is opened only when a file is named, once, and closed again.
    EXPECT_EQ(sim_calls(sim, sim_service::open_volume), c.opened.empty() ? 0u : 1u);
    EXPECT_TRUE(all_closed());
    EXPECT_TRUE(sim.console_calls.empty());
    release_pages(r.size, r.addr);
  }
}

TEST_F(files_test, GrowingAcrossPages) {
  struct {
    const char* label;
    size_t first, second;
    // Each entry is the size of the whole new buffer, not the added part. With 4096 + 1 bytes the
    // first file takes 1 page and the total of 4097 needs 2, giving {1, 2}. With 1000 + 2000 the
    // second file fits in the page already held.
    std::vector<UINTN> allocations;  // pages per allocation
    // Counted before the test's own release_pages, so it holds just the old buffers given up while
    // growing.
    unsigned releases;
  } cases[] = {
      {"4096 then 1 byte: a second allocation, the first page copied and released", 4096, 1, {1, 2}, 1},
      {"3000 then 2000 bytes: concatenated across the page boundary", 3000, 2000, {1, 2}, 1},
      {"two files within one page", 1000, 2000, {1}, 0},
      {"an empty file changes nothing", 0, 2000, {1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sim_init(sim);
    const std::vector<uint8_t> one = pattern(c.first, 5), two = pattern(c.second, 9);
    sim_add_file(sim, u"one", one);
    sim_add_file(sim, u"two", two);
    // Caps what one read returns, so the 4096-byte file takes five reads (four of 1000 and one of
    // 96) and the loader has to continue at the right offset.
    sim.file_read_max = 1000;  // short reads on the way
    const result r = load(u"dtb=one dtb=two");
    ASSERT_EQ(r.status, EFI_SUCCESS);
    std::vector<uint8_t> expected = one;
    expected.insert(expected.end(), two.begin(), two.end());
    EXPECT_EQ(loaded(r), expected);
    std::vector<UINTN> allocations;
    for (const sim_allocate_pages_call& call : sim.allocate_pages_calls) {
      allocations.push_back(call.pages);
      EXPECT_EQ(call.type, AllocateMaxAddress);
      EXPECT_EQ(call.memory_type, EfiLoaderData);
    }
    EXPECT_EQ(allocations, c.allocations);
    EXPECT_EQ(sim.free_pages_calls.size(), c.releases);
    if (c.first == 0) {
      // The 2000 bytes of the second file take two reads of 1000. The exact count also shows that
      // no extra read is made to look for the end of the file.
      EXPECT_EQ(sim_calls(sim, sim_service::file_read), 2u);  // none for the empty file
    }
    release_pages(r.size, r.addr);
  }
}

TEST_F(files_test, SoftLimitFirstThenHardLimit) {
  // Memory only above 0x50000000: a soft limit below it is refused with
  // EFI_OUT_OF_RESOURCES and the hard limit is tried.
  sim_memory_setup(sim, {{0x50000000, 0x100, EfiConventionalMemory, 8}});
  sim_add_file(sim, u"a", pattern(10, 1));
  result r = load(u"dtb=a", 0x4FFFFFFF, 0x5FFFFFFF);
  ASSERT_EQ(r.status, EFI_SUCCESS);
  ASSERT_EQ(sim.allocate_pages_calls.size(), 2u);
  // For AllocateMaxAddress the address passed in is the highest one acceptable, so the recorded
  // inputs show the order in which the limits were tried.
  EXPECT_EQ(sim.allocate_pages_calls[0].address_in, 0x4FFFFFFFu);
  EXPECT_EQ(sim.allocate_pages_calls[1].address_in, 0x5FFFFFFFu);
  release_pages(r.size, r.addr);

  // Equal limits: one attempt per growth.
  sim.allocate_pages_calls.clear();
  r = load(u"dtb=a", 0x5FFFFFFF, 0x5FFFFFFF);
  ASSERT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(sim.allocate_pages_calls.size(), 1u);
  release_pages(r.size, r.addr);

  // A refusal other than EFI_OUT_OF_RESOURCES is not retried.
  sim.allocate_pages_calls.clear();
  // The failing call is numbered from sim_init, and clearing the recorded list does not restart
  // that count. The loads above made two attempts and one, so the next is the fourth, the
  // soft-limit attempt.
  sim_fail_nth(sim, sim_service::allocate_pages, EFI_DEVICE_ERROR, sim_calls(sim, sim_service::allocate_pages) + 1);
  r = load(u"dtb=a", 0x4FFFFFFF, 0x5FFFFFFF);
  EXPECT_EQ(r.status, EFI_DEVICE_ERROR);
  EXPECT_EQ(sim.allocate_pages_calls.size(), 1u);
}

// OpenVolume as a faulty firmware may answer it: success, and no root directory.
EFI_STATUS EFIAPI open_no_root(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*, EFI_FILE_PROTOCOL** root) {
  *root = nullptr;
  // The matching row in Failures expects EFI_UNSUPPORTED: passing this success on would tell the
  // caller that files were loaded.
  return EFI_SUCCESS;
}

TEST_F(files_test, Failures) {
  const std::string prefix = "EFI stub: ERROR: ";
  struct {
    const char* label;
    std::u16string options;
    // Runs after the files and the image are set up, so files[0] is "a" and a row can change what
    // is already there.
    std::function<void(sim_firmware&)> arrange;
    EFI_STATUS expected;
    // The text after the prefix, line end included. A name is shown as cut from the options, so a
    // TAB stays in it.
    std::string message;
  } cases[] = {
      {"no file system on the image's device", u"dtb=a",
       [](sim_firmware& s) { sim_loaded_image(s, u"dtb=a", sim_new_handle(s)); }, EFI_UNSUPPORTED,
       "Failed to handle fs_proto\r\n"},
      {"file-system instance is null: as if the device lacked it", u"dtb=a",
       [](sim_firmware& s) {
         sim_install_protocol(s, s.file_system_handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr);
       },
       EFI_UNSUPPORTED, "Failed to handle fs_proto\r\n"},
      {"volume opens without a root", u"dtb=a", [](sim_firmware& s) { s.file_system.OpenVolume = open_no_root; },
       EFI_UNSUPPORTED, "Failed to open volume\r\n"},
      {"volume does not open", u"dtb=a", [](sim_firmware& s) { sim_fail(s, sim_service::open_volume, EFI_NO_MEDIA); },
       EFI_NO_MEDIA, "Failed to open volume\r\n"},
      {"first file missing", u"dtb=missing.dtb", [](sim_firmware&) {}, EFI_NOT_FOUND,
       "Failed to open file: missing.dtb\r\n"},
      {"second file opens as null: the first is released", u"dtb=a dtb=big",
       [](sim_firmware& s) { sim_fail_nth(s, sim_service::file_open, EFI_SUCCESS, 2); }, EFI_UNSUPPORTED,
       "Failed to open file: big\r\n"},
      {"a TAB is part of the name", u"dtb=a\tx", [](sim_firmware&) {}, EFI_NOT_FOUND, "Failed to open file: a\tx\r\n"},
      {"second file missing: the first is released", u"dtb=a dtb=b", [](sim_firmware&) {}, EFI_NOT_FOUND,
       "Failed to open file: b\r\n"},
      {"info does not fit the record", u"dtb=a", [](sim_firmware& s) { s.file_info_size_extra = 600; },
       EFI_BUFFER_TOO_SMALL, "Failed to get file info\r\n"},
      {"info fails on the second file", u"dtb=a dtb=a",
       [](sim_firmware& s) { sim_fail_nth(s, sim_service::file_get_info, EFI_DEVICE_ERROR, 2); }, EFI_DEVICE_ERROR,
       "Failed to get file info\r\n"},
      {"no pages", u"dtb=a", [](sim_firmware& s) { sim_fail(s, sim_service::allocate_pages, EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES, "Failed to allocate memory for files\r\n"},
      {"no pages to grow into: the first file is released", u"dtb=a dtb=big",
       [](sim_firmware& s) { sim_fail_nth(s, sim_service::allocate_pages, EFI_OUT_OF_RESOURCES, 2); },
       EFI_OUT_OF_RESOURCES, "Failed to allocate memory for files\r\n"},
      {"read fails", u"dtb=a", [](sim_firmware& s) { sim_fail(s, sim_service::file_read, EFI_DEVICE_ERROR); },
       EFI_DEVICE_ERROR, "Failed to read file\r\n"},
      {"read fails on the second file", u"dtb=a dtb=big",
       [](sim_firmware& s) { sim_fail_nth(s, sim_service::file_read, EFI_DEVICE_ERROR, 2); }, EFI_DEVICE_ERROR,
       "Failed to read file\r\n"},
      {"read succeeds with 0 bytes while bytes are missing", u"dtb=big",
       [](sim_firmware& s) { s.file_read_stop_at = 5000; }, EFI_LOAD_ERROR, "Failed to read file\r\n"},
      {"file shorter than announced", u"dtb=a", [](sim_firmware& s) { s.files[0].size_extra = 1; }, EFI_LOAD_ERROR,
       "Failed to read file\r\n"},
      {"total beyond 32 bits: no page count wraps", u"dtb=a dtb=huge",
       [](sim_firmware& s) {
         sim_add_file(s, u"huge", {});
         // With the 100 bytes of "a" the total is 0x100000054. Cut to 32 bits that would be 84
         // bytes, which fit in the page already held, so only a wider sum leads to the expected
         // refusal.
         s.files.back().size_extra = 0xFFFFFFF0;
       },
       EFI_OUT_OF_RESOURCES, "Failed to allocate memory for files\r\n"},
      {"a size beyond 32 bits counts whole, not by its low word", u"dtb=a",
       [](sim_firmware& s) { s.files[0].size_extra = 0x100000000; }, EFI_OUT_OF_RESOURCES,
       "Failed to allocate memory for files\r\n"},
  };
  log_threshold = log_threshold_quiet;  // error-level messages still show, lower levels would not
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sim_init(sim);
    sim_add_file(sim, u"a", pattern(100, 1));
    // After the 100 bytes of "a" the total is 9100, which needs three pages. That forces the
    // second allocation which one of the rows makes fail.
    sim_add_file(sim, u"big", pattern(9000, 2));
    EFI_LOADED_IMAGE_PROTOCOL* image = sim_loaded_image(sim, c.options, sim_file_system(sim));
    c.arrange(sim);
    uint32_t addr = 0xAAAA, size = 0xBBBB;
    // Called directly because load() would set up the image again and undo the row that moves it
    // to a device without a file system.
    EXPECT_EQ(load_files_named_by_option(image, u"dtb=", 8, no_limit, no_limit, &addr, &size), c.expected);
    // The whole console is compared, so a second message for the same failure would also fail the
    // row.
    EXPECT_EQ(sim_console_bytes(sim), prefix + c.message);
    // Failure leaves the outputs untouched, unlike a success with nothing to load, which sets both
    // to 0.
    EXPECT_EQ(addr, 0xAAAAu);
    EXPECT_EQ(size, 0xBBBBu);
    EXPECT_TRUE(sim.pages.empty());  // everything loaded so far went back
    EXPECT_TRUE(all_closed());
  }
}

TEST_F(files_test, NullOutputsAreRefused) {
  EFI_LOADED_IMAGE_PROTOCOL* image = sim_loaded_image(sim, u"dtb=a", sim_file_system(sim));
  uint32_t out = 0;
  EXPECT_EQ(load_files_named_by_option(image, u"dtb=", 8, no_limit, no_limit, nullptr, &out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(load_files_named_by_option(image, u"dtb=", 8, no_limit, no_limit, &out, nullptr), EFI_INVALID_PARAMETER);
  // The null check comes before any firmware call, so there is nothing to undo.
  EXPECT_TRUE(sim.call_log.empty());
}

TEST_F(files_test, LoadOptionsAbsentOrOdd) {
  sim_add_file(sim, u"a", pattern(10, 1));
  EFI_LOADED_IMAGE_PROTOCOL* image = sim_loaded_image(sim, u"dtb=ab", sim_file_system(sim));
  uint32_t addr = 1, size = 1;
  // The odd last byte is dropped: 11 / 2 gives 5 units, and the "b" is not read. The name then
  // ends with the options, without a separator or NUL after it.
  image->LoadOptionsSize = 11;  // 5 units: "dtb=a"
  ASSERT_EQ(load_files_named_by_option(image, u"dtb=", 8, no_limit, no_limit, &addr, &size), EFI_SUCCESS);
  EXPECT_EQ(opened(), std::vector<std::u16string>{u"a"});
  // Has to come before the next call, which overwrites the only record of this buffer.
  release_pages(size, addr);

  image->LoadOptions = nullptr;  // a size without options reads nothing
  ASSERT_EQ(load_files_named_by_option(image, u"dtb=", 8, no_limit, no_limit, &addr, &size), EFI_SUCCESS);
  EXPECT_EQ(addr, 0u);
  EXPECT_EQ(size, 0u);
}

}  // namespace
