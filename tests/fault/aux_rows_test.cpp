// SPDX-License-Identifier: MIT
// aux_rows_test.cpp: the planes written beside an output (aux), with each
// decode, write, close and rename of the conversion refused in turn: the
// call fails with a message, nothing leaks, no temporary stays, and every
// file that is there is whole.
#include <gtest/gtest.h>

#include <string>

#include "fault.h"
#include "fixtures.h"
#include "rows.h"
#include "vardel.h"

namespace {

using fault::Call;

TEST(AuxRows, EveryFailureOfThePlanesIsReported) {
  fx::TempDir src;
  tk::AuxRecipe recipe;
  recipe.planes = {{tk::kDepthAuxType, 64, 64, 10, 5}, {tk::kAppleGainMapType, 64, 64, 8, 6}};
  std::string error;
  const std::string in = src / "planes.heic";
  ASSERT_TRUE(tk::write_aux_heic(in, recipe, &error)) << error;
  vardel_convert_options o;
  vardel_convert_options_init(&o);
  o.aux = 1;
  const auto run = [&](const std::string &dir) {
    return vardel_convert(in.c_str(), (dir + "/p.png").c_str(), &o);
  };
  for (const Call call : {Call::decode_image, Call::plane_readonly, Call::fwrite, Call::fclose,
                          Call::rename, Call::malloc}) {
    const int n_calls = rows::clean_calls(call, [&] {
      fx::TempDir dir;
      ASSERT_EQ(run(dir.path()), 1) << vardel_thread_error();
    });
    ASSERT_GT(n_calls, 0);
    // The main image's calls come first: the last ones are the planes'.
    for (int n = 1; n <= n_calls; ++n) {
      SCOPED_TRACE("call " + std::to_string(static_cast<int>(call)) + " refused at " +
                   std::to_string(n) + " of " + std::to_string(n_calls));
      fx::TempDir dir;
      fault::reset();
      fault::arm(call, n);
      const int result = run(dir.path());
      const bool fired = fault::fired() == 1;
      fault::reset();
      if (!fired) continue;  // a call made only while another was being refused
      if (result == 0) {
        EXPECT_STRNE(vardel_thread_error(), "");
      } else {
        // A refused allocation of a courtesy (a metadata block) is no failure.
        EXPECT_EQ(call, Call::malloc);
      }
      EXPECT_EQ(fault::unreleased(), "");
      EXPECT_EQ(fx::temporaries(dir.path()), "");
      for (const char *name : {"p.png", "p.depth.png", "p.gainmap.png"}) {
        if (!fx::exists(dir / name)) continue;
        const fx::Image written = fx::stb_read(dir / name);
        EXPECT_EQ(written.width, 64) << name;
      }
    }
  }
}

// An Ultra HDR JPEG under the same refusals: no crash, no leak, no
// temporary, and a JPEG that is there is whole.
TEST(AuxRows, EveryFailureOfAnUltraHdrJpegIsReported) {
  fx::TempDir src;
  tk::AuxRecipe recipe;
  recipe.primary.exif_blocks = {tk::heif_exif_item(tk::apple_hdr_tiff(12, 10, 2, 100))};
  recipe.planes = {{tk::kAppleGainMapType, 64, 64, 8, 6}};
  std::string error;
  const std::string in = src / "hdr.heic";
  ASSERT_TRUE(tk::write_aux_heic(in, recipe, &error)) << error;
  const auto run = [&](const std::string &dir) {
    return vardel_convert(in.c_str(), (dir + "/p.jpg").c_str(), nullptr);
  };
  for (const Call call : {Call::decode_image, Call::plane_readonly, Call::fwrite, Call::fclose,
                          Call::rename, Call::malloc}) {
    const int n_calls = rows::clean_calls(call, [&] {
      fx::TempDir dir;
      ASSERT_EQ(run(dir.path()), 1) << vardel_thread_error();
    });
    ASSERT_GT(n_calls, 0);
    for (int n = 1; n <= n_calls; ++n) {
      SCOPED_TRACE("call " + std::to_string(static_cast<int>(call)) + " refused at " +
                   std::to_string(n));
      fx::TempDir dir;
      fault::reset();
      fault::arm(call, n);
      const int result = run(dir.path());
      const bool fired = fault::fired() == 1;
      fault::reset();
      if (!fired) continue;
      if (result == 0) {
        EXPECT_STRNE(vardel_thread_error(), "");
      }
      EXPECT_EQ(fault::unreleased(), "");
      EXPECT_EQ(fx::temporaries(dir.path()), "");
      if (fx::exists(dir / "p.jpg")) {
        EXPECT_EQ(fx::stb_read(dir / "p.jpg").width, 64);
      }
    }
  }
}

}  // namespace
