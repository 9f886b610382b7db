// SPDX-License-Identifier: MIT
// thumbnail_test.cpp: embedded thumbnails, nearest-neighbour reductions to 320 and their writers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fifo_guard.h"
#include "fixtures.h"
#include "vardel.h"
#include "base/memory.h"
#include "codec/stb.h"
#include "heif/guards.h"

namespace {

using fx::Bytes;
using fx::HeicRecipe;
using fx::Image;

// HEIC files made on first use and shared by every test of the process
// (x265 is slow): one file per key.
const std::string &fixture(const std::string &key, const HeicRecipe &recipe) {
  // Both statics last until the process ends, so a file made for one test serves the later ones
  // too.
  static fx::TempDir dir;
  static std::map<std::string, std::string> made;
  auto it = made.find(key);
  // Only the first call for a key looks at its recipe; later calls get the file already made. A
  // key must therefore stand for one recipe: "alpha_64x48" is asked for twice below, both times
  // with the same one.
  if (it == made.end()) {
    const std::string path = dir / (key + ".heic");
    // The failure is recorded without stopping, and the path is stored all the same, so a fixture
    // that could not be made is not tried again.
    if (!fx::write_heic(path, recipe)) ADD_FAILURE() << "could not make fixture " << key;
    it = made.emplace(key, path).first;
  }
  // Map entries do not move when others are added, so callers may hold this reference across
  // further calls, as the case table in ChannelsFollowTheChosenImage does.
  return it->second;
}

HeicRecipe sized(int width, int height, bool alpha = false) {
  HeicRecipe recipe;
  recipe.width = width;
  recipe.height = height;
  recipe.alpha = alpha;
  return recipe;
}

std::string key_of(int width, int height) {
  // Also used as a parameterised test's name, where only letters, digits and underscores may
  // stand: 960 and 720 give "960x720".
  return std::to_string(width) + "x" + std::to_string(height);
}

const std::string &plain(int width, int height) {
  // The size alone can be the key because nothing else in the recipe varies here.
  return fixture(key_of(width, height), sized(width, height));
}

// A 64 x 48 primary (with alpha if asked) and one embedded thumbnail of
// exactly 'tw' x 'th' without alpha.
const std::string &with_thumbnail(int tw, int th, bool alpha = false) {
  HeicRecipe recipe = sized(64, 48, alpha);
  recipe.thumbnails.push_back({tw, th});
  // The prefix keeps the two kinds of primary apart: "thumb_40x30" and "alpha_thumb_40x30" are
  // different files.
  return fixture(std::string(alpha ? "alpha_" : "") + "thumb_" + key_of(tw, th), recipe);
}

// The first embedded thumbnail as libheif decodes it, packed.
Image libheif_thumbnail(const std::string &path) {
  // Each failed step below returns an empty image. Its width of 0 is what the damaged-thumbnail
  // test looks for, so failure is reported by value and not as a test failure.
  ContextPtr ctx(heif_context_alloc());
  if (heif_context_read_from_file(ctx.get(), path.c_str(), nullptr).code != heif_error_Ok)
    return {};
  HandlePtr primary;
  if (heif_context_get_primary_image_handle(ctx.get(), out(primary)).code != heif_error_Ok)
    return {};
  heif_item_id id = 0;
  // At most one id is asked for, so a result other than 1 means that the primary has no thumbnail.
  if (heif_image_handle_get_list_of_thumbnail_IDs(primary.get(), &id, 1) != 1) return {};
  HandlePtr thumb;
  if (heif_image_handle_get_thumbnail(primary.get(), id, out(thumb)).code != heif_error_Ok)
    return {};
  // The thumbnail's own alpha decides the format, not that of its primary, so the channel count
  // can be compared with the written file.
  const bool alpha = heif_image_handle_has_alpha_channel(thumb.get()) != 0;
  ImagePtr img;
  if (heif_decode_image(thumb.get(), out(img), heif_colorspace_RGB,
                        alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr)
          .code != heif_error_Ok)
    return {};
  // Rows in libheif's plane lie 'stride' bytes apart, which may be more than their pixels take.
  // Copying only 'row' bytes of each drops the padding, as a packed image is needed for comparing
  // whole pixel vectors.
  int stride = 0;
  const uint8_t *plane =
      heif_image_get_plane_readonly(img.get(), heif_channel_interleaved, &stride);
  Image result{heif_image_get_primary_width(img.get()),
               heif_image_get_primary_height(img.get()),
               alpha ? 4 : 3,
               {}};
  const size_t row = static_cast<size_t>(result.width) * result.channels;
  for (int y = 0; y < result.height; ++y)
    result.pixels.insert(result.pixels.end(), plane + static_cast<size_t>(y) * stride,
                         plane + static_cast<size_t>(y) * stride + row);
  return result;
}

// Output pixel (x, y) is source pixel (x * W / w, y * H / h).
Image nearest(const Image &src, int width, int height) {
  Image result{width, height, src.channels, {}};
  for (int y = 0; y < height; ++y) {
    // The product is taken in 64 bits so that it cannot overflow, and the division rounds down.
    // From 720 rows to 240, row 100 reads row 300; from 321 to 320, row 319 reads 319 * 321 / 320
    // = 319, so just the last source row is left out.
    const int sy = static_cast<int>(static_cast<int64_t>(y) * src.height / height);
    for (int x = 0; x < width; ++x) {
      const int sx = static_cast<int>(static_cast<int64_t>(x) * src.width / width);
      const auto at =
          src.pixels.begin() + (static_cast<ptrdiff_t>(sy) * src.width + sx) * src.channels;
      result.pixels.insert(result.pixels.end(), at, at + src.channels);
    }
  }
  return result;
}

// A failed ASSERT leaves only this helper, and the calling test goes on. The pixels are compared
// as one truth value, which keeps a mismatch from printing the whole vectors.
void expect_same_pixels(const Image &actual, const Image &expected) {
  ASSERT_EQ(actual.width, expected.width);
  ASSERT_EQ(actual.height, expected.height);
  ASSERT_EQ(actual.channels, expected.channels);
  EXPECT_TRUE(actual.pixels == expected.pixels) << "pixels differ";
}

// The first bytes of a file in each format. They show which writer ran, whatever the file is
// called.
const std::string kPng("\x89PNG", 4);
const std::string kJpeg("\xFF\xD8\xFF", 3);
const std::string kBmp("BM", 2);

// GoogleTest builds a new fixture object for each test, so every test has an output directory of
// its own and names like "t.png" can be used again.
class ThumbnailTest : public ::testing::Test {
 protected:
  fx::TempDir out_;
};

// ---------------------------------------------------------------------------
// Sizes of primary images without an embedded thumbnail.

struct SizeCase {
  // The expected sizes bring the longer side down to 320 and scale the other with it, rounding
  // down but not below 1: 300 x 400 gives 300 * 320 / 400 = 240 by 320. Images within 320 on both
  // sides keep their size.
  int width, height;          // primary image
  int out_width, out_height;  // thumbnail
};

class ThumbnailSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ThumbnailSizeTest, NearestNeighbourReductionOfTheDecodedPrimary) {
  const SizeCase c = GetParam();
  const std::string &heic = plain(c.width, c.height);
  fx::TempDir out;
  const std::string png = out / "thumb.png";
  ASSERT_EQ(vardel_thumbnail(heic.c_str(), png.c_str()), 1) << vardel_last_error();
  EXPECT_STREQ(vardel_last_error(), "");

