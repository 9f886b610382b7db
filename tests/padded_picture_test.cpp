// SPDX-License-Identifier: MIT
// padded_picture_test.cpp: a coded picture larger than the size its file
// states, as cameras store padded pictures (and thumbnails) without a crop
// box: the photo family cuts it to the stated size, the thirteen exports
// write it as decoded, and neither refuses it; a grid whose canvas its
// tiles do not cover is still refused.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fixtures.h"
#include "vardel.h"

namespace {

using fx::Image;

// The top-left width x height of 'img'.
Image top_left(const Image &img, int width, int height) {
  Image out{width, height, img.channels, {}, img.bits};
  const size_t row = static_cast<size_t>(img.width) * img.channels;
  for (int y = 0; y < height; ++y)
    out.pixels.insert(out.pixels.end(), img.pixels.begin() + static_cast<std::ptrdiff_t>(y * row),
                      img.pixels.begin() + static_cast<std::ptrdiff_t>(y * row + width * img.channels));
  return out;
}

class PaddedPicture : public testing::Test {
 protected:
  std::string path(const std::string &name) const { return dir_ / name; }

  // A 64 x 64 coded primary whose ispe says 56 x 40.
  std::string padded(const std::string &name, int orientation = 1) const {
    fx::HeicRecipe recipe;
    recipe.width = 64;
    recipe.height = 64;
    recipe.lossless = true;
    recipe.orientation = orientation;
    recipe.stated_width = 56;
    recipe.stated_height = 40;
    EXPECT_TRUE(fx::write_heic(path(name), recipe));
    return path(name);
  }

 private:
  fx::TempDir dir_;
};

TEST_F(PaddedPicture, ThePhotoFamilyCutsItToTheStatedSize) {
  const std::string in = padded("camera.heic");
  const Image decoded = fx::libheif_decode(in);  // the coded picture, padding and all
  ASSERT_EQ(decoded.width, 64);
  const std::string out = path("camera.png");
  ASSERT_EQ(vardel_convert(in.c_str(), out.c_str(), nullptr), 1) << vardel_thread_error();
  const Image written = fx::stb_read(out);
  EXPECT_EQ(written.width, 56);
  EXPECT_EQ(written.height, 40);
  EXPECT_EQ(written.pixels, top_left(decoded, 56, 40).pixels);
  // As JPEG too.
  const std::string jpeg = path("camera.jpg");
  ASSERT_EQ(vardel_convert(in.c_str(), jpeg.c_str(), nullptr), 1) << vardel_thread_error();
  EXPECT_EQ(fx::stb_read(jpeg).width, 56);
}

TEST_F(PaddedPicture, TheThirteenWriteItAsDecoded) {
  const std::string in = padded("camera.heic");
  const Image decoded = fx::libheif_decode(in);
  ASSERT_EQ(vardel_to_png(in.c_str(), path("a.png").c_str()), 1) << vardel_last_error();
  EXPECT_EQ(fx::stb_read(path("a.png")).pixels, decoded.pixels);
  ASSERT_EQ(vardel_to_jpg(in.c_str(), path("a.jpg").c_str(), 90), 1) << vardel_last_error();
  EXPECT_EQ(fx::stb_read(path("a.jpg")).width, 64);
  ASSERT_EQ(vardel_thumbnail(in.c_str(), path("t.jpg").c_str()), 1) << vardel_last_error();
  EXPECT_EQ(fx::stb_read(path("t.jpg")).width, 64);
}

TEST_F(PaddedPicture, ATurnedPictureIsWrittenWholeWhereItsPaddingCannotBeTold) {
  // Turned by half a turn, the padding lies left and top: cutting the
  // top-left would keep it and lose the picture's own edge.
  const std::string in = padded("turned.heic", 3);
  const Image decoded = fx::libheif_decode(in);
  ASSERT_EQ(vardel_convert(in.c_str(), path("turned.png").c_str(), nullptr), 1)
      << vardel_thread_error();
  const Image written = fx::stb_read(path("turned.png"));
  EXPECT_EQ(written.width, 64);
  EXPECT_EQ(written.pixels, decoded.pixels);
}

TEST_F(PaddedPicture, AGridWhoseTilesDoNotCoverItsCanvasIsStillRefused) {
  const std::string grid = std::string(VARDEL_FUZZ_CRASHERS) +
                           "/photo_convert/grid-canvas-10504-rows-stated-8-uncovered-rows.heic";
  if (!fx::exists(grid)) GTEST_SKIP() << "no " << grid;
  // libde265 reads bytes of this malformed stream that nobody wrote: under
  // valgrind that is its finding, not the library's.
  const char *preload = getenv("LD_PRELOAD");
  if (preload != nullptr && strstr(preload, "vgpreload") != nullptr)
    GTEST_SKIP() << "libde265's own reads of a malformed stream are not checked under valgrind";
  EXPECT_EQ(vardel_convert(grid.c_str(), path("grid.png").c_str(), nullptr), 0);
  EXPECT_EQ(std::string(vardel_thread_error()),
            "Failed to decode HEIC image: decoded to another size than the image states");
  EXPECT_FALSE(fx::exists(path("grid.png")));
}

}  // namespace
