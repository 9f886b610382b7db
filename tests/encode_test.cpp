// SPDX-License-Identifier: MIT
// encode_test.cpp: vardel_from_image end to end: sources of every kind, quality,
// thumbnails, failures and their messages, and the write that must not lie.
#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures.h"
#include "meta/jpeg_segments.h"
#include "meta/orientation.h"
#include "vardel.h"

namespace {

using fx::Bytes;
using fx::Image;

// ---------------------------------------------------------------------------
// Sources written while the test runs.

using Format = fx::SourceFormat;

// A source of the kit's; JPEGs at quality 100, so that they stay close to
// their pixels.
void write_source(const std::string &path, Format format, const Image &img) {
  fx::write_source(path, img, format, 100);
}

// What the HEIF file holds: 'c' channels of the source as RGB or RGBA.
Image as_rgb(const Image &src) {
  const bool alpha = src.channels == 2 || src.channels == 4;
  const bool grey = src.channels <= 2;
  Image out{src.width, src.height, alpha ? 4 : 3, {}};
  const size_t count = static_cast<size_t>(src.width) * src.height;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t *s = &src.pixels[i * src.channels];
    out.pixels.push_back(s[0]);
    out.pixels.push_back(grey ? s[0] : s[1]);
    out.pixels.push_back(grey ? s[0] : s[2]);
    if (alpha) out.pixels.push_back(s[src.channels - 1]);
  }
  return out;
}

// Gentle gradients, one per channel, that 4:2:0 chroma keeps nearly intact,
// so that "close to the source" can be tight.  No sample below 40.
Image smooth(int width, int height, int channels) {
  Image img{width, height, channels, {}};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c) {
        const int v = c == 0   ? 150 * x / width
                      : c == 1 ? 150 * y / height
                      : c == 2 ? 150 * (x + y) / (width + height)
                               : 150 * (width - 1 - x) / width;
        img.pixels.push_back(static_cast<uint8_t>(40 + v));
      }
  return img;
}

// The bytes of a string literal, NULs included.
template <size_t N>
Bytes text(const char (&s)[N]) {
  return Bytes(s, s + N - 1);
}

// ---------------------------------------------------------------------------
// Reading the output back with libheif.

struct Output {
  bool read = false;
  heif_brand brand = heif_unknown_brand;
  int width = 0, height = 0;
  bool alpha = false;
  std::vector<std::pair<int, int>> thumbnails;  // width, height
};

Output inspect(const std::string &path) {
  Output out;
  const Bytes bytes = fx::read_file(path);
  if (bytes.size() < 12) return out;
  out.brand = heif_main_brand(bytes.data(), static_cast<int>(bytes.size()));
  heif_context *ctx = heif_context_alloc();
  heif_image_handle *primary = nullptr;
  if (heif_context_read_from_memory_without_copy(ctx, bytes.data(), bytes.size(), nullptr).code ==
          heif_error_Ok &&
      heif_context_get_primary_image_handle(ctx, &primary).code == heif_error_Ok) {
    out.read = true;
    out.width = heif_image_handle_get_width(primary);
    out.height = heif_image_handle_get_height(primary);
    out.alpha = heif_image_handle_has_alpha_channel(primary) != 0;
    const int n = heif_image_handle_get_number_of_thumbnails(primary);
    std::vector<heif_item_id> ids(static_cast<size_t>(n));
    heif_image_handle_get_list_of_thumbnail_IDs(primary, ids.data(), n);
    for (heif_item_id id : ids) {
      heif_image_handle *thumb = nullptr;
      if (heif_image_handle_get_thumbnail(primary, id, &thumb).code != heif_error_Ok) continue;
      out.thumbnails.emplace_back(heif_image_handle_get_width(thumb),
                                  heif_image_handle_get_height(thumb));
      heif_image_handle_release(thumb);
    }
  }
  heif_image_handle_release(primary);
  heif_context_free(ctx);
  return out;
}

int max_grey_spread(const Image &img) {
  int worst = 0;
  for (size_t i = 0; i + 2 < img.pixels.size(); i += img.channels) {
    const int r = img.pixels[i], g = img.pixels[i + 1], b = img.pixels[i + 2];
    worst = std::max({worst, std::abs(r - g), std::abs(g - b), std::abs(r - b)});
  }
  return worst;
}

