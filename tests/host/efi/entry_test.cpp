// The UEFI entry sequence on the firmware model, with the real routines of the
// road behind it; the start-up code's re-entry is a stand-in that records its
// arguments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "efi_stub/cpu_state.h"
#include "efi_stub/display.h"
#include "efi_stub/initrd.h"
#include "efi_stub/random_seed.h"
#include "efi_stub/tpm_log.h"
#include "tests/host/efi/sim_gop.h"
#include "tests/host/efi/sim_pci.h"
#include "tests/host/efi/sim_rng.h"
#include "tests/host/efi/sim_tcg2.h"
#include "tests/host/efi/efi_fixture.h"
#include "tests/host/efi/road_support.h"
#include "tests/host/fdt/real_libfdt.h"

namespace {

using road_test::be64_bytes;
using road_test::be64_value;
using road_test::boot_outcome;
using road_test::real_prop;

constexpr EFI_GUID memreserve_guid = {0x888EB0C6, 0x8EDE, 0x4FF5, {0xA8, 0xF0, 0x9A, 0xEE, 0x5C, 0xB9, 0x77, 0xC2}};
constexpr uint32_t svc_mmu_on_cpsr = 0x600001D3;
constexpr uint32_t vmsa_lpae = 0x10201105;  // VMSA support field 5

const char board_dts[] = R"(/dts-v1/;
/memreserve/ 0x48000000 0x100000;
/ {
  #address-cells = <1>;
  #size-cells = <1>;
  model = "firmware tree";
  chosen { };
};
)";

const char file_dts[] = R"(/dts-v1/;
/memreserve/ 0x4A000000 0x1000;
/ {
  #address-cells = <2>;
  #size-cells = <2>;
  model = "file tree";
};
)";

// A random-number protocol of the test (counted and failed like the model's
// services): 4-byte reads give `draw`, longer ones a pattern.
uint32_t rng_draw = 0;
unsigned rng_small_reads = 0;
EFI_STATUS EFIAPI test_get_rng(EFI_RNG_PROTOCOL*, const EFI_GUID*, UINTN length, UINT8* value) {
  EFI_STATUS status;
  if (sim_count_call(sim_service::rng_get_rng, status)) return status;
  if (length == 4) {
    ++rng_small_reads;
    for (int i = 0; i < 4; ++i) value[i] = static_cast<uint8_t>(rng_draw >> (8 * i));
  } else {
    std::memset(value, 0x5A, length);
  }
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI test_rng_info(EFI_RNG_PROTOCOL*, UINTN*, EFI_GUID*) { return EFI_UNSUPPORTED; }
EFI_RNG_PROTOCOL test_rng = {test_rng_info, test_get_rng};

// A TPM whose crypto-agile log holds the header event and one separator.
void install_tpm_with_log(sim_firmware& sim, sim_tcg2& tcg2) {
  uint32_t last_event = 0;
  const sim_bytes log = tcg_concat({tcg_spec_id_event(tcg_sha1_sha256),
                                    tcg_event2(0, ev_separator, tcg_sha1_sha256, std::string(4, '\0'))},
                                   &last_event);
  sim_tcg2_install(sim, tcg2);
  sim_tcg2_serve(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log, last_event);
}

class Entry : public efi_test {
 protected:
  void SetUp() override {
    efi_test::SetUp();
    machine();
  }

  // A machine with RAM in the arena, the firmware's tree, a boot volume.
  void machine(const std::u16string& options = u"console=ttyAMA0", bool with_firmware_tree = true) {
    sim_memory_default(sim);
    sim_cpu = {svc_mmu_on_cpsr, 0x00C51879, 0, vmsa_lpae};
    firmware_tree = road_test::dtb_from_dts(board_dts);
    if (with_firmware_tree) sim_add_config_table(sim, EFI_DTB_TABLE_GUID, firmware_tree.data());
    volume = sim_file_system(sim);
    sim_add_file(sim, u"board.dtb", file_bytes(road_test::dtb_from_dts(file_dts)));
    sim_loaded_image(sim, options, volume);
    road_test::set_payload_size(0x100000);
    rng_draw = 0;
    rng_small_reads = 0;
  }

  // A fresh machine within one test; the ledger of the last run is checked first.
  void restart(const std::u16string& options = u"console=ttyAMA0", bool with_firmware_tree = true) {
    for (const std::string& leak : sim_ledger_leaks(sim)) ADD_FAILURE() << "ledger: " << leak;
    sim_finish(sim);
    efi_vars_restore(efi_vars_at_load);
    sim_init(sim);
    machine(options, with_firmware_tree);
  }

  static std::vector<uint8_t> file_bytes(const fdt_test::Blob& b) {
    return std::vector<uint8_t>(b.data(), b.data() + b.size);
  }

  boot_outcome boot() { return road_test::run_uefi_boot(sim.image_handle, &sim.system_table); }

  std::string console() const { return sim_console_bytes(sim); }

  // Lines of the console that the EFI stub printed, prefix removed, in order.
  std::vector<std::string> stub_lines() const {
    std::vector<std::string> lines;
    const std::string text = console();
    size_t at = 0;
    while ((at = text.find("EFI stub: ", at)) != std::string::npos) {
      const size_t end = text.find("\r\n", at);
      lines.push_back(text.substr(at + 10, end - at - 10));
      at = end;
    }
    return lines;
  }

  void expect_returned(const boot_outcome& o, EFI_STATUS status) {
    EXPECT_FALSE(o.entered);
    EXPECT_EQ(o.status, status);
    EXPECT_EQ(sim_ledger_leaks(sim), std::vector<std::string>{});
  }

  const void* handoff_tree(const boot_outcome& o) const { return sim_phys(o.fdt); }

  fdt_test::Blob firmware_tree;
  EFI_HANDLE volume = nullptr;
};

TEST_F(Entry, FullBoot) {
  const boot_outcome o = boot();
  ASSERT_TRUE(o.entered) << console();
  const std::vector<std::string> expected = {"Entering in SVC mode with MMU enabled", "Booting Vorek Kernel...",
                                             "Using DTB from configuration table", "Exiting boot services..."};
  EXPECT_EQ(stub_lines(), expected);
  // Kernel destination 0x8000 above a 2 MiB boundary; the tree's packed size.
  EXPECT_EQ(o.kernel_dest & 0x1FFFFF, 0x8000u);
  const void* fdt = handoff_tree(o);
  ASSERT_EQ(real::fdt_check_header(fdt), 0);
  EXPECT_EQ(o.fdt_size, fdt_test::be32(static_cast<const uint8_t*>(fdt) + 4));
  EXPECT_EQ(real_prop(fdt, "/", "model"), (std::vector<uint8_t>{'f', 'i', 'r', 'm', 'w', 'a', 'r', 'e', ' ', 't',
                                                                 'r', 'e', 'e', 0}));
  EXPECT_EQ(real::fdt_num_mem_rsv(fdt), 0);
  const std::string args = "console=ttyAMA0";
  EXPECT_EQ(real_prop(fdt, "/chosen", "bootargs"), std::vector<uint8_t>(args.c_str(), args.c_str() + args.size() + 1));
  EXPECT_FALSE(fdt_test::dtc_dts(static_cast<const uint8_t*>(fdt), o.fdt_size).empty());
  // Tables for the kernel: the CPU state with both halves, the empty memreserve entry.
  const auto* state = static_cast<const cpu_state_record*>(sim_config_table(sim, cpu_state_table_guid));
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->entry_cpsr, svc_mmu_on_cpsr);
  EXPECT_EQ(state->exit_cpsr, svc_mmu_on_cpsr);
  const auto* memreserve = static_cast<const uint8_t*>(sim_config_table(sim, memreserve_guid));
  ASSERT_NE(memreserve, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(memreserve, memreserve + 16), std::vector<uint8_t>(16, 0));
  // The firmware's own tree is read, never changed.
  EXPECT_EQ(real::fdt_num_mem_rsv(firmware_tree.data()), 1);
}

