// libFuzzer target: any bytes as an XZ stream, checked against liblzma in
// whole-buffer mode and in one multi-call mode (xz_fuzz_check).
#include <cstddef>
#include <cstdint>

#include "tests/host/xz/xz_fuzz_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  xz_fuzz_check(data, size, xz_fuzz_hash(data, size));
  return 0;
}