  // The expected pixels come from libheif's decode reduced by nearest(), and PNG loses nothing, so
  // an exact match can be asked for. The width is checked first because nearest() needs a decoded
  // source to read from.
  const Image decoded = fx::libheif_decode(heic);
  ASSERT_EQ(decoded.width, c.width);
  expect_same_pixels(fx::stb_read(png), nearest(decoded, c.out_width, c.out_height));
}

// Ratios that are not whole are covered too: for 1000 x 2 the source column is x * 1000 / 320, so
// column 1 reads 3 and column 319 reads 996. Its height is 2 * 320 / 1000 = 0, raised to 1, and
// that row reads source row 0.
INSTANTIATE_TEST_SUITE_P(Sizes, ThumbnailSizeTest,
                         ::testing::Values(SizeCase{960, 720, 320, 240},  // every third pixel
                                           SizeCase{720, 960, 240, 320},
                                           SizeCase{640, 480, 320, 240},  // every second pixel
                                           SizeCase{320, 320, 320, 320},  // at the bound: unchanged
                                           SizeCase{320, 200, 320, 200},
                                           SizeCase{321, 321, 320, 320},
                                           SizeCase{300, 400, 240, 320},  // only the height exceeds
                                           SizeCase{1000, 2, 320, 1}),    // height 0 becomes 1
                         [](const auto &info) {
                           return key_of(info.param.width, info.param.height);
                         });

