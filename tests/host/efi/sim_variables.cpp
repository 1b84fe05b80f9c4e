// Firmware model: the variable store and the runtime services.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/host/efi/sim_firmware.h"
#include "tests/host/efi/sim_internal.h"

namespace {

// Looks a variable up by name and vendor together and follows the UEFI size convention: *size goes
// in as the buffer's capacity and comes out as the data's length, both on success and when the
// buffer is too small.
EFI_STATUS get_variable(const CHAR16* name, const EFI_GUID* vendor, UINT32* attributes, UINTN* size, void* data) {
  if (!name || !vendor || !size) return EFI_INVALID_PARAMETER;
  for (const sim_variable& variable : sim_active->variables) {
    if (variable.name != name || !sim_guid_equal(variable.vendor, *vendor)) continue;
    // Set before the size check, so a caller that only probes for the size learns the attributes
    // too.
    if (attributes) *attributes = variable.attributes;
    if (*size < variable.data.size()) {
      *size = variable.data.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    // Reached only when *size claims enough room, so a null buffer is an error here; an empty
    // variable needs no buffer and succeeds.
    if (!data && !variable.data.empty()) return EFI_INVALID_PARAMETER;
    if (!variable.data.empty()) std::memcpy(data, variable.data.data(), variable.data.size());
    *size = variable.data.size();
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI sim_get_variable(const CHAR16* name, const EFI_GUID* vendor, UINT32* attributes, UINTN* size,
                                   void* data) {
  EFI_STATUS status;
  // Saved now because get_variable may overwrite *size, and the log should show what the caller
  // offered.
  const UINTN size_in = size ? *size : 0;
  if (!sim_count_call(sim_service::get_variable, status)) status = get_variable(name, vendor, attributes, size, data);
  sim_active->variable_reads.push_back(
      {name ? std::u16string(name) : u"", vendor ? *vendor : EFI_GUID{}, attributes != nullptr, size_in, status});
  return status;
}

// Accepted once, after the exit from boot services; a second call is refused.
EFI_STATUS EFIAPI sim_set_virtual_address_map(UINTN map_size, UINTN desc_size, UINT32 version,
                                              EFI_MEMORY_DESCRIPTOR* map) {
  sim_firmware& sim = *sim_active;
  EFI_STATUS status;
  sim_vamap_call call = {map_size, desc_size, version, {}, EFI_SUCCESS};
  if (map) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(map);
    // The map is copied before any validation, so refused calls can be inspected too; map must
    // really hold map_size bytes.
    call.map.assign(bytes, bytes + map_size);
  }
  if (!sim_count_call(sim_service::set_virtual_address_map, status)) {
    // The state is checked before the arguments, so a call made too early or a second time gets
    // EFI_UNSUPPORTED even with a bad map.
    if (!sim.boot_services_left || sim.virtual_mode)
      status = EFI_UNSUPPORTED;
    else if (!map || desc_size < sizeof(EFI_MEMORY_DESCRIPTOR) || map_size % desc_size != 0)
      status = EFI_INVALID_PARAMETER;
    else
      status = EFI_SUCCESS;
  }
  // Set only on success, so a refused call can be tried again.
  if (status == EFI_SUCCESS) sim.virtual_mode = true;
  call.status = status;
  sim.vamap_calls.push_back(call);
  return status;
}

}  // namespace

// Empties the store and its logs and connects the runtime services to the system table. It does
// not touch boot_services_left, on which SetVirtualAddressMap also depends.
void sim_variables_init(sim_firmware& sim) {
  sim.runtime_services = {};
  EFI_RUNTIME_SERVICES& rt = sim.runtime_services;
  rt.Hdr.Signature = 0x56524553544e5552;  // "RUNTSERV"
  rt.Hdr.HeaderSize = sizeof rt;
  rt.GetVariable = sim_get_variable;
  rt.SetVirtualAddressMap = sim_set_virtual_address_map;
  sim.system_table.RuntimeServices = &rt;
  sim.variables.clear();
  sim.variable_reads.clear();
  sim.vamap_calls.clear();
  sim.virtual_mode = false;
}

void sim_set_variable(sim_firmware& sim, const std::u16string& name, const EFI_GUID& vendor, uint32_t attributes,
                      const std::vector<uint8_t>& data) {
  // An existing pair of name and vendor is updated in place, which keeps pairs unique, as
  // get_variable stops at its first match. Empty data stores an empty variable; it does not delete
  // one.
  for (sim_variable& variable : sim.variables) {
    if (variable.name == name && sim_guid_equal(variable.vendor, vendor)) {
      variable.attributes = attributes;
      variable.data = data;
      return;
    }
  }
  sim.variables.push_back({name, vendor, attributes, data});
}
