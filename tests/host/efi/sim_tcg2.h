// EFI_TCG2_PROTOCOL for the simulated firmware: GetEventLog serves a log per
// format, and builders for logs and the final-events table in the TCG layouts.
// Logs live in model memory below 4 GiB, so their 32-bit addresses are real.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tests/host/efi/sim_firmware.h"

using sim_bytes = std::vector<uint8_t>;

// TPM algorithm numbers and their digest sizes.
inline constexpr uint16_t tpm_alg_sha1 = 0x0004, tpm_alg_sha256 = 0x000B, tpm_alg_sha384 = 0x000C,
                          tpm_alg_sha512 = 0x000D, tpm_alg_sm3_256 = 0x0012;
struct tcg_algorithm {
  uint16_t id;
  uint16_t digest_size;
};
inline const std::vector<tcg_algorithm> tcg_sha1_sha256 = {{tpm_alg_sha1, 20}, {tpm_alg_sha256, 32}};

inline constexpr uint32_t ev_no_action = 3, ev_separator = 4, ev_efi_action = 0x80000007;

// The header event of a crypto-agile log: a TCG_PCR_EVENT carrying "Spec ID Event03".
sim_bytes tcg_spec_id_event(const std::vector<tcg_algorithm>& algorithms);
// A TCG_PCR_EVENT2 with one digest per algorithm (digest bytes filled with a pattern).
sim_bytes tcg_event2(uint32_t pcr, uint32_t type, const std::vector<tcg_algorithm>& digests, const std::string& data);
// A TCG_PCR_EVENT (SHA-1) of a 1.2 log.
sim_bytes tcg_event1(uint32_t pcr, uint32_t type, const std::string& data);
// Events laid end to end, and the offset at which the last one starts.
sim_bytes tcg_concat(const std::vector<sim_bytes>& events, uint32_t* last_offset = nullptr);

// A copy of bytes in model memory below 4 GiB; returns its address.
uint64_t sim_low_copy(const sim_bytes& bytes);
void* sim_low_pointer(uint64_t address);

// EFI_TCG2_FINAL_EVENTS_TABLE: Version 1, NumberOfEvents as given, the events' bytes.
uint64_t sim_final_events_table(uint64_t number_of_events, const sim_bytes& events);

struct sim_tcg2_answer {
  EFI_STATUS status;
  uint64_t location;    // EventLogLocation
  uint64_t last_entry;  // EventLogLastEntry
  BOOLEAN truncated;
};

struct sim_tcg2 {
  EFI_TCG2_PROTOCOL protocol;   // first: the instance the firmware hands out
  sim_tcg2_answer answers[3];   // by format: [1] TCG 1.2, [2] crypto-agile
  std::vector<uint32_t> asked;  // formats of the GetEventLog calls, in order
};

// Installs the protocol; both formats answer EFI_SUCCESS with no log until served.
void sim_tcg2_install(sim_firmware& sim, sim_tcg2& tcg2);
// Serves log in format, its last entry at last_offset; returns the log's address.
uint64_t sim_tcg2_serve(sim_tcg2& tcg2, uint32_t format, const sim_bytes& log, uint32_t last_offset);
