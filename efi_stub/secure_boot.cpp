/*
 * Decides from firmware variables whether Secure Boot is enforced. SecureBoot is read first, then
 * SetupMode, and last MokSBStateRT, which can switch an enabled state back to disabled. A missing
 * SecureBoot variable means disabled, while another read error gives the unknown state.
 */
#include "efi_stub/secure_boot.h"

#include "efi_stub/console.h"
#include "efi_stub/efi_types.h"
#include "efi_stub/efi_vars.h"

namespace {

constexpr EFI_GUID mok_vendor_guid = {0x605DAB50, 0xE046, 0x4300, {0xAB, 0xB6, 0x3D, 0xD8, 0x10, 0xDD, 0x8B, 0x23}};

// Reads a one-byte variable into value, which holds 0 unless the read succeeds.
EFI_STATUS read_byte_variable(const CHAR16* name, const EFI_GUID& vendor, UINT32* attributes, uint8_t* value) {
  *value = 0;
  // Room for one byte: a longer variable fails with EFI_BUFFER_TOO_SMALL.
  UINTN size = sizeof *value;
  return sys_table_ptr->RuntimeServices->GetVariable(name, &vendor, attributes, &size, value);
}

}  // namespace

secure_boot_state query_secure_boot_state() {
  uint8_t secure_boot;
  const EFI_STATUS status = read_byte_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, nullptr, &secure_boot);
  if (status == EFI_NOT_FOUND) return secure_boot_disabled;
  if (status != EFI_SUCCESS) {
    log_message(EFI_LOG_ERROR "ERROR: Could not determine UEFI Secure Boot status.\n");
    return secure_boot_unknown;
  }
  uint8_t setup_mode;
  // The status is not needed, as a failed read leaves 0, which counts as not being in setup mode.
  read_byte_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, nullptr, &setup_mode);
  if (secure_boot == 0 || setup_mode == 1) return secure_boot_disabled;

  uint8_t mok_state;
  UINT32 attributes = 0;
  // The value counts only when the variable is volatile; a non-volatile one is ignored and the
  // state stays enabled.
  if (read_byte_variable(u"MokSBStateRT", mok_vendor_guid, &attributes, &mok_state) == EFI_SUCCESS &&
      !(attributes & EFI_VARIABLE_NON_VOLATILE) && mok_state == 1)
    return secure_boot_disabled;
  log_message(EFI_LOG_INFO "UEFI Secure Boot is enabled.\n");
  return secure_boot_enabled;
}
