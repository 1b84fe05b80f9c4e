// EFI_RNG_PROTOCOL for the simulated firmware: GetRNG answers per algorithm
// and records every call with the bytes it filled.
#pragma once
#include <cstdint>
#include <vector>

#include "tests/host/efi/sim_firmware.h"

enum class sim_rng_algorithm { standard, raw, other };  // standard: no algorithm given

struct sim_rng_call {
  sim_rng_algorithm algorithm;
  UINTN length;
  std::vector<uint8_t> filled;  // empty when the call failed
};

struct sim_rng {
  EFI_RNG_PROTOCOL protocol;  // first: the instance the firmware hands out
  EFI_STATUS standard_status;
  EFI_STATUS raw_status;
  EFI_STATUS other_status;
  uint8_t next_byte;  // the bytes handed out count up from here
  std::vector<sim_rng_call> calls;
};

// Installs the protocol on a new handle; RAW and the default algorithm work,
// others answer EFI_UNSUPPORTED (as virtio-rng under EDK2).
void sim_rng_install(sim_firmware& sim, sim_rng& rng);
