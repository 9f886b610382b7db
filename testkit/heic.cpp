// SPDX-License-Identifier: MIT
// heic.cpp: HEIC files written through libheif's encoder.
#include <algorithm>
#include <cstring>

#include "testkit.h"

namespace tk {
namespace {

// Builds a HEIC file from a recipe: write_heic gathers images and metadata in one libheif context,
// writes it to disk, and may then patch the sizes stated in the finished file. The primary is
// encoded first, because its handle is what thumbnails and metadata attach to. Pictures come from
// the recipe or from the seeded pattern, and make_heif_image copies both into libheif's planes.
// Results checked through ok stop the work at the first failure and leave a message naming the
// step.
bool ok(const heif_error &err, const char *what, std::string *error) {
  if (err.code == heif_error_Ok) return true;
  if (error != nullptr) *error = std::string(what) + ": " + (err.message ? err.message : "?");
  return false;
}

heif_chroma chroma_of(const Image &img) {
  const bool deep = img.bits > 8;
  // Grey needs no deep variant here, since its depth is given when the plane is added. Deep colour
  // samples are little-endian pairs of bytes, and any channel count other than 1 or 4 is taken as
  // RGB.
  if (img.channels == 1) return heif_chroma_monochrome;
  if (img.channels == 4)
    return deep ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RGBA;
  return deep ? heif_chroma_interleaved_RRGGBB_LE : heif_chroma_interleaved_RGB;
}

// A libheif image holding 'img' (grey as Y, RGB or RGBA interleaved).
bool make_heif_image(const Image &img, HeifImage &out, std::string *error) {
  const bool grey = img.channels == 1;
  const heif_channel channel = grey ? heif_channel_Y : heif_channel_interleaved;
  const heif_colorspace space = grey ? heif_colorspace_monochrome : heif_colorspace_RGB;
  if (!ok(heif_image_create(img.width, img.height, space, chroma_of(img), &out.p), "create",
          error) ||
      !ok(heif_image_add_plane(out.p, channel, img.width, img.height, img.bits), "plane", error))
    return false;
  int stride = 0;
  uint8_t *plane = heif_image_get_plane(out.p, channel, &stride);
  // Bytes of real samples in one row: 10 RGB pixels at 10 bits take 10 * 3 * 2 = 60. The plane's
  // stride can be larger because of padding, so rows are copied one by one.
  const size_t row = static_cast<size_t>(img.width) * img.channels * (img.bits > 8 ? 2 : 1);
  for (int y = 0; y < img.height; ++y)
    memcpy(plane + static_cast<size_t>(y) * stride, img.pixels.data() + y * row, row);
  return true;
}

// The profile and the description of 'recipe' on the primary's image.
bool set_colour(const HeicRecipe &recipe, heif_image *image, std::string *error) {
  if (recipe.icc &&
      !ok(heif_image_set_raw_color_profile(image, "prof", recipe.icc->data(), recipe.icc->size()),
          "profile", error))
    return false;
  if (!recipe.nclx) return true;
  heif_color_profile_nclx *nclx = heif_nclx_color_profile_alloc();
  nclx->color_primaries = static_cast<heif_color_primaries>(recipe.nclx->primaries);
  nclx->transfer_characteristics =
      static_cast<heif_transfer_characteristics>(recipe.nclx->transfer);
  nclx->matrix_coefficients = static_cast<heif_matrix_coefficients>(recipe.nclx->matrix);
  nclx->full_range_flag = recipe.nclx->full_range ? 1 : 0;
  // The result is kept until the profile is freed, so a failure does not leak it.
  const heif_error err = heif_image_set_nclx_color_profile(image, nclx);
  heif_nclx_color_profile_free(nclx);
  return ok(err, "nclx", error);
}

// The primary image, encoded with its colour.
bool encode_primary(const HeicRecipe &recipe, heif_context *ctx, heif_encoder *enc, HeifImage &image,
                    HeifHandle &primary, std::string *error) {
  // A given picture overrides the recipe's size, grey, alpha and seed.
  if (recipe.picture != nullptr) {
    if (!make_heif_image(*recipe.picture, image, error)) return false;
  } else {
    // Grey wins over alpha when both are set.
    const int channels = recipe.grey ? 1 : (recipe.alpha ? 4 : 3);
    if (!make_heif_image(pattern(recipe.width, recipe.height, channels, recipe.seed), image, error))
      return false;
  }
  // Colour has to be on the image before it is encoded, as the encoder takes the profiles from
  // there.
  if (!set_colour(recipe, image.p, error)) return false;
  heif_encoding_options *options = nullptr;
  // Null options mean libheif's defaults. The condition covers both blocks below, so neither can
  // dereference null.
  if (recipe.nclx || recipe.orientation != 1) options = heif_encoding_options_alloc();
  if (recipe.nclx) {
    // With an ICC profile as well, both colour boxes are kept; the next line turns off the
    // workaround that would drop the nclx one.
    options->save_two_colr_boxes_when_ICC_and_nclx_available = 1;
    options->macOS_compatibility_workaround_no_nclx_profile = 0;
  }
  if (recipe.orientation != 1)
    options->image_orientation = static_cast<heif_orientation>(recipe.orientation);
  const heif_error err = heif_context_encode_image(ctx, image.p, enc, options, &primary.p);
  if (options != nullptr) heif_encoding_options_free(options);
  return ok(err, "encode", error);
}

// The thumbnails, scaled into their boxes or made at their own sizes.
bool add_thumbnails(const HeicRecipe &recipe, heif_context *ctx, heif_encoder *enc,
                    const HeifImage &image, const HeifHandle &primary, std::string *error) {
  for (int box : recipe.thumbnail_boxes) {
    HeifHandle thumb;
    if (!ok(heif_context_encode_thumbnail(ctx, image.p, primary.p, enc, nullptr, box, &thumb.p),
            "thumbnail", error))
      return false;
    // A call can succeed and still give no handle, so this is checked apart from the status.
    if (thumb.p == nullptr) {
      if (error != nullptr) *error = "libheif made no thumbnail for box " + std::to_string(box);
      return false;
    }
  }
  for (const auto &t : recipe.thumbnails) {
    HeifImage timg;
    // Seed + 1 shifts each sample by 37 modulo 256 from the primary's pattern at the same
    // position, so the two can be told apart.
    if (!make_heif_image(pattern(t.width, t.height, 3, recipe.seed + 1), timg, error)) return false;
    HeifHandle thumb;
    if (!ok(heif_context_encode_image(ctx, timg.p, enc, nullptr, &thumb.p), "encode thumb", error))
      return false;
    // libheif's C wrapper forwards its two handles the wrong way round
    // (declared master, thumbnail), so the thumbnail goes first here.
    if (!ok(heif_context_assign_thumbnail(ctx, thumb.p, primary.p), "assign thumb", error))
      return false;
  }
  return true;
}

// The Exif items, then the XMP packet.
bool add_metadata(const HeicRecipe &recipe, heif_context *ctx, const HeifHandle &primary,
                  std::string *error) {
  // Blocks are stored as given, so each must already begin with the Exif item's header-offset
  // field.
  for (const auto &block : recipe.exif_blocks) {
    if (!ok(heif_context_add_generic_metadata(ctx, primary.p, block.data(),
                                              static_cast<int>(block.size()), "Exif", nullptr),
            "exif", error))
      return false;
  }
  return recipe.xmp.empty() ||
         ok(heif_context_add_XMP_metadata(ctx, primary.p, recipe.xmp.data(),
                                          static_cast<int>(recipe.xmp.size())),
            "xmp", error);
}

}  // namespace

bool write_heic(const std::string &path, const HeicRecipe &recipe, std::string *error) {
  HeifContext ctx;
  HeifEncoder enc;
  if (!ok(heif_context_get_encoder_for_format(ctx.p, heif_compression_HEVC, &enc.p), "encoder",
          error))
    return false;
  heif_encoder_set_lossy_quality(enc.p, recipe.quality);
  if (recipe.lossless) heif_encoder_set_lossless(enc.p, 1);
  // An empty preset leaves the encoder's own default in place.
  if (!recipe.preset.empty() &&
      !ok(heif_encoder_set_parameter_string(enc.p, "preset", recipe.preset.c_str()), "preset",
          error))
    return false;

  // Both outlive the encoding of the primary: thumbnails are scaled from the image and linked to
  // the handle.
  HeifImage image;
  HeifHandle primary;
  if (!encode_primary(recipe, ctx.p, enc.p, image, primary, error) ||
      !add_thumbnails(recipe, ctx.p, enc.p, image, primary, error) ||
      !add_metadata(recipe, ctx.p, primary, error))
    return false;
  for (int i = 0; i < recipe.extra_top_level_images; ++i) {
    HeifImage more;
    // Extra images are square and use seeds 7, 8 and so on, whatever the recipe's seed.
    if (!make_heif_image(pattern(recipe.extra_image_size, recipe.extra_image_size, 3, i + 7), more, error))
      return false;
    HeifHandle h;
    if (!ok(heif_context_encode_image(ctx.p, more.p, enc.p, nullptr, &h.p), "encode extra", error))
      return false;
  }
  for (const Image &img : recipe.more_images) {
    HeifImage more;
    HeifHandle h;
    if (!make_heif_image(img, more, error) ||
        !ok(heif_context_encode_image(ctx.p, more.p, enc.p, nullptr, &h.p), "encode more", error))
      return false;
  }
  if (!ok(heif_context_set_primary_image(ctx.p, primary.p), "primary", error)) return false;
  if (!ok(heif_context_write_to_file(ctx.p, path.c_str()), "write", error)) return false;
  if (!exists(path)) {
    if (error != nullptr) *error = "libheif wrote no file";
    return false;
  }
  // A stated width of 0 turns patching off, and the stated height is then ignored.
  if (recipe.stated_width != 0) {
    // Every ispe box of the primary's coded size states the smaller size.
    Bytes file = read_file(path);
    // The picture's own size was the one encoded if there was a picture, so the search must use
    // it.
    const int coded_w = recipe.picture != nullptr ? recipe.picture->width : recipe.width;
    const int coded_h = recipe.picture != nullptr ? recipe.picture->height : recipe.height;
    // Box fields are big-endian: 4032 becomes 00 00 0F C0.
    const auto be32 = [](int v) {
      return Bytes{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    };
    // The 16 bytes are the type, zero version and flags, width and height. The replacement is
    // equally long, so box sizes and data offsets elsewhere in the file stay valid.
    const Bytes coded = cat({{'i', 's', 'p', 'e', 0, 0, 0, 0}, be32(coded_w), be32(coded_h)});
    const Bytes stated =
        cat({{'i', 's', 'p', 'e', 0, 0, 0, 0}, be32(recipe.stated_width), be32(recipe.stated_height)});
    bool patched = false;
    for (auto it = file.begin(); (it = std::search(it, file.end(), coded.begin(), coded.end())) != file.end();) {
      std::copy(stated.begin(), stated.end(), it);
      patched = true;
    }
    if (!patched) {
      if (error != nullptr) *error = "no ispe box of the coded size";
      return false;
    }
    write_file(path, file);
  }
  return true;
}

}  // namespace tk
