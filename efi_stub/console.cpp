#include "efi_stub/console.h"

#include <cstdarg>

#include "efi_stub/efi_vars.h"
#include "efi_stub/formatter.h"

namespace {

constexpr unsigned ucs2_chunk_units = 130;
// One round adds at most two units, so pending reaches at most 127 and the NUL still fits in 130.
constexpr unsigned ucs2_flush_above = 125;
constexpr char log_prefix_text[] = "EFI stub: ";
constexpr char truncated_text[] = "[Message truncated]\n";
constexpr char level_mark = 0x01;
constexpr char continuation_mark = 'c';
constexpr uint32_t units_per_microsecond = 10;  // timer units of 100 ns

// Gives the length a UTF-8 lead byte announces: 0xE2 has 3 leading ones. ASCII gives 0 and a
// continuation byte 1.
unsigned leading_ones(uint8_t byte) {
  unsigned n = 0;
  while (n < 8 && (byte & (0x80u >> n))) ++n;
  return n;
}

// Decodes the sequence of length n opened at text; 0x110000 when it is not a
// valid shortest-form, non-surrogate sequence.
constexpr uint32_t invalid_code_point = 0x110000;

uint32_t decode_sequence(const uint8_t* text, unsigned n) {
  // Keeps the payload bits of the lead byte. E2 82 AC gives 2, then 0x82, then 0x20AC.
  uint32_t code_point = text[0] & ((1u << (7 - n)) - 1);
  for (unsigned i = 1; i < n; ++i) {
    if ((text[i] & 0xC0) != 0x80) return invalid_code_point;  // also stops at the NUL
    code_point = (code_point << 6) | (text[i] & 0x3F);
  }
  if (code_point >= invalid_code_point) return invalid_code_point;
  if (code_point >= 0xD800 && code_point <= 0xDFFF) return invalid_code_point;
  // Counts the continuation bytes the value needs. C0 AF decodes to 0x2F, which needs none but
  // used one, so it is rejected.
  const unsigned shortest = (code_point >= 0x80) + (code_point >= 0x800) + (code_point >= 0x10000);
  if (n - 1 != shortest) return invalid_code_point;
  return code_point;
}

}  // namespace

EFI_STATUS console_write_ucs2(const CHAR16* text) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = sys_table_ptr->ConOut;
  if (!out) return EFI_UNSUPPORTED;  // a headless firmware: the text is dropped
  return out->OutputString(out, const_cast<CHAR16*>(text));
}

void console_write_utf8(const char* text) {
  CHAR16 units[ucs2_chunk_units];
  unsigned pending = 0;
  const auto* cursor = reinterpret_cast<const uint8_t*>(text);
  while (*cursor != 0) {
    const uint8_t byte = *cursor;
    if (byte == '\n') units[pending++] = u'\r';
    const unsigned n = leading_ones(byte);
    uint32_t code_point = invalid_code_point;
    if (n >= 2 && n <= 4) code_point = decode_sequence(cursor, n);
    if (code_point != invalid_code_point) {
      if (code_point < 0x10000) {
        units[pending++] = static_cast<CHAR16>(code_point);
      } else {
        // U+1F600 becomes D83D DE00: 0xF600 >> 10 is 0x3D, and the low ten bits are 0x200.
        units[pending++] = static_cast<CHAR16>(0xD800 + ((code_point - 0x10000) >> 10));
        units[pending++] = static_cast<CHAR16>(0xDC00 + (code_point & 0x3FF));
      }
      cursor += n;
    } else {
      // Plain ASCII comes this way, as does any byte that opens no valid sequence; the latter is
      // shown as the unit of the same value.
      units[pending++] = byte;
      ++cursor;
    }
    if (pending > ucs2_flush_above || *cursor == 0) {
      units[pending] = 0;
      console_write_ucs2(units);
      pending = 0;
    }
  }
}

int32_t log_message(const char* format, ...) {
  const int32_t threshold = log_threshold;
  if (format[0] == level_mark && format[1] >= '0' && format[1] <= '7') {
    // A level must be below the threshold: with threshold 4, level 3 prints and level 4 does not.
    if (threshold <= format[1] - '0') return 0;
    console_write_utf8(log_prefix_text);
    format += 2;
  } else {
    if (threshold < 0) return 0;
    if (format[0] == level_mark && format[1] == continuation_mark) format += 2;
  }
  char buffer[log_buffer_size];
  va_list args;
  va_start(args, format);
  const int32_t length = format_to_buffer_va(buffer, sizeof buffer, format, args);
  va_end(args);
  console_write_utf8(buffer);
  // As unsigned, a negative length is huge and takes the truncation path too.
  if (static_cast<uint32_t>(length) <= log_buffer_size - 1) return length;
  console_write_utf8(truncated_text);
  return -1;
}

EFI_STATUS wait_key_or_timeout(uint32_t microseconds, EFI_INPUT_KEY* key) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* in = sys_table_ptr->ConIn;
  if (!in) return EFI_UNSUPPORTED;
  EFI_BOOT_SERVICES* boot = sys_table_ptr->BootServices;
  EFI_EVENT timer;
  EFI_STATUS status = boot->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
  if (status != EFI_SUCCESS) return status;
  // Widened before multiplying so that long waits do not wrap in 32 bits; 5000000 microseconds
  // become 50000000 units.
  status = boot->SetTimer(timer, TimerRelative, uint64_t{microseconds} * units_per_microsecond);
  if (status != EFI_SUCCESS) {
    boot->CloseEvent(timer);
    return status;
  }
  // The order fixes the meaning of index: 0 is the key, 1 the timer.
  EFI_EVENT events[2] = {in->WaitForKey, timer};
  UINTN index = 0;
  status = boot->WaitForEvent(2, events, &index);
  if (status == EFI_SUCCESS) status = index != 0 ? EFI_TIMEOUT : in->ReadKeyStroke(in, key);
  boot->CloseEvent(timer);
  return status;
}
