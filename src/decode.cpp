// decode.cpp: the primary image of a HEIC file as packed 8-bit RGB or RGBA.
#include "internal.h"

namespace {

int decode_primary(const char *heic_path, Pixels *pixels) {
  HeifFile file;
  heif_error err;
  switch (open_heic(heic_path, &file, &err)) {
    case ReadStatus::ok:
      break;
    case ReadStatus::no_context:
      return fail("Failed to allocate heif context");
    case ReadStatus::not_regular:
      return failf("Failed to read HEIC file '%s': %s", heic_path, kNotRegularReason);
    case ReadStatus::read_failed:
      return failf("Failed to read HEIC file '%s': %s", heic_path, Reason(err).c_str());
    case ReadStatus::no_primary:
      return failf("Failed to get primary image handle: %s", Reason(err).c_str());
  }

  RgbImage image;
  switch (decode_rgb(file.primary.get(), &image, &err)) {
    case DecodeStatus::ok:
      break;
    case DecodeStatus::decode_failed:
      return failf("Failed to decode HEIC image: %s", Reason(err).c_str());
    case DecodeStatus::no_plane:
      return fail("Failed to retrieve decoded image plane");
  }

  BufferPtr packed = pack_rows(image);
  if (!packed) return fail("Out of memory allocating pixel buffer");
  pixels->data = std::move(packed);
  pixels->width = image.width;
  pixels->height = image.height;
  pixels->channels = image.channels;
  return 1;
}

}  // namespace

int decode_heic_pixels(const char *heic_path, Pixels *pixels) {
  if (!decode_primary(heic_path, pixels)) return 0;
  clear_error();  // after the guards above have released image, handle and context
  return 1;
}
