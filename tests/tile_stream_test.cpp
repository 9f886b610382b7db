// SPDX-License-Identifier: MIT
// tile_stream_test.cpp: grid images decoded tile by tile give the very rows
// of libheif's own decode, for every rotation and mirror, canvases that cut
// the last tiles, and deep samples; the files written from them are those of
// the whole decode, byte for byte; grids the stream does not take go
// libheif's way.
#include <gtest/gtest.h>
#include <spng.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/stretch.h"
#include "fixtures.h"
#include "heif/read.h"
#include "heif/tiles.h"
#include "vardel.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Step = tk::GridRecipe::Step;

// The eight ways a picture can be turned and mirrored, as grid steps: none,
// each mirror, each quarter turn, and the turns with a mirror after them.
std::vector<Step> orientation_steps(int orientation) {
  switch (orientation) {
    case 2:
      return {{true, 0}};
    case 3:
      return {{false, 2}};
    case 4:
      return {{true, 1}};
    case 5:
      return {{false, 1}, {true, 1}};
    case 6:
      return {{false, 3}};
    case 7:
      return {{false, 3}, {true, 1}};
    case 8:
      return {{false, 1}};
    default:
      return {};
  }
}

struct Layout {
  const char *name;
  int columns, rows, width, height;
};

// Canvases that the last column and row of 64 x 64 tiles reach into by
// odd amounts, one column or one row alone, and an exact fit.
constexpr Layout kLayouts[] = {
    {"3x2 cut to 150x100", 3, 2, 150, 100},
    {"one column cut to 37x170", 1, 3, 37, 170},
    {"one row of 4, 256x9", 4, 1, 256, 9},
    {"2x2 exact", 2, 2, 128, 128},
};

std::string make_grid(const fx::TempDir &dir, const Layout &l, int orientation, int bits) {
  tk::GridRecipe r;
  r.tile_width = r.tile_height = 64;
  r.columns = l.columns;
  r.rows = l.rows;
  r.width = l.width;
  r.height = l.height;
  r.distinct = true;
  r.seed = orientation;
  r.bits = bits;
  r.quality = 60;
  r.steps = orientation_steps(orientation);
  const std::string path =
      dir / ("grid_" + std::to_string(orientation) + "_" + std::to_string(bits) + ".heic");
  std::string error;
  EXPECT_TRUE(tk::write_grid_heic(path, r, &error)) << error;
  return path;
}

// Every row the stream gives, asked for in bands of 'quantum' rows.
Bytes stream_rows(TileStream &tiles, int quantum, int *bands) {
  Bytes out;
  Rows band;
  const char *why = nullptr;
  *bands = 0;
  for (;;) {
    EXPECT_TRUE(tiles.next(quantum, &band, &why)) << why;
    if (band.height == 0) break;
    ++*bands;
    const int left = tiles.height() - int(out.size() / band.row_size());
    EXPECT_TRUE(band.height % quantum == 0 || band.height == left);
    for (int y = 0; y < band.height; ++y) {
      const uint8_t *row = static_cast<const uint8_t *>(band.pixels) + size_t(y) * band.stride;
      out.insert(out.end(), row, row + band.row_size());
    }
  }
  return out;
}

// libheif's own decode of the primary, with its transformations.
Bytes whole_rows(HeifFile &file, bool sixteen, Rows *rows) {
  Decoded decoded;
  heif_error err;
  EXPECT_EQ(decode_image(file.ctx.get(), file.primary.get(), sixteen, false, PaddedPicture::keep,
                         &decoded, &err),
            DecodeStatus::ok);
  *rows = decoded.rows;
  Bytes out;
  for (int y = 0; y < rows->height; ++y) {
    const uint8_t *row = static_cast<const uint8_t *>(rows->pixels) + size_t(y) * rows->stride;
    out.insert(out.end(), row, row + rows->row_size());
  }
  return out;
}

