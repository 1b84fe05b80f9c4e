/*
 * Defines the stub's shared option flags, log threshold, runtime mapping base and system table
 * pointer, with start values that hold until other code writes them.
 */
#include "efi_stub/efi_vars.h"

VOREK_EFI_DATA EFI_SYSTEM_TABLE* sys_table_ptr = nullptr;
uint64_t runtime_virt_base = runtime_virt_base_default;
VOREK_EFI_DATA uint8_t pe_data_nx_flag = 0;
int32_t log_threshold = log_threshold_default;
uint8_t opt_nokaslr = 1;
VOREK_EFI_DATA uint8_t efi_spare_flag = 0;
VOREK_EFI_DATA uint8_t opt_noinitrd = 0;
VOREK_EFI_DATA uint8_t opt_nochunk = 0;
VOREK_EFI_DATA uint8_t opt_novamap = 0;
VOREK_EFI_DATA uint8_t opt_disable_early_pci_dma = 0;
VOREK_EFI_DATA video_request_record video_request = {};