// The source positions are written out here without nearest(), so a mistake in that helper cannot
// hide one in the library.
TEST_F(ThumbnailTest, EveryThirdPixelOfEveryThirdRowStartingTopLeft) {
  const std::string &heic = plain(960, 720);
  const std::string png = out_ / "t.png";
  ASSERT_EQ(vardel_thumbnail(heic.c_str(), png.c_str()), 1) << vardel_last_error();
  const Image decoded = fx::libheif_decode(heic);
  const Image thumb = fx::stb_read(png);
  ASSERT_EQ(thumb.width, 320);
  ASSERT_EQ(thumb.height, 240);
  // The samples take in the corners and some inner pixels. The last one, (319, 239), reads source
  // pixel (957, 717) and not the source's own corner (959, 719).
  for (int y : {0, 1, 119, 239}) {
    for (int x : {0, 1, 200, 319}) {
      SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
      for (int c = 0; c < 3; ++c)
        EXPECT_EQ(thumb.pixels[(static_cast<size_t>(y) * 320 + x) * 3 + c],
                  decoded.pixels[(static_cast<size_t>(3 * y) * 960 + 3 * x) * 3 + c]);
    }
  }
}

// ---------------------------------------------------------------------------
// Embedded thumbnails.

TEST_F(ThumbnailTest, EmbeddedThumbnailIsWrittenUnreduced) {
  // At 512 x 384 this thumbnail is above the bound of 320 and larger than its 64 x 48 primary.
  // Reduced, it would come out as 320 x 240.
  const std::string &heic = with_thumbnail(512, 384);
  const std::string png = out_ / "t.png";
  ASSERT_EQ(vardel_thumbnail(heic.c_str(), png.c_str()), 1) << vardel_last_error();
  const Image expected = libheif_thumbnail(heic);
  // Shows that the reference did decode and that the file holds the size asked for, before the
  // output is compared with it.
  ASSERT_EQ(expected.width, 512);
  expect_same_pixels(fx::stb_read(png), expected);
}

