// The device tree handed to the kernel and the exit from boot services, on the
// firmware model; every tree is read back with Debian's libfdt and dtc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "efi_stub/fdt_handoff.h"
#include "tests/host/efi/efi_fixture.h"
#include "tests/host/efi/road_support.h"
#include "tests/host/fdt/real_libfdt.h"

namespace {

using road_test::be32_bytes;
using road_test::be32_value;
using road_test::be64_bytes;
using road_test::be64_value;
using road_test::real_prop;

constexpr uint64_t runtime_attr = uint64_t(1) << 63;
constexpr uint32_t desc_size = 48;

uint32_t tree_size(const void* fdt) { return fdt_test::be32(static_cast<const uint8_t*>(fdt) + 4); }

const char board_dts[] = R"(/dts-v1/;
/memreserve/ 0x48000000 0x100000;
/memreserve/ 0x49000000 0x2000;
/ {
  #address-cells = <1>;
  #size-cells = <1>;
  compatible = "vorek,test-board";
  memory@40000000 { device_type = "memory"; reg = <0x40000000 0x20000000>; };
  chosen { bootargs = "from the board"; stdout-path = "/uart"; };
  uart { compatible = "arm,pl011"; };
};
)";

// RAM in the arena, and the four runtime regions of the worked example
// (described, never touched) between plain regions.
std::vector<sim_region> machine_regions() {
  return {{0x40000000, 0x10000, EfiConventionalMemory, 0xF},
          {0x50000000, 0x100, EfiBootServicesData, 0xF},
          {0x8F000000, 0x200, EfiRuntimeServicesCode, runtime_attr | 0xF},
          {0x8FF53000, 3, EfiRuntimeServicesData, runtime_attr | 0xF},
          {0x8FF56000, 0xAA, EfiReservedMemoryType, 0xF},
          {0x90000000, 1, EfiMemoryMappedIO, runtime_attr},
          {0x9A1F0000, 0x230, EfiRuntimeServicesData, runtime_attr | 0xF}};
}

struct handoff_args {
  uint64_t initrd_addr = 0;
  uint64_t initrd_size = 0;
  const char* cmdline = nullptr;
  void* given = nullptr;
  uint32_t given_size = 0;
};

class Handoff : public efi_test {
 protected:
  void SetUp() override {
    efi_test::SetUp();
    sim_memory_setup(sim, machine_regions(), desc_size);
  }

  EFI_STATUS run(const handoff_args& a) {
    new_fdt = 0;
    return handoff_fdt_and_exit(sim.image_handle, &new_fdt, a.initrd_addr, a.initrd_size, a.cmdline, a.given,
                                a.given_size);
  }
  void* tree() const { return sim_phys(new_fdt); }
  // The last SetVirtualAddressMap call.
  const sim_vamap_call& vamap() const {
    static const sim_vamap_call none = {};
    return sim.vamap_calls.empty() ? none : sim.vamap_calls.back();
  }

  // The final map as the kernel finds it through "chosen".
  std::vector<EFI_MEMORY_DESCRIPTOR> final_map() const {
    const uint64_t start = be64_value(*real_prop(tree(), "/chosen", "vorek,uefi-mmap-start"));
    const uint32_t size = be32_value(*real_prop(tree(), "/chosen", "vorek,uefi-mmap-size"));
    const uint32_t stride = be32_value(*real_prop(tree(), "/chosen", "vorek,uefi-mmap-desc-size"));
    std::vector<EFI_MEMORY_DESCRIPTOR> out;
    const auto* bytes = reinterpret_cast<const uint8_t*>(uintptr_t(start));
    for (uint32_t off = 0; off < size; off += stride) {
      EFI_MEMORY_DESCRIPTOR d;
      std::memcpy(&d, bytes + off, sizeof d);
      out.push_back(d);
    }
    return out;
  }

  // No boot service after the exit that succeeded: only runtime services follow it.
  void expect_nothing_after_exit() const {
    size_t last_exit = sim.call_log.size();
    for (size_t i = 0; i < sim.call_log.size(); ++i) {
      if (sim.call_log[i] == sim_service::exit_boot_services) last_exit = i;
    }
    ASSERT_LT(last_exit, sim.call_log.size()) << "boot services were never left";
    for (size_t i = last_exit + 1; i < sim.call_log.size(); ++i) {
      EXPECT_EQ(sim.call_log[i], sim_service::set_virtual_address_map) << "call " << i << " after the exit";
    }
  }

