// SPDX-License-Identifier: MIT
// aux_rows_test.cpp: the planes written beside an output (aux), with each
// decode, write, close and rename of the conversion refused in turn: the
// call fails with a message, nothing leaks, no temporary stays, and every
// file that is there is whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fault.h"
#include "fixtures.h"
#include "rows.h"
#include "vardel.h"

namespace {

using fault::Call;

// Converts 'in' to OUT in a fresh folder with each decode, plane read,
// write, close, rename and allocation refused in turn: the call fails with
// a message (a refused allocation of a courtesy, a metadata block, may
// leave it a success), nothing leaks, no temporary stays, and each of
// 'outputs' that is there is whole, 64 pixels wide.
void refuse_each_call(const std::string &in, const std::string &out,
                      const vardel_convert_options *o, const std::vector<std::string> &outputs) {
  const auto run = [&](const std::string &dir) {
    return vardel_convert(in.c_str(), (dir + "/" + out).c_str(), o);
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
        EXPECT_EQ(call, Call::malloc);
      }
      EXPECT_EQ(fault::unreleased(), "");
      EXPECT_EQ(fx::temporaries(dir.path()), "");
      for (const std::string &name : outputs) {
        if (fx::exists(dir / name)) {
          EXPECT_EQ(fx::stb_read(dir / name).width, 64) << name;
        }
      }
    }
  }
}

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
  refuse_each_call(in, "p.png", &o, {"p.png", "p.depth.png", "p.gainmap.png"});
}

// An Ultra HDR JPEG under the same refusals.
TEST(AuxRows, EveryFailureOfAnUltraHdrJpegIsReported) {
  fx::TempDir src;
  tk::AuxRecipe recipe;
  recipe.primary.exif_blocks = {tk::heif_exif_item(tk::apple_hdr_tiff(12, 10, 2, 100))};
  recipe.planes = {{tk::kAppleGainMapType, 64, 64, 8, 6}};
  std::string error;
  const std::string in = src / "hdr.heic";
  ASSERT_TRUE(tk::write_aux_heic(in, recipe, &error)) << error;
  refuse_each_call(in, "p.jpg", nullptr, {"p.jpg"});
}

}  // namespace