TEST_F(ThumbnailTest, ChannelsFollowTheChosenImage) {
  struct Case {
    const char *name;
    // Bound to strings held in the fixture map, which outlive this table.
    const std::string &heic;
    int width, height, channels;
  };
  const Case cases[] = {
      // The thumbnail has no alpha although its primary image has.
      {"thumbnail_of_alpha_primary", with_thumbnail(40, 30, true), 40, 30, 3},
      {"alpha_primary", fixture("alpha_64x48", sized(64, 48, true)), 64, 48, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string png = out_ / (std::string(c.name) + ".png");
    ASSERT_EQ(vardel_thumbnail(c.heic.c_str(), png.c_str()), 1) << vardel_last_error();
    const Image thumb = fx::stb_read(png);
    EXPECT_EQ(thumb.width, c.width);
    EXPECT_EQ(thumb.height, c.height);
    EXPECT_EQ(thumb.channels, c.channels);
  }
  // 64 x 48 is within the bound, so the primary's pixels must arrive unchanged, alpha included,
  // and no reduction is applied to the reference.
  expect_same_pixels(fx::stb_read(out_ / "alpha_primary.png"),
                     fx::libheif_decode(fixture("alpha_64x48", sized(64, 48, true))));
}

// ---------------------------------------------------------------------------
// A thumbnail whose coded data is damaged while the primary image is intact.

uint64_t be(const Bytes &b, size_t at, int size) {
  // Reads a big-endian number: 00 00 01 2C gives 300. A size of 0 reads nothing and gives 0, which
  // item_offset relies on for fields that iloc leaves out. Reading past the end makes at() throw.
  uint64_t v = 0;
  for (int i = 0; i < size; ++i) v = (v << 8) | b.at(at + i);
  return v;
}

// The payload of the first box of 'type' within [begin, end), or false.
bool find_box(const Bytes &b, size_t begin, size_t end, const char *type, size_t *payload,
              size_t *payload_end) {
  for (size_t at = begin; at + 8 <= end;) {
    uint64_t size = be(b, at, 4);
    size_t header = 8;
    // A 32-bit size of 1 means that the real size follows the type in 64 bits, making the header
    // 16 bytes long; a size of 0 means that the box runs to the end of the range.
    if (size == 1) {
      size = be(b, at + 8, 8);
      header = 16;
    } else if (size == 0) {
      size = end - at;
    }
    // With a size smaller than its header or reaching past the range, the place of the next box is
    // unknown, so the search ends.
    if (size < header || at + size > end) return false;
    if (memcmp(&b[at + 4], type, 4) == 0) {
      *payload = at + header;
      *payload_end = at + size;
      return true;
    }
    at += size;
  }
  return false;
}

// The file offset of the first extent of item 'id' (stored in the file,
// not in idat), read from meta/iloc.
bool item_offset(const Bytes &b, heif_item_id id, size_t *offset) {
  size_t meta = 0, meta_end = 0, p = 0, end = 0;
  // meta lies at the top level and iloc inside it. The search for iloc starts 4 bytes into meta's
  // payload, after the version and flags; starting at the payload itself would read those as a box
  // size.
  if (!find_box(b, 0, b.size(), "meta", &meta, &meta_end)) return false;
  if (!find_box(b, meta + 4, meta_end, "iloc", &p, &end)) return false;  // meta is a full box
  const int version = b.at(p);
  p += 4;
  // Each field width is half a byte: 0x44 means 4-byte offsets and 4-byte lengths. The index width
  // exists only in versions 1 and 2, and a width of 0 means that the field is absent.
  const int offset_size = b.at(p) >> 4, length_size = b.at(p) & 15;
  const int base_offset_size = b.at(p + 1) >> 4;
  const int index_size = (version == 1 || version == 2) ? (b.at(p + 1) & 15) : 0;
  p += 2;
  // From version 2 on, both the item count and the item ids take 4 bytes instead of 2.
  const int id_size = version < 2 ? 2 : 4;
  const uint64_t items = be(b, p, id_size);
  p += id_size;
  // Entries vary in length, so each one before the wanted item has to be walked field by field. In
  // version 0 with 4-byte offsets and lengths, no base offset and one extent, an entry takes 2 + 2
  // + 2 + 4 + 4 = 14 bytes; version 1 adds 2 for the construction method.
  for (uint64_t i = 0; i < items; ++i) {
    const uint64_t item = be(b, p, id_size);
    p += id_size;
    uint64_t method = 0;
    if (version == 1 || version == 2) {
      // The low four bits tell what the offsets count from. Only method 0 counts from the start of
      // the file, so an item stored otherwise is not matched below.
      method = be(b, p, 2) & 15;
      p += 2;
    }
    p += 2;  // data reference index
    const uint64_t base = be(b, p, base_offset_size);
    p += base_offset_size;
    const uint64_t extents = be(b, p, 2);
    p += 2;
    for (uint64_t e = 0; e < extents; ++e) {
      p += index_size;
      const uint64_t extent_offset = be(b, p, offset_size);
      // The length is stepped over unread, since only the start of the data is wanted.
      p += offset_size + length_size;
      if (item == id && e == 0 && method == 0) {
        *offset = static_cast<size_t>(base + extent_offset);
        return true;
      }
    }
  }
  return false;
}

// The item holding the coded data of image item 'id': libheif wraps small
// images into a one-tile grid, whose tile is its first 'dimg' reference.
heif_item_id coded_item(const Bytes &b, heif_item_id id) {
  size_t meta = 0, meta_end = 0, p = 0, end = 0;
  // Without a meta box, an iref box or a matching reference, the item is taken to hold its coded
  // data itself, so its own id comes back.
  if (!find_box(b, 0, b.size(), "meta", &meta, &meta_end)) return id;
  if (!find_box(b, meta + 4, meta_end, "iref", &p, &end)) return id;
  const int id_size = b.at(p) == 0 ? 2 : 4;
  for (p += 4; p + 8 <= end;) {
    const uint64_t size = be(b, p, 4);
    // The least size covers the box header, the referring id and the count, so a smaller box
    // cannot be read as a reference.
    if (size < 8 + 2 * static_cast<uint64_t>(id_size) || p + size > end) break;
    const bool dimg = memcmp(&b[p + 4], "dimg", 4) == 0;
    const uint64_t from = be(b, p + 8, id_size);
    const uint64_t count = be(b, p + 8 + id_size, 2);
    // With 2-byte ids, the referring item is at byte 8 of the box, the count at 10 and the first
    // referenced item at 12; with 4-byte ids they are at 8, 12 and 14.
    if (dimg && from == id && count > 0)
      return static_cast<heif_item_id>(be(b, p + 10 + id_size, id_size));
    p += size;
  }
  return id;
}

heif_item_id first_thumbnail_id(const std::string &path) {
  ContextPtr ctx(heif_context_alloc());
  if (heif_context_read_from_file(ctx.get(), path.c_str(), nullptr).code != heif_error_Ok) return 0;
  HandlePtr primary;
  if (heif_context_get_primary_image_handle(ctx.get(), out(primary)).code != heif_error_Ok)
    return 0;
  // Stays 0 when the list is empty, the same value that the failures above return.
  heif_item_id id = 0;
  heif_image_handle_get_list_of_thumbnail_IDs(primary.get(), &id, 1);
  return id;
}

TEST_F(ThumbnailTest, UndecodableEmbeddedThumbnailFailsWithoutTryingThePrimary) {
  const std::string broken = out_ / "broken_thumb.heic";
  {
    const std::string &good = with_thumbnail(40, 30);
    // The damage goes into a copy saved under another name, because the good file is shared with
    // other tests of the process.
    Bytes bytes = fx::read_file(good);
    size_t at = 0;
    // Three steps lead to the bytes to damage: the thumbnail's id, the item that really holds its
    // coded data, and that item's offset in the file.
    ASSERT_TRUE(item_offset(bytes, coded_item(bytes, first_thumbnail_id(good)), &at));
    // The first NAL unit's length now reaches far past the item's data.
    for (size_t i = 0; i < 4; ++i) bytes.at(at + i) = 0xFF;
    fx::write_file(broken, bytes);
  }
  // These two checks make the test mean something: with a sound primary, falling back to it would
  // succeed and return 1, so the 0 expected below shows that it was not tried.
  ASSERT_EQ(fx::libheif_decode(broken).width, 64) << "the primary image must stay intact";
  ASSERT_EQ(libheif_thumbnail(broken).width, 0) << "the thumbnail must not decode";

  const std::string png = out_ / "t.png";
  EXPECT_EQ(vardel_thumbnail(broken.c_str(), png.c_str()), 0);
  EXPECT_STREQ(vardel_last_error(), "Failed decoding thumbnail image");
  EXPECT_FALSE(fx::exists(png));
}

// ---------------------------------------------------------------------------
// Writers chosen by the output name.

// Runs a scope inside another working directory.
class WorkingDirectory {
 public:
  // The working directory belongs to the whole process, so relative paths used anywhere during
  // this object's life resolve in 'dir'.
  explicit WorkingDirectory(const std::string &dir) {
    if (getcwd(old_, sizeof old_) == nullptr || chdir(dir.c_str()) != 0) ADD_FAILURE() << "chdir";
  }
  // Runs also when a failed ASSERT leaves the test early, so later tests start in the old
  // directory.
  ~WorkingDirectory() {
    if (chdir(old_) != 0) ADD_FAILURE() << "chdir back";
  }

 private:
  char old_[PATH_MAX] = {};
};

TEST_F(ThumbnailTest, WriterFollowsTheExtension) {
  // The table fixes the rules: case does not matter, an unknown or absent extension gives PNG, and
  // the last dot counts unless it is the first character. In "./.jpg" that dot is at index 2, so
  // the extension is ".jpg"; in ".jpg" it is at index 0, so there is none.
  const struct {
    const char *out_path;  // relative to the output directory
    const std::string &magic;
  } cases[] = {
      {"a.JPEG", kJpeg}, {"a.jpg", kJpeg},      {"a.Bmp", kBmp}, {"a.png", kPng},
      {"a.tiff", kPng},  {"thumb", kPng},       {".jpg", kPng},  // the only dot starts the path
      {"./.jpg", kJpeg}, {"out.d/thumb", kPng},                  // extension ".d/thumb"
  };
  // Read after the change of directory below, so this path must not be a relative one.
  const std::string heic = plain(64, 48);
  ASSERT_EQ(mkdir((out_ / "out.d").c_str(), 0700), 0);
  const WorkingDirectory here(out_.path());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.out_path);
    // Makes sure that the file checked is the one this call wrote. Where a file system ignores
    // case, "a.JPEG" and "a.jpg" are the same file.
    unlink(c.out_path);
    ASSERT_EQ(vardel_thumbnail(heic.c_str(), c.out_path), 1) << vardel_last_error();
    EXPECT_EQ(fx::head(c.out_path, c.magic.size()), c.magic);
    const Image written = fx::stb_read(c.out_path);
    EXPECT_EQ(written.width, 64);
    EXPECT_EQ(written.height, 48);
  }
}

