#include "efi_stub/efi_vars.h"

efi_data EFI_SYSTEM_TABLE* sys_table_ptr = nullptr;
uint64_t runtime_virt_base = runtime_virt_base_default;
efi_data uint8_t pe_data_nx_flag = 0;
int32_t log_threshold = log_threshold_default;
uint8_t opt_nokaslr = 1;
efi_data uint8_t efi_spare_flag = 0;
efi_data uint8_t opt_noinitrd = 0;
efi_data uint8_t opt_nochunk = 0;
efi_data uint8_t opt_novamap = 0;
efi_data uint8_t opt_disable_early_pci_dma = 0;
efi_data video_request_record video_request = {};