  void expect_boot_services_kept(EFI_STATUS status) const {
    EXPECT_EQ(status, EFI_LOAD_ERROR);
    EXPECT_EQ(sim_calls(sim, sim_service::set_virtual_address_map), 0u);
    EXPECT_EQ(sim_ledger_leaks(sim), std::vector<std::string>{});
  }

  uint32_t new_fdt = 0;
};

// No given tree: an empty tree with 2-cell root, no reservations and the
// "chosen" properties in their order, read back by libfdt and dtc.
TEST_F(Handoff, EmptyTreeHoldsTheChosenTable) {
  ASSERT_EQ(run({0x48000000, 0x1000, "console=ttyAMA0 quiet"}), EFI_SUCCESS);
  expect_nothing_after_exit();
  void* fdt = tree();
  ASSERT_EQ(real::fdt_check_header(fdt), 0);
  EXPECT_EQ(real_prop(fdt, "/", "#address-cells"), be32_bytes(2));
  EXPECT_EQ(real_prop(fdt, "/", "#size-cells"), be32_bytes(2));
  EXPECT_EQ(real::fdt_num_mem_rsv(fdt), 0);

  EXPECT_FALSE(fdt_test::dtc_dts(static_cast<const uint8_t*>(fdt), tree_size(fdt)).empty()) << "dtc rejects it";
  // Written in this order; libfdt puts each new property first in its node.
  std::vector<std::string> order = {"bootargs", "vorek,initrd-start", "vorek,initrd-end",
                                    "vorek,uefi-system-table", "vorek,uefi-mmap-start", "vorek,uefi-mmap-size",
                                    "vorek,uefi-mmap-desc-size", "vorek,uefi-mmap-desc-ver"};
  std::reverse(order.begin(), order.end());
  EXPECT_EQ(road_test::real_prop_names(fdt, "/chosen"), order);

  const std::string args = "console=ttyAMA0 quiet";
  EXPECT_EQ(real_prop(fdt, "/chosen", "bootargs"), std::vector<uint8_t>(args.c_str(), args.c_str() + args.size() + 1));
  EXPECT_EQ(real_prop(fdt, "/chosen", "vorek,initrd-start"), be64_bytes(0x48000000));
  EXPECT_EQ(real_prop(fdt, "/chosen", "vorek,initrd-end"), be64_bytes(0x48001000));
  EXPECT_EQ(real_prop(fdt, "/chosen", "vorek,uefi-system-table"),
            be64_bytes(reinterpret_cast<uintptr_t>(&sim.system_table)));
  // Placeholders had their final lengths; the callback's values replaced them.
  const auto map = final_map();
  EXPECT_EQ(be32_value(*real_prop(fdt, "/chosen", "vorek,uefi-mmap-desc-size")), desc_size);
  EXPECT_EQ(be32_value(*real_prop(fdt, "/chosen", "vorek,uefi-mmap-desc-ver")), 1u);
  EXPECT_EQ(map.size(), sim_memory_map(sim).size());
  EXPECT_NE(be64_value(*real_prop(fdt, "/chosen", "vorek,uefi-mmap-start")), ~uint64_t(0));
  // Packed: no free space left in the tree.
  EXPECT_LT(tree_size(fdt), 0x1000u);
}

