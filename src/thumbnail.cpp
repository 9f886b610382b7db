// thumbnail.cpp: the embedded thumbnail, or the primary image reduced to 320.
#include "internal.h"

#include "output_file.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr int kBound = 320;       // longer side of a reduced primary image
constexpr int kJpegQuality = 85;  // thumbnails are smaller than conversions

// The first embedded thumbnail of 'primary', or null when the file yields
// none; an unobtainable thumbnail is not a failure.
HandlePtr first_thumbnail(heif_image_handle *primary) {
  HandlePtr thumb;
  if (heif_image_handle_get_number_of_thumbnails(primary) <= 0) return thumb;
  heif_item_id id = 0;
  heif_image_handle_get_list_of_thumbnail_IDs(primary, &id, 1);
  heif_image_handle_get_thumbnail(primary, id, out(thumb));
  return thumb;
}

// Output size of a primary image: longer side 320 when either side exceeds it.
void reduced_size(int width, int height, int *out_width, int *out_height) {
  const int64_t w = width, h = height;
  int64_t ow = w, oh = h;
  if (w >= h) {
    ow = kBound;
    oh = h * kBound / w;
  } else {
    oh = kBound;
    ow = w * kBound / h;
  }
  *out_width = ow < 1 ? 1 : static_cast<int>(ow);
  *out_height = oh < 1 ? 1 : static_cast<int>(oh);
}

// Nearest-neighbour sampling: output (x, y) takes source (x*W/ow, y*H/oh).
BufferPtr reduce(const RgbImage &src, int out_width, int out_height) {
  const size_t px = static_cast<size_t>(src.channels);
  BufferPtr pixels(static_cast<uint8_t *>(
      malloc(static_cast<size_t>(out_width) * static_cast<size_t>(out_height) * px)));
  if (!pixels) return pixels;
  uint8_t *dst = pixels.get();
  for (int64_t y = 0; y < out_height; ++y) {
    const uint8_t *row = src.plane + static_cast<size_t>(y * src.height / out_height) * src.stride;
    for (int64_t x = 0; x < out_width; ++x) {
      memcpy(dst, row + static_cast<size_t>(x * src.width / out_width) * px, px);
      dst += px;
    }
  }
  return pixels;
}

int fail_output(const char *out_path) {
  return failf("Failed writing thumbnail image output file %s",
               quoted_output(out_path, output_failure()).c_str());
}

int write_thumbnail(const char *heic_path, const char *out_path) {
  clear_output_failure();
  HeifFile file;
  heif_error err;
  switch (open_heic(heic_path, &file, &err)) {
    case ReadStatus::ok:
      break;
    case ReadStatus::no_context:
      return fail("Failed allocating heif context");
    case ReadStatus::not_regular:
    case ReadStatus::read_failed:
      return fail("Failed reading HEIC file for thumbnail");
    case ReadStatus::no_primary:
      return fail("Failed getting primary image handle");
  }

  // Declared after 'file' so that the guards release thumbnail, then primary.
  HandlePtr thumb = first_thumbnail(file.primary.get());
  heif_image_handle *chosen = thumb ? thumb.get() : file.primary.get();

  RgbImage plane;
  if (decode_rgb(chosen, &plane, &err) != DecodeStatus::ok)
    return fail("Failed decoding thumbnail image");

  int out_width = plane.width, out_height = plane.height;
  BufferPtr pixels;
  if (!thumb && (plane.width > kBound || plane.height > kBound)) {
    reduced_size(plane.width, plane.height, &out_width, &out_height);
    pixels = reduce(plane, out_width, out_height);
  }
  if (!pixels) {
    // Also the fallback when the reduced buffer could not be had.
    out_width = plane.width;
    out_height = plane.height;
    pixels = pack_rows(plane);
    if (!pixels) return fail_output(out_path);
  }

  const int written = write_pixels(writer_for_path(out_path), out_path, out_width, out_height,
                                   plane.channels, pixels.get(), kJpegQuality);
  // The guards release buffer, image, thumbnail, primary and context in turn.
  return written ? 1 : fail_output(out_path);
}

}  // namespace

int thumbnail_heic(const char *heic_path, const char *out_path) {
  if (!write_thumbnail(heic_path, out_path)) return 0;
  clear_error();  // after every guard of write_thumbnail has released its object
  return 1;
}
