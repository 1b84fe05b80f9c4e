// TPM log dump application: writes the firmware's event log of each format
// and the head of its final-events table, for the host tests' fixture
// (tests/host/efi/fixtures/capture_tpm_log.py). Lines, one per 1 KiB of log:
//   format=<1|2> status= last=<offset of the last event> size=<bytes to the end
//   of the last event> truncated= offset=<of this part> bytes=<hex>
// and final=<NumberOfEvents, low word> head=<the table's first 16 bytes>.
// Exits QEMU with status 0.
#include "app.h"

namespace {

constexpr uint32_t k_part_bytes = 1024;
constexpr uint32_t k_final_head_bytes = 16;
constexpr uefi::Guid k_tcg2_final_events_guid{
    0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};

app::Line g_line;

void dump_log(const app::Env& env, uefi::Tcg2* tcg2, uint32_t format) {
  app::TpmLog log;
  if (!app::tpm_event_log(env, format, log) || log.size == 0) return;
  uint64_t location = 0, last = 0;
  bool truncated = false;
  tcg2->get_event_log(tcg2, format, &location, &last, &truncated);
  const auto* bytes = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(location));
  for (uint32_t offset = 0; offset < log.size; offset += k_part_bytes) {
    app::Line& l = g_line;
    app::line_start(l, "tpmdump");
    app::field(l, "format", format);
    app::field(l, "status", log.status);
    app::field(l, "last", static_cast<uint32_t>(last - location));
    app::field(l, "size", log.size);
    app::field(l, "truncated", log.truncated);
    app::field(l, "offset", offset);
    const uint32_t n = log.size - offset < k_part_bytes ? log.size - offset : k_part_bytes;
    app::field_bytes(l, "bytes", bytes + offset, n);
    app::line_emit(l);
  }
}

}  // namespace

extern "C" uefi::Status efi_main(uefi::Handle image, uefi::SystemTable* st) {
  app::Env env;
  app::app_start(env, g_line, "tpmdump", image, st);
  void* tp = nullptr;
  app::field(g_line, "tcg2", env.bs->locate_protocol(&uefi::k_tcg2_guid, nullptr, &tp));
  app::line_emit(g_line);
  if (tp) {
    for (uint32_t format = uefi::k_tcg2_log_format_tcg_1_2; format <= uefi::k_tcg2_log_format_tcg_2; ++format)
      dump_log(env, static_cast<uefi::Tcg2*>(tp), format);
  }
  for (uint32_t i = 0; i < st->number_of_table_entries; ++i) {
    const uefi::ConfigurationTable& t = st->configuration_table[i];
    if (!app::guid_equal(t.vendor_guid, k_tcg2_final_events_guid)) continue;
    app::line_start(g_line, "tpmdump");
    // NumberOfEvents is the 64-bit field at offset 8.
    app::field(g_line, "final", static_cast<const uint32_t*>(t.vendor_table)[2]);
    app::field_bytes(g_line, "head", t.vendor_table, k_final_head_bytes);
    app::line_emit(g_line);
  }
  app::exit_qemu(0);
}
