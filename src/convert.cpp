// convert.cpp: the writer choice by extension and the three raster conversions.
#include "internal.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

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

Writer writer_for_path(const char *out_path) {
  const char *dot = strrchr(out_path, '.');
  // No dot, or the only candidate starts the whole path: no extension.
  const char *ext = (dot == nullptr || dot == out_path) ? "" : dot;
  if (str_ends_with_nocase(ext, ".jpg") || str_ends_with_nocase(ext, ".jpeg")) return Writer::jpeg;
  if (str_ends_with_nocase(ext, ".png")) return Writer::png;
  if (str_ends_with_nocase(ext, ".bmp")) return Writer::bmp;
  return Writer::png;
}

int write_pixels(Writer writer, const char *out_path, int width, int height, int channels,
                 const uint8_t *pixels, int jpeg_quality) {
  switch (writer) {
    case Writer::jpeg:
      return stb_write_jpg(out_path, width, height, channels, pixels, jpeg_quality);
    case Writer::bmp:
      return stb_write_bmp(out_path, width, height, channels, pixels);
    case Writer::png:
      break;
  }
  return stb_write_png(out_path, width, height, channels, pixels, width * channels);
}

int convert_heic(Writer writer, const char *heic_path, const char *out_path, int jpeg_quality) {
  int written = 0;
  {
    Pixels pixels;
    if (!decode_heic_pixels(heic_path, &pixels)) return 0;
    written = write_pixels(writer, out_path, pixels.width, pixels.height, pixels.channels,
                           pixels.data.get(), jpeg_quality);
  }  // the pixels are released before any message is recorded
  if (!written) {
    switch (writer) {
      case Writer::jpeg:
        return fail("Failed writing JPEG output file");
      case Writer::bmp:
        return fail("Failed writing BMP output file");
      case Writer::png:
        break;
    }
    return fail("Failed writing PNG output file");
  }
  clear_error();
  return 1;
}
