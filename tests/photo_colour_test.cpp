// SPDX-License-Identifier: MIT
// photo_colour_test.cpp: a HEIC file's colour as an nclx description comes
// out of vardel_convert as the ICC profile it stands for, read back from the
// JPEG's APP2 and the PNG's iCCP by readers of their own and judged by lcms2;
// sRGB needs none, and a stored profile wins over a description.
#include <gtest/gtest.h>
#include <lcms2.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "vardel.h"

namespace {

using fx::Bytes;

struct Colour {
  int primaries, transfer, matrix;
  bool prof;  // a raw ICC profile besides, in a second colr box
};

Bytes stored_profile() { return tk::icc_profile(500, 3); }

void write_colour_heic(const std::string &path, const Colour &c) {
  fx::HeicRecipe recipe;
  recipe.width = 32;
  recipe.height = 24;
  recipe.seed = 2;
  recipe.quality = 50;
  recipe.nclx = fx::HeicRecipe::Nclx{c.primaries, c.transfer, c.matrix, true};
  if (c.prof) recipe.icc = stored_profile();
  ASSERT_TRUE(fx::write_heic(path, recipe));
}

bool holds(const Bytes &file, const std::string &what) {
  const Bytes bytes(what.begin(), what.end());
  return std::search(file.begin(), file.end(), bytes.begin(), bytes.end()) != file.end();
}

// The colour box's body as written: primaries, transfer, matrix (16 bits
// each, big-endian) and the full-range bit.
std::string nclx_box(const Colour &c) {
  const char body[] = {'c', 'o', 'l', 'r', 'n', 'c', 'l', 'x', 0, static_cast<char>(c.primaries), 0,
                       static_cast<char>(c.transfer), 0, static_cast<char>(c.matrix), static_cast<char>(0x80)};
  return std::string(body, sizeof body);
}

// The profile of a JPEG: its APP2 "ICC_PROFILE" chunks in order.
Bytes jpeg_profile(const Bytes &f) {
  Bytes icc;
  size_t i = 2;
  while (i + 4 <= f.size() && f[i] == 0xFF && f[i + 1] != 0xDA) {
    const size_t length = size_t(f[i + 2]) << 8 | f[i + 3];
    static const char kId[] = "ICC_PROFILE";  // with its terminator: 12 bytes
    if (f[i + 1] == 0xE2 && length >= 16 && i + 2 + length <= f.size() && memcmp(&f[i + 4], kId, 12) == 0)
      icc.insert(icc.end(), f.begin() + long(i + 4 + 14), f.begin() + long(i + 2 + length));
    i += 2 + length;
  }
  return icc;
}

// The profile of a PNG: its iCCP chunk inflated.
Bytes png_profile(const Bytes &f) {
  size_t i = 8;
  while (i + 12 <= f.size()) {
    const size_t length = size_t(f[i]) << 24 | size_t(f[i + 1]) << 16 | size_t(f[i + 2]) << 8 | f[i + 3];
    if (i + 12 + length > f.size()) break;
    if (memcmp(&f[i + 4], "iCCP", 4) == 0) {
      const uint8_t *data = &f[i + 8];
      const size_t name = strnlen(reinterpret_cast<const char *>(data), length);
      if (name + 2 > length) return {};
      Bytes icc(size_t(1) << 20);
      uLongf size = icc.size();
      if (uncompress(icc.data(), &size, data + name + 2, uLong(length - name - 2)) != Z_OK) return {};
      icc.resize(size);
      return icc;
    }
    i += 12 + length;
  }
  return {};
}

// The chromaticity of the profile's red primary before its adaptation to
// D50: the red colorant, taken back through the inverse of 'chad'.
bool red_primary(const Bytes &icc, double *x, double *y) {
  cmsHPROFILE h = cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size()));
  if (h == nullptr) return false;
  const auto *red = static_cast<const cmsCIEXYZ *>(cmsReadTag(h, cmsSigRedColorantTag));
  const auto *chad = static_cast<const cmsFloat64Number *>(cmsReadTag(h, cmsSigChromaticAdaptationTag));
  bool ok = red != nullptr;
  double v[3] = {ok ? red->X : 0, ok ? red->Y : 0, ok ? red->Z : 0};
  if (ok && chad != nullptr) {
    const double *m = chad;  // row-major 3 x 3
    const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                       m[2] * (m[3] * m[7] - m[4] * m[6]);
    const double inv[9] = {(m[4] * m[8] - m[5] * m[7]) / det, (m[2] * m[7] - m[1] * m[8]) / det,
                           (m[1] * m[5] - m[2] * m[4]) / det, (m[5] * m[6] - m[3] * m[8]) / det,
                           (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
                           (m[3] * m[7] - m[4] * m[6]) / det, (m[1] * m[6] - m[0] * m[7]) / det,
                           (m[0] * m[4] - m[1] * m[3]) / det};
    const double a[3] = {v[0], v[1], v[2]};
    for (int r = 0; r < 3; ++r) v[r] = inv[3 * r] * a[0] + inv[3 * r + 1] * a[1] + inv[3 * r + 2] * a[2];
  }
  const double sum = v[0] + v[1] + v[2];
  ok = ok && sum > 0;
  if (ok) {
    *x = v[0] / sum;
    *y = v[1] / sum;
  }
  cmsCloseProfile(h);
  return ok;
}

