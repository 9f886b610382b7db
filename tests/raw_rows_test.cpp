// SPDX-License-Identifier: MIT
// raw_rows_test.cpp: VARDEL_FORMAT_RAW against the PNG of the same image,
// the blocks of vardel_metadata_memory against those the PNG carries, and
// vardel_info_all_memory against the path form.
#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "meta/metadata.h"
#include "meta/orientation.h"
#include "meta/png_chunks.h"
#include "vardel.h"

namespace {

using fx::Bytes;
using fx::Image;

// The write callback the conversions are given. 'user' must point to a Bytes; each piece is
// appended, and the 1 tells the library to go on.
int collect(void *user, const void *data, size_t size) {
  auto *out = static_cast<Bytes *>(user);
  const auto *p = static_cast<const uint8_t *>(data);
  out->insert(out->end(), p, p + size);
  return 1;
}

vardel_convert_options options(int format, int depth = 0) {
  vardel_convert_options o;
  // The defaults come first, because the call fills the whole structure and would undo the two
  // settings below.
  vardel_convert_options_init(&o);
  o.format = format;
  o.depth = depth;
  return o;
}

Bytes convert_memory(const Bytes &heic, const vardel_convert_options &o) {
  Bytes out;
  // EXPECT and not ASSERT, since gtest's ASSERT macros cannot be used in a function that returns a
  // value. After a failure the caller gets whatever had been collected.
  EXPECT_EQ(vardel_convert_memory(heic.data(), heic.size(), collect, &out, &o), 1)
      << vardel_thread_error();
  return out;
}

// The PNG's samples as raw rows give them: 8-bit as stored, 16-bit in the
// machine's order.
Bytes png_samples(const Bytes &png, int *width, int *height, int *channels) {
  const int n = static_cast<int>(png.size());
  Bytes out;
  // Asked first because stb_image converts without a word: the 8-bit loader would accept a 16-bit
  // PNG and reduce it.
  if (stbi_is_16_bit_from_memory(png.data(), n)) {
    // The final 0 asks for the file's own channel count, so an unexpected alpha channel shows up
    // in the comparison.
    stbi_us *got = stbi_load_16_from_memory(png.data(), n, width, height, channels, 0);
    // An undecodable PNG gives an empty result, which the caller refuses before comparing.
    if (got == nullptr) return out;
    const auto *p = reinterpret_cast<const uint8_t *>(got);
    // Size in bytes, hence the 2 for each 16-bit sample.
    out.assign(p, p + size_t(*width) * *height * *channels * 2);
    stbi_image_free(got);
  } else {
    stbi_uc *got = stbi_load_from_memory(png.data(), n, width, height, channels, 0);
    if (got == nullptr) return out;
    out.assign(got, got + size_t(*width) * *height * *channels);
    stbi_image_free(got);
  }
  return out;
}

// A deep picture of 'bits' bits across the whole range.
Image deep_picture(int w, int h, int bits, bool alpha) {
  Image deep{w, h, alpha ? 4 : 3, {}, bits};
  const uint32_t max = (1u << bits) - 1;
  for (int y = 0; y < h; ++y)
    for (int i = 0; i < w * deep.channels; ++i) {
      // The remainder keeps values within the depth. With 10 bits, y = 1 and i = 3 give 1522 %
      // 1024 = 498 = 0x1F2, pushed as 0xF2 and then 0x01.
      const uint32_t v = uint32_t(i * 97 + y * 1231) % (max + 1);
      deep.pixels.push_back(uint8_t(v));
      deep.pixels.push_back(uint8_t(v >> 8));
    }
  return deep;
}

std::string info_all_of(const Bytes &heic) {
  // The null buffer asks for the length alone, which does not count the terminating NUL; the extra
  // byte below is for that.
  const size_t n = vardel_info_all_memory(heic.data(), heic.size(), nullptr, 0);
  std::string report(n + 1, '\0');
  // The second call has to report the same length as the first, now with a buffer it can fill.
  EXPECT_EQ(vardel_info_all_memory(heic.data(), heic.size(), report.data(), report.size()), n);
  // Takes off the NUL, so the string compares equal to one of the bare report.
  report.resize(n);
  return report;
}

TEST(RawRows, SameSamplesAsThePngOfTheImage) {
  fx::TempDir dir;
  // The recipes hold pointers to these two pictures, so they are declared here, where they outlive
  // the list of cases.
  const Image ten = deep_picture(37, 21, 10, false), twelve = deep_picture(20, 33, 12, true);
  struct Case {
    const char *name;
    fx::HeicRecipe recipe;
    int depth;
    int channels, bytes;  // what the raw rows hold
  };
  std::vector<Case> cases;
  {
    fx::HeicRecipe rgb;
    rgb.width = 67;
    rgb.height = 41;
    cases.push_back({"8-bit RGB", rgb, 0, 3, 1});
    fx::HeicRecipe rgba = rgb;
    rgba.alpha = true;
    cases.push_back({"8-bit RGBA", rgba, 0, 4, 1});
    fx::HeicRecipe turned = rgb;
    turned.orientation = 6;  // stored on its side: comes out 41 x 67
    cases.push_back({"turned by the file", turned, 0, 3, 1});
    fx::HeicRecipe grey = rgb;
    grey.grey = true;
    // Three channels are expected: a monochrome picture comes out as RGB in the raw rows and in
    // the PNG.
    cases.push_back({"monochrome", grey, 0, 3, 1});
    fx::HeicRecipe deep;
    deep.picture = &ten;
    cases.push_back({"10-bit RGB", deep, 0, 3, 2});
    // The same picture as the case before. Depth 0 gives its 10 bits two bytes a sample, and depth
    // 8 brings them down to one.
    cases.push_back({"10-bit RGB at depth 8", deep, 8, 3, 1});
    fx::HeicRecipe deep_alpha;
    deep_alpha.picture = &twelve;
    cases.push_back({"12-bit RGBA", deep_alpha, 0, 4, 2});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "image.heic";
    ASSERT_TRUE(fx::write_heic(path, c.recipe));
    const Bytes heic = fx::read_file(path);
    // Both conversions start from the same bytes and options apart from the format, so a
    // difference can come only from how the rows are written.
    const Bytes raw = convert_memory(heic, options(VARDEL_FORMAT_RAW, c.depth));
    int w = 0, h = 0, channels = 0;
    const Bytes want = png_samples(convert_memory(heic, options(VARDEL_FORMAT_PNG, c.depth)), &w,
                                   &h, &channels);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(channels, c.channels);
    // The rows have no padding or header: 67 x 41 in 8-bit RGB is 67 * 41 * 3 = 8241 bytes.
    EXPECT_EQ(raw.size(), size_t(w) * h * c.channels * c.bytes);
    EXPECT_TRUE(raw == want) << "raw rows differ from the PNG's samples";
    // The file stores 67 x 41, so a height above the width shows that the turn was applied to the
    // pixels.
    if (c.recipe.orientation == 6) EXPECT_GT(h, w);
    // The size the report lists is the size of the rows.
    const std::string report = info_all_of(heic);
    EXPECT_NE(report.find("\"width\":" + std::to_string(w) + ",\"height\":" + std::to_string(h)),
              std::string::npos)
        << report;
    // The path form writes the same bytes, named by its format alone.
    const std::string out = dir / "image.rgb";
    const vardel_convert_options o = options(VARDEL_FORMAT_RAW, c.depth);
    ASSERT_EQ(vardel_convert(path.c_str(), out.c_str(), &o), 1) << vardel_thread_error();
    EXPECT_TRUE(fx::read_file(out) == raw);
    EXPECT_STREQ(vardel_thread_warning(), "") << "raw rows leave out no more than they promise";
  }
}

TEST(RawRows, ACallbackThatGivesUpFailsTheCall) {
  fx::TempDir dir;
  fx::HeicRecipe recipe;
  recipe.width = 300;
  recipe.height = 300;  // 270,000 bytes: five pieces
  ASSERT_TRUE(fx::write_heic(dir / "big.heic", recipe));
  const Bytes heic = fx::read_file(dir / "big.heic");
  int calls = 0;
  // Returns 1 for the first piece, as 1 < 2, and 0 for the second. It captures nothing, so it
  // converts to the plain callback type, and the count travels through 'user'.
  const auto refuse_second = [](void *user, const void *, size_t size) -> int {
    EXPECT_LE(size, size_t{65536});
    return ++*static_cast<int *>(user) < 2;
  };
  const vardel_convert_options o = options(VARDEL_FORMAT_RAW);
  EXPECT_EQ(vardel_convert_memory(heic.data(), heic.size(), refuse_second, &calls, &o), 0);
  // Three more pieces were due. A count of 2 shows that the callback is not called again after its
  // refusal.
  EXPECT_EQ(calls, 2);
  EXPECT_STREQ(vardel_thread_error(), "Failed writing raw output: the write callback refused it");
}

TEST(MetadataMemory, TheBlocksThePngCarries) {
  fx::TempDir dir;
  fx::HeicRecipe recipe;
  // The turn is recorded three times, here and in the EXIF and XMP blocks, so an untouched block
  // would tell viewers to turn the picture again.
  recipe.orientation = 6;
  recipe.exif_blocks = {tk::heif_exif_item(tk::camera_tiff(false))};  // Orientation 6
  recipe.xmp =
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
      "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
      "xmlns:tiff='http://ns.adobe.com/tiff/1.0/' tiff:Orientation='6'/></rdf:RDF></x:xmpmeta>";
  recipe.icc = tk::icc_profile(600, 3);
  // A second image without metadata, for the lookup by index 2 at the end of the loop.
  recipe.extra_top_level_images = 1;
  ASSERT_TRUE(fx::write_heic(dir / "photo.heic", recipe));
  const Bytes heic = fx::read_file(dir / "photo.heic");
  Metadata png;
  const Bytes png_file = convert_memory(heic, options(VARDEL_FORMAT_PNG));
  ASSERT_TRUE(read_png_metadata(png_file.data(), png_file.size(), &png));
  ASSERT_FALSE(png.exif.empty());
  // The pixels are already upright in the PNG, so its EXIF has to say 1 and not 6. The blocks
  // fetched below are held to this adjusted form.
  EXPECT_EQ(exif_orientation(png.exif), 1);

  const struct {
    unsigned block;
    // References into 'png', which has to outlive the loop.
    const Bytes &want;
  } blocks[] = {
      {VARDEL_KEEP_EXIF, png.exif}, {VARDEL_KEEP_XMP, png.xmp}, {VARDEL_KEEP_ICC, png.icc}};
  for (const auto &b : blocks) {
    SCOPED_TRACE(b.block);
    ASSERT_FALSE(b.want.empty());
    // With no buffer the call returns the size needed. Index 0 here and 1 further down must name
    // the same first image.
    const size_t n = vardel_metadata_memory(heic.data(), heic.size(), 0, b.block, nullptr, 0);
    EXPECT_EQ(n, b.want.size()) << vardel_thread_error();
    // Too small a buffer is left as it was.
    Bytes small(n - 1, 0xA5);
    EXPECT_EQ(vardel_metadata_memory(heic.data(), heic.size(), 0, b.block, small.data(), n - 1), n);
    EXPECT_TRUE(small == Bytes(n - 1, 0xA5));
    // Larger than needed: the call must return the size of the block and not that of the buffer.
    Bytes got(n + 3, 0);
    EXPECT_EQ(vardel_metadata_memory(heic.data(), heic.size(), 1, b.block, got.data(), got.size()),
              n);
    got.resize(n);
    EXPECT_TRUE(got == b.want);
    // The second image has no blocks of its own: 0, and no message.
    EXPECT_EQ(vardel_metadata_memory(heic.data(), heic.size(), 2, b.block, got.data(), n), 0u);
    // A result of 0 stands for an absent block as well as a failure. The empty message is what
    // tells the two apart.
    EXPECT_STREQ(vardel_thread_error(), "");
  }
}

TEST(MetadataMemory, Refusals) {
  fx::TempDir dir;
  ASSERT_TRUE(fx::write_heic(dir / "one.heic", fx::HeicRecipe{}));
  const Bytes heic = fx::read_file(dir / "one.heic");
  const Bytes junk = {'n', 'o', 't', ' ', 'h', 'e', 'i', 'c'};
  char out[16];
  const std::string invalid = "Invalid arguments to vardel_metadata_memory";
  // The argument cases come before those about the input itself. The one over the limit states a
  // size far beyond the real buffer, so it has to be refused before the data is read.
  const struct {
    const char *name;
    const void *data;
    size_t size;
    int index;
    unsigned block;
    void *out;
    size_t out_size;
    std::string message;
  } cases[] = {
      {"two blocks at once", heic.data(), heic.size(), 0, VARDEL_KEEP_EXIF | VARDEL_KEEP_XMP, out,
       sizeof out, invalid},
      {"no block", heic.data(), heic.size(), 0, 0, out, sizeof out, invalid},
      {"negative index", heic.data(), heic.size(), -1, VARDEL_KEEP_EXIF, out, sizeof out, invalid},
      {"null out with a size", heic.data(), heic.size(), 0, VARDEL_KEEP_EXIF, nullptr, 4, invalid},
      {"null data with a size", nullptr, 4, 0, VARDEL_KEEP_EXIF, out, sizeof out, invalid},
      {"empty", heic.data(), 0, 0, VARDEL_KEEP_EXIF, out, sizeof out,
       "Failed to read HEIC data: the input is empty"},
      {"over the limit", heic.data(), size_t{VARDEL_MAX_MEMORY_INPUT} + 1, 0, VARDEL_KEEP_EXIF, out,
       sizeof out, "Input of 536870913 bytes exceeds the limit of 536870912 bytes"},
      {"index past the images", heic.data(), heic.size(), 2, VARDEL_KEEP_ICC, out, sizeof out,
       "Failed choosing image 2 of 'the HEIC data': the file holds 1 image"},
      {"not HEIF", junk.data(), junk.size(), 0, VARDEL_KEEP_EXIF, out, sizeof out,
       "Failed to read HEIC data: "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vardel_metadata_memory(c.data, c.size, c.index, c.block, c.out, c.out_size), 0u);
    // Compared over the length of the expected text, so the last case can leave the decoder's own
    // reason open.
    EXPECT_EQ(std::string(vardel_thread_error()).substr(0, c.message.size()), c.message);
    // An empty expected text would match any message, so a case that lacks one fails here.
    EXPECT_FALSE(c.message.empty());
  }
}

TEST(InfoAllMemory, TheReportOfThePathForm) {
  fx::TempDir dir;
  fx::HeicRecipe recipe;
  recipe.alpha = true;
  recipe.extra_top_level_images = 2;
  recipe.thumbnail_boxes = {32};
  ASSERT_TRUE(fx::write_heic(dir / "three.heic", recipe));
  const Bytes heic = fx::read_file(dir / "three.heic");
  std::string by_path(4096, '\0');
  const size_t n = vardel_info_all((dir / "three.heic").c_str(), by_path.data(), by_path.size());
  ASSERT_GT(n, 0u);
  by_path.resize(n);
  // The reports must be identical, so nothing in them may depend on the path or on how the file
  // was read.
  EXPECT_EQ(info_all_of(heic), by_path);

  // Starts as "x" so that the clearing shows. Too small a buffer becomes an empty string here,
  // whereas vardel_metadata_memory leaves it as it was.
  char small[8] = "x";
  EXPECT_EQ(vardel_info_all_memory(heic.data(), heic.size(), small, sizeof small), n);
  EXPECT_STREQ(small, "");
  const Bytes junk(100, 'j');
  EXPECT_EQ(vardel_info_all_memory(junk.data(), junk.size(), nullptr, 0), 0u);
  // rfind with position 0 can match only at the start, which makes this a prefix test; the reason
  // after the colon is left open.
  EXPECT_EQ(std::string(vardel_thread_error()).rfind("Failed reading HEIC data for info: ", 0), 0u)
      << vardel_thread_error();
  // A valid pointer with size 0 counts as empty input, while a null pointer with a size, below,
  // counts as a wrong argument. The messages differ.
  EXPECT_EQ(vardel_info_all_memory(heic.data(), 0, nullptr, 0), 0u);
  EXPECT_STREQ(vardel_thread_error(), "Failed reading HEIC data for info: the input is empty");
  EXPECT_EQ(vardel_info_all_memory(nullptr, 3, nullptr, 0), 0u);
  EXPECT_STREQ(vardel_thread_error(), "Invalid arguments to vardel_info_all_memory");
}

}  // namespace
