/*
 * Simulates the TCG2 event log service and builds the binary logs it serves. The builders produce
 * byte vectors, tcg_concat joins them, and sim_tcg2_serve copies the result to a low fixed address
 * and stores that in the answer for one format. GetEventLog only hands out stored answers.
 * sim_tcg2_install resets all answers, so it has to run before sim_tcg2_serve.
 */
#include "tests/host/efi/sim_tcg2.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

namespace {

// Model memory: a region mapped once just below the firmware arena, handed out
// by a bump pointer that starts over when the region is full.
constexpr uint64_t low_base = sim_arena_base - 0x01000000;
// The region starts 16 MiB below the arena and is 8 MiB long, which leaves an 8 MiB gap before the
// arena.
constexpr uint64_t low_size = 0x00800000;
// Zero means the region is not mapped yet; afterwards it is the next free address.
uint64_t low_next = 0;

// Least significant byte first; put32 and put64 build on this order by writing their low half
// first.
void put16(sim_bytes& b, uint32_t v) {
  b.push_back(v & 0xFF);
  b.push_back((v >> 8) & 0xFF);
}
void put32(sim_bytes& b, uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
void put64(sim_bytes& b, uint64_t v) {
  put32(b, static_cast<uint32_t>(v));
  put32(b, static_cast<uint32_t>(v >> 32));
}

EFI_STATUS EFIAPI sim_tcg2_get_event_log(EFI_TCG2_PROTOCOL* self, EFI_TCG2_EVENT_LOG_FORMAT format,
                                         EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* last_entry,
                                         BOOLEAN* truncated) {
  EFI_STATUS status;
  auto* tcg2 = reinterpret_cast<sim_tcg2*>(self);
  // Noted before any check, so failed calls and unknown formats show up in asked as well.
  tcg2->asked.push_back(format);
  if (sim_count_call(sim_service::tcg2_get_event_log, status)) return status;
  if (format != EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 && format != EFI_TCG2_EVENT_LOG_FORMAT_TCG_2)
    return EFI_INVALID_PARAMETER;
  // The format check above also bounds this index.
  const sim_tcg2_answer& a = tcg2->answers[format];
  if (a.status != EFI_SUCCESS) return a.status;
  *location = a.location;
  *last_entry = a.last_entry;
  *truncated = a.truncated;
  return EFI_SUCCESS;
}

}  // namespace

sim_bytes tcg_spec_id_event(const std::vector<tcg_algorithm>& algorithms) {
  sim_bytes data;
  // The text has 15 characters, and the terminating null fills the 16th byte.
  const char signature[16] = "Spec ID Event03";
  data.insert(data.end(), signature, signature + 16);
  put32(data, 0);  // platformClass
  data.push_back(0);  // specVersionMinor
  data.push_back(2);  // specVersionMajor
  data.push_back(0);  // specErrata
  data.push_back(2);  // uintnSize (32-bit)
  put32(data, static_cast<uint32_t>(algorithms.size()));
  for (const tcg_algorithm& a : algorithms) {
    put16(data, a.id);
    put16(data, a.digest_size);
  }
  data.push_back(0);  // vendorInfoSize
  sim_bytes event;
  put32(event, 0);
  put32(event, ev_no_action);
  // The header event uses the older layout with a single 20-byte SHA-1 digest, here all zero.
  event.insert(event.end(), 20, 0);
  put32(event, static_cast<uint32_t>(data.size()));
  event.insert(event.end(), data.begin(), data.end());
  return event;
}

sim_bytes tcg_event2(uint32_t pcr, uint32_t type, const std::vector<tcg_algorithm>& digests, const std::string& data) {
  sim_bytes event;
  put32(event, pcr);
  put32(event, type);
  put32(event, static_cast<uint32_t>(digests.size()));
  for (const tcg_algorithm& d : digests) {
    put16(event, d.id);
    // The pattern starts at the algorithm's number, so digests differ between algorithms: SHA-256
    // (0x000B) gets 0x0B up to 0x2A.
    for (uint16_t i = 0; i < d.digest_size; ++i) event.push_back(static_cast<uint8_t>(d.id + i));
  }
  put32(event, static_cast<uint32_t>(data.size()));
  event.insert(event.end(), data.begin(), data.end());
  return event;
}

sim_bytes tcg_event1(uint32_t pcr, uint32_t type, const std::string& data) {
  sim_bytes event;
  put32(event, pcr);
  put32(event, type);
  for (int i = 0; i < 20; ++i) event.push_back(static_cast<uint8_t>(0x60 + i));
  put32(event, static_cast<uint32_t>(data.size()));
  event.insert(event.end(), data.begin(), data.end());
  return event;
}

sim_bytes tcg_concat(const std::vector<sim_bytes>& events, uint32_t* last_offset) {
  sim_bytes all;
  for (const sim_bytes& e : events) {
    // Overwritten for each event, so the last start remains: sizes 30, 40 and 50 leave 70. An
    // empty list leaves *last_offset unchanged.
    if (last_offset) *last_offset = static_cast<uint32_t>(all.size());
    all.insert(all.end(), e.begin(), e.end());
  }
  return all;
}

void* sim_low_pointer(uint64_t address) { return reinterpret_cast<void*>(static_cast<uintptr_t>(address)); }

uint64_t sim_low_copy(const sim_bytes& bytes) {
  if (low_next == 0) {
    void* p = mmap(sim_low_pointer(low_base), low_size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    // MAP_FIXED_NOREPLACE fails if something already occupies the range, and kernels that do not
    // know the flag may choose another address; comparing the result catches both.
    if (p != sim_low_pointer(low_base)) std::abort();
    low_next = low_base;
  }
  const uint64_t size = (bytes.size() + 15) & ~uint64_t{15};
  if (size > low_size) std::abort();
  // Starting over reuses the memory of earlier copies, so an address is good only until the region
  // wraps.
  if (low_next + size > low_base + low_size) low_next = low_base;
  const uint64_t address = low_next;
  // Sizes are rounded up to 16, so 20 bytes take 32. An empty copy still uses 16, which keeps the
  // next copy from getting the same address.
  low_next += size ? size : 16;
  if (!bytes.empty()) std::memcpy(sim_low_pointer(address), bytes.data(), bytes.size());
  return address;
}

uint64_t sim_final_events_table(uint64_t number_of_events, const sim_bytes& events) {
  sim_bytes table;
  put64(table, 1);
  // The count is written as given and need not match events, which start 16 bytes into the table.
  put64(table, number_of_events);
  table.insert(table.end(), events.begin(), events.end());
  return sim_low_copy(table);
}

void sim_tcg2_install(sim_firmware& sim, sim_tcg2& tcg2) {
  tcg2.protocol = {};
  tcg2.protocol.GetEventLog = sim_tcg2_get_event_log;
  for (sim_tcg2_answer& a : tcg2.answers) a = {EFI_SUCCESS, 0, 0, 0};
  tcg2.asked.clear();
  sim_install_protocol(sim, sim_new_handle(sim), EFI_TCG2_PROTOCOL_GUID, &tcg2.protocol);
}

uint64_t sim_tcg2_serve(sim_tcg2& tcg2, uint32_t format, const sim_bytes& log, uint32_t last_offset) {
  const uint64_t location = sim_low_copy(log);
  // last_offset is relative to the log, while the protocol reports an absolute address, hence the
  // sum.
  tcg2.answers[format] = {EFI_SUCCESS, location, location + last_offset, 0};
  return location;
}
