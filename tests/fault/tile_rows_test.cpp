// SPDX-License-Identifier: MIT
// tile_rows_test.cpp: a grid converted tile by tile with each tile's decode,
// each heap request and each decoding thread's start refused in turn: a
// refused (or throwing) decode or allocation fails the call with its reason
// and leaves no output, a thread that cannot start leaves the same file,
// and nothing leaks.
#include <gtest/gtest.h>

#include <string>

#include "fault.h"
#include "fixtures.h"
#include "vardel.h"

namespace {

// Six distinct tiles of 64 x 64 with a quarter turn.
std::string grid_photo(const fx::TempDir &dir) {
  tk::GridRecipe r;
  r.tile_width = r.tile_height = 64;
  r.columns = 3;
  r.rows = 2;
  r.width = 150;
  r.height = 100;
  r.distinct = true;
  r.steps = {{false, 1}};
  const std::string path = dir / "grid.heic";
  std::string error;
  EXPECT_TRUE(tk::write_grid_heic(path, r, &error)) << error;
  return path;
}

int convert(const std::string &in, const std::string &out) {
  vardel_convert_options options;
  vardel_convert_options_init(&options);
  options.replace = 1;
  return vardel_convert(in.c_str(), out.c_str(), &options);
}

TEST(TileRows, EveryRefusedTileDecodeOrAllocationFailsCleanly) {
  fx::TempDir dir;
  const std::string in = grid_photo(dir);
  for (const char *ext : {".jpg", ".png"}) {
    const std::string out = dir / (std::string("out") + ext);
    fault::reset();
    ASSERT_EQ(convert(in, out), 1) << vardel_thread_error();
    const fx::Bytes clean = fx::read_file(out);
    // One decode for each tile; the heap requests of the whole call.
    ASSERT_GE(fault::calls(fault::Call::decode_image), 6);
    const int decodes = fault::calls(fault::Call::decode_image);
    const int mallocs = fault::calls(fault::Call::malloc);
    for (int n = 1; n <= decodes; ++n) {
      SCOPED_TRACE(std::string(ext) + ", decode " + std::to_string(n) + " refused");
      unlink(out.c_str());
      fault::reset();
      fault::arm(fault::Call::decode_image, n);
      EXPECT_EQ(convert(in, out), 0);
      EXPECT_STREQ(vardel_thread_error(), "Failed to decode HEIC image: injected fault");
      EXPECT_FALSE(fx::exists(out));
      EXPECT_EQ(fault::unreleased(), "");
    }
    // A decoder that throws, on whichever thread: the call says so as for
    // any throw beneath it.
    for (int n = 1; n <= decodes; ++n) {
      SCOPED_TRACE(std::string(ext) + ", decode " + std::to_string(n) + " throws");
      unlink(out.c_str());
      fault::reset();
      fault::arm(fault::Call::decode_image, n, fault::Mode::bad_alloc);
      EXPECT_EQ(convert(in, out), 0);
      EXPECT_STREQ(vardel_thread_error(), "Out of memory in vardel_convert");
      EXPECT_FALSE(fx::exists(out));
      EXPECT_EQ(fault::unreleased(), "");
    }
    for (int n = 1; n <= mallocs; ++n) {
      SCOPED_TRACE(std::string(ext) + ", heap request " + std::to_string(n) + " refused");
      unlink(out.c_str());
      fault::reset();
      fault::arm(fault::Call::malloc, n);
      const int made = convert(in, out);
      // A refused request that the call can do without leaves the file as it
      // would be; any other fails the call with a message and no output.
      if (made == 1) {
        EXPECT_TRUE(fx::read_file(out) == clean);
      } else {
        EXPECT_STRNE(vardel_thread_error(), "");
        EXPECT_FALSE(fx::exists(out));
      }
      EXPECT_EQ(fault::unreleased(), "");
    }
    for (const int n : {1, 2, fault::kEvery}) {
      SCOPED_TRACE(std::string(ext) + ", thread start " + std::to_string(n) + " refused");
      fault::reset();
      fault::arm(fault::Call::thread_start, n);
      ASSERT_EQ(convert(in, out), 1) << vardel_thread_error();
      EXPECT_GE(fault::fired(), 1);
      EXPECT_TRUE(fx::read_file(out) == clean);
      EXPECT_EQ(fault::unreleased(), "");
    }
  }
  fault::reset();
}

}  // namespace
