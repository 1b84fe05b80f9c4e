// Simulated UEFI firmware for host tests: a system table whose services record
// every call in plain records, and each of which can be set to fail.
//
//   sim_firmware sim;
//   sim_init(sim);                 // (re)builds the tables, points sys_table_ptr at them
//   sim_fail(sim, sim_service::allocate_pool, EFI_OUT_OF_RESOURCES, 1);  // 2nd call on fails
//   sim_fail_nth(sim, sim_service::allocate_pool, EFI_SUCCESS, 3);       // 3rd call "succeeds" with null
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
// `once`, only that one call fails and the later ones succeed again. A fault
// whose status is EFI_SUCCESS answers success without doing the work:
// AllocatePool and File.Open then hand out null, as a faulty firmware may.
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
  bool kept = false;                      // sim_keep: stays allocated after the test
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

// Records of the model beyond the console (see the second half of this file).
inline constexpr EFI_GUID sim_device_path_protocol_guid = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

struct sim_region {
  uint64_t start;
  uint64_t pages;
  EFI_MEMORY_TYPE type;
  uint64_t attribute;
};

// A live page allocation; a partial FreePages shrinks or splits it.
struct sim_page_block {
  uint64_t start;
  uint64_t pages;
  EFI_MEMORY_TYPE type;
  bool kept;
};

struct sim_allocate_pages_call {
  EFI_ALLOCATE_TYPE type;
  EFI_MEMORY_TYPE memory_type;
  UINTN pages;
  uint64_t address_in;   // *Memory on entry
  uint64_t address_out;  // *Memory on return
  EFI_STATUS status;
};

struct sim_free_pages_call {
  uint64_t address;
  UINTN pages;
  EFI_STATUS status;
};

struct sim_config_table_call {
  EFI_GUID guid;
  void* table;
  EFI_STATUS status;
};

struct sim_exit_call {
  EFI_HANDLE image_handle;
  UINTN map_key;
  EFI_STATUS status;
};

struct sim_vamap_call {
  UINTN map_size;
  UINTN desc_size;
  UINT32 desc_version;
  std::vector<uint8_t> map;  // copy of the map passed
  EFI_STATUS status;
};

struct sim_protocol_entry {
  EFI_GUID guid;
  void* interface;
};

// A handle is the address of its record.
struct sim_handle_record {
  std::vector<sim_protocol_entry> protocols;
  std::vector<uint8_t> device_path;  // bytes behind the device-path protocol, end node included
};

struct sim_file {
  std::u16string path;  // upper case, components separated by "\", no leading "\"
  std::vector<uint8_t> bytes;
  uint64_t size_extra = 0;  // knob: GetInfo announces the file this many bytes longer than it is
};

// An open EFI_FILE_PROTOCOL instance; the protocol is the first member, so the
// This pointer is the record.
struct sim_file_handle {
  EFI_FILE_PROTOCOL protocol;
  std::u16string path;  // as sim_file::path; "" is the root
  bool is_directory;
  uint64_t position;
  bool closed;
};

struct sim_file_open_call {
  std::u16string name;  // as passed
  UINT64 mode;
  EFI_STATUS status;
};

struct sim_load_file_call {
  EFI_DEVICE_PATH_PROTOCOL* file_path;
  BOOLEAN boot_policy;
  UINTN size_in;
  void* buffer;
  UINTN size_out;
  EFI_STATUS status;
};

struct sim_variable {
  std::u16string name;
  EFI_GUID vendor;
  uint32_t attributes;
  std::vector<uint8_t> data;
};

