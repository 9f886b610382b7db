// SPDX-License-Identifier: MIT
// ultrahdr_test.cpp: a HEIC with an HDR gain map to an Ultra HDR JPEG, read
// back by a reader written here from the format's description (the MPF
// index, the two XMP packets), the HDR picture rebuilt from it and set
// against the one the HEIC's own planes give.

#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fixtures.h"
#include "vardel.h"

namespace {

using fx::Bytes;
using fx::Image;

// What a reader of an Ultra HDR JPEG finds in it.
struct UltraHdr {
  bool ok = false;
  std::string why;
  Bytes primary, gain_map;
  std::string primary_xmp, gain_map_xmp;
  uint32_t images = 0;
};

uint32_t get(const Bytes &b, size_t at, int n, bool big) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i)
    v |= static_cast<uint32_t>(b.at(at + static_cast<size_t>(i))) << (8 * (big ? n - 1 - i : i));
  return v;
}

// The XMP of a JPEG (its APP1 "http://ns.adobe.com/xap/1.0/"), and where
// the payload of its MPF APP2 begins (0: none), from the segments before
// the scan.
void header_segments(const Bytes &jpeg, std::string *xmp, size_t *mpf) {
  static const std::string kXmp("http://ns.adobe.com/xap/1.0/\0", 29);
  size_t at = 2;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA) {
    const size_t length = get(jpeg, at + 2, 2, true);
    const std::string payload(jpeg.begin() + static_cast<long>(at + 4),
                              jpeg.begin() + static_cast<long>(std::min(jpeg.size(), at + 2 + length)));
    if (jpeg[at + 1] == 0xE1 && payload.compare(0, kXmp.size(), kXmp) == 0)
      *xmp = payload.substr(kXmp.size());
    if (jpeg[at + 1] == 0xE2 && payload.compare(0, 4, std::string("MPF\0", 4)) == 0) *mpf = at + 4;
    at += 2 + length;
  }
}

UltraHdr read_ultrahdr(const Bytes &file) {
  UltraHdr u;
  size_t mpf = 0;
  header_segments(file, &u.primary_xmp, &mpf);
  if (mpf == 0) {
    u.why = "no MPF segment";
    return u;
  }
  const size_t tiff = mpf + 4;
  const bool big = file[tiff] == 'M';
  const size_t ifd = tiff + get(file, tiff + 4, 4, big);
  const uint32_t count = get(file, ifd, 2, big);
  size_t entries = 0;
  for (uint32_t k = 0; k < count; ++k) {
    const size_t e = ifd + 2 + 12 * k;
    const uint32_t tag = get(file, e, 2, big);
    if (tag == 0xB001) u.images = get(file, e + 8, 4, big);
    if (tag == 0xB002) entries = tiff + get(file, e + 8, 4, big);
  }
  if (u.images != 2 || entries == 0) {
    u.why = "the MPF index names no two images";
    return u;
  }
  const uint32_t first = get(file, entries + 4, 4, big);
  const uint32_t size = get(file, entries + 16 + 4, 4, big);
  const size_t start = tiff + get(file, entries + 16 + 8, 4, big);
  if (start + size != file.size() || first != start) {
    u.why = "the MPF sizes and offsets do not tile the file";
    return u;
  }
  u.primary.assign(file.begin(), file.begin() + static_cast<long>(first));
  u.gain_map.assign(file.begin() + static_cast<long>(start), file.end());
  size_t unused = 0;
  header_segments(u.gain_map, &u.gain_map_xmp, &unused);
  u.ok = u.gain_map.size() > 4 && u.gain_map[0] == 0xFF && u.gain_map[1] == 0xD8;
  if (!u.ok) u.why = "no JPEG where the gain map should be";
  return u;
}

// The value of attribute 'name' in 'xml' ("" when absent).
std::string attribute(const std::string &xml, const std::string &name) {
  const size_t at = xml.find(" " + name + "=\"");
  if (at == std::string::npos) return "";
  const size_t from = at + name.size() + 3;
  return xml.substr(from, xml.find('"', from) - from);
}

