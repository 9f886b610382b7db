// SPDX-License-Identifier: MIT
// photo_test.cpp: vardel_convert and vardel_encode: the EXIF, XMP and ICC
// blocks that come out, read back by an independent reader; pixels against
// libheif's own decodes; depth; orientation on the way in; options, errors
// and the per-thread messages.
#include <gtest/gtest.h>
#include <zlib.h>
#include <libheif/heif.h>
#include <stb/stb_image.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/messages.h"
#include "fixtures.h"
#include "meta/jpeg_segments.h"
#include "meta/orientation.h"
#include "meta/png_chunks.h"
#include "vardel.h"

namespace {

using fx::Bytes;
using fx::Image;

// ---------------------------------------------------------------------------
// Fixtures: HEIC files with metadata blocks and colour, through libheif.

struct PhotoRecipe {
  int width = 64, height = 48;
  Bytes exif_tiff;           // stored behind a 4-byte offset of 0
  std::string xmp;           // heif_context_add_XMP_metadata
  bool icc_set = false;      // heif_image_set_raw_color_profile("prof")
  Bytes icc;
  // The nclx colr box every file holds: these primaries and transfer, or
  // with primaries 0 libheif's default (unspecified) description.
  int nclx_primaries = 0;
  int nclx_transfer = 13;
};

void write_photo_heic(const std::string &path, const PhotoRecipe &recipe) {
  fx::HeicRecipe heic;
  heic.width = recipe.width;
  heic.height = recipe.height;
  heic.seed = 5;
  if (!recipe.exif_tiff.empty()) heic.exif_blocks = {tk::heif_exif_item(recipe.exif_tiff)};
  heic.xmp = recipe.xmp;
  if (recipe.icc_set) heic.icc = recipe.icc;
  heic.nclx = fx::HeicRecipe::Nclx{};
  if (recipe.nclx_primaries != 0)
    heic.nclx = fx::HeicRecipe::Nclx{recipe.nclx_primaries, recipe.nclx_transfer,
                                   heif_matrix_coefficients_ITU_R_BT_601_6};
  ASSERT_TRUE(fx::write_heic(path, heic));
}

std::string xmp_packet(int orientation, size_t padding = 0) {
  return "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
         "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
         "xmlns:tiff='http://ns.adobe.com/tiff/1.0/' tiff:Orientation='" +
         std::to_string(orientation) + "' tiff:Make='Vardel'/></rdf:RDF></x:xmpmeta>" +
         std::string(padding, ' ') + "<?xpacket end='w'?>";
}

Bytes bytes_of(const std::string &s) { return Bytes(s.begin(), s.end()); }

Bytes upright(Bytes tiff) {
  if (exif_orientation(tiff) != 0) EXPECT_TRUE(set_exif_orientation(tiff, 1));
  return tiff;
}

// A profile of 'n' bytes that opens as one: only its bytes matter here.
Bytes icc_bytes(size_t n) { return tk::icc_profile(n); }

// 'n' bytes of noise where a profile would be.
Bytes noise(size_t n) {
  Bytes icc(n);
  for (size_t i = 0; i < n; ++i) icc[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  return icc;
}

// ---------------------------------------------------------------------------
// The independent reader: exiftool where installed, else the library's walks.

bool have_exiftool() {
  static const bool have = system("exiftool -ver >/dev/null 2>&1") == 0;
  return have;
}

Bytes run(const std::string &command) {
  Bytes out;
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
  pclose(p);
  return out;
}

// The blocks a reader finds in a JPEG or PNG file.
Metadata blocks_in(const std::string &path) {
  Metadata m;
  if (have_exiftool()) {
    const std::string q = " '" + path + "' 2>/dev/null";
    m.exif = run("exiftool -b -EXIF" + q);
    m.xmp = run("exiftool -b -XMP" + q);
    m.icc = run("exiftool -b -ICC_Profile" + q);
    return m;
  }
  const Bytes file = fx::read_file(path);
  if (!read_jpeg_metadata(file.data(), file.size(), &m)) read_png_metadata(file.data(), file.size(), &m);
  return m;
}

vardel_convert_options convert_options(unsigned keep = VARDEL_KEEP_ALL) {
  vardel_convert_options o;
  vardel_convert_options_init(&o);
  o.keep = keep;
  return o;
}

int convert(const std::string &in, const std::string &out, const vardel_convert_options *o = nullptr) {
  return vardel_convert(in.c_str(), out.c_str(), o);
}

double mean_diff(const Image &a, const Image &b) {
  if (a.width != b.width || a.height != b.height || a.channels != b.channels) return 1e9;
  double sum = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) sum += std::abs(int(a.pixels[i]) - int(b.pixels[i]));
  return sum / double(a.pixels.size());
}

// ---------------------------------------------------------------------------

TEST(PhotoConvert, BlocksComeOutAsStoredWithOrientationOne) {
  fx::TempDir dir;
  tk::CameraFields camera;
  camera.orientation = 6;
  struct Case {
    const char *name;
    PhotoRecipe recipe;
    Bytes icc;  // expected
  };
  PhotoRecipe full;
  full.exif_tiff = tk::camera_tiff(false, camera);
  full.xmp = xmp_packet(6);
  full.icc_set = true;
  full.icc = icc_bytes(3000);
  PhotoRecipe big_endian = full;
  big_endian.exif_tiff = tk::camera_tiff(true, camera);
  big_endian.icc_set = false;
  PhotoRecipe both = full;  // a prof and an nclx colr box: the profile wins
  both.nclx_primaries = 9;
  PhotoRecipe srgb;  // nclx sRGB needs no profile
  srgb.nclx_primaries = 1;
  const std::vector<Case> cases = {
      {"exif, xmp, prof", full, full.icc},
      {"big-endian exif, no colour", big_endian, {}},
      {"prof and nclx", both, full.icc},
      {"nclx sRGB", srgb, {}},
  };
  for (const Case &c : cases) {
    const std::string heic = dir / "in.heic";
    write_photo_heic(heic, c.recipe);
    for (const char *ext : {".jpg", ".png"}) {
      SCOPED_TRACE(std::string(c.name) + ext);
      const std::string out = dir / (std::string("out") + ext);
      ASSERT_EQ(convert(heic, out), 1) << vardel_thread_error();
      EXPECT_STREQ(vardel_thread_error(), "");
      const Metadata got = blocks_in(out);
      EXPECT_EQ(got.exif, upright(c.recipe.exif_tiff));
      if (!c.recipe.exif_tiff.empty()) {
        EXPECT_EQ(exif_orientation(got.exif), 1);
      }
      EXPECT_EQ(got.xmp, bytes_of(c.recipe.xmp.empty() ? "" : xmp_packet(1)));
      EXPECT_EQ(got.icc, c.icc);
    }
  }
}

// What an output cannot carry is named: other top-level images, depth
// maps and auxiliary images, and all metadata in a BMP.
TEST(PhotoConvert, WhatTheOutputCannotCarryIsNamed) {
  fx::TempDir dir;
  fx::HeicRecipe burst;
  burst.extra_top_level_images = 2;
  ASSERT_TRUE(fx::write_heic(dir / "burst.heic", burst));
  fx::HeicRecipe pair = burst;
  pair.extra_top_level_images = 1;
  ASSERT_TRUE(fx::write_heic(dir / "pair.heic", pair));
  PhotoRecipe described;
  described.exif_tiff = tk::camera_tiff(false);
  write_photo_heic(dir / "exif.heic", described);
  vardel_convert_options stripped;
  vardel_convert_options_init(&stripped);
  stripped.keep = 0;
  const struct {
    std::string in, out;
    const vardel_convert_options *options;
    const char *warning;
  } cases[] = {
      {"burst.heic", "b.jpg", nullptr, "the file holds 2 more images: only the primary image is written"},
      {"pair.heic", "p.png", nullptr, "the file holds 1 more image: only the primary image is written"},
      {"exif.heic", "e.bmp", nullptr,
       "a BMP carries no metadata: the EXIF data, XMP and colour profile were left out"},
      {"exif.heic", "e2.bmp", &stripped, ""},  // nothing kept: nothing left out
      {"exif.heic", "e.jpg", nullptr, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in + " to " + c.out);
    ASSERT_EQ(convert(dir / c.in, dir / c.out, c.options), 1) << vardel_thread_error();
    EXPECT_STREQ(vardel_thread_warning(), c.warning);
  }
  // A phone photo with a depth map and an HDR gain map.
  const std::string corpus = fx::corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "../shared/corpus is not present";
  ASSERT_EQ(convert(corpus + "/heic/pug.heic", dir / "pug.jpg"), 1) << vardel_thread_error();
  EXPECT_STREQ(vardel_thread_warning(),
               "the depth map was left out; the auxiliary image "
               "urn:com:apple:photo:2020:aux:hdrgainmap was left out");
  // An image sequence beside the still image, from a path and from memory.
  const std::string candle = corpus + "/heic/candle_animation.heic";
  const char *sequence = "the file also holds a sequence of 120 frames: only the still image is written";
  ASSERT_EQ(convert(candle, dir / "candle.jpg"), 1) << vardel_thread_error();
  EXPECT_STREQ(vardel_thread_warning(), sequence);
  const Bytes bytes = fx::read_file(candle);
  vardel_convert_options png;
  vardel_convert_options_init(&png);
  png.format = VARDEL_FORMAT_PNG;
  ASSERT_EQ(vardel_convert_memory(bytes.data(), bytes.size(), [](void *, const void *, size_t) { return 1; },
                                  nullptr, &png),
            1)
      << vardel_thread_error();
  EXPECT_STREQ(vardel_thread_warning(), sequence);
}

TEST(PhotoConvert, HostileBlocks) {
  fx::TempDir dir;
  // An EXIF block larger than one APP1 segment, made of one field: PNG only.
  const Bytes huge_exif =
      fx::Block(false).layout({tk::ascii_entry(270, std::string(70000, 'd'))}).bytes();
  const std::string truncated_xmp = xmp_packet(1).substr(0, 90);
  struct Case {
    const char *name;
    PhotoRecipe recipe;
    bool exif_in_jpeg;
    bool icc_carried = true;  // else left out, with the warning
  };
  PhotoRecipe huge;
  huge.exif_tiff = huge_exif;
  PhotoRecipe cut;
  cut.xmp = truncated_xmp;
  std::vector<Case> cases = {{"EXIF past an APP1 segment", huge, false}, {"truncated XMP", cut, true}};
  const auto with_icc = [](const Bytes &icc) {
    PhotoRecipe s;
    s.icc_set = true;
    s.icc = icc;
    return s;
  };
  // A profile that JPEG spreads over 161 segments; a stored profile of no
  // bytes (nothing to carry or to warn of); noise where a profile would be,
  // of one byte, of 10 MB, and behind a profile's first bytes.
  Bytes posing = icc_bytes(4000);
  for (size_t i = 40; i < posing.size(); ++i) posing[i] = static_cast<uint8_t>(i * 31);
  cases.push_back({"ICC of 10 MB", with_icc(icc_bytes(size_t{10} << 20)), true});
  cases.push_back({"ICC of 0 bytes", with_icc({}), true});
  cases.push_back({"noise of 1 byte", with_icc(noise(1)), true, false});
  cases.push_back({"noise of 10 MB", with_icc(noise(size_t{10} << 20)), true, false});
  cases.push_back({"noise behind a profile's size and class", with_icc(posing), true, false});
  for (const Case &c : cases) {
    const std::string heic = dir / "in.heic";
    write_photo_heic(heic, c.recipe);
    for (const char *ext : {".jpg", ".png"}) {
      SCOPED_TRACE(std::string(c.name) + ext);
      const std::string out = dir / (std::string("out") + ext);
      ASSERT_EQ(convert(heic, out), 1) << vardel_thread_error();
      EXPECT_EQ(fx::libheif_decode(heic).width, fx::stb_read(out).width);
      // The raw reader: exiftool will not hand over a profile it cannot parse.
      Metadata got;
      const Bytes file = fx::read_file(out);
      if (!read_jpeg_metadata(file.data(), file.size(), &got)) read_png_metadata(file.data(), file.size(), &got);
      const bool jpeg = std::string(ext) == ".jpg";
      EXPECT_EQ(got.exif, (jpeg && !c.exif_in_jpeg) ? Bytes{} : c.recipe.exif_tiff);
      EXPECT_EQ(got.xmp, bytes_of(c.recipe.xmp));
      EXPECT_EQ(got.icc, c.icc_carried ? c.recipe.icc : Bytes{});
      // EXIF that no JPEG segment holds is left out with a word, as a bad
      // profile is.
      const char *warning = !c.icc_carried ? "the colour profile is not a valid ICC profile and was left out"
                            : jpeg && !c.exif_in_jpeg
                                ? "the EXIF data was left out: it is larger than a JPEG segment holds, "
                                  "even without its maker note and thumbnail"
                                : "";
      EXPECT_STREQ(vardel_thread_warning(), warning);
    }
  }
}

TEST(PhotoConvert, KeepFlagsChooseTheBlocks) {
  fx::TempDir dir;
  PhotoRecipe recipe;
  recipe.exif_tiff = tk::camera_tiff(false);
  recipe.xmp = xmp_packet(1);
  recipe.icc_set = true;
  recipe.icc = icc_bytes(700);
  const std::string heic = dir / "in.heic";
  write_photo_heic(heic, recipe);
  for (const unsigned keep : {0u, VARDEL_KEEP_EXIF, VARDEL_KEEP_XMP, VARDEL_KEEP_ICC,
                              VARDEL_KEEP_EXIF | VARDEL_KEEP_ICC, VARDEL_KEEP_ALL}) {
    for (const char *ext : {".jpg", ".png"}) {
      SCOPED_TRACE(std::to_string(keep) + ext);
      const std::string out = dir / (std::string("out") + ext);
      const vardel_convert_options o = convert_options(keep);
      ASSERT_EQ(convert(heic, out, &o), 1) << vardel_thread_error();
      const Metadata got = blocks_in(out);
      EXPECT_EQ(!got.exif.empty(), (keep & VARDEL_KEEP_EXIF) != 0);
      EXPECT_EQ(!got.xmp.empty(), (keep & VARDEL_KEEP_XMP) != 0);
      EXPECT_EQ(!got.icc.empty(), (keep & VARDEL_KEEP_ICC) != 0);
    }
  }
}

TEST(PhotoConvert, PixelsMatchTheOldCallsAndLibheif) {
  fx::TempDir dir;
  for (const bool alpha : {false, true}) {
    SCOPED_TRACE(alpha ? "RGBA" : "RGB");
    fx::HeicRecipe recipe;
    recipe.width = 61;  // an odd width gives libheif's rows padding
    recipe.height = 37;
    recipe.alpha = alpha;
    const std::string heic = dir / "in.heic";
    ASSERT_TRUE(fx::write_heic(heic, recipe));
    ASSERT_EQ(vardel_to_png(heic.c_str(), (dir / "old.png").c_str()), 1);
    ASSERT_EQ(convert(heic, dir / "new.png"), 1) << vardel_thread_error();
    const Image old_png = fx::stb_read(dir / "old.png");
    const Image new_png = fx::stb_read(dir / "new.png");
    EXPECT_EQ(new_png.channels, alpha ? 4 : 3);
    EXPECT_EQ(new_png.pixels, old_png.pixels);

    ASSERT_EQ(convert(heic, dir / "new.bmp"), 1) << vardel_thread_error();
    EXPECT_EQ(fx::stb_read(dir / "new.bmp").pixels, old_png.pixels);

    ASSERT_EQ(convert(heic, dir / "new.jpg"), 1) << vardel_thread_error();
    const Image jpeg = fx::stb_read(dir / "new.jpg");
    ASSERT_EQ(jpeg.channels, 3);
    Image rgb = fx::libheif_decode(heic);
    if (alpha) {  // JPEG leaves alpha out
      Bytes three;
      for (size_t i = 0; i < rgb.pixels.size(); i += 4) three.insert(three.end(), &rgb.pixels[i], &rgb.pixels[i + 3]);
      rgb.pixels = three;
      rgb.channels = 3;
    }
    // No further from libheif's decode than the old JPEG call at the same quality.
    ASSERT_EQ(vardel_to_jpg(heic.c_str(), (dir / "old.jpg").c_str(), 90), 1);
    EXPECT_LE(mean_diff(jpeg, rgb), mean_diff(fx::stb_read(dir / "old.jpg"), rgb) + 1.0);
  }
}

// libheif's own 16-bit decode, stretched to 16 bits.
std::vector<uint16_t> wide_reference(const std::string &path, int *channels) {
  std::vector<uint16_t> out;
  tk::HeifContext ctx;
  if (heif_context_read_from_file(ctx.p, path.c_str(), nullptr).code != heif_error_Ok) return out;
  tk::HeifHandle h;
  heif_context_get_primary_image_handle(ctx.p, &h.p);
  const bool alpha = heif_image_handle_has_alpha_channel(h.p) != 0;
  *channels = alpha ? 4 : 3;
  tk::HeifImage img;
  if (heif_decode_image(h.p, &img.p, heif_colorspace_RGB,
                        alpha ? heif_chroma_interleaved_RRGGBBAA_BE : heif_chroma_interleaved_RRGGBB_BE,
                        nullptr).code != heif_error_Ok)
    return out;
  int stride = 0;
  const uint8_t *p = heif_image_get_plane_readonly(img.p, heif_channel_interleaved, &stride);
  const int bits = heif_image_get_bits_per_pixel_range(img.p, heif_channel_interleaved);
  const uint32_t max = (1u << bits) - 1;
  const int w = heif_image_get_primary_width(img.p), hh = heif_image_get_primary_height(img.p);
  for (int y = 0; y < hh; ++y)
    for (int i = 0; i < w * *channels; ++i) {
      const uint32_t v = (uint32_t(p[y * stride + 2 * i]) << 8) | p[y * stride + 2 * i + 1];
      out.push_back(static_cast<uint16_t>((v * 65535 + max / 2) / max));
    }
  return out;
}

TEST(PhotoConvert, TenBitFilesGiveSixteenBitPng) {
  const std::string corpus = fx::corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "../shared/corpus is not present";
  fx::TempDir dir;
  for (const char *name : {"RGB_10__29x100.heif", "RGBA_10__29x100.heif"}) {
    SCOPED_TRACE(name);
    const std::string heic = corpus + "/heic/" + name;
    int channels = 0;
    const std::vector<uint16_t> want = wide_reference(heic, &channels);
    ASSERT_FALSE(want.empty());
    const std::string out = dir / "wide.png";
    ASSERT_EQ(convert(heic, out), 1) << vardel_thread_error();
    EXPECT_EQ(fx::head(out, 25).substr(24, 1), std::string(1, '\x10')) << "bit depth in IHDR";
    int w = 0, h = 0, c = 0;
    stbi_us *got = stbi_load_16(out.c_str(), &w, &h, &c, 0);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(c, channels);
    EXPECT_EQ(std::vector<uint16_t>(got, got + size_t(w) * h * c), want);
    stbi_image_free(got);

    // depth 8, and JPEG, give 8 bits
    vardel_convert_options o = convert_options();
    o.depth = 8;
    ASSERT_EQ(convert(heic, out, &o), 1) << vardel_thread_error();
    EXPECT_EQ(fx::head(out, 25).substr(24, 1), std::string(1, '\x08'));
    EXPECT_EQ(fx::stb_read(out).pixels, fx::libheif_decode(heic).pixels);
  }
}

// A deep HEIC made here: samples of 'bits' bits across their whole range.
bool write_deep_heic(const std::string &path, int w, int h, int bits, bool alpha) {
  Image deep{w, h, alpha ? 4 : 3, {}, bits};
  const uint32_t max = (1u << bits) - 1;
  for (int y = 0; y < h; ++y)
    for (int i = 0; i < w * deep.channels; ++i) {
      const uint32_t v = uint32_t(i * 97 + y * 1231) % (max + 1);
      deep.pixels.push_back(uint8_t(v));
      deep.pixels.push_back(uint8_t(v >> 8));
    }
  fx::HeicRecipe recipe;
  recipe.picture = &deep;
  return fx::write_heic(path, recipe);
}

TEST(PhotoConvert, DeepFilesMadeHereGiveSixteenBitPng) {
  struct Case {
    int bits;
    bool alpha;
    int w, h;
  };
  const Case cases[] = {{10, false, 67, 41}, {10, true, 64, 64}, {12, false, 33, 90}, {12, true, 50, 31}};
  fx::TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits" + (c.alpha ? " with alpha" : ""));
    const std::string heic = dir / "deep.heic", out = dir / "deep.png";
    ASSERT_TRUE(write_deep_heic(heic, c.w, c.h, c.bits, c.alpha));
    int channels = 0;
    const std::vector<uint16_t> want = wide_reference(heic, &channels);
    ASSERT_FALSE(want.empty());
    ASSERT_EQ(convert(heic, out), 1) << vardel_thread_error();
    int w = 0, h = 0, n = 0;
    stbi_us *got = stbi_load_16(out.c_str(), &w, &h, &n, 0);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
    EXPECT_EQ(n, c.alpha ? 4 : 3);
    EXPECT_EQ(std::vector<uint16_t>(got, got + size_t(w) * h * n), want);
    stbi_image_free(got);
  }
}

