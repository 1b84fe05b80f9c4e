// Helpers of the UEFI road's tests: trees made by dtc and read back with
// Debian's libfdt, and the start-up code's re-entry stood in for.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "efi_stub/efi_types.h"
#include "tests/host/fdt/fdt_corpus.h"

namespace road_test {

// The dts source compiled by dtc (the test fails when dtc rejects it).
fdt_test::Blob dtb_from_dts(const std::string& source);

// A property of the node at path as Debian's libfdt reads it; nullopt when absent.
std::optional<std::vector<uint8_t>> real_prop(const void* fdt, const char* path, const char* name);
// Property names of the node at path in their order in the tree (Debian's libfdt).
std::vector<std::string> real_prop_names(const void* fdt, const char* path);
uint64_t be64_value(const std::vector<uint8_t>& bytes);
uint32_t be32_value(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> be64_bytes(uint64_t value);
std::vector<uint8_t> be32_bytes(uint32_t value);

// What uefi_boot_entry did: returned a status, or reached enter_from_uefi.
struct boot_outcome {
  bool entered;
  EFI_STATUS status;         // when !entered
  uint32_t kernel_dest;      // r0, r1, r2 of enter_from_uefi when entered
  uint32_t fdt;
  uint32_t fdt_size;
};

// Runs uefi_boot_entry; a call of enter_from_uefi ends the run.
boot_outcome run_uefi_boot(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* system_table);
// The image's payload_size_word for the following runs.
void set_payload_size(uint32_t size);

}  // namespace road_test
