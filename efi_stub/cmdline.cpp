#include "efi_stub/cmdline.h"

#include "efi_stub/console.h"
#include "efi_stub/efi_vars.h"
#include "efi_stub/formatter.h"
#include "efi_stub/protocols.h"
#include "efi_stub/video_option.h"
#include "lib/char_class.h"
#include "lib/parse.h"
#include "lib/string_routines.h"

namespace {

// The first count that no longer fits: 1023 bytes and a NUL fill 1024.
constexpr uint32_t cmdline_too_long = cmdline_max_bytes + 1;
constexpr char16_t unit_line_feed = 0x000A;
constexpr char16_t unit_quote = 0x0022;
constexpr char video_efifb_prefix[] = "efifb:";
// sizeof includes the NUL, so this is 7 - 1 = 6.
constexpr unsigned video_efifb_prefix_length = sizeof(video_efifb_prefix) - 1;

bool is_white(unsigned char c) { return char_is_white(c); }
bool is_high_surrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Byte count of the UTF-8 command line the load options give, cut below 1024
// bytes at the last white space outside double quotes.
uint32_t count_command_line(const char16_t* units, uint32_t count) {
  uint32_t n = 0;
  // Byte count before the latest unquoted white space. It stays 0 when there is none, so one
  // overlong word leaves an empty line.
  uint32_t cut = 0;
  bool quoted = false;
  for (uint32_t i = 0; i < count;) {
    const uint32_t unit = units[i];
    if (unit == 0 || unit == unit_line_feed) break;
    if (unit <= 0x7F) {
      if (unit == unit_quote) quoted = !quoted;
      else if (!quoted && is_white(static_cast<unsigned char>(unit))) cut = n;
      n += 1;
      i += 1;
    } else if (unit <= 0x7FF) {
      n += 2;
      i += 1;
    } else if (is_high_surrogate(unit) && i + 1 == count) {
      // The last unit has no partner, and this test must precede the pair test below, which reads
      // units[i + 1].
      break;
    } else if (is_high_surrogate(unit) && is_low_surrogate(units[i + 1])) {
      n += 4;
      i += 2;
    } else {
      // Unpaired surrogates are counted here too, at three bytes like the rest of the range up to
      // 0xFFFF.
      n += 3;
      i += 1;
    }
    // A space met at n = 1023 has just set cut to 1023, so a line that overflows there keeps all
    // 1023 bytes.
    if (n >= cmdline_too_long) {
      n = cut;
      log_message(EFI_LOG_ERROR "ERROR: Command line is too long: truncated to %d bytes\n", static_cast<int>(n));
      break;
    }
  }
  return n;
}

void free_pool(void* block) { sys_table_ptr->BootServices->FreePool(block); }

void apply_efi_list(const char* list) {
  // These two are assigned, not just set, so a later efi= list without the word clears them again:
  // after "efi=novamap efi=debug" opt_novamap is 0. The options further down change only when
  // named.
  opt_nochunk = option_list_has(list, "nochunk");
  opt_novamap = option_list_has(list, "novamap");
  efi_spare_flag = 0;
  if (option_list_has(list, "disable_early_pci_dma")) opt_disable_early_pci_dma = 1;
  // Tested second, so the no_ form wins when a list holds both.
  if (option_list_has(list, "no_disable_early_pci_dma")) opt_disable_early_pci_dma = 0;
  if (option_list_has(list, "debug")) log_threshold = log_threshold_debug;
}

// Reads an optionally negative number at text (base 0) without moving on.
int32_t read_signed(const char* text) {
  const bool negative = *text == '-';
  const auto value = static_cast<uint32_t>(parse_u64(text + negative, nullptr, 0));
  // Negating as unsigned is defined for every value; "-5" gives 0xFFFFFFFB, which converts to -5.
  return static_cast<int32_t>(negative ? 0u - value : value);
}

}  // namespace

char* load_options_to_utf8(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image, UINTN* length_out) {
  const auto* units = static_cast<const char16_t*>(loaded_image->LoadOptions);
  const uint32_t count = loaded_image->LoadOptionsSize / 2;
  const uint32_t n = (units && count) ? count_command_line(units, count) : 0;
  void* block = nullptr;
  if (allocate_pool(EfiLoaderData, n + 1, &block) != EFI_SUCCESS) return nullptr;
  auto* line = static_cast<char*>(block);
  format_to_buffer(line, n + 1, "%.*ls", static_cast<int>(n), units);
  *length_out = n + 1;
  return line;
}

const char* skip_blanks(const char* text) {
  while (is_white(static_cast<unsigned char>(*text))) ++text;
  return text;
}

char* skip_blanks(char* text) {
  while (is_white(static_cast<unsigned char>(*text))) ++text;
  return text;
}

// Splits in place, so param and value point into text. For video="efifb:auto" quiet the results
// are video and efifb:auto, and the return value points at quiet. A quote before the name covers
// the whole token: "a b=c d" gives a b and c d. Without an equals sign value is null; with nothing
// after it, value is an empty string.
char* split_next_param(char* text, char** param_out, char** value_out) {
  bool quoted = false;
  char* start = text;
  if (*start == '"') {
    ++start;
    quoted = true;
  }
  const bool opened_quoted = quoted;
  char* equals = nullptr;
  char* end = start;
  for (; *end != 0 && (quoted || !is_white(static_cast<unsigned char>(*end))); ++end) {
    // Only the first equals sign splits: a=b=c has the value b=c.
    if (!equals && *end == '=') equals = end;
    else if (*end == '"') quoted = !quoted;
  }
  const bool ended_at_white = *end != 0;
  // The token's last byte, if it has one after a leading quote.
  char* last = end > start ? end - 1 : nullptr;
  *param_out = start;
  *value_out = nullptr;
  if (equals) {
    *equals = 0;
    char* value = equals + 1;
    if (*value == '"') {
      ++value;
      if (last && *last == '"') *last = 0;
    }
    *value_out = value;
  }
  if (opened_quoted && last && *last == '"') *last = 0;
  // At the final NUL end stays put, so the caller's loop finds an empty string and stops.
  if (ended_at_white) {
    *end = 0;
    ++end;
  }
  return skip_blanks(end);
}