TEST(PhotoConvert, CorpusBlocksArriveAsStored) {
  const std::string corpus = fx::corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "../shared/corpus is not present";
  fx::TempDir dir;
  for (const char *name : {"L_exif_xmp_iptc.heic", "L_xmp.heif", "pug.heic", "arrow.heic"}) {
    SCOPED_TRACE(name);
    const std::string heic = corpus + "/heic/" + name;
    // What the file holds, read straight through libheif.
    tk::HeifContext ctx;
    ASSERT_EQ(heif_context_read_from_file(ctx.p, heic.c_str(), nullptr).code, heif_error_Ok);
    tk::HeifHandle h;
    ASSERT_EQ(heif_context_get_primary_image_handle(ctx.p, &h.p).code, heif_error_Ok);
    Bytes exif, xmp, icc;
    heif_item_id ids[16];
    const int n = heif_image_handle_get_list_of_metadata_block_IDs(h.p, nullptr, ids, 16);
    for (int i = 0; i < n; ++i) {
      Bytes b(heif_image_handle_get_metadata_size(h.p, ids[i]));
      heif_image_handle_get_metadata(h.p, ids[i], b.data());
      const std::string type = heif_image_handle_get_metadata_type(h.p, ids[i]);
      if (type == "Exif" && exif.empty()) {
        ASSERT_TRUE(exif_block_to_tiff(b.data(), b.size(), &exif));
      }
      if (type == "mime" && xmp.empty() &&
          std::string(heif_image_handle_get_metadata_content_type(h.p, ids[i])) == "application/rdf+xml") {
        xmp = b;
        while (!xmp.empty() && xmp.back() == 0) xmp.pop_back();
        set_xmp_orientation_one(xmp);
      }
    }
    const auto type = heif_image_handle_get_color_profile_type(h.p);
    if (type == heif_color_profile_type_prof || type == heif_color_profile_type_rICC) {
      icc.resize(heif_image_handle_get_raw_color_profile_size(h.p));
      heif_image_handle_get_raw_color_profile(h.p, icc.data());
    }
    for (const char *ext : {".png", ".jpg"}) {
      SCOPED_TRACE(ext);
      const std::string out = dir / (std::string("out") + ext);
      ASSERT_EQ(convert(heic, out), 1) << vardel_thread_error();
      const Metadata got = blocks_in(out);
      if (std::string(ext) == ".png" || exif.size() <= 65527) {
        EXPECT_EQ(got.exif, upright(exif));
      }
      EXPECT_EQ(got.xmp, xmp);
      if (!icc.empty()) {
        EXPECT_EQ(got.icc, icc);
      }
      if (exif_orientation(exif) != 0) {
        EXPECT_EQ(run("exiftool -s3 -n -Orientation '" + out + "' 2>/dev/null"),
                  have_exiftool() ? bytes_of("1\n") : Bytes{});
      }
    }
  }
}