// ---------------------------------------------------------------------------
// Sources of every layout and several formats.

struct SourceCase {
  const char *name;
  Format format;
  int channels;  // as stb_image reads the file back
};

void PrintTo(const SourceCase &tc, std::ostream *os) { *os << tc.name; }

class EncodeSource : public ::testing::TestWithParam<SourceCase> {};

TEST_P(EncodeSource, DecodesCloseToTheSourceWithItsAlpha) {
  const SourceCase &tc = GetParam();
  fx::TempDir dir;
  const std::string in = dir / tc.name, out = dir / "out.heic";
  // Odd sizes, so that libheif's row stride is wider than a packed row.
  write_source(in, tc.format, smooth(97, 61, tc.channels));
  const Image source = fx::stb_read(in);
  ASSERT_EQ(source.channels, tc.channels) << "the source does not test what it claims";

  ASSERT_EQ(vardel_from_image(in.c_str(), out.c_str(), 100), 1) << vardel_last_error();
  EXPECT_STREQ(vardel_last_error(), "");

  const Output info = inspect(out);
  ASSERT_TRUE(info.read);
  EXPECT_EQ(info.brand, heif_heic) << "HEVC is chosen when libheif has it";
  EXPECT_EQ(info.width, 97);
  EXPECT_EQ(info.height, 61);
  EXPECT_EQ(info.alpha, tc.channels == 2 || tc.channels == 4);
  EXPECT_TRUE(info.thumbnails.empty());

  const Image decoded = fx::libheif_decode(out);
  EXPECT_LE(fx::max_abs_diff(decoded, as_rgb(source)), 6);
  if (tc.channels <= 2) EXPECT_LE(max_grey_spread(decoded), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Encode, EncodeSource,
    ::testing::Values(SourceCase{"grey.png", Format::png, 1},
                      SourceCase{"grey_alpha.png", Format::png, 2},
                      SourceCase{"rgb.png", Format::png, 3}, SourceCase{"rgba.png", Format::png, 4},
                      SourceCase{"grey.pgm", Format::pnm, 1}, SourceCase{"rgb.ppm", Format::pnm, 3},
                      SourceCase{"grey.tga", Format::tga, 1},
                      SourceCase{"grey_alpha.tga", Format::tga, 2},
                      SourceCase{"rgb.bmp", Format::bmp, 3}, SourceCase{"rgba.bmp", Format::bmp, 4},
                      SourceCase{"rgb.jpg", Format::jpeg, 3}, SourceCase{"rgb.pic", Format::pic, 3},
                      SourceCase{"rgba.pic", Format::pic, 4}),
    [](const auto &info) {
      std::string name = info.param.name;
      for (char &ch : name)
        if (ch == '.') ch = '_';
      return name;
    });

// The corpus's sources that stb_image decodes: the GIF, PNGs of 8 and 16
// bits, JPEGs.  Each becomes a HEIF image of its size and alpha.
TEST(EncodeCorpus, EveryLoadableSourceEncodes) {
  const std::string corpus = fx::corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "../shared/corpus is not present";
  fx::TempDir dir;
  int loadable = 0;
  for (const auto &entry : std::filesystem::directory_iterator(corpus + "/sources")) {
    const std::string in = entry.path().string();
    SCOPED_TRACE(in);
    const Image source = fx::stb_read(in);
    const std::string out = dir / (entry.path().filename().string() + ".heic");
    if (source.width == 0) {
      // Camera EXIF samples without image data: refused, nothing written.
      EXPECT_EQ(vardel_from_image(in.c_str(), out.c_str(), 50), 0);
      EXPECT_EQ(
          std::string(vardel_last_error()).rfind("Failed loading source image '" + in + "': ", 0),
          0u)
          << vardel_last_error();
      EXPECT_FALSE(fx::exists(out));
      continue;
    }
    ++loadable;
    ASSERT_EQ(vardel_from_image(in.c_str(), out.c_str(), 50), 1) << vardel_last_error();
    // A JPEG whose EXIF turns it by a quarter is stored turned upright.
    Metadata meta;
    const fx::Bytes bytes = fx::read_file(in);
    read_jpeg_metadata(bytes.data(), bytes.size(), &meta);
    const bool turned = exif_orientation(meta.exif) >= 5;
    const int width = turned ? source.height : source.width;
    const int height = turned ? source.width : source.height;
    const Output info = inspect(out);
    EXPECT_EQ(info.width, width);
    EXPECT_EQ(info.height, height);
    EXPECT_EQ(info.alpha, source.channels == 2 || source.channels == 4);
    EXPECT_EQ(fx::libheif_decode(out).width, width);
  }
  EXPECT_GT(loadable, 0);
}

// ---------------------------------------------------------------------------
// Quality.  x265 output here is deterministic (the same pixels at the same
// quality give the same bytes, in one process or two, on one core or many),
// so the output decodes to exactly the pixels of a direct libheif encode at
// the quality the mapping should choose, and differs from one at the quality
// that a wrong mapping would choose.

struct QualityCase {
  int quality;
  int expected;
  int wrong;  // what a plausible mistake would encode at
};

TEST(EncodeQuality, MapsOutOfRangeValuesAndKeepsTheRest) {
  const QualityCase cases[] = {
      {-5, 85, 1},     // negative: the default, not clamped up to 1
      {0, 85, 1},      //
      {1, 1, 85},      // the lowest quality is a quality, not "unset"
      {101, 100, 85},  // clamped down, not taken for the default
      {250, 100, 85},
  };
  fx::TempDir dir;
  const Image pixels = fx::pattern(96, 64, 3, 5);
  const std::string in = dir / "src.png";
  write_source(in, Format::png, pixels);
  auto reference = [&](int quality) {
    fx::HeicRecipe recipe;
    recipe.width = 96;
    recipe.height = 64;
    recipe.seed = 5;
    recipe.quality = quality;
    const std::string path = dir / ("ref" + std::to_string(quality) + ".heic");
    EXPECT_TRUE(fx::write_heic(path, recipe));
    return fx::libheif_decode(path);
  };
  for (const QualityCase &tc : cases) {
    SCOPED_TRACE("quality " + std::to_string(tc.quality));
    const std::string out = dir / "out.heic";
    ASSERT_EQ(vardel_from_image(in.c_str(), out.c_str(), tc.quality), 1) << vardel_last_error();
    const Image decoded = fx::libheif_decode(out);
    ASSERT_EQ(decoded.width, 96);
    const Image expected = reference(tc.expected);
    const Image wrong = reference(tc.wrong);
    ASSERT_NE(expected.pixels, wrong.pixels) << "the two qualities must be told apart";
    EXPECT_EQ(decoded.pixels, expected.pixels);
    EXPECT_NE(decoded.pixels, wrong.pixels);
  }
}

// ---------------------------------------------------------------------------
// Thumbnails: asked for only when both sides reach the 160 box; libheif
// itself adds none for an image that already fits it.

struct ThumbCase {
  int width, height;
  bool thumbnail;
  int thumb_width, thumb_height;
};

TEST(EncodeThumbnail, OnlyWhenBothSidesReachTheBox) {
  const ThumbCase cases[] = {
      {160, 160, false, 0, 0},  // fits the box already
      {161, 161, true, 160, 160}, {400, 300, true, 160, 120},
      {159, 4000, false, 0, 0},   {4000, 159, false, 0, 0},
  };
  fx::TempDir dir;
  for (const ThumbCase &tc : cases) {
    SCOPED_TRACE(std::to_string(tc.width) + "x" + std::to_string(tc.height));
    const std::string in = dir / "src.png", out = dir / "out.heic";
    write_source(in, Format::png, fx::pattern(tc.width, tc.height, 3));
    ASSERT_EQ(vardel_from_image(in.c_str(), out.c_str(), 30), 1) << vardel_last_error();
    const Output info = inspect(out);
    EXPECT_EQ(info.width, tc.width);
    EXPECT_EQ(info.height, tc.height);
    if (!tc.thumbnail) {
      EXPECT_TRUE(info.thumbnails.empty());
      continue;
    }
    ASSERT_EQ(info.thumbnails.size(), 1u);
    EXPECT_EQ(info.thumbnails[0], std::make_pair(tc.thumb_width, tc.thumb_height));
  }
}

// ---------------------------------------------------------------------------
// Failures before the write: the message, and no output file.

TEST(EncodeErrors, NullArguments) {
  fx::TempDir dir;
  const std::string in = dir / "src.png", out = dir / "out.heic";
  write_source(in, Format::png, fx::pattern(32, 32, 3));
  EXPECT_EQ(vardel_from_image(nullptr, out.c_str(), 80), 0);
  EXPECT_STREQ(vardel_last_error(), "Invalid arguments to vardel_from_image");
  EXPECT_EQ(vardel_from_image(in.c_str(), nullptr, 80), 0);
  EXPECT_STREQ(vardel_last_error(), "Invalid arguments to vardel_from_image");
  EXPECT_FALSE(fx::exists(out));
}

TEST(EncodeErrors, SourcesThatDoNotLoad) {
  fx::TempDir dir;
  fx::write_file(dir / "text.txt", std::string("just some words, not an image at all\n"));
  fx::HeicRecipe heic;
  ASSERT_TRUE(fx::write_heic(dir / "photo.heic", heic));
  fx::write_file(dir / "sky.hdr", std::string("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 2\n") +
                                      std::string(16, '\x80'));
  std::filesystem::create_directory(dir / "a_directory");
  ASSERT_EQ(mkfifo((dir / "a_pipe").c_str(), 0600), 0);  // would block a reader

  const struct {
    std::string in;
    const char *reason;
  } cases[] = {
      {dir / "missing.png", "can't fopen"},        {dir / "text.txt", "unknown image type"},
      {dir / "photo.heic", "unknown image type"},  {dir / "sky.hdr", "unknown image type"},
      {dir / "a_directory", "not a regular file"}, {dir / "a_pipe", "not a regular file"},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.in);
    const std::string out = dir / "out.heic";
    EXPECT_EQ(vardel_from_image(tc.in.c_str(), out.c_str(), 80), 0);
    EXPECT_EQ(std::string(vardel_last_error()),
              "Failed loading source image '" + tc.in + "': " + tc.reason);
    EXPECT_FALSE(fx::exists(out));
  }
}

