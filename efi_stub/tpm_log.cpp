#include "efi_stub/tpm_log.h"

#include "efi_stub/console.h"
#include "efi_stub/efi_vars.h"
#include "efi_stub/memory.h"
#include "efi_stub/protocols.h"
#include "efi_stub/raw_bytes.h"
#include "lib/string_routines.h"

namespace {

// TCG_PCR_EVENT (the header event and every entry of a 1.2 log).
constexpr uint32_t pcr_event_type = 4;
constexpr uint32_t pcr_event_digest = 8;
constexpr uint32_t sha1_digest_size = 20;
constexpr uint32_t pcr_event_size = 28;
constexpr uint32_t pcr_event_data = 32;
constexpr uint32_t ev_no_action = 3;
// TCG_EfiSpecIDEventStruct in the header's event data.
constexpr uint32_t spec_id_signature = 32;
constexpr char spec_id_event03[16] = "Spec ID Event03";
constexpr uint32_t spec_id_algorithm_count = 56;
constexpr uint32_t spec_id_algorithms = 60;
constexpr uint32_t spec_id_algorithm_entry = 4;  // algorithmId, digestSize
// TCG_PCR_EVENT2.
constexpr uint32_t event2_digest_count = 8;
constexpr uint32_t event2_digests = 12;
constexpr uint32_t final_events_head = sizeof(EFI_TCG2_FINAL_EVENTS_TABLE);
// The table's size, log included, is a 32-bit pool request.
constexpr uint64_t largest_log = largest_size32 - tpm_event_log_table_overhead;

// The first event of a crypto-agile log keeps the 1.2 layout: PCR 0, type EV_NO_ACTION, a zero
// digest and the signature. A zero algorithm count is refused, since no entry could then be
// measured.
bool header_well_formed(const uint8_t* header) {
  if (read_le32(header) != 0 || read_le32(header + pcr_event_type) != ev_no_action) return false;
  for (uint32_t i = 0; i < sha1_digest_size; ++i)
    if (header[pcr_event_digest + i] != 0) return false;
  if (memcmp(header + spec_id_signature, spec_id_event03, sizeof spec_id_event03) != 0) return false;
  return read_le32(header + spec_id_algorithm_count) != 0;
}

// Digest size of the header's entry for algorithm, or -1 when it has none.
int32_t digest_size_of(const uint8_t* header, uint32_t algorithm) {
  const uint32_t count = read_le32(header + spec_id_algorithm_count);
  const uint8_t* entry = header + spec_id_algorithms;
  for (uint32_t i = 0; i < count; ++i, entry += spec_id_algorithm_entry)
    if (read_le16(entry) == algorithm) return static_cast<int32_t>(read_le16(entry + 2));
  return -1;
}

// Keeps the low 32 bits, so the firmware's buffer has to lie below 4 GiB.
const uint8_t* at_address(EFI_PHYSICAL_ADDRESS address) {
  return static_cast<const uint8_t*>(as_pointer(static_cast<uint32_t>(address)));
}

uint32_t final_events_size(const uint8_t* header) {
  const auto* table =
      static_cast<const EFI_TCG2_FINAL_EVENTS_TABLE*>(config_table_by_guid(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
  if (!table || table->NumberOfEvents == 0) return 0;
  const uint32_t count = static_cast<uint32_t>(table->NumberOfEvents);
  const uint8_t* event = reinterpret_cast<const uint8_t*>(table) + final_events_head;
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t size = tcg2_entry_size(event, header);
    // A malformed event ends the well-formed ones, and so does one that would
    // take the sum beyond 32 bits or end beyond 4 GiB.
    if (size == 0 || size > largest_size32 - total || !below_4_gib(reinterpret_cast<uintptr_t>(event), size)) break;
    total += size;
    event += size;
  }
  return static_cast<uint32_t>(total);
}

void report_beyond_4_gib() { log_message(EFI_LOG_ERROR "ERROR: Event log lies beyond 4 GiB\n"); }

}  // namespace

// The entry must carry as many digests as the header lists algorithms, each with a listed
// algorithm. One SHA-256 digest and 10 bytes of data give 12 + 2 + 32 + 4 + 10 = 60.
uint64_t tcg2_entry_size(const uint8_t* entry, const uint8_t* header) {
  if (!header_well_formed(header)) return 0;
  const uint32_t digests = read_le32(entry + event2_digest_count);
  if (digests != read_le32(header + spec_id_algorithm_count)) return 0;
  const uint8_t* p = entry + event2_digests;
  for (uint32_t i = 0; i < digests; ++i) {
    const int32_t size = digest_size_of(header, read_le16(p));
    if (size < 0) return 0;
    // Two bytes of algorithm identifier precede each digest.
    p += 2 + size;
  }
  const uint32_t event_size = read_le32(p);
  if (read_le32(entry + pcr_event_type) == 0 && event_size == 0) return 0;
  return static_cast<uint64_t>(p + 4 - entry) + event_size;
}

void publish_tpm_event_log() {
  EFI_BOOT_SERVICES* boot = sys_table_ptr->BootServices;
  void* interface = nullptr;
  if (locate_protocol(&EFI_TCG2_PROTOCOL_GUID, &interface) != EFI_SUCCESS) return;
  auto* tcg2 = static_cast<EFI_TCG2_PROTOCOL*>(interface);

  EFI_TCG2_EVENT_LOG_FORMAT format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
  EFI_PHYSICAL_ADDRESS location = 0;
  EFI_PHYSICAL_ADDRESS last_entry = 0;
  BOOLEAN truncated = 0;
  EFI_STATUS status = tcg2->GetEventLog(tcg2, format, &location, &last_entry, &truncated);
  if (status != EFI_SUCCESS || location == 0) {
    format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
    status = tcg2->GetEventLog(tcg2, format, &location, &last_entry, &truncated);
    if (status != EFI_SUCCESS || location == 0) return;
  }

  // Only a log that lies wholly below 4 GiB can be read.
  if (location >= four_gib || last_entry >= four_gib) return report_beyond_4_gib();
  const uint8_t* log = at_address(location);
  // Sizes in 64 bits: a firmware's last entry can announce any size.
  uint64_t size = 0;
  if (last_entry != 0) {
    const auto start = static_cast<uint32_t>(location);
    const auto end = static_cast<uint32_t>(last_entry);
    if (end < start) {
      log_message(EFI_LOG_ERROR "ERROR: Event log's last entry lies before its start\n");
      return;
    }
    const uint8_t* last = at_address(last_entry);
    size = end - start;
    if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2)
      size += tcg2_entry_size(last, log);
    else
      size += pcr_event_data + uint64_t{read_le32(last + pcr_event_size)};
  }
  if (size > largest_log) {
    log_message(EFI_LOG_ERROR "ERROR: Event log too large\n");
    return;
  }
  if (!below_4_gib(location, size)) return report_beyond_4_gib();
  const auto log_size = static_cast<uint32_t>(size);

  void* block = nullptr;
  if (allocate_pool(EfiLoaderData, log_size + tpm_event_log_table_overhead, &block) != EFI_SUCCESS) {
    log_message(EFI_LOG_ERROR "ERROR: Unable to allocate memory for event log\n");
    return;
  }
  const uint32_t final_size = format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 ? final_events_size(log) : 0;
  memset(block, 0, log_size + tpm_event_log_table_overhead);
  auto* table = static_cast<tpm_event_log_table*>(block);
  table->size = log_size;
  table->final_events_size = final_size;
  table->format = static_cast<uint8_t>(format);
  memcpy(table->log, log, log_size);
  if (boot->InstallConfigurationTable(&tpm_event_log_table_guid, table) != EFI_SUCCESS) boot->FreePool(table);
}
