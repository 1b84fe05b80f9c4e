// Simulated UEFI firmware for host tests: a system table whose services record
// every call in plain records, and each of which can be set to fail.
//
//   sim_firmware sim;
//   sim_init(sim);                 // (re)builds the tables, points sys_table_ptr at them
//   sim_fail(sim, sim_service::allocate_pool, EFI_OUT_OF_RESOURCES, 1);  // 2nd call on fails
//   ... run code under test ...
//   sim_finish(sim);               // frees what is still allocated
//
// Only one simulation is active at a time (the services find it through
// sim_active, as firmware services have no context argument).
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "efi_stub/efi_types.h"

enum class sim_service {
  allocate_pool,
  free_pool,
  create_event,
  set_timer,
  wait_for_event,
  close_event,
  stall,
  output_string,
  read_key_stroke,
  // Boot services of the memory map, protocols and tables.
  allocate_pages,
  free_pages,
  get_memory_map,
  handle_protocol,
  locate_handle,
  locate_device_path,
  locate_protocol,
  install_configuration_table,
  disconnect_controller,
  exit_boot_services,
  // Runtime services.
  set_virtual_address_map,
  get_variable,
  // Protocol members.
  open_volume,
  file_open,
  file_close,
  file_read,
  file_get_info,
  load_file,
  gop_query_mode,
  gop_set_mode,
  rng_get_rng,
  tcg2_get_event_log,
  pci_read,
  pci_write,
  pci_get_location,
  count,
};

// A service fails with status once it has succeeded `after` times; with
// `once`, only that one call fails and the later ones succeed again.
struct sim_fault {
  bool armed;
  EFI_STATUS status;
  unsigned after;
  bool once;
};

struct sim_pool_block {
  void* address;
  UINTN size;
  EFI_MEMORY_TYPE type;
  bool freed;
  std::vector<uint8_t> contents_at_free;  // what the block held when FreePool was called
};

struct sim_event {
  UINT32 type;
  EFI_TPL notify_tpl;
  bool is_wait_for_key;  // ConIn's WaitForKey
  bool closed;
  EFI_TIMER_DELAY timer_type;
  UINT64 trigger_time;  // 100 ns units, as set by SetTimer
};

struct sim_wait {
  std::vector<EFI_EVENT> events;
  UINTN index;
  EFI_STATUS status;
};

// Fill byte of freshly allocated pool blocks: code that relies on zeroed pool shows up.
inline constexpr uint8_t sim_pool_fill = 0xA5;

struct sim_firmware {
  EFI_SYSTEM_TABLE system_table;
  EFI_BOOT_SERVICES boot_services;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL con_in;

  unsigned calls[static_cast<int>(sim_service::count)];
  std::vector<sim_service> call_log;  // every service call in order
  sim_fault faults[static_cast<int>(sim_service::count)];

  // Console: the units of every OutputString call; keys ReadKeyStroke hands out.
  std::vector<std::u16string> console_calls;
  std::deque<EFI_INPUT_KEY> keys;

  std::vector<sim_pool_block> pool;
  std::vector<sim_event> events;  // an event handle is its index + 1
  std::vector<sim_wait> waits;
  std::vector<UINTN> stalls;
  uint64_t clock_us;     // simulated time: stalls and expired timers
  bool wait_would_hang;  // WaitForEvent was asked to wait for events that never fire
};

extern sim_firmware* sim_active;

void sim_init(sim_firmware& sim);
void sim_finish(sim_firmware& sim);
void sim_fail(sim_firmware& sim, sim_service service, EFI_STATUS status, unsigned after = 0);
// Only call number nth (counted from 1) of the service fails.
void sim_fail_nth(sim_firmware& sim, sim_service service, EFI_STATUS status, unsigned nth);
// For models of protocols kept outside this file: counts and logs one call of
// the service and tells whether it must fail (status then holds the status).
bool sim_count_call(sim_service service, EFI_STATUS& status);
unsigned sim_calls(const sim_firmware& sim, sim_service service);

// Everything written to ConOut, concatenated.
std::u16string sim_console_text(const sim_firmware& sim);
// The same, narrowed to bytes (units above 0xFF become '?').
std::string sim_console_bytes(const sim_firmware& sim);
// Pool blocks not yet freed.
unsigned sim_live_pool_blocks(const sim_firmware& sim);
sim_event* sim_event_of(sim_firmware& sim, EFI_EVENT event);

