// heic.cpp: HEIC files written through libheif's encoder.
#include <cstring>

#include "testkit.h"

namespace tk {
namespace {

bool ok(const heif_error &err, const char *what, std::string *error) {
  if (err.code == heif_error_Ok) return true;
  if (error != nullptr) *error = std::string(what) + ": " + (err.message ? err.message : "?");
  return false;
}

// A libheif image holding 'img' (grey as Y, RGB or RGBA interleaved).
bool make_heif_image(const Image &img, HeifImage &out, std::string *error) {
  const bool grey = img.channels == 1;
  const heif_channel channel = grey ? heif_channel_Y : heif_channel_interleaved;
  if (grey) {
    if (!ok(heif_image_create(img.width, img.height, heif_colorspace_monochrome,
                              heif_chroma_monochrome, &out.p), "create", error))
      return false;
  } else {
    const heif_chroma chroma =
        img.channels == 4 ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB;
    if (!ok(heif_image_create(img.width, img.height, heif_colorspace_RGB, chroma, &out.p), "create",
            error))
      return false;
  }
  if (!ok(heif_image_add_plane(out.p, channel, img.width, img.height, 8), "plane", error))
    return false;
  int stride = 0;
  uint8_t *plane = heif_image_get_plane(out.p, channel, &stride);
  const size_t row = static_cast<size_t>(img.width) * img.channels;
  for (int y = 0; y < img.height; ++y)
    memcpy(plane + static_cast<size_t>(y) * stride, img.pixels.data() + y * row, row);
  return true;
}

}  // namespace

bool write_heic(const std::string &path, const HeicSpec &recipe, std::string *error) {
  HeifContext ctx;
  HeifEncoder enc;
  if (!ok(heif_context_get_encoder_for_format(ctx.p, heif_compression_HEVC, &enc.p), "encoder", error))
    return false;
  heif_encoder_set_lossy_quality(enc.p, recipe.quality);
  if (recipe.lossless) heif_encoder_set_lossless(enc.p, 1);
  if (!recipe.preset.empty() &&
      !ok(heif_encoder_set_parameter_string(enc.p, "preset", recipe.preset.c_str()), "preset", error))
    return false;

  HeifImage image;
  if (recipe.picture != nullptr) {
    if (!make_heif_image(*recipe.picture, image, error)) return false;
  } else {
    const int channels = recipe.grey ? 1 : (recipe.alpha ? 4 : 3);
    if (!make_heif_image(pattern(recipe.width, recipe.height, channels, recipe.seed), image, error))
      return false;
  }
  HeifHandle primary;
  if (!ok(heif_context_encode_image(ctx.p, image.p, enc.p, nullptr, &primary.p), "encode", error))
    return false;

  for (int box : recipe.thumbnail_boxes) {
    HeifHandle thumb;
    if (!ok(heif_context_encode_thumbnail(ctx.p, image.p, primary.p, enc.p, nullptr, box, &thumb.p),
            "thumbnail", error))
      return false;
    if (thumb.p == nullptr) {
      if (error != nullptr) *error = "libheif made no thumbnail for box " + std::to_string(box);
      return false;
    }
  }
  for (const auto &t : recipe.thumbnails) {
    HeifImage timg;
    if (!make_heif_image(pattern(t.width, t.height, 3, recipe.seed + 1), timg, error)) return false;
    HeifHandle thumb;
    if (!ok(heif_context_encode_image(ctx.p, timg.p, enc.p, nullptr, &thumb.p), "encode thumb", error))
      return false;
    // libheif's C wrapper forwards its two handles the wrong way round
    // (declared master, thumbnail), so the thumbnail goes first here.
    if (!ok(heif_context_assign_thumbnail(ctx.p, thumb.p, primary.p), "assign thumb", error))
      return false;
  }
  for (const auto &block : recipe.exif_blocks) {
    if (!ok(heif_context_add_generic_metadata(ctx.p, primary.p, block.data(),
                                              static_cast<int>(block.size()), "Exif", nullptr),
            "exif", error))
      return false;
  }
  for (int i = 0; i < recipe.extra_top_level_images; ++i) {
    HeifImage more;
    if (!make_heif_image(pattern(recipe.extra_image_size, recipe.extra_image_size, 3, i + 7), more, error))
      return false;
    HeifHandle h;
    if (!ok(heif_context_encode_image(ctx.p, more.p, enc.p, nullptr, &h.p), "encode extra", error))
      return false;
  }
  if (!ok(heif_context_set_primary_image(ctx.p, primary.p), "primary", error)) return false;
  if (!ok(heif_context_write_to_file(ctx.p, path.c_str()), "write", error)) return false;
  if (!exists(path)) {
    if (error != nullptr) *error = "libheif wrote no file";
    return false;
  }
  return true;
}

}  // namespace tk