// Broken files of every format stb_image reads: each fails with the load
// message, without a crash, a leak or an output file.
TEST(EncodeErrors, BrokenSourcesOfEveryFormat) {
  fx::TempDir dir;
  const Image img = fx::pattern(40, 30, 3);
  write_source(dir / "good.png", Format::png, img);
  write_source(dir / "good.jpg", Format::jpeg, img);
  const Bytes png = fx::read_file(dir / "good.png");
  const Bytes jpg = fx::read_file(dir / "good.jpg");
  auto half = [](const Bytes &b) { return Bytes(b.begin(), b.begin() + b.size() / 2); };

  const struct {
    const char *name;
    Bytes bytes;
  } cases[] = {
      {"empty.png", {}},
      {"truncated.png", half(png)},
      {"truncated.jpg", half(jpg)},
      // PNG signature, then an IHDR of 2^31-1 x 2^31-1 (CRC not checked by stb).
      // clang-format off
      {"huge.png", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n',  /* signature */
                    0, 0, 0, 13, 'I', 'H', 'D', 'R',              /* chunk length, type */
                    0x7F, 0xFF, 0xFF, 0xFF,                       /* width */
                    0x7F, 0xFF, 0xFF, 0xFF,                       /* height */
                    8, 2, 0, 0, 0,                                /* depth, RGB, methods */
                    0, 0, 0, 0}},                                 /* CRC */
      // clang-format on
      {"garbage.png", text("\x89PNG\r\n\x1a\nthis is not a chunk stream")},
      {"garbage.jpg", text("\xFF\xD8\xFF\xC0\x00\x05garbage after a short SOF")},
      {"huge.ppm", text("P6\n16777217 16777217\n255\n\x01\x02\x03")},
      {"garbage.pgm", text("P5\nforty thirty\n255\n")},
      {"truncated.gif", text("GIF89a\x28\x00\x1e\x00")},
      {"garbage.gif", text("GIF89a\x28\x00\x1e\x00\xf7\x00\x00 no palette follows")},
      {"garbage.psd", text("8BPS\x00\x01\x00\x00\x00\x00\x00\x00\x00\x03 bad")},
      {"garbage.pic", text("\x53\x80\xF6\x34 not a softimage pic")},
      // BITMAPFILEHEADER, then a BITMAPINFOHEADER of 2^30 x 2^30 pixels.
      // clang-format off
      {"huge.bmp", {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,  /* magic, size, offset */
                    40, 0, 0, 0,                                   /* header size */
                    0, 0, 0, 0x40,                                 /* width */
                    0, 0, 0, 0x40,                                 /* height */
                    1, 0, 24, 0,                                   /* planes, bits per pixel */
                    0, 0, 0, 0, 0, 0, 0, 0,                        /* compression, image size */
                    0, 0, 0, 0, 0, 0, 0, 0,                        /* resolution */
                    0, 0, 0, 0, 0, 0, 0, 0}},                      /* palette */
      // clang-format on
      // JPEG Huffman tables of more than 256 codes, which stb 2.27 would
      // build past its arrays: 16 x 255 codes, and counts of 276 that the
      // end of the file cuts short (stb reads the missing bytes as 0).
      {"dht_4080_codes.jpg", text("\xFF\xD8\xFF\xC4\x00\x13\x00"
                                  "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"
                                  "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF")},
      {"dht_cut_by_eof.jpg", text("\xFF\xD8\xFF\xC4\x01\xA2\x02\x01\x03\x03\x02\x04\x07\xFB\x05")},
      // The same behind fill bytes, which stb skips before SOI as anywhere.
      {"dht_after_fill.jpg", text("\xFF\xFF\xFF\xD8\xFF\xC4\x00\x13\x00"
                                  "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"
                                  "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF")},
      // An RGB PIC whose pixels end after one byte: stb 2.27, asked for the
      // file's own channels, would convert its failed decode from a null
      // buffer.
      {"rgb_cut.pic",
       [] {
         Bytes b = tk::source_image(fx::pattern(2, 2, 3), Format::pic);
         b.resize(b.size() - 2 * 2 * 3);  // the header alone
         b.push_back(0x10);
         return b;
       }()},
      // TGA header: no colour map, true colour, 65535 x 65535 at 24 bits.
      {"huge.tga", {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 24, 0}},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string in = dir / tc.name, out = dir / (std::string(tc.name) + ".heic");
    fx::write_file(in, tc.bytes);
    EXPECT_EQ(vardel_from_image(in.c_str(), out.c_str(), 80), 0);
    const std::string msg = vardel_last_error();
    const std::string prefix = "Failed loading source image '" + in + "': ";
    EXPECT_EQ(msg.rfind(prefix, 0), 0u) << msg;
    EXPECT_GT(msg.size(), prefix.size()) << "a reason follows";
    EXPECT_FALSE(fx::exists(out));
  }
}

