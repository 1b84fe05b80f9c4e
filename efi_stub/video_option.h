// Parser of the items after "video=efifb:", filling video_request.
#pragma once

void parse_efifb_items(const char* text);
// 1 when text starts with prefix.
int begins_with(const char* text, const char* prefix);
