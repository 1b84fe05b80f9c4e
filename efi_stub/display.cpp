#include "efi_stub/display.h"

#include "efi_stub/console.h"
#include "efi_stub/efi_vars.h"
#include "efi_stub/protocols.h"
#include "lib/string_routines.h"

VOREK_EFI_DATA EFI_GUID display_info_table_guid = {
    0xE03FC20A, 0x85DC, 0x406E, {0xB9, 0x0E, 0x4A, 0xB5, 0x02, 0x37, 0x1D, 0x95}};

namespace {

constexpr uint8_t display_type_gop = 0x70;
constexpr uint16_t display_pages = 1;
constexpr uint32_t capability_always = 0x1;
constexpr uint32_t capability_base_above_4g = 0x2;
constexpr uint32_t key_wait_us = 10000000;
constexpr int32_t last_usable_format = PixelBitMask;

// Relies on the enum order: 0 to 2 describe pixels in a framebuffer, while PixelBltOnly (3) offers
// no linear access.
bool format_usable(uint32_t pixel_format) { return static_cast<int32_t>(pixel_format) <= last_usable_format; }

uint8_t info_depth(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info) {
  const EFI_PIXEL_BITMASK& m = info.PixelInformation;
  return pixel_depth_of(info.PixelFormat, m.RedMask, m.GreenMask, m.BlueMask, m.ReservedMask);
}

// Needs a non-zero value, since the loop ends only on a set bit; both callers rule out zero first.
// 0x00FF0000 gives 16.
unsigned lowest_bit(uint32_t value) {
  unsigned n = 0;
  while (!(value & 1)) {
    value >>= 1;
    ++n;
  }
  return n;
}

// Shifts until nothing is left, so 0x00FF0000 gives 23. Both 0 and 1 give 0.
unsigned highest_bit(uint32_t value) {
  unsigned n = 0;
  while (value >>= 1) ++n;
  return n;
}

// Copies the mode information out of the firmware's pool block and frees it;
// a query that succeeds without information counts as failed.
EFI_STATUS query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, uint32_t mode, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* out) {
  UINTN size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
  const EFI_STATUS status = gop->QueryMode(gop, mode, &size, &info);
  if (status != EFI_SUCCESS) return status;
  if (!info) return EFI_NOT_FOUND;
  *out = *info;
  sys_table_ptr->BootServices->FreePool(info);
  return EFI_SUCCESS;
}

// Prefers the first usable instance whose handle also carries the console-out device GUID, as that
// is where the console is shown. Otherwise the first usable instance is taken, and null means that
// none qualified.
EFI_GRAPHICS_OUTPUT_PROTOCOL* choose_gop(EFI_HANDLE* handles, UINTN count, const EFI_GUID* gop_guid) {
  EFI_BOOT_SERVICES* boot = sys_table_ptr->BootServices;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* first_usable = nullptr;
  for (UINTN i = 0; i < count; ++i) {
    void* interface = nullptr;
    if (handle_protocol(handles[i], gop_guid, &interface) != EFI_SUCCESS) continue;
    auto* gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(interface);
    // An instance without a current mode is passed over as unusable.
    if (!gop->Mode || !gop->Mode->Info || !format_usable(gop->Mode->Info->PixelFormat)) continue;
    void* console = nullptr;
    if (boot->HandleProtocol(handles[i], &console_out_device_guid, &console) == EFI_SUCCESS) return gop;
    if (!first_usable) first_usable = gop;
  }
  return first_usable;
}

uint32_t choose_mode_number(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, uint32_t current) {
  const uint32_t wanted = video_request.mode_or_width;
  if (wanted == current) return current;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
  // MaxMode is a count, so with MaxMode 4 the highest valid request is 3. This test comes first to
  // keep an invalid number from the firmware query.
  if (wanted >= gop->Mode->MaxMode) {
    log_message(EFI_LOG_ERROR "ERROR: Requested mode is invalid\n");
  } else if (query_mode(gop, wanted, &info) != EFI_SUCCESS) {
    log_message(EFI_LOG_ERROR "ERROR: Couldn't get mode information\n");
  } else if (!format_usable(info.PixelFormat)) {
    log_message(EFI_LOG_ERROR "ERROR: Invalid PixelFormat\n");
  } else {
    return wanted;
  }
  return current;
}

// Width and height must match exactly. A negative pixel format and a depth of 0 act as wildcards.
bool resolution_matches(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info) {
  const video_request_record& r = video_request;
  return info.HorizontalResolution == r.mode_or_width && info.VerticalResolution == r.height &&
         (r.pixel_format < 0 || r.pixel_format == static_cast<int32_t>(info.PixelFormat)) &&
         (r.depth == 0 || r.depth == info_depth(info));
}

// Usable modes other than the current one, in ascending order; false when none is left.
bool next_other_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, uint32_t current, uint32_t& mode,
                     EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info) {
  // The position lives in the caller's variable and is left on the mode found, so the caller must
  // increment it before the next call or would get the same mode again.
  for (; mode < gop->Mode->MaxMode; ++mode) {
    if (mode == current) continue;
    if (query_mode(gop, mode, &info) != EFI_SUCCESS) continue;
    if (format_usable(info.PixelFormat)) return true;
  }
  return false;
}

