// SPDX-License-Identifier: MIT
// every_image_test.cpp: every image and plane of a file: a top-level image
// chosen by index, the depth maps and gain maps written beside the output,
// the XMP that describes planes an output does not hold taken out, the
// full info report, and the options structs filled only as far as the
// caller's header declares them.

#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "meta/exif_fit.h"
#include "ops/convert.h"
#include "vardel.h"

namespace {

using fx::Bytes;
using fx::Image;

int convert(const std::string &in, const std::string &out, const vardel_convert_options *o) {
  return vardel_convert(in.c_str(), out.c_str(), o);
}

vardel_convert_options options(int index = 0, int aux = 0) {
  vardel_convert_options o;
  vardel_convert_options_init(&o);
  o.index = index;
  o.aux = aux;
  return o;
}

std::string info_all(const std::string &path) {
  std::string out(8192, '\0');
  const size_t n = vardel_info_all(path.c_str(), out.data(), out.size());
  EXPECT_GT(n, 0u) << vardel_thread_error();
  out.resize(n < out.size() ? n : 0);
  return out;
}

// A 16-bit grey PNG read back as it stores its samples.
Image read_png16(const std::string &path) {
  int w = 0, h = 0, c = 0;
  stbi_us *p = stbi_load_16(path.c_str(), &w, &h, &c, 0);
  if (p == nullptr) return {};
  Image out{w, h, c, {}, 16};
  for (size_t i = 0; i < static_cast<size_t>(w) * h * c; ++i) {
    out.pixels.push_back(static_cast<uint8_t>(p[i]));
    out.pixels.push_back(static_cast<uint8_t>(p[i] >> 8));
  }
  stbi_image_free(p);
  return out;
}

// The text of the iTXt chunk 'keyword' of a PNG file (uncompressed, no
// language), or "" when it has none.
std::string itxt(const Bytes &png, const std::string &keyword) {
  const std::string head = "iTXt" + keyword + std::string(5, '\0');
  const auto it = std::search(png.begin(), png.end(), head.begin(), head.end());
  if (it == png.end()) return "";
  const size_t length = static_cast<size_t>(it[-4]) << 24 | static_cast<size_t>(it[-3]) << 16 |
                        static_cast<size_t>(it[-2]) << 8 | it[-1];
  const auto text = it + static_cast<std::ptrdiff_t>(head.size());
  return std::string(text, text + static_cast<std::ptrdiff_t>(length - head.size() + 4));
}

// The XMP of a primary image that has a gain map, a depth map and a
// container directory naming them, with properties that stay.
const char kPlaneXmp[] =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
    "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
    "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
    "  xmlns:hdrgm=\"http://ns.adobe.com/hdr-gain-map/1.0/\"\n"
    "  xmlns:Container=\"http://ns.google.com/photos/1.0/container/\"\n"
    "  xmlns:Item=\"http://ns.google.com/photos/1.0/container/item/\"\n"
    "  xmp:CreatorTool=\"Snap 7\" hdrgm:Version=\"1.0\">\n"
    "  <hdrgm:GainMapMax>2.5</hdrgm:GainMapMax>\n"
    "  <Container:Directory><rdf:Seq><rdf:li rdf:parseType=\"Resource\">"
    "<Container:Item Item:Semantic=\"GainMap\" Item:Mime=\"image/jpeg\"/></rdf:li></rdf:Seq>"
    "</Container:Directory>\n"
    "  <xmp:Rating>3</xmp:Rating>\n"
    "</rdf:Description></rdf:RDF></x:xmpmeta>";
// The same packet without them.
const char kPlaneXmpLeftOut[] =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
    "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
    "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
    "  xmlns:Container=\"http://ns.google.com/photos/1.0/container/\"\n"
    "  xmlns:Item=\"http://ns.google.com/photos/1.0/container/item/\"\n"
    "  xmp:CreatorTool=\"Snap 7\">\n"
    "  <xmp:Rating>3</xmp:Rating>\n"
    "</rdf:Description></rdf:RDF></x:xmpmeta>";

class EveryImage : public testing::Test {
 protected:
  std::string path(const std::string &name) const { return dir_ / name; }
  std::string dir_path() const { return dir_.path(); }

