// PCI I/O handles for the simulated firmware: a location and a configuration
// space whose 16-bit reads and writes can fail per device.
#pragma once
#include <cstdint>
#include <vector>

#include "tests/host/efi/sim_firmware.h"

struct sim_pci_config_write {
  uint32_t offset;
  uint16_t value;
};

struct sim_pci_device {
  EFI_PCI_IO_PROTOCOL protocol;  // first: the instance the firmware hands out
  EFI_HANDLE handle;
  UINTN segment, bus, device, function;
  uint8_t config[256];
  EFI_STATUS location_status;
  std::vector<uint32_t> failing_reads;  // configuration offsets whose reads fail
  EFI_STATUS write_status;
  std::vector<sim_pci_config_write> writes;  // successful writes, in order
};

// A device of class_code (base class << 8 | sub-class) with its command register on bus.
void sim_pci_install(sim_firmware& sim, sim_pci_device& device, UINTN bus, uint16_t class_code, uint16_t command);
uint16_t sim_pci_config16(const sim_pci_device& device, uint32_t offset);