uint32_t choose_resolution(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, uint32_t current) {
  // The current mode is tested first, which avoids a mode switch when it already satisfies the
  // request.
  if (resolution_matches(*gop->Mode->Info)) return current;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
  for (uint32_t mode = 0; next_other_mode(gop, current, mode, info); ++mode)
    if (resolution_matches(info)) return mode;
  log_message(EFI_LOG_ERROR "ERROR: Couldn't find requested mode\n");
  return current;
}

uint32_t choose_auto(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, uint32_t current) {
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& now = *gop->Mode->Info;
  uint32_t best = current;
  uint32_t best_area = now.HorizontalResolution * now.VerticalResolution;
  uint8_t best_depth = info_depth(now);
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
  for (uint32_t mode = 0; next_other_mode(gop, current, mode, info); ++mode) {
    const uint32_t area = info.HorizontalResolution * info.VerticalResolution;
    const uint8_t depth = info_depth(info);
    // A smaller area loses whatever its depth. From 1024x768 (786432 pixels), 1280x720 (921600)
    // wins even at a lower depth; at equal area only a greater depth wins, so full ties keep the
    // earlier choice.
    if (area < best_area) continue;
    if (depth > best_depth || area > best_area) {
      best = mode;
      best_area = area;
      best_depth = depth;
    }
  }
  return best;
}

void list_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, uint32_t current) {
  const uint32_t max_mode = gop->Mode->MaxMode;
  log_message("Available graphics modes are 0-%u\n", max_mode - 1);
  console_write_utf8("  * = current mode\n  - = unusable mode\n");
  for (uint32_t mode = 0; mode < max_mode; ++mode) {
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
    if (query_mode(gop, mode, &info) != EFI_SUCCESS) continue;
    const auto format = static_cast<int32_t>(info.PixelFormat);
    const char* word = "xxx";
    char unusable = ' ';
    // Stays 0 except for bit-mask modes. By printf rules a precision of 0 prints nothing for the
    // value 0, so the named formats appear without a number.
    uint8_t depth = 0;
    if (format == PixelRedGreenBlueReserved8BitPerColor) {
      word = "rgb";
    } else if (format == PixelBlueGreenRedReserved8BitPerColor) {
      word = "bgr";
    } else if (format == PixelBitMask) {
      word = "";
      depth = info_depth(info);
    } else if (format == PixelBltOnly) {
      word = "blt";
      unusable = '-';
    } else if (format > static_cast<int32_t>(PixelBltOnly)) {
      unusable = '-';
    }
    log_message("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", mode, mode == current ? '*' : ' ', unusable,
                info.HorizontalResolution, info.VerticalResolution, word, depth);
  }
  console_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");
  EFI_INPUT_KEY key;
  const EFI_STATUS status = wait_key_or_timeout(key_wait_us, &key);
  // A time-out is a normal end of the wait. Other failures may return at once, so the stall keeps
  // the list on screen for the same ten seconds.
  if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
    log_message(EFI_LOG_ERROR "ERROR: Unable to read key, continuing in 10 seconds\n");
    sys_table_ptr->BootServices->Stall(key_wait_us);
  }
}

void set_colour(uint8_t& size, uint8_t& pos, uint8_t size_value, uint8_t pos_value) {
  size = size_value;
  pos = pos_value;
}

// Expects a zeroed record: capabilities are only ORed in, and the reserved bytes are not written
// here.
void fill_display_info(display_info* d, const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* mode) {
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info = *mode->Info;
  d->display_type = display_type_gop;
  d->width = static_cast<uint16_t>(info.HorizontalResolution);
  d->height = static_cast<uint16_t>(info.VerticalResolution);
  // Splits the 64-bit address: 0x180000000 becomes low 0x80000000 and high 1, which also sets the
  // above-4G capability.
  d->base_low = static_cast<uint32_t>(mode->FrameBufferBase);
  d->base_high = static_cast<uint32_t>(mode->FrameBufferBase >> 32);
  d->pages = display_pages;
  if (d->base_high != 0) d->capabilities |= capability_base_above_4g;
  if (info.PixelFormat == PixelBitMask) {
    const EFI_PIXEL_BITMASK& m = info.PixelInformation;
    // Each call stores one channel's position and width and returns the width, so the sum is the
    // bits per pixel: 5 + 6 + 5 + 0 = 16.
    const uint32_t depth = mask_pos_width(m.RedMask, &d->red_pos, &d->red_size) +
                           mask_pos_width(m.GreenMask, &d->green_pos, &d->green_size) +
                           mask_pos_width(m.BlueMask, &d->blue_pos, &d->blue_size) +
                           mask_pos_width(m.ReservedMask, &d->rsvd_pos, &d->rsvd_size);
    d->depth = static_cast<uint16_t>(depth);
    // Bytes per scan line, taken from the scan line's pixels rather than the visible width: 1024
    // pixels of 16 bits give 2048.
    d->line_length = static_cast<uint16_t>(info.PixelsPerScanLine * depth / 8);
  } else {
    // Positions count from the least significant bit of a little-endian pixel, so the first colour
    // in the format name sits at 0. Only red and blue trade places between the two formats.
    if (info.PixelFormat == PixelRedGreenBlueReserved8BitPerColor) {
      set_colour(d->red_size, d->red_pos, 8, 0);
      set_colour(d->blue_size, d->blue_pos, 8, 16);
    } else {
      set_colour(d->red_size, d->red_pos, 8, 16);
      set_colour(d->blue_size, d->blue_pos, 8, 0);
    }
    set_colour(d->green_size, d->green_pos, 8, 8);
    set_colour(d->rsvd_size, d->rsvd_pos, 8, 24);
    d->depth = 32;
    d->line_length = static_cast<uint16_t>(info.PixelsPerScanLine * 4);
  }
  // One factor is widened to unsigned because two 16-bit values would otherwise multiply as int:
  // 4096 * 768 gives 3145728 bytes.
  d->size = uint32_t{d->line_length} * d->height;
  d->capabilities |= capability_always;
}

}  // namespace

