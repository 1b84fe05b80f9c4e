// Host reference of the Arm build's differential test: the records of
// `vorek_harness list` (xz_stream_record.h), written by the host build of the
// decoder for the same list of files.
//   xz_arm_reference <list>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/host/xz/xz_host_heap.h"
#include "tests/host/xz/xz_stream_record.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: xz_arm_reference <list>\n");
    return 2;
  }
  std::ifstream list(argv[1]);
  std::vector<uint8_t> out(xz_record::output_cap);
  char line[xz_record::line_max];
  for (std::string path; std::getline(list, path);) {
    std::ifstream f(path, std::ios::binary);
    const std::vector<uint8_t> in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (!f.is_open() || in.size() >= xz_record::input_max) {
      std::fprintf(stderr, "xz_arm_reference: cannot read %s\n", path.c_str());
      return 1;
    }
    char* end = xz_record::record_stream(in.data(), static_cast<uint32_t>(in.size()), out.data(),
                                         [](uint32_t size) { xz_host_heap_reset(size); }, line);
    std::fwrite(line, 1, static_cast<size_t>(end - line), stdout);
  }
  return 0;
}
