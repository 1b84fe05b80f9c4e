/*
 * Compares a copy of the stub's variables taken at load with their required starting values; a
 * copy is needed because tests change live ones such as log_threshold and video_request, so those
 * no longer show how they began.
 */
#include <gtest/gtest.h>

#include "tests/host/efi/efi_fixture.h"

namespace {

TEST(EfiVars, LoadTimeValues) {
  const efi_vars_copy& v = efi_vars_at_load;
  EXPECT_EQ(v.sys_table_ptr, nullptr);
  EXPECT_EQ(v.runtime_virt_base, 0x20000000u);
  EXPECT_EQ(v.pe_data_nx_flag, 0);
  EXPECT_EQ(v.log_threshold, 7);
  EXPECT_EQ(v.opt_nokaslr, 1);
  EXPECT_EQ(v.efi_spare_flag, 0);
  EXPECT_EQ(v.opt_noinitrd, 0);
  EXPECT_EQ(v.opt_nochunk, 0);
  EXPECT_EQ(v.opt_novamap, 0);
  EXPECT_EQ(v.opt_disable_early_pci_dma, 0);
  EXPECT_EQ(v.video_request.kind, 0u);
  EXPECT_EQ(v.video_request.mode_or_width, 0u);
  EXPECT_EQ(v.video_request.height, 0u);
  EXPECT_EQ(v.video_request.pixel_format, 0);
  EXPECT_EQ(v.video_request.depth, 0);
}

}  // namespace