// ---------------------------------------------------------------------------
// The firmware model beyond the console: physical memory, the memory map, page
// allocation, handles and protocols, configuration tables, the loaded image, a
// file system, a RAM-disk provider, variables, runtime services, processor
// registers and the ledger. (Interfaces; the model's state lives in
// sim_firmware or in records of the model files.)

// Physical memory is real host memory below 4 GiB: one arena mapped at a fixed
// low address, so the 32-bit addresses the EFI stub keeps are real pointers.
// Regions outside the arena may be described (and allocated) but not touched.
inline constexpr uint64_t sim_arena_base = 0x10000000;
inline constexpr uint64_t sim_arena_size = 0x60000000;

struct sim_region {
  uint64_t start;
  uint64_t pages;
  EFI_MEMORY_TYPE type;
  uint64_t attribute;
};

// Describes the machine's memory (replaces any earlier description; releases nothing).
// desc_size: what GetMemoryMap reports (40, 48, or any larger value).
void sim_memory_setup(sim_firmware& sim, const std::vector<sim_region>& regions, uint32_t desc_size = 48);
// A typical machine: RAM inside the arena with a few runtime regions.
void sim_memory_default(sim_firmware& sim);
// The current map as GetMemoryMap would report it (merged and sorted by address).
std::vector<EFI_MEMORY_DESCRIPTOR> sim_memory_map(const sim_firmware& sim);
// A host pointer to physical address addr (inside the arena).
void* sim_phys(uint64_t addr);

// Handles and protocols.
EFI_HANDLE sim_new_handle(sim_firmware& sim);
void sim_install_protocol(sim_firmware& sim, EFI_HANDLE handle, const EFI_GUID& guid, void* interface);
// Installs a device path (its bytes, end node included) on the handle.
void sim_set_device_path(sim_firmware& sim, EFI_HANDLE handle, const std::vector<uint8_t>& path);
// Handles DisconnectController was called with, in order.
const std::vector<EFI_HANDLE>& sim_disconnected(const sim_firmware& sim);

// Configuration tables as firmware set them up (no call counted).
void sim_add_config_table(sim_firmware& sim, const EFI_GUID& guid, void* table);
// The VendorTable installed under guid, or null.
void* sim_config_table(const sim_firmware& sim, const EFI_GUID& guid);

// The loaded image of the application: sim.image_handle carries
// EFI_LOADED_IMAGE_PROTOCOL with these load options (UTF-16 units, copied as
// given: include a NUL unit if the firmware should count one) on device_handle.
EFI_LOADED_IMAGE_PROTOCOL* sim_loaded_image(sim_firmware& sim, const std::u16string& load_options,
                                            EFI_HANDLE device_handle = nullptr);

// A simple file system on a handle (the volume the image was loaded from when
// passed to sim_loaded_image). Paths use "\" and are case-insensitive.
EFI_HANDLE sim_file_system(sim_firmware& sim);
void sim_add_file(sim_firmware& sim, const std::u16string& path, const std::vector<uint8_t>& bytes);

// A RAM disk offered through EFI_LOAD_FILE2_PROTOCOL on a handle whose device
// path is the RAM-disk vendor media node.
EFI_HANDLE sim_initrd_provider(sim_firmware& sim, const std::vector<uint8_t>& bytes);

// UEFI variables (GetVariable answers EFI_BUFFER_TOO_SMALL for longer data).
void sim_set_variable(sim_firmware& sim, const std::u16string& name, const EFI_GUID& vendor, uint32_t attributes,
                      const std::vector<uint8_t>& data);

// Processor registers read by the EFI stub (read_cpsr and the others).
struct sim_cpu_regs {
  uint32_t cpsr;
  uint32_t sctlr;
  uint32_t hsctlr;
  uint32_t id_mmfr0;
};
extern sim_cpu_regs sim_cpu;

// Ledger: every page and pool allocation must be released by the end of a
// test, unless it is the table of an installed configuration table, was
// marked kept, or boot services were left. Releasing what was not allocated
// fails the test at once.
void sim_keep(sim_firmware& sim, uint64_t address);
// Live allocations that are neither installed tables nor kept, one line each.
std::vector<std::string> sim_ledger_leaks(const sim_firmware& sim);
