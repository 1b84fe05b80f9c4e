/*
 * Runs the stub's CPU check and its exit-time recording against register values held in sim_cpu:
 * CPSR, SCTLR, HSCTLR and ID_MMFR0, in that order. check_cpu_and_record_state reports the mode,
 * allocates and publishes a record, and only then decides whether the CPU is accepted, so a
 * refusal has to undo the publication. record_cpu_state_at_exit later fills in the remaining
 * fields of the same record, and so follows a successful check.
 */
#include "efi_stub/cpu_state.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/host/efi/efi_fixture.h"

namespace {

using cpu_state_test = efi_test;

constexpr uint32_t mode_svc = 0x13, mode_sys = 0x1F, mode_hyp = 0x1A;

// The low five bits of CPSR choose the register: HSCTLR for HYP, SCTLR for the other modes here.
// Bit 0 of that register tells whether the MMU is on. In each row the other register has bit 0 the
// opposite way, so reading the wrong one changes the message.
TEST_F(cpu_state_test, ModeAndMmuAtEntry) {
  struct {
    const char* label;
    uint32_t cpsr, sctlr, hsctlr;
    std::string message;
    uint32_t control;
  } cases[] = {
      {"HYP with HSCTLR.M set", 0x600001C0 | mode_hyp, 0x00C50078, 0x30C5187D,
       "EFI stub: Entering in HYP mode with MMU enabled\r\n", 0x30C5187D},
      {"HYP with HSCTLR.M clear, SCTLR.M set", 0x1C0 | mode_hyp, 0x00C5187D, 0x30C51878,
       "EFI stub: Entering in HYP mode with MMU disabled\r\n", 0x30C51878},
      {"SVC with the MMU off", 0x1C0 | mode_svc, 0x00C50078, 0x30C5187D,
       "EFI stub: Entering in SVC mode with MMU disabled\r\n", 0x00C50078},
      {"System mode counts as SVC", 0x1C0 | mode_sys, 0x00C5187D, 0, "EFI stub: Entering in SVC mode with MMU enabled\r\n",
       0x00C5187D},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sim_init(sim);
    sim_cpu = {c.cpsr, c.sctlr, c.hsctlr, 0x10201105};
    ASSERT_EQ(check_cpu_and_record_state(), EFI_SUCCESS);
    EXPECT_EQ(sim_console_bytes(sim), c.message);
    ASSERT_NE(cpu_state_ptr, nullptr);
    EXPECT_EQ(cpu_state_ptr->entry_cpsr, c.cpsr);
    EXPECT_EQ(cpu_state_ptr->entry_sctlr, c.control);
    // Published under its GUID, in loader-data pool.
    EXPECT_EQ(sim_config_table(sim, cpu_state_table_guid), cpu_state_ptr);
    ASSERT_EQ(sim.pool.size(), 1u);
    EXPECT_EQ(sim.pool[0].size, 16u);
    EXPECT_EQ(sim.pool[0].type, EfiLoaderData);
  }
}

// A GUID keeps its first three fields little-endian and its last eight bytes in written order, so
// the raw bytes are compared rather than the fields.
TEST_F(cpu_state_test, GuidBytesInUefiOrder) {
  const uint8_t expected[16] = {0xaa, 0xe4, 0x79, 0xef, 0x3d, 0x3c, 0x89, 0x49,
                                0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2};
  EXPECT_EQ(std::memcmp(&cpu_state_table_guid, expected, 16), 0);
}

TEST_F(cpu_state_test, LpaeCheckAfterPublication) {
  const std::string mode = "EFI stub: Entering in SVC mode with MMU enabled\r\n";
  const std::string refused = "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\r\n";
  struct {
    // Only the low four bits decide, and the rows accept 5, 6 and 7 there: 0xFFFFFFF7 passes,
    // while 0xFFFFFFF0 and 0x00000008 are refused.
    uint32_t id_mmfr0;
    bool passes;
  } cases[] = {
      {0x00000004, false}, {0x10201105, true}, {0x00000006, true}, {0xFFFFFFF7, true},
      {0x00000008, false}, {0x00210030, false}, {0x0000000F, false}, {0xFFFFFFF0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id_mmfr0);
    sim_init(sim);
    sim_cpu.id_mmfr0 = c.id_mmfr0;
    const EFI_STATUS status = check_cpu_and_record_state();
    EXPECT_EQ(status, c.passes ? EFI_SUCCESS : EFI_UNSUPPORTED);
    EXPECT_EQ(sim_console_bytes(sim), c.passes ? mode : mode + refused);
    // One install with the record; a refusal withdraws it and frees the record.
    ASSERT_EQ(sim.config_table_calls.size(), c.passes ? 1u : 2u);
    EXPECT_EQ(sim.config_table_calls[0].table, sim.pool[0].address);
    if (!c.passes) {
      // Installing a null table under a GUID removes its entry.
      EXPECT_EQ(sim.config_table_calls[1].table, nullptr);
      EXPECT_EQ(std::memcmp(&sim.config_table_calls[1].guid, &cpu_state_table_guid, 16), 0);
      EXPECT_EQ(sim_config_table(sim, cpu_state_table_guid), nullptr);
      EXPECT_EQ(sim_live_pool_blocks(sim), 0u);
    }
  }
}

TEST_F(cpu_state_test, FirmwareFailures) {
  const std::string mode = "EFI stub: Entering in SVC mode with MMU enabled\r\n";
  struct {
    sim_service service;
    EFI_STATUS status;
    std::string message;
    // Counts attempts, so an install that fails still makes 1, while a failed allocation does not
    // get that far. The record must not stay allocated in either case.
    unsigned installs;
  } cases[] = {
      {sim_service::allocate_pool, EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: allocate_pool() failed\r\n", 0},
      {sim_service::install_configuration_table, EFI_OUT_OF_RESOURCES,
       "EFI stub: ERROR: install_configuration_table() failed\r\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    sim_init(sim);
    sim_fail(sim, c.service, c.status);
    EXPECT_EQ(check_cpu_and_record_state(), c.status);
    EXPECT_EQ(sim_console_bytes(sim), mode + c.message);
    EXPECT_EQ(sim_calls(sim, sim_service::install_configuration_table), c.installs);
    EXPECT_TRUE(sim.config_tables.empty());
    EXPECT_EQ(sim_live_pool_blocks(sim), 0u);
  }
}

TEST_F(cpu_state_test, StateAtExitAfterBootServices) {
  sim_cpu = {0x600001D3, 0x00C5187D, 0x30C5187D, 0x10201105};
  ASSERT_EQ(check_cpu_and_record_state(), EFI_SUCCESS);
  cpu_state_record* record = cpu_state_ptr;
  EXPECT_EQ(record->exit_cpsr, static_cast<uint32_t>(0xA5A5A5A5));  // pool fill until the exit
  UINTN size = 4096, key = 0, desc_size = 0;
  UINT32 version = 0;
  std::vector<uint8_t> map(size);
  // ExitBootServices accepts only the key of the current memory map, so the map is fetched right
  // before it.
  ASSERT_EQ(sim.boot_services.GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()), &key,
                                           &desc_size, &version),
            EFI_SUCCESS);
  ASSERT_EQ(sim.boot_services.ExitBootServices(sim.image_handle, key), EFI_SUCCESS);

  const size_t calls = sim.call_log.size();
  struct {
    uint32_t cpsr;
    // 0x1DA has the mode bits 0x1A, HYP, and expects HSCTLR; 0x1D3 has 0x13, SVC, and expects
    // SCTLR. The second round overwrites the exit fields, and the entry fields must keep their
    // values in both.
    uint32_t control;
  } cases[] = {{0x1DA, 0x30C51878}, {0x1D3, 0x00C50078}};
  for (const auto& c : cases) {
    sim_cpu = {c.cpsr, 0x00C50078, 0x30C51878, 0x10201105};
    record_cpu_state_at_exit();
    EXPECT_EQ(record->exit_cpsr, c.cpsr);
    EXPECT_EQ(record->exit_sctlr, c.control);
    EXPECT_EQ(record->entry_cpsr, 0x600001D3u);
    EXPECT_EQ(record->entry_sctlr, 0x00C5187Du);
  }
  EXPECT_EQ(sim.call_log.size(), calls);  // no firmware call
}

}  // namespace