TEST(PhotoConvert, OptionsAndErrors) {
  fx::TempDir dir;
  const std::string heic = dir / "in.heic";
  PhotoRecipe recipe;
  recipe.exif_tiff = tk::camera_tiff(false);
  write_photo_heic(heic, recipe);
  // An older caller's struct ends before 'keep': the rest takes its defaults,
  // whatever lies beyond.
  vardel_convert_options old = convert_options(0);
  old.struct_size = offsetof(vardel_convert_options, keep);
  old.depth = 99;
  ASSERT_EQ(convert(heic, dir / "old.png", &old), 1) << vardel_thread_error();
  EXPECT_FALSE(blocks_in(dir / "old.png").exif.empty());
  ASSERT_EQ(convert(heic, dir / "null.jpg", nullptr), 1);
  EXPECT_EQ(fx::head(dir / "null.jpg", 2), "\xFF\xD8");
  vardel_convert_options named = convert_options();
  named.format = VARDEL_FORMAT_PNG;
  ASSERT_EQ(convert(heic, dir / "named.bin", &named), 1);
  EXPECT_EQ(fx::head(dir / "named.bin", 4), "\x89PNG");

  vardel_convert_options bad_format = convert_options(), bad_depth = convert_options();
  bad_format.format = VARDEL_FORMAT_RAW + 1;
  bad_depth.depth = 12;
  const std::string missing = dir / "missing.heic";
  const std::string odd = dir / "out.tiff";
  struct Case {
    const char *name;
    const char *in, *out;
    const vardel_convert_options *options;
    std::string message;
  };
  const std::string invalid = "Invalid arguments to vardel_convert";
  const std::vector<Case> cases = {
      {"no input", nullptr, "x.png", nullptr, invalid},
      {"no output", heic.c_str(), nullptr, nullptr, invalid},
      {"format code", heic.c_str(), "x.png", &bad_format, invalid},
      {"depth", heic.c_str(), "x.png", &bad_depth, invalid},
      {"extension", heic.c_str(), odd.c_str(), nullptr,
       "Unknown output format for '" + odd + "' (use .jpg, .jpeg, .png or .bmp, or name the format)"},
      {"missing input", missing.c_str(), "x.png", nullptr, "Failed to read HEIC file '" + missing + "': "},
      {"directory as input", dir.path().c_str(), "x.png", nullptr,
       "Failed to read HEIC file '" + dir.path() + "': not a regular file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    set_error("stale");
    EXPECT_EQ(vardel_convert(c.in, c.out, c.options), 0);
    EXPECT_EQ(std::string(vardel_thread_error()).substr(0, c.message.size()), c.message);
    EXPECT_STREQ(vardel_last_error(), "stale") << "the process-wide slot is never touched";
  }
  for (const char *ext : {".png", ".jpg", ".bmp"}) {
    const std::string out = dir / ("no/out" + std::string(ext));
    EXPECT_EQ(convert(heic, out), 0);
    const std::string name = ext == std::string(".png") ? "PNG" : ext == std::string(".jpg") ? "JPEG" : "BMP";
    EXPECT_EQ(std::string(vardel_thread_error()),
              "Failed writing " + name + " output file '" + out + "': No such file or directory");
  }
  // A device is written into only when the caller allows it; one that
  // takes no bytes then fails at a write or at the close.
  EXPECT_EQ(convert(heic, "/dev/full", &named), 0);
  EXPECT_STREQ(vardel_thread_error(),
               "Failed writing PNG output file '/dev/full': it is not a regular file (see VARDEL_WRITE_SPECIAL)");
  vardel_convert_options special = named;
  special.replace = VARDEL_REPLACE_FILE | VARDEL_WRITE_SPECIAL;
  EXPECT_EQ(convert(heic, "/dev/full", &special), 0);
  EXPECT_STREQ(vardel_thread_error(), "Failed writing PNG output file '/dev/full': No space left on device");
  EXPECT_EQ(convert(heic, dir / "ok.png"), 1);
  EXPECT_STREQ(vardel_thread_error(), "");
}

TEST(PhotoThreads, EachThreadSeesItsOwnMessage) {
  fx::TempDir dir;
  const std::string heic = dir / "in.heic";
  ASSERT_TRUE(fx::write_heic(heic, fx::HeicRecipe{}));
  constexpr int kThreads = 8;
  std::array<std::string, kThreads> seen, expected;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    const std::string missing = dir / ("missing" + std::to_string(t) + ".heic");
    expected[t] = t % 2 == 0 ? "" : "Failed to read HEIC file '" + missing + "'";
    threads.emplace_back([&, t, missing] {
      for (int round = 0; round < 5; ++round) {
        const std::string out = dir / ("out" + std::to_string(t) + ".png");
        const int ok = t % 2 == 0 ? vardel_convert(heic.c_str(), out.c_str(), nullptr)
                                  : vardel_convert(missing.c_str(), out.c_str(), nullptr);
        const std::string message = vardel_thread_error();
        if (ok != (t % 2 == 0) || message.substr(0, expected[t].size()) != expected[t] ||
            (t % 2 == 0 && !message.empty()))
          seen[t] = message;
      }
    });
  }
  for (std::thread &th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], "") << "thread " << t;
}