// A headless firmware hands out no ConOut: the messages are dropped, the boot
// is the same, and so is a refusal.
TEST_F(Entry, HeadlessFirmware) {
  sim.system_table.ConOut = nullptr;
  const boot_outcome o = boot();
  ASSERT_TRUE(o.entered);
  EXPECT_EQ(real::fdt_check_header(handoff_tree(o)), 0);
  EXPECT_EQ(real_prop(handoff_tree(o), "/", "model"), (std::vector<uint8_t>{'f', 'i', 'r', 'm', 'w', 'a', 'r', 'e',
                                                                             ' ', 't', 'r', 'e', 'e', 0}));
  restart();
  sim.system_table.ConOut = nullptr;
  road_test::set_payload_size(0x1FFB001);
  expect_returned(boot(), EFI_LOAD_ERROR);
  EXPECT_EQ(sim_calls(sim, sim_service::output_string), 0u);
}

// The steps' firmware calls in order: CPU table, loaded image, display probe,
// kernel placement, Secure Boot state, RAM disk, tables, the exit.
TEST_F(Entry, StepsInOrder) {
  ASSERT_TRUE(boot().entered);
  const sim_service order[] = {sim_service::install_configuration_table, sim_service::handle_protocol,
                               sim_service::locate_handle,               sim_service::allocate_pages,
                               sim_service::get_variable,                sim_service::locate_device_path,
                               sim_service::exit_boot_services,          sim_service::set_virtual_address_map};
  size_t at = 0;
  for (sim_service s : order) {
    auto it = std::find(sim.call_log.begin() + at, sim.call_log.end(), s);
    ASSERT_NE(it, sim.call_log.end()) << "service " << int(s) << " missing or out of order";
    at = it - sim.call_log.begin();
  }
  EXPECT_EQ(sim.call_log.back(), sim_service::set_virtual_address_map);
}