// Position is the lowest set bit and width spans to the highest: 0xF800 gives 11 and 5. Gaps
// inside a mask count towards the width. Zero needs its own branch because lowest_bit would not
// end.
uint8_t mask_pos_width(uint32_t mask, uint8_t* pos, uint8_t* width) {
  if (mask == 0) {
    *pos = 0;
    *width = 0;
    return 0;
  }
  *pos = static_cast<uint8_t>(lowest_bit(mask));
  *width = static_cast<uint8_t>(highest_bit(mask) + 1 - *pos);
  return *width;
}

// Spans all masks together: 0xF800, 0x07E0 and 0x001F combine to 0xFFFF, hence 16. Formats other
// than the bit mask count as 32 bits, and empty masks give 0.
uint8_t pixel_depth_of(uint32_t pixel_format, uint32_t red_mask, uint32_t green_mask, uint32_t blue_mask,
                       uint32_t reserved_mask) {
  if (pixel_format != PixelBitMask) return 32;
  const uint32_t all = red_mask | green_mask | blue_mask | reserved_mask;
  if (all == 0) return 0;
  return static_cast<uint8_t>(highest_bit(all) + 1 - lowest_bit(all));
}

display_info* publish_display_info() {
  EFI_BOOT_SERVICES* boot = sys_table_ptr->BootServices;
  void* block = nullptr;
  if (allocate_pool(EfiRuntimeServicesData, sizeof(display_info), &block) != EFI_SUCCESS) return nullptr;
  memset(block, 0, sizeof(display_info));
  if (boot->InstallConfigurationTable(&display_info_table_guid, block) != EFI_SUCCESS) {
    boot->FreePool(block);
    return nullptr;
  }
  return static_cast<display_info*>(block);
}

EFI_STATUS configure_framebuffer(display_info* info, const EFI_GUID* gop_guid, UINTN size) {
  EFI_BOOT_SERVICES* boot = sys_table_ptr->BootServices;
  void* buffer = nullptr;
  EFI_STATUS status = allocate_pool(EfiLoaderData, size, &buffer);
  if (status != EFI_SUCCESS) return status;
  auto* handles = static_cast<EFI_HANDLE*>(buffer);
  status = boot->LocateHandle(ByProtocol, gop_guid, nullptr, &size, handles);
  if (status != EFI_SUCCESS) {
    boot->FreePool(buffer);
    return status;
  }
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = choose_gop(handles, size / sizeof(EFI_HANDLE), gop_guid);
  if (!gop) {
    boot->FreePool(buffer);
    return EFI_NOT_FOUND;
  }

  const uint32_t current = gop->Mode->Mode;
  uint32_t chosen = current;
  switch (video_request.kind) {
    case video_kind_mode:
      chosen = choose_mode_number(gop, current);
      break;
    case video_kind_resolution:
      chosen = choose_resolution(gop, current);
      break;
    case video_kind_auto:
      chosen = choose_auto(gop, current);
      break;
    case video_kind_list:
      list_modes(gop, current);
      break;
    default:
      break;
  }
  if (chosen != current && gop->SetMode(gop, chosen) != EFI_SUCCESS)
    log_message(EFI_LOG_ERROR "ERROR: Failed to set requested mode\n");

  fill_display_info(info, gop->Mode);
  boot->FreePool(buffer);
  return EFI_SUCCESS;
}

// Accepts the null that publish_display_info returns on failure. The table entry goes before its
// memory is released.
void withdraw_display_info(display_info* info) {
  if (!info) return;
  EFI_BOOT_SERVICES* boot = sys_table_ptr->BootServices;
  boot->InstallConfigurationTable(&display_info_table_guid, nullptr);
  boot->FreePool(info);
}
