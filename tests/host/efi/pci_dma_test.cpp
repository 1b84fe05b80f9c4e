/*
 * Checks how PCI bus mastering is stopped before the kernel takes over, using simulated devices
 * that record config writes and a firmware that logs its calls. `stop_bridge_dma` returns nothing,
 * so the tests judge it by disconnected handles, command register writes, console text and
 * leftover pool blocks. It collects the PCI handles, disconnects drivers in a first pass and
 * clears the bus master bit of bridges in a second. A failure to get the handle list ends
 * everything, while a failure at one device leaves the others to be handled.
 */
#include "efi_stub/pci_dma.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "tests/host/efi/efi_fixture.h"
#include "tests/host/efi/sim_pci.h"

namespace {

using pci_dma_test = efi_test;

// PCI class codes with the base class in the high byte and the subclass in the low byte. The two
// display codes share base class 0x03, so exempting VGA needs the subclass as well.
constexpr uint16_t vga = 0x0300, other_display = 0x0380, bridge = 0x0604, network = 0x0200;
const std::string write_failed = "EFI stub: ERROR: Failed to disable PCI busmastering\r\n";
const std::string locate_failed = "EFI stub: ERROR: Failed to locate PCI I/O handles'\r\n";

// Returns the values written to a device in order, and checks on the way that each write went to
// offset 0x04, the PCI command register. Writes the simulation made fail are not among them.
std::vector<uint16_t> command_writes(const sim_pci_device& d) {
  std::vector<uint16_t> values;
  for (const sim_pci_config_write& w : d.writes) {
    EXPECT_EQ(w.offset, 0x04u);
    values.push_back(w.value);
  }
  return values;
}

// Drivers leave every device off bus 0 except VGA controllers, then bridges stop mastering.
TEST_F(pci_dma_test, PassesInOrder) {
  // The bus decides about disconnecting and the class about writing, independently of each other.
  // Bus mastering is bit 2 of the command register: 0x0007 becomes 0x0003 and 0x0407 becomes
  // 0x0403, with the other bits kept. A bridge at 0x0003 has the bit clear already and gets no
  // write.
  struct device_case {
    const char* label;
    UINTN bus;
    uint16_t class_code, command;
    bool disconnected;
    std::vector<uint16_t> writes;
  } cases[] = {
      {"device on bus 0", 0, network, 0x0007, false, {}},
      {"VGA behind a bridge", 1, vga, 0x0007, false, {}},
      {"other display behind a bridge", 1, other_display, 0x0007, true, {}},
      {"bridge on bus 0", 0, bridge, 0x0007, false, {0x0003}},
      {"bridge on bus 1, bus master clear", 1, bridge, 0x0003, true, {}},
      {"bridge on bus 2", 2, bridge, 0x0407, true, {0x0403}},
      {"device on bus 2", 2, network, 0x0006, true, {}},
  };
  std::deque<sim_pci_device> devices(std::size(cases));
  for (size_t i = 0; i < devices.size(); ++i)
    sim_pci_install(sim, devices[i], cases[i].bus, cases[i].class_code, cases[i].command);

  stop_bridge_dma();
  std::vector<EFI_HANDLE> expected;
  for (size_t i = 0; i < devices.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    // Filled in the order of installation, because the comparison below also checks the order of
    // the disconnections.
    if (cases[i].disconnected) expected.push_back(devices[i].handle);
    EXPECT_EQ(command_writes(devices[i]), cases[i].writes);
  }
  EXPECT_EQ(sim_disconnected(sim), expected);
  // Every disconnection comes before the first command write.
  const auto& log = sim.call_log;
  // A reverse iterator finds the last disconnection. rend() minus it, minus 1, turns it into a
  // forward index: in a log of 10 calls with the last one at index 6, the distance to rend() is 7,
  // and 7 - 1 = 6.
  const auto last_disconnect = std::find(log.rbegin(), log.rend(), sim_service::disconnect_controller);
  const auto first_write = std::find(log.begin(), log.end(), sim_service::pci_write);
  // Without this stop, a log with no write at all would satisfy the comparison below, as end()
  // lies behind everything.
  ASSERT_NE(first_write, log.end());
  EXPECT_LT(log.rend() - last_disconnect - 1, first_write - log.begin());
  // The handle list is fetched once and freed; nothing printed.
  EXPECT_EQ(sim_calls(sim, sim_service::locate_handle), 2u);
  EXPECT_EQ(sim_calls(sim, sim_service::allocate_pool), 1u);
  ASSERT_EQ(sim.pool.size(), 1u);
  EXPECT_EQ(sim.pool[0].type, EfiLoaderData);
  EXPECT_EQ(sim.pool[0].size, std::size(cases) * sizeof(EFI_HANDLE));
  EXPECT_EQ(sim_live_pool_blocks(sim), 0u);
  EXPECT_TRUE(sim.console_calls.empty());
}

// Without a complete handle list no device may be touched. Having no PCI handles is normal and
// stays silent. A size probe that succeeds also ends quietly, since a probe with no buffer has to
// answer EFI_BUFFER_TOO_SMALL when there are handles to fetch.
TEST_F(pci_dma_test, HandleListFailures) {
  struct {
    const char* label;
    bool devices;
    // sim_service::count stands for no injected failure. Otherwise the call numbered `nth` of this
    // service answers `status`.
    sim_service service;
    unsigned nth;
    EFI_STATUS status;
    std::string message;
    // Counts attempts, so an allocation that fails is 1 as well.
    unsigned allocations;
  } cases[] = {
      {"no PCI handles", false, sim_service::count, 0, 0, "", 0},
      {"probe answers success", true, sim_service::locate_handle, 1, EFI_SUCCESS, "", 0},
      {"probe fails", true, sim_service::locate_handle, 1, EFI_DEVICE_ERROR, locate_failed, 0},
      {"allocation fails", true, sim_service::allocate_pool, 1, EFI_OUT_OF_RESOURCES,
       "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\r\n", 1},
      {"second LocateHandle fails", true, sim_service::locate_handle, 2, EFI_DEVICE_ERROR, locate_failed, 1},
  };
  log_threshold = log_threshold_quiet;  // error-level messages still show, lower levels would not
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sim_init(sim);
    sim_pci_device d;
    if (c.devices) sim_pci_install(sim, d, 1, bridge, 0x0007);
    if (c.service != sim_service::count) sim_fail_nth(sim, c.service, c.status, c.nth);
    stop_bridge_dma();
    EXPECT_EQ(sim_console_bytes(sim), c.message);
    EXPECT_EQ(sim_calls(sim, sim_service::allocate_pool), c.allocations);
    // When the second LocateHandle fails the buffer already exists and has to be freed on that
    // path too.
    EXPECT_EQ(sim_live_pool_blocks(sim), 0u);
    EXPECT_TRUE(sim_disconnected(sim).empty());
    if (c.devices) {
      EXPECT_TRUE(d.writes.empty());
    }
  }
}