// A given tree: reservations gone, the rest kept; its "bootargs" stays unless
// the command line has text.
TEST_F(Handoff, GivenTreeKeepsItsNodesAndLosesItsReservations) {
  struct row {
    const char* cmdline;
    const char* bootargs;
  };
  for (const row r :
       {row{nullptr, "from the board"}, row{"", "from the board"}, row{"root=/dev/vda", "root=/dev/vda"}}) {
    SCOPED_TRACE(r.cmdline ? r.cmdline : "(null)");
    sim_finish(sim);
    sim_init(sim);
    sim_memory_setup(sim, machine_regions(), desc_size);
    fdt_test::Blob given = road_test::dtb_from_dts(board_dts);
    ASSERT_EQ(real::fdt_num_mem_rsv(given.data()), 2);
    handoff_args a;
    a.cmdline = r.cmdline;
    a.given = given.data();
    a.given_size = static_cast<uint32_t>(given.size);
    ASSERT_EQ(run(a), EFI_SUCCESS);
    void* fdt = tree();
    EXPECT_EQ(real::fdt_num_mem_rsv(fdt), 0);
    const std::string bootargs = r.bootargs;
    EXPECT_EQ(real_prop(fdt, "/chosen", "bootargs"),
              std::vector<uint8_t>(bootargs.c_str(), bootargs.c_str() + bootargs.size() + 1));
    EXPECT_EQ(real_prop(fdt, "/", "#address-cells"), be32_bytes(1));
    EXPECT_TRUE(real_prop(fdt, "/uart", "compatible"));
    EXPECT_TRUE(real_prop(fdt, "/chosen", "stdout-path"));
    EXPECT_TRUE(real_prop(fdt, "/memory@40000000", "reg"));
    EXPECT_FALSE(fdt_test::dtc_dts(static_cast<const uint8_t*>(fdt), tree_size(fdt)).empty());
  }
}

// The size the caller knows: equal or unknown (0) passes, one byte short is a
// truncated tree; a bad header is refused. Both release what they took.
TEST_F(Handoff, GivenTreeChecks) {
  fdt_test::Blob given = road_test::dtb_from_dts(board_dts);
  const uint32_t total = static_cast<uint32_t>(given.size);
  struct row {
    uint32_t size;
    bool spoil_magic;
    const char* first_message;
  };
  for (const row r : {row{total, false, nullptr}, row{0, false, nullptr},
                      row{total - 1, false, "ERROR: Truncated device tree! foo!\r\n"},
                      row{0, true, "ERROR: Device Tree header not valid!\r\n"}}) {
    SCOPED_TRACE(testing::Message() << "size " << r.size << " spoil " << r.spoil_magic);
    sim_finish(sim);
    sim_init(sim);
    sim_memory_setup(sim, machine_regions(), desc_size);
    fdt_test::Blob copy = given;
    if (r.spoil_magic) copy.data()[0] ^= 0xFF;
    handoff_args a;
    a.given = copy.data();
    a.given_size = r.size;
    const EFI_STATUS status = run(a);
    const std::string console = sim_console_bytes(sim);
    if (!r.first_message) {
      EXPECT_EQ(status, EFI_SUCCESS);
      continue;
    }
    expect_boot_services_kept(status);
    const std::string expected = std::string("EFI stub: ") + r.first_message +
                                 "EFI stub: ERROR: Unable to construct new device tree.\r\n";
    EXPECT_NE(console.find(expected), std::string::npos) << console;
    EXPECT_EQ(sim_calls(sim, sim_service::exit_boot_services), 0u);
  }
}

// RAM-disk properties only for a size; the end is a 64-bit sum.
TEST_F(Handoff, InitrdProperties) {
  ASSERT_EQ(run({0x48000000, 0, "x"}), EFI_SUCCESS);
  EXPECT_FALSE(real_prop(tree(), "/chosen", "vorek,initrd-start"));
  EXPECT_FALSE(real_prop(tree(), "/chosen", "vorek,initrd-end"));
  sim_finish(sim);
  sim_init(sim);
  sim_memory_setup(sim, machine_regions(), desc_size);
  ASSERT_EQ(run({0xFFFFE000, 0x2000, nullptr}), EFI_SUCCESS);
  EXPECT_EQ(real_prop(tree(), "/chosen", "vorek,initrd-start"), be64_bytes(0xFFFFE000));
  EXPECT_EQ(real_prop(tree(), "/chosen", "vorek,initrd-end"), be64_bytes(0x100000000));
  EXPECT_FALSE(real_prop(tree(), "/chosen", "bootargs"));
}

