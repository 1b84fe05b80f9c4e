/*
 * Checks how query_secure_boot_state turns up to three firmware variables into a state and a
 * console message. Each row resets the simulator, stores its variables, makes the call and
 * compares the results. Decisions also fixes the order of the reads, SecureBoot, SetupMode, then
 * MokSBStateRT, and that they stop once the answer is settled. FailedReads makes one of these
 * reads fail at a time.
 */
#include "efi_stub/secure_boot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "tests/host/efi/efi_fixture.h"

namespace {

using secure_boot_test = efi_test;

constexpr EFI_GUID mok_guid = {0x605DAB50, 0xE046, 0x4300, {0xAB, 0xB6, 0x3D, 0xD8, 0x10, 0xDD, 0x8B, 0x23}};
constexpr uint32_t volatile_attrs = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// The non-volatile bit is what separates the MokSBStateRT rows: a value of 1 switches the state to
// disabled only when the bit is clear.
constexpr uint32_t stored_attrs = volatile_attrs | EFI_VARIABLE_NON_VOLATILE;

struct variable {
  std::vector<uint8_t> data;
  // Rows that give only data, such as opt{{{1}}}, get these attributes.
  uint32_t attributes = stored_attrs;
};

TEST_F(secure_boot_test, Decisions) {
  const std::string enabled = "EFI stub: UEFI Secure Boot is enabled.\r\n";
  const std::string unknown = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";
  using opt = std::optional<variable>;
  struct {
    const char* label;
    opt secure_boot, setup_mode, mok;
    secure_boot_state expected;
    std::string message;
    // 1 when SecureBoot is missing or unreadable, 2 when SecureBoot and SetupMode settle the
    // answer, 3 when MokSBStateRT is needed too. SetupMode is read even when SecureBoot is 0.
    unsigned reads;
  } cases[] = {
      {"no SecureBoot", {}, opt{{{1}}}, {}, secure_boot_disabled, "", 1},
      {"SecureBoot of two bytes", opt{{{1, 0}}}, {}, {}, secure_boot_unknown, unknown, 1},
      {"SecureBoot 0", opt{{{0}}}, opt{{{0}}}, {}, secure_boot_disabled, "", 2},
      {"setup mode", opt{{{1}}}, opt{{{1}}}, {}, secure_boot_disabled, "", 2},
      {"SetupMode absent, MokSBStateRT absent", opt{{{1}}}, {}, {}, secure_boot_enabled, enabled, 3},
      {"MokSBStateRT 1, volatile", opt{{{1}}}, opt{{{0}}}, opt{{{1}, volatile_attrs}}, secure_boot_disabled, "", 3},
      {"MokSBStateRT 1, non-volatile", opt{{{1}}}, opt{{{0}}}, opt{{{1}, stored_attrs}}, secure_boot_enabled, enabled, 3},
      {"MokSBStateRT 0, volatile", opt{{{1}}}, opt{{{0}}}, opt{{{0}, volatile_attrs}}, secure_boot_enabled, enabled, 3},
      {"MokSBStateRT 2, volatile", opt{{{1}}}, opt{{{0}}}, opt{{{2}, volatile_attrs}}, secure_boot_enabled, enabled, 3},
      {"MokSBStateRT of two bytes", opt{{{1}}}, opt{{{0}}}, opt{{{1, 0}, volatile_attrs}}, secure_boot_enabled, enabled,
       3},
      {"SecureBoot 2 counts as on", opt{{{2}}}, opt{{{0}}}, {}, secure_boot_enabled, enabled, 3},
      {"SetupMode 2 is no setup mode", opt{{{1}}}, opt{{{2}}}, {}, secure_boot_enabled, enabled, 3},
      {"SetupMode of two bytes counts as 0", opt{{{1}}}, opt{{{1, 1}}}, {}, secure_boot_enabled, enabled, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sim_init(sim);
    if (c.secure_boot) sim_set_variable(sim, u"SecureBoot", EFI_GLOBAL_VARIABLE, c.secure_boot->attributes, c.secure_boot->data);
    if (c.setup_mode) sim_set_variable(sim, u"SetupMode", EFI_GLOBAL_VARIABLE, c.setup_mode->attributes, c.setup_mode->data);
    if (c.mok) sim_set_variable(sim, u"MokSBStateRT", mok_guid, c.mok->attributes, c.mok->data);
    // Same names under other vendors must not count.
    sim_set_variable(sim, u"MokSBStateRT", EFI_GLOBAL_VARIABLE, volatile_attrs, {1});
    // If the vendor were ignored, this 1 would pass for setup mode and turn the enabled rows into
    // disabled ones.
    sim_set_variable(sim, u"SetupMode", mok_guid, volatile_attrs, {1});
    EXPECT_EQ(query_secure_boot_state(), c.expected);
    EXPECT_EQ(sim_console_bytes(sim), c.message);
    ASSERT_EQ(sim.variable_reads.size(), c.reads);
    const std::u16string names[] = {u"SecureBoot", u"SetupMode", u"MokSBStateRT"};
    for (unsigned i = 0; i < c.reads; ++i) {
      const sim_variable_read& read = sim.variable_reads[i];
      EXPECT_EQ(read.name, names[i]);
      // The caller offers room for one byte, so a two-byte variable does not fit and its read
      // fails; the two-byte rows depend on this.
      EXPECT_EQ(read.size_in, 1u);
      // Attributes are asked for only with MokSBStateRT, the one variable whose volatility
      // matters.
      EXPECT_EQ(read.attributes_requested, i == 2);
      const EFI_GUID& vendor = i == 2 ? mok_guid : EFI_GLOBAL_VARIABLE;
      EXPECT_EQ(std::memcmp(&read.vendor, &vendor, sizeof vendor), 0);
    }
  }
}

TEST_F(secure_boot_test, FailedReads) {
  // Each row would end otherwise without the failing read. At threshold 5 the
  // error shows and the information-level "UEFI Secure Boot is enabled." does not.
  struct {
    // Counted from 1 in the order of the reads: 1 is SecureBoot, 2 SetupMode, 3 MokSBStateRT.
    unsigned failing_read;
    uint8_t setup_mode;
    // Row 2 stores MokSBStateRT as non-volatile so that it cannot disable the state by itself; the
    // result then depends on SetupMode alone. In row 3 the volatile 1 would mean disabled if it
    // could be read.
    uint32_t mok_attributes;
    secure_boot_state expected;
    std::string message;
  } cases[] = {
      {1, 0, volatile_attrs, secure_boot_unknown, "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n"},
      {2, 1, stored_attrs, secure_boot_enabled, ""},    // SetupMode counts as 0
      {3, 0, volatile_attrs, secure_boot_enabled, ""},  // as if absent
  };
  log_threshold = 5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing_read);
    sim_init(sim);
    sim_set_variable(sim, u"SecureBoot", EFI_GLOBAL_VARIABLE, stored_attrs, {1});
    sim_set_variable(sim, u"SetupMode", EFI_GLOBAL_VARIABLE, stored_attrs, {c.setup_mode});
    sim_set_variable(sim, u"MokSBStateRT", mok_guid, c.mok_attributes, {1});
    sim_fail_nth(sim, sim_service::get_variable, EFI_DEVICE_ERROR, c.failing_read);
    EXPECT_EQ(query_secure_boot_state(), c.expected);
    EXPECT_EQ(sim_console_bytes(sim), c.message);
  }
}

}  // namespace
