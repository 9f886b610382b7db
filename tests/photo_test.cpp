// SPDX-License-Identifier: MIT
// photo_test.cpp: vardel_convert and vardel_encode: the EXIF, XMP and ICC
// blocks that come out, read back by an independent reader; pixels against
// libheif's own decodes; depth; orientation on the way in; options, errors
// and the per-thread messages.
#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <stb/stb_image.h>
#include <zlib.h>

#include <algorithm>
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
  // Kept apart from icc so that a stored profile of no bytes differs from no stored profile: the
  // "ICC of 0 bytes" case sets the flag and leaves icc empty.
  bool icc_set = false;      // heif_image_set_raw_color_profile("prof")
  Bytes icc;
  // The nclx colr box every file holds: these primaries and transfer, or
  // with primaries 0 libheif's default (unspecified) description.
  int nclx_primaries = 0;
  // Read only when nclx_primaries is not 0; setting it alone has no effect on the file.
  int nclx_transfer = 13;
};

// Maps the recipe onto fx::HeicRecipe and writes the file. The function returns void because
// ASSERT_TRUE needs that, and a failed assertion leaves this function only: the calling test is
// marked as failed but runs on to its next line.
void write_photo_heic(const std::string &path, const PhotoRecipe &recipe) {
  fx::HeicRecipe heic;
  heic.width = recipe.width;
  heic.height = recipe.height;
  heic.seed = 5;
  // An empty exif_tiff adds no Exif item at all, rather than an item with nothing behind its
  // offset.
  if (!recipe.exif_tiff.empty()) heic.exif_blocks = {tk::heif_exif_item(recipe.exif_tiff)};
  heic.xmp = recipe.xmp;
  if (recipe.icc_set) heic.icc = recipe.icc;
  heic.nclx = fx::HeicRecipe::Nclx{};
  if (recipe.nclx_primaries != 0)
    heic.nclx = fx::HeicRecipe::Nclx{recipe.nclx_primaries, recipe.nclx_transfer,
                                   heif_matrix_coefficients_ITU_R_BT_601_6};
  ASSERT_TRUE(fx::write_heic(path, heic));
}

// The orientation is written as a single digit, so xmp_packet(6) and xmp_packet(1) have the same
// length and differ in one byte. Tests rely on this: they store the packet with 6 and expect
// exactly the packet with 1 after a conversion. The padding goes between the end of the XML and
// the closing trailer.
std::string xmp_packet(int orientation, size_t padding = 0) {
  return "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
         "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
         "xmlns:tiff='http://ns.adobe.com/tiff/1.0/' tiff:Orientation='" +
         std::to_string(orientation) + "' tiff:Make='Vardel'/></rdf:RDF></x:xmpmeta>" +
         std::string(padding, ' ') + "<?xpacket end='w'?>";
}

Bytes bytes_of(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Builds the EXIF expected after a conversion: the same bytes with the orientation set to 1. It
// works on its own copy, so the caller's block keeps the stored value. A block in which
// exif_orientation finds nothing (0) comes back unchanged, and EXPECT_TRUE is used since
// ASSERT_TRUE cannot stand in a function that returns a value.
Bytes upright(Bytes tiff) {
  if (exif_orientation(tiff) != 0) EXPECT_TRUE(set_exif_orientation(tiff, 1));
  return tiff;
}

// A profile of 'n' bytes that opens as one: only its bytes matter here.
Bytes icc_bytes(size_t n) { return tk::icc_profile(n); }

// 'n' bytes of noise where a profile would be.
Bytes noise(size_t n) {
  Bytes icc(n);
  // The second term keeps the bytes from repeating every 256: byte 1 is 7, while byte 257 is 7 + 1
  // = 8. The pattern is the same in each run.
  for (size_t i = 0; i < n; ++i) icc[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  return icc;
}

// ---------------------------------------------------------------------------
// The independent reader: exiftool where installed, else the library's walks.

bool have_exiftool() {
  // The static is set on the first call, so the shell is started once for the whole test program;
  // later calls read the stored answer.
  static const bool have = system("exiftool -ver >/dev/null 2>&1") == 0;
  return have;
}

// Returns what the command writes to standard output, as raw bytes. The exit status is not looked
// at: a command that cannot start, or that prints nothing, gives an empty result, which blocks_in
// takes to mean that the block is absent.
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
    // The quotes keep a path with spaces as one argument, and the redirection keeps the tool's own
    // remarks out of the test log.
    const std::string q = " '" + path + "' 2>/dev/null";
    m.exif = run("exiftool -b -EXIF" + q);
    m.xmp = run("exiftool -b -XMP" + q);
    m.icc = run("exiftool -b -ICC_Profile" + q);
    return m;
  }
  const Bytes file = fx::read_file(path);
  // The JPEG walk goes first and its false result sends the file on to the PNG walk, so the
  // content decides and the extension plays no part.
  if (!read_jpeg_metadata(file.data(), file.size(), &m)) read_png_metadata(file.data(), file.size(), &m);
  return m;
}

// The init call comes before keep is set, so that the fields a test does not name hold the
// library's defaults.
vardel_convert_options convert_options(unsigned keep = VARDEL_KEEP_ALL) {
  vardel_convert_options o;
  vardel_convert_options_init(&o);
  o.keep = keep;
  return o;
}

int convert(const std::string &in, const std::string &out, const vardel_convert_options *o = nullptr) {
  return vardel_convert(in.c_str(), out.c_str(), o);
}