// stb_image reads BMP, TGA and PNM files cut short without complaint and
// hands out the missing samples as it allocated them; the library's stb
// allocates zero-filled, so they encode as black, never as old heap bytes.
TEST(EncodeErrors, TruncatedRasterFilesStbAcceptsEncodeTheMissingPartBlack) {
  fx::TempDir dir;
  const Image img = smooth(40, 30, 3);  // no sample below 40
  const struct {
    const char *name;
    Format format;
  } cases[] = {{"cut.bmp", Format::bmp}, {"cut.tga", Format::tga}, {"cut.ppm", Format::pnm}};
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string whole = dir / "whole", in = dir / tc.name, out = dir / "out.heic";
    write_source(whole, tc.format, img);
    const Bytes bytes = fx::read_file(whole);
    fx::write_file(in, Bytes(bytes.begin(), bytes.begin() + bytes.size() / 2));
    ASSERT_EQ(vardel_from_image(in.c_str(), out.c_str(), 90), 1) << vardel_last_error();
    const Image decoded = fx::libheif_decode(out);
    ASSERT_EQ(decoded.width, 40);
    size_t black = 0;
    for (size_t i = 0; i + 2 < decoded.pixels.size(); i += 3)
      if (decoded.pixels[i] < 16 && decoded.pixels[i + 1] < 16 && decoded.pixels[i + 2] < 16)
        ++black;
    EXPECT_GE(black, 40u * 30u * 4 / 10) << "about half the image was never in the file";
  }
}

