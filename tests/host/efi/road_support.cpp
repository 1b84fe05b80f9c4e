/*
 * Lets a host test run the boot entry to either of its ends and examine device trees with a
 * separate library. run_uefi_boot sets a jump point; enter_from_uefi, which may not return, stores
 * its arguments in the shared reentry record and jumps back there. Both are file-wide, so one run
 * must end before the next starts. dtb_from_dts sends its source through a temporary file to an
 * external compiler and reports trouble as test failures. The property readers turn a missing node
 * into an empty result.
 */
#include "tests/host/efi/road_support.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "tests/host/fdt/real_libfdt.h"

namespace real {
extern "C" {
int fdt_first_property_offset(const void* fdt, int nodeoffset);
int fdt_next_property_offset(const void* fdt, int offset);
const void* fdt_getprop_by_offset(const void* fdt, int offset, const char** namep, int* lenp);
}
}  // namespace real

// The image's symbols the EFI stub reaches: the size word after the payload,
// and the start-up code's re-entry, which here records its arguments and
// returns control to the test.
extern "C" uint8_t payload_size_word[4];
extern "C" EFI_STATUS uefi_boot_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* system_table);

// Lowest byte first: 0x10 in the third byte is 0x10 << 16. A value from set_payload_size stays
// until the next call.
uint8_t payload_size_word[4] = {0x00, 0x00, 0x10, 0x00};  // 1 MiB

namespace {

std::jmp_buf reentry_jump;
road_test::boot_outcome reentry;

}  // namespace

extern "C" [[noreturn]] void enter_from_uefi(uint32_t kernel_dest, uint32_t fdt, uint32_t fdt_size) {
  reentry = {true, EFI_SUCCESS, kernel_dest, fdt, fdt_size};
  // Needs a run_uefi_boot that is still active, since the jump returns into its frame.
  std::longjmp(reentry_jump, 1);
}

namespace road_test {

boot_outcome run_uefi_boot(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* system_table) {
  reentry = {};
  // setjmp gives 0 when first called and 1 after the jump. The outcome is kept in a static object,
  // so it survives the jump.
  if (setjmp(reentry_jump) != 0) return reentry;
  const EFI_STATUS status = uefi_boot_entry(image_handle, system_table);
  return {false, status, 0, 0, 0};
}

void set_payload_size(uint32_t size) {
  for (int i = 0; i < 4; ++i) payload_size_word[i] = static_cast<uint8_t>(size >> (8 * i));
}

fdt_test::Blob dtb_from_dts(const std::string& source) {
  char in_path[] = "/tmp/vorek_road_dts_XXXXXX";
  // mkstemp writes the final name into in_path, which therefore has to be a modifiable array.
  const int fd = mkstemp(in_path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, source.data(), source.size()), static_cast<ssize_t>(source.size()));
  close(fd);
  const std::string cmd = std::string(VOREK_DTC) + " -q -I dts -O dtb " + in_path + " 2>/dev/null";
  std::vector<uint8_t> out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    uint8_t chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) out.insert(out.end(), chunk, chunk + n);
    // Called once the output is read to its end; it waits for the compiler, so the input file can
    // be removed afterwards.
    const int status = pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "dtc rejects:\n" << source;
  }
  unlink(in_path);
  return fdt_test::Blob("dts", out.data(), out.size());
}

std::optional<std::vector<uint8_t>> real_prop(const void* fdt, const char* path, const char* name) {
  const int node = real::fdt_path_offset(fdt, path);
  if (node < 0) return std::nullopt;
  int length = 0;
  const auto* value = static_cast<const uint8_t*>(real::fdt_getprop(fdt, node, name, &length));
  // A property that exists with no value gives an empty vector, not nullopt.
  if (!value) return std::nullopt;
  return std::vector<uint8_t>(value, value + length);
}

std::vector<std::string> real_prop_names(const void* fdt, const char* path) {
  std::vector<std::string> names;
  const int node = real::fdt_path_offset(fdt, path);
  if (node < 0) return names;
  for (int p = real::fdt_first_property_offset(fdt, node); p >= 0; p = real::fdt_next_property_offset(fdt, p)) {
    const char* name = nullptr;
    int length = 0;
    if (real::fdt_getprop_by_offset(fdt, p, &name, &length) && name) names.push_back(name);
  }
  return names;
}

uint64_t be64_value(const std::vector<uint8_t>& bytes) {
  uint64_t v = 0;
  for (uint8_t b : bytes) v = (v << 8) | b;
  // A wrong length fails the test but does not stop it; the value is still returned.
  EXPECT_EQ(bytes.size(), 8u);
  return v;
}

uint32_t be32_value(const std::vector<uint8_t>& bytes) {
  uint32_t v = 0;
  for (uint8_t b : bytes) v = (v << 8) | b;
  EXPECT_EQ(bytes.size(), 4u);
  return v;
}

std::vector<uint8_t> be64_bytes(uint64_t value) {
  std::vector<uint8_t> out(8);
  // The highest byte goes first: i = 0 shifts by 56, i = 7 by 0.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
  return out;
}

std::vector<uint8_t> be32_bytes(uint32_t value) {
  std::vector<uint8_t> out(4);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
  return out;
}

}  // namespace road_test
