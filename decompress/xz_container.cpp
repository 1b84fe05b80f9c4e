// .xz container: stream header, blocks, Index and stream footer.
#include "decompress/xz_internal.h"
#include "lib/string_routines.h"

namespace {

// Walks an .xz stream from its header through the blocks and the Index to the footer, checking
// each part before the result can be decode_done. xz_decode_stream drives a stage machine whose
// progress lives in the stream state, so in the multi-call modes input and output may arrive in
// pieces of any size. Block data goes to the LZMA2 layer, through the branch filter if the block
// header asks for it. Blocks are not listed in memory: running sums and a CRC over them are built
// once from the blocks and once from the Index, and must agree. int_shift, crc_value and the fixed
// field are shared by several stages, so each stage has to leave them ready for the next.
constexpr uint8_t xz_header_magic[6] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
constexpr uint8_t xz_footer_magic[2] = {0x59, 0x5A};
constexpr uint32_t xz_stream_header_size = 12;
constexpr uint32_t xz_stream_footer_size = 12;
constexpr uint32_t xz_check_crc32 = 1;
constexpr uint32_t xz_check_size_crc32 = 4;
constexpr uint8_t xz_filter_lzma2 = 0x21;
// The largest 64-bit value, so an absent size also never trips the overrun test during block data.
constexpr uint64_t size_absent = ~uint64_t{0};

uint32_t get_le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void xz_stream_reset(xz_stream_state* s) {
  s->stage = stage_stream_header;
  s->stall_seen = false;
  s->int_shift = 0;
  s->crc_value = 0;
  s->blk_compressed = 0;
  s->blk_uncompressed = 0;
  s->blk_count = 0;
  // The whole record is cleared, with any padding, because the summary CRC and the final memcmp
  // read all its bytes.
  memset(&s->blk_summary, 0, sizeof(s->blk_summary));
  s->idx_stage = idx_expect_count;
  s->idx_size = 0;
  s->idx_count = 0;
  memset(&s->idx_summary, 0, sizeof(s->idx_summary));
  s->fixed_pos = 0;
  s->fixed_size = xz_stream_header_size;
}

void xz_summary_add(xz_summary* sum, uint64_t unpadded, uint64_t uncompressed) {
  sum->unpadded_sum += unpadded;
  sum->uncompressed_sum += uncompressed;
  // The CRC covers the sums and its own previous value, so the order of the records matters and
  // not just their totals.
  sum->summary_crc = crc32_update(sum->summary_crc, reinterpret_cast<const uint8_t*>(sum), sizeof(*sum));
}

// The 4-byte CRC32 field after a block or the Index, compared byte by byte.
xz_result xz_check_crc32_field(xz_stream_state* s, xz_io_window* w) {
  // Low byte first. int_shift keeps the place when the input ends inside the field; it must be 0
  // on entry and is cleared at the end, as the multibyte integers use it too.
  while (s->int_shift < 32) {
    if (w->in_pos == w->in_size) return decode_more;
    if (w->in[w->in_pos++] != ((s->crc_value >> s->int_shift) & 0xFF)) return decode_corrupt;
    s->int_shift += 8;
  }
  // The next block's check, or the Index CRC, starts from 0.
  s->crc_value = 0;
  s->int_shift = 0;
  return decode_done;
}

xz_result xz_parse_block_header(xz_stream_state* s) {
  // Leaves out the header's own CRC32; hdr_size keeps the full length for the Index comparison. A
  // size byte of 2 means 12 bytes, so the fields end at 8.
  s->fixed_size -= 4;
  const uint8_t* buf = s->fixed_buf;
  const uint32_t end = s->fixed_size;
  if (crc32_update(0, buf, end) != get_le32(buf + end)) return decode_corrupt;

  size_t pos = 2;
  const uint8_t flags = buf[1];
  // Bit 0 announces one filter before LZMA2. Bit 1 would mean a longer chain and bits 2 to 5 are
  // reserved, so these are refused.
  if (flags & 0x3E) return decode_unsupported_options;
  s->hdr_compressed = size_absent;
  if (flags & 0x40) {
    // The whole header is in memory, so an integer that wants more bytes runs past its end and
    // counts as corrupt.
    if (xz_decode_multibyte_int(s, buf, &pos, end) != decode_done) return decode_corrupt;
    s->hdr_compressed = s->int_value;
  }
  s->hdr_uncompressed = size_absent;
  if (flags & 0x80) {
    if (xz_decode_multibyte_int(s, buf, &pos, end) != decode_done) return decode_corrupt;
    s->hdr_uncompressed = s->int_value;
  }
  s->filter_on = (flags & 0x01) != 0;
  if (s->filter_on) {
    if (end - pos < 2) return decode_unsupported_options;
    if (buf[pos++] != branch_filter_arm_id) return decode_unsupported_options;
    branch_filter_reset(s->filter);
    // The property size must be 0: a start offset for the filter is not supported.
    if (buf[pos++] != 0x00) return decode_unsupported_options;
  }
  if (end - pos < 2) return decode_corrupt;
  if (buf[pos] != xz_filter_lzma2 || buf[pos + 1] != 0x01) return decode_unsupported_options;
  pos += 2;
  if (pos == end) return decode_corrupt;
  const xz_result r = lzma2_reset_for_block(s->lzma2, buf[pos++]);
  // Here decode_more is the success value of lzma2_reset_for_block.
  if (r != decode_more) return r;
  for (; pos < end; ++pos) {
    if (buf[pos] != 0x00) return decode_unsupported_options;
  }
  s->fixed_pos = 0;
  s->blk_compressed = 0;
  s->blk_uncompressed = 0;
  s->stage = stage_block_data;
  return decode_done;
}

xz_result xz_block_data_step(xz_stream_state* s, xz_io_window* w) {
  s->in_mark = w->in_pos;
  s->out_mark = w->out_pos;
  const xz_result r = s->filter_on ? branch_filter_run(s->filter, s->lzma2, w) : lzma2_decode_chunks(s->lzma2, w);
  s->blk_compressed += w->in_pos - s->in_mark;
  s->blk_uncompressed += w->out_pos - s->out_mark;
  // Checked after every step, so a block that outgrows its header's sizes stops early instead of
  // at its end.
  if (s->blk_compressed > s->hdr_compressed || s->blk_uncompressed > s->hdr_uncompressed) return decode_corrupt;
  if (s->check_kind == xz_check_crc32)
    s->crc_value = crc32_update(s->crc_value, w->out + s->out_mark, w->out_pos - s->out_mark);
  if (r != decode_done) return r;

  if (s->hdr_compressed != size_absent && s->hdr_compressed != s->blk_compressed) return decode_corrupt;
  if (s->hdr_uncompressed != size_absent && s->hdr_uncompressed != s->blk_uncompressed) return decode_corrupt;
  const uint32_t check_size = s->check_kind == xz_check_crc32 ? xz_check_size_crc32 : 0;
  // Block padding is not part of the unpadded size: a 12-byte header, 100 compressed bytes and a
  // CRC32 give 116.
  xz_summary_add(&s->blk_summary, s->hdr_size + s->blk_compressed + check_size, s->blk_uncompressed);
  s->blk_count += 1;
  s->stage = stage_block_padding;
  return decode_done;
}

xz_result xz_index_records(xz_stream_state* s, xz_io_window* w) {
  // The body has to run before the test, since idx_count is still 0 until the count is read. A
  // count of 0 for a stream without blocks ends the loop at once.
  do {
    const xz_result r = xz_decode_multibyte_int(s, w->in, &w->in_pos, w->in_size);
    if (r != decode_done) {
      // The next call brings a new mark, so the bytes consumed so far must enter the size and CRC
      // now. When the records are complete this is left to the padding stage, which goes on from
      // the same mark.
      xz_index_account(s, w);
      return r;
    }
    switch (s->idx_stage) {
      case idx_expect_count:
        s->idx_count = s->int_value;
        if (s->idx_count != s->blk_count) return decode_corrupt;
        s->idx_stage = idx_expect_unpadded;
        break;
      case idx_expect_unpadded:
        s->idx_summary.unpadded_sum += s->int_value;
        s->idx_stage = idx_expect_uncompressed;
        break;
      default:
        // The unpadded size was added in the step before. The CRC is taken only now, with both
        // sums updated, just as xz_summary_add does for a block.
        xz_summary_add(&s->idx_summary, 0, s->int_value);
        s->idx_count -= 1;
        s->idx_stage = idx_expect_unpadded;
        break;
    }
  } while (s->idx_count != 0);
  s->stage = stage_index_padding;
  return decode_done;
}

xz_result xz_index_padding(xz_stream_state* s, xz_io_window* w) {
  // Index bytes since the mark are not yet in idx_size, so both are added. An Index of 5 bytes
  // takes three zeros to reach 8.
  while (((s->idx_size + w->in_pos - s->in_mark) & 3) != 0) {
    if (w->in_pos == w->in_size) {
      xz_index_account(s, w);
      return decode_more;
    }
    if (w->in[w->in_pos++] != 0x00) return decode_corrupt;
  }
  // The CRC32 field that follows covers the padding but not itself, so the accounting belongs
  // exactly here.
  xz_index_account(s, w);
  if (memcmp(&s->blk_summary, &s->idx_summary, sizeof(xz_summary)) != 0) return decode_corrupt;
  s->stage = stage_index_crc32;
  return decode_done;
}

xz_result xz_stream_footer(xz_stream_state* s) {
  const uint8_t* buf = s->fixed_buf;
  if (buf[10] != xz_footer_magic[0] || buf[11] != xz_footer_magic[1]) return decode_corrupt;
  if (crc32_update(0, buf + 4, 6) != get_le32(buf)) return decode_corrupt;
  // The footer stores the Index size in 4-byte units less one, and idx_size lacks the 4 CRC bytes;
  // the two cancel out. With idx_size 8 the Index takes 12 bytes, stored as 12 / 4 - 1 = 2 = 8 /
  // 4.
  const uint64_t backward = s->idx_size / 4;
  if (backward > 0xFFFFFFFFu || get_le32(buf + 4) != backward) return decode_corrupt;
  if (buf[8] != 0x00 || buf[9] != s->check_kind) return decode_corrupt;
  return decode_done;
}

// Every stage step returns decode_done when its stage is complete and the
// next one may start; any other result ends the call.
xz_result xz_run_stages(xz_stream_state* s, xz_io_window* w) {
  for (;;) {
    xz_result r = decode_done;
    switch (s->stage) {
      case stage_stream_header: {
        if (!xz_collect_fixed_field(s, w)) return decode_more;
        s->stage = stage_block_start;
        const uint8_t* buf = s->fixed_buf;
        if (memcmp(buf, xz_header_magic, sizeof(xz_header_magic)) != 0) return decode_not_xz;
        if (crc32_update(0, buf + 6, 2) != get_le32(buf + 8)) return decode_corrupt;
        if (buf[6] != 0x00 || buf[7] > 0x0F) return decode_unsupported_options;
        s->check_kind = buf[7];
        if (s->check_kind > xz_check_crc32) return decode_unsupported_options;
        break;
      }
      case stage_block_start: {
        if (w->in_pos == w->in_size) return decode_more;
        // Only looked at, not consumed: a nonzero byte is the header's size field and is collected
        // again as its first byte.
        const uint8_t b = w->in[w->in_pos];
        if (b == 0x00) {
          // The mark is set before the 0x00 indicator, because that byte counts in the Index size
          // and CRC.
          s->in_mark = w->in_pos;
          w->in_pos += 1;
          s->stage = stage_index;
        } else {
          // From 8 bytes for a size byte of 1 to 1024 for 255; fixed_buf has to hold the largest.
          s->hdr_size = s->fixed_size = (uint32_t{b} + 1) * 4;
          s->fixed_pos = 0;
          s->stage = stage_block_header;
        }
        break;
      }
      case stage_block_header:
        if (!xz_collect_fixed_field(s, w)) return decode_more;
        r = xz_parse_block_header(s);
        break;
      case stage_block_data:
        r = xz_block_data_step(s, w);
        break;
      case stage_block_padding:
        // The header is a multiple of 4, so the compressed size alone decides: 101 bytes take
        // three zeros. The summary was updated before, so counting the padding here does not
        // disturb it.
        while ((s->blk_compressed & 3) != 0) {
          if (w->in_pos == w->in_size) return decode_more;
          if (w->in[w->in_pos++] != 0x00) return decode_corrupt;
          s->blk_compressed += 1;
        }
        s->stage = stage_block_check;
        break;
      case stage_block_check:
        if (s->check_kind == xz_check_crc32) r = xz_check_crc32_field(s, w);
        if (r == decode_done) s->stage = stage_block_start;
        break;
      case stage_index:
        r = xz_index_records(s, w);
        break;
      case stage_index_padding:
        r = xz_index_padding(s, w);
        break;
      case stage_index_crc32:
        r = xz_check_crc32_field(s, w);
        if (r == decode_done) {
          s->fixed_pos = 0;
          s->fixed_size = xz_stream_footer_size;
          s->stage = stage_stream_footer;
        }
        break;
      case stage_stream_footer:
        if (!xz_collect_fixed_field(s, w)) return decode_more;
        r = xz_stream_footer(s);
        if (r == decode_done) s->stage = stage_stream_done;
        return r;
      default:
        return decode_done;
    }
    if (r != decode_done) return r;
  }
}

}  // namespace