// ---------------------------------------------------------------------------
// Orientation on the way in.

// What a viewer shows of 'src' under EXIF orientation 'o'.
Image oriented(const Image &src, int o) {
  const int w = src.width, h = src.height, c = src.channels;
  const bool turn = o >= 5;
  Image d;
  d.width = turn ? h : w;
  d.height = turn ? w : h;
  d.channels = c;
  d.pixels.resize(src.pixels.size());
  for (int y = 0; y < d.height; ++y)
    for (int x = 0; x < d.width; ++x) {
      int sx = x, sy = y;
      switch (o) {
        case 2: sx = w - 1 - x; break;
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;
        case 4: sy = h - 1 - y; break;
        case 5: sx = y; sy = x; break;
        case 6: sx = y; sy = h - 1 - x; break;
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;
        case 8: sx = w - 1 - y; sy = x; break;
        default: break;
      }
      memcpy(&d.pixels[(size_t(y) * d.width + x) * c], &src.pixels[(size_t(sy) * w + sx) * c], c);
    }
  return d;
}

// A picture with a bright corner and a dark one, so every turn and mirror shows.
Image corner_picture() {
  Image img;
  img.width = 64;
  img.height = 40;
  img.channels = 3;
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) {
      img.pixels.push_back(static_cast<uint8_t>(x * 4));
      img.pixels.push_back(static_cast<uint8_t>(y * 6));
      img.pixels.push_back(static_cast<uint8_t>(x < 16 && y < 10 ? 255 : 40));
    }
  return img;
}