  // A 64 x 48 primary with EXIF and two 32 x 32 images after it.
  std::string collection() const {
    fx::HeicRecipe r;
    r.exif_blocks = {tk::heif_exif_item(tk::camera_tiff(false))};
    r.extra_top_level_images = 2;
    EXPECT_TRUE(fx::write_heic(path("collection.heic"), r));
    return path("collection.heic");
  }

  // A primary with a 10-bit depth map, an Apple gain map and a matte of a
  // type no output writes, all lossless.
  tk::AuxRecipe planes_recipe() const {
    tk::AuxRecipe r;
    r.primary.lossless = true;
    r.primary.xmp = kPlaneXmp;
    // Sides of 64: libheif stores each as one coded picture, as cameras do.
    r.planes = {{tk::kDepthAuxType, 64, 128, 10, 5},
                {tk::kAppleGainMapType, 128, 64, 8, 6},
                {"urn:example:aux:matte", 64, 64, 8, 7}};
    return r;
  }
  std::string with_planes(const std::string &name = "planes.heic") const {
    std::string error;
    EXPECT_TRUE(tk::write_aux_heic(path(name), planes_recipe(), &error)) << error;
    return path(name);
  }

 private:
  fx::TempDir dir_;
};

TEST_F(EveryImage, AnIndexChoosesATopLevelImageWithItsOwnMetadata) {
  const std::string in = collection();
  const struct {
    int index;
    int width;
    bool exif;
    const char *warning;
  } cases[] = {
      {0, 64, true, "the file holds 2 more images: only the primary image is written"},
      {1, 64, true, ""},  // chosen: the others are not left out unasked
      {2, 32, false, ""},
      {3, 32, false, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.index);
    const vardel_convert_options o = options(c.index);
    const std::string out = path("image" + std::to_string(c.index) + ".jpg");
    ASSERT_EQ(convert(in, out, &o), 1) << vardel_thread_error();
    EXPECT_STREQ(vardel_thread_warning(), c.warning);
    EXPECT_EQ(fx::stb_read(out).width, c.width);
    const Bytes jpeg = fx::read_file(out);
    const std::string exif = "Exif";
    EXPECT_EQ(std::search(jpeg.begin(), jpeg.end(), exif.begin(), exif.end()) != jpeg.end(),
              c.exif);
  }
  // The memory form takes it too.
  const Bytes heic = fx::read_file(in);
  vardel_convert_options o = options(3);
  o.format = VARDEL_FORMAT_PNG;
  std::string png;
  ASSERT_EQ(vardel_convert_memory(
                heic.data(), heic.size(),
                [](void *user, const void *data, size_t n) {
                  static_cast<std::string *>(user)->append(static_cast<const char *>(data), n);
                  return 1;
                },
                &png, &o),
            1)
      << vardel_thread_error();
  int w = 0, h = 0, ch = 0;
  ASSERT_EQ(stbi_info_from_memory(reinterpret_cast<const stbi_uc *>(png.data()),
                                  static_cast<int>(png.size()), &w, &h, &ch),
            1);
  EXPECT_EQ(w, 32);
}

TEST_F(EveryImage, AnIndexPastTheImagesOrBelowZeroFails) {
  const std::string in = collection();
  vardel_convert_options o = options(4);
  EXPECT_EQ(convert(in, path("none.jpg"), &o), 0);
  EXPECT_EQ(std::string(vardel_thread_error()),
            "Failed choosing image 4 of '" + in + "': the file holds 3 images");
  EXPECT_FALSE(fx::exists(path("none.jpg")));
  o.index = -1;
  EXPECT_EQ(convert(in, path("none.jpg"), &o), 0);
  EXPECT_STREQ(vardel_thread_error(), "Invalid arguments to vardel_convert");
  o = options(0, 2);
  EXPECT_EQ(convert(in, path("none.jpg"), &o), 0);
  EXPECT_STREQ(vardel_thread_error(), "Invalid arguments to vardel_convert");
}

TEST_F(EveryImage, PlanesAreWrittenBesideTheOutputAsTheFileStoresThem) {
  const std::string in = with_planes();
  const vardel_convert_options o = options(0, 1);
  ASSERT_EQ(convert(in, path("photo.jpg"), &o), 1) << vardel_thread_error();
  // Only the plane no output writes is named.
  EXPECT_STREQ(vardel_thread_warning(), "the auxiliary image urn:example:aux:matte was left out");
  const tk::AuxRecipe r = planes_recipe();

  // The 10-bit depth map: 16-bit grey, each sample stretched from 10 bits.
  const Image depth = read_png16(path("photo.depth.png"));
  ASSERT_EQ(depth.width, 64);
  ASSERT_EQ(depth.channels, 1);
  const Image coded = tk::aux_pattern(r.planes[0]);
  for (size_t i = 0; i < coded.pixels.size(); i += 2) {
    const unsigned v = coded.pixels[i] | coded.pixels[i + 1] << 8;
    const unsigned got = depth.pixels[i] | depth.pixels[i + 1] << 8;
    ASSERT_EQ(got, (v * 65535u + 511u) / 1023u) << "sample " << i / 2;
  }
  const Bytes depth_png = fx::read_file(path("photo.depth.png"));
  EXPECT_EQ(itxt(depth_png, "AuxiliaryType"), tk::kDepthAuxType);
  const std::string sbit = "sBIT\x0a";
  EXPECT_NE(std::search(depth_png.begin(), depth_png.end(), sbit.begin(), sbit.end()),
            depth_png.end());

  // The gain map: 8-bit grey, as coded.
  const Image gain = fx::stb_read(path("photo.gainmap.png"));
  ASSERT_EQ(gain.channels, 1);
  EXPECT_EQ(fx::max_abs_diff(gain, tk::aux_pattern(r.planes[1])), 0);
  EXPECT_EQ(itxt(fx::read_file(path("photo.gainmap.png")), "AuxiliaryType"),
            tk::kAppleGainMapType);

  // With its planes beside it, the photo keeps the XMP that describes them.
  const Bytes jpeg = fx::read_file(path("photo.jpg"));
  const std::string xmp = kPlaneXmp;
  EXPECT_NE(std::search(jpeg.begin(), jpeg.end(), xmp.begin(), xmp.end()), jpeg.end());
}

TEST_F(EveryImage, WithoutPlanesTheirXmpIsTakenOutAndTheyAreNamed) {
  const std::string in = with_planes();
  for (const char *out : {"photo.jpg", "photo.png"}) {
    SCOPED_TRACE(out);
    ASSERT_EQ(convert(in, path(out), nullptr), 1) << vardel_thread_error();
    EXPECT_STREQ(vardel_thread_warning(),
                 "the depth map was left out; the auxiliary image "
                 "urn:com:apple:photo:2020:aux:hdrgainmap was left out; the auxiliary image "
                 "urn:example:aux:matte was left out");
    const Bytes written = fx::read_file(path(out));
    const std::string left = kPlaneXmpLeftOut;
    EXPECT_NE(std::search(written.begin(), written.end(), left.begin(), left.end()),
              written.end());
    EXPECT_FALSE(fx::exists(path("photo.depth.png")));
  }
  // The memory form has no path to put planes beside.
  const Bytes heic = fx::read_file(in);
  vardel_convert_options o = options(0, 1);
  o.format = VARDEL_FORMAT_PNG;
  EXPECT_EQ(vardel_convert_memory(heic.data(), heic.size(),
                                  [](void *, const void *, size_t) { return 1; }, nullptr, &o),
            0);
  EXPECT_STREQ(vardel_thread_error(),
               "vardel_convert_memory writes one output: the auxiliary planes (aux) need an "
               "output path");
}

TEST_F(EveryImage, APlanePathIsJudgedAsAnOutputIs) {
  // A plane's name that is the input itself: refused before anything is written.
  const std::string in = with_planes("shot.depth.png");
  const Bytes before = fx::read_file(in);
  const vardel_convert_options o = options(0, 1);
  EXPECT_EQ(convert(in, path("shot.jpg"), &o), 0);
  EXPECT_NE(std::string(vardel_thread_error()).find("shot.depth.png"), std::string::npos)
      << vardel_thread_error();
  EXPECT_FALSE(fx::exists(path("shot.jpg")));
  EXPECT_EQ(fx::read_file(in), before);
  // A plane's place that no file can take: refused up front as well, so
  // that no output appears without its planes.
  const std::string planes = with_planes();
  ASSERT_EQ(mkdir(path("p.gainmap.png").c_str(), 0700), 0);
  EXPECT_EQ(convert(planes, path("p.png"), &o), 0);
  EXPECT_NE(std::string(vardel_thread_error()).find("p.gainmap.png"), std::string::npos)
      << vardel_thread_error();
  EXPECT_FALSE(fx::exists(path("p.png")));
  EXPECT_FALSE(fx::exists(path("p.depth.png")));
  EXPECT_EQ(fx::temporaries(dir_path()), "");
}

TEST_F(EveryImage, PlanesComeBeforeTheirOutputSoAStoppedRunResumes) {
  const std::string in = with_planes();
  vardel_convert_options o = options(0, 1);
  o.replace = 0;  // keep what is there, as a resumed run does
  // A depth map left by a conversion stopped before its output: replaced.
  fx::write_file(path("r.depth.png"), std::string("cut"));
  ASSERT_EQ(convert(in, path("r.png"), &o), 1) << vardel_thread_error();
  EXPECT_EQ(read_png16(path("r.depth.png")).width, 64);
  // With the output there, the call keeps everything and fails.
  const fx::Bytes before = fx::read_file(path("r.depth.png"));
  EXPECT_EQ(convert(in, path("r.png"), &o), 0);
  EXPECT_EQ(fx::read_file(path("r.depth.png")), before);
}

TEST_F(EveryImage, TheFullInfoReportListsEveryImageAndPlane) {
  const std::string planes = info_all(with_planes());
  EXPECT_EQ(planes.rfind(
                "{\"width\":64,\"height\":48,\"bit_depth\":8,\"has_alpha\":false,"
                "\"has_thumbnail\":false,\"color_space\":\"YCbCr\",\"exif\":false,"
                "\"image_count\":1,\"sequence_frames\":0,\"images\":[{\"index\":1,\"primary\":true,",
                0),
            0u)
      << planes;
  EXPECT_NE(planes.find("\"depth_images\":[{\"type\":\"urn:mpeg:hevc:2015:auxid:2\",\"width\":64,"
                        "\"height\":128,\"bit_depth\":10}],\"auxiliary_images\":[{\"type\":"
                        "\"urn:com:apple:photo:2020:aux:hdrgainmap\",\"width\":128,\"height\":64,"
                        "\"bit_depth\":8},{\"type\":\"urn:example:aux:matte\""),
            std::string::npos)
      << planes;
  EXPECT_NE(planes.find("\"xmp_size\":" + std::to_string(strlen(kPlaneXmp))), std::string::npos);
  const std::string many = info_all(collection());
  EXPECT_NE(many.find("\"image_count\":3,"), std::string::npos);
  EXPECT_NE(many.find("{\"index\":3,\"primary\":false,\"width\":32,\"height\":32,"),
            std::string::npos)
      << many;
  // The first fields are the short report's, word for word, on every file
  // of the corpus.
  const std::string corpus = fx::corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "../shared/corpus is not present";
  for (const char *name : {"pug", "bird_burst", "zPug_3", "alpha_1440x960", "RGBA_10__29x100"}) {
    const std::string file = corpus + "/heic/" + name + (name[0] == 'R' ? ".heif" : ".heic");
    SCOPED_TRACE(file);
    std::string brief = vardel_info(file.c_str());
    brief.back() = ',';
    EXPECT_EQ(info_all(file).rfind(brief, 0), 0u);
  }
}

// The grey plane of libheif's own decode of 'handle', packed.
Image libheif_plane(heif_image_handle *handle) {
  heif_image *img = nullptr;
  Image out;
  if (heif_decode_image(handle, &img, heif_colorspace_monochrome, heif_chroma_monochrome, nullptr)
          .code != heif_error_Ok)
    return out;
  int stride = 0;
  const uint8_t *p = heif_image_get_plane_readonly(img, heif_channel_Y, &stride);
  out.width = heif_image_get_width(img, heif_channel_Y);
  out.height = heif_image_get_height(img, heif_channel_Y);
  out.channels = 1;
  for (int y = 0; y < out.height; ++y)
    out.pixels.insert(out.pixels.end(), p + static_cast<size_t>(y) * stride,
                      p + static_cast<size_t>(y) * stride + out.width);
  heif_image_release(img);
  return out;
}

TEST_F(EveryImage, APhonePhotosPlanesMatchLibheifsOwnDecode) {
  const std::string corpus = fx::corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "../shared/corpus is not present";
  const std::string pug = corpus + "/heic/pug.heic";
  const vardel_convert_options o = options(0, 1);
  ASSERT_EQ(convert(pug, path("pug.jpg"), &o), 1) << vardel_thread_error();
  EXPECT_STREQ(vardel_thread_warning(), "");
  tk::HeifContext ctx;
  ASSERT_EQ(heif_context_read_from_file(ctx.p, pug.c_str(), nullptr).code, heif_error_Ok);
  tk::HeifHandle primary, depth, gain;
  ASSERT_EQ(heif_context_get_primary_image_handle(ctx.p, &primary.p).code, heif_error_Ok);
  heif_item_id id = 0;
  ASSERT_EQ(heif_image_handle_get_list_of_depth_image_IDs(primary.p, &id, 1), 1);
  ASSERT_EQ(heif_image_handle_get_depth_image_handle(primary.p, id, &depth.p).code, heif_error_Ok);
  const int filter = LIBHEIF_AUX_IMAGE_FILTER_OMIT_ALPHA | LIBHEIF_AUX_IMAGE_FILTER_OMIT_DEPTH;
  ASSERT_EQ(heif_image_handle_get_list_of_auxiliary_image_IDs(primary.p, filter, &id, 1), 1);
  ASSERT_EQ(heif_image_handle_get_auxiliary_image_handle(primary.p, id, &gain.p).code,
            heif_error_Ok);
  const Image depth_png = fx::stb_read(path("pug.depth.png"));
  ASSERT_GT(depth_png.width, 0);
  EXPECT_EQ(fx::max_abs_diff(depth_png, libheif_plane(depth.p)), 0);
  EXPECT_EQ(fx::max_abs_diff(fx::stb_read(path("pug.gainmap.png")), libheif_plane(gain.p)), 0);
  EXPECT_EQ(itxt(fx::read_file(path("pug.depth.png")), "DepthRepresentation"),
            "{\"type\":\"uniform_disparity\",\"d_min\":1.49804688,\"d_max\":4.3828125,"
            "\"disparity_reference_view\":0}");
}

TEST(AuxPlanePath, TheOutputUpToItsLastDotNamesThePlane) {
  const struct {
    const char *out, *kind;
    int n;
    const char *path;
  } cases[] = {
      {"photo.jpg", "depth", 1, "photo.depth.png"},
      {"a.b/photo", "gainmap", 1, "a.b/photo.gainmap.png"},
      {"dir/.photo", "depth", 2, "dir/.photo.depth-2.png"},
      {"x.tar.png", "gainmap", 3, "x.tar.gainmap-3.png"},
  };
  for (const auto &c : cases) EXPECT_EQ(aux_plane_path(c.out, c.kind, c.n), c.path);
}

TEST(StripXmpAux, OnlyThePlanesPropertiesGoByTheirBoundPrefixes) {
  const struct {
    const char *in, *out;
  } cases[] = {
      // Another prefix bound to the gain-map namespace.
      {"<d xmlns:g=\"http://ns.adobe.com/hdr-gain-map/1.0/\" a=\"1\" g:Version='1.0'><g:X>2</g:X></d>",
       "<d a=\"1\"></d>"},
      // hdrgm bound to no namespace (or another): left alone.
      {"<d xmlns:hdrgm=\"http://example.com/\" hdrgm:Version=\"1.0\"/>",
       "<d xmlns:hdrgm=\"http://example.com/\" hdrgm:Version=\"1.0\"/>"},
      // The depth map's namespace, and the container's Directory only.
      {"<d xmlns:GDepth=\"http://ns.google.com/photos/1.0/depthmap/\" "
       "xmlns:C=\"http://ns.google.com/photos/1.0/container/\" GDepth:Near=\"1\" C:Other=\"k\">"
       "<C:Directory><s/></C:Directory></d>",
       "<d xmlns:C=\"http://ns.google.com/photos/1.0/container/\" C:Other=\"k\"></d>"},
      {"<d a=\"hdrgm:Version\">hdrgm:text</d>", "<d a=\"hdrgm:Version\">hdrgm:text</d>"},
  };
  for (const auto &c : cases) {
    std::vector<uint8_t> xmp(c.in, c.in + strlen(c.in));
    strip_xmp_aux(&xmp);
    EXPECT_EQ(std::string(xmp.begin(), xmp.end()), c.out) << c.in;
  }
}

TEST(OptionsInit, FillsNoMoreThanTheCallersStruct) {
  // A struct of an older header: the bytes after it stay as they were.
  union {
    vardel_convert_options o;
    unsigned char bytes[sizeof(vardel_convert_options) + 8];
  } convert;
  memset(convert.bytes, 0xAB, sizeof convert.bytes);
  const size_t old_size = offsetof(vardel_convert_options, index);
  vardel_convert_options_init_size(&convert.o, old_size);
  EXPECT_EQ(convert.o.struct_size, old_size);
  EXPECT_EQ(convert.o.quality, 90);
  for (size_t i = old_size; i < sizeof convert.bytes; ++i) ASSERT_EQ(convert.bytes[i], 0xAB) << i;
  // The function that programs built before call fills as much.
  memset(convert.bytes, 0xAB, sizeof convert.bytes);
  (vardel_convert_options_init)(&convert.o);
  EXPECT_EQ(convert.o.struct_size, old_size);
  EXPECT_EQ(convert.bytes[old_size], 0xAB);
  // A newer header's larger struct: the fields known here, zeros after.
  vardel_convert_options_init_size(&convert.o, sizeof convert.bytes);
  EXPECT_EQ(convert.o.struct_size, sizeof(vardel_convert_options));
  EXPECT_EQ(convert.o.index, 0);
  EXPECT_EQ(convert.bytes[sizeof convert.bytes - 1], 0);

  union {
    vardel_encode_options o;
    unsigned char bytes[sizeof(vardel_encode_options) + 8];
  } encode;
  memset(encode.bytes, 0xAB, sizeof encode.bytes);
  (vardel_encode_options_init)(&encode.o);
  EXPECT_EQ(encode.o.struct_size, 40u);
  EXPECT_EQ(encode.o.thumbnail, 1);
  for (size_t i = 40; i < sizeof encode.bytes; ++i) ASSERT_EQ(encode.bytes[i], 0xAB) << i;
  vardel_encode_options_init_size(nullptr, 40);  // nothing to fill: no crash
  vardel_encode_options_init_size(&encode.o, 4);  // no room for struct_size: untouched
  EXPECT_EQ(encode.o.struct_size, 40u);
}

}  // namespace
