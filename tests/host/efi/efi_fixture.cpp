/*
 * Copies the EFI stub's global variables into a struct and back, so the fixture can undo whatever
 * an earlier test wrote to them.
 */
#include "tests/host/efi/efi_fixture.h"

efi_vars_copy efi_vars_save() {
  // Positional: the order must match the fields of efi_vars_copy, and swapping two of the uint8_t
  // flags would still compile.
  return {sys_table_ptr, runtime_virt_base, pe_data_nx_flag, log_threshold, opt_nokaslr,
          efi_spare_flag, opt_noinitrd, opt_nochunk, opt_novamap, opt_disable_early_pci_dma, video_request};
}

// A variable saved but not assigned here would carry its value from one test into the next.
void efi_vars_restore(const efi_vars_copy& c) {
  sys_table_ptr = c.sys_table_ptr;
  runtime_virt_base = c.runtime_virt_base;
  pe_data_nx_flag = c.pe_data_nx_flag;
  log_threshold = c.log_threshold;
  opt_nokaslr = c.opt_nokaslr;
  efi_spare_flag = c.efi_spare_flag;
  opt_noinitrd = c.opt_noinitrd;
  opt_nochunk = c.opt_nochunk;
  opt_novamap = c.opt_novamap;
  opt_disable_early_pci_dma = c.opt_disable_early_pci_dma;
  video_request = c.video_request;
}

// The variables are constant-initialised, so this dynamic initialiser sees their load values.
const efi_vars_copy efi_vars_at_load = efi_vars_save();