// libheif's decode with its transformations ignored, then turned and
// mirrored the plain way, pixel by pixel, as libheif 1.15 reads the steps
// (imir axis 0 flips top and bottom): for the deep mirrored pictures that
// libheif itself refuses to mirror.
Bytes plain_rows(HeifFile &file, bool sixteen, const std::vector<Step> &steps) {
  heif_decoding_options *options = heif_decoding_options_alloc();
  options->ignore_transformations = 1;
  heif_image *image = nullptr;
  const heif_error err = heif_decode_image(
      file.primary.get(), &image, heif_colorspace_RGB,
      sixteen ? heif_chroma_interleaved_RRGGBB_BE : heif_chroma_interleaved_RGB, options);
  heif_decoding_options_free(options);
  EXPECT_EQ(err.code, heif_error_Ok);
  if (image == nullptr) return {};
  int stride = 0;
  const uint8_t *p = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
  int w = heif_image_get_primary_width(image), h = heif_image_get_primary_height(image);
  const size_t px = sixteen ? 6 : 3;
  Bytes img;
  for (int y = 0; y < h; ++y)
    img.insert(img.end(), p + size_t(y) * stride, p + size_t(y) * stride + size_t(w) * px);
  heif_image_release(image);
  for (const Step &step : steps) {
    const int turns = step.mirror ? 1 : step.value & 3;
    for (int t = 0; t < turns; ++t) {
      const bool rotate = !step.mirror;
      const int nw = rotate ? h : w, nh = rotate ? w : h;
      Bytes next(img.size());
      for (int y = 0; y < nh; ++y)
        for (int x = 0; x < nw; ++x) {
          int sx, sy;
          if (rotate) {  // a quarter turn anticlockwise
            sx = w - 1 - y;
            sy = x;
          } else if (step.value == 0) {
            sx = x;
            sy = h - 1 - y;
          } else {
            sx = w - 1 - x;
            sy = y;
          }
          memcpy(next.data() + (size_t(y) * nw + x) * px, img.data() + (size_t(sy) * w + sx) * px,
                 px);
        }
      img.swap(next);
      w = nw;
      h = nh;
    }
  }
  return img;
}

uint32_t primary_id(HeifFile &file) {
  heif_item_id id = 0;
  EXPECT_EQ(heif_context_get_primary_image_ID(file.ctx.get(), &id).code, heif_error_Ok);
  return id;
}

class TileStreamRows : public testing::TestWithParam<int> {};

