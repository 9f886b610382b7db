// SPDX-License-Identifier: MIT
// make_sample.cpp: writes a 640 x 480 photo-like HEIC with a thumbnail.
#include <cmath>
#include <cstdio>
#include <string>

#include "testkit.h"

// Paints the picture in memory pixel by pixel, then hands it to tk::write_heic with the encoding
// settings. Exits with 2 on a wrong argument count, 1 if the write fails and 0 on success.
int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: vardel_make_sample OUT.heic\n");
    return 2;
  }
  tk::Image picture{640, 480, 3, tk::Bytes(640 * 480 * 3)};
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      // A sky, a sun and rolling hills.
      const double hill = 300 + 40 * std::sin(x / 60.0);
      const double sun = std::hypot(x - 480.0, y - 120.0);
      uint8_t *px = &picture.pixels[(static_cast<size_t>(y) * picture.width + x) * 3];
      // Rows count downward, so a larger y lies below the ridge, which swings between 260 and 340.
      if (y > hill) {
        px[0] = static_cast<uint8_t>(40 + (y - hill) / 4);
        px[1] = static_cast<uint8_t>(120 + 30 * std::sin(x / 13.0));
        px[2] = 50;
      } else if (sun < 50) {
        px[0] = 255, px[1] = 220, px[2] = 90;
      } else {
        // Sky rows stop at 340, so red peaks at 146 and green at 192, within a byte.
        px[0] = static_cast<uint8_t>(90 + y / 6);
        px[1] = static_cast<uint8_t>(150 + y / 8);
        px[2] = 235;
      }
    }
  }
  tk::HeicRecipe recipe;
  // The recipe keeps only a pointer, so picture must outlive the write_heic call.
  recipe.picture = &picture;
  recipe.quality = 80;
  recipe.thumbnail_boxes = {160};
  std::string error;
  if (!tk::write_heic(argv[1], recipe, &error)) {
    fprintf(stderr, "vardel_make_sample: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
