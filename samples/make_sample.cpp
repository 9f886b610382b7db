// make_sample.cpp: writes a 640 x 480 photo-like HEIC with a thumbnail.
#include <libheif/heif.h>

#include <cmath>
#include <cstdio>

// x265 keeps two small blocks of its own for the life of the process.
extern "C" const char *__lsan_default_suppressions() { return "leak:libx265.so\n"; }
extern "C" const char *__lsan_default_options() { return "print_suppressions=0"; }

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: vardel_make_sample OUT.heic\n");
    return 2;
  }
  const int w = 640, h = 480;
  heif_context *ctx = heif_context_alloc();
  heif_image *img = nullptr;
  heif_image_create(w, h, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &img);
  heif_image_add_plane(img, heif_channel_interleaved, w, h, 8);
  int stride = 0;
  uint8_t *p = heif_image_get_plane(img, heif_channel_interleaved, &stride);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // A sky, a sun and rolling hills.
      const double hill = 300 + 40 * std::sin(x / 60.0);
      const double sun = std::hypot(x - 480.0, y - 120.0);
      uint8_t *px = p + y * stride + x * 3;
      if (y > hill) {
        px[0] = static_cast<uint8_t>(40 + (y - hill) / 4);
        px[1] = static_cast<uint8_t>(120 + 30 * std::sin(x / 13.0));
        px[2] = 50;
      } else if (sun < 50) {
        px[0] = 255, px[1] = 220, px[2] = 90;
      } else {
        px[0] = static_cast<uint8_t>(90 + y / 6);
        px[1] = static_cast<uint8_t>(150 + y / 8);
        px[2] = 235;
      }
    }
  }
  heif_encoder *enc = nullptr;
  heif_error err = heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &enc);
  if (err.code != heif_error_Ok) err = heif_context_get_encoder_for_format(ctx, heif_compression_AV1, &enc);
  if (err.code == heif_error_Ok) {
    heif_encoder_set_lossy_quality(enc, 80);
    heif_image_handle *handle = nullptr;
    err = heif_context_encode_image(ctx, img, enc, nullptr, &handle);
    if (err.code == heif_error_Ok) {
      heif_image_handle *thumb = nullptr;
      heif_context_encode_thumbnail(ctx, img, handle, enc, nullptr, 160, &thumb);
      heif_image_handle_release(thumb);
      err = heif_context_write_to_file(ctx, argv[1]);
    }
    heif_image_handle_release(handle);
    heif_encoder_release(enc);
  }
  heif_image_release(img);
  heif_context_free(ctx);
  if (err.code != heif_error_Ok) {
    fprintf(stderr, "vardel_make_sample: %s\n", err.message);
    return 1;
  }
  return 0;
}
