// Graphics Output Protocol instances for the simulated firmware: a list of
// modes, one of them current, QueryMode answering from pool memory (the caller
// frees it, as with firmware) and SetMode that can be made to fail.
#pragma once
#include <cstdint>
#include <vector>

#include "tests/host/efi/sim_firmware.h"

struct sim_gop_mode {
  uint32_t width;
  uint32_t height;
  uint32_t pixel_format;  // EFI_GRAPHICS_PIXEL_FORMAT; any value, also out of range
  EFI_PIXEL_BITMASK masks;
  uint32_t pixels_per_line;
};

struct sim_gop {
  EFI_GRAPHICS_OUTPUT_PROTOCOL protocol;  // first: the instance the firmware hands out
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION current_info;
  EFI_HANDLE handle;
  std::vector<sim_gop_mode> modes;
  std::vector<uint32_t> failing_queries;  // mode numbers whose QueryMode fails
  std::vector<uint32_t> blank_queries;    // mode numbers whose QueryMode succeeds with no information
  EFI_STATUS set_mode_status;             // when not EFI_SUCCESS, SetMode fails with it
  std::vector<uint32_t> queried;          // QueryMode calls, in order
  std::vector<uint32_t> set_calls;        // SetMode calls, in order
};

// A mode whose pixels fill PixelsPerScanLine = width.
sim_gop_mode sim_gop_plain_mode(uint32_t width, uint32_t height, uint32_t pixel_format,
                                EFI_PIXEL_BITMASK masks = {});

// Puts the instance on a new handle (with the console-out protocol when asked).
void sim_gop_install(sim_firmware& sim, sim_gop& gop, const std::vector<sim_gop_mode>& modes, uint32_t current,
                     uint64_t framebuffer_base, bool console_out);