// Mean absolute difference of the 8-bit samples. Images of unlike shape give 1e9, which fails an
// upper bound and passes a lower one; the orientation tests use both, since a 64 x 40 picture
// shown turned is 40 x 64. Two empty images give 0/0, a NaN, with which EXPECT_LT and EXPECT_LE
// fail.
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
  // Copied from full, so the XMP with orientation 6 stays in this case too; what changes is the
  // byte order of the EXIF and the absence of a profile.
  PhotoRecipe big_endian = full;
  big_endian.exif_tiff = tk::camera_tiff(true, camera);
  // The 3000 profile bytes copied from full are still in icc, but with the flag off they are not
  // stored. This is why Case names its expected profile itself instead of taking recipe.icc.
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
      // Must stop the test on failure: the output names are the same for all cases, so after a
      // failed conversion the reads below could find the file of the case before.
      ASSERT_EQ(convert(heic, out), 1) << vardel_thread_error();
      EXPECT_STREQ(vardel_thread_error(), "");
      const Metadata got = blocks_in(out);
      EXPECT_EQ(got.exif, upright(c.recipe.exif_tiff));
      // The sRGB case stores no EXIF, so there is no orientation to find in its output.
      if (!c.recipe.exif_tiff.empty()) {
        EXPECT_EQ(exif_orientation(got.exif), 1);
      }
      // A stored packet has orientation 6 and must come out as the packet with 1, every other byte
      // as it was. Where none was stored, none may appear.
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
  // One extra image instead of two, because the warning words the singular and the plural
  // differently.
  pair.extra_top_level_images = 1;
  ASSERT_TRUE(fx::write_heic(dir / "pair.heic", pair));
  PhotoRecipe described;
  described.exif_tiff = tk::camera_tiff(false);
  write_photo_heic(dir / "exif.heic", described);
  vardel_convert_options stripped;
  vardel_convert_options_init(&stripped);
  // With nothing to keep, a BMP loses nothing the caller asked for, and the warning must stay
  // empty.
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
    // The order of the cases matters a little: e2.bmp follows e.bmp in the same thread, so its
    // empty string also shows that a call without losses clears the warning of the call before.
    EXPECT_STREQ(vardel_thread_warning(), c.warning);
  }
  // A phone photo with a depth map and an HDR gain map.
  const std::string corpus = fx::corpus_dir();
  // The checks above have already run at this point; without the corpus only the remaining part of
  // the test is passed over.
  if (corpus.empty()) GTEST_SKIP() << "../shared/corpus is not present";
  ASSERT_EQ(convert(corpus + "/heic/pug.heic", dir / "pug.png"), 1) << vardel_thread_error();
  EXPECT_STREQ(vardel_thread_warning(),
               "the depth map was left out; the auxiliary image "
               "urn:com:apple:photo:2020:aux:hdrgainmap was left out");
  // A JPEG carries the gain map (Ultra HDR): only the depth map is left out.
  ASSERT_EQ(convert(corpus + "/heic/pug.heic", dir / "pug.jpg"), 1) << vardel_thread_error();
  EXPECT_STREQ(vardel_thread_warning(), "the depth map was left out");
  // An image sequence beside the still image, from a path and from memory.
  const std::string candle = corpus + "/heic/candle_animation.heic";
  const char *sequence = "the file also holds a sequence of 120 frames: only the still image is written";
  ASSERT_EQ(convert(candle, dir / "candle.jpg"), 1) << vardel_thread_error();
  EXPECT_STREQ(vardel_thread_warning(), sequence);
  const Bytes bytes = fx::read_file(candle);
  vardel_convert_options png;
  vardel_convert_options_init(&png);
  // A conversion in memory has no output name whose extension could choose the format, so the
  // options name it.
  png.format = VARDEL_FORMAT_PNG;
  // The callback throws the bytes away and returns 1 to let the writing go on; only the return
  // value and the warning are of interest here.
  ASSERT_EQ(vardel_convert_memory(bytes.data(), bytes.size(), [](void *, const void *, size_t) { return 1; },
                                  nullptr, &png),
            1)
      << vardel_thread_error();
  EXPECT_STREQ(vardel_thread_warning(), sequence);
}

