// thumbnail.cpp: the embedded thumbnail, or the primary image reduced to 320.
#include "internal.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr int kBound = 320;       // longer side of a reduced primary image
constexpr int kJpegQuality = 85;  // thumbnails are smaller than conversions

// A decoded interleaved plane, checked to hold 'height' rows of 'width'
// pixels of 'channels' bytes each.
struct Plane {
  const uint8_t *data = nullptr;
  size_t stride = 0;
  int width = 0;
  int height = 0;
  int channels = 0;
};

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

// Takes the plane of 'image' if it can be read whole.
bool take_plane(const heif_image *image, int channels, Plane *plane) {
  int stride = 0;
  plane->data = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
  plane->width = heif_image_get_primary_width(image);
  plane->height = heif_image_get_primary_height(image);
  plane->channels = channels;
  if (plane->data == nullptr || plane->width <= 0 || plane->height <= 0 || stride < 0) return false;
  plane->stride = static_cast<size_t>(stride);
  // A stride narrower than a packed row would make the copy read past rows.
  return plane->stride >= static_cast<size_t>(plane->width) * static_cast<size_t>(channels);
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
uint8_t *reduce(const Plane &src, int out_width, int out_height) {
  const size_t px = static_cast<size_t>(src.channels);
  auto *pixels = static_cast<uint8_t *>(
      malloc(static_cast<size_t>(out_width) * static_cast<size_t>(out_height) * px));
  if (pixels == nullptr) return nullptr;
  uint8_t *dst = pixels;
  for (int64_t y = 0; y < out_height; ++y) {
    const uint8_t *row = src.data + static_cast<size_t>(y * src.height / out_height) * src.stride;
    for (int64_t x = 0; x < out_width; ++x) {
      memcpy(dst, row + static_cast<size_t>(x * src.width / out_width) * px, px);
      dst += px;
    }
  }
  return pixels;
}

// The plane packed without row gaps.
uint8_t *copy_full(const Plane &src) {
  const size_t row_size = static_cast<size_t>(src.width) * static_cast<size_t>(src.channels);
  auto *pixels = static_cast<uint8_t *>(malloc(row_size * static_cast<size_t>(src.height)));
  if (pixels == nullptr) return nullptr;
  for (int y = 0; y < src.height; ++y)
    memcpy(pixels + static_cast<size_t>(y) * row_size,
           src.data + static_cast<size_t>(y) * src.stride, row_size);
  return pixels;
}

int write_thumbnail(const char *heic_path, const char *out_path) {
  ContextPtr ctx(heif_context_alloc());
  if (!ctx) return fail("Failed allocating heif context");

  if (is_existing_non_regular(heic_path)) return fail("Failed reading HEIC file for thumbnail");
  if (heif_context_read_from_file(ctx.get(), heic_path, nullptr).code != heif_error_Ok)
    return fail("Failed reading HEIC file for thumbnail");

  HandlePtr primary;
  const heif_error err = heif_context_get_primary_image_handle(ctx.get(), out(primary));
  if (err.code != heif_error_Ok || !primary) return fail("Failed getting primary image handle");

  // Declared after 'primary' so that the guards release thumbnail, then primary.
  HandlePtr thumb = first_thumbnail(primary.get());
  heif_image_handle *chosen = thumb ? thumb.get() : primary.get();

  const bool alpha = heif_image_handle_has_alpha_channel(chosen) != 0;
  const int channels = alpha ? 4 : 3;
  const heif_chroma chroma = alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB;

  ImagePtr image;
  const heif_error decoded =
      heif_decode_image(chosen, out(image), heif_colorspace_RGB, chroma, nullptr);
  if (decoded.code != heif_error_Ok || !image) return fail("Failed decoding thumbnail image");

  Plane plane;
  if (!take_plane(image.get(), channels, &plane)) return fail("Failed decoding thumbnail image");

  int out_width = plane.width, out_height = plane.height;
  BufferPtr pixels;
  if (!thumb && (plane.width > kBound || plane.height > kBound)) {
    reduced_size(plane.width, plane.height, &out_width, &out_height);
    pixels.reset(reduce(plane, out_width, out_height));
  }
  if (!pixels) {
    // Also the fallback when the reduced buffer could not be had.
    out_width = plane.width;
    out_height = plane.height;
    pixels.reset(copy_full(plane));
    if (!pixels) return fail("Failed writing thumbnail image output file");
  }

  const int written = write_pixels(writer_for_path(out_path), out_path, out_width, out_height,
                                   channels, pixels.get(), kJpegQuality);
  // The guards release buffer, image, thumbnail, primary and context in turn.
  return written ? 1 : fail("Failed writing thumbnail image output file");
}

}  // namespace

int thumbnail_heic(const char *heic_path, const char *out_path) {
  if (!write_thumbnail(heic_path, out_path)) return 0;
  clear_error();  // after every guard of write_thumbnail has released its object
  return 1;
}
