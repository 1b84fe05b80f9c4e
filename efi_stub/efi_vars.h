// Writable variables of the EFI stub. They live in the image's writable data
// with their load-time values; nothing initialises them at run time.
#pragma once
#include <cstdint>

#include "efi_stub/efi_types.h"

// Places a zero-initialised variable in .data: the image has no bss for it.
#define VOREK_EFI_DATA __attribute__((section(".data")))

enum video_request_kind : uint32_t {
  video_kind_none = 0,
  video_kind_mode = 1,
  video_kind_resolution = 2,
  video_kind_auto = 3,
  video_kind_list = 4,
};

// A graphics mode requested through "video=efifb:...".
struct video_request_record {
  uint32_t kind;           // video_request_kind
  uint32_t mode_or_width;  // mode number (kind 1) or width in pixels (kind 2)
  uint32_t height;         // kind 2
  int32_t pixel_format;    // kind 2: 0 RGB, 1 BGR, -1 any
  uint8_t depth;           // kind 2: bits per pixel, 0 any
};

inline constexpr int32_t log_threshold_default = 7;
inline constexpr int32_t log_threshold_quiet = 4;
inline constexpr int32_t log_threshold_debug = 10;
inline constexpr uint64_t runtime_virt_base_default = 0x20000000;

extern EFI_SYSTEM_TABLE* sys_table_ptr;
extern uint64_t runtime_virt_base;
extern uint8_t pe_data_nx_flag;
extern int32_t log_threshold;
extern uint8_t opt_nokaslr;
extern uint8_t efi_spare_flag;
extern uint8_t opt_noinitrd;
extern uint8_t opt_nochunk;
extern uint8_t opt_novamap;
extern uint8_t opt_disable_early_pci_dma;
extern video_request_record video_request;
