// The command line from the image's load options, and the options the EFI stub reads from it.
#pragma once
#include <cstdint>

#include "efi_stub/efi_types.h"

inline constexpr uint32_t cmdline_max_bytes = 1023;

// Converts the UTF-16 load options (up to the first NUL or LF) into a UTF-8
// pool string of at most 1023 bytes; *length_out receives its counted length
// + 1. Null when the allocation fails.
char* load_options_to_utf8(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image, UINTN* length_out);
// Scans a copy of the command line and sets the option variables.
EFI_STATUS apply_boot_options(const char* command_line);

// Cuts the next token off text in place; returns the start of the following one.
char* split_next_param(char* text, char** param_out, char** value_out);
// 1 when an element of the comma-separated list is exactly item.
int option_list_has(const char* list, const char* item);
// First byte of text that is not white space.
char* skip_blanks(char* text);
const char* skip_blanks(const char* text);
// Receives the loader's copies of LoadOptions and LoadOptionsSize; changes neither.
void load_options_hook(void** options_address, UINT32* size_address);
int efi_spare_flag_inverse();

// Number readers of the option vocabulary.
int take_int_option(char** cursor, int32_t* out);
char* take_int_list(char* text, int32_t capacity, int32_t* array);
uint64_t parse_size_suffix(const char* text, char** end_out);