// The tables published along the way, each at its step: the TPM log right
// after the kernel placement and before the Secure Boot state is read; the
// memory-reservation table after the random seed and the runtime base's draw,
// before the hand-off reads the memory map.
TEST_F(Entry, TablesPublishedAtTheirSteps) {
  sim_rng rng;
  sim_tcg2 tcg2;
  sim_rng_install(sim, rng);
  install_tpm_with_log(sim, tcg2);
  sim_initrd_provider(sim, std::vector<uint8_t>(0x2000, 0x42));
  opt_nokaslr = 0;
  ASSERT_TRUE(boot().entered) << console();
  ASSERT_EQ(rng.calls.size(), 2u);  // the seed, then the runtime base's 4 bytes
  EXPECT_EQ(rng.calls[1].length, 4u);

  // The calls in order, each table installation named by its GUID.
  std::vector<std::string> trace;
  size_t installs = 0;
  for (sim_service s : sim.call_log) {
    if (s != sim_service::install_configuration_table) {
      trace.push_back(sim_service_name(s));
      continue;
    }
    const EFI_GUID& guid = sim.config_table_calls[installs++].guid;
    trace.push_back(std::memcmp(&guid, &tpm_event_log_table_guid, 16) == 0  ? "install TPM log"
                    : std::memcmp(&guid, &random_seed_table_guid, 16) == 0 ? "install random seed"
                    : std::memcmp(&guid, &memreserve_guid, 16) == 0         ? "install memreserve"
                                                                            : "install other");
  }
  const std::vector<std::string> steps = {"AllocatePages",       "TCG2.GetEventLog",   "install TPM log",
                                          "GetVariable",         "LocateDevicePath",   "install random seed",
                                          "RNG.GetRNG",          "install memreserve", "GetMemoryMap",
                                          "ExitBootServices"};
  auto at = trace.begin();
  for (const std::string& step : steps) {
    at = std::find(at, trace.end(), step);
    ASSERT_NE(at, trace.end()) << step << " missing or out of order";
  }
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "install TPM log"), 1);
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "install memreserve"), 1);
}

TEST_F(Entry, WrongSignatureReturnsAtOnce) {
  sim.system_table.Hdr.Signature ^= 1;
  const boot_outcome o = boot();
  expect_returned(o, EFI_INVALID_PARAMETER);
  EXPECT_EQ(sys_table_ptr, &sim.system_table);
  EXPECT_TRUE(sim.call_log.empty());
  EXPECT_EQ(console(), "");
}

