// SPDX-License-Identifier: MIT
// heic_files.cpp: HEIC files made through libheif's encoder, for the HEIC readers.
#include <cstdio>

#include "seeds.h"

namespace seeds {

// Returns false if any file could not be written; main then exits with 1 before it reaches the
// shared corpus.
bool write_heics() {
  struct Seed {
    std::string name;
    int width, height, channels;  // 1 grey, 3 RGB, 4 RGBA
    int thumbnail_box;
    std::vector<Bytes> exif;
    int extra_images;
  };
  // In two_exif_three_images the first Exif item holds a zero offset and a lone 'I', too short for
  // the 8-byte TIFF header, while the second is complete. Its 2 extra images plus the primary make
  // three.
  const std::vector<Seed> list = {
      {"rgb_exif", 32, 24, 3, 0, {tk::heif_exif_item(camera_block(false, false))}, 0},
      {"rgba", 24, 16, 4, 0, {}, 0},
      {"grey", 16, 16, 1, 0, {}, 0},
      {"thumbnail", 64, 48, 3, 16, {tk::heif_exif_item(camera_block(true, true))}, 0},
      {"two_exif_three_images", 16, 16, 3, 0,
       {Bytes{0, 0, 0, 0, 'I'}, tk::heif_exif_item(camera_block(true, false))}, 2},
      {"wide_reduced", 340, 8, 3, 0, {}, 0},
  };
  const std::filesystem::path dir = g_out / "heic_file";
  std::error_code ec;
  // The error code is not checked here; a missing folder shows up as a failed write in the loop.
  std::filesystem::create_directories(dir, ec);
  bool ok = true;
  for (const Seed &s : list) {
    tk::HeicRecipe recipe;
    recipe.width = s.width;
    recipe.height = s.height;
    // Three channels set neither flag, which leaves plain RGB.
    recipe.grey = s.channels == 1;
    recipe.alpha = s.channels == 4;
    recipe.quality = 30;
    if (s.thumbnail_box > 0) recipe.thumbnail_boxes = {s.thumbnail_box};
    recipe.exif_blocks = s.exif;
    recipe.extra_top_level_images = s.extra_images;
    recipe.extra_image_size = 16;
    std::string error;
    if (!tk::write_heic((dir / (s.name + ".heic")).string(), recipe, &error)) {
      fprintf(stderr, "vardel_fuzz_seeds: %s: %s\n", s.name.c_str(), error.c_str());
      // The loop carries on after a failure, so one run reports every seed that fails.
      ok = false;
    }
  }
  return ok;
}

}  // namespace seeds
