// vardel.cpp: the thirteen exports: check the arguments, delegate, report.
#include "vardel.h"

#include "internal.h"

// The quality rule of every export that takes one.
int clamp_quality(int quality, int fallback) {
  // Zero and negative values select 'fallback', so 0 works as "use the default"; 1 to 100 pass
  // unchanged and 250 becomes 100. 'fallback' itself is returned unclamped.
  if (quality <= 0) return fallback;
  return quality > 100 ? 100 : quality;
}

static_assert(kBatchPng == VARDEL_BATCH_PNG, "one PNG code for the header and the walk");

namespace {

// The raster conversion exports, in the order of enum Writer.  A
// conversion chosen by extension is guarded under the name of the export
// that writes its format, so that its messages are that export's own.
struct ConvertExport {
  Writer writer;
  const char *name;
  const char *invalid_message;
};
constexpr ConvertExport kConvertExports[] = {
    {Writer::jpeg, "vardel_to_jpg", "Invalid arguments to vardel_to_jpg"},
    {Writer::png, "vardel_to_png", "Invalid arguments to vardel_to_png"},
    {Writer::bmp, "vardel_to_bmp", "Invalid arguments to vardel_to_bmp"},
};
// convert_export indexes the table by the enum's value, so a reordered row or enumerator must stop
// the build instead of pairing one format with another's name and message.
static_assert(kConvertExports[static_cast<int>(Writer::jpeg)].writer == Writer::jpeg &&
                  kConvertExports[static_cast<int>(Writer::png)].writer == Writer::png &&
                  kConvertExports[static_cast<int>(Writer::bmp)].writer == Writer::bmp,
              "kConvertExports follows enum Writer");

// 'jpeg_quality' is already clamped.
int convert_export(Writer writer, const char *heic_path, const char *out_path, int jpeg_quality) {
  const ConvertExport &e = kConvertExports[static_cast<int>(writer)];
  // Null paths are refused before the guard is entered; an empty string passes this test and goes
  // on to convert_heic.
  if (heic_path == nullptr || out_path == nullptr) return fail(e.invalid_message);
  return guard_export(e.name, 0, [&] { return convert_heic(writer, heic_path, out_path, jpeg_quality); });
}

}  // namespace

extern "C" {

// Clears the last error and reports 1 unconditionally; there is no other setup here.
int vardel_init(void) {
  clear_error();
  return 1;
}

void vardel_cleanup(void) {
  // Nothing is freed: a terminator in the first byte empties each text, so a pointer obtained from
  // vardel_last_error then reads as an empty string.
  g_last_error[0] = '\0';
  g_info_json[0] = '\0';
  g_exif_json[0] = '\0';
}

// Hands out the shared buffer, not a copy: a later call that sets or clears the error changes the
// text behind the pointer.
const char *vardel_last_error(void) { return g_last_error; }

int vardel_is_heic(const char *in_path) {
  // A null or empty path is answered with 0 and, unlike in the other exports, no error message is
  // recorded.
  if (in_path == nullptr || in_path[0] == '\0') return 0;
  return is_heic_file(in_path);
}

int vardel_to_jpg(const char *heic_path, const char *out_path, int quality) {
  return convert_export(Writer::jpeg, heic_path, out_path,
                        clamp_quality(quality, kJpegDefaultQuality));
}

int vardel_to_png(const char *heic_path, const char *out_path) {
  return convert_export(Writer::png, heic_path, out_path, kJpegDefaultQuality);
}

int vardel_to_bmp(const char *heic_path, const char *out_path) {
  return convert_export(Writer::bmp, heic_path, out_path, kJpegDefaultQuality);
}

int vardel_to_image(const char *heic_path, const char *out_path) {
  // Tested before writer_for_path looks at 'out_path', and so that the message names this export
  // and not the one for the chosen format.
  if (heic_path == nullptr || out_path == nullptr)
    return fail("Invalid arguments to vardel_to_image");
  return convert_export(writer_for_path(out_path), heic_path, out_path, kJpegDefaultQuality);
}

int vardel_from_image(const char *in_path, const char *out_path, int quality) {
  if (in_path == nullptr || out_path == nullptr)
    return fail("Invalid arguments to vardel_from_image");
  return guard_export("vardel_from_image", 0, [&] {
    // A quality of 0 or less means the HEIF default here, not the JPEG one the other exports use.
    return encode_heif(in_path, out_path, clamp_quality(quality, kHeifDefaultQuality));
  });
}

const char *vardel_info(const char *heic_path) {
  if (heic_path == nullptr || heic_path[0] == '\0') {
    fail("Invalid null file path for vardel_info");
    return nullptr;
  }
  // The result type is spelled out because a bare nullptr would deduce as std::nullptr_t, not as
  // const char *.
  return guard_export<const char *>("vardel_info", nullptr, [&] { return info_report(heic_path); });
}

int vardel_thumbnail(const char *heic_path, const char *out_path) {
  if (heic_path == nullptr || out_path == nullptr)
    return fail("Invalid arguments to vardel_thumbnail");
  return guard_export("vardel_thumbnail", 0, [&] { return thumbnail_heic(heic_path, out_path); });
}

const char *vardel_exif(const char *heic_path) {
  if (heic_path == nullptr || heic_path[0] == '\0') {
    fail("Invalid null file path for vardel_exif");
    return nullptr;
  }
  return guard_export<const char *>("vardel_exif", nullptr, [&] { return exif_report(heic_path); });
}

int vardel_batch(const char *in_dir, const char *out_dir, int format, int quality) {
  if (in_dir == nullptr || out_dir == nullptr) {
    fail("Invalid directory paths for vardel_batch");
    // Failure is -1 in this export, here and in the value given to guard_export, so the result of
    // fail is dropped.
    return -1;
  }
  return guard_export("vardel_batch", -1, [&] {
    return batch_convert(in_dir, out_dir, format, clamp_quality(quality, kJpegDefaultQuality));
  });
}

}  // extern "C"