// Every row of the failure table: its message, its status, and the ledger
// balanced (the releases the row lists, nothing more, nothing twice).
TEST_F(Entry, FailureRows) {
  struct row {
    const char* name;
    std::u16string options;
    sim_service service;
    unsigned nth;
    EFI_STATUS fault;
    uint32_t id_mmfr0;
    uint32_t payload;
    EFI_STATUS status;
    const char* message;
    bool cpu_table_stays;
    bool display_made = true;  // the display step ran before the failure
    UINTN initrd_short_by = 0;  // what the RAM disk's read reports, against what it delivered
    UINTN initrd_long_by = 0;
    void (*arrange)(sim_firmware&) = nullptr;
  };
  const row rows[] = {
      {"2 processor", u"", sim_service::count, 0, 0, 0x10201104, 0x100000, EFI_UNSUPPORTED,
       "ERROR: This LPAE kernel is not supported by your CPU", false, false},
      {"3 loaded image", u"", sim_service::handle_protocol, 1, EFI_UNSUPPORTED, vmsa_lpae, 0x100000, EFI_UNSUPPORTED,
       "ERROR: Failed to get loaded image protocol", true, false},
      {"3 loaded image is null", u"", sim_service::count, 0, 0, vmsa_lpae, 0x100000, EFI_UNSUPPORTED,
       "ERROR: Failed to get loaded image protocol", true, false, 0, 0,
       [](sim_firmware& s) { sim_install_protocol(s, s.image_handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, nullptr); }},
      {"4 command line", u"a", sim_service::allocate_pool, 2, EFI_OUT_OF_RESOURCES, vmsa_lpae, 0x100000,
       EFI_OUT_OF_RESOURCES, "ERROR: getting command line via LOADED_IMAGE_PROTOCOL", true, false},
      {"5 options", u"quiet", sim_service::allocate_pool, 3, EFI_DEVICE_ERROR, vmsa_lpae, 0x100000,
       EFI_DEVICE_ERROR, "ERROR: Failed to parse options", true, false},
      {"8 placement", u"", sim_service::allocate_pages, 1, EFI_NOT_FOUND, vmsa_lpae, 0x100000, EFI_NOT_FOUND,
       "ERROR: Failed to relocate kernel", true},
      {"8 kernel too large", u"", sim_service::count, 0, 0, vmsa_lpae, 0x1FFB001, EFI_LOAD_ERROR,
       "ERROR: Kernel of 0x1ffb001 bytes exceeds the 0x1ffb000 bytes reserved for it", true},
      {"10 dtb file", u"dtb=missing.dtb", sim_service::count, 0, 0, vmsa_lpae, 0x100000, EFI_NOT_FOUND,
       "ERROR: Failed to load device tree!", true},
      {"18 hand-off, file tree", u"dtb=board.dtb", sim_service::exit_boot_services, 1, EFI_DEVICE_ERROR, vmsa_lpae,
       0x100000, EFI_LOAD_ERROR, "ERROR: Failed to update FDT and exit boot services", true},
      {"18 hand-off, firmware tree", u"", sim_service::exit_boot_services, 1, EFI_DEVICE_ERROR, vmsa_lpae, 0x100000,
       EFI_LOAD_ERROR, "ERROR: Failed to update FDT and exit boot services", true},
      // The RAM disk's pages are released whatever its read reported.
      {"18 hand-off, RAM disk reported short", u"", sim_service::exit_boot_services, 1, EFI_DEVICE_ERROR, vmsa_lpae,
       0x100000, EFI_LOAD_ERROR, "ERROR: Failed to update FDT and exit boot services", true, true, 0x1001},
      {"18 hand-off, RAM disk reported empty", u"", sim_service::exit_boot_services, 1, EFI_DEVICE_ERROR, vmsa_lpae,
       0x100000, EFI_LOAD_ERROR, "ERROR: Failed to update FDT and exit boot services", true, true, 0x3000},
      {"18 hand-off, RAM disk reported beyond its pages", u"", sim_service::exit_boot_services, 1, EFI_DEVICE_ERROR,
       vmsa_lpae, 0x100000, EFI_LOAD_ERROR, "ERROR: Failed to update FDT and exit boot services", true, true, 0,
       0x2000},
  };
  // A display and a RAM disk on every machine: the rows after their steps give them back.
  sim_gop gop;
  constexpr uint32_t ramdisk_size = 0x3000;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    restart(r.options);
    sim_gop_install(sim, gop, {sim_gop_plain_mode(800, 600, PixelBlueGreenRedReserved8BitPerColor)}, 0, 0x80000000,
                    true);
    sim_initrd_provider(sim, std::vector<uint8_t>(ramdisk_size, 0x42));
    sim.initrd_short_by = r.initrd_short_by;
    sim.initrd_long_by = r.initrd_long_by;
    if (r.arrange) r.arrange(sim);
    sim_cpu.id_mmfr0 = r.id_mmfr0;
    road_test::set_payload_size(r.payload);
    if (r.service != sim_service::count) sim_fail_nth(sim, r.service, r.fault, r.nth);
    const boot_outcome o = boot();
    expect_returned(o, r.status);
    const std::vector<std::string> lines = stub_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), r.message), lines.end()) << console();
    EXPECT_EQ(sim_config_table(sim, cpu_state_table_guid) != nullptr, r.cpu_table_stays);
    EXPECT_EQ(sim_config_table(sim, display_info_table_guid), nullptr);
    const bool displayed = std::any_of(sim.config_table_calls.begin(), sim.config_table_calls.end(),
                                       [](const sim_config_table_call& c) {
                                         return std::memcmp(&c.guid, &display_info_table_guid, 16) == 0 && c.table;
                                       });
    EXPECT_EQ(displayed, r.display_made);
    EXPECT_EQ(sim_calls(sim, sim_service::set_virtual_address_map), 0u);
    if (r.service == sim_service::exit_boot_services) {
      // The RAM disk and the reservation among the releases; the tables the
      // kernel would have read stay published.
      auto freed = [&](UINTN pages) {
        return std::any_of(sim.free_pages_calls.begin(), sim.free_pages_calls.end(),
                           [&](const sim_free_pages_call& c) { return c.pages == pages && c.status == EFI_SUCCESS; });
      };
      EXPECT_TRUE(freed(ramdisk_size / 4096));
      EXPECT_TRUE(freed(0x2000));
      EXPECT_NE(sim_config_table(sim, memreserve_guid), nullptr);
      // The order of the releases: the hand-off's tree buffer and its map
      // buffer, then the RAM disk (when one was loaded), the tree from the
      // files (when there was one), the reservation, the display record and
      // the command line.
      const bool held_initrd = r.initrd_long_by == 0;
      const bool file_tree = r.options.find(u"dtb=") != std::u16string::npos;
      std::vector<UINTN> pages = {0x200};
      std::vector<sim_service> calls = {sim_service::free_pages, sim_service::free_pool};
      if (held_initrd) pages.push_back(ramdisk_size / 4096);
      if (file_tree) pages.push_back(1);
      pages.push_back(0x2000);
      calls.insert(calls.end(), pages.size() - 1, sim_service::free_pages);
      calls.insert(calls.end(), {sim_service::install_configuration_table, sim_service::free_pool,
                                 sim_service::free_pool});
      std::vector<UINTN> freed_pages;
      for (const sim_free_pages_call& c : sim.free_pages_calls) freed_pages.push_back(c.pages);
      ASSERT_GE(freed_pages.size(), pages.size());
      EXPECT_EQ(std::vector<UINTN>(freed_pages.end() - pages.size(), freed_pages.end()), pages);
      std::vector<sim_service> log;
      for (sim_service s : sim.call_log)
        if (s != sim_service::output_string) log.push_back(s);
      ASSERT_GE(log.size(), calls.size());
      EXPECT_EQ(std::vector<sim_service>(log.end() - calls.size(), log.end()), calls);
      EXPECT_EQ(sim.config_table_calls.back().table, nullptr);  // the display table withdrawn
    }
  }
  // The kernel size just fitting the reservation boots.
  restart();
  road_test::set_payload_size(0x1FFB000);
  EXPECT_TRUE(boot().entered);
}

