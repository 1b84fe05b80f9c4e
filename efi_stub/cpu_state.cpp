#include "efi_stub/cpu_state.h"

#include <cstddef>

#include "efi_stub/console.h"
#include "efi_stub/cpu_regs.h"
#include "efi_stub/efi_vars.h"
#include "efi_stub/protocols.h"

VOREK_EFI_DATA cpu_state_record* cpu_state_ptr = nullptr;
EFI_GUID cpu_state_table_guid = {0xEF79E4AA, 0x3C3D, 0x4989, {0xB9, 0x02, 0x07, 0xA9, 0x43, 0xE5, 0x50, 0xD2}};

static_assert(sizeof(cpu_state_record) == 16 && offsetof(cpu_state_record, exit_cpsr) == 8 &&
              offsetof(cpu_state_record, exit_sctlr) == 12);

namespace {

constexpr uint32_t vmsa_field_mask = 0xF;
constexpr uint32_t vmsa_lpae_first = 5;
constexpr uint32_t vmsa_lpae_last = 7;

bool in_hyp_mode(uint32_t cpsr) { return (cpsr & psr_mode_mask) == psr_mode_hyp; }

// HSCTLR in HYP mode, SCTLR in every other mode.
uint32_t read_control_register(uint32_t cpsr) { return in_hyp_mode(cpsr) ? read_hsctlr() : read_sctlr(); }

}  // namespace

EFI_STATUS check_cpu_and_record_state() {
  const uint32_t cpsr = read_cpsr();
  const uint32_t control = read_control_register(cpsr);
  log_message(EFI_LOG_INFO "Entering in %s mode with MMU %sabled\n", in_hyp_mode(cpsr) ? "HYP" : "SVC",
              (control & sctlr_m_bit) ? "en" : "dis");

  EFI_BOOT_SERVICES* boot = sys_table_ptr->BootServices;
  EFI_STATUS status = allocate_pool(EfiLoaderData, sizeof(cpu_state_record), reinterpret_cast<void**>(&cpu_state_ptr));
  if (status != EFI_SUCCESS) {
    log_message(EFI_LOG_ERROR "ERROR: allocate_pool() failed\n");
    return status;
  }
  cpu_state_ptr->entry_cpsr = cpsr;
  cpu_state_ptr->entry_sctlr = control;

  status = boot->InstallConfigurationTable(&cpu_state_table_guid, cpu_state_ptr);
  if (status != EFI_SUCCESS) {
    log_message(EFI_LOG_ERROR "ERROR: install_configuration_table() failed\n");
    boot->FreePool(cpu_state_ptr);
    return status;
  }

  const uint32_t vmsa = read_id_mmfr0() & vmsa_field_mask;
  if (vmsa >= vmsa_lpae_first && vmsa <= vmsa_lpae_last) return EFI_SUCCESS;
  log_message(EFI_LOG_ERROR "ERROR: This LPAE kernel is not supported by your CPU\n");
  boot->InstallConfigurationTable(&cpu_state_table_guid, nullptr);
  boot->FreePool(cpu_state_ptr);
  return EFI_UNSUPPORTED;
}

void record_cpu_state_at_exit() {
  const uint32_t cpsr = read_cpsr();
  cpu_state_ptr->exit_cpsr = cpsr;
  cpu_state_ptr->exit_sctlr = read_control_register(cpsr);
}
