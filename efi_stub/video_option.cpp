/*
 * Turns a comma-separated option string into fields of the shared video_request. parse_efifb_items
 * takes one item at a time and offers it to the matchers, which store their result only once the
 * whole item fits. Unknown items are skipped without a message. A later match overwrites the kind
 * set by an earlier one, so the last valid item decides.
 */
#include "efi_stub/video_option.h"

#include "efi_stub/efi_vars.h"
#include "lib/char_class.h"
#include "lib/parse.h"
#include "lib/string_routines.h"

namespace {

constexpr int32_t pixel_format_rgb = 0;  // PixelRedGreenBlueReserved8BitPerColor
constexpr int32_t pixel_format_bgr = 1;  // PixelBlueGreenRedReserved8BitPerColor
constexpr int32_t pixel_format_any = -1;

bool item_ends(char c) { return c == 0 || c == ','; }
// The cast keeps a char above 0x7F from becoming a negative table index.
bool is_digit(char c) { return char_is_digit(static_cast<unsigned char>(c)); }

// Each form returns the item's end on a match, else null.
const char* match_mode(const char* item) {
  const char* end = item;
  // Skips the five characters of "mode=".
  const uint64_t mode = parse_u64(item + 5, &end, 0);
  if (!item_ends(*end)) return nullptr;
  video_request.kind = video_kind_mode;
  video_request.mode_or_width = static_cast<uint32_t>(mode);
  return end;
}

// For "1024x768-32" this stores width 1024, height 768, depth 32 and any pixel format;
// "1024x768-bgr" sets the format and leaves depth 0.
const char* match_resolution(const char* item) {
  const char* p = item;
  const uint64_t width = parse_u64(p, &p, 10);
  // A digit must follow the x at once, so "1024x" and "1024x-32" are refused.
  if (p[0] != 'x' || !is_digit(p[1])) return nullptr;
  const uint64_t height = parse_u64(p + 1, &p, 10);
  int32_t pixel_format = pixel_format_any;
  uint64_t depth = 0;
  if (*p == '-') {
    ++p;
    if (begins_with(p, "rgb")) {
      pixel_format = pixel_format_rgb;
      p += 3;
    } else if (begins_with(p, "bgr")) {
      pixel_format = pixel_format_bgr;
      p += 3;
    } else if (is_digit(*p)) {
      depth = parse_u64(p, &p, 10);
    } else {
      return nullptr;
    }
  }
  if (!item_ends(*p)) return nullptr;
  video_request.kind = video_kind_resolution;
  video_request.mode_or_width = static_cast<uint32_t>(width);
  video_request.height = static_cast<uint32_t>(height);
  video_request.pixel_format = pixel_format;
  video_request.depth = static_cast<uint8_t>(depth);
  return p;
}

const char* match_word(const char* item, const char* word, uint32_t kind) {
  const size_t length = strlen(word);
  // The word must fill the item: "automatic" does not match "auto".
  if (!begins_with(item, word) || !item_ends(item[length])) return nullptr;
  video_request.kind = kind;
  return item + length;
}

}  // namespace

// strncmp stops at the end of a shorter text, so text may be shorter than prefix. An empty prefix
// matches.
int begins_with(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

void parse_efifb_items(const char* text) {
  const char* p = text;
  while (*p != 0) {
    const char* end = nullptr;
    if (begins_with(p, "mode=")) end = match_mode(p);
    else if (is_digit(*p)) end = match_resolution(p);
    else if (!(end = match_word(p, "auto", video_kind_auto))) end = match_word(p, "list", video_kind_list);
    // No form matched: move to the next comma or the end. An empty item, as in "auto,,list",
    // passes here too.
    if (!end) {
      end = p;
      while (!item_ends(*end)) ++end;
    }
    p = *end == ',' ? end + 1 : end;
  }
}