// Odd or broken blocks must not stop a conversion. In each case the call succeeds and the picture
// has its width; the block itself is either carried byte for byte or left out with a warning that
// says so.
TEST(PhotoConvert, HostileBlocks) {
  fx::TempDir dir;
  // An EXIF block larger than one APP1 segment, made of one field: PNG only.
  const Bytes huge_exif =
      fx::Block(false).layout({tk::ascii_entry(270, std::string(70000, 'd'))}).bytes();
  // The cut falls inside the opening rdf:RDF tag, before the orientation attribute. There is
  // nothing to rewrite, so the fragment is expected back unchanged.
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
  // Sets the flag even for empty bytes, which is how the case of a stored but empty profile comes
  // about.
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
  // The first 40 bytes stay those of a good profile and the rest is overwritten. In an ICC header
  // those bytes take in the size, the class and the signature, so a check that went no further
  // would let this one through.
  for (size_t i = 40; i < posing.size(); ++i) posing[i] = static_cast<uint8_t>(i * 31);
  // A JPEG APP2 segment holds at most 65533 bytes, of which 14 go to the ICC marker and its two
  // counters, leaving 65519 for the profile. 10485760 / 65519 is a little more than 160, hence the
  // 161 segments; the counters are one byte each and allow up to 255.
  cases.push_back({"ICC of 10 MB", with_icc(icc_bytes(size_t{10} << 20)), true});
  // icc_carried stays true although no profile comes out: the expected bytes are recipe.icc, which
  // is empty, and the flag here means that no warning is expected.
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
      // The blocks are compared without upright(), as the large one consists of a single field
      // that is not the orientation. Only the JPEG of that case loses its EXIF; the PNG holds all
      // 70000 characters.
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
  // Each flag on its own shows that it brings its block and neither of the other two. The pair
  // shows that flags combine, and 0 and VARDEL_KEEP_ALL are the two ends.
  for (const unsigned keep : {0u, VARDEL_KEEP_EXIF, VARDEL_KEEP_XMP, VARDEL_KEEP_ICC,
                              VARDEL_KEEP_EXIF | VARDEL_KEEP_ICC, VARDEL_KEEP_ALL}) {
    for (const char *ext : {".jpg", ".png"}) {
      SCOPED_TRACE(std::to_string(keep) + ext);
      const std::string out = dir / (std::string("out") + ext);
      const vardel_convert_options o = convert_options(keep);
      ASSERT_EQ(convert(heic, out, &o), 1) << vardel_thread_error();
      const Metadata got = blocks_in(out);
      // Compared as two booleans, so that a block which slips through without its flag fails just
      // like one that is missing.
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
    // PNG is lossless, so the two calls must agree byte for byte and not just closely.
    EXPECT_EQ(new_png.pixels, old_png.pixels);

    ASSERT_EQ(convert(heic, dir / "new.bmp"), 1) << vardel_thread_error();
    // With alpha the old PNG has four bytes a pixel, and the vectors would differ in length if the
    // BMP dropped the fourth channel.
    EXPECT_EQ(fx::stb_read(dir / "new.bmp").pixels, old_png.pixels);

    ASSERT_EQ(convert(heic, dir / "new.jpg"), 1) << vardel_thread_error();
    const Image jpeg = fx::stb_read(dir / "new.jpg");
    ASSERT_EQ(jpeg.channels, 3);
    Image rgb = fx::libheif_decode(heic);
    if (alpha) {  // JPEG leaves alpha out
      Bytes three;
      // Copies bytes i to i + 2 of each RGBA pixel; the end of the range is the alpha byte, which
      // is not copied. mean_diff needs both images to have three channels, or it would return 1e9.
      for (size_t i = 0; i < rgb.pixels.size(); i += 4) three.insert(three.end(), &rgb.pixels[i], &rgb.pixels[i + 3]);
      rgb.pixels = three;
      rgb.channels = 3;
    }
    // No further from libheif's decode than the old JPEG call at the same quality.
    ASSERT_EQ(vardel_to_jpg(heic.c_str(), (dir / "old.jpg").c_str(), 90), 1);
    // Both JPEGs are lossy, so each is measured against libheif's decode rather than against the
    // other. The new one may be at most one level a sample further away on average.
    EXPECT_LE(mean_diff(jpeg, rgb), mean_diff(fx::stb_read(dir / "old.jpg"), rgb) + 1.0);
  }
}

// libheif's own 16-bit decode, stretched to 16 bits.
std::vector<uint16_t> wide_reference(const std::string &path, int *channels) {
  std::vector<uint16_t> out;
  tk::HeifContext ctx;
  // This helper returns a value and so cannot use ASSERT. Any failure gives an empty vector
  // instead, and the callers assert that the result is not empty before they compare.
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
  // The bits in use, not the bits of storage: a 10-bit image is held in 16-bit words but reports
  // 10 here, so max below is 1023.
  const int bits = heif_image_get_bits_per_pixel_range(img.p, heif_channel_interleaved);
  const uint32_t max = (1u << bits) - 1;
  const int w = heif_image_get_primary_width(img.p), hh = heif_image_get_primary_height(img.p);
  // Rows are addressed through the stride, since libheif may pad them; reading the plane as one
  // run of samples would shift every row after the first.
  for (int y = 0; y < hh; ++y)
    for (int i = 0; i < w * *channels; ++i) {
      // The interleaved format asked for above is big-endian, so the high byte of each sample
      // comes first.
      const uint32_t v = (uint32_t(p[y * stride + 2 * i]) << 8) | p[y * stride + 2 * i + 1];
      // Rounds to the nearest value: at 10 bits 0 stays 0, 512 becomes (512 * 65535 + 511) / 1023
      // = 32800 and 1023 becomes 65535. Even with 16-bit samples the product plus the half still
      // fits in 32 bits.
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
    // Byte 24 is the bit depth: 8 bytes of signature, 4 of chunk length, 4 of chunk type, 4 of
    // width and 4 of height come before it. It is checked apart from the pixels because
    // stbi_load_16 widens 8-bit files and returns 16-bit samples for them too.
    EXPECT_EQ(fx::head(out, 25).substr(24, 1), std::string(1, '\x10')) << "bit depth in IHDR";
    int w = 0, h = 0, c = 0;
    stbi_us *got = stbi_load_16(out.c_str(), &w, &h, &c, 0);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(c, channels);
    // The vector copies the samples before they are freed below. Equality is exact: the reference
    // is a decode of the same file, so the loss of the codec is in both.
    EXPECT_EQ(std::vector<uint16_t>(got, got + size_t(w) * h * c), want);
    stbi_image_free(got);

    // depth 8, and JPEG, give 8 bits
    vardel_convert_options o = convert_options();
    o.depth = 8;
    ASSERT_EQ(convert(heic, out, &o), 1) << vardel_thread_error();
    EXPECT_EQ(fx::head(out, 25).substr(24, 1), std::string(1, '\x08'));
    // libheif's 8-bit decode is the reference here, so the reduction from 10 bits has to agree
    // with libheif's own, sample for sample.
    EXPECT_EQ(fx::stb_read(out).pixels, fx::libheif_decode(heic).pixels);
  }
}

// A deep HEIC made here: samples of 'bits' bits across their whole range.
bool write_deep_heic(const std::string &path, int w, int h, int bits, bool alpha) {
  // The bits field says how many bits of each sample are used; the samples themselves take two
  // bytes, low byte first.
  Image deep{w, h, alpha ? 4 : 3, {}, bits};
  const uint32_t max = (1u << bits) - 1;
  for (int y = 0; y < h; ++y)
    for (int i = 0; i < w * deep.channels; ++i) {
      // The modulus keeps v within the depth and makes it wrap often: at 10 bits the first sample
      // of row 1 is 1231 % 1024 = 207. High and low bits both change between neighbours, so a lost
      // or swapped byte would show.
      const uint32_t v = uint32_t(i * 97 + y * 1231) % (max + 1);
      deep.pixels.push_back(uint8_t(v));
      deep.pixels.push_back(uint8_t(v >> 8));
    }
  fx::HeicRecipe recipe;
  // The recipe holds a pointer to the picture, so deep has to live until write_heic has returned.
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
    // The reference is decoded from the file just written, not taken from the samples that went
    // in. Whatever the encoder lost is then the same on both sides, and exact equality can be
    // asked for.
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
    // Asks for at most 16 blocks, the size of ids, and gets back how many were filled in.
    const int n = heif_image_handle_get_list_of_metadata_block_IDs(h.p, nullptr, ids, 16);
    for (int i = 0; i < n; ++i) {
      Bytes b(heif_image_handle_get_metadata_size(h.p, ids[i]));
      heif_image_handle_get_metadata(h.p, ids[i], b.data());
      const std::string type = heif_image_handle_get_metadata_type(h.p, ids[i]);
      // Takes the first Exif block and passes over later ones. exif_block_to_tiff removes the
      // offset in front, so that what is compared is the bare TIFF data.
      if (type == "Exif" && exif.empty()) {
        ASSERT_TRUE(exif_block_to_tiff(b.data(), b.size(), &exif));
      }
      if (type == "mime" && xmp.empty() &&
          std::string(heif_image_handle_get_metadata_content_type(h.p, ids[i])) == "application/rdf+xml") {
        // Brings the stored packet into the form the output should have: zero bytes behind the
        // packet are dropped and the orientation is set to 1.
        xmp = b;
        while (!xmp.empty() && xmp.back() == 0) xmp.pop_back();
        set_xmp_orientation_one(xmp);
      }
    }
    const auto type = heif_image_handle_get_color_profile_type(h.p);
    // An nclx description is not an ICC profile and has no raw bytes to read, so icc stays empty
    // for it.
    if (type == heif_color_profile_type_prof || type == heif_color_profile_type_rICC) {
      icc.resize(heif_image_handle_get_raw_color_profile_size(h.p));
      heif_image_handle_get_raw_color_profile(h.p, icc.data());
    }
    // As stored: the SDR JPEG (an Ultra HDR JPEG adds its own description).
    vardel_convert_options sdr;
    vardel_convert_options_init(&sdr);
    sdr.hdr = 0;
    for (const char *ext : {".png", ".jpg"}) {
      SCOPED_TRACE(ext);
      const std::string out = dir / (std::string("out") + ext);
      ASSERT_EQ(convert(heic, out, &sdr), 1) << vardel_thread_error();
      const Metadata got = blocks_in(out);
      // The length field of a JPEG segment counts itself and ends at 65535, which leaves 65533
      // bytes; the Exif marker takes 6 of them. A block of up to 65527 bytes therefore fits whole,
      // and for a larger one the JPEG is not compared.
      if (std::string(ext) == ".png" || exif.size() <= 65527) {
        EXPECT_EQ(got.exif, upright(exif));
      }
      EXPECT_EQ(got.xmp, xmp);
      // Without a stored profile nothing is expected here either way about the one in the output.
      if (!icc.empty()) {
        EXPECT_EQ(got.icc, icc);
      }
      if (exif_orientation(exif) != 0) {
        // The tool prints the bare number and a newline. Where it is not installed the command
        // prints nothing, and the expected value is empty to match.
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
  // The extension .bin names no format the library knows. It is accepted because the format is
  // set, and the PNG signature shows that the option decides.
  named.format = VARDEL_FORMAT_PNG;
  ASSERT_EQ(convert(heic, dir / "named.bin", &named), 1);
  EXPECT_EQ(fx::head(dir / "named.bin", 4), "\x89PNG");

  vardel_convert_options bad_format = convert_options(), bad_depth = convert_options();
  bad_format.format = 4;
  // A depth that vardel_encode accepts but vardel_convert does not.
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
    // Puts a known text into the process-wide slot so that the check after the call can tell
    // whether it was written.
    set_error("stale");
    EXPECT_EQ(vardel_convert(c.in, c.out, c.options), 0);
    // Compares only the start of the message. For the missing input the expected text ends at the
    // colon, and what follows it is left open.
    EXPECT_EQ(std::string(vardel_thread_error()).substr(0, c.message.size()), c.message);
    EXPECT_STREQ(vardel_last_error(), "stale") << "the process-wide slot is never touched";
  }
  for (const char *ext : {".png", ".jpg", ".bmp"}) {
    // The folder "no" does not exist, so the failure comes when the output file is opened and
    // carries the system's own reason.
    const std::string out = dir / ("no/out" + std::string(ext));
    EXPECT_EQ(convert(heic, out), 0);
    // Wrapping the literals in std::string makes these comparisons of text; two plain char
    // pointers would be compared by address.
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
  // VARDEL_WRITE_SPECIAL is added to the replace mode, not put in its place, so both values go
  // into the one field.
  special.replace = VARDEL_REPLACE_FILE | VARDEL_WRITE_SPECIAL;
  EXPECT_EQ(convert(heic, "/dev/full", &special), 0);
  EXPECT_STREQ(vardel_thread_error(), "Failed writing PNG output file '/dev/full': No space left on device");
  // Follows straight after a failed call, so the empty message below shows that a success clears
  // the thread's error.
  EXPECT_EQ(convert(heic, dir / "ok.png"), 1);
  EXPECT_STREQ(vardel_thread_error(), "");
}

// Even threads convert a good file and odd ones a missing file of their own, all at the same time.
// If the message were shared, an even thread would find an error it did not cause, or an odd one
// would read the name of another thread's file.
TEST(PhotoThreads, EachThreadSeesItsOwnMessage) {
  fx::TempDir dir;
  const std::string heic = dir / "in.heic";
  ASSERT_TRUE(fx::write_heic(heic, fx::HeicRecipe{}));
  constexpr int kThreads = 8;
  // No lock is needed: thread t writes seen[t] alone, and expected[t] is set before that thread
  // starts and is not changed afterwards.
  std::array<std::string, kThreads> seen, expected;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    const std::string missing = dir / ("missing" + std::to_string(t) + ".heic");
    expected[t] = t % 2 == 0 ? "" : "Failed to read HEIC file '" + missing + "'";
    // t and missing belong to one turn of the loop and may be gone while the thread still runs, so
    // they are captured by value. The rest is captured by reference and outlives the threads,
    // which are joined before the test ends.
    threads.emplace_back([&, t, missing] {
      for (int round = 0; round < 5; ++round) {
        const std::string out = dir / ("out" + std::to_string(t) + ".png");
        const int ok = t % 2 == 0 ? vardel_convert(heic.c_str(), out.c_str(), nullptr)
                                  : vardel_convert(missing.c_str(), out.c_str(), nullptr);
        const std::string message = vardel_thread_error();
        // Odd threads compare only the start of the message, which names their file. For even
        // threads the expected text is empty and any prefix would match, so the last condition
        // asks for an empty message outright.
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
  // Orientations 5 to 8 swap the axes, so the result takes the source's height as its width.
  const bool turn = o >= 5;
  Image d;
  d.width = turn ? h : w;
  d.height = turn ? w : h;
  d.channels = c;
  d.pixels.resize(src.pixels.size());
  for (int y = 0; y < d.height; ++y)
    for (int x = 0; x < d.width; ++x) {
      // Works backwards: for each pixel of the result, sx and sy say which source pixel lands
      // there, so none is left unset. With orientation 6 and a source of 64 x 40, the top left
      // pixel (0, 0) comes from (0, 39), the bottom left of the source, as in a quarter turn
      // clockwise.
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
      // The row length is the result's own width on the left and the source's width on the right;
      // for a turned picture these differ.
      memcpy(&d.pixels[(size_t(y) * d.width + x) * c], &src.pixels[(size_t(sy) * w + sx) * c], c);
    }
  return d;
}

// A picture with a bright corner and a dark one, so every turn and mirror shows.
Image corner_picture() {
  Image img;
  // Width and height differ, so a quarter turn also changes the shape. The red ramp reaches 63 * 4
  // = 252 and the green one 39 * 6 = 234, so neither wraps around within a byte.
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

// Returns the first Exif block of the primary image as bare TIFF data, or nothing when the file
// cannot be read or has no such block.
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
  // The reference is the decode of the JPEG, not the picture it was made from. The loss of that
  // first JPEG step is then in both images and does not count against the encoder under test.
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
    // Even orientations are written big-endian and odd ones little-endian, so both byte orders are
    // read and patched in the course of the loop.
    const Bytes tiff = tk::camera_tiff(o % 2 == 0, fields);
    const std::string in = dir / "in.jpg";
    fx::write_file(in, tk::jpeg_with({tk::exif_app1(tiff)}, plain));
    for (const auto &call : calls) {
      SCOPED_TRACE(std::string(call.first) + " orientation " + std::to_string(o));
      const std::string out = dir / "out.heic";
      // Both error texts are printed because the two calls report in different places:
      // vardel_from_image in the process-wide slot, vardel_encode in the thread's own.
      ASSERT_EQ(call.second(in, out), 1) << vardel_last_error() << vardel_thread_error();
      const Image shown = fx::libheif_decode(out);
      const double right = mean_diff(shown, oriented(decoded_source, o));
      EXPECT_LT(right, 4.0);
      // Being close to the right orientation proves little if another one is about as close. Each
      // of the other seven has to be at least 5 levels further away, so a wrong turn cannot pass.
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
    // The PNG checksum covers the type and the data but not the length, which is why the two are
    // joined first. The length and the checksum are both written high byte first.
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
    // The chunk goes in front of IEND, which has to stay the last chunk; with no data it is 12
    // bytes long: length, type and checksum.
    const Bytes exif = chunk("eXIf", tiff);
    with_exif.insert(with_exif.end(), exif.begin(), exif.end());
    with_exif.insert(with_exif.end(), png.end() - 12, png.end());
    const std::string in = dir / "in.png", out = dir / "out.heic";
    fx::write_file(in, with_exif);
    ASSERT_EQ(vardel_encode(in.c_str(), out.c_str(), nullptr), 1) << vardel_thread_error();
    const Image shown = fx::libheif_decode(out);
    // Compared with the picture itself, since a PNG source loses nothing on the way in.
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
      // The way back uses the default options, which keep all blocks. A block that is missing from
      // back.png was therefore left out by vardel_encode, on account of keep.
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
  // Counts the thumbnails of the primary image, asking libheif rather than the library under test.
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
  // thumbnail is still 0 in the struct. The one thumbnail in the result shows that a field beyond
  // struct_size is not read.
  ASSERT_EQ(vardel_encode((dir / "big.png").c_str(), (dir / "c.heic").c_str(), &o), 1);
  EXPECT_EQ(thumbs(dir / "c.heic"), 1);
  vardel_encode_options_init(&o);
  // The picture has 200 * 170 = 34000 pixels and the limit is 33830, one column short. The refusal
  // must also leave no output file behind.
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
  // Three failures have passed since the text was set, and none of them may have written to the
  // process-wide slot.
  EXPECT_STREQ(vardel_last_error(), "stale");
}

// ---------------------------------------------------------------------------
// Depth and channels on the way in.

using fx::png_chunk;
using fx::png_file;
using fx::sample_at;

// A smooth ramp across the whole range of 'bits' (8 or 16), each channel
// its own direction, so that a swapped or misplaced channel shows.
Image ramp(int w, int h, int channels, int bits) {
  Image img{w, h, channels, {}, bits};
  // The divisor is one that x * 3 + y never reaches, so v stays below max: for 256 x 192 at 16
  // bits the largest sample is 956 * 65535 / 960 = 65261. Odd channels run mainly along y and keep
  // within the range as long as the picture is no taller than it is wide, which holds for the
  // sizes used here.
  const uint32_t max = (1u << bits) - 1;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c) {
        const uint32_t along =
            c % 2 == 0 ? uint32_t(x) * 3 + uint32_t(y) : uint32_t(y) * 3 + uint32_t(w - 1 - x);
        const uint32_t v = along * max / (uint32_t(w) * 3 + uint32_t(h));
        img.pixels.push_back(uint8_t(v));
        if (bits > 8) img.pixels.push_back(uint8_t(v >> 8));
      }
  return img;
}

// What a HEIF file says of its primary image, read back through libheif.
struct ReadBack {
  // The defaults are what a test sees when the file cannot be read: read_back records a failure
  // and returns the struct as far as it was filled.
  int luma_bits = 0;
  bool alpha = false;
  // libheif's decode into no colour space in particular: monochrome for a
  // 4:0:0 image, RGB for a colour one.
  heif_colorspace colorspace = heif_colorspace_undefined;
  int chroma_format = -1;  // the first hvcC's chroma_format_idc: 0 is 4:0:0, 1 is 4:2:0
  int thumbnails = 0;
  int width = 0, height = 0;
  // The samples at the file's depth: Y and alpha of a monochrome image, RGB
  // or RGBA of a colour one.
  Image pixels;
};

ReadBack read_back(const Bytes &file) {
  ReadBack r;
  tk::HeifContext ctx;
  tk::HeifHandle h;
  // libheif reads from the caller's bytes without copying them, so file has to outlive ctx. This
  // also holds for the overload that takes a path: its temporary lives until the call returns.
  if (heif_context_read_from_memory_without_copy(ctx.p, file.data(), file.size(), nullptr).code ||
      heif_context_get_primary_image_handle(ctx.p, &h.p).code) {
    ADD_FAILURE() << "libheif does not read the file";
    return r;
  }
  r.luma_bits = heif_image_handle_get_luma_bits_per_pixel(h.p);
  r.alpha = heif_image_handle_has_alpha_channel(h.p) != 0;
  r.thumbnails = heif_image_handle_get_number_of_thumbnails(h.p);
  r.width = heif_image_handle_get_width(h.p);
  r.height = heif_image_handle_get_height(h.p);
  {
    tk::HeifImage any;
    // With no colour space asked for, libheif picks the one nearest to the file, which tells a
    // monochrome image from a colour one. The result serves for this question alone; the pixels
    // are decoded again below in a chosen layout.
    if (heif_decode_image(h.p, &any.p, heif_colorspace_undefined, heif_chroma_undefined, nullptr)
            .code == heif_error_Ok)
      r.colorspace = heif_image_get_colorspace(any.p);
  }
  static const uint8_t kHvcc[] = {'h', 'v', 'c', 'C'};
  const auto at = std::search(file.begin(), file.end(), std::begin(kHvcc), std::end(kHvcc));
  // The iterator stands on the box type, so 4 skips the type and 16 the fields before the chroma
  // format, which is the low two bits of the next byte. If the box is not found the distance to
  // the end is 0 and chroma_format stays -1.
  if (file.end() - at > 4 + 16) r.chroma_format = at[4 + 16] & 3;  // after 16 bytes of profile

  const bool grey = r.colorspace == heif_colorspace_monochrome;
  const bool wide = r.luma_bits > 8;
  heif_chroma chroma = r.alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB;
  if (wide)
    chroma = r.alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE;
  tk::HeifImage img;
  if (heif_decode_image(h.p, &img.p, grey ? heif_colorspace_monochrome : heif_colorspace_RGB,
                        grey ? heif_chroma_monochrome : chroma, nullptr)
          .code != heif_error_Ok) {
    ADD_FAILURE() << "libheif does not decode the file";
    return r;
  }
  std::vector<std::pair<heif_channel, int>> planes;  // each with its samples a pixel
  if (grey) {
    planes.push_back({heif_channel_Y, 1});
    if (r.alpha) planes.push_back({heif_channel_Alpha, 1});
  } else {
    planes.push_back({heif_channel_interleaved, r.alpha ? 4 : 3});
  }
  Image &out = r.pixels;
  out.width = heif_image_get_width(img.p, planes[0].first);
  out.height = heif_image_get_height(img.p, planes[0].first);
  // A grey image comes as one plane or two, each of which becomes a channel; a colour image has a
  // single plane that already holds its 3 or 4 channels.
  out.channels = grey ? int(planes.size()) : planes[0].second;
  // Samples of 10 and 12 bits are stored in two bytes and marked as 16, as scaled() does too.
  // mean_step_diff compares this field and would return 1e9 if the two disagreed.
  out.bits = wide ? 16 : 8;
  const size_t bytes = wide ? 2 : 1;
  out.pixels.resize(size_t(out.width) * out.height * out.channels * bytes);
  for (size_t p = 0; p < planes.size(); ++p) {
    int stride = 0;
    const uint8_t *plane = heif_image_get_plane_readonly(img.p, planes[p].first, &stride);
    if (plane == nullptr) {
      ADD_FAILURE() << "no plane " << planes[p].first;
      return r;
    }
    const size_t n = size_t(planes[p].second);
    for (int y = 0; y < out.height; ++y)
      for (size_t x = 0; x < size_t(out.width) * n; ++x) {
        // Puts separate planes and interleaved samples into one layout. Grey with alpha has n = 1,
        // so sample 5 of the alpha plane (p = 1) goes to 5 * 2 + 1 = 11. RGB has n = 3, so sample
        // 5 goes to 1 * 3 + 2 = 5, where it was.
        const size_t to =
            ((size_t(y) * out.width * out.channels) + x / n * out.channels + p + x % n) * bytes;
        memcpy(&out.pixels[to], plane + size_t(y) * stride + x * bytes, bytes);
      }
  }
  return r;
}

ReadBack read_back(const std::string &path) { return read_back(fx::read_file(path)); }

// The mean of a - b over every sample, in steps of a's bits: a codec's
// noise averages out, a scale short by a step or a truncation does not.
double mean_bias(const Image &a, const Image &b) {
  // The signs are kept on purpose, in contrast to mean_step_diff. The shapes are not compared
  // here, so b must have at least as many samples as a.
  const size_t n = size_t(a.width) * a.height * a.channels;
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += double(sample_at(a, i)) - double(sample_at(b, i));
  return sum / double(n);
}

// The source at 'bits', scaled as the library is asked to: v x max / 255,
// or v x max / 65535 (or the source's own maximum), rounded.
Image scaled(const Image &src, int bits, uint32_t from = 0) {
  Image out{src.width, src.height, src.channels, {}, bits > 8 ? 16 : 8};
  // By default the source's maximum follows from its bits. A PNM test passes its own: samples that
  // end at 1023 but are stored in 16 bits would otherwise come out almost black.
  if (from == 0) from = (1u << src.bits) - 1;
  const uint32_t to = (1u << bits) - 1;
  for (size_t i = 0; i < size_t(src.width) * src.height * src.channels; ++i) {
    // Half the divisor is added to round to the nearest value: 128 of 255 becomes (128 * 1023 +
    // 127) / 255 = 514 at 10 bits, and 255 becomes 1023. The largest case, 65535 * 65535 plus the
    // half, still fits in 32 bits.
    const uint32_t v = (sample_at(src, i) * to + from / 2) / from;
    out.pixels.push_back(uint8_t(v));
    if (bits > 8) out.pixels.push_back(uint8_t(v >> 8));
  }
  return out;
}

// The mean absolute difference of two images of one shape, in steps of
// 'bits'; huge when the shapes differ.
double mean_step_diff(const Image &a, const Image &b) {
  if (a.width != b.width || a.height != b.height || a.channels != b.channels || a.bits != b.bits)
    return 1e9;
  const size_t n = size_t(a.width) * a.height * a.channels;
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += std::abs(double(sample_at(a, i)) - double(sample_at(b, i)));
  return sum / double(n);
}

// The quality is 100 unless a test says otherwise, which keeps the codec's noise small beside the
// errors of scale that the tests look for.
vardel_encode_options encode_at(int depth, int quality = 100) {
  vardel_encode_options o;
  vardel_encode_options_init(&o);
  o.depth = depth;
  o.quality = quality;
  return o;
}

TEST(PhotoEncode, DepthAndChannelsAreKept) {
  struct Case {
    int channels, source_bits, depth;
    int want_bits;
  };
  const Case cases[] = {
      {1, 8, 0, 8},    {2, 8, 0, 8},    {3, 8, 0, 8},   {4, 8, 0, 8},    // as the source is
      {1, 16, 0, 10},  {2, 16, 0, 10},  {3, 16, 0, 10}, {4, 16, 0, 10},  // deeper: 10 bits
      {3, 16, 12, 12}, {2, 16, 12, 12}, {3, 16, 8, 8},  {1, 16, 8, 8},   // asked for
      {3, 8, 10, 10},  {4, 8, 12, 12},  {1, 8, 12, 12},                  // 8 bits scaled up
  };
  fx::TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + " channels of " + std::to_string(c.source_bits) +
                 " bits, depth " + std::to_string(c.depth));
    const Image source = ramp(256, 192, c.channels, c.source_bits);
    const std::string in = dir / "in.png", out = dir / "out.heic";
    fx::write_file(in, png_file(source));
    const vardel_encode_options o = encode_at(c.depth);
    ASSERT_EQ(vardel_encode(in.c_str(), out.c_str(), &o), 1) << vardel_thread_error();
    const ReadBack got = read_back(out);
    const bool grey = c.channels <= 2;
    EXPECT_EQ(got.luma_bits, c.want_bits);
    // Two channels are grey with alpha and four are RGB with alpha, so an even count means that
    // there is an alpha channel.
    EXPECT_EQ(got.alpha, c.channels % 2 == 0);
    EXPECT_EQ(got.colorspace, grey ? heif_colorspace_monochrome : heif_colorspace_RGB);
    EXPECT_EQ(got.chroma_format, grey ? 0 : 1);
    EXPECT_EQ(got.thumbnails, 1);
    // Within the lossy codec's reach: a hundredth of a step of 8 bits on
    // average.  A sample stretched by the wrong factor, cut short or
    // byte-swapped is off by far more.
    const double tolerance = 0.01 * (1 << c.want_bits);
    EXPECT_LT(mean_step_diff(got.pixels, scaled(source, c.want_bits)), tolerance);
    // Rounded, not cut: no bias of a quarter step.
    EXPECT_NEAR(mean_bias(got.pixels, scaled(source, c.want_bits)), 0.0, 0.25);
  }
}

// A 16-bit PNM holds big-endian samples up to its own maximum value; both
// are read as the file means them.
TEST(PhotoEncode, SixteenBitPnmIsReadAsMeant) {
  struct Case {
    const char *magic;
    int channels;
    uint32_t max;
    int depth;
  };
  const Case cases[] = {
      {"P5", 1, 65535, 0}, {"P5", 1, 1023, 0}, {"P6", 3, 4095, 0}, {"P6", 3, 65535, 8}};
  fx::TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.magic) + " up to " + std::to_string(c.max) + ", depth " +
                 std::to_string(c.depth));
    // The ramp at the file's maximum, as little-endian 16-bit samples.
    Image source = scaled(ramp(256, 192, c.channels, 16), 16);
    for (size_t i = 0; i < source.pixels.size() / 2; ++i) {
      // Brings the 16-bit ramp down to the file's maximum, rounded: with a maximum of 1023 the
      // brightest sample, 65261, becomes 1019. The result is written back over the same two bytes,
      // after sample_at has read them.
      const uint32_t v = (sample_at(source, i) * c.max + 32767) / 65535;
      source.pixels[2 * i] = uint8_t(v);
      source.pixels[2 * i + 1] = uint8_t(v >> 8);
    }
    const std::string header = std::string(c.magic) + "\n256 192\n" + std::to_string(c.max) + "\n";
    Bytes pnm(header.begin(), header.end());
    // The samples in memory are low byte first and a PNM wants the high byte first, so each pair
    // is swapped on its way into the file.
    for (size_t i = 0; i < source.pixels.size(); i += 2)
      pnm.insert(pnm.end(), {source.pixels[i + 1], source.pixels[i]});
    const std::string in = dir / "in.pnm", out = dir / "out.heic";
    fx::write_file(in, pnm);
    const vardel_encode_options o = encode_at(c.depth);
    ASSERT_EQ(vardel_encode(in.c_str(), out.c_str(), &o), 1) << vardel_thread_error();
    const ReadBack got = read_back(out);
    // Depth 0 gives 10 bits for each of these files, the one with a maximum of 1023 included: what
    // counts is that the samples take two bytes.
    const int bits = c.depth != 0 ? c.depth : 10;
    EXPECT_EQ(got.luma_bits, bits);
    EXPECT_EQ(got.colorspace, c.channels == 1 ? heif_colorspace_monochrome : heif_colorspace_RGB);
    // The expected values are scaled from the file's own maximum. For 1023 at 10 bits this changes
    // nothing, and for 4095 the top value becomes 1023.
    EXPECT_LT(mean_step_diff(got.pixels, scaled(source, bits, c.max)), 0.01 * (1 << bits));
  }
}

// The EXIF, XMP and profile, the orientation, the thumbnail and the memory
// form at every form of image.
TEST(PhotoEncode, DeepAndGreyFilesKeepTheRest) {
  struct Case {
    int channels, bits, depth;
  };
  const Case cases[] = {{2, 16, 0}, {4, 16, 12}, {1, 8, 0}, {3, 8, 10}};
  tk::CameraFields fields;
  fields.orientation = 6;  // turned a quarter: 256 x 192 shows as 192 x 256
  const Bytes tiff = tk::camera_tiff(false, fields);
  const Bytes icc = icc_bytes(3000);
  const std::string xmp = xmp_packet(1);
  Bytes iccp = bytes_of("icc");
  iccp.insert(iccp.end(), {0, 0});  // the name's NUL, deflate
  const Bytes profile = fx::deflated(icc);
  iccp.insert(iccp.end(), profile.begin(), profile.end());
  Bytes itxt = bytes_of("XML:com.adobe.xmp");
  itxt.insert(itxt.end(), {0, 0, 0, 0, 0});  // NUL, uncompressed, no language, no translation
  const Bytes packet = bytes_of(xmp);
  itxt.insert(itxt.end(), packet.begin(), packet.end());
  fx::TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + " channels of " + std::to_string(c.bits) +
                 " bits, depth " + std::to_string(c.depth));
    const Image source = ramp(256, 192, c.channels, c.bits);
    const Bytes png = png_file(
        source, {png_chunk("iCCP", iccp), png_chunk("iTXt", itxt), png_chunk("eXIf", tiff)});
    const std::string in = dir / "in.png", out = dir / "out.heic";
    fx::write_file(in, png);
    const vardel_encode_options o = encode_at(c.depth, 90);
    ASSERT_EQ(vardel_encode(in.c_str(), out.c_str(), &o), 1) << vardel_thread_error();
    const ReadBack got = read_back(out);
    EXPECT_EQ(got.luma_bits, c.depth != 0 ? c.depth : c.bits > 8 ? 10 : 8);
    EXPECT_EQ(got.colorspace, c.channels <= 2 ? heif_colorspace_monochrome : heif_colorspace_RGB);
    EXPECT_EQ(got.width, 192);
    EXPECT_EQ(got.height, 256);
    EXPECT_EQ(got.thumbnails, 1);
    EXPECT_EQ(carried_exif(out), upright(tiff));
    // The reader of the other direction sees the blocks as they went in.
    const std::string back = dir / "back.png";
    ASSERT_EQ(convert(out, back), 1) << vardel_thread_error();
    const Metadata blocks = blocks_in(back);
    EXPECT_EQ(blocks.icc, icc);
    // The packet went in with orientation 1 already, so it has to come back without a single byte
    // changed.
    EXPECT_EQ(blocks.xmp, packet);
    EXPECT_EQ(fx::stb_read(back).width, 192);

    Bytes memory;
    // Appends, since the data may arrive in several calls; user is the vector given to
    // vardel_encode_memory, and returning 1 lets the writing go on.
    const auto collect = [](void *user, const void *data, size_t size) {
      auto *to = static_cast<Bytes *>(user);
      to->insert(to->end(), static_cast<const uint8_t *>(data),
                 static_cast<const uint8_t *>(data) + size);
      return 1;
    };
    ASSERT_EQ(vardel_encode_memory(png.data(), png.size(), collect, &memory, &o), 1)
        << vardel_thread_error();
    // With the same input and options the memory form and the file form must give the same bytes,
    // so the checks made on the file above hold for both.
    EXPECT_EQ(memory, fx::read_file(out));
  }
}

