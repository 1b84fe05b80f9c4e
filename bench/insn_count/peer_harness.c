// liblzma's decoder as a qemu-arm user-mode program, for counting its
// instructions. One lzma_stream, one lzma_code call over the whole buffers,
// the check verified.
//   peer_harness verify <in.xz> <size>   decode and write the output to stdout
//   peer_harness count <in.xz> <size>    decode only
//   peer_harness skip <in.xz> <size>     everything but the decode (the baseline)
#include <lzma.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void fail(const char* message) {
  fprintf(stderr, "%s\n", message);
  exit(2);
}

int main(int argc, char** argv) {
  if (argc != 4) fail("usage: peer_harness verify|count|skip <in.xz> <size>");
  const size_t size = strtoul(argv[3], NULL, 10);
  FILE* f = fopen(argv[2], "rb");
  if (f == NULL) fail("cannot open the input");
  size_t capacity = 1 << 20, in_size = 0;
  unsigned char* in = malloc(capacity);
  for (size_t n; (n = fread(in + in_size, 1, capacity - in_size, f)) > 0;) {
    in_size += n;
    if (in_size == capacity) in = realloc(in, capacity *= 2);
  }
  fclose(f);
  unsigned char* out = malloc(size + 1);
  if (in == NULL || out == NULL) fail("out of memory");
  if (strcmp(argv[1], "skip") != 0) {
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_stream_decoder(&strm, UINT64_MAX, 0) != LZMA_OK) fail("decoder init failed");
    strm.next_in = in;
    strm.avail_in = in_size;
    strm.next_out = out;
    strm.avail_out = size + 1;
    if (lzma_code(&strm, LZMA_FINISH) != LZMA_STREAM_END || strm.total_out != size) fail("decode failed");
    lzma_end(&strm);
  }
  if (strcmp(argv[1], "verify") == 0 && fwrite(out, 1, size, stdout) != size) fail("cannot write the output");
  return 0;
}