// Where the tree comes from, by Secure Boot state and command line.
TEST_F(Entry, TreeChoice) {
  struct row {
    const char* name;
    std::u16string options;
    int secure_boot;  // value of "SecureBoot"; -1: absent; -2: its read fails (state unknown)
    bool firmware_tree;
    const char* ignored;  // the message when "dtb=" is ignored
    const char* choice;
    const char* model;
  };
  const row rows[] = {
      {"disabled, file", u"dtb=board.dtb", -1, true, nullptr, "Using DTB from command line", "file tree"},
      {"disabled, no file", u"root=x", -1, true, nullptr, "Using DTB from configuration table", "firmware tree"},
      {"disabled, nothing", u"root=x", -1, false, nullptr, "Generating empty DTB", nullptr},
      {"enabled, file", u"dtb=board.dtb", 1, true, "ERROR: Ignoring DTB from command line.",
       "Using DTB from configuration table", "firmware tree"},
      {"enabled, inside a word", u"xdtb=board.dtb", 1, false, "ERROR: Ignoring DTB from command line.",
       "Generating empty DTB", nullptr},
      // Not known to be disabled: ignored as when enabled.
      {"unknown, file", u"dtb=board.dtb", -2, true, "ERROR: Ignoring DTB from command line.",
       "Using DTB from configuration table", "firmware tree"},
      {"unknown, no firmware tree", u"dtb=board.dtb", -2, false, "ERROR: Ignoring DTB from command line.",
       "Generating empty DTB", nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    restart(r.options, r.firmware_tree);
    if (r.secure_boot >= 0) {
      sim_set_variable(sim, u"SecureBoot", EFI_GLOBAL_VARIABLE, 6, {uint8_t(r.secure_boot)});
      sim_set_variable(sim, u"SetupMode", EFI_GLOBAL_VARIABLE, 6, {0});
    }
    if (r.secure_boot == -2) sim_fail_nth(sim, sim_service::get_variable, EFI_DEVICE_ERROR, 1);
    const boot_outcome o = boot();
    ASSERT_TRUE(o.entered) << console();
    const std::vector<std::string> lines = stub_lines();
    if (r.ignored) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), r.ignored), lines.end()) << console();
      EXPECT_TRUE(sim.file_opens.empty());
    }
    if (r.secure_boot == -2) {
      EXPECT_EQ(lines[2], "ERROR: Could not determine UEFI Secure Boot status.") << console();
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(), r.choice), lines.end()) << console();
    const void* fdt = handoff_tree(o);
    if (r.model) {
      const std::string model = r.model;
      EXPECT_EQ(real_prop(fdt, "/", "model"), std::vector<uint8_t>(model.c_str(), model.c_str() + model.size() + 1));
    } else {
      EXPECT_EQ(real_prop(fdt, "/", "#address-cells"), road_test::be32_bytes(2));
      EXPECT_FALSE(real_prop(fdt, "/", "model"));
    }
    EXPECT_EQ(real::fdt_num_mem_rsv(fdt), 0);
  }
}

// A firmware tree with a broken header counts as none.
TEST_F(Entry, RejectedFirmwareTree) {
  firmware_tree.data()[0] = 0;
  ASSERT_TRUE(boot().entered);
  const std::vector<std::string> lines = stub_lines();
  const auto bad = std::find(lines.begin(), lines.end(),
                             "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...");
  ASSERT_NE(bad, lines.end()) << console();
  EXPECT_EQ(*(bad + 1), "Generating empty DTB");
}

// The base of the runtime map from a 4-byte draw.
TEST_F(Entry, RandomBase) {
  struct row {
    uint32_t draw;
    uint64_t base;
  };
  for (const row r : {row{0, 0x20000000}, row{0x800, 0x200003F8}, row{0x80000000, 0x5F800000},
                      row{0xFFFFFFFF, 0x9EFFFFFF}}) {
    SCOPED_TRACE(r.draw);
    restart();
    sim_install_protocol(sim, sim_new_handle(sim), EFI_RNG_PROTOCOL_GUID, &test_rng);
    opt_nokaslr = 0;
    rng_draw = r.draw;
    ASSERT_TRUE(boot().entered);
    EXPECT_EQ(runtime_virt_base, r.base);
  }
  // With nokaslr at its load value nothing is drawn.
  restart();
  sim_install_protocol(sim, sim_new_handle(sim), EFI_RNG_PROTOCOL_GUID, &test_rng);
  ASSERT_TRUE(boot().entered);
  EXPECT_EQ(rng_small_reads, 0u);
  EXPECT_EQ(runtime_virt_base, 0x20000000u);
}