// Failures of one device are silent and skip only that step for it.
TEST_F(pci_dma_test, PerDeviceFailures) {
  // Without a location the bus is unknown, so the device is not disconnected, but the second pass
  // still clears its bit. Without a class neither step can be decided. A failed command read
  // prevents just the write, as there is no value to modify. Of these failures only the write
  // prints a message.
  struct {
    const char* label;
    EFI_STATUS location_status;
    // Config space offsets whose reads fail: 0x0A holds the class code and 0x04 the command
    // register.
    std::vector<uint32_t> failing_reads;
    EFI_STATUS write_status;
    bool disconnected;
    std::vector<uint16_t> writes;
    std::string message;
  } cases[] = {
      {"location fails", EFI_DEVICE_ERROR, {}, EFI_SUCCESS, false, {0x0003}, ""},
      {"class read fails", EFI_SUCCESS, {0x0A}, EFI_SUCCESS, false, {}, ""},
      {"command read fails", EFI_SUCCESS, {0x04}, EFI_SUCCESS, true, {}, ""},
      {"write fails", EFI_SUCCESS, {}, EFI_DEVICE_ERROR, true, {}, write_failed},
  };
  log_threshold = log_threshold_quiet;  // error-level messages still show, lower levels would not
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sim_init(sim);
    sim_pci_device d, next;
    sim_pci_install(sim, d, 3, bridge, 0x0007);
    // A second bridge behind the failing one shows that the loops go on: it is disconnected in
    // each case and its command goes from 0x0005 to 0x0001.
    sim_pci_install(sim, next, 4, bridge, 0x0005);
    d.location_status = c.location_status;
    d.failing_reads = c.failing_reads;
    d.write_status = c.write_status;
    stop_bridge_dma();
    std::vector<EFI_HANDLE> disconnected = {next.handle};
    // Put in front because the failing device was installed first.
    if (c.disconnected) disconnected.insert(disconnected.begin(), d.handle);
    EXPECT_EQ(sim_disconnected(sim), disconnected);
    EXPECT_EQ(command_writes(d), c.writes);
    EXPECT_EQ(command_writes(next), std::vector<uint16_t>{0x0001});
    EXPECT_EQ(sim_console_bytes(sim), c.message);
    EXPECT_EQ(sim_live_pool_blocks(sim), 0u);
  }
}

