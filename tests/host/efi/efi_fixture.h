// Test fixture for EFI stub code: a fresh simulated firmware and the EFI stub's
// variables back at their load-time values for every test, and the firmware's
// ledger checked at its end.
#pragma once
#include <gtest/gtest.h>

#include "efi_stub/efi_vars.h"
#include "tests/host/efi/sim_firmware.h"

// The variables as the image holds them before any code ran.
struct efi_vars_copy {
  EFI_SYSTEM_TABLE* sys_table_ptr;
  uint64_t runtime_virt_base;
  uint8_t pe_data_nx_flag;
  int32_t log_threshold;
  uint8_t opt_nokaslr, efi_spare_flag, opt_noinitrd, opt_nochunk, opt_novamap, opt_disable_early_pci_dma;
  video_request_record video_request;
};

efi_vars_copy efi_vars_save();
void efi_vars_restore(const efi_vars_copy& copy);
// Captured before any test runs.
extern const efi_vars_copy efi_vars_at_load;

class efi_test : public ::testing::Test {
 protected:
  void SetUp() override {
    efi_vars_restore(efi_vars_at_load);
    sim_init(sim);
  }
  // The ledger: whatever the test left allocated or open fails it.
  void TearDown() override {
    for (const std::string& leak : sim_ledger_leaks(sim)) ADD_FAILURE() << "ledger: " << leak;
    sim_finish(sim);
  }
  sim_firmware sim;
};
