// SPDX-License-Identifier: MIT
// grid_properties_test.cpp: grids of so many tiles that their 'ipma' takes
// 15-bit property indices, as a large photo of distinct tile configurations
// has: the library decodes them tile by tile, to libheif's own pixels.
#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"
#include "heif/read.h"
#include "heif/tiles.h"
#include "vardel.h"

namespace {

TEST(GridProperties, FifteenBitIndicesDecodeTileByTileAsLibheifDoes) {
  fx::TempDir dir;
  const std::string heic = dir / "wide.heic";
  // 144 tiles, each with its own configuration: 148 properties.
  tk::GridRecipe grid;
  grid.tile_width = grid.tile_height = 64;
  grid.columns = 16;
  grid.rows = 9;
  grid.width = 16 * 64 - 10;
  grid.height = 9 * 64 - 6;
  grid.distinct = true;
  grid.steps = {{false, 3}};  // turned three quarters: placed by columns
  std::string error;
  ASSERT_TRUE(tk::write_grid_heic(heic, grid, &error)) << error;

  HeifFile file;
  heif_error err;
  heif_item_id id = 0;
  ASSERT_EQ(open_heic(heic.c_str(), &file, &err), ReadStatus::ok);
  ASSERT_EQ(heif_context_get_primary_image_ID(file.ctx.get(), &id).code, heif_error_Ok);
  TileStream tiles;
  ASSERT_EQ(tiles.start(file, file.primary.get(), id, false, 0, &err), TileStream::Start::ok);
  EXPECT_EQ(tiles.width(), grid.height);
  EXPECT_EQ(tiles.height(), grid.width);

  const std::string png = dir / "wide.png";
  vardel_convert_options opt;
  vardel_convert_options_init(&opt);
  ASSERT_EQ(vardel_convert(heic.c_str(), png.c_str(), &opt), 1) << vardel_last_error();
  const fx::Image want = fx::libheif_decode(heic), got = fx::stb_read(png);
  ASSERT_EQ(want.width, grid.height);
  ASSERT_EQ(got.width, want.width);
  ASSERT_EQ(got.height, want.height);
  ASSERT_EQ(got.channels, want.channels);
  EXPECT_EQ(fx::max_abs_diff(got, want), 0);
}

}  // namespace
