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
  count,
};

// A service fails with status once it has succeeded `after` times.
struct sim_fault {
  bool armed;
  EFI_STATUS status;
  unsigned after;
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
unsigned sim_calls(const sim_firmware& sim, sim_service service);

// Everything written to ConOut, concatenated.
std::u16string sim_console_text(const sim_firmware& sim);
// The same, narrowed to bytes (units above 0xFF become '?').
std::string sim_console_bytes(const sim_firmware& sim);
// Pool blocks not yet freed.
unsigned sim_live_pool_blocks(const sim_firmware& sim);
sim_event* sim_event_of(sim_firmware& sim, EFI_EVENT event);