int option_list_has(const char* list, const char* item) {
  const size_t length = strlen(item);
  const char* p = list;
  while (*p != 0) {
    // p[length] is read only after length bytes have matched, so it cannot lie past the NUL. The
    // test on it keeps "nochunks" from matching "nochunk".
    if (strncmp(p, item, length) == 0 && (p[length] == ',' || p[length] == 0)) return 1;
    while (*p != 0 && *p != ',') ++p;
    if (*p == ',') ++p;
  }
  return 0;
}

EFI_STATUS apply_boot_options(const char* command_line) {
  if (!command_line) return EFI_SUCCESS;
  const size_t length = strnlen(command_line, cmdline_max_bytes);
  void* block = nullptr;
  const EFI_STATUS status = allocate_pool(EfiLoaderData, length + 1, &block);
  if (status != EFI_SUCCESS) return status;
  auto* copy = static_cast<char*>(block);
  memcpy(copy, command_line, length);
  copy[length] = 0;

  char* p = skip_blanks(copy);
  while (*p != 0) {
    char* param;
    char* value;
    p = split_next_param(p, &param, &value);
    if (strcmp(param, "--") == 0 && !value) break;
    if (strcmp(param, "nokaslr") == 0) {
      opt_nokaslr = 1;
    } else if (strcmp(param, "quiet") == 0) {
      log_threshold = log_threshold_quiet;
    } else if (strcmp(param, "noinitrd") == 0) {
      opt_noinitrd = 1;
    } else if (strcmp(param, "efi") == 0) {
      if (value) apply_efi_list(value);
    } else if (strcmp(param, "video") == 0) {
      if (value && strncmp(value, video_efifb_prefix, video_efifb_prefix_length) == 0)
        parse_efifb_items(value + video_efifb_prefix_length);
    }
  }
  free_pool(copy);
  return EFI_SUCCESS;
}

void load_options_hook(void** options_address, UINT32* size_address) {
  (void)options_address;
  (void)size_address;
}

int efi_spare_flag_inverse() { return efi_spare_flag ^ 1; }

// Returns 0 for no number, 1 for a number that ends the list, 2 when a comma followed and was
// consumed, and 3 when a '-' follows. The '-' is left for the caller: "5-9" stores 5 and leaves
// the cursor on "-9".
int take_int_option(char** cursor, int32_t* out) {
  char* start = *cursor;
  if (!start || *start == 0) return 0;
  const bool negative = *start == '-';
  if (negative) ++start;
  const char* end = start;
  const auto value = static_cast<uint32_t>(parse_u64(start, &end, 0));
  if (out) *out = static_cast<int32_t>(negative ? 0u - value : value);
  *cursor = const_cast<char*>(end);
  if (end == start) return 0;
  if (*end == ',') {
    ++*cursor;
    return 2;
  }
  if (*end == '-') return 3;
  return 1;
}

// With capacity 0 the numbers are only counted (each is stored in array[0]).
// Otherwise array[1] onwards receives the numbers, and array[0] their count,
// which never exceeds the capacity - 1 slots that exist.
char* take_int_list(char* text, int32_t capacity, int32_t* array) {
  const bool counting = capacity == 0;
  int64_t index = 1;
  while (index < capacity || counting) {
    int32_t* slot = counting ? array : array + index;
    const int result = take_int_option(&text, slot);
    if (result == 0) break;
    if (result == 3) {
      ++text;  // the '-'
      const int32_t upper = read_signed(text);
      // Taken in 64 bits, since the difference of two int32_t values may not fit in 32.
      const int64_t span = int64_t{upper} - *slot;
      if (span < 0) break;
      int64_t room = counting ? 0 : capacity - index;
      for (int64_t x = *slot; room > 0 && x < upper; ++x, --room) *slot++ = static_cast<int32_t>(x);
      // The upper bound is left out here because text still stands on it and the next round reads
      // it as a plain number. "1,3-5" with capacity 8 stores 1, then 3 and 4, then 5, and array[0]
      // becomes 4.
      index += span - 1;
    }
    ++index;
    if (result == 1) break;
  }
  int64_t count = index - 1;
  // A range can carry index past the array: "1-9" with capacity 4 stores 1, 2, 3 and counts 8,
  // which is cut to 3.
  if (!counting && count > capacity - 1) count = capacity > 0 ? capacity - 1 : 0;
  array[0] = static_cast<int32_t>(count);
  return text;
}

uint64_t parse_size_suffix(const char* text, char** end_out) {
  const char* end = text;
  uint64_t value = parse_u64(text, &end, 0);
  unsigned shift = 0;
  switch (*end) {
    case 'K': case 'k': shift = 10; break;
    case 'M': case 'm': shift = 20; break;
    case 'G': case 'g': shift = 30; break;
    case 'T': case 't': shift = 40; break;
    case 'P': case 'p': shift = 50; break;
    case 'E': case 'e': shift = 60; break;
    default: break;
  }
  // The end moves past a suffix only if one was recognised: "64K" gives 64 << 10 = 65536 with the
  // end after the K.
  if (shift) {
    value <<= shift;
    ++end;
  }
  if (end_out) *end_out = const_cast<char*>(end);
  return value;
}
