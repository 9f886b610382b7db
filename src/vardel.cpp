// vardel.cpp: the thirteen exports: check the arguments, delegate, report.
#include "vardel.h"

#include "internal.h"

namespace {

// The quality rule of the raster conversions: 0 or less means 90, above 100 means 100.
int jpeg_quality(int quality) {
  if (quality <= 0) return 90;
  return quality > 100 ? 100 : quality;
}

int convert_export(const char *name, const char *invalid_message, Writer writer,
                   const char *heic_path, const char *out_path, int quality) {
  if (heic_path == nullptr || out_path == nullptr) return fail(invalid_message);
  return guard_export(name, 0, [&] { return convert_heic(writer, heic_path, out_path, quality); });
}

}  // namespace

extern "C" {

int vardel_init(void) {
  clear_error();
  return 1;
}

void vardel_cleanup(void) {
  g_last_error[0] = '\0';
  g_info_json[0] = '\0';
  g_exif_json[0] = '\0';
}

const char *vardel_last_error(void) { return g_last_error; }

int vardel_is_heic(const char *in_path) {
  if (in_path == nullptr || in_path[0] == '\0') return 0;
  // The answer is all this call reports: not even a failure touches the slot.
  try {
    return is_heic_file(in_path);
  } catch (...) {
    return 0;
  }
}

int vardel_to_jpg(const char *heic_path, const char *out_path, int quality) {
  return convert_export("vardel_to_jpg", "Invalid arguments to vardel_to_jpg", Writer::jpeg,
                        heic_path, out_path, jpeg_quality(quality));
}

int vardel_to_png(const char *heic_path, const char *out_path) {
  return convert_export("vardel_to_png", "Invalid arguments to vardel_to_png", Writer::png,
                        heic_path, out_path, 0);
}

int vardel_to_bmp(const char *heic_path, const char *out_path) {
  return convert_export("vardel_to_bmp", "Invalid arguments to vardel_to_bmp", Writer::bmp,
                        heic_path, out_path, 0);
}

int vardel_to_image(const char *heic_path, const char *out_path) {
  if (heic_path == nullptr || out_path == nullptr)
    return fail("Invalid arguments to vardel_to_image");
  switch (writer_for_path(out_path)) {
    case Writer::jpeg:
      return vardel_to_jpg(heic_path, out_path, 90);
    case Writer::bmp:
      return vardel_to_bmp(heic_path, out_path);
    case Writer::png:
      break;
  }
  return vardel_to_png(heic_path, out_path);
}

int vardel_from_image(const char *in_path, const char *out_path, int quality) {
  if (in_path == nullptr || out_path == nullptr)
    return fail("Invalid arguments to vardel_from_image");
  return guard_export("vardel_from_image", 0, [&] { return encode_heif(in_path, out_path, quality); });
}

const char *vardel_info(const char *heic_path) {
  if (heic_path == nullptr || heic_path[0] == '\0') {
    fail("Invalid null file path for vardel_info");
    return nullptr;
  }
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
    return -1;
  }
  return guard_export("vardel_batch", -1, [&] { return batch_convert(in_dir, out_dir, format, quality); });
}

}  // extern "C"