std::vector<uint8_t> carried_exif(const std::string &heif) {
  tk::HeifContext ctx;
  tk::HeifHandle h;
  Bytes tiff;
  if (heif_context_read_from_file(ctx.p, heif.c_str(), nullptr).code != heif_error_Ok ||
      heif_context_get_primary_image_handle(ctx.p, &h.p).code != heif_error_Ok)
    return tiff;
  heif_item_id id;
  if (heif_image_handle_get_list_of_metadata_block_IDs(h.p, "Exif", &id, 1) != 1) return tiff;
  Bytes b(heif_image_handle_get_metadata_size(h.p, id));
  heif_image_handle_get_metadata(h.p, id, b.data());
  exif_block_to_tiff(b.data(), b.size(), &tiff);
  return tiff;
}

TEST(PhotoEncode, EveryOrientationIsShownUpright) {
  fx::TempDir dir;
  const Image picture = corner_picture();
  const Bytes plain = tk::source_image(picture, fx::SourceFormat::jpeg, 95);
  ASSERT_FALSE(plain.empty());
  const Image decoded_source = fx::stb_read([&] {
    fx::write_file(dir / "plain.jpg", plain);
    return dir / "plain.jpg";
  }());
  const std::vector<std::pair<const char *, std::function<int(const std::string &, const std::string &)>>> calls = {
      {"vardel_from_image", [](const std::string &in, const std::string &out) {
         return vardel_from_image(in.c_str(), out.c_str(), 90);
       }},
      {"vardel_encode", [](const std::string &in, const std::string &out) {
         vardel_encode_options o;
         vardel_encode_options_init(&o);
         o.quality = 90;
         return vardel_encode(in.c_str(), out.c_str(), &o);
       }},
  };
  for (int o = 1; o <= 8; ++o) {
    tk::CameraFields fields;
    fields.orientation = static_cast<uint16_t>(o);
    const Bytes tiff = tk::camera_tiff(o % 2 == 0, fields);
    const std::string in = dir / "in.jpg";
    fx::write_file(in, tk::jpeg_with({tk::exif_app1(tiff)}, plain));
    for (const auto &call : calls) {
      SCOPED_TRACE(std::string(call.first) + " orientation " + std::to_string(o));
      const std::string out = dir / "out.heic";
      ASSERT_EQ(call.second(in, out), 1) << vardel_last_error() << vardel_thread_error();
      const Image shown = fx::libheif_decode(out);
      const double right = mean_diff(shown, oriented(decoded_source, o));
      EXPECT_LT(right, 4.0);
      for (int other = 1; other <= 8; ++other)
        if (other != o) EXPECT_GT(mean_diff(shown, oriented(decoded_source, other)), right + 5) << other;
      const Bytes carried = carried_exif(out);
      EXPECT_EQ(exif_orientation(carried), 1);
      EXPECT_EQ(carried, upright(tiff));
    }
  }
}

