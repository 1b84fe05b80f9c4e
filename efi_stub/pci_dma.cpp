#include "efi_stub/pci_dma.h"

#include "efi_stub/console.h"
#include "efi_stub/efi_types.h"
#include "efi_stub/efi_vars.h"
#include "efi_stub/protocols.h"

namespace {

constexpr uint32_t pci_command = 0x04;
constexpr uint32_t pci_class_code = 0x0A;  // sub-class, then base class
constexpr uint16_t pci_command_bus_master = 0x0004;
// The 16-bit read at 0x0A is little-endian, so the base class is the high byte: 0x0300 is base
// class 0x03, sub-class 0x00. A display controller of another sub-class does not match.
constexpr uint16_t pci_class_vga = 0x0300;
constexpr uint16_t pci_class_bridge = 0x0604;

EFI_PCI_IO_PROTOCOL* pci_io_of(EFI_HANDLE handle) {
  void* interface = nullptr;
  if (handle_protocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, &interface) != EFI_SUCCESS) return nullptr;
  return static_cast<EFI_PCI_IO_PROTOCOL*>(interface);
}

bool read_config16(EFI_PCI_IO_PROTOCOL* pci, uint32_t offset, uint16_t* value) {
  return pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, value) == EFI_SUCCESS;
}

// Disconnects the drivers of every device off bus 0 but VGA controllers.
void disconnect_devices(EFI_HANDLE* handles, UINTN count) {
  for (UINTN i = 0; i < count; ++i) {
    EFI_PCI_IO_PROTOCOL* pci = pci_io_of(handles[i]);
    if (!pci) continue;
    UINTN segment, bus, device, function;
    if (pci->GetLocation(pci, &segment, &bus, &device, &function) != EFI_SUCCESS || bus == 0) continue;
    uint16_t class_code;
    if (!read_config16(pci, pci_class_code, &class_code) || class_code == pci_class_vga) continue;
    // Null driver and child arguments detach all drivers of the handle. The status is dropped, so
    // one refusal does not end the pass.
    sys_table_ptr->BootServices->DisconnectController(handles[i], nullptr, nullptr);
  }
}

// Clears bus-master enable on every PCI-to-PCI bridge, bus 0 included.
void clear_bridge_bus_master(EFI_HANDLE* handles, UINTN count) {
  for (UINTN i = 0; i < count; ++i) {
    EFI_PCI_IO_PROTOCOL* pci = pci_io_of(handles[i]);
    if (!pci) continue;
    uint16_t class_code, command;
    if (!read_config16(pci, pci_class_code, &class_code) || class_code != pci_class_bridge) continue;
    if (!read_config16(pci, pci_command, &command) || !(command & pci_command_bus_master)) continue;
    // The other command bits go back as read: 0x0007 becomes 0x0003, which leaves I/O and memory
    // decoding on.
    command &= static_cast<uint16_t>(~pci_command_bus_master);
    if (pci->Pci.Write(pci, EfiPciIoWidthUint16, pci_command, 1, &command) != EFI_SUCCESS)
      log_message(EFI_LOG_ERROR "ERROR: Failed to disable PCI busmastering\n");
  }
}

}  // namespace

void stop_bridge_dma() {
  EFI_BOOT_SERVICES* boot = sys_table_ptr->BootServices;
  UINTN size = 0;
  EFI_STATUS status = boot->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, nullptr);
  if (status == EFI_SUCCESS || status == EFI_NOT_FOUND) return;
  if (status != EFI_BUFFER_TOO_SMALL) {
    log_message(EFI_LOG_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
    return;
  }
  void* pci_handle = nullptr;
  if (allocate_pool(EfiLoaderData, size, &pci_handle) != EFI_SUCCESS) {
    log_message(EFI_LOG_ERROR "ERROR: Failed to allocate memory for 'pci_handle'\n");
    return;
  }
  auto* handles = static_cast<EFI_HANDLE*>(pci_handle);
  if (boot->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, handles) != EFI_SUCCESS) {
    log_message(EFI_LOG_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
    boot->FreePool(pci_handle);
    return;
  }
  const UINTN count = size / sizeof(EFI_HANDLE);
  disconnect_devices(handles, count);
  clear_bridge_bus_master(handles, count);
  boot->FreePool(pci_handle);
}
