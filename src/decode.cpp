// decode.cpp: the primary image of a HEIC file as packed 8-bit RGB or RGBA.
#include "internal.h"

namespace {

int decode_primary(const char *heic_path, Pixels *pixels) {
  HeifFile file;
  heif_error err;
  char message[kStagingSize];
  if (const ReadStatus status = open_heic(heic_path, &file, &err); status != ReadStatus::ok) {
    read_failure_message(status, heic_path, err, message);
    return fail(message);
  }

  RgbImage image;
  if (const DecodeStatus status = decode_rgb(file.primary.get(), &image, &err); status != DecodeStatus::ok) {
    decode_failure_message(status, err, message);
    return fail(message);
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