// ---------------------------------------------------------------------------
// The write: whenever the file is not written whole the call fails with the
// system's reason, and no partial file is left behind.

TEST(EncodeWrite, FailuresCarryTheSystemsReason) {
  fx::TempDir dir;
  const std::string in = dir / "src.png";
  write_source(in, Format::png, fx::pattern(48, 32, 3));
  std::filesystem::create_directory(dir / "taken");
  struct stat full;
  const bool have_dev_full = stat("/dev/full", &full) == 0 && S_ISCHR(full.st_mode);

  const struct {
    std::string out;
    int err;
  } cases[] = {
      {dir / "no/such/dir/out.heic", ENOENT},
      {"", ENOENT},
      {dir / "taken", EISDIR},
      {"/dev/full", ENOSPC},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE("'" + tc.out + "'");
    if (tc.out == "/dev/full" && !have_dev_full) continue;
    EXPECT_EQ(vardel_from_image(in.c_str(), tc.out.c_str(), 80), 0);
    EXPECT_EQ(std::string(vardel_last_error()),
              "Failed writing HEIF file '" + tc.out + "' to disk: " + strerror(tc.err));
  }
  EXPECT_FALSE(fx::exists(dir / "no"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "taken"));
  struct stat after;
  if (have_dev_full)
    EXPECT_TRUE(stat("/dev/full", &after) == 0 && S_ISCHR(after.st_mode))
        << "a device is never removed";
}