// The worked example: the final map's runtime regions carry their virtual
// addresses, and SetVirtualAddressMap receives exactly their copies.
TEST_F(Handoff, RuntimeMapInstalled) {
  ASSERT_EQ(run({}), EFI_SUCCESS);
  expect_nothing_after_exit();
  std::vector<uint64_t> virt;
  for (const EFI_MEMORY_DESCRIPTOR& d : final_map()) {
    if (d.Attribute & runtime_attr) virt.push_back(d.VirtualStart);
  }
  EXPECT_EQ(virt, (std::vector<uint64_t>{0x20000000, 0x20203000, 0x20210000, 0x20220000}));
  ASSERT_EQ(sim_calls(sim, sim_service::set_virtual_address_map), 1u);
  EXPECT_EQ(vamap().map_size, 4 * desc_size);
  EXPECT_EQ(vamap().desc_size, desc_size);
  ASSERT_EQ(vamap().map.size(), 4 * desc_size);
  EFI_MEMORY_DESCRIPTOR second;
  std::memcpy(&second, vamap().map.data() + desc_size, sizeof second);
  EXPECT_EQ(second.PhysicalStart, 0x8FF53000u);
  EXPECT_EQ(second.VirtualStart, 0x20203000u);
}

// The variants after the exit: novamap (no call, identity), one-to-one data
// flag (identity map passed), a refused map (VirtualStart 0), no runtime
// region at all (a call of size 0).
TEST_F(Handoff, AfterTheExit) {
  struct row {
    const char* name;
    uint8_t novamap, nx;
    bool svam_fails, no_runtime;
    unsigned svam_calls;
    int virt;  // 0: zero, 1: physical
  };
  for (const row r : {row{"novamap", 1, 0, false, false, 0, 1}, row{"nx", 0, 1, false, false, 1, 1},
                      row{"refused", 0, 0, true, false, 1, 0}, row{"none", 0, 0, false, true, 1, 1}}) {
    SCOPED_TRACE(r.name);
    sim_finish(sim);
    sim_init(sim);
    std::vector<sim_region> regions = machine_regions();
    if (r.no_runtime) regions.resize(2);
    sim_memory_setup(sim, regions, desc_size);
    opt_novamap = r.novamap;
    pe_data_nx_flag = r.nx;
    if (r.svam_fails) sim_fail(sim, sim_service::set_virtual_address_map, EFI_UNSUPPORTED);
    ASSERT_EQ(run({}), EFI_SUCCESS);
    expect_nothing_after_exit();
    EXPECT_EQ(sim_calls(sim, sim_service::set_virtual_address_map), r.svam_calls);
    if (r.no_runtime) {
      EXPECT_EQ(vamap().map_size, 0u);
    }
    if (r.nx) {
      EXPECT_EQ(vamap().map_size, 4 * desc_size);
    }
    unsigned runtime = 0;
    for (const EFI_MEMORY_DESCRIPTOR& d : final_map()) {
      if (!(d.Attribute & runtime_attr)) continue;
      ++runtime;
      EXPECT_EQ(d.VirtualStart, r.virt ? d.PhysicalStart : 0) << std::hex << d.PhysicalStart;
    }
    EXPECT_EQ(runtime, r.no_runtime ? 0u : 4u);
  }
}

// Between the reads: the tree is packed, the placeholders are there with their
// final lengths. Snapshot taken when leave_boot_services reads the map.
EFI_GET_MEMORY_MAP model_get_memory_map = nullptr;
uint32_t* watched_tree = nullptr;
std::vector<uint8_t> tree_at_second_read;

EFI_STATUS EFIAPI snapshot_then_read(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key, UINTN* desc, UINT32* ver) {
  if (sim_calls(*sim_active, sim_service::get_memory_map) == 1 && watched_tree && *watched_tree) {
    const auto* fdt = static_cast<const uint8_t*>(sim_phys(*watched_tree));
    tree_at_second_read.assign(fdt, fdt + fdt_test::be32(fdt + 4));
  }
  return model_get_memory_map(size, map, key, desc, ver);
}

