// SPDX-License-Identifier: MIT
// exports.cpp: the thirteen original exports: check the arguments, delegate, report.
#include "base/formats.h"
#include "base/messages.h"
#include "ops/batch.h"
#include "ops/convert.h"
#include "ops/detect.h"
#include "ops/encode.h"
#include "ops/report.h"
#include "vardel.h"

// Checks arguments for null, then hands the work to the ops functions inside guard_export, which
// gets the export's name and its failure result. The to_jpg, to_png, to_bmp and to_image calls
// meet in convert_export, which picks name and message from a table indexed by Format. Quality
// values are clamped before the ops functions see them. Message and report texts sit in shared
// global buffers that vardel_cleanup empties. vardel_batch passes the caller's format number on
// untranslated, so the PNG code in the header must equal the one the walk uses.
static_assert(kBatchPng == VARDEL_BATCH_PNG, "one PNG code for the header and the walk");

namespace {

// The raster conversion exports, in the order of enum Format.  A
// conversion chosen by extension is guarded under the name of the export
// that writes its format, so that its messages are that export's own.
struct ConvertExport {
  Format format;
  const char *name;
  const char *invalid_message;
};
constexpr ConvertExport kConvertExports[] = {
    {Format::jpeg, "vardel_to_jpg", "Invalid arguments to vardel_to_jpg"},
    {Format::png, "vardel_to_png", "Invalid arguments to vardel_to_png"},
    {Format::bmp, "vardel_to_bmp", "Invalid arguments to vardel_to_bmp"},
};
// convert_export indexes the table by enum value without searching, so a reordered row would run
// one format under another export's name and message.
static_assert(kConvertExports[static_cast<int>(Format::jpeg)].format == Format::jpeg &&
                  kConvertExports[static_cast<int>(Format::png)].format == Format::png &&
                  kConvertExports[static_cast<int>(Format::bmp)].format == Format::bmp,
              "kConvertExports follows enum Format");

// 'jpeg_quality' is already clamped.
int convert_export(Format format, const char *heic_path, const char *out_path, int jpeg_quality) {
  const ConvertExport &e = kConvertExports[static_cast<int>(format)];
  // The null check stays outside the guard and uses the row's own text: vardel_to_jpg with a null
  // path reports "Invalid arguments to vardel_to_jpg".
  if (heic_path == nullptr || out_path == nullptr) return fail(e.invalid_message);
  return guard_export(kProcessMessages, e.name, 0,
                      [&] { return convert_heic(format, heic_path, out_path, jpeg_quality); });
}

}  // namespace

extern "C" {

int vardel_init(void) {
  clear_error();
  return 1;
}

void vardel_cleanup(void) {
  // Truncating in place keeps pointers handed out earlier valid; they then read as empty strings.
  g_last_error[0] = '\0';
  g_info_json[0] = '\0';
  g_exif_json[0] = '\0';
}

// Returns the buffer itself, not a copy, so a host that needs the text later must copy it.
const char *vardel_last_error(void) { return g_last_error; }

int vardel_is_heic(const char *in_path) {
  // A null or empty path is simply "not HEIC": 0 comes back and no message is set.
  if (in_path == nullptr || in_path[0] == '\0') return 0;
  return is_heic_file(in_path);
}

int vardel_to_jpg(const char *heic_path, const char *out_path, int quality) {
  // Quality 0 or below becomes the default, 1 to 100 is kept, and 150 becomes 100.
  return convert_export(Format::jpeg, heic_path, out_path,
                        clamp_quality(quality, kJpegDefaultQuality));
}

int vardel_to_png(const char *heic_path, const char *out_path) {
  return convert_export(Format::png, heic_path, out_path, kJpegDefaultQuality);
}

int vardel_to_bmp(const char *heic_path, const char *out_path) {
  return convert_export(Format::bmp, heic_path, out_path, kJpegDefaultQuality);
}

int vardel_to_image(const char *heic_path, const char *out_path) {
  // Checked here as well as in convert_export, because writer_for_path searches out_path before
  // convert_export could refuse a null.
  if (heic_path == nullptr || out_path == nullptr)
    return fail("Invalid arguments to vardel_to_image");
  // "a.jpeg" runs as vardel_to_jpg; an unknown or missing extension, as in "a.tif", falls back to
  // PNG.
  return convert_export(writer_for_path(out_path), heic_path, out_path, kJpegDefaultQuality);
}

int vardel_from_image(const char *in_path, const char *out_path, int quality) {
  if (in_path == nullptr || out_path == nullptr)
    return fail("Invalid arguments to vardel_from_image");
  return guard_export(kProcessMessages, "vardel_from_image", 0, [&] {
    return encode_heif(in_path, out_path, clamp_quality(quality, kHeifDefaultQuality));
  });
}

const char *vardel_info(const char *heic_path) {
  if (heic_path == nullptr || heic_path[0] == '\0') {
    fail("Invalid null file path for vardel_info");
    // The failure result is a null pointer, so fail's value cannot be returned directly as the int
    // exports do.
    return nullptr;
  }
  return guard_export<const char *>(kProcessMessages, "vardel_info", nullptr,
                                    [&] { return info_report(heic_path); });
}

int vardel_thumbnail(const char *heic_path, const char *out_path) {
  if (heic_path == nullptr || out_path == nullptr)
    return fail("Invalid arguments to vardel_thumbnail");
  return guard_export(kProcessMessages, "vardel_thumbnail", 0,
                      [&] { return thumbnail_heic(heic_path, out_path); });
}

const char *vardel_exif(const char *heic_path) {
  if (heic_path == nullptr || heic_path[0] == '\0') {
    fail("Invalid null file path for vardel_exif");
    return nullptr;
  }
  return guard_export<const char *>(kProcessMessages, "vardel_exif", nullptr,
                                    [&] { return exif_report(heic_path); });
}

int vardel_batch(const char *in_dir, const char *out_dir, int format, int quality) {
  if (in_dir == nullptr || out_dir == nullptr) {
    fail("Invalid directory paths for vardel_batch");
    // Failure is -1 here, not 0, both for refused arguments and as the guard's failure result.
    return -1;
  }
  return guard_export(kProcessMessages, "vardel_batch", -1, [&] {
    return batch_convert(in_dir, out_dir, format, clamp_quality(quality, kJpegDefaultQuality));
  });
}

}  // extern "C"
