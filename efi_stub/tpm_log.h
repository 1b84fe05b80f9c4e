// The TPM event log copied into a configuration table for the kernel.
#pragma once
#include <cstddef>
#include <cstdint>

#include "efi_stub/efi_types.h"

// Shared with the kernel, little-endian and packed: the log bytes follow the
// head, then three zero bytes.
struct __attribute__((packed)) tpm_event_log_table {
  uint32_t size;               // bytes of the log
  uint32_t final_events_size;  // bytes of the final events present when the table was built
  uint8_t format;              // EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 or _TCG_2
  uint8_t log[];
};
static_assert(offsetof(tpm_event_log_table, final_events_size) == 4 && offsetof(tpm_event_log_table, format) == 8);
static_assert(offsetof(tpm_event_log_table, log) == 9);

constexpr EFI_GUID tpm_event_log_table_guid = {
    0xB7799CB0, 0xECA2, 0x4943, {0x96, 0x67, 0x1F, 0xAE, 0x07, 0xB7, 0x47, 0xFA}};
// Bytes allocated beyond the log: the head and three zero bytes.
inline constexpr uint32_t tpm_event_log_table_overhead = 12;

// Bytes of one crypto-agile event, judged against the log's header event; 0 when malformed.
uint64_t tcg2_entry_size(const uint8_t* entry, const uint8_t* header);
void publish_tpm_event_log();