TEST_F(ThumbnailTest, JpegAtQuality85) {
  const std::string &heic = plain(64, 48);
  const std::string jpg = out_ / "t.jpg";
  ASSERT_EQ(vardel_thumbnail(heic.c_str(), jpg.c_str()), 1) << vardel_last_error();
  // stb's encoder is deterministic: the same pixels at the same quality
  // decode to the same pixels, at another quality they do not.
  const Image decoded = fx::libheif_decode(heic);
  // Encodes libheif's pixels with the project's own writer. At 64 x 48 nothing is reduced, so
  // these are the pixels that the thumbnail is made from. EXPECT is used because ASSERT cannot
  // stand in a lambda that returns a value.
  auto at_quality = [&](int quality) {
    const std::string ref = out_ / ("ref" + std::to_string(quality) + ".jpg");
    EXPECT_NE(stb_write_file(ref.c_str(), Format::jpeg, decoded.width, decoded.height, decoded.channels,
                            decoded.pixels.data(), quality),
              0);
    return fx::stb_read(ref);
  };
  const Image written = fx::stb_read(jpg);
  EXPECT_TRUE(written.pixels == at_quality(85).pixels);
  // Shows that the comparison can tell qualities apart; without it, an image that came out alike
  // at both would let a wrong quality pass.
  EXPECT_FALSE(written.pixels == at_quality(90).pixels);
}