TEST_F(Handoff, PlaceholdersBeforeTheCallback) {
  model_get_memory_map = sim.boot_services.GetMemoryMap;
  sim.boot_services.GetMemoryMap = snapshot_then_read;
  watched_tree = &new_fdt;
  tree_at_second_read.clear();
  ASSERT_EQ(run({0, 0, "x"}), EFI_SUCCESS);
  watched_tree = nullptr;
  ASSERT_FALSE(tree_at_second_read.empty());
  const void* before = tree_at_second_read.data();
  ASSERT_EQ(real::fdt_check_header(before), 0);
  EXPECT_EQ(real_prop(before, "/chosen", "vorek,uefi-mmap-start"), std::vector<uint8_t>(8, 0xFF));
  for (const char* name : {"vorek,uefi-mmap-size", "vorek,uefi-mmap-desc-size", "vorek,uefi-mmap-desc-ver"}) {
    EXPECT_EQ(real_prop(before, "/chosen", name), std::vector<uint8_t>(4, 0xFF)) << name;
  }
  // Packed before the exit: the tree's blocks end where its size says.
  EXPECT_EQ(tree_size(before), fdt_test::be32(tree_at_second_read.data() + 12) +
                                   fdt_test::be32(tree_at_second_read.data() + 32));
  // In place: the size did not change when the callback wrote the values.
  EXPECT_EQ(tree_size(tree()), tree_size(before));
}

// A stale map key: the map changed during the refused exit (a runtime region
// more); the callback runs again on the re-read map, and tree and runtime map
// describe the map that was accepted.
EFI_EXIT_BOOT_SERVICES model_exit = nullptr;

EFI_STATUS EFIAPI grow_then_exit(EFI_HANDLE image, UINTN key) {
  if (sim_active->exit_calls.empty()) {
    std::vector<sim_region> regions = machine_regions();
    regions.push_back({0xB0000000, 0x10, EfiRuntimeServicesData, runtime_attr});
    sim_memory_setup(*sim_active, regions, desc_size);  // a new map key: this exit is refused
  }
  return model_exit(image, key);
}

