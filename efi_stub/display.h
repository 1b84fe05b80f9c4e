// Graphics mode choice and the display-information table for the kernel.
#pragma once
#include <cstddef>
#include <cstdint>

#include "efi_stub/efi_types.h"

// 64 bytes shared with the kernel, little-endian and packed.
struct __attribute__((packed)) display_info {
  // Reserved runs hold the named fields at their fixed offsets; publish_display_info leaves them
  // zero.
  uint8_t reserved0[0x0f];
  uint8_t display_type;  // 0x70: linear framebuffer through the GOP
  uint8_t reserved1[2];
  uint16_t width;
  uint16_t height;
  uint16_t depth;
  uint32_t base_low;
  uint32_t size;
  uint8_t reserved2[4];
  // Bytes from one scan line to the next, not pixels.
  uint16_t line_length;
  // Size is the channel's bit count, pos its lowest bit within the pixel.
  uint8_t red_size, red_pos;
  uint8_t green_size, green_pos;
  uint8_t blue_size, blue_pos;
  uint8_t rsvd_size, rsvd_pos;
  uint8_t reserved3[4];
  uint16_t pages;  // 1
  uint8_t reserved4[2];
  uint32_t capabilities;
  uint32_t base_high;
  uint8_t reserved5[2];
};
// These checks pin the shared layout. capabilities at 0x36 and base_high at 0x3a are not 4-byte
// aligned, so dropping the packed attribute would move them.
static_assert(sizeof(display_info) == 64);
static_assert(offsetof(display_info, display_type) == 0x0f && offsetof(display_info, width) == 0x12);
static_assert(offsetof(display_info, base_low) == 0x18 && offsetof(display_info, line_length) == 0x24);
static_assert(offsetof(display_info, rsvd_pos) == 0x2d && offsetof(display_info, pages) == 0x32);
static_assert(offsetof(display_info, capabilities) == 0x36 && offsetof(display_info, base_high) == 0x3a);

extern EFI_GUID display_info_table_guid;

display_info* publish_display_info();
// Here size is the byte size of the handle buffer, not of the record.
EFI_STATUS configure_framebuffer(display_info* info, const EFI_GUID* gop_guid, UINTN size);
void withdraw_display_info(display_info* info);
uint8_t pixel_depth_of(uint32_t pixel_format, uint32_t red_mask, uint32_t green_mask, uint32_t blue_mask,
                       uint32_t reserved_mask);
// Returns the width it stores.
uint8_t mask_pos_width(uint32_t mask, uint8_t* pos, uint8_t* width);
