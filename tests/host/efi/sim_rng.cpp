/*
 * Simulates a random number generator whose output is predictable. sim_rng_install resets a
 * caller-owned sim_rng and publishes it on a new handle; GetRNG then sorts the request by
 * algorithm, logs it and answers with that algorithm's status or with counting bytes.
 */
#include "tests/host/efi/sim_rng.h"

#include <cstring>

namespace {

EFI_STATUS EFIAPI sim_rng_get_rng(EFI_RNG_PROTOCOL* self, const EFI_GUID* algorithm, UINTN length, UINT8* value) {
  EFI_STATUS status;
  auto* rng = reinterpret_cast<sim_rng*>(self);
  sim_rng_algorithm kind = sim_rng_algorithm::standard;
  if (algorithm)
    kind = std::memcmp(algorithm, &EFI_RNG_ALGORITHM_RAW, sizeof *algorithm) == 0 ? sim_rng_algorithm::raw
                                                                                 : sim_rng_algorithm::other;
  // Logged before anything can fail, so refused calls appear too, with filled left empty.
  rng->calls.push_back({kind, length, {}});
  if (sim_count_call(sim_service::rng_get_rng, status)) return status;
  status = kind == sim_rng_algorithm::standard ? rng->standard_status
           : kind == sim_rng_algorithm::raw    ? rng->raw_status
                                               : rng->other_status;
  if (status != EFI_SUCCESS) return status;
  if (!value || length == 0) return EFI_INVALID_PARAMETER;
  // The counter carries on between calls: 4 bytes give 0x41 to 0x44 and the next request starts at
  // 0x45. It wraps after 0xFF.
  for (UINTN i = 0; i < length; ++i) value[i] = rng->next_byte++;
  rng->calls.back().filled.assign(value, value + length);
  return EFI_SUCCESS;
}

}  // namespace

void sim_rng_install(sim_firmware& sim, sim_rng& rng) {
  rng.protocol = {};
  rng.protocol.GetRNG = sim_rng_get_rng;
  rng.standard_status = EFI_SUCCESS;
  rng.raw_status = EFI_SUCCESS;
  rng.other_status = EFI_UNSUPPORTED;
  rng.next_byte = 0x41;
  rng.calls.clear();
  sim_install_protocol(sim, sim_new_handle(sim), EFI_RNG_PROTOCOL_GUID, &rng.protocol);
}
