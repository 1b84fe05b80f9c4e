// Firmware console output, the levelled message printer and the key wait.
#pragma once
#include <cstdint>

#include "efi_stub/efi_types.h"

// Level prefixes of message formats: the byte 0x01 and a level digit.
#define EFI_LOG_ERROR "\001" "3"
#define EFI_LOG_WARNING "\001" "4"
#define EFI_LOG_INFO "\001" "6"
#define EFI_LOG_DEBUG "\001" "7"
#define EFI_LOG_CONTINUE "\001" "c"

inline constexpr unsigned log_buffer_size = 256;

// Hands one NUL-terminated UCS-2 string to ConOut's OutputString.
EFI_STATUS console_write_ucs2(const CHAR16* text);
// Writes UTF-8 text to the console, LF as CR LF; invalid bytes show as Latin-1.
void console_write_utf8(const char* text);
// printf-like levelled message: 0 when suppressed, -1 when cut, else its length.
int32_t log_message(const char* format, ...);
// Waits for a key stroke or the time-out; EFI_TIMEOUT when the time ran out.
EFI_STATUS wait_key_or_timeout(uint32_t microseconds, EFI_INPUT_KEY* key);