TEST_P(TileStreamRows, AreLibheifsOwnForEveryLayoutAndDepth) {
  const int orientation = GetParam();
  fx::TempDir dir;
  for (const Layout &layout : kLayouts) {
    for (const int bits : {8, 10}) {
      SCOPED_TRACE(std::string(layout.name) + ", " + std::to_string(bits) + " bits");
      const std::string path = make_grid(dir, layout, orientation, bits);
      HeifFile file;
      heif_error err;
      ASSERT_EQ(open_heic(path.c_str(), &file, &err), ReadStatus::ok);
      const bool sixteen = bits > 8;
      // libheif 1.15 mirrors no deep picture; the plain placement stands in.
      const std::vector<Step> steps = orientation_steps(orientation);
      const bool mirrored =
          std::any_of(steps.begin(), steps.end(), [](const Step &s) { return s.mirror; });
      Rows whole;
      const Bytes expected = sixteen && mirrored ? plain_rows(file, sixteen, steps)
                                                 : whole_rows(file, sixteen, &whole);
      if (!(sixteen && mirrored))
        EXPECT_TRUE(expected == plain_rows(file, sixteen, steps)) << "the plain placement";
      const bool turned = std::any_of(steps.begin(), steps.end(), [](const Step &s) {
        return !s.mirror && (s.value & 1) != 0;
      });
      if (sixteen && mirrored) {
        whole.width = turned ? layout.height : layout.width;
        whole.height = turned ? layout.width : layout.height;
        whole.bit_depth = 16;
        whole.source_bits = bits;
      }
      // Bands of one row, of a few, and of more than a round holds; a few
      // threads and one.
      for (const int quantum : {1, 7, 80}) {
        for (const int threads : {1, 3}) {
          SCOPED_TRACE("quantum " + std::to_string(quantum) + ", threads " +
                       std::to_string(threads));
          TileStream tiles;
          ASSERT_EQ(tiles.start(file, file.primary.get(), primary_id(file), sixteen, threads, &err),
                    TileStream::Start::ok);
          EXPECT_EQ(tiles.width(), whole.width);
          EXPECT_EQ(tiles.height(), whole.height);
          EXPECT_EQ(tiles.bit_depth(), whole.bit_depth);
          EXPECT_EQ(tiles.source_bits(), whole.source_bits);
          int bands = 0;
          EXPECT_TRUE(stream_rows(tiles, quantum, &bands) == expected);
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Orientations, TileStreamRows, testing::Range(1, 9),
                         [](const testing::TestParamInfo<int> &info) {
                           return "orientation_" + std::to_string(info.param);
                         });

// The tool and the library write the files of the whole decode.
TEST(TileStreamFiles, AreTheWholeDecodesByteForByte) {
  fx::TempDir dir;
  struct Case {
    int orientation, bits;
    const char *ext;
  };
  const Case cases[] = {{6, 8, ".jpg"}, {7, 8, ".png"}, {8, 10, ".png"}, {3, 10, ".jpg"}};
  for (const Case &c : cases) {
    const std::string in = make_grid(dir, kLayouts[0], c.orientation, c.bits);
    SCOPED_TRACE(in + " to " + c.ext);
    const std::string tiled = dir / ("tiled" + std::string(c.ext));
    const std::string whole = dir / ("whole" + std::string(c.ext));
    vardel_convert_options options;
    vardel_convert_options_init(&options);
    options.replace = 1;
    ASSERT_EQ(vardel_convert(in.c_str(), tiled.c_str(), &options), 1) << vardel_thread_error();
    setenv("VARDEL_TILE_DECODE", "0", 1);
    const int made = vardel_convert(in.c_str(), whole.c_str(), &options);
    unsetenv("VARDEL_TILE_DECODE");
    ASSERT_EQ(made, 1) << vardel_thread_error();
    EXPECT_TRUE(fx::read_file(tiled) == fx::read_file(whole));
  }
}

int collect(void *user, const void *data, size_t size) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  static_cast<Bytes *>(user)->insert(static_cast<Bytes *>(user)->end(), p, p + size);
  return 1;
}

// A grid held in memory is read tile by tile where it lies, to the same file.
TEST(TileStreamFiles, AGridInMemoryMakesTheFileOfItsPath) {
  fx::TempDir dir;
  const std::string in = make_grid(dir, kLayouts[0], 6, 8);
  const std::string out = dir / "path.jpg";
  ASSERT_EQ(vardel_convert(in.c_str(), out.c_str(), nullptr), 1) << vardel_thread_error();
  const Bytes bytes = fx::read_file(in);
  Bytes written;
  vardel_convert_options options;
  vardel_convert_options_init(&options);
  options.format = VARDEL_FORMAT_JPEG;
  ASSERT_EQ(vardel_convert_memory(bytes.data(), bytes.size(), collect, &written, &options), 1)
      << vardel_thread_error();
  EXPECT_TRUE(written == fx::read_file(out));
}

// libheif 1.15 mirrors no picture of more than 8 bits; tile by tile, a
// deep mirrored grid is written all the same, as its plain placement.
TEST(TileStreamFiles, ADeepMirroredGridIsWritten) {
  fx::TempDir dir;
  const std::string in = make_grid(dir, kLayouts[0], 7, 10);
  const std::string out = dir / "deep.png";
  setenv("VARDEL_TILE_DECODE", "0", 1);
  const int whole = vardel_convert(in.c_str(), out.c_str(), nullptr);
  unsetenv("VARDEL_TILE_DECODE");
  EXPECT_EQ(whole, 0) << "libheif now mirrors deep pictures: this test can go";
  ASSERT_EQ(vardel_convert(in.c_str(), out.c_str(), nullptr), 1) << vardel_thread_error();
  HeifFile file;
  heif_error err;
  ASSERT_EQ(open_heic(in.c_str(), &file, &err), ReadStatus::ok);
  // The PNG holds those samples stretched from 10 bits to 16.
  Bytes expected = plain_rows(file, true, orientation_steps(7));
  const Stretch stretch(10);
  for (size_t i = 0; i + 1 < expected.size(); i += 2) {
    const uint16_t v = stretch(&expected[i]);
    expected[i] = uint8_t(v >> 8);
    expected[i + 1] = uint8_t(v);
  }
  const Bytes png = fx::read_file(out);
  spng_ctx *ctx = spng_ctx_new(0);
  spng_ihdr ihdr = {};
  size_t size = 0;
  ASSERT_EQ(spng_set_png_buffer(ctx, png.data(), png.size()), 0);
  ASSERT_EQ(spng_get_ihdr(ctx, &ihdr), 0);
  ASSERT_EQ(spng_decoded_image_size(ctx, SPNG_FMT_RAW, &size), 0);
  Bytes samples(size);
  ASSERT_EQ(spng_decode_image(ctx, samples.data(), size, SPNG_FMT_RAW, 0), 0);
  spng_ctx_free(ctx);
  EXPECT_EQ(ihdr.bit_depth, 16);
  EXPECT_EQ(int(ihdr.width), kLayouts[0].height);  // turned a quarter
  EXPECT_TRUE(samples == expected);
}

// Grids whose every pixel this reading cannot vouch for go libheif's way.
TEST(TileStreamFiles, GridsWithAlphaOrNoGridAreLeftToLibheif) {
  fx::TempDir dir;
  const std::string plain = dir / "plain.heic";
  tk::HeicRecipe recipe;
  recipe.width = 128;
  recipe.height = 64;
  ASSERT_TRUE(fx::write_heic(plain, recipe));
  HeifFile file;
  heif_error err;
  ASSERT_EQ(open_heic(plain.c_str(), &file, &err), ReadStatus::ok);
  TileStream tiles;
  EXPECT_EQ(tiles.start(file, file.primary.get(), primary_id(file), false, 0, &err),
            TileStream::Start::unfit);

  const std::string corpus = fx::corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "no corpus beside the repository: the alpha grid is untried";
  const std::string alpha = corpus + "/heic/LA_8__29x100.heif";
  HeifFile with_alpha;
  ASSERT_EQ(open_heic(alpha.c_str(), &with_alpha, &err), ReadStatus::ok);
  TileStream alpha_tiles;
  EXPECT_EQ(alpha_tiles.start(with_alpha, with_alpha.primary.get(), primary_id(with_alpha), false,
                              0, &err),
            TileStream::Start::unfit);
}

// One tile item in every cell makes a small file a large picture: libheif
// refuses that as an amplification, and the stream leaves it to libheif.
TEST(TileStreamFiles, OneTileInEveryCellIsLeftToLibheif) {
  fx::TempDir dir;
  const std::string path = make_grid(dir, kLayouts[3], 1, 8);
  Bytes bytes = fx::read_file(path);
  // The grid's references: "dimg", its item, a count of 4, then the cells.
  const uint8_t dimg[] = {'d', 'i', 'm', 'g'};
  auto at = std::search(bytes.begin(), bytes.end(), dimg, dimg + 4);
  ASSERT_NE(at, bytes.end());
  const size_t cells = size_t(at - bytes.begin()) + 4 + 2 + 2;
  ASSERT_EQ(bytes[cells - 1], 4);
  for (size_t i = 0; i < 4; ++i) {
    bytes[cells + 2 * i] = 0;
    bytes[cells + 2 * i + 1] = 1;
  }
  const std::string repeated = dir / "repeated.heic";
  fx::write_file(repeated, bytes);
  HeifFile file;
  heif_error err;
  ASSERT_EQ(open_heic(repeated.c_str(), &file, &err), ReadStatus::ok);
  TileStream tiles;
  EXPECT_EQ(tiles.start(file, file.primary.get(), primary_id(file), false, 0, &err),
            TileStream::Start::unfit);
}

// Real grids: a 12 MP phone photo stored turned, read tile by tile, gives
// libheif's rows.
TEST(TileStreamFiles, ARealTurnedPhotoGivesLibheifsRows) {
  const std::string corpus = fx::corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "no corpus beside the repository";
  const std::string path = corpus + "/heic/arrow.heic";
  HeifFile file;
  heif_error err;
  ASSERT_EQ(open_heic(path.c_str(), &file, &err), ReadStatus::ok);
  Rows whole;
  const Bytes expected = whole_rows(file, false, &whole);
  TileStream tiles;
  ASSERT_EQ(tiles.start(file, file.primary.get(), primary_id(file), false, 0, &err),
            TileStream::Start::ok);
  int bands = 0;
  EXPECT_TRUE(stream_rows(tiles, 80, &bands) == expected);
}

}  // namespace

namespace {

// A single coded picture stored turned or mirrored (orientation 1..8 as
// libheif's encoder writes it), of 8 bits with or without alpha, or of 10.
std::string single_picture(const fx::TempDir &dir, int orientation, bool alpha, int bits) {
  tk::Image picture = tk::pattern(128, 64, alpha ? 4 : 3, orientation);
  if (bits > 8) {
    tk::Image deep = picture;
    deep.bits = bits;
    deep.pixels.resize(picture.pixels.size() * 2);
    for (size_t i = 0; i < picture.pixels.size(); ++i) {
      const unsigned v = unsigned(picture.pixels[i]) << (bits - 8);
      deep.pixels[2 * i] = uint8_t(v);
      deep.pixels[2 * i + 1] = uint8_t(v >> 8);
    }
    picture = std::move(deep);
  }
  fx::HeicRecipe recipe;
  recipe.picture = &picture;
  recipe.orientation = orientation;
  const std::string path = dir / ("single_" + std::to_string(orientation) + (alpha ? "a" : "") +
                                  std::to_string(bits) + ".heic");
  EXPECT_TRUE(fx::write_heic(path, recipe));
  return path;
}

}  // namespace

// A single picture turned or mirrored is placed apart from libheif, and the
// files are those of libheif's own placement, byte for byte; one with alpha
// keeps libheif's placement, whose alpha plane comes decoded with its own
// item's transformations even when they are to be ignored.
TEST(PlacedApart, SinglePicturesMakeTheFilesOfLibheifsPlacement) {
  fx::TempDir dir;
  struct Case {
    bool alpha;
    int bits;
    const char *ext;
  };
  const Case cases[] = {{false, 8, ".jpg"}, {true, 8, ".png"}, {false, 10, ".png"}};
  for (int orientation = 1; orientation <= 8; ++orientation) {
    for (const Case &c : cases) {
      const std::string in = single_picture(dir, orientation, c.alpha, c.bits);
      SCOPED_TRACE(in + " to " + c.ext);
      const std::string placed = dir / ("placed" + std::string(c.ext));
      const std::string whole = dir / ("whole" + std::string(c.ext));
      vardel_convert_options options;
      vardel_convert_options_init(&options);
      options.replace = 1;
      ASSERT_EQ(vardel_convert(in.c_str(), placed.c_str(), &options), 1) << vardel_thread_error();
      setenv("VARDEL_TILE_DECODE", "0", 1);
      const int made = vardel_convert(in.c_str(), whole.c_str(), &options);
      unsetenv("VARDEL_TILE_DECODE");
      // libheif 1.15 mirrors no deep picture (orientations 2, 4, 5 and 7).
      const bool mirrored =
          orientation == 2 || orientation == 4 || orientation == 5 || orientation == 7;
      if (c.bits > 8 && mirrored) {
        EXPECT_EQ(made, 0);
        continue;
      }
      ASSERT_EQ(made, 1) << vardel_thread_error();
      EXPECT_TRUE(fx::read_file(placed) == fx::read_file(whole));
    }
  }
}
