// Interface of the payload decompressor: the address-table symbols, the
// scratch heap, the XZ decoder and its wrapper.
#pragma once
#include <cstddef>
#include <cstdint>

#define VOREK_ADDRESS_TABLE __attribute__((visibility("default")))

extern "C" {

// The address table: the only symbols the decompression code reaches through
// its GOT. The words live in the bss of the linker script; the payload bounds
// come from the generated payload.S.
extern VOREK_ADDRESS_TABLE uint32_t scratch_heap_end;
extern VOREK_ADDRESS_TABLE uint32_t scratch_heap_start;
extern VOREK_ADDRESS_TABLE uint32_t payload_dest;
extern VOREK_ADDRESS_TABLE uint32_t machine_type_id;
extern VOREK_ADDRESS_TABLE uint32_t scratch_alloc_count;
extern VOREK_ADDRESS_TABLE uint32_t scratch_alloc_next;
extern VOREK_ADDRESS_TABLE uint32_t crc_lookup_table[256];
extern VOREK_ADDRESS_TABLE const uint8_t payload_start[];
extern VOREK_ADDRESS_TABLE const uint8_t payload_end[];
[[noreturn]] VOREK_ADDRESS_TABLE void halt_with_message(const char* message);

// Bump allocator over the scratch heap; null when the request does not fit.
void* scratch_alloc(int32_t size);
void scratch_free(void* block);

// Input and output of one decoder call. The decoder advances in_pos and out_pos.
struct xz_io_window {
  const uint8_t* in;
  size_t in_pos;
  size_t in_size;
  uint8_t* out;
  size_t out_pos;
  size_t out_size;
};

#ifdef __arm__
static_assert(sizeof(xz_io_window) == 24);
static_assert(offsetof(xz_io_window, in) == 0);
static_assert(offsetof(xz_io_window, in_pos) == 4);
static_assert(offsetof(xz_io_window, in_size) == 8);
static_assert(offsetof(xz_io_window, out) == 12);
static_assert(offsetof(xz_io_window, out_pos) == 16);
static_assert(offsetof(xz_io_window, out_size) == 20);
#endif

enum xz_result : uint32_t {
  decode_more = 0,
  decode_done = 1,
  decode_check_unsupported = 2,
  decode_no_memory = 3,
  decode_over_limit = 4,
  decode_not_xz = 5,
  decode_unsupported_options = 6,
  decode_corrupt = 7,
  decode_stuck = 8,
};

enum xz_mode : uint32_t {
  xz_mode_whole_buffer = 0,  // one call; the output is the dictionary
  xz_mode_fixed_dict = 1,    // several calls; dictionary of `dict_limit` bytes taken at creation
  xz_mode_growing_dict = 2,  // several calls; dictionary grown per block up to `dict_limit`
};

struct xz_stream_state;

// Null when the scratch heap cannot hold the decoder.
xz_stream_state* xz_decoder_create(xz_mode mode, uint32_t dict_limit);
xz_result xz_decode_stream(xz_stream_state* state, xz_io_window* window);
// Returns every block of the decoder to the scratch heap.
void xz_decoder_release(xz_stream_state* state);

// Fills a 256-entry table of the reflected CRC-32 (the one crc32_update reads).
void crc32_build_table(uint32_t* table);

// CRC-32 of the .xz format over `crc_lookup_table`; chains over consecutive ranges.
uint32_t crc32_update(uint32_t crc, const uint8_t* bytes, size_t length);

// "XZ-compressed data is corrupt": also the halt of a size word that no
// placement can satisfy.
extern const char xz_corrupt_message[];

}  // extern "C"

// An output bound of xz_unpack_buffer that bounds nothing.
inline constexpr size_t xz_output_unbounded = 0xFFFFFFFF;

extern "C" {

// Decodes one whole XZ stream from `in` to `out`, writing at most `out_size`
// bytes; a bounded stream must decode to exactly `out_size` bytes. 0 on
// success; -1 after `error` has been called with the reason.
int xz_unpack_buffer(const uint8_t* in, size_t in_size, uint8_t* out, void (*error)(const char*),
                     size_t out_size = xz_output_unbounded);

}  // extern "C"
