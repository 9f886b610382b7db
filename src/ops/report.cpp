// report.cpp: the info and EXIF reports of a HEIC file.
#include "ops/report.h"

#include <cstdio>
#include <cstdlib>

#include "heif/read.h"
#include "meta/exif_parse.h"
#include "ops/wording.h"

// The report buffers: zero-filled at load, never allocated.
char g_info_json[kInfoJsonSize];
char g_exif_json[kExifJsonSize];

namespace {

constexpr char kNoExifReport[] = "{\"ExifPresent\":false}";

const char *flag(bool value) { return value ? "true" : "false"; }

// A file without a usable Exif block is a success with the no-EXIF report.
int no_exif_report() {
  snprintf(g_exif_json, sizeof g_exif_json, "%s", kNoExifReport);
  return 1;
}

// Writes the info report into g_info_json; 0 with the message recorded
// (the report untouched) when the file or its primary image cannot be had.
int write_info(const char *heic_path) {
  HeifFile file;
  heif_error err;
  if (const ReadStatus status = open_heic(heic_path, &file, &err); status != ReadStatus::ok)
    return word_read_failure(kProcessMessages, kInfoWording, status, heic_path, err);

  heif_image_handle *h = file.primary.get();
  const int width = heif_image_handle_get_width(h);
  const int height = heif_image_handle_get_height(h);
  const int bits = heif_image_handle_get_luma_bits_per_pixel(h);
  const bool alpha = heif_image_handle_has_alpha_channel(h) != 0;
  const bool thumbnail = heif_image_handle_get_number_of_thumbnails(h) > 0;
  const bool exif = heif_image_handle_get_number_of_metadata_blocks(h, "Exif") > 0;
  const int images = heif_context_get_number_of_top_level_images(file.ctx.get());

  snprintf(g_info_json, sizeof g_info_json,
           "{\"width\":%d,\"height\":%d,\"bit_depth\":%d,\"has_alpha\":%s,\"has_thumbnail\":%s,"
           "\"color_space\":\"%s\",\"exif\":%s,\"image_count\":%d}",
           width, height, bits > 0 ? bits : 8, flag(alpha), flag(thumbnail), "YCbCr", flag(exif),
           images > 0 ? images : 1);
  return 1;
}

// Fills g_exif_json from the first Exif block of the primary image, or with
// the no-EXIF report when there is no usable block; 0 with the message
// recorded (the report untouched) when the file cannot be had at all.
int write_exif(const char *heic_path) {
  HeifFile file;
  heif_error err;
  if (const ReadStatus status = open_heic(heic_path, &file, &err); status != ReadStatus::ok)
    return word_read_failure(kProcessMessages, kExifWording, status, heic_path, err);
  heif_image_handle *handle = file.primary.get();

  if (heif_image_handle_get_number_of_metadata_blocks(handle, "Exif") <= 0) return no_exif_report();

  // Only the first Exif block counts.
  heif_item_id id = 0;
  heif_image_handle_get_list_of_metadata_block_IDs(handle, "Exif", &id, 1);
  const size_t size = heif_image_handle_get_metadata_size(handle, id);
  if (size <= 4) return no_exif_report();  // nothing behind a header-offset field

  BufferPtr block(static_cast<uint8_t *>(malloc(size)));
  if (!block) return fail("Out of memory allocating metadata buffer");
  if (heif_image_handle_get_metadata(handle, id, block.get()).code != heif_error_Ok)
    return no_exif_report();

  parse_exif_to_json(block.get(), size, g_exif_json, sizeof g_exif_json);
  return 1;
}

}  // namespace

const char *info_report(const char *heic_path) {
  if (!write_info(heic_path)) return nullptr;
  clear_error();  // after the guards above have released handle and context
  return g_info_json;
}

const char *exif_report(const char *heic_path) {
  if (!write_exif(heic_path)) return nullptr;
  clear_error();  // after the guards above have released buffer, handle and context
  return g_exif_json;
}