TEST_F(pci_dma_test, WriteFailureReportedPerBridge) {
  sim_pci_device a, b;
  sim_pci_install(sim, a, 0, bridge, 0x0007);
  // Bus mastering is the only bit set here, so the value to write is 0, and that write must still
  // be attempted.
  sim_pci_install(sim, b, 1, bridge, 0x0004);
  sim_fail(sim, sim_service::pci_write, EFI_DEVICE_ERROR);
  stop_bridge_dma();
  EXPECT_EQ(sim_calls(sim, sim_service::pci_write), 2u);
  // One message for each failed bridge: the first failure neither ends the pass nor silences the
  // second.
  EXPECT_EQ(sim_console_bytes(sim), write_failed + write_failed);
}

// A handle whose protocol lookup fails, or gives no instance, is passed over in both passes.
TEST_F(pci_dma_test, HandlesWithoutAnInstance) {
  sim_pci_device a, b;
  sim_pci_install(sim, a, 1, bridge, 0x0007);
  sim_pci_install(sim, b, 1, bridge, 0x0007);
  // Static because the replacement below has to be a plain function pointer, and a lambda converts
  // to one only if it captures nothing.
  static EFI_HANDLE null_instance_handle;
  null_instance_handle = a.handle;
  static EFI_HANDLE_PROTOCOL firmware_handle_protocol;
  firmware_handle_protocol = sim.boot_services.HandleProtocol;
  sim.boot_services.HandleProtocol = [](EFI_HANDLE handle, const EFI_GUID* guid, void** interface) -> EFI_STATUS {
    const EFI_STATUS status = firmware_handle_protocol(handle, guid, interface);
    // Success with a null instance: the status alone does not tell whether there is a device to
    // use.
    if (handle == null_instance_handle) *interface = nullptr;
    return status;
  };
  stop_bridge_dma();
  EXPECT_EQ(sim_disconnected(sim), std::vector<EFI_HANDLE>{b.handle});
  EXPECT_TRUE(a.writes.empty());
  EXPECT_EQ(command_writes(b), std::vector<uint16_t>{0x0003});

  sim_init(sim);
  sim_pci_install(sim, a, 1, bridge, 0x0007);
  sim_pci_install(sim, b, 2, bridge, 0x0007);
  // Each pass looks up the protocol itself. The first lookup fails, so this bridge is not
  // disconnected, but the lookup in the second pass succeeds and its bus master bit is still
  // cleared.
  sim_fail_nth(sim, sim_service::handle_protocol, EFI_DEVICE_ERROR, 1);  // a, first pass
  stop_bridge_dma();
  EXPECT_EQ(sim_disconnected(sim), std::vector<EFI_HANDLE>{b.handle});
  EXPECT_EQ(command_writes(a), std::vector<uint16_t>{0x0003});
  EXPECT_TRUE(sim.console_calls.empty());
}

}  // namespace