extern "C" {

// Returns null if any allocation fails, after releasing the earlier ones. scratch_alloc does not
// clear its memory, so a new field needs a value here, in xz_stream_reset or before its first use.
xz_stream_state* xz_decoder_create(xz_mode mode, uint32_t dict_limit) {
  auto* s = static_cast<xz_stream_state*>(scratch_alloc(sizeof(xz_stream_state)));
  if (s == nullptr) return nullptr;
  s->mode = mode;
  auto* f = static_cast<branch_filter_state*>(scratch_alloc(sizeof(branch_filter_state)));
  if (f == nullptr) {
    scratch_free(s);
    return nullptr;
  }
  f->whole_buffer = mode == xz_mode_whole_buffer;
  auto* l = static_cast<lzma2_state*>(scratch_alloc(sizeof(lzma2_state)));
  if (l == nullptr) {
    scratch_free(f);
    scratch_free(s);
    return nullptr;
  }
  l->dict_size_max = dict_limit;
  l->dict_mode = mode;
  // Stays null in the growing mode until a block header gives a size, and in whole-buffer mode
  // until a dictionary reset points it into the output.
  l->dict_buf = nullptr;
  l->dict_allocated = 0;
  if (mode == xz_mode_fixed_dict) {
    // The fixed dictionary is taken once, at its full size.
    l->dict_buf = static_cast<uint8_t*>(scratch_alloc(static_cast<int32_t>(dict_limit)));
    if (l->dict_buf == nullptr) {
      scratch_free(l);
      scratch_free(f);
      scratch_free(s);
      return nullptr;
    }
    l->dict_allocated = dict_limit;
  }
  s->lzma2 = l;
  s->filter = f;
  xz_stream_reset(s);
  return s;
}

void xz_decoder_release(xz_stream_state* s) {
  // In whole-buffer mode dict_buf points into the caller's output and must not be freed. Every
  // block counts: the heap rewinds only when the last one is released.
  if (s->mode != xz_mode_whole_buffer && s->lzma2->dict_buf != nullptr) scratch_free(s->lzma2->dict_buf);
  scratch_free(s->lzma2);
  scratch_free(s->filter);
  scratch_free(s);
}

xz_result xz_decode_stream(xz_stream_state* s, xz_io_window* w) {
  const bool whole = s->mode == xz_mode_whole_buffer;
  if (whole) xz_stream_reset(s);
  const size_t in_start = w->in_pos;
  const size_t out_start = w->out_pos;
  // The input buffer may differ from the last call's, so an Index stage resumed here must count
  // from the new position.
  s->in_mark = w->in_pos;
  xz_result r = xz_run_stages(s, w);
  if (whole) {
    // A single call has to finish the stream. Wanting more with the input used up means it was
    // truncated; with input left, the output is too small. Either way both positions go back to
    // where they were.
    if (r == decode_more) r = w->in_pos == w->in_size ? decode_corrupt : decode_stuck;
    if (r != decode_done) {
      w->in_pos = in_start;
      w->out_pos = out_start;
    }
  } else if (r == decode_more && w->in_pos == in_start && w->out_pos == out_start) {
    // One call without progress is tolerated and returns decode_more; a second in a row is
    // reported as stuck, so a caller's loop cannot spin forever.
    if (s->stall_seen) r = decode_stuck;
    s->stall_seen = true;
  } else {
    s->stall_seen = false;
  }
  return r;
}

}  // extern "C"