Image decode(const Bytes &jpeg) {
  int w = 0, h = 0, c = 0;
  stbi_uc *p = stbi_load_from_memory(jpeg.data(), static_cast<int>(jpeg.size()), &w, &h, &c, 0);
  if (p == nullptr) return {};
  Image out{w, h, c, Bytes(p, p + static_cast<size_t>(w) * h * c)};
  stbi_image_free(p);
  return out;
}

// The gain map plane of the primary of 'path' as libheif decodes it.
Image libheif_gain_map(const std::string &path) {
  Image out;
  tk::HeifContext ctx;
  tk::HeifHandle primary, aux;
  heif_item_id id = 0;
  const int filter = LIBHEIF_AUX_IMAGE_FILTER_OMIT_ALPHA | LIBHEIF_AUX_IMAGE_FILTER_OMIT_DEPTH;
  heif_image *img = nullptr;
  if (heif_context_read_from_file(ctx.p, path.c_str(), nullptr).code != heif_error_Ok ||
      heif_context_get_primary_image_handle(ctx.p, &primary.p).code != heif_error_Ok ||
      heif_image_handle_get_list_of_auxiliary_image_IDs(primary.p, filter, &id, 1) != 1 ||
      heif_image_handle_get_auxiliary_image_handle(primary.p, id, &aux.p).code != heif_error_Ok ||
      heif_decode_image(aux.p, &img, heif_colorspace_monochrome, heif_chroma_monochrome, nullptr)
              .code != heif_error_Ok)
    return out;
  int stride = 0;
  const uint8_t *p = heif_image_get_plane_readonly(img, heif_channel_Y, &stride);
  out = {heif_image_get_width(img, heif_channel_Y), heif_image_get_height(img, heif_channel_Y), 1, {}};
  for (int y = 0; y < out.height; ++y) out.pixels.insert(out.pixels.end(), p + y * stride, p + y * stride + out.width);
  heif_image_release(img);
  return out;
}

// Ultra HDR's gain for a map sample: exp2 of the log2 gain interpolated
// between GainMapMin and GainMapMax by the sample raised to 1 / Gamma.
double ultrahdr_gain(const std::string &xmp, uint8_t v) {
  const double min = atof(attribute(xmp, "hdrgm:GainMapMin").c_str());
  const double max = atof(attribute(xmp, "hdrgm:GainMapMax").c_str());
  const double gamma = atof(attribute(xmp, "hdrgm:Gamma").c_str());
  const double r = std::pow(v / 255.0, 1.0 / gamma);
  return std::exp2(min * (1 - r) + max * r);
}

// Apple's gain: 1 + (headroom - 1) times the sample made linear through
// Rec. 709's transfer function.
double apple_gain(double headroom, uint8_t v) {
  const double g = v / 255.0;
  const double linear = g < 0.081 ? g / 4.5 : std::pow((g + 0.099) / 1.099, 1 / 0.45);
  return 1 + (headroom - 1) * linear;
}


// A Samsung photo's XMP: the gain map's parameters, and a directory that
// names the HEIC's own gain map item.
const char kSamsungXmp[] =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
    "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
    "xmlns:hdrgm=\"http://ns.adobe.com/hdr-gain-map/1.0/\" "
    "xmlns:Container=\"http://ns.google.com/photos/1.0/container/\" "
    "xmlns:Item=\"http://ns.google.com/photos/1.0/container/item/\" "
    "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"4\" hdrgm:Version=\"1.0\" "
    "hdrgm:GainMapMin=\"0.0\" hdrgm:GainMapMax=\"2.3\" hdrgm:Gamma=\"1.0\" "
    "hdrgm:OffsetSDR=\"0.015625\" hdrgm:OffsetHDR=\"0.015625\" hdrgm:HDRCapacityMin=\"0.0\" "
    "hdrgm:HDRCapacityMax=\"2.3\"><Container:Directory><rdf:Seq><rdf:li "
    "rdf:parseType=\"Resource\"><Container:Item Item:Semantic=\"GainMap\" "
    "Item:Mime=\"image/heic\"/></rdf:li></rdf:Seq></Container:Directory>"
    "</rdf:Description></rdf:RDF></x:xmpmeta>";

class UltraHdrTest : public testing::Test {
 protected:
  std::string path(const std::string &name) const { return dir_ / name; }

