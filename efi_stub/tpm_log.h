// The TPM event log copied into a configuration table for the kernel.
#pragma once
#include <cstdint>

// Bytes of one crypto-agile event, judged against the log's header event; 0 when malformed.
uint32_t tcg2_entry_size(const uint8_t* entry, const uint8_t* header);
void publish_tpm_event_log();