xz_result xz_decode_multibyte_int(xz_stream_state* s, const uint8_t* buf, size_t* pos, size_t size) {
  // Nonzero int_shift means an integer was cut by the end of the input and continues here. Each
  // byte carries seven bits, low ones first: 0xAC, 0x02 give 44 + (2 << 7) = 300.
  if (s->int_shift == 0) s->int_value = 0;
  while (*pos < size) {
    const uint8_t b = buf[(*pos)++];
    s->int_value |= uint64_t{b & 0x7Fu} << s->int_shift;
    if ((b & 0x80) == 0) {
      // A last byte of zero after others adds nothing, so the number was not in its shortest form;
      // a lone 0x00 is a valid 0.
      if (b == 0x00 && s->int_shift != 0) return decode_corrupt;
      s->int_shift = 0;
      return decode_done;
    }
    s->int_shift += 7;
    // Nine bytes, or 63 bits, are the limit.
    if (s->int_shift == 63) return decode_corrupt;
  }
  return decode_more;
}

bool xz_collect_fixed_field(xz_stream_state* s, xz_io_window* w) {
  size_t n = w->in_size - w->in_pos;
  const size_t want = s->fixed_size - s->fixed_pos;
  if (n > want) n = want;
  if (n == 0) return false;  // the field is never empty; the input may be a null pointer
  memcpy(s->fixed_buf + s->fixed_pos, w->in + w->in_pos, n);
  s->fixed_pos += static_cast<uint32_t>(n);
  w->in_pos += n;
  if (s->fixed_pos != s->fixed_size) return false;
  // Ready for the next field; fixed_size is left for whoever starts that one.
  s->fixed_pos = 0;
  return true;
}

void xz_index_account(xz_stream_state* s, xz_io_window* w) {
  // Does not move in_mark, so a second call for the same stretch of input would count it twice.
  s->idx_size += w->in_pos - s->in_mark;
  s->crc_value = crc32_update(s->crc_value, w->in + s->in_mark, w->in_pos - s->in_mark);
}
