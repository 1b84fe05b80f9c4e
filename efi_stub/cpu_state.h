// Processor check at the start of the UEFI road and the CPU-state record.
#pragma once
#include <cstdint>

#include "efi_stub/efi_types.h"

struct cpu_state_record {
  uint32_t entry_cpsr;
  uint32_t entry_sctlr;  // HSCTLR in HYP mode
  uint32_t exit_cpsr;
  uint32_t exit_sctlr;
};

extern cpu_state_record* cpu_state_ptr;
extern EFI_GUID cpu_state_table_guid;

EFI_STATUS check_cpu_and_record_state();
void record_cpu_state_at_exit();
