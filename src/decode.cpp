// decode.cpp: the primary image of a HEIC file as packed 8-bit RGB or RGBA.
#include "internal.h"

#include <cstdlib>
#include <cstring>

namespace {

int decode_primary(const char *heic_path, uint8_t **out_pixels, int *out_width, int *out_height,
                   int *out_channels) {
  ContextPtr ctx(heif_context_alloc());
  if (!ctx) return fail("Failed to allocate heif context");

  if (is_existing_non_regular(heic_path))
    return failf("Failed to read HEIC file '%s': %s", heic_path, kNotRegularReason);
  heif_error err = heif_context_read_from_file(ctx.get(), heic_path, nullptr);
  if (err.code != heif_error_Ok)
    return failf("Failed to read HEIC file '%s': %s", heic_path, Reason(err).c_str());

  HandlePtr handle;
  err = heif_context_get_primary_image_handle(ctx.get(), out(handle));
  if (err.code != heif_error_Ok || !handle)
    return failf("Failed to get primary image handle: %s", Reason(err).c_str());

  const bool alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
  const int channels = alpha ? 4 : 3;
  const heif_chroma chroma = alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB;

  ImagePtr image;
  err = heif_decode_image(handle.get(), out(image), heif_colorspace_RGB, chroma, nullptr);
  if (err.code != heif_error_Ok || !image)
    return failf("Failed to decode HEIC image: %s", Reason(err).c_str());

  int stride = 0;
  const uint8_t *plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  const int width = heif_image_get_primary_width(image.get());
  const int height = heif_image_get_primary_height(image.get());
  if (plane == nullptr || width <= 0 || height <= 0)
    return fail("Failed to retrieve decoded image plane");

  const size_t row_size = static_cast<size_t>(width) * static_cast<size_t>(channels);
  // A plane narrower than a packed row cannot be copied row by row.
  if (stride < 0 || static_cast<size_t>(stride) < row_size)
    return fail("Failed to retrieve decoded image plane");
  auto *pixels = static_cast<uint8_t *>(malloc(row_size * static_cast<size_t>(height)));
  if (pixels == nullptr) return fail("Out of memory allocating pixel buffer");

  // libheif pads rows to its stride; copy row by row.
  const uint8_t *src = plane;
  uint8_t *dst = pixels;
  for (int y = 0; y < height; ++y) {
    memcpy(dst, src, row_size);
    src += stride;
    dst += row_size;
  }

  *out_pixels = pixels;
  *out_width = width;
  *out_height = height;
  *out_channels = channels;
  return 1;
}

}  // namespace

int decode_heic_pixels(const char *heic_path, uint8_t **out_pixels, int *out_width,
                       int *out_height, int *out_channels) {
  if (!decode_primary(heic_path, out_pixels, out_width, out_height, out_channels)) return 0;
  clear_error();  // after the guards above have released image, handle and context
  return 1;
}
