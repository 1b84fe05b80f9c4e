/*
 * Simulates a PCI device's EFI_PCI_IO_PROTOCOL in memory. sim_pci_install resets a caller-owned
 * device, fills in the function pointers and publishes the protocol on a new handle. Configuration
 * reads and writes then meet in config_access, which works on the device's config bytes, while
 * GetLocation answers from its stored numbers. Each service asks sim_count_call first, so an
 * answer injected there wins over the device's own failure settings.
 */
#include "tests/host/efi/sim_pci.h"

#include <cstring>

namespace {

EFI_STATUS config_access(EFI_PCI_IO_PROTOCOL* self, sim_service service, EFI_PCI_IO_PROTOCOL_WIDTH width,
                         UINT32 offset, UINTN count, void* buffer) {
  EFI_STATUS status;
  // The cast holds only while protocol is the first member of sim_pci_device.
  auto* device = reinterpret_cast<sim_pci_device*>(self);
  if (sim_count_call(service, status)) return status;
  // The width is a power of two: EfiPciIoWidthUint16 is 1, giving a unit of 2 bytes, so a single
  // access at 0xFE ends exactly at 256 and passes.
  const UINTN unit = UINTN{1} << width;
  if (width > EfiPciIoWidthUint64 || !buffer || offset % unit || offset + unit * count > sizeof device->config)
    return EFI_INVALID_PARAMETER;
  if (service == sim_service::pci_read) {
    // One failing offset anywhere in the range fails the whole read, before buffer is touched.
    for (uint32_t failing : device->failing_reads)
      if (failing >= offset && failing < offset + unit * count) return EFI_DEVICE_ERROR;
    std::memcpy(buffer, device->config + offset, unit * count);
    return EFI_SUCCESS;
  }
  if (device->write_status != EFI_SUCCESS) return device->write_status;
  std::memcpy(device->config + offset, buffer, unit * count);
  // Only single 16-bit writes are logged; other widths and counts change config without leaving an
  // entry.
  if (width == EfiPciIoWidthUint16 && count == 1) device->writes.push_back({offset, sim_pci_config16(*device, offset)});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI sim_pci_read(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count,
                               void* buffer) {
  return config_access(self, sim_service::pci_read, width, offset, count, buffer);
}

EFI_STATUS EFIAPI sim_pci_write(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count,
                                void* buffer) {
  return config_access(self, sim_service::pci_write, width, offset, count, buffer);
}

EFI_STATUS EFIAPI sim_pci_get_location(EFI_PCI_IO_PROTOCOL* self, UINTN* segment, UINTN* bus, UINTN* device_number,
                                       UINTN* function) {
  EFI_STATUS status;
  auto* device = reinterpret_cast<sim_pci_device*>(self);
  if (sim_count_call(sim_service::pci_get_location, status)) return status;
  if (device->location_status != EFI_SUCCESS) return device->location_status;
  if (!segment || !bus || !device_number || !function) return EFI_INVALID_PARAMETER;
  *segment = device->segment;
  *bus = device->bus;
  *device_number = device->device;
  *function = device->function;
  return EFI_SUCCESS;
}

}  // namespace

void sim_pci_install(sim_firmware& sim, sim_pci_device& device, UINTN bus, uint16_t class_code, uint16_t command) {
  device.protocol = {};
  device.protocol.Pci.Read = sim_pci_read;
  device.protocol.Pci.Write = sim_pci_write;
  device.protocol.GetLocation = sim_pci_get_location;
  device.segment = 0;
  device.bus = bus;
  device.device = 2;
  device.function = 0;
  // Registers not set below read as all ones.
  std::memset(device.config, 0xFF, sizeof device.config);
  device.config[0x04] = command & 0xFF;
  device.config[0x05] = command >> 8;
  device.config[0x0A] = class_code & 0xFF;
  device.config[0x0B] = class_code >> 8;
  device.location_status = EFI_SUCCESS;
  device.failing_reads.clear();
  device.write_status = EFI_SUCCESS;
  device.writes.clear();
  device.handle = sim_new_handle(sim);
  sim_install_protocol(sim, device.handle, EFI_PCI_IO_PROTOCOL_GUID, &device.protocol);
}

// Little-endian, like the bytes stored by sim_pci_install; offset + 1 must stay inside config,
// since nothing checks it here.
uint16_t sim_pci_config16(const sim_pci_device& device, uint32_t offset) {
  return static_cast<uint16_t>(device.config[offset] | device.config[offset + 1] << 8);
}