// ---------------------------------------------------------------------------
// Failures, each with its fixed message.

TEST_F(ThumbnailTest, FailuresRecordTheirFixedMessages) {
  const std::string heic = plain(64, 48);
  // Named like a HEIC file, so it is the content and not the name that has to be refused.
  const std::string text = out_ / "notes.heic";
  fx::write_file(text, std::string("not an image"));
  const std::string dir = out_ / "dir.heic";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string png = out_ / "t.png";
  const std::string no_dir = out_ / "no/such/dir/t.png";

  // The path pointers refer to the strings above, which must outlive the table. The messages are
  // strings of their own because one is put together from the path.
  const struct {
    const char *name;
    const char *heic_path;
    const char *out_path;
    std::string message;
  } cases[] = {
      {"null_input", nullptr, png.c_str(), "Invalid arguments to vardel_thumbnail"},
      {"null_output", heic.c_str(), nullptr, "Invalid arguments to vardel_thumbnail"},
      {"empty_input", "", png.c_str(), "Failed reading HEIC file for thumbnail"},
      {"missing_input", "/nonexistent/x.heic", png.c_str(),
       "Failed reading HEIC file for thumbnail"},
      {"not_heic", text.c_str(), png.c_str(), "Failed reading HEIC file for thumbnail"},
      {"directory", dir.c_str(), png.c_str(), "Failed reading HEIC file for thumbnail"},
      {"missing_output_dir", heic.c_str(), no_dir.c_str(),
       "Failed writing thumbnail image output file '" + no_dir + "': No such file or directory"},
      {"empty_output", heic.c_str(), "",
       "Failed writing thumbnail image output file '': No such file or directory"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vardel_thumbnail(c.heic_path, c.out_path), 0);
    EXPECT_EQ(std::string(vardel_last_error()), c.message);
    // Checked in every case, also those with another output path, so a failure that left a file
    // behind is caught at the case that caused it.
    EXPECT_FALSE(fx::exists(png));
  }
  // A missing output directory is reported and not created.
  EXPECT_FALSE(fx::exists(out_ / "no"));
}