TEST_F(Handoff, StaleKeyRunsTheCallbackTwice) {
  model_exit = sim.boot_services.ExitBootServices;
  sim.boot_services.ExitBootServices = grow_then_exit;
  ASSERT_EQ(run({}), EFI_SUCCESS);
  ASSERT_EQ(sim.exit_calls.size(), 2u);
  EXPECT_EQ(sim.exit_calls[0].status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(sim.exit_calls[1].status, EFI_SUCCESS);
  expect_nothing_after_exit();
  const std::vector<EFI_MEMORY_DESCRIPTOR> map = final_map();
  EXPECT_EQ(map.size(), sim_memory_map(sim).size());
  EXPECT_EQ(map.back().PhysicalStart, 0xB0000000u);
  EXPECT_EQ(map.back().VirtualStart, 0x20450000u);  // after the worked example's four
  EXPECT_EQ(vamap().map_size, 5 * desc_size);
}

// The callback failing on its second run, after a stale key (the tree is
// spoilt while the first exit is refused): the exit gives up with the final
// map's buffer still held, and the hand-off releases it once, with its tree
// buffer and the runtime map.
EFI_STATUS EFIAPI spoil_tree_then_exit(EFI_HANDLE image, UINTN key) {
  if (sim_active->exit_calls.empty() && watched_tree && *watched_tree)
    static_cast<uint8_t*>(sim_phys(*watched_tree))[0] ^= 0xFF;
  return model_exit(image, key);
}

TEST_F(Handoff, CallbackFailingAfterAStaleKey) {
  model_exit = sim.boot_services.ExitBootServices;
  sim.boot_services.ExitBootServices = spoil_tree_then_exit;
  sim.exit_refuse_first = 1;
  watched_tree = &new_fdt;
  const EFI_STATUS status = run({});
  watched_tree = nullptr;
  expect_boot_services_kept(status);
  EXPECT_EQ(sim.exit_calls.size(), 1u);
  EXPECT_EQ(sim_calls(sim, sim_service::get_memory_map), 3u);  // first map, exit's map, its re-read
  EXPECT_EQ(sim_console_bytes(sim),
            "EFI stub: Exiting boot services...\r\nEFI stub: ERROR: Exit boot services failed.\r\n");
  // Both map buffers and nothing else went back to the pool, each once (the
  // model fails a second release at once).
  EXPECT_EQ(sim.pool.size(), 2u);
  EXPECT_EQ(sim_live_pool_blocks(sim), 0u);
}

// A map that grows by many runtime regions while the stub is exiting (after
// the first read): more runtime descriptors than the collection buffer holds.
// Nothing is written past it, no partial map is installed, and the kernel
// finds runtime regions without virtual addresses.
EFI_TEXT_STRING model_output_string = nullptr;
bool grow_map_on_exit_message = false;

EFI_STATUS EFIAPI output_then_grow(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, CHAR16* text) {
  const EFI_STATUS status = model_output_string(self, text);
  if (grow_map_on_exit_message && std::u16string(text).find(u"Exiting boot services") != std::u16string::npos) {
    std::vector<sim_region> regions = machine_regions();
    for (uint64_t i = 0; i < 64; ++i) {
      regions.push_back({0xA0000000 + i * 0x20000, 1, EfiRuntimeServicesData, runtime_attr});
      regions.push_back({0xA0010000 + i * 0x20000, 1, EfiReservedMemoryType, 0});
    }
    sim_memory_setup(*sim_active, regions, desc_size);
  }
  return status;
}

TEST_F(Handoff, MoreRuntimeRegionsThanTheBufferHolds) {
  model_output_string = sim.con_out.OutputString;
  sim.con_out.OutputString = output_then_grow;
  grow_map_on_exit_message = true;
  const EFI_STATUS status = run({});
  grow_map_on_exit_message = false;
  ASSERT_EQ(status, EFI_SUCCESS);
  expect_nothing_after_exit();
  EXPECT_EQ(sim_calls(sim, sim_service::set_virtual_address_map), 0u);
  unsigned runtime = 0;
  for (const EFI_MEMORY_DESCRIPTOR& d : final_map()) {
    if (!(d.Attribute & runtime_attr)) continue;
    ++runtime;
    EXPECT_EQ(d.VirtualStart, 0u) << std::hex << d.PhysicalStart;
  }
  EXPECT_EQ(runtime, 68u);
}

// A packed tree of exactly `total` bytes, a multiple of 4, made with Debian's
// libfdt: a root with one property "padding" (whose name keeps the strings
// block at 8 bytes) and, when asked, an empty "chosen".
std::vector<uint8_t> tree_of_size(uint32_t total, bool with_chosen) {
  auto build = [&](uint32_t filler) {
    std::vector<uint8_t> tree(total + 0x1000);
    const std::vector<uint8_t> bytes(filler, 0x5A);
    EXPECT_EQ(real::fdt_create(tree.data(), static_cast<int>(tree.size())), 0);
    EXPECT_EQ(real::fdt_finish_reservemap(tree.data()), 0);
    EXPECT_EQ(real::fdt_begin_node(tree.data(), ""), 0);
    EXPECT_EQ(real::fdt_property(tree.data(), "padding", bytes.data(), static_cast<int>(filler)), 0);
    if (with_chosen) {
      EXPECT_EQ(real::fdt_begin_node(tree.data(), "chosen"), 0);
      EXPECT_EQ(real::fdt_end_node(tree.data()), 0);
    }
    EXPECT_EQ(real::fdt_end_node(tree.data()), 0);
    EXPECT_EQ(real::fdt_finish(tree.data()), 0);
    tree.resize(tree_size(tree.data()));
    return tree;
  };
  const uint32_t bare = static_cast<uint32_t>(build(0).size());
  std::vector<uint8_t> tree = build(total - bare);
  EXPECT_EQ(tree.size(), total);
  return tree;
}

// Failures before the exit: status, everything given back, and the messages:
// "Exiting boot services..." once the first map is read, then the failure's
// own, and no other.
TEST_F(Handoff, FailuresReleaseWhatTheyTook) {
  // Given trees: one larger than the hand-off buffer; two that open into it
  // with 8 bytes to spare, too few for "chosen" or for its first property.
  std::vector<uint8_t> too_large = tree_of_size(handoff_fdt_size + 8, true);
  std::vector<uint8_t> no_room_for_chosen = tree_of_size(handoff_fdt_size - 8, false);
  std::vector<uint8_t> no_room_in_chosen = tree_of_size(handoff_fdt_size - 8, true);
  struct row {
    const char* name;
    sim_service service;
    EFI_STATUS fault;
    unsigned nth;
    EFI_STATUS status;
    const char* message;
    bool exiting = true;  // "Exiting boot services..." before the message
    std::vector<uint8_t>* given = nullptr;
  };
  const row rows[] = {
      {"first map", sim_service::get_memory_map, EFI_DEVICE_ERROR, 1, EFI_DEVICE_ERROR,
       "ERROR: Unable to retrieve UEFI memory map.\r\n", false},
      {"tree buffer", sim_service::allocate_pages, EFI_OUT_OF_RESOURCES, 1, EFI_LOAD_ERROR,
       "ERROR: Unable to allocate memory for new device tree.\r\n"},
      {"given tree larger than the buffer", sim_service::count, 0, 0, EFI_LOAD_ERROR,
       "ERROR: Unable to construct new device tree.\r\n", true, &too_large},
      {"no room for chosen", sim_service::count, 0, 0, EFI_LOAD_ERROR,
       "ERROR: Unable to construct new device tree.\r\n", true, &no_room_for_chosen},
      {"no room for a property of chosen", sim_service::count, 0, 0, EFI_LOAD_ERROR,
       "ERROR: Unable to construct new device tree.\r\n", true, &no_room_in_chosen},
      {"final map", sim_service::get_memory_map, EFI_DEVICE_ERROR, 2, EFI_LOAD_ERROR,
       "ERROR: Exit boot services failed.\r\n"},
      {"exit refused", sim_service::exit_boot_services, EFI_DEVICE_ERROR, 1, EFI_LOAD_ERROR,
       "ERROR: Exit boot services failed.\r\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    sim_finish(sim);
    sim_init(sim);
    sim_memory_setup(sim, machine_regions(), desc_size);
    if (r.service != sim_service::count) sim_fail_nth(sim, r.service, r.fault, r.nth);
    handoff_args a;
    if (r.given) {
      a.given = r.given->data();
      a.given_size = static_cast<uint32_t>(r.given->size());
    }
    const EFI_STATUS status = run(a);
    EXPECT_EQ(status, r.status);
    EXPECT_EQ(sim_console_bytes(sim),
              std::string(r.exiting ? "EFI stub: Exiting boot services...\r\n" : "") + "EFI stub: " + r.message);
    EXPECT_EQ(sim_calls(sim, sim_service::exit_boot_services), r.service == sim_service::exit_boot_services ? 1u : 0u);
    EXPECT_EQ(sim_calls(sim, sim_service::set_virtual_address_map), 0u);
    EXPECT_EQ(sim_ledger_leaks(sim), std::vector<std::string>{});
  }
  // ExitBootServices refusing both keys: the second refusal ends the hand-off.
  sim_finish(sim);
  sim_init(sim);
  sim_memory_setup(sim, machine_regions(), desc_size);
  sim.exit_refuse_first = 2;
  expect_boot_services_kept(run({}));
  EXPECT_EQ(sim_calls(sim, sim_service::exit_boot_services), 2u);
}

TEST_F(Handoff, FirmwareTree) {
  uint32_t size = 0xDEAD;
  EXPECT_EQ(find_firmware_dtb(&size), nullptr);
  EXPECT_EQ(size, 0xDEADu);
  EXPECT_EQ(sim_console_bytes(sim), "");

  fdt_test::Blob good = road_test::dtb_from_dts(board_dts);
  sim_add_config_table(sim, EFI_DTB_TABLE_GUID, good.data());
  EXPECT_EQ(find_firmware_dtb(&size), good.data());
  EXPECT_EQ(size, good.size);

  sim_finish(sim);
  sim_init(sim);
  fdt_test::Blob bad = good;
  bad.data()[3] = 0;
  sim_add_config_table(sim, EFI_DTB_TABLE_GUID, bad.data());
  size = 0xDEAD;
  EXPECT_EQ(find_firmware_dtb(&size), nullptr);
  EXPECT_EQ(size, 0xDEADu);
  EXPECT_EQ(sim_console_bytes(sim),
            "EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\r\n");
}

}  // namespace