TEST(PhotoColour, NclxBecomesTheProfileItStandsFor) {
  fx::TempDir dir;
  enum class Want { p3, none, stored };
  const struct {
    const char *name;
    Colour colour;
    Want want;
  } cases[] = {
      {"Display P3, BT.601 matrix", {12, 13, 6, false}, Want::p3},
      {"Display P3, BT.709 matrix", {12, 13, 1, false}, Want::p3},
      {"sRGB", {1, 13, 6, false}, Want::none},
      {"a stored profile and Display P3", {12, 13, 6, true}, Want::stored},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string heic = dir / "in.heic";
    write_colour_heic(heic, c.colour);
    const Bytes file = fx::read_file(heic);
    // Without the box in the file the case would prove nothing.
    ASSERT_TRUE(holds(file, nclx_box(c.colour))) << "libheif wrote no nclx colour box";
    ASSERT_EQ(holds(file, "colrprof"), c.colour.prof);

    const std::string jpeg = dir / "out.jpg", png = dir / "out.png";
    ASSERT_EQ(vardel_convert(heic.c_str(), jpeg.c_str(), nullptr), 1) << vardel_thread_error();
    ASSERT_EQ(vardel_convert(heic.c_str(), png.c_str(), nullptr), 1) << vardel_thread_error();
    const Bytes from_jpeg = jpeg_profile(fx::read_file(jpeg));
    const Bytes from_png = png_profile(fx::read_file(png));
    EXPECT_EQ(from_jpeg, from_png) << "the two outputs carry different profiles";
    switch (c.want) {
      case Want::none:
        EXPECT_TRUE(from_jpeg.empty());
        EXPECT_TRUE(from_png.empty());
        break;
      case Want::stored:
        EXPECT_EQ(from_jpeg, stored_profile());
        EXPECT_EQ(from_png, stored_profile());
        break;
      case Want::p3:
        for (const Bytes *icc : {&from_jpeg, &from_png}) {
          double x = 0, y = 0;
          ASSERT_TRUE(red_primary(*icc, &x, &y)) << "no readable profile of " << icc->size() << " bytes";
          EXPECT_NEAR(x, 0.680, 0.002);
          EXPECT_NEAR(y, 0.320, 0.002);
        }
        break;
    }
    // Asked not to keep colour, a description gives no profile either.
    vardel_convert_options no_icc;
    vardel_convert_options_init(&no_icc);
    no_icc.keep = VARDEL_KEEP_ALL & ~VARDEL_KEEP_ICC;
    ASSERT_EQ(vardel_convert(heic.c_str(), png.c_str(), &no_icc), 1) << vardel_thread_error();
    EXPECT_TRUE(png_profile(fx::read_file(png)).empty());
  }
}

}  // namespace