TEST(PhotoEncode, DepthOptionAndErrors) {
  fx::TempDir dir;
  const std::string in = dir / "deep.png", out = dir / "out.heic";
  const Bytes png = png_file(ramp(64, 64, 3, 16));
  fx::write_file(in, png);
  // Values below and between the accepted ones, and 16, the depth of the source itself, which is
  // refused as well.
  for (const int depth : {-1, 1, 9, 11, 16}) {
    SCOPED_TRACE(depth);
    const vardel_encode_options o = encode_at(depth);
    const std::string reason = ": depth " + std::to_string(depth) + " is not 0, 8, 10 or 12";
    EXPECT_EQ(vardel_encode(in.c_str(), out.c_str(), &o), 0);
    EXPECT_EQ(std::string(vardel_thread_error()), "Invalid arguments to vardel_encode" + reason);
    EXPECT_EQ(
        vardel_encode_memory(
            png.data(), png.size(), [](void *, const void *, size_t) { return 1; }, nullptr, &o),
        0);
    EXPECT_EQ(std::string(vardel_thread_error()),
              "Invalid arguments to vardel_encode_memory" + reason);
    // The options are checked before any output is made, so a refused call leaves no file.
    EXPECT_FALSE(fx::exists(out));
  }
  // The 16-bit load keeps the budget and the checks made before stb: a
  // budget one pixel short, and an IDAT chunk past the end of the file.
  vardel_encode_options budget = encode_at(0);
  budget.max_pixels = 64 * 64 - 1;
  EXPECT_EQ(vardel_encode(in.c_str(), out.c_str(), &budget), 0);
  EXPECT_EQ(std::string(vardel_thread_error()), "Failed loading source image '" + in +
                                                    "': image of 64 x 64 pixels exceeds the limit "
                                                    "of 4095 pixels");
  // Of the 40 bytes removed, 12 are the IEND chunk and the others belong to the IDAT chunk before
  // it, whose stated length now runs past the end.
  Bytes cut(png.begin(), png.end() - 40);
  EXPECT_EQ(
      vardel_encode_memory(
          cut.data(), cut.size(), [](void *, const void *, size_t) { return 1; }, nullptr, nullptr),
      0);
  EXPECT_STREQ(vardel_thread_error(),
               "Failed loading source image: IDAT chunk past the end of the file");
  // A caller whose header ends before 'depth' gets the default, whatever
  // lies beyond its struct.
  vardel_encode_options o = encode_at(12);
  // The struct still says 12, but it ends before that field. The default takes its place and gives
  // 10 bits for a 16-bit source.
  o.struct_size = offsetof(vardel_encode_options, depth);
  ASSERT_EQ(vardel_encode(in.c_str(), out.c_str(), &o), 1) << vardel_thread_error();
  EXPECT_EQ(read_back(out).luma_bits, 10);
  // vardel_from_image keeps to 8-bit RGB: a 16-bit or grey source alike.
  ASSERT_EQ(vardel_from_image(in.c_str(), out.c_str(), 90), 1) << vardel_last_error();
  EXPECT_EQ(read_back(out).luma_bits, 8);
  // Overwrites the input with a 16-bit grey picture with alpha. The old call turns it into 8-bit
  // colour, stored as 4:2:0, but the alpha channel must survive.
  fx::write_file(in, png_file(ramp(64, 64, 2, 16)));
  ASSERT_EQ(vardel_from_image(in.c_str(), out.c_str(), 90), 1) << vardel_last_error();
  const ReadBack grey = read_back(out);
  EXPECT_EQ(grey.luma_bits, 8);
  EXPECT_EQ(grey.colorspace, heif_colorspace_RGB);
  EXPECT_EQ(grey.chroma_format, 1);
  EXPECT_TRUE(grey.alpha);
}

}  // namespace
