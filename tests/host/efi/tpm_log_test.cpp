/*
 * Runs publish_tpm_event_log against simulated firmware and checks the configuration table it
 * installs: log bytes, format, final-events size and pool block. A test resets the firmware, sets
 * the protocol's answers, optionally adds a final-events table, publishes, then compares. The
 * protocol object is local to each case while the firmware refers to it, so every case must reset
 * the firmware before publishing. Many logs merely announce huge sizes in a patched EventSize
 * field, which exercises 32-bit limits without large buffers. A separate test checks
 * tcg2_entry_size directly, and the last replays logs captured from real firmware.
 */
#include "efi_stub/tpm_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/host/efi/efi_fixture.h"
#include "tests/host/efi/sim_tcg2.h"

namespace {

using tpm_log_test = efi_test;

// Each digest takes its size plus a two-byte algorithm number, so these banks add 22, 34, 50 and
// 66 bytes to an event.
const std::vector<tcg_algorithm> four_banks = {
    {tpm_alg_sha1, 20}, {tpm_alg_sha256, 32}, {tpm_alg_sha384, 48}, {tpm_alg_sha512, 64}};

sim_bytes event(uint32_t type, const std::string& data, const std::vector<tcg_algorithm>& digests = tcg_sha1_sha256) {
  return tcg_event2(0, type, digests, data);
}

// Gives null when no table was installed, which is what the NoTable cases expect; the other tests
// assert non-null before they read through the result.
const tpm_event_log_table* installed_table(const sim_firmware& sim) {
  return static_cast<const tpm_event_log_table*>(sim_config_table(sim, tpm_event_log_table_guid));
}

// The installed block: its pool size must be the log plus 12 and its end three zero bytes.
sim_bytes table_log(const sim_firmware& sim, const tpm_event_log_table* table) {
  // The block is found by address, so the table must start exactly where its pool allocation does.
  for (const sim_pool_block& block : sim.pool) {
    if (block.address != table) continue;
    EXPECT_EQ(block.size, table->size + 12u);
    EXPECT_EQ(block.type, EfiLoaderData);
    const auto* bytes = reinterpret_cast<const uint8_t*>(table);
    // Nine bytes precede the log, so a block of size + 12 leaves three at the end. A 100-byte log
    // ends at byte 109 of a 112-byte block, and bytes 109 to 111 must be zero.
    EXPECT_EQ(sim_bytes(bytes + 9 + table->size, bytes + 12 + table->size), sim_bytes(3, 0));
  }
  return sim_bytes(table->log, table->log + table->size);
}

// A fresh firmware with the TCG2 protocol.
void restart(sim_firmware& sim, sim_tcg2& tcg2) {
  // The reset comes first because it would drop a protocol installed earlier. Answers must be set
  // after this call, since installing puts both formats back to success with no log.
  sim_init(sim);
  sim_tcg2_install(sim, tcg2);
}

// Serves the events as a crypto-agile log; gives the log and its last event's offset.
sim_bytes serve_agile(sim_tcg2& tcg2, const std::vector<sim_bytes>& events, uint32_t* last) {
  // last must not be null here: the offset is read back on the next line to place the log's last
  // entry.
  sim_bytes log = tcg_concat(events, last);
  sim_tcg2_serve(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log, *last);
  return log;
}

// A size of 0 is how tcg2_entry_size reports an entry or header it can't accept. The expected
// sizes are written as sums: 12 bytes of PCR, type and digest count, then 2 plus the digest size
// per algorithm, 4 for EventSize, then the data. The first case gives 12 + 22 + 34 + 4 + 40 = 112.
TEST(tcg2_entry_size, WellFormedAndMalformed) {
  const sim_bytes good_header = tcg_spec_id_event(tcg_sha1_sha256);
  const sim_bytes good_event = event(ev_efi_action, "Calling EFI Application from Boot Option");
  // Four-byte fields of the header event patched one at a time.
  auto patched = [&](size_t offset, uint32_t value) {
    // Works on a copy, so each case differs from the good header in one field. Offset 0 is the PCR
    // index, 4 the event type and 56 the number of algorithms.
    sim_bytes h = good_header;
    for (int i = 0; i < 4; ++i) h[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    return h;
  };
  sim_bytes wrong_signature = good_header;
  // The header's event data starts at byte 32, after PCR, type, a 20-byte digest and the size.
  // Index 14 of the signature is the final digit, turning "Event03" into "Event02"; index 15 is
  // its terminating NUL, which is part of the match.
  wrong_signature[32 + 14] = '2';
  sim_bytes no_nul = good_header;
  no_nul[32 + 15] = ' ';
  sim_bytes digest_set = good_header;
  // The last byte of the 20-byte digest at offset 8, so a check that stopped short of the full
  // digest would miss it.
  digest_set[8 + 19] = 1;
  struct {
    const char* label;
    sim_bytes header;
    sim_bytes entry;
    uint32_t size;
  } cases[] = {
      {"well formed", good_header, good_event, 12 + 22 + 34 + 4 + 40},
      {"empty event data", good_header, event(ev_separator, ""), 12 + 22 + 34 + 4},
      {"type 0 with data", good_header, event(0, "x"), 12 + 22 + 34 + 4 + 1},
      {"type 0 and size 0", good_header, event(0, ""), 0},
      {"algorithm the header lacks", good_header, event(1, "x", {{tpm_alg_sha1, 20}, {tpm_alg_sha384, 48}}), 0},
      {"fewer digests than algorithms", good_header, event(1, "x", {{tpm_alg_sha256, 32}}), 0},
      {"digests in another order", good_header, event(1, "x", {{tpm_alg_sha256, 32}, {tpm_alg_sha1, 20}}),
       12 + 34 + 22 + 4 + 1},
      {"four banks", tcg_spec_id_event(four_banks), event(1, "ab", four_banks), 12 + 22 + 34 + 50 + 66 + 4 + 2},
      {"header PCR index not 0", patched(0, 1), good_event, 0},
      {"header type not EV_NO_ACTION", patched(4, 1), good_event, 0},
      {"header digest not zero", digest_set, good_event, 0},
      {"header signature", wrong_signature, good_event, 0},
      {"header signature without NUL", no_nul, good_event, 0},
      {"header without algorithms", patched(56, 0), event(1, "x", {}), 0},
      {"the header itself", good_header, good_header, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(tcg2_entry_size(c.entry.data(), c.header.data()), c.size) << c.label;
}

TEST_F(tpm_log_test, CryptoAgileLog) {
  sim_tcg2 tcg2;
  sim_tcg2_install(sim, tcg2);
  uint32_t last = 0;
  const sim_bytes log = serve_agile(tcg2,
                                    {tcg_spec_id_event(tcg_sha1_sha256), event(ev_separator, std::string(4, '\0')),
                                     event(ev_efi_action, "Exit Boot Services Invocation")},
                                    &last);
  tcg2.answers[2].truncated = 1;  // not consulted
  // Bytes after the last event are not part of the log.
  sim_low_copy(sim_bytes(64, 0xEE));

  publish_tpm_event_log();
  const tpm_event_log_table* table = installed_table(sim);
  ASSERT_NE(table, nullptr);
  // Once the crypto-agile log is found, the 1.2 format must not be asked for.
  EXPECT_EQ(tcg2.asked, std::vector<uint32_t>{2});
  EXPECT_EQ(table->format, 2);
  EXPECT_EQ(table->final_events_size, 0u);
  EXPECT_EQ(table->size, log.size());
  EXPECT_EQ(table_log(sim, table), log);
  EXPECT_TRUE(sim.console_calls.empty());
}

// The log's size is the last entry's offset plus that entry's own size. An entry that measures 0
// is left out while everything before it is kept, and a table is still installed even when the
// resulting size is 0.
TEST_F(tpm_log_test, LastEntryDecidesTheSize) {
  const sim_bytes header = tcg_spec_id_event(tcg_sha1_sha256);
  const sim_bytes first = event(ev_separator, "abcd");
  struct {
    const char* label;
    sim_bytes last;
    // Serves the header alone, so the last entry sits at offset 0. The header doesn't measure as a
    // crypto-agile event, which makes the expected size 0.
    bool last_is_header;
    bool no_last;
    bool last_counted;
  } cases[] = {
      {"well-formed last event", event(ev_efi_action, "done"), false, false, true},
      {"unknown algorithm", event(ev_efi_action, "x", {{tpm_alg_sm3_256, 32}, {tpm_alg_sha1, 20}}), false, false,
       false},
      {"type 0 and size 0", event(0, ""), false, false, false},
      {"last entry is the header", {}, true, false, false},
      {"last-entry location 0", event(ev_efi_action, "done"), false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sim_tcg2 tcg2;
    restart(sim, tcg2);
    uint32_t last = 0;
    const sim_bytes log = c.last_is_header ? header : tcg_concat({header, first, c.last}, &last);
    const uint64_t location = sim_tcg2_serve(tcg2, 2, log, last);
    // Must follow the serving call, which sets the last entry itself.
    if (c.no_last) tcg2.answers[2].last_entry = 0;
    const uint64_t final_events = sim_final_events_table(1, first);
    sim_add_config_table(sim, EFI_TCG2_FINAL_EVENTS_TABLE_GUID, sim_low_pointer(final_events));
    ASSERT_NE(location, 0u);

    publish_tpm_event_log();
    const tpm_event_log_table* table = installed_table(sim);
    ASSERT_NE(table, nullptr);
    // With no last entry nothing is copied, although the log has a location. Otherwise the whole
    // log is expected if its last event can be measured, or just the bytes before that event if it
    // can't.
    const size_t size = c.no_last ? 0 : c.last_counted ? log.size() : last;
    EXPECT_EQ(table->size, size);
    EXPECT_EQ(table_log(sim, table), sim_bytes(log.begin(), log.begin() + size));
    EXPECT_EQ(table->format, 2);
    // The final events are measured even when the copied log is empty: the header needed for their
    // digest sizes is still readable at the log's location. Here one event of 72 + 4 = 76 bytes is
    // counted.
    EXPECT_EQ(table->final_events_size, first.size());
  }
}

TEST_F(tpm_log_test, TcgOneTwoFallback) {
  struct {
    const char* label;
    EFI_STATUS agile_status;
  } cases[] = {{"crypto-agile call fails", EFI_UNSUPPORTED}, {"crypto-agile log at 0", EFI_SUCCESS}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sim_tcg2 tcg2;
    restart(sim, tcg2);
    // With EFI_SUCCESS the answer keeps its location of 0 from installation, so success without a
    // log must lead to the 1.2 format just as an error does.
    tcg2.answers[2].status = c.agile_status;
    uint32_t last = 0;
    // The first entry reads as a crypto-agile header, so a final-events table read
    // for this 1.2 log would count its event.
    const sim_bytes log = tcg_concat({tcg_spec_id_event(tcg_sha1_sha256), tcg_event1(4, 4, "1234567")}, &last);
    sim_tcg2_serve(tcg2, 1, log, last);
    // A final-events table is not read for a 1.2 log.
    sim_add_config_table(sim, EFI_TCG2_FINAL_EVENTS_TABLE_GUID,
                         sim_low_pointer(sim_final_events_table(1, event(1, "x"))));

    publish_tpm_event_log();
    const tpm_event_log_table* table = installed_table(sim);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(tcg2.asked, (std::vector<uint32_t>{2, 1}));
    EXPECT_EQ(table->format, 1);
    EXPECT_EQ(table->final_events_size, 0u);
    // A 1.2 entry has 32 bytes before its data (PCR 4, type 4, digest 20, size 4), and the last
    // event carries seven bytes of data.
    EXPECT_EQ(table->size, last + 32 + 7);
    EXPECT_EQ(table_log(sim, table), log);
  }
}

// Patches the little-endian word at offset of bytes.
void put_le32(sim_bytes& bytes, size_t offset, uint32_t value) {
  // Writes four bytes without a bounds check, so offset + 4 must not exceed the buffer's size.
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Bytes of a crypto-agile event (two digests) up to its event data.
constexpr uint32_t agile_event_head = 12 + 22 + 34 + 4;

// An event without data whose EventSize announces event_size bytes.
sim_bytes announcing(uint32_t event_size) {
  // The data itself is absent; just the number in the last four bytes of the event's head changes.
  // Code that walks such an event must stop on the size alone.
  sim_bytes e = event(1, "");
  put_le32(e, agile_event_head - 4, event_size);
  return e;
}

// The walk adds up event sizes until the count is reached or an event can't be accepted, and keeps
// the sum so far. With e1 of 75 bytes and e2 of 83, three sound events give 233. An announced
// 0xFFFFFFF0 plus the 72-byte head is 0x100000038, which a 32-bit sum would take for 56.
TEST_F(tpm_log_test, FinalEventsSize) {
  const sim_bytes e1 = event(ev_efi_action, "one");
  const sim_bytes e2 = event(ev_efi_action, "two, longer");
  const sim_bytes bad = event(0, "");
  struct {
    const char* label;
    uint64_t number_of_events;
    std::vector<sim_bytes> events;
    uint32_t size;
  } cases[] = {
      {"no events", 0, {e1}, 0},
      {"three well-formed", 3, {e1, e2, e1}, static_cast<uint32_t>(2 * e1.size() + e2.size())},
      {"second of three malformed", 3, {e1, bad, e2}, static_cast<uint32_t>(e1.size())},
      {"first malformed", 2, {bad, e1}, 0},
      {"count beyond 32 bits: its low word", 0x100000001, {e2, e1}, static_cast<uint32_t>(e2.size())},
      // The events after the first announce sizes that a 32-bit walk would
      // count by their low word, or that end beyond the address space.
      {"an event beyond 32 bits ends the walk", 2, {e1, announcing(0xFFFFFFF0)}, static_cast<uint32_t>(e1.size())},
      {"an event taking the sum beyond 32 bits ends the walk", 2,
       {e1, announcing(0xFFFFFFFF - agile_event_head)}, static_cast<uint32_t>(e1.size())},
      {"an event ending beyond 4 GiB ends the walk", 2, {e1, announcing(0xFF000000)},
       static_cast<uint32_t>(e1.size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sim_tcg2 tcg2;
    restart(sim, tcg2);
    uint32_t last = 0;
    // The header served here supplies the algorithms and digest sizes by which the final events
    // are measured.
    serve_agile(tcg2, {tcg_spec_id_event(tcg_sha1_sha256), e1}, &last);
    sim_add_config_table(sim, EFI_TCG2_FINAL_EVENTS_TABLE_GUID,
                         sim_low_pointer(sim_final_events_table(c.number_of_events, tcg_concat(c.events))));
    publish_tpm_event_log();
    ASSERT_NE(installed_table(sim), nullptr);
    EXPECT_EQ(installed_table(sim)->final_events_size, c.size);
  }
}

// A 1.2 log whose last EventSize (byte 28 of its TCG_PCR_EVENT) makes the log size `size`.
void serve_one_two(sim_tcg2& tcg2, uint64_t size) {
  uint32_t last = 0;
  sim_bytes log = tcg_concat({tcg_event1(0, 4, "1234567"), tcg_event1(1, 4, "x")}, &last);
  // Solves last + 32 + EventSize = size for EventSize, so size must be at least last + 32. The
  // first event takes 39 bytes, so a size of 0xFFFFFFF4 gives 0xFFFFFFF4 - 71 = 0xFFFFFFAD.
  put_le32(log, last + 28, static_cast<uint32_t>(size - last - 32));
  // The 1.2 format is consulted when the crypto-agile one yields nothing, so that one has to fail.
  tcg2.answers[2].status = EFI_UNSUPPORTED;
  sim_tcg2_serve(tcg2, 1, log, last);
}

// A crypto-agile log of the header and one event of event_size bytes (after two digests).
const uint32_t agile_header_size = static_cast<uint32_t>(tcg_spec_id_event(tcg_sha1_sha256).size());
void serve_agile_event(sim_tcg2& tcg2, uint32_t event_size) {
  uint32_t last = 0;
  sim_bytes log = tcg_concat({tcg_spec_id_event(tcg_sha1_sha256), event(1, "x")}, &last);
  // The claimed log size becomes agile_header_size + 72 + event_size. Callers subtract the first
  // two from the total they want; 0xFFFFFFFF makes the event alone exceed 32 bits.
  put_le32(log, last + agile_event_head - 4, event_size);
  sim_tcg2_serve(tcg2, 2, log, last);
}

// A crypto-agile log whose last entry (and location, with whole_log) the
// firmware reports 4 GiB above where they lie.
void serve_agile_above_4_gib(sim_tcg2& tcg2, bool whole_log) {
  uint32_t last = 0;
  serve_agile(tcg2, {tcg_spec_id_event(tcg_sha1_sha256), event(1, "x")}, &last);
  // The low 32 bits still point at a sound log. Code that cut the address to 32 bits would
  // therefore install a table, and the test would notice.
  if (whole_log) tcg2.answers[2].location += 0x100000000;
  tcg2.answers[2].last_entry += 0x100000000;
}

// Each case must end without a table, without a live pool block and with exactly the given console
// output. Oversized or misplaced logs are refused before allocation, hence their count of 0; the
// two failing services are reached after one allocation call.
TEST_F(tpm_log_test, NoTable) {
  struct {
    const char* label;
    bool protocol;
    EFI_STATUS agile, legacy;  // GetEventLog status per format; success means "no log"
    // sim_service::count stands for no failing service.
    sim_service failing;
    std::string message;
    unsigned allocations;
    std::function<void(sim_firmware&, sim_tcg2&)> arrange = {};
  } cases[] = {
      {"no protocol", false, EFI_SUCCESS, EFI_SUCCESS, sim_service::count, "", 0},
      {"null protocol instance", false, EFI_SUCCESS, EFI_SUCCESS, sim_service::count, "", 0,
       [](sim_firmware& s, sim_tcg2&) {
         sim_install_protocol(s, sim_new_handle(s), EFI_TCG2_PROTOCOL_GUID, nullptr);
       }},
      {"both formats fail", true, EFI_DEVICE_ERROR, EFI_UNSUPPORTED, sim_service::count, "", 0},
      {"no log in either format", true, EFI_SUCCESS, EFI_SUCCESS, sim_service::count, "", 0},
      {"allocation fails", true, EFI_SUCCESS, EFI_SUCCESS, sim_service::allocate_pool,
       "EFI stub: ERROR: Unable to allocate memory for event log\r\n", 1},
      {"installation fails", true, EFI_SUCCESS, EFI_SUCCESS, sim_service::install_configuration_table, "", 1},
      // Sizes whose table would not fit 32 bits: none is asked of the firmware.
      {"1.2 log: size + 12 reaches 2^32", true, EFI_SUCCESS, EFI_SUCCESS, sim_service::count,
       "EFI stub: ERROR: Event log too large\r\n", 0,
       [](sim_firmware&, sim_tcg2& t) { serve_one_two(t, 0xFFFFFFF4); }},
      {"crypto-agile log: size + 12 reaches 2^32", true, EFI_SUCCESS, EFI_SUCCESS, sim_service::count,
       "EFI stub: ERROR: Event log too large\r\n", 0,
       [](sim_firmware&, sim_tcg2& t) { serve_agile_event(t, 0xFFFFFFF4 - agile_header_size - agile_event_head); }},
      {"crypto-agile log: the last event alone beyond 32 bits", true, EFI_SUCCESS, EFI_SUCCESS, sim_service::count,
       "EFI stub: ERROR: Event log too large\r\n", 0,
       [](sim_firmware&, sim_tcg2& t) { serve_agile_event(t, 0xFFFFFFFF); }},
      // The largest size that fits would end beyond 4 GiB from any location but 0.
      {"1.2 log: size + 12 just fits, the log ends beyond 4 GiB", true, EFI_SUCCESS, EFI_SUCCESS,
       sim_service::count, "EFI stub: ERROR: Event log lies beyond 4 GiB\r\n", 0,
       [](sim_firmware&, sim_tcg2& t) { serve_one_two(t, 0xFFFFFFF3); }},
      // Addresses beyond 32 bits: not read at their low word.
      {"log location beyond 4 GiB", true, EFI_SUCCESS, EFI_SUCCESS, sim_service::count,
       "EFI stub: ERROR: Event log lies beyond 4 GiB\r\n", 0,
       [](sim_firmware&, sim_tcg2& t) { serve_agile_above_4_gib(t, true); }},
      {"last entry beyond 4 GiB", true, EFI_SUCCESS, EFI_SUCCESS, sim_service::count,
       "EFI stub: ERROR: Event log lies beyond 4 GiB\r\n", 0,
       [](sim_firmware&, sim_tcg2& t) { serve_agile_above_4_gib(t, false); }},
      {"last entry below the log's start", true, EFI_SUCCESS, EFI_SUCCESS, sim_service::count,
       "EFI stub: ERROR: Event log's last entry lies before its start\r\n", 0,
       [](sim_firmware&, sim_tcg2& t) {
         uint32_t last = 0;
         const sim_bytes log = tcg_concat({tcg_event1(0, 4, "abcdefgh"), tcg_event1(1, 4, "x")}, &last);
         const uint64_t location = sim_tcg2_serve(t, 1, log, last);
         t.answers[2].status = EFI_UNSUPPORTED;
         // The reported start moves 8 bytes into the log while the last entry stays at the real
         // start, so subtracting the two would give a negative offset.
         t.answers[1].location = location + 8;
         t.answers[1].last_entry = location;
       }},
  };
  log_threshold = log_threshold_quiet;  // error-level messages still show, lower levels would not
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Not restart(), because the first two cases need firmware without a usable protocol.
    sim_init(sim);
    sim_tcg2 tcg2;
    if (c.protocol) sim_tcg2_install(sim, tcg2);
    tcg2.answers[2].status = c.agile;
    tcg2.answers[1].status = c.legacy;
    // A failing allocation or installation can be reached only if there is a log to publish, so
    // one is served for these cases.
    if (c.failing != sim_service::count) {
      uint32_t last = 0;
      serve_agile(tcg2, {tcg_spec_id_event(tcg_sha1_sha256), event(1, "x")}, &last);
      sim_fail(sim, c.failing, EFI_OUT_OF_RESOURCES);
    }
    // Runs last because the helpers replace answers set above; serve_one_two, for instance,
    // overrides the crypto-agile status.
    if (c.arrange) c.arrange(sim, tcg2);
    publish_tpm_event_log();
    EXPECT_EQ(installed_table(sim), nullptr);
    EXPECT_EQ(sim_calls(sim, sim_service::allocate_pool), c.allocations);
    // When installation fails, the block allocated for the table must have been freed again.
    EXPECT_EQ(sim_live_pool_blocks(sim), 0u);
    EXPECT_EQ(sim_console_bytes(sim), c.message);
  }
}

// The log EDK2 (AAVMF32) kept with swtpm: the table must hold exactly its bytes.
struct captured_log {
  uint32_t format;
  // Offset of the last event within bytes, not an address.
  uint32_t last;
  sim_bytes bytes;
};

// Reads the fixture line by line. "format" starts a new log with its number, a keyword that is
// skipped and the last event's offset; "final" gives the event count and the table's first bytes
// in hex; other lines are hex appended to the latest log. Blank lines and those starting with #
// are skipped.
std::vector<captured_log> read_capture(uint64_t* final_events, sim_bytes* final_head) {
  std::ifstream in(VOREK_TPM_LOG_FIXTURE);
  EXPECT_TRUE(in.good()) << VOREK_TPM_LOG_FIXTURE;
  std::vector<captured_log> logs;
  std::string line;
  auto hex = [](const std::string& text) {
    sim_bytes b;
    // Takes two digits per byte, so "0aff" becomes 0x0A, 0xFF. An odd digit at the end is dropped.
    for (size_t i = 0; i + 1 < text.size(); i += 2)
      b.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return b;
  };
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "format") {
      captured_log log = {};
      std::string key;
      words >> log.format >> key >> log.last;
      logs.push_back(log);
    } else if (first == "final") {
      std::string head;
      words >> *final_events >> head;
      *final_head = hex(head);
    } else {
      const sim_bytes b = hex(first);
      // Needs a log to append to, so a "format" line must come before the first hex line of the
      // fixture.
      logs.back().bytes.insert(logs.back().bytes.end(), b.begin(), b.end());
    }
  }
  return logs;
}

TEST_F(tpm_log_test, LogCapturedFromEdk2) {
  // A value the capture doesn't hold: the check for 0 below passes only if a "final" line was
  // read.
  uint64_t final_events = 99;
  sim_bytes final_head;
  const std::vector<captured_log> logs = read_capture(&final_events, &final_head);
  // Stops here if the fixture couldn't be opened, as the list is then empty.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(final_events, 0u);
  for (const captured_log& captured : logs) {
    SCOPED_TRACE(captured.format);
    sim_tcg2 tcg2;
    restart(sim, tcg2);
    // Offered as firmware does: the crypto-agile log unless only the 1.2 one is wanted, with
    // the area's unused bytes after the last event.
    sim_bytes area = captured.bytes;
    // The filler must not reach the table: the size expected below is that of the captured bytes,
    // without these 256.
    area.insert(area.end(), 256, 0xFF);
    sim_tcg2_serve(tcg2, captured.format, area, captured.last);
    // Otherwise the crypto-agile format would be the one to answer first, with success but no log.
    if (captured.format == 1) tcg2.answers[2].status = EFI_UNSUPPORTED;
    sim_add_config_table(sim, EFI_TCG2_FINAL_EVENTS_TABLE_GUID, sim_low_pointer(sim_low_copy(final_head)));

    publish_tpm_event_log();
    const tpm_event_log_table* table = installed_table(sim);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->format, captured.format);
    EXPECT_EQ(table->final_events_size, 0u);
    EXPECT_EQ(table->size, captured.bytes.size());
    EXPECT_EQ(table_log(sim, table), captured.bytes);
  }
}

}  // namespace