// A PNG's eXIf chunk states the orientation as a JPEG's EXIF does: it
// becomes the HEIF file's rotation and mirror, the carried EXIF saying 1.
TEST(PhotoEncode, APngsOrientationIsShownUpright) {
  fx::TempDir dir;
  const Image picture = corner_picture();
  const Bytes png = tk::source_image(picture, fx::SourceFormat::png);
  ASSERT_FALSE(png.empty());
  const auto chunk = [](const char *type, const Bytes &data) {
    Bytes td(type, type + 4);
    td.insert(td.end(), data.begin(), data.end());
    const uint32_t crc = static_cast<uint32_t>(crc32(0, td.data(), static_cast<uInt>(td.size())));
    Bytes c = {uint8_t(data.size() >> 24), uint8_t(data.size() >> 16), uint8_t(data.size() >> 8),
               uint8_t(data.size())};
    c.insert(c.end(), td.begin(), td.end());
    for (int shift = 24; shift >= 0; shift -= 8) c.push_back(static_cast<uint8_t>(crc >> shift));
    return c;
  };
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE("orientation " + std::to_string(o));
    tk::CameraFields fields;
    fields.orientation = static_cast<uint16_t>(o);
    const Bytes tiff = tk::camera_tiff(o % 2 == 0, fields);
    Bytes with_exif(png.begin(), png.end() - 12);  // all but IEND
    const Bytes exif = chunk("eXIf", tiff);
    with_exif.insert(with_exif.end(), exif.begin(), exif.end());
    with_exif.insert(with_exif.end(), png.end() - 12, png.end());
    const std::string in = dir / "in.png", out = dir / "out.heic";
    fx::write_file(in, with_exif);
    ASSERT_EQ(vardel_encode(in.c_str(), out.c_str(), nullptr), 1) << vardel_thread_error();
    const Image shown = fx::libheif_decode(out);
    const double right = mean_diff(shown, oriented(picture, o));
    EXPECT_LT(right, 4.0);
    for (int other = 1; other <= 8; ++other)
      if (other != o) EXPECT_GT(mean_diff(shown, oriented(picture, other)), right + 5) << other;
    EXPECT_EQ(carried_exif(out), upright(tiff));
  }
}

