// Shared by the files of the firmware model: installing each concern's
// services into the tables and resetting its state.
#pragma once
#include "tests/host/efi/sim_firmware.h"

void sim_memory_init(sim_firmware& sim);
void sim_protocols_init(sim_firmware& sim);
void sim_files_init(sim_firmware& sim);
void sim_variables_init(sim_firmware& sim);
// Hands back the arena's pages to the host (contents become zero).
void sim_memory_finish(sim_firmware& sim);
// Bumps the map key: every allocation or release changes the map.
void sim_map_changed(sim_firmware& sim);
std::string sim_guid_text(const EFI_GUID& guid);
bool sim_guid_equal(const EFI_GUID& a, const EFI_GUID& b);