// A file size limit cuts the write short, as a full disk would: the
// regular file begun is removed, whether the write itself failed or the
// close that flushed the last buffered bytes.
TEST(EncodeWrite, FileCutShortIsRemoved) {
  const struct {
    const char *name;
    int side;
    bool small;  // fits stdio's buffer: written out only by the close
  } cases[] = {{"write fails", 200, false}, {"close fails", 24, true}};
  fx::TempDir dir;
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string in = dir / "src.png", out = dir / "out.heic";
    write_source(in, Format::png, fx::pattern(tc.side, tc.side, 3));
    ASSERT_EQ(vardel_from_image(in.c_str(), out.c_str(), 90), 1) << vardel_last_error();
    const size_t whole = fx::read_file(out).size();
    ASSERT_EQ(whole < BUFSIZ, tc.small) << whole << " bytes do not test this path";
    ASSERT_EQ(unlink(out.c_str()), 0);

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    limited.rlim_cur = whole / 2;
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const int result = vardel_from_image(in.c_str(), out.c_str(), 90);
    const std::string msg = vardel_last_error();
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);

    EXPECT_EQ(result, 0);
    EXPECT_EQ(msg, "Failed writing HEIF file '" + out + "' to disk: " + strerror(EFBIG));
    EXPECT_FALSE(fx::exists(out));
    EXPECT_EQ(fx::temporaries(dir.path()), "");
  }
}

TEST(EncodeWrite, RefusesTheSourceItselfAndReplacesLongerFiles) {
  fx::TempDir dir;
  // The source is never written over, under its own name or through a
  // link to it, and is left byte for byte as it was.
  const std::string same = dir / "same.png", link = dir / "link.heic";
  write_source(same, Format::png, fx::pattern(64, 48, 4));
  const Bytes before = fx::read_file(same);
  ASSERT_EQ(symlink(same.c_str(), link.c_str()), 0);
  for (const std::string &out : {same, link}) {
    EXPECT_EQ(vardel_from_image(same.c_str(), out.c_str(), 80), 0);
    EXPECT_EQ(std::string(vardel_last_error()),
              "Failed writing HEIF file '" + out + "' to disk: it is the input file itself");
  }
  EXPECT_TRUE(fx::read_file(same) == before);
  EXPECT_EQ(fx::temporaries(dir.path()), "");

  // A longer file in the way is replaced, not overwritten in place; and a
  // success clears the message of an earlier failure.
  const std::string in = dir / "src.png", out = dir / "out.heic";
  write_source(in, Format::png, fx::pattern(64, 48, 3));
  fx::write_file(out, Bytes(1 << 20, 0xAB));
  EXPECT_EQ(vardel_from_image(nullptr, out.c_str(), 80), 0);
  ASSERT_EQ(vardel_from_image(in.c_str(), out.c_str(), 80), 1) << vardel_last_error();
  EXPECT_STREQ(vardel_last_error(), "");
  EXPECT_LT(fx::read_file(out).size(), 1u << 20);
  EXPECT_EQ(fx::libheif_decode(out).width, 64);
}

}  // namespace
