// SPDX-License-Identifier: MIT
// tone_map_test.cpp: PQ and HLG photos to 8-bit outputs through the tone
// curve (BT.2390's EETF from 1000 to 203 nits, 203-nit white as SDR white),
// and to 16-bit PNG as coded, with a cICP chunk.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "fixtures.h"
#include "vardel.h"

namespace {

using fx::Bytes;
using fx::Image;

// The reference curve, written here from the documents (ST 2084, BT.2390).
double pq_nits(double e) {
  const double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128, c1 = 3424.0 / 4096,
               c2 = 2413.0 / 4096 * 32, c3 = 2392.0 / 4096 * 32;
  const double p = std::pow(e, 1 / m2);
  return 10000 * std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1 / m1);
}
double pq_code(double nits) {
  const double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128, c1 = 3424.0 / 4096,
               c2 = 2413.0 / 4096 * 32, c3 = 2392.0 / 4096 * 32;
  const double y = std::pow(nits / 10000, m1);
  return std::pow((c1 + c2 * y) / (1 + c3 * y), m2);
}
// SDR linear light (1: white) of a grey of 'nits'.
double reference_sdr(double nits) {
  const double e1 = pq_code(nits) / pq_code(1000), max_lum = pq_code(203) / pq_code(1000);
  const double ks = 1.5 * max_lum - 0.5;
  double e2 = e1;
  if (e1 > ks) {
    const double t = (e1 - ks) / (1 - ks);
    e2 = (2 * t * t * t - 3 * t * t + 1) * ks + (t * t * t - 2 * t * t + t) * (1 - ks) +
         (-2 * t * t * t + 3 * t * t) * max_lum;
  }
  return pq_nits(e2 * pq_code(1000)) / 203;
}
double srgb_to_linear(double v) {
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

// A flat 10-bit grey of 'code' as a PQ (or HLG) BT.2020 photo.
std::string flat_photo(const fx::TempDir &dir, const std::string &name, int code, int transfer) {
  Image grey{64, 64, 3, {}, 10};
  for (int i = 0; i < 64 * 64 * 3; ++i) {
    grey.pixels.push_back(static_cast<uint8_t>(code));
    grey.pixels.push_back(static_cast<uint8_t>(code >> 8));
  }
  fx::HeicRecipe r;
  r.picture = &grey;
  r.lossless = true;
  r.nclx = fx::HeicRecipe::Nclx{9, transfer, 9, true};
  EXPECT_TRUE(fx::write_heic(dir / name, r));
  return dir / name;
}

TEST(ToneMap, MidGreyAndDiffuseWhiteLandOnTheCurve) {
  fx::TempDir dir;
  // BT.2408's HDR mid-grey (26 nits at a 203-nit white) and its diffuse white.
  for (const double nits : {26.0, 203.0, 600.0}) {
    SCOPED_TRACE(nits);
    const int code = static_cast<int>(std::lround(pq_code(nits) * 1023));
    const std::string in = flat_photo(dir, "pq.heic", code, 16);
    for (const char *out : {"pq.jpg", "pq.png"}) {
      vardel_convert_options o;
      vardel_convert_options_init(&o);
      o.depth = 8;
      o.replace = VARDEL_REPLACE_FILE;
      ASSERT_EQ(vardel_convert(in.c_str(), (dir / out).c_str(), &o), 1) << vardel_thread_error();
      const Image sdr = fx::stb_read(dir / out);
      ASSERT_GT(sdr.width, 0);
      const double got = srgb_to_linear(sdr.pixels[(32 * 64 + 32) * sdr.channels] / 255.0);
      const double want = reference_sdr(pq_nits(code / 1023.0));
      EXPECT_NEAR(got, want, 0.02 * want + 0.5 / 255) << out;
    }
  }
}

TEST(ToneMap, SixteenBitPngKeepsTheCodeValuesWithCicp) {
  fx::TempDir dir;
  const std::string in = flat_photo(dir, "pq.heic", 600, 16);
  ASSERT_EQ(vardel_convert(in.c_str(), (dir / "pq16.png").c_str(), nullptr), 1);
  const Bytes png = fx::read_file(dir / "pq16.png");
  const std::string cicp("cICP\x09\x10\x00\x01", 8);
  EXPECT_NE(std::search(png.begin(), png.end(), cicp.begin(), cicp.end()), png.end());
  const std::string iccp = "iCCP";
  EXPECT_EQ(std::search(png.begin(), png.end(), iccp.begin(), iccp.end()), png.end());
  // An HLG photo's SDR rendering is not its code values taken as sRGB.
  const std::string hlg = flat_photo(dir, "hlg.heic", 700, 18);
  vardel_convert_options o;
  vardel_convert_options_init(&o);
  o.depth = 8;
  ASSERT_EQ(vardel_convert(hlg.c_str(), (dir / "hlg.jpg").c_str(), &o), 1);
  const Image sdr = fx::stb_read(dir / "hlg.jpg");
  EXPECT_LT(std::abs(sdr.pixels[0] - 700 * 255 / 1023), 200);
  EXPECT_NE(sdr.pixels[0], 700 * 255 / 1023);
  // The thirteen exports write what they always wrote.
  ASSERT_EQ(vardel_to_png(in.c_str(), (dir / "plain.png").c_str()), 1);
  EXPECT_NEAR(fx::stb_read(dir / "plain.png").pixels[0], 600 * 255 / 1023, 2);
}

}  // namespace