struct sim_variable_read {
  std::u16string name;
  EFI_GUID vendor;
  bool attributes_requested;
  UINTN size_in;
  EFI_STATUS status;
};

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

  // Memory: the described regions in the order GetMemoryMap lists them, the
  // live page allocations, and the map key (changes on every allocation or release).
  std::vector<sim_region> regions;
  uint32_t desc_size;        // bytes per descriptor in the map buffer
  bool report_desc_size_zero;  // knob: GetMemoryMap reports a descriptor size of 0 (a firmware fault)
  bool report_map_beyond_buffer;  // knob: a successful GetMemoryMap reports one descriptor more than the buffer holds
  UINTN report_map_needed;        // knob: GetMemoryMap answers every buffer below this size as too small with it (0: off)
  std::vector<sim_page_block> pages;
  UINTN map_key;
  std::vector<sim_allocate_pages_call> allocate_pages_calls;
  std::vector<sim_free_pages_call> free_pages_calls;

  // Exit from boot services: keys other than the current one are refused with
  // EFI_INVALID_PARAMETER, and so are the first exit_refuse_first calls.
  unsigned exit_refuse_first;
  std::vector<sim_exit_call> exit_calls;
  bool boot_services_left;

  // Configuration tables; system_table.ConfigurationTable points into this.
  std::vector<EFI_CONFIGURATION_TABLE> config_tables;
  std::vector<sim_config_table_call> config_table_calls;

  // Handles and protocols.
  std::deque<sim_handle_record> handles;
  std::vector<EFI_HANDLE> disconnected;
  EFI_HANDLE image_handle;  // always present; sim_loaded_image installs its protocol
  EFI_LOADED_IMAGE_PROTOCOL loaded_image;
  std::u16string load_options;

  // The file system of sim_file_system, its open handles and its knobs.
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL file_system;
  EFI_HANDLE file_system_handle;
  std::vector<sim_file> files;
  std::deque<sim_file_handle> file_handles;
  std::vector<sim_file_open_call> file_opens;
  UINTN file_read_max;        // knob: at most this many bytes per Read (0: no limit)
  uint64_t file_read_stop_at; // knob: Read succeeds with 0 bytes from this file offset on (UINT64_MAX: never)
  UINTN file_info_size_extra; // knob: GetInfo needs this many bytes more than the record and name

  // The RAM-disk provider of sim_initrd_provider and its knobs.
  EFI_LOAD_FILE2_PROTOCOL load_file2;
  std::vector<uint8_t> initrd;
  bool initrd_probe_override;   // knob: the size probe answers initrd_probe_status
  EFI_STATUS initrd_probe_status;
  UINTN initrd_short_by;        // knob: a read into a large enough buffer delivers this many bytes less
  UINTN initrd_long_by;         // knob: a read reports this many bytes more than it delivered
  std::vector<sim_load_file_call> load_file_calls;

  // Variables and runtime services.
  EFI_RUNTIME_SERVICES runtime_services;
  std::vector<sim_variable> variables;
  std::vector<sim_variable_read> variable_reads;
  std::vector<sim_vamap_call> vamap_calls;
  bool virtual_mode;  // SetVirtualAddressMap succeeded once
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
// The service's name as UEFI gives it ("AllocatePool", "TCG2.GetEventLog", ...).
const char* sim_service_name(sim_service service);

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
// AllocatePool refuses a request larger than the arena (EFI_OUT_OF_RESOURCES),
// as firmware refuses what its memory cannot hold.

// Describes the machine's memory (replaces any earlier description; releases nothing).
// desc_size: what GetMemoryMap reports (40, 48, or any larger value); each
// record in the buffer is an EFI_MEMORY_DESCRIPTOR followed by padding.
// Pages are handed out only from EfiConventionalMemory regions below 4 GiB.
void sim_memory_setup(sim_firmware& sim, const std::vector<sim_region>& regions, uint32_t desc_size = 48);
// A typical machine: RAM inside the arena with a few runtime regions.
void sim_memory_default(sim_firmware& sim);
// The current map as GetMemoryMap would report it: the regions in the order
// they were described, each split by the allocations inside it into runs of
// one type, in address order.
std::vector<EFI_MEMORY_DESCRIPTOR> sim_memory_map(const sim_firmware& sim);
// A host pointer to physical address addr (inside the arena).
void* sim_phys(uint64_t addr);
// The live page allocation that contains addr, or null.
const sim_page_block* sim_page_block_at(const sim_firmware& sim, uint64_t addr);

// Handles and protocols.
EFI_HANDLE sim_new_handle(sim_firmware& sim);
// A null interface is installed as given: HandleProtocol and LocateProtocol
// then succeed and hand out null, as a faulty firmware may.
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
// What sim_init sets: SVC mode with IRQ and FIQ masked, MMU on, VMSA field 5 (LPAE).
inline constexpr sim_cpu_regs sim_cpu_at_init = {0x600001D3, 0x30C51C7D, 0, 0x10201105};

// Ledger: every page and pool allocation must be released by the end of a
// test, unless it is the table of an installed configuration table, was
// marked kept, or boot services were left. Releasing what was not allocated
// fails the test at once.
void sim_keep(sim_firmware& sim, uint64_t address);
// Live allocations that are neither installed tables nor kept, and file
// handles never closed, one line each (empty once boot services were left,
// apart from the file handles).
std::vector<std::string> sim_ledger_leaks(const sim_firmware& sim);
