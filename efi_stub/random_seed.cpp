#include "efi_stub/random_seed.h"

#include "efi_stub/console.h"
#include "efi_stub/efi_vars.h"
#include "efi_stub/memory.h"
#include "efi_stub/protocols.h"
#include "lib/string_routines.h"

namespace {

EFI_STATUS locate_rng(EFI_RNG_PROTOCOL** rng) {
  void* interface = nullptr;
  const EFI_STATUS status = locate_protocol(&EFI_RNG_PROTOCOL_GUID, &interface);
  *rng = static_cast<EFI_RNG_PROTOCOL*>(interface);
  return status;
}

// Fresh bytes from the raw source, or from the default algorithm when the raw one is not offered.
EFI_STATUS draw_fresh_seed(EFI_RNG_PROTOCOL* rng, uint8_t* out) {
  // Only EFI_UNSUPPORTED leads to the default algorithm; another error, such as a device fault,
  // goes back to the caller.
  EFI_STATUS status = rng->GetRNG(rng, &EFI_RNG_ALGORITHM_RAW, random_seed_fresh_bytes, out);
  if (status == EFI_UNSUPPORTED) status = rng->GetRNG(rng, nullptr, random_seed_fresh_bytes, out);
  return status;
}

}  // namespace

EFI_STATUS rng_read_bytes(UINTN length, uint8_t* buffer) {
  EFI_RNG_PROTOCOL* rng;
  const EFI_STATUS status = locate_rng(&rng);
  if (status != EFI_SUCCESS) return status;
  return rng->GetRNG(rng, nullptr, length, buffer);
}

EFI_STATUS publish_random_seed() {
  EFI_BOOT_SERVICES* boot = sys_table_ptr->BootServices;
  EFI_RNG_PROTOCOL* rng;
  EFI_STATUS status = locate_rng(&rng);
  if (status != EFI_SUCCESS) return status;

  auto* previous = static_cast<random_seed_table*>(config_table_by_guid(random_seed_table_guid));
  const uint32_t merged = previous && previous->size <= random_seed_merge_limit ? previous->size : 0;
  const uint32_t seed_size = random_seed_fresh_bytes + merged;
  const uint32_t table_size = sizeof(random_seed_table) + seed_size;

  void* block = nullptr;
  status = allocate_pool(EfiACPIReclaimMemory, table_size, &block);
  if (status != EFI_SUCCESS) {
    log_message(EFI_LOG_WARNING "WARNING: Failed to allocate memory for RNG seed.\n");
  } else {
    auto* table = static_cast<random_seed_table*>(block);
    status = draw_fresh_seed(rng, table->bits);
    if (status == EFI_SUCCESS) {
      table->size = seed_size;
      if (merged) memcpy(table->bits + random_seed_fresh_bytes, previous->bits, merged);
      status = boot->InstallConfigurationTable(&random_seed_table_guid, table);
      if (status == EFI_SUCCESS) {
        if (merged) {
          memset(previous->bits, 0, merged);
          boot->FreePool(previous);
        }
        return EFI_SUCCESS;
      }
    }
    memset(table, 0, table_size);
    boot->FreePool(table);
    log_message(EFI_LOG_WARNING "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\n");
  }
  if (previous) log_message(EFI_LOG_WARNING "WARNING: Retaining bootloader-supplied seed only");
  return status;
}