// The firmware's properties tables: one-to-one runtime data stops the draw;
// a runtime set without SetVirtualAddressMap sets novamap.
TEST_F(Entry, PropertiesTables) {
  struct row {
    const char* name;
    bool properties;
    uint64_t protection;
    bool rt_properties;
    uint32_t supported;
    uint8_t nx;
    uint8_t novamap;
    unsigned draws;
  };
  const row rows[] = {
      {"none", false, 0, false, 0, 0, 0, 1},
      {"nx", true, 1, false, 0, 1, 0, 0},
      {"protection bit 1 only", true, 2, false, 0, 0, 0, 1},
      {"rt without vamap", false, 0, true, 0x1b0 & ~0x80u, 0, 1, 1},
      {"rt with vamap", false, 0, true, 0x1b0, 0, 0, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    restart();
    sim_install_protocol(sim, sim_new_handle(sim), EFI_RNG_PROTOCOL_GUID, &test_rng);
    opt_nokaslr = 0;
    EFI_PROPERTIES_TABLE properties = {0x10000, 16, r.protection};
    EFI_RT_PROPERTIES_TABLE rt_properties = {1, 8, r.supported};
    if (r.properties) sim_add_config_table(sim, EFI_PROPERTIES_TABLE_GUID, &properties);
    if (r.rt_properties) sim_add_config_table(sim, EFI_RT_PROPERTIES_TABLE_GUID, &rt_properties);
    ASSERT_TRUE(boot().entered);
    EXPECT_EQ(pe_data_nx_flag, r.nx);
    EXPECT_EQ(opt_novamap, r.novamap);
    EXPECT_EQ(rng_small_reads, r.draws);
    EXPECT_EQ(sim_calls(sim, sim_service::set_virtual_address_map), r.novamap ? 0u : 1u);
  }
  // An absent runtime-properties table leaves the option as given.
  restart(u"efi=novamap");
  ASSERT_TRUE(boot().entered);
  EXPECT_EQ(opt_novamap, 1);
}

// The memory-reservation table: either failure is reported and the boot goes
// on without the table. Each service's calls are failed in turn; exactly one
// of them is the step's.
TEST_F(Entry, MemreserveTable) {
  struct row {
    const char* name;
    sim_service service;
    const char* message;
  };
  for (const row r : {row{"pool", sim_service::allocate_pool, "ERROR: Failed to allocate memreserve entry!"},
                      row{"install", sim_service::install_configuration_table,
                          "ERROR: Failed to install memreserve config table!"}}) {
    SCOPED_TRACE(r.name);
    restart();
    ASSERT_TRUE(boot().entered);
    const unsigned calls = sim_calls(sim, r.service);
    unsigned hits = 0;
    for (unsigned n = 1; n <= calls; ++n) {
      restart();
      sim_fail_nth(sim, r.service, EFI_OUT_OF_RESOURCES, n);
      const boot_outcome o = boot();
      const std::vector<std::string> lines = stub_lines();
      if (std::find(lines.begin(), lines.end(), r.message) == lines.end()) continue;
      ++hits;
      EXPECT_TRUE(o.entered) << console();
      EXPECT_EQ(sim_config_table(sim, memreserve_guid), nullptr);
    }
    EXPECT_EQ(hits, 1u);
  }
}

// The RAM disk lies below the kernel destination rounded down to 4 MiB plus
// 512 MiB, at most 4 GiB. (A 4 MiB RAM disk: it never fits the head of the kernel region
// that the placement gives back, which lies outside the model's arena.)
TEST_F(Entry, InitrdLimit) {
  struct row {
    std::vector<sim_region> regions;
    uint32_t kernel_dest;
    uint64_t highest;  // what AllocatePages receives
  };
  const row rows[] = {
      {{{0x40400000, 0x2FC00, EfiConventionalMemory, 0xF}}, 0x40408000, 0x603FFFFF},
      {{{0x80004000, 0x2200, EfiConventionalMemory, 0xF}, {0x40000000, 0x10000, EfiConventionalMemory, 0xF}},
       0x80208000, 0x9FFFFFFF},
      // Above 3.5 GiB the limit stays at the top of the 32-bit space instead of wrapping.
      {{{0xF0000000, 0x2200, EfiConventionalMemory, 0xF}, {0x40000000, 0x10000, EfiConventionalMemory, 0xF}},
       0xF0008000, 0xFFFFFFFF},
  };
  std::vector<uint8_t> ramdisk(0x400000);
  for (size_t i = 0; i < ramdisk.size(); ++i) ramdisk[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
  for (const row& r : rows) {
    SCOPED_TRACE(r.kernel_dest);
    restart();
    sim_memory_setup(sim, r.regions);
    sim_initrd_provider(sim, ramdisk);
    const boot_outcome o = boot();
    ASSERT_TRUE(o.entered) << console();
    EXPECT_EQ(o.kernel_dest, r.kernel_dest);
    const auto call = std::find_if(sim.allocate_pages_calls.begin(), sim.allocate_pages_calls.end(),
                                   [&](const sim_allocate_pages_call& c) { return c.pages == ramdisk.size() / 4096; });
    ASSERT_NE(call, sim.allocate_pages_calls.end());
    EXPECT_EQ(call->type, AllocateMaxAddress);
    EXPECT_EQ(call->address_in, r.highest);
    const uint64_t start = be64_value(*real_prop(handoff_tree(o), "/chosen", "vorek,initrd-start"));
    const uint64_t end = be64_value(*real_prop(handoff_tree(o), "/chosen", "vorek,initrd-end"));
    EXPECT_EQ(start, call->address_out);
    EXPECT_EQ(end - start, ramdisk.size());
    EXPECT_EQ(std::memcmp(sim_phys(start), ramdisk.data(), ramdisk.size()), 0);
  }
}

// A RAM disk that fails to load is reported at error level, and the boot goes
// on without one; nothing of it stays allocated.
TEST_F(Entry, InitrdFailureIsReportedAndTheBootGoesOn) {
  struct row {
    const char* name;
    void (*arrange)(sim_firmware&);
    bool fails;
  };
  const row rows[] = {
      {"no provider", [](sim_firmware&) {}, false},
      {"loaded", [](sim_firmware& s) { sim_initrd_provider(s, std::vector<uint8_t>(0x3000, 0x42)); }, false},
      {"second read fails",
       [](sim_firmware& s) {
         sim_initrd_provider(s, std::vector<uint8_t>(0x3000, 0x42));
         sim_fail_nth(s, sim_service::load_file, EFI_DEVICE_ERROR, 2);
       },
       true},
      {"size probe succeeds",
       [](sim_firmware& s) {
         sim_initrd_provider(s, std::vector<uint8_t>(0x3000, 0x42));
         s.initrd_probe_override = true;
         s.initrd_probe_status = EFI_SUCCESS;
       },
       true},
      {"read reports more than the probe",
       [](sim_firmware& s) {
         sim_initrd_provider(s, std::vector<uint8_t>(0x3000, 0x42));
         s.initrd_long_by = 1;
       },
       true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    restart(u"quiet");  // error-level messages still show, lower levels would not
    r.arrange(sim);
    const boot_outcome o = boot();
    ASSERT_TRUE(o.entered) << console();
    std::vector<std::string> expected = {"Entering in SVC mode with MMU enabled"};  // before the options apply
    if (r.fails) expected.push_back("ERROR: Failed to load initrd!");
    EXPECT_EQ(stub_lines(), expected);
    const bool loaded = !r.fails && !sim.initrd.empty();
    EXPECT_EQ(real_prop(handoff_tree(o), "/chosen", "vorek,initrd-start").has_value(), loaded);
    EXPECT_EQ(std::count_if(sim.pages.begin(), sim.pages.end(), [](const sim_page_block& b) { return b.pages == 3; }),
              loaded ? 1 : 0);
  }
}

// Without a graphics handle, or without a display table, the framebuffer is
// not configured whatever "video=" asked: nothing is listed, queried or set.
EFI_ALLOCATE_POOL model_allocate_pool = nullptr;
EFI_INSTALL_CONFIGURATION_TABLE model_install_table = nullptr;
unsigned display_refusals = 0;
EFI_STATUS EFIAPI refuse_display_pool(EFI_MEMORY_TYPE type, UINTN size, void** buffer) {
  if (type != EfiRuntimeServicesData || size != sizeof(display_info)) return model_allocate_pool(type, size, buffer);
  ++display_refusals;
  return EFI_OUT_OF_RESOURCES;
}
EFI_STATUS EFIAPI refuse_display_table(const EFI_GUID* guid, void* table) {
  if (!table || std::memcmp(guid, &display_info_table_guid, 16) != 0) return model_install_table(guid, table);
  ++display_refusals;
  return EFI_OUT_OF_RESOURCES;
}

TEST_F(Entry, NoDisplayNoFramebufferSetUp) {
  enum what { present, no_handle, no_pool, no_install };
  for (const what w : {present, no_handle, no_pool, no_install}) {
    SCOPED_TRACE(w);
    restart(u"video=efifb:list");
    sim_gop gop;
    if (w != no_handle) {
      sim_gop_install(sim, gop, {sim_gop_plain_mode(800, 600, PixelBlueGreenRedReserved8BitPerColor)}, 0,
                      0x80000000, true);
    }
    model_allocate_pool = sim.boot_services.AllocatePool;
    model_install_table = sim.boot_services.InstallConfigurationTable;
    if (w == no_pool) sim.boot_services.AllocatePool = refuse_display_pool;
    if (w == no_install) sim.boot_services.InstallConfigurationTable = refuse_display_table;
    display_refusals = 0;
    ASSERT_TRUE(boot().entered) << console();
    EXPECT_EQ(display_refusals, w == no_pool || w == no_install ? 1u : 0u);
    const bool listed = console().find("Available graphics modes are 0-0") != std::string::npos;
    EXPECT_EQ(listed, w == present) << console();
    EXPECT_EQ(sim_config_table(sim, display_info_table_guid) != nullptr, w == present);
    EXPECT_EQ(sim_calls(sim, sim_service::locate_handle), w == present ? 2u : 1u);  // the probe alone
    EXPECT_EQ(sim.waits.size(), w == present ? 1u : 0u);
    EXPECT_EQ(gop.queried.size(), w == present ? 1u : 0u);
    EXPECT_TRUE(gop.set_calls.empty());
    // The record is neither installed nor withdrawn (the refused installation
    // never reaches the model).
    const auto display_calls = std::count_if(
        sim.config_table_calls.begin(), sim.config_table_calls.end(),
        [](const sim_config_table_call& c) { return std::memcmp(&c.guid, &display_info_table_guid, 16) == 0; });
    EXPECT_EQ(display_calls, w == present ? 1 : 0);
  }
}

// Every firmware call of a full boot, failed in turn: the outcome is a
// completed hand-off or a status for the firmware, with the ledger balanced,
// the display table withdrawn, and no boot service after the exit. The same
// for every pool allocation and file open answered with success and null.
// The machine has every device the road uses: a GOP, an RNG, a TPM with a
// log, a PCI bridge (with the DMA stop asked for), a "dtb=" file and a RAM disk.
TEST_F(Entry, Sweep) {
  sim_gop gop;
  sim_rng rng;
  sim_tcg2 tcg2;
  sim_pci_device bridge;
  auto prepare = [&] {
    restart(u"console=ttyAMA0 efi=disable_early_pci_dma dtb=board.dtb");
    sim_gop_install(sim, gop,
                    {sim_gop_plain_mode(640, 480, PixelBlueGreenRedReserved8BitPerColor),
                     sim_gop_plain_mode(800, 600, PixelBlueGreenRedReserved8BitPerColor)},
                    1, 0x80000000, true);
    sim_rng_install(sim, rng);
    install_tpm_with_log(sim, tcg2);
    sim_pci_install(sim, bridge, 0, 0x0604, 0x0007);
    sim_initrd_provider(sim, std::vector<uint8_t>(0x2000, 0x42));
    opt_nokaslr = 0;
  };
  prepare();
  const boot_outcome full = boot();
  ASSERT_TRUE(full.entered) << console();
  ASSERT_NE(sim_config_table(sim, display_info_table_guid), nullptr);
  ASSERT_NE(real_prop(handoff_tree(full), "/chosen", "vorek,initrd-start"), std::nullopt);
  EXPECT_EQ(sim_pci_config16(bridge, 4) & 0x4, 0);
  unsigned counts[static_cast<int>(sim_service::count)];
  for (int s = 0; s < static_cast<int>(sim_service::count); ++s) counts[s] = sim.calls[s];

  unsigned paths = 0;
  auto fail_in_turn = [&](sim_service service, EFI_STATUS status) {
    const int s = static_cast<int>(service);
    for (unsigned n = 1; n <= counts[s]; ++n) {
      SCOPED_TRACE(testing::Message() << sim_service_name(service) << " call " << n << " status " << status);
      prepare();
      sim_fail_nth(sim, service, status, n);
      const boot_outcome o = boot();
      ++paths;
      if (o.entered) {
        size_t last_exit = sim.call_log.size();
        for (size_t i = 0; i < sim.call_log.size(); ++i) {
          if (sim.call_log[i] == sim_service::exit_boot_services) last_exit = i;
        }
        ASSERT_LT(last_exit, sim.call_log.size());
        for (size_t i = last_exit + 1; i < sim.call_log.size(); ++i) {
          EXPECT_EQ(sim.call_log[i], sim_service::set_virtual_address_map);
        }
        EXPECT_EQ(real::fdt_check_header(handoff_tree(o)), 0);
      } else {
        EXPECT_TRUE(EFI_ERROR(o.status)) << std::hex << o.status;
        EXPECT_EQ(sim_calls(sim, sim_service::set_virtual_address_map), 0u);
        EXPECT_EQ(sim_config_table(sim, display_info_table_guid), nullptr);
      }
      EXPECT_EQ(sim_ledger_leaks(sim), std::vector<std::string>{});
    }
  };
  for (int s = 0; s < static_cast<int>(sim_service::count); ++s) {
    const auto service = static_cast<sim_service>(s);
    // Close reports success by definition; a model whose failed Close keeps
    // the handle open would report a leak no caller can avoid.
    if (service != sim_service::file_close) fail_in_turn(service, EFI_DEVICE_ERROR);
  }
  fail_in_turn(sim_service::allocate_pool, EFI_SUCCESS);
  fail_in_turn(sim_service::file_open, EFI_SUCCESS);
  std::printf("sweep: %u failure paths\n", paths);
}

}  // namespace