  std::string apple_photo() const {
    tk::AuxRecipe r;
    r.primary.width = 128;
    r.primary.height = 128;
    // Tags 33 and 48 of 1.2 and 0.02: 2.29694 stops.
    r.primary.exif_blocks = {tk::heif_exif_item(tk::apple_hdr_tiff(12, 10, 2, 100))};
    r.planes = {{tk::kAppleGainMapType, 64, 64, 8, 9}};
    std::string error;
    EXPECT_TRUE(tk::write_aux_heic(path("apple.heic"), r, &error)) << error;
    return path("apple.heic");
  }

  std::string samsung_photo() const {
    tk::AuxRecipe r;
    r.primary.width = 128;
    r.primary.height = 128;
    r.primary.xmp = kSamsungXmp;
    r.planes = {{tk::kSamsungGainMapType, 64, 64, 8, 4}};
    std::string error;
    EXPECT_TRUE(tk::write_aux_heic(path("samsung.heic"), r, &error)) << error;
    return path("samsung.heic");
  }

  // The file's JPEG with and without HDR; the base must be the same picture.
  UltraHdr convert_both(const std::string &in) const {
    vardel_convert_options sdr;
    vardel_convert_options_init(&sdr);
    sdr.hdr = 0;
    EXPECT_EQ(vardel_convert(in.c_str(), path("sdr.jpg").c_str(), &sdr), 1) << vardel_thread_error();
    EXPECT_NE(std::string(vardel_thread_warning()).find("hdrgainmap was left out"), std::string::npos);
    EXPECT_EQ(vardel_convert(in.c_str(), path("hdr.jpg").c_str(), nullptr), 1) << vardel_thread_error();
    EXPECT_EQ(std::string(vardel_thread_warning()).find("hdrgainmap"), std::string::npos)
        << vardel_thread_warning();
    const UltraHdr u = read_ultrahdr(fx::read_file(path("hdr.jpg")));
    EXPECT_TRUE(u.ok) << u.why;
    const Image base = decode(u.primary), sdr_picture = fx::stb_read(path("sdr.jpg"));
    EXPECT_GT(base.width, 0);
    EXPECT_EQ(fx::max_abs_diff(base, sdr_picture), 0);
    EXPECT_NE(u.primary_xmp.find("Item:Semantic=\"GainMap\" Item:Mime=\"image/jpeg\" Item:Length=\"" +
                                 std::to_string(u.gain_map.size()) + "\""),
              std::string::npos)
        << u.primary_xmp;
    EXPECT_EQ(attribute(u.gain_map_xmp, "hdrgm:Version"), "1.0");
    return u;
  }

 private:
  fx::TempDir dir_;
};

TEST_F(UltraHdrTest, ApplesGainMapRebuildsApplesHdrPicture) {
  const std::string in = apple_photo();
  const UltraHdr u = convert_both(in);
  ASSERT_TRUE(u.ok);
  const double headroom = std::exp2(-0.303 * 0.02 + 2.303);
  EXPECT_NEAR(atof(attribute(u.gain_map_xmp, "hdrgm:GainMapMax").c_str()), std::log2(headroom), 1e-5);
  const Image coded = libheif_gain_map(in), carried = decode(u.gain_map);
  ASSERT_EQ(carried.width, coded.width);
  ASSERT_EQ(carried.height, coded.height);
  double error = 0;
  for (size_t i = 0; i < coded.pixels.size(); ++i) {
    const double want = apple_gain(headroom, coded.pixels[i]);
    const double got = ultrahdr_gain(u.gain_map_xmp, carried.pixels[i * carried.channels]);
    error += std::fabs(got / want - 1);
  }
  EXPECT_LT(error / static_cast<double>(coded.pixels.size()), 0.01);
  // The primary XMP's description is the only one, and the EXIF stays.
  const std::string close = "</Container:Directory>";
  EXPECT_EQ(u.primary_xmp.find("Container:Directory", u.primary_xmp.find(close) + close.size()),
            std::string::npos);
  EXPECT_NE(std::search(u.primary.begin(), u.primary.end(), std::begin("Apple iOS"),
                        std::end("Apple iOS") - 1),
            u.primary.end());
}

