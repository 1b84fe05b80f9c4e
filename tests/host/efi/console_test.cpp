/*
 * Checks the stub's text output and its wait for a key against the simulated firmware. Text passed
 * to console_write_utf8 or log_message ends up as UTF-16 chunks in sim.console_calls, one entry
 * per OutputString call, so the tests can compare both the units and where the text was cut. The
 * key tests read the simulator's events, waits, clock and call log to see which services ran and
 * in what order. Since these records accumulate, tests with several cases clear console_calls or
 * run sim_init again between them.
 */
#include "efi_stub/console.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/host/efi/efi_fixture.h"

namespace {

using console_test = efi_test;

std::vector<size_t> call_lengths(const sim_firmware& sim) {
  std::vector<size_t> lengths;
  for (const std::u16string& call : sim.console_calls) lengths.push_back(call.size());
  return lengths;
}

// A byte that does not start a well-formed sequence becomes one unit of the same value, and
// decoding resumes at the very next byte. E2 41 C3 A9 thus gives 00E2, then 'A', then 00E9: the
// failed lead byte swallows nothing after it. Overlong forms, encoded surrogates and values above
// U+10FFFF fall apart the same way, byte by byte.
TEST_F(console_test, Utf8ToUcs2) {
  struct {
    const char* label;
    std::string bytes;
    std::u16string units;
  } cases[] = {
      {"line feed", "a\nb", u"a\r\nb"},
      {"four-byte sequence", "\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
      {"euro", "\xE2\x82\xAC", {0x20AC}},
      {"highest code point", "\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
      {"two-byte", "\xC3\xA9\xC2\xA0", {0x00E9, 0x00A0}},
      {"overlong two-byte", "\xC0\x80", {0x00C0, 0x0080}},
      {"overlong three-byte", "\xE0\x81\xBF", {0x00E0, 0x0081, 0x00BF}},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", {0x00F0, 0x008F, 0x00BF, 0x00BF}},
      {"encoded surrogate", "\xED\xA0\x80", {0x00ED, 0x00A0, 0x0080}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", {0x00F4, 0x0090, 0x0080, 0x0080}},
      {"lone 0xFF", "\xFF", {0x00FF}},
      {"five leading ones", "\xF8\x88\x80\x80\x80", {0x00F8, 0x0088, 0x0080, 0x0080, 0x0080}},
      {"stray continuation", "\x80" "a", {0x0080, u'a'}},
      {"cut by NUL", "\xE2\x82", {0x00E2, 0x0082}},
      {"cut by ASCII: rest decoded afresh", "\xE2" "A\xC3\xA9", {0x00E2, u'A', 0x00E9}},
      {"lead byte then lead byte", "\xE2\xE2\x82\xAC", {0x00E2, 0x20AC}},
      {"newline after sequence", "\xC3\xA9\n", {0x00E9, u'\r', u'\n'}},
      {"control bytes", "\x01\x7F", {0x0001, 0x007F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sim.console_calls.clear();
    console_write_utf8(c.bytes.c_str());
    // An assertion rather than an expectation, because the next line indexes the first call.
    ASSERT_EQ(sim.console_calls.size(), 1u);
    EXPECT_EQ(sim.console_calls[0], c.units);
  }
}

TEST_F(console_test, EmptyTextCallsNothing) {
  console_write_utf8("");
  EXPECT_EQ(sim_calls(sim, sim_service::output_string), 0u);
}

TEST_F(console_test, ChunksOfAtMost127Units) {
  console_write_utf8(std::string(300, 'x').c_str());
  // A chunk goes out as soon as it holds 126 units, so 300 gives 126 + 126 + 48. The limit is 127
  // because the last step before a flush may add two units.
  EXPECT_EQ(call_lengths(sim), (std::vector<size_t>{126, 126, 48}));

  // 125 pending units, then a step that appends two: the chunk holds 127.
  sim.console_calls.clear();
  console_write_utf8((std::string(125, 'x') + "\n" + "y").c_str());
  EXPECT_EQ(call_lengths(sim), (std::vector<size_t>{127, 1}));
  EXPECT_EQ(sim.console_calls[0].substr(125), u"\r\n");

  sim.console_calls.clear();
  console_write_utf8((std::string(125, 'x') + "\xF0\x9F\x98\x80").c_str());
  // The surrogate pair stays within one chunk, and no empty call follows when the text ends
  // exactly at a flush.
  EXPECT_EQ(call_lengths(sim), (std::vector<size_t>{127}));

  // Random mixes: no chunk exceeds 127 units and nothing is lost or split wrongly.
  std::mt19937 random(99);
  // Complete sequences and a lone invalid byte, so neighbouring pieces can't combine into
  // something else and the expected unit count is a plain sum.
  const std::string pieces[] = {"a", "\n", "\xF0\x9F\x98\x80", "\xE2\x82\xAC", "\xC3\xA9", "\xFF"};
  for (int round = 0; round < 50; ++round) {
    sim.console_calls.clear();
    std::string text;
    size_t expected_units = 0;
    const int count = random() % 400;
    for (int i = 0; i < count; ++i) {
      const unsigned pick = random() % 6;
      text += pieces[pick];
      // Piece 1 grows to CR LF and piece 2 to a surrogate pair; the other four give one unit.
      expected_units += (pick == 1 || pick == 2) ? 2 : 1;
    }
    console_write_utf8(text.c_str());
    size_t total = 0;
    for (const std::u16string& call : sim.console_calls) {
      EXPECT_GE(call.size(), 1u);
      EXPECT_LE(call.size(), 127u);
      total += call.size();
    }
    EXPECT_EQ(total, expected_units);
  }
}

TEST_F(console_test, FailingOutputStringDoesNotStopTheText) {
  // The fault stays in force for all later calls, which is why the direct write at the end still
  // sees it. The simulator records refused calls too, so the lengths show that the remaining
  // chunks were still attempted.
  sim_fail(sim, sim_service::output_string, EFI_DEVICE_ERROR);
  console_write_utf8(std::string(300, 'x').c_str());
  EXPECT_EQ(call_lengths(sim), (std::vector<size_t>{126, 126, 48}));
  EXPECT_EQ(console_write_ucs2(u"z"), EFI_DEVICE_ERROR);
}

// A headless firmware hands out no ConOut: every message is dropped, none fails.
TEST_F(console_test, NoConOutDropsTheText) {
  sim.system_table.ConOut = nullptr;
  EXPECT_EQ(console_write_ucs2(u"z"), EFI_UNSUPPORTED);
  console_write_utf8(std::string(300, 'x').c_str());
  // The result counts the formatted bytes, without the "EFI stub: " prefix and before the newline
  // expands: 7 + 4 + 1 = 12. It does not depend on whether a console exists, and neither does the
  // -1 for an overlong message.
  EXPECT_EQ(log_message(EFI_LOG_ERROR "ERROR: %s\n", "lost"), 12);
  EXPECT_EQ(log_message("%s", std::string(300, 'y').c_str()), -1);
  EXPECT_EQ(sim_calls(sim, sim_service::output_string), 0u);
}

// A levelled message shows when its level is below the threshold: 4 shows 0 to 3, and 0 shows
// none. An unlevelled one shows unless the threshold is negative, so at 0 it still appears.
TEST_F(console_test, ThresholdTable) {
  struct {
    int32_t threshold;
    const char* shown_levels;  // digits shown
  } rows[] = {
      {7, "0123456"},
      {4, "0123"},
      {10, "01234567"},
      {-1, ""},
      {0, ""},
  };
  for (const auto& row : rows) {
    log_threshold = row.threshold;
    for (char level = '0'; level <= '7'; ++level) {
      SCOPED_TRACE(std::string("threshold ") + std::to_string(row.threshold) + " level " + level);
      sim.console_calls.clear();
      // Built by hand because the level digit varies at run time; the final 0 ends the string.
      const char format[] = {'\x01', level, 'm', 's', 'g', '%', 'd', '\n', 0};
      const int32_t result = log_message(format, 42);
      if (std::string(row.shown_levels).find(level) != std::string::npos) {
        EXPECT_EQ(result, 6);
        EXPECT_EQ(sim_console_text(sim), u"EFI stub: msg42\r\n");
        // The prefix and the message are written separately.
        EXPECT_EQ(sim.console_calls.size(), 2u);
      } else {
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(sim.console_calls.empty());
      }
    }
    // The 'c' marker is stripped and the text treated as unlevelled, with no prefix. The literal
    // is split because 'c' is a hex digit and would otherwise join the escape.
    for (const char* format : {"plain %d\n", "\x01" "cplain %d\n"}) {
      SCOPED_TRACE(std::string("threshold ") + std::to_string(row.threshold) + " unlevelled");
      sim.console_calls.clear();
      const int32_t result = log_message(format, 1);
      if (row.threshold >= 0) {
        EXPECT_EQ(result, 8);
        EXPECT_EQ(sim_console_text(sim), u"plain 1\r\n");
      } else {
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(sim.console_calls.empty());
      }
    }
  }
}

// Only '0' to '7' and 'c' are seen acting as markers after the 0x01 byte. With these other
// characters both bytes stay in the text and count towards the result, and no prefix is added.
TEST_F(console_test, NotALevelPrefix) {
  for (char second : {'9', '8', 'x'}) {
    sim.console_calls.clear();
    const char format[] = {'\x01', second, 'h', 'i', 0};
    EXPECT_EQ(log_message(format), 4);
    EXPECT_EQ(sim_console_text(sim), (std::u16string{0x0001, static_cast<char16_t>(second), u'h', u'i'}));
  }
  sim.console_calls.clear();
  // Here the byte after 0x01 is the terminator, so the lone byte is plain text of length 1.
  EXPECT_EQ(log_message("\x01"), 1);
  EXPECT_EQ(sim_console_text(sim), std::u16string(1, 0x0001));
}

TEST_F(console_test, TruncatedMessage) {
  const std::string fits(255, 'a');
  EXPECT_EQ(log_message(EFI_LOG_INFO "%s", fits.c_str()), 255);
  EXPECT_EQ(sim_console_bytes(sim), "EFI stub: " + fits);

  sim.console_calls.clear();
  // 256 bytes, one more than fits; the distinct last letter would show up if it were printed.
  const std::string too_long = std::string(255, 'b') + "c";
  EXPECT_EQ(log_message(EFI_LOG_ERROR "%s", too_long.c_str()), -1);
  EXPECT_EQ(sim.console_calls.size(), 1u + 3u + 1u);  // prefix, 126 + 126 + 3, note
  EXPECT_EQ(sim_console_bytes(sim), "EFI stub: " + std::string(255, 'b') + "[Message truncated]\r\n");

  sim.console_calls.clear();
  EXPECT_EQ(log_message("%s", too_long.c_str()), -1);
  EXPECT_EQ(sim_console_bytes(sim), std::string(255, 'b') + "[Message truncated]\r\n");
}

TEST_F(console_test, TruncationKeepsUtf8Whole) {
  // 254 ASCII bytes then U+00E9: its two bytes would reach the last buffer byte.
  const std::u16string units = std::u16string(254, u'a') + u"\u00e9";
  // 254 + 2 = 256 bytes exceed the 255 that fit. The character is dropped whole, although its
  // first byte alone would have had room.
  EXPECT_EQ(log_message("%ls", units.c_str()), -1);
  EXPECT_EQ(sim_console_text(sim), std::u16string(254, u'a') + u"[Message truncated]\r\n");
}

class wait_key_test : public efi_test {};

TEST_F(wait_key_test, KeyArrives) {
  sim.keys.push_back({0, u'y'});
  EFI_INPUT_KEY key = {};
  EXPECT_EQ(wait_key_or_timeout(10000000, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'y');
  // One event already exists after sim_init, so the timer made by the call is at index 1.
  ASSERT_EQ(sim.events.size(), 2u);
  const sim_event& timer = sim.events[1];
  EXPECT_EQ(timer.type, EVT_TIMER);
  EXPECT_EQ(timer.notify_tpl, 0u);
  EXPECT_EQ(timer.timer_type, TimerRelative);
  // The timeout is given in microseconds and the timer takes 100 ns units, hence the factor of 10.
  EXPECT_EQ(timer.trigger_time, 100000000u);
  EXPECT_TRUE(timer.closed);
  ASSERT_EQ(sim.waits.size(), 1u);
  // The second element is compared with itself, so this line fixes the array's length and its
  // first entry; the next line identifies the second as the timer.
  EXPECT_EQ(sim.waits[0].events, (std::vector<EFI_EVENT>{sim.con_in.WaitForKey, sim.waits[0].events[1]}));
  EXPECT_EQ(sim_event_of(sim, sim.waits[0].events[1]), &sim.events[1]);
  EXPECT_EQ(sim.clock_us, 0u);
  EXPECT_EQ(sim.call_log, (std::vector<sim_service>{sim_service::create_event, sim_service::set_timer,
                                                    sim_service::wait_for_event, sim_service::read_key_stroke,
                                                    sim_service::close_event}));
}

TEST_F(wait_key_test, TimeOut) {
  EFI_INPUT_KEY key = {};
  // The largest 32-bit timeout: a 32-bit product would wrap to 4294967286 and fire far too early.
  EXPECT_EQ(wait_key_or_timeout(0xFFFFFFFF, &key), EFI_TIMEOUT);
  EXPECT_EQ(sim.events[1].trigger_time, 42949672950u);  // the product is taken in 64 bits
  EXPECT_EQ(sim.clock_us, 0xFFFFFFFFu);
  EXPECT_TRUE(sim.events[1].closed);
  EXPECT_EQ(sim_calls(sim, sim_service::read_key_stroke), 0u);
}

TEST_F(wait_key_test, NoConIn) {
  sim.system_table.ConIn = nullptr;
  EFI_INPUT_KEY key;
  EXPECT_EQ(wait_key_or_timeout(10000000, &key), EFI_UNSUPPORTED);
  // The missing input is noticed before a timer is created, so there is nothing to close.
  EXPECT_EQ(sim_calls(sim, sim_service::create_event), 0u);
  EXPECT_EQ(sim.clock_us, 0u);
}

// The services fail one after another in call order. Once the timer exists it must be closed on
// every path, while a failed creation leaves nothing to close. The sim_init between stages drops
// the previous fault and puts the new timer back at index 1.
TEST_F(wait_key_test, FailingServices) {
  EFI_INPUT_KEY key;
  sim_fail(sim, sim_service::create_event, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(wait_key_or_timeout(1000, &key), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(sim_calls(sim, sim_service::set_timer), 0u);
  EXPECT_EQ(sim_calls(sim, sim_service::close_event), 0u);

  sim_init(sim);
  sim_fail(sim, sim_service::set_timer, EFI_INVALID_PARAMETER);
  EXPECT_EQ(wait_key_or_timeout(1000, &key), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(sim.events[1].closed);
  EXPECT_EQ(sim_calls(sim, sim_service::wait_for_event), 0u);

  sim_init(sim);
  // A key is waiting, so the absence of a read shows that the failed wait ended the call.
  sim.keys.push_back({0, u'k'});
  sim_fail(sim, sim_service::wait_for_event, EFI_UNSUPPORTED);
  EXPECT_EQ(wait_key_or_timeout(1000, &key), EFI_UNSUPPORTED);
  EXPECT_TRUE(sim.events[1].closed);
  EXPECT_EQ(sim_calls(sim, sim_service::read_key_stroke), 0u);

  sim_init(sim);
  sim.keys.push_back({0, u'k'});
  sim_fail(sim, sim_service::read_key_stroke, EFI_DEVICE_ERROR);
  EXPECT_EQ(wait_key_or_timeout(1000, &key), EFI_DEVICE_ERROR);
  EXPECT_TRUE(sim.events[1].closed);

  // A failing CloseEvent does not change the result.
  sim_init(sim);
  sim_fail(sim, sim_service::close_event, EFI_INVALID_PARAMETER);
  // No key was queued after the reset, so the wait runs out and that status must survive the
  // failed close.
  EXPECT_EQ(wait_key_or_timeout(1000, &key), EFI_TIMEOUT);
}

}  // namespace