TEST(PhotoEncode, SourceBlocksAreCarried) {
  fx::TempDir dir;
  // A JPEG source with EXIF, XMP and ICC, made by the library itself.
  PhotoRecipe recipe;
  recipe.exif_tiff = tk::camera_tiff(false);
  recipe.xmp = xmp_packet(1);
  recipe.icc_set = true;
  recipe.icc = icc_bytes(5000);
  write_photo_heic(dir / "in.heic", recipe);
  for (const char *ext : {".jpg", ".png"}) {
    const std::string source = dir / (std::string("src") + ext);
    ASSERT_EQ(convert(dir / "in.heic", source), 1);
    for (const unsigned keep : {0u, VARDEL_KEEP_EXIF, VARDEL_KEEP_XMP, VARDEL_KEEP_ICC, VARDEL_KEEP_ALL}) {
      SCOPED_TRACE(std::string(ext) + " keep " + std::to_string(keep));
      vardel_encode_options o;
      vardel_encode_options_init(&o);
      o.keep = keep;
      const std::string out = dir / "out.heic";
      ASSERT_EQ(vardel_encode(source.c_str(), out.c_str(), &o), 1) << vardel_thread_error();
      const std::string back = dir / "back.png";
      ASSERT_EQ(convert(out, back), 1);
      const Metadata got = blocks_in(back);
      EXPECT_EQ(got.exif, (keep & VARDEL_KEEP_EXIF) ? upright(recipe.exif_tiff) : Bytes{});
      EXPECT_EQ(got.xmp, (keep & VARDEL_KEEP_XMP) ? bytes_of(recipe.xmp) : Bytes{});
      EXPECT_EQ(got.icc, (keep & VARDEL_KEEP_ICC) ? recipe.icc : Bytes{});
    }
  }
}