TEST_F(ThumbnailTest, NamedPipeFailsWithoutBeingRead) {
  // A reader of the pipe would be handed a whole HEIC file.
  const std::string pipe_path = out_ / "pipe.heic";
  fx::FifoGuard pipe(pipe_path, fx::read_file(plain(64, 48)));
  ASSERT_TRUE(pipe.made());
  const std::string png = out_ / "t.png";
  EXPECT_EQ(vardel_thumbnail(pipe_path.c_str(), png.c_str()), 0);
  EXPECT_STREQ(vardel_last_error(), "Failed reading HEIC file for thumbnail");
  // The return value and message would be the same if the pipe had been opened and then rejected;
  // only this count shows that nothing was taken from it.
  EXPECT_EQ(pipe.reads(), 0);
  EXPECT_FALSE(fx::exists(png));
}

TEST_F(ThumbnailTest, SuccessEmptiesTheErrorSlot) {
  const std::string heic = plain(64, 48);
  // Fills the slot first, since finding it empty after a success would otherwise prove nothing.
  ASSERT_EQ(vardel_thumbnail(nullptr, nullptr), 0);
  ASSERT_STRNE(vardel_last_error(), "");
  ASSERT_EQ(vardel_thumbnail(heic.c_str(), (out_ / "t.bmp").c_str()), 1);
  EXPECT_STREQ(vardel_last_error(), "");
}

// ---------------------------------------------------------------------------
// The corpus: embedded thumbnails of real files at their listed sizes.

TEST(ThumbnailCorpus, EmbeddedThumbnailsAtTheirListedSizes) {
  const std::string corpus = fx::corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "no corpus at ../shared/corpus";
  std::ifstream facts(corpus + "/heic-facts.tsv");
  ASSERT_TRUE(facts) << "heic-facts.tsv missing";
  std::string line;
  std::getline(facts, line);  // header
  fx::TempDir out;
  int checked = 0;
  while (std::getline(facts, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    // A line that ends in a tab yields no last empty field, so an empty ninth column fails the
    // count below. A file without a thumbnail needs "-" there.
    for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
    ASSERT_EQ(f.size(), 9u) << line;
    // The first column is the path within the corpus and the ninth the thumbnail's size, as text
    // like "320x240", or "-" for none.
    if (f[8] == "-") continue;
    SCOPED_TRACE(f[0]);
    const std::string png = out / "t.png";
    ASSERT_EQ(vardel_thumbnail((corpus + "/" + f[0]).c_str(), png.c_str()), 1)
        << vardel_last_error();
    const Image thumb = fx::stb_read(png);
    EXPECT_EQ(std::to_string(thumb.width) + "x" + std::to_string(thumb.height), f[8]);
    ++checked;
  }
  // Without this, a table in which every line has "-" would pass with nothing tested.
  EXPECT_GT(checked, 0) << "no listed thumbnail";
}

}  // namespace
