// SPDX-License-Identifier: MIT
// formats.cpp: output formats by name and by extension.
#include "base/formats.h"

#include <cctype>
#include <cstring>

namespace {

struct Extension {
  const char *text;
  Format format;
};
constexpr Extension kExtensions[] = {
    {".jpg", Format::jpeg}, {".jpeg", Format::jpeg}, {".png", Format::png}, {".bmp", Format::bmp}};

// The format 'ext' (from a '.' on, no other '.' after it) names exactly.
const Extension *known_extension(const char *ext) {
  for (const Extension &e : kExtensions)
    if (strlen(ext) == strlen(e.text) && str_ends_with_nocase(ext, e.text)) return &e;
  return nullptr;
}

}  // namespace

const char *format_name(Format format) {
  switch (format) {
    case Format::jpeg:
      return "JPEG";
    case Format::png:
      return "PNG";
    case Format::bmp:
      return "BMP";
  }
  return "?";
}

int str_ends_with_nocase(const char *text, const char *suffix) {
  const size_t text_len = strlen(text);
  const size_t suffix_len = strlen(suffix);
  if (suffix_len > text_len) return 0;
  if (suffix_len == 0) return 1;
  const char *tail = text + (text_len - suffix_len);
  for (size_t i = 0; i < suffix_len; ++i) {
    const int a = tolower(static_cast<unsigned char>(tail[i]));
    const int b = tolower(static_cast<unsigned char>(suffix[i]));
    if (a != b) return 0;
  }
  return 1;
}

bool format_of_extension(const char *path, NameRule rule, Format *format) {
  const char *dot = strrchr(path, '.');
  // The original rule: no extension when the last '.' starts the whole
  // path.  The photo family's: none when it starts the file name or lies in
  // a folder's name.  The text from the last '.' holds no other '.', so a
  // suffix test is an exact match either way.
  const char *slash = rule == NameRule::photo ? strrchr(path, '/') : nullptr;
  const char *name = slash != nullptr ? slash + 1 : path;
  if (dot == nullptr || dot <= name) return false;
  const Extension *e = known_extension(dot);
  if (e == nullptr) return false;
  *format = e->format;
  return true;
}

Format writer_for_path(const char *path) {
  Format format = Format::png;
  format_of_extension(path, NameRule::original, &format);
  return format;
}

bool photo_format_for_path(const char *path, Format *format) {
  return format_of_extension(path, NameRule::photo, format);
}

int clamp_quality(int quality, int fallback) {
  if (quality <= 0) return fallback;
  return quality > 100 ? 100 : quality;
}
