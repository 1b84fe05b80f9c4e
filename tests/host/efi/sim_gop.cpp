/*
 * Builds a simulated graphics output protocol inside a sim_gop that the caller owns. Installing
 * fills the protocol table and mode record, makes one mode current and puts the protocol on a new
 * handle. The two service functions then get back from the protocol pointer to the sim_gop and
 * answer from its mode list. Both log the requested number before they can fail, so refused calls
 * are recorded too. The protocol points into the same sim_gop, which must stay at its address
 * while installed.
 */
#include "tests/host/efi/sim_gop.h"

#include <algorithm>

#include "efi_stub/display.h"
#include "efi_stub/efi_vars.h"

namespace {

// As EDK2's ramfb: one framebuffer for every mode, sized for the largest in
// whole pages, so FrameBufferSize is rarely the current mode's size.
UINTN framebuffer_size(const std::vector<sim_gop_mode>& modes) {
  // A 1366 x 768 mode with 1366 pixels per line needs 4196352 bytes, 1024.5 pages, and so gives
  // 4198400. An empty list gives 0.
  uint64_t largest = 0;
  for (const sim_gop_mode& m : modes) largest = std::max<uint64_t>(largest, uint64_t{m.pixels_per_line} * m.height * 4);
  return static_cast<UINTN>((largest + EFI_PAGE_SIZE - 1) & ~uint64_t{EFI_PAGE_SIZE - 1});
}

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info_of(const sim_gop_mode& m) {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info = {};
  info.HorizontalResolution = m.width;
  info.VerticalResolution = m.height;
  info.PixelFormat = static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(m.pixel_format);
  info.PixelInformation = m.masks;
  info.PixelsPerScanLine = m.pixels_per_line;
  return info;
}

// Precondition: number is below modes.size(). mode.Info keeps pointing at current_info, so
// overwriting that record is enough to show the new mode.
void make_current(sim_gop& gop, uint32_t number) {
  gop.mode.Mode = number;
  gop.current_info = info_of(gop.modes[number]);
}

EFI_STATUS EFIAPI sim_gop_query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, UINT32 number, UINTN* size,
                                     EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info) {
  EFI_STATUS status;
  // Valid because protocol is the first member of sim_gop.
  auto* gop = reinterpret_cast<sim_gop*>(self);
  gop->queried.push_back(number);
  if (sim_count_call(sim_service::gop_query_mode, status)) return status;
  if (!size || !info || number >= gop->modes.size()) return EFI_INVALID_PARAMETER;
  for (uint32_t failing : gop->failing_queries)
    if (failing == number) return EFI_DEVICE_ERROR;
  // A blank answer leaves *size untouched and allocates nothing, so there is no block to free.
  for (uint32_t blank : gop->blank_queries) {
    if (blank == number) {
      *info = nullptr;
      return EFI_SUCCESS;
    }
  }
  void* block = nullptr;
  status = sys_table_ptr->BootServices->AllocatePool(EfiBootServicesData, sizeof **info, &block);
  if (status != EFI_SUCCESS) return status;
  *static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(block) = info_of(gop->modes[number]);
  *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(block);
  *size = sizeof **info;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI sim_gop_set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, UINT32 number) {
  EFI_STATUS status;
  auto* gop = reinterpret_cast<sim_gop*>(self);
  gop->set_calls.push_back(number);
  if (sim_count_call(sim_service::gop_set_mode, status)) return status;
  // The forced status comes before the range check and leaves the current mode as it was.
  if (gop->set_mode_status != EFI_SUCCESS) return gop->set_mode_status;
  if (number >= gop->modes.size()) return EFI_UNSUPPORTED;
  make_current(*gop, number);
  return EFI_SUCCESS;
}

}  // namespace

sim_gop_mode sim_gop_plain_mode(uint32_t width, uint32_t height, uint32_t pixel_format, EFI_PIXEL_BITMASK masks) {
  return {width, height, pixel_format, masks, width};
}

void sim_gop_install(sim_firmware& sim, sim_gop& gop, const std::vector<sim_gop_mode>& modes, uint32_t current,
                     uint64_t framebuffer_base, bool console_out) {
  gop.protocol = {};
  gop.protocol.QueryMode = sim_gop_query_mode;
  gop.protocol.SetMode = sim_gop_set_mode;
  gop.protocol.Mode = &gop.mode;
  gop.modes = modes;
  gop.mode = {};
  gop.mode.MaxMode = static_cast<UINT32>(modes.size());
  gop.mode.Info = &gop.current_info;
  gop.mode.SizeOfInfo = sizeof gop.current_info;
  gop.mode.FrameBufferBase = framebuffer_base;
  gop.mode.FrameBufferSize = framebuffer_size(modes);
  // The query lists and both call logs are not reset here.
  gop.set_mode_status = EFI_SUCCESS;
  make_current(gop, current);
  gop.handle = sim_new_handle(sim);
  sim_install_protocol(sim, gop.handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop.protocol);
  // The console-out protocol has no members the stub uses: any non-null interface does.
  if (console_out) sim_install_protocol(sim, gop.handle, console_out_device_guid, &gop.mode);
}
