#include "tests/host/efi/sim_firmware.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "efi_stub/efi_vars.h"
#include "tests/host/efi/sim_internal.h"

sim_firmware* sim_active = nullptr;

namespace {

constexpr const char* service_names[] = {
    "AllocatePool", "FreePool", "CreateEvent", "SetTimer", "WaitForEvent", "CloseEvent", "Stall",
    "ConOut.OutputString", "ConIn.ReadKeyStroke", "AllocatePages", "FreePages", "GetMemoryMap",
    "HandleProtocol", "LocateHandle", "LocateDevicePath", "LocateProtocol", "InstallConfigurationTable",
    "DisconnectController", "ExitBootServices", "SetVirtualAddressMap", "GetVariable", "OpenVolume",
    "File.Open", "File.Close", "File.Read", "File.GetInfo", "LoadFile2.LoadFile", "GOP.QueryMode",
    "GOP.SetMode", "RNG.GetRNG", "TCG2.GetEventLog", "PciIo.Pci.Read", "PciIo.Pci.Write", "PciIo.GetLocation",
};
// Names are looked up by enum value, so they must keep the order of sim_service. The assert
// catches a missing or extra name, not two swapped ones.
static_assert(sizeof service_names / sizeof service_names[0] == static_cast<size_t>(sim_service::count));

bool is_runtime_service(sim_service service) {
  return service == sim_service::set_virtual_address_map || service == sim_service::get_variable;
}

bool should_fail(sim_service service, EFI_STATUS& status) { return sim_count_call(service, status); }

// The offset of 1 keeps a null handle from naming an event. An index also stays valid when the
// events vector reallocates, which an address would not.
EFI_EVENT event_handle(size_t index) { return reinterpret_cast<EFI_EVENT>(index + 1); }

EFI_STATUS EFIAPI sim_allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void** buffer) {
  EFI_STATUS status;
  if (should_fail(sim_service::allocate_pool, status)) {
    if (status == EFI_SUCCESS && buffer) *buffer = nullptr;
    return status;
  }
  if (!buffer) return EFI_INVALID_PARAMETER;
  if (size > sim_arena_size) return EFI_OUT_OF_RESOURCES;
  void* block = std::malloc(size ? size : 1);
  if (!block) return EFI_OUT_OF_RESOURCES;
  std::memset(block, sim_pool_fill, size);
  sim_active->pool.push_back({block, size, type, false, {}});
  sim_map_changed(*sim_active);
  *buffer = block;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI sim_free_pool(void* buffer) {
  EFI_STATUS status;
  if (should_fail(sim_service::free_pool, status)) return status;
  for (sim_pool_block& block : sim_active->pool) {
    // Freed records stay in the list and malloc may hand out the same address again, so several
    // records can share one address. At most one of them is live, and that is the one to release.
    if (block.address == buffer && !block.freed) {
      const auto* bytes = static_cast<const uint8_t*>(buffer);
      // The copy has to precede std::free, after which the bytes may no longer be read.
      block.contents_at_free.assign(bytes, bytes + block.size);
      block.freed = true;
      std::free(buffer);
      sim_map_changed(*sim_active);
      return EFI_SUCCESS;
    }
  }
  // A null buffer ends here as well, since no block is recorded with a null address.
  ADD_FAILURE() << "FreePool of " << buffer << ", which is not a live pool block (double or stray release)";
  return EFI_INVALID_PARAMETER;
}

// The notify function and its context are dropped: events fire only as the result of a wait, and
// no callback runs.
EFI_STATUS EFIAPI sim_create_event(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY, void*, EFI_EVENT* event) {
  EFI_STATUS status;
  if (should_fail(sim_service::create_event, status)) return status;
  if (!event) return EFI_INVALID_PARAMETER;
  sim_active->events.push_back({type, notify_tpl, false, false, TimerCancel, 0});
  *event = event_handle(sim_active->events.size() - 1);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI sim_set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger_time) {
  EFI_STATUS status;
  if (should_fail(sim_service::set_timer, status)) return status;
  sim_event* e = sim_event_of(*sim_active, event);
  // Setting a timer only stores its values. Time passes when the event is waited for, not from
  // this call on.
  if (!e || e->closed || !(e->type & EVT_TIMER)) return EFI_INVALID_PARAMETER;
  e->timer_type = type;
  e->trigger_time = trigger_time;
  return EFI_SUCCESS;
}

// The key event fires when a key is queued; otherwise the first armed timer
// expires and the clock advances by its time.
EFI_STATUS EFIAPI sim_wait_for_event(UINTN count, EFI_EVENT* events, UINTN* index) {
  EFI_STATUS status;
  // Built before the fault check so that an injected failure is recorded with its events too.
  // Calls refused for bad parameters leave no record.
  sim_wait wait = {std::vector<EFI_EVENT>(events, events + (events ? count : 0)), 0, EFI_SUCCESS};
  if (should_fail(sim_service::wait_for_event, status)) {
    wait.status = status;
    sim_active->waits.push_back(wait);
    return status;
  }
  if (count == 0 || !events || !index) return EFI_INVALID_PARAMETER;
  // The value count means that nothing has fired yet, as valid indexes lie below it.
  UINTN fired = count;
  for (UINTN i = 0; i < count && fired == count; ++i) {
    sim_event* e = sim_event_of(*sim_active, events[i]);
    if (!e || e->closed) return EFI_INVALID_PARAMETER;
    // A queued key wins over an armed timer even when the timer comes first in the array. The key
    // is not consumed here; ReadKeyStroke takes it.
    if (e->is_wait_for_key && !sim_active->keys.empty()) fired = i;
  }
  for (UINTN i = 0; i < count && fired == count; ++i) {
    sim_event* e = sim_event_of(*sim_active, events[i]);
    // No null check is needed: this loop runs only if the one above went through all events and
    // found them valid.
    if ((e->type & EVT_TIMER) && e->timer_type != TimerCancel) {
      fired = i;
      // Trigger times are in 100 ns units, so 10000000 advances the clock by 1000000 us, one
      // second. The timer stays armed and can fire again in a later wait.
      sim_active->clock_us += e->trigger_time / 10;
    }
  }
  // Real firmware would block forever here. The flag and EFI_ABORTED let the test end and report
  // the hang instead.
  if (fired == count) {
    sim_active->wait_would_hang = true;
    wait.status = EFI_ABORTED;
    sim_active->waits.push_back(wait);
    return EFI_ABORTED;
  }
  wait.index = fired;
  sim_active->waits.push_back(wait);
  *index = fired;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI sim_close_event(EFI_EVENT event) {
  EFI_STATUS status;
  if (should_fail(sim_service::close_event, status)) return status;
  sim_event* e = sim_event_of(*sim_active, event);
  // The key event belongs to ConIn, so callers cannot close it.
  if (!e || e->closed || e->is_wait_for_key) return EFI_INVALID_PARAMETER;
  e->closed = true;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI sim_stall(UINTN microseconds) {
  EFI_STATUS status;
  if (should_fail(sim_service::stall, status)) return status;
  sim_active->stalls.push_back(microseconds);
  sim_active->clock_us += microseconds;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI sim_output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, CHAR16* text) {
  EFI_STATUS status;
  // The text is recorded even when the call is set to fail.
  const bool fail = should_fail(sim_service::output_string, status);
  // Bad parameters take precedence over an injected status, and nothing is recorded for them.
  if (self != &sim_active->con_out || !text) return EFI_INVALID_PARAMETER;
  sim_active->console_calls.emplace_back(text);
  return fail ? status : EFI_SUCCESS;
}

EFI_STATUS EFIAPI sim_read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* self, EFI_INPUT_KEY* key) {
  EFI_STATUS status;
  if (should_fail(sim_service::read_key_stroke, status)) return status;
  if (self != &sim_active->con_in || !key) return EFI_INVALID_PARAMETER;
  if (sim_active->keys.empty()) return EFI_NOT_READY;
  *key = sim_active->keys.front();
  sim_active->keys.pop_front();
  return EFI_SUCCESS;
}

}  // namespace

void sim_init(sim_firmware& sim) {
  // Rebuilding a simulation that is still running (a table test's next row)
  // checks its ledger first, as the fixture does at the end of a test.
  if (sim_active == &sim)
    for (const std::string& leak : sim_ledger_leaks(sim)) ADD_FAILURE() << "ledger before sim_init: " << leak;
  // Must run before sim.pool is cleared, because the records hold the only pointers to these
  // blocks.
  for (sim_pool_block& block : sim.pool)
    if (!block.freed) std::free(block.address);
  sim_memory_finish(sim);
  sim_active = &sim;
  sim.system_table = {};
  sim.boot_services = {};
  sim.con_out = {};
  sim.con_in = {};
  std::memset(sim.calls, 0, sizeof sim.calls);
  std::memset(sim.faults, 0, sizeof sim.faults);
  sim.call_log.clear();
  sim.console_calls.clear();
  sim.keys.clear();
  sim.pool.clear();
  sim.events.clear();
  sim.waits.clear();
  sim.stalls.clear();
  sim.clock_us = 0;
  sim.wait_would_hang = false;
  sim_cpu = sim_cpu_at_init;

  EFI_BOOT_SERVICES& bs = sim.boot_services;
  bs.Hdr.Signature = 0x56524553544f4f42;  // "BOOTSERV"
  bs.Hdr.HeaderSize = sizeof bs;
  bs.AllocatePool = sim_allocate_pool;
  bs.FreePool = sim_free_pool;
  bs.CreateEvent = sim_create_event;
  bs.SetTimer = sim_set_timer;
  bs.WaitForEvent = sim_wait_for_event;
  bs.CloseEvent = sim_close_event;
  bs.Stall = sim_stall;

  sim.con_out.OutputString = sim_output_string;
  sim.con_in.ReadKeyStroke = sim_read_key_stroke;
  // Has to be the first event pushed after the clear: WaitForKey below is the handle of index 0.
  sim.events.push_back({EVT_NOTIFY_WAIT, 0, true, false, TimerCancel, 0});
  sim.con_in.WaitForKey = event_handle(0);

  EFI_SYSTEM_TABLE& st = sim.system_table;
  st.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  st.Hdr.HeaderSize = sizeof st;
  st.ConIn = &sim.con_in;
  st.ConOut = &sim.con_out;
  // StdErr shares the ConOut instance, so its text lands in the same console records and passes
  // the self check in sim_output_string.
  st.StdErr = &sim.con_out;
  st.BootServices = &sim.boot_services;
  sim_memory_init(sim);
  sim_protocols_init(sim);
  sim_files_init(sim);
  sim_variables_init(sim);
  sys_table_ptr = &st;
}

// Does not check the ledger, so leaks have to be queried before this call. Marking the blocks
// freed makes a second sim_finish, or a later sim_init, leave them alone.
void sim_finish(sim_firmware& sim) {
  for (sim_pool_block& block : sim.pool) {
    if (!block.freed) std::free(block.address);
    block.freed = true;
  }
  sim_memory_finish(sim);
  // The pointers are cleared only if they still refer to this simulation; another one initialised
  // since stays active.
  if (sys_table_ptr == &sim.system_table) sys_table_ptr = nullptr;
  if (sim_active == &sim) sim_active = nullptr;
}

// The count starts at sim_init, not at this call. With three calls already made, after = 1 makes
// the very next one fail. A service holds one fault, so a new one replaces the old.
void sim_fail(sim_firmware& sim, sim_service service, EFI_STATUS status, unsigned after) {
  sim.faults[static_cast<int>(service)] = {true, status, after, false};
}

void sim_fail_nth(sim_firmware& sim, sim_service service, EFI_STATUS status, unsigned nth) {
  // Call number 2 is the one with 1 call before it, hence nth - 1. For nth = 0 the subtraction
  // wraps, but the fault is then not armed.
  sim.faults[static_cast<int>(service)] = {nth != 0, status, nth - 1, true};
}

bool sim_count_call(sim_service service, EFI_STATUS& status) {
  const int i = static_cast<int>(service);
  // Holds the number of earlier calls, failed ones included.
  const unsigned before = sim_active->calls[i]++;
  sim_active->call_log.push_back(service);
  // Checked before the faults, so a late call fails the test even if a fault is armed for that
  // service.
  if (sim_active->boot_services_left && !is_runtime_service(service)) {
    ADD_FAILURE() << sim_service_name(service) << " called after ExitBootServices";
    status = EFI_UNSUPPORTED;
    return true;
  }
  const sim_fault& fault = sim_active->faults[i];
  // With after = 2, a lasting fault hits the third call and those that follow; with once, only the
  // third.
  if (fault.armed && (fault.once ? before == fault.after : before >= fault.after)) {
    status = fault.status;
    return true;
  }
  return false;
}

const char* sim_service_name(sim_service service) { return service_names[static_cast<int>(service)]; }

std::string sim_guid_text(const EFI_GUID& g) {
  // The text takes 36 characters and a NUL.
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

bool sim_guid_equal(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void sim_keep(sim_firmware& sim, uint64_t address) {
  for (sim_pool_block& block : sim.pool) {
    // A pool block must be named by its exact start, whereas any address inside a page allocation
    // will do.
    if (!block.freed && reinterpret_cast<uintptr_t>(block.address) == address) {
      block.kept = true;
      return;
    }
  }
  for (sim_page_block& block : sim.pages) {
    // Subtracting after the lower-bound test avoids computing an end address that could overflow.
    // For 2 pages at 0x10000000, 0x10001FFF gives 0x1FFF, below 0x2000, and matches; 0x10002000
    // does not.
    if (address >= block.start && address - block.start < block.pages * EFI_PAGE_SIZE) {
      block.kept = true;
      return;
    }
  }
  ADD_FAILURE() << "sim_keep: 0x" << std::hex << address << " is not a live allocation";
}

std::vector<std::string> sim_ledger_leaks(const sim_firmware& sim) {
  std::vector<std::string> leaks;
  // snprintf cuts longer lines, such as those with a very long path, to fit.
  char line[160];
  for (const sim_file_handle& file : sim.file_handles) {
    if (file.closed) continue;
    const std::string path(file.path.begin(), file.path.end());
    std::snprintf(line, sizeof line, "file handle never closed: \\%s", path.c_str());
    leaks.push_back(line);
  }
  // Comes after the file handles, which are reported even once boot services were left.
  if (sim.boot_services_left) return leaks;
  auto is_table = [&](uint64_t start, uint64_t bytes) {
    for (const EFI_CONFIGURATION_TABLE& entry : sim.config_tables) {
      const auto table = reinterpret_cast<uintptr_t>(entry.VendorTable);
      // A table may start anywhere inside the allocation, not just at its beginning.
      if (table >= start && table - start < bytes) return true;
    }
    return false;
  };
  for (const sim_pool_block& block : sim.pool) {
    const auto start = reinterpret_cast<uintptr_t>(block.address);
    // An empty block counts as the one byte it really has; with 0 bytes, a table at its address
    // would never match.
    if (block.freed || block.kept || is_table(start, block.size ? block.size : 1)) continue;
    std::snprintf(line, sizeof line, "pool block of %zu bytes (type %u) never freed", static_cast<size_t>(block.size),
                  static_cast<unsigned>(block.type));
    leaks.push_back(line);
  }
  // Released pages are taken out of this list, so unlike the pool there is no freed flag to test.
  for (const sim_page_block& block : sim.pages) {
    if (block.kept || is_table(block.start, block.pages * EFI_PAGE_SIZE)) continue;
    std::snprintf(line, sizeof line, "0x%llx pages at 0x%llx (type %u) never freed",
                  static_cast<unsigned long long>(block.pages), static_cast<unsigned long long>(block.start),
                  static_cast<unsigned>(block.type));
    leaks.push_back(line);
  }
  return leaks;
}

unsigned sim_calls(const sim_firmware& sim, sim_service service) { return sim.calls[static_cast<int>(service)]; }

std::u16string sim_console_text(const sim_firmware& sim) {
  std::u16string text;
  for (const std::u16string& call : sim.console_calls) text += call;
  return text;
}

std::string sim_console_bytes(const sim_firmware& sim) {
  std::string bytes;
  // Works on single UTF-16 units: 0xE9 is kept as one byte, and a surrogate pair becomes two
  // question marks.
  for (char16_t unit : sim_console_text(sim)) bytes += unit <= 0xFF ? static_cast<char>(unit) : '?';
  return bytes;
}

unsigned sim_live_pool_blocks(const sim_firmware& sim) {
  unsigned live = 0;
  for (const sim_pool_block& block : sim.pool) live += !block.freed;
  return live;
}

// Closed events are returned too, so callers test closed themselves. The pointer leads into the
// vector and is valid only until another event is added.
sim_event* sim_event_of(sim_firmware& sim, EFI_EVENT event) {
  const auto handle = reinterpret_cast<uintptr_t>(event);
  if (handle == 0 || handle > sim.events.size()) return nullptr;
  return &sim.events[handle - 1];
}