TEST_F(UltraHdrTest, SamsungsParametersAndMapGoAsTheyStand) {
  const std::string in = samsung_photo();
  const UltraHdr u = convert_both(in);
  ASSERT_TRUE(u.ok);
  for (const char *name : {"hdrgm:GainMapMin", "hdrgm:GainMapMax", "hdrgm:Gamma", "hdrgm:OffsetSDR",
                           "hdrgm:OffsetHDR", "hdrgm:HDRCapacityMin", "hdrgm:HDRCapacityMax"})
    EXPECT_EQ(attribute(u.gain_map_xmp, name), attribute(kSamsungXmp, name)) << name;
  const Image coded = libheif_gain_map(in), carried = decode(u.gain_map);
  ASSERT_EQ(carried.width, coded.width);
  // The map is carried as it is coded: the gains it gives agree.
  double error = 0;
  for (size_t i = 0; i < coded.pixels.size(); ++i)
    error += std::fabs(ultrahdr_gain(u.gain_map_xmp, carried.pixels[i * carried.channels]) /
                           ultrahdr_gain(kSamsungXmp, coded.pixels[i]) -
                       1);
  EXPECT_LT(error / static_cast<double>(coded.pixels.size()), 0.01);
  // The HEIC's own directory named a HEIC item: it is gone, the rest stays.
  EXPECT_EQ(u.primary_xmp.find("image/heic"), std::string::npos);
  EXPECT_NE(u.primary_xmp.find("xmp:Rating=\"4\""), std::string::npos);
}

TEST_F(UltraHdrTest, APhonePhotoBecomesUltraHdr) {
  const std::string corpus = fx::corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "../shared/corpus is not present";
  const std::string pug = corpus + "/heic/pug.heic";
  const UltraHdr u = convert_both(pug);
  ASSERT_TRUE(u.ok);
  // No tag 48: Apple's relation gives 1.8 stops for a tag 33 below 1.
  EXPECT_EQ(attribute(u.gain_map_xmp, "hdrgm:HDRCapacityMax"), "1.800000");
  const Image coded = libheif_gain_map(pug), carried = decode(u.gain_map);
  ASSERT_EQ(carried.width, coded.width);
  double error = 0;
  for (size_t i = 0; i < coded.pixels.size(); ++i)
    error += std::fabs(ultrahdr_gain(u.gain_map_xmp, carried.pixels[i * carried.channels]) /
                           apple_gain(std::exp2(1.8), coded.pixels[i]) -
                       1);
  EXPECT_LT(error / static_cast<double>(coded.pixels.size()), 0.01);
}

TEST_F(UltraHdrTest, OtherOutputsAndForms) {
  const std::string in = apple_photo();
  // A PNG holds the picture alone and names the gain map.
  ASSERT_EQ(vardel_convert(in.c_str(), path("p.png").c_str(), nullptr), 1);
  EXPECT_STREQ(vardel_thread_warning(),
               "the auxiliary image urn:com:apple:photo:2020:aux:hdrgainmap was left out");
  // From memory, the same bytes as from the path.
  const Bytes heic = fx::read_file(in);
  vardel_convert_options o;
  vardel_convert_options_init(&o);
  o.format = VARDEL_FORMAT_JPEG;
  std::string bytes;
  ASSERT_EQ(vardel_convert_memory(
                heic.data(), heic.size(),
                [](void *user, const void *data, size_t n) {
                  static_cast<std::string *>(user)->append(static_cast<const char *>(data), n);
                  return 1;
                },
                &bytes, &o),
            1)
      << vardel_thread_error();
  ASSERT_EQ(vardel_convert(in.c_str(), path("h.jpg").c_str(), nullptr), 1);
  const Bytes file = fx::read_file(path("h.jpg"));
  EXPECT_EQ(bytes, std::string(file.begin(), file.end()));
  // The thumbnail of such a photo is SDR.
  ASSERT_EQ(vardel_thumbnail(in.c_str(), path("t.jpg").c_str()), 1);
  EXPECT_FALSE(read_ultrahdr(fx::read_file(path("t.jpg"))).ok);
}

}  // namespace