TEST(PhotoEncode, OptionsAndErrors) {
  fx::TempDir dir;
  const Image big = tk::pattern(200, 170, 3);
  ASSERT_TRUE(fx::write_source(dir / "big.png", big, fx::SourceFormat::png));
  const auto thumbs = [](const std::string &path) {
    tk::HeifContext ctx;
    tk::HeifHandle h;
    heif_context_read_from_file(ctx.p, path.c_str(), nullptr);
    heif_context_get_primary_image_handle(ctx.p, &h.p);
    return heif_image_handle_get_number_of_thumbnails(h.p);
  };
  vardel_encode_options o;
  vardel_encode_options_init(&o);
  o.thumbnail = 0;
  ASSERT_EQ(vardel_encode((dir / "big.png").c_str(), (dir / "a.heic").c_str(), &o), 1);
  EXPECT_EQ(thumbs(dir / "a.heic"), 0);
  ASSERT_EQ(vardel_encode((dir / "big.png").c_str(), (dir / "b.heic").c_str(), nullptr), 1);
  EXPECT_EQ(thumbs(dir / "b.heic"), 1);
  // An older caller knows only struct_size and quality: thumbnail stays on.
  o.struct_size = offsetof(vardel_encode_options, keep);
  ASSERT_EQ(vardel_encode((dir / "big.png").c_str(), (dir / "c.heic").c_str(), &o), 1);
  EXPECT_EQ(thumbs(dir / "c.heic"), 1);
  vardel_encode_options_init(&o);
  o.max_pixels = 199 * 170;
  EXPECT_EQ(vardel_encode((dir / "big.png").c_str(), (dir / "d.heic").c_str(), &o), 0);
  EXPECT_FALSE(fx::exists(dir / "d.heic"));

  const std::string missing = dir / "missing.png";
  set_error("stale");
  EXPECT_EQ(vardel_encode(nullptr, "x.heic", nullptr), 0);
  EXPECT_STREQ(vardel_thread_error(), "Invalid arguments to vardel_encode");
  EXPECT_EQ(vardel_encode(missing.c_str(), (dir / "x.heic").c_str(), nullptr), 0);
  EXPECT_EQ(std::string(vardel_thread_error()), "Failed loading source image '" + missing + "': can't fopen");
  EXPECT_EQ(vardel_encode((dir / "big.png").c_str(), (dir / "no/x.heic").c_str(), nullptr), 0);
  EXPECT_EQ(std::string(vardel_thread_error()),
            "Failed writing HEIF file '" + (dir / "no/x.heic") + "' to disk: No such file or directory");
  EXPECT_STREQ(vardel_last_error(), "stale");
}

}  // namespace
