// convert.cpp: the writer choice by extension and the three raster conversions.
#include "internal.h"

#include "output_file.h"

#include <cctype>
#include <cstring>

namespace {

// Turns decoded pixels into a JPEG, PNG or BMP file and runs the whole HEIC conversion. The three
// wrappers share one signature so that a table indexed by Writer can hold them; PNG and BMP ignore
// the quality. A caller gets a Writer from writer_for_path, and convert_heic decodes, writes
// through that table and leaves the shared error slot either describing the failure or empty.
int write_jpeg(const char *path, int w, int h, int comp, const uint8_t *pixels, int quality) {
  return stb_write_jpg(path, w, h, comp, pixels, quality);
}
int write_png(const char *path, int w, int h, int comp, const uint8_t *pixels, int) {
  // The stride is in bytes and assumes rows without padding: 100 RGBA pixels make 400.
  return stb_write_png(path, w, h, comp, pixels, w * comp);
}
int write_bmp(const char *path, int w, int h, int comp, const uint8_t *pixels, int) {
  return stb_write_bmp(path, w, h, comp, pixels);
}

// Everything that depends on the writer, in the order of enum Writer.
struct WriterEntry {
  Writer writer;
  int (*write)(const char *path, int w, int h, int comp, const uint8_t *pixels, int quality);
  const char *failure;  // the conversion's message when the writer fails
};
constexpr WriterEntry kWriters[] = {
    {Writer::jpeg, write_jpeg, "Failed writing JPEG output file"},
    {Writer::png, write_png, "Failed writing PNG output file"},
    {Writer::bmp, write_bmp, "Failed writing BMP output file"},
};
// entry() indexes by enum value without a search, so a reordered row would pick the wrong writer;
// this stops the build instead.
static_assert(kWriters[static_cast<int>(Writer::jpeg)].writer == Writer::jpeg &&
                  kWriters[static_cast<int>(Writer::png)].writer == Writer::png &&
                  kWriters[static_cast<int>(Writer::bmp)].writer == Writer::bmp,
              "kWriters follows enum Writer");

const WriterEntry &entry(Writer writer) { return kWriters[static_cast<int>(writer)]; }

}  // namespace

// Returns 1 on a match, and also for an empty suffix.
int str_ends_with_nocase(const char *text, const char *suffix) {
  const size_t text_len = strlen(text);
  const size_t suffix_len = strlen(suffix);
  if (suffix_len > text_len) return 0;
  if (suffix_len == 0) return 1;
  const char *tail = text + (text_len - suffix_len);
  for (size_t i = 0; i < suffix_len; ++i) {
    // tolower is undefined for negative values, which a plain char above 0x7f can be.
    const int a = tolower(static_cast<unsigned char>(tail[i]));
    const int b = tolower(static_cast<unsigned char>(suffix[i]));
    if (a != b) return 0;
  }
  return 1;
}

// "a.JPEG" gives jpeg. "dir.jpg/out" gives png, since its text from the last dot is ".jpg/out",
// which ends in no known extension.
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
  return entry(writer).write(out_path, width, height, channels, pixels, jpeg_quality);
}

int convert_heic(Writer writer, const char *heic_path, const char *out_path, int jpeg_quality) {
  int written = 0;
  // Cleared first, so that the failure quoted below belongs to this conversion.
  clear_output_failure();
  {
    Pixels pixels;
    // The decoder has already recorded its own message, so none is added here.
    if (!decode_heic_pixels(heic_path, &pixels)) return 0;
    written = write_pixels(writer, out_path, pixels.width, pixels.height, pixels.channels,
                           pixels.data.get(), jpeg_quality);
  }  // the pixels are released before any message is recorded
  if (!written)
    return failf("%s %s", entry(writer).failure, quoted_output(out_path, output_failure()).c_str());
  clear_error();
  return 1;
}
