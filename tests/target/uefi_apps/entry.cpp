// Entry-count application: reads the virtual counter before anything else
// (under -icount the instructions run since reset) and reports it, then exits
// QEMU with status 0. Field: cntvct (16 hex digits).
#include "app.h"

namespace {

app::Line g_line;

}  // namespace

extern "C" uefi::Status efi_main(uefi::Handle, uefi::SystemTable*) {
  uint32_t lo, hi;
  asm volatile("mrrc p15, 1, %0, %1, c14" : "=r"(lo), "=r"(hi));  // CNTVCT
  app::Line& l = g_line;
  app::line_start(l, "entry");
  app::put(l, " cntvct=");
  app::put_hex(l, hi);
  app::put_hex(l, lo);
  app::line_emit(l);
  app::exit_qemu(0);
}
