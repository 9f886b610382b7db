// SPDX-License-Identifier: MIT
// jpeg_exif_test.cpp: the JPEG segment walk that finds the EXIF APP1 segment,
// and the EXIF block it carries into the HEIF file.
#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fixtures.h"
#include "meta/jpeg_segments.h"
#include "meta/orientation.h"
#include "vardel.h"

namespace {

using fx::Bytes;

// ---------------------------------------------------------------------------
// Byte builders.  A segment is 0xFF, its marker code, a big-endian length L
// that counts itself and the payload, then the payload.

using tk::cat;
using tk::exif_app1;
using tk::jpeg_segment;

Bytes str(const std::string &s) { return Bytes(s.begin(), s.end()); }

const Bytes kSoi = {0xFF, 0xD8};
const Bytes kEoi = {0xFF, 0xD9};
const Bytes kExifId = {'E', 'x', 'i', 'f', 0, 0};

// Smallest TIFF structures libheif accepts as EXIF: byte order, magic 42,
// offset of IFD0 (8), IFD0 with no entries, no next IFD.
const Bytes kTiffLE = fx::Block(false).layout({}).bytes();
const Bytes kTiffBE = fx::Block(true).layout({}).bytes();

// JFIF APP0: identifier, version 1.1, no units, 1:1 density, no thumbnail.
const Bytes kJfif = jpeg_segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
// An XMP APP1: another identifier, so not EXIF.
const Bytes kXmp =
    jpeg_segment(0xE1, cat({str("http://ns.adobe.com/xap/1.0/"), {0}, str("<x:xmpmeta/>")}));

// Zero bytes after the data so that a walk has the 32 bytes it needs.
Bytes padded(Bytes b, size_t size = 64) {
  if (b.size() < size) b.resize(size, 0);
  return b;
}

// ---------------------------------------------------------------------------
// find_jpeg_exif on crafted byte arrays.  Each array lives in a buffer of
// exactly its size, so a read at or beyond n trips AddressSanitizer.

struct WalkCase {
  const char *name;
  Bytes data;
  std::optional<size_t> offset;  // of the TIFF data, when found
  size_t length = 0;
};

std::optional<std::pair<size_t, size_t>> walk(const Bytes &data) {
  const std::vector<uint8_t> exact(data.begin(), data.end());
  size_t offset = 0, length = 0;
  if (!find_jpeg_exif(exact.empty() ? nullptr : exact.data(), exact.size(), &offset, &length))
    return std::nullopt;
  return std::make_pair(offset, length);
}

TEST(JpegExifWalk, FindsTheFirstExifSegmentOfTheHeader) {
  const size_t after_app0_xmp = 2 + kJfif.size() + kXmp.size() + 10;
  const WalkCase cases[] = {
      {"exif first", padded(cat({kSoi, exif_app1(kTiffLE), kEoi})), 12, kTiffLE.size()},
      {"after APP0 and XMP", padded(cat({kSoi, kJfif, kXmp, exif_app1(kTiffLE), kEoi})),
       after_app0_xmp, kTiffLE.size()},
      {"two EXIF: the first", padded(cat({kSoi, exif_app1(kTiffBE), exif_app1(kTiffLE), kEoi})), 12,
       kTiffBE.size()},
      {"\"Exif\" then 0x00 0x01 is stepped over",
       padded(cat(
           {kSoi, jpeg_segment(0xE1, cat({str("Exif"), {0, 1}, kTiffBE})), exif_app1(kTiffLE)})),
       2 + 2 + 2 + 6 + kTiffBE.size() + 10, kTiffLE.size()},
      {"\"Exif\" then 0x01 0x00 alone",
       padded(cat({kSoi, jpeg_segment(0xE1, cat({str("Exif"), {1, 0}, kTiffBE}))})), std::nullopt},
      {"L = 8: empty TIFF data", padded(cat({kSoi, {0xFF, 0xE1, 0x00, 0x08}, kExifId})), 12, 0},
      {"L = 7 is too short for the identifier",
       padded(cat({kSoi, {0xFF, 0xE1, 0x00, 0x07}, kExifId, kTiffLE})), std::nullopt},
      {"length past the end",
       padded(cat({kSoi, {0xFF, 0xE1, /* L */ 0x01, 0x00}, kExifId, kTiffLE}), 100), std::nullopt},
      {"EXIF after SOS is image data",
       padded(cat({kSoi, jpeg_segment(0xDA, {1, 1, 0, 0, 0x3F, 0}), exif_app1(kTiffLE)})),
       std::nullopt},
      {"EXIF after EOI", padded(cat({kSoi, kEoi, exif_app1(kTiffLE)})), std::nullopt},
      // A length-less marker is read with a length all the same: RST0 with
      // "length" 2 is stepped over as a 4-byte segment.
      {"RST0 taken with a length",
       padded(cat({kSoi, {0xFF, 0xD0, 0x00, 0x02}, exif_app1(kTiffLE)})), 2 + 4 + 10,
       kTiffLE.size()},
      // A fill byte: in FF FF E1 the second FF is the marker code and E1 xx
      // its length, far past the end.
      {"fill byte before APP1", padded(cat({kSoi, {0xFF}, exif_app1(kTiffLE)})), std::nullopt},
      {"no SOI", padded(cat({{0xFF, 0xD9}, exif_app1(kTiffLE)})), std::nullopt},
      {"not a marker after SOI", padded(cat({kSoi, {0x00}, exif_app1(kTiffLE)})), std::nullopt},
      // L = 0 and L = 1 put the next segment on the length bytes themselves.
      {"L = 0", padded(cat({kSoi, {0xFF, 0xE0, 0, 0}, exif_app1(kTiffLE)})), std::nullopt},
      {"L = 1", padded(cat({kSoi, {0xFF, 0xE0, 0, 1}, exif_app1(kTiffLE)})), std::nullopt},
      {"nothing but zeros after SOI", padded(kSoi), std::nullopt},
      {"31 bytes are too few", padded(cat({kSoi, exif_app1(kTiffLE)}), 31), std::nullopt},
      {"32 bytes are enough", padded(cat({kSoi, exif_app1(kTiffLE)}), 32), 12, kTiffLE.size()},
  };
  for (const WalkCase &tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto found = walk(tc.data);
    ASSERT_EQ(found.has_value(), tc.offset.has_value());
    if (!found) continue;
    EXPECT_EQ(found->first, *tc.offset);
    EXPECT_EQ(found->second, tc.length);
  }
}

// The segment ending exactly at n counts; one byte more does not.
TEST(JpegExifWalk, BoundsAtTheEndOfTheData) {
  const Bytes head = cat({kSoi, kJfif, kJfif});  // 36 bytes: n >= 32 already
  const Bytes exif = exif_app1(kTiffLE);
  const Bytes exact = cat({head, exif});
  ASSERT_TRUE(walk(exact));
  EXPECT_FALSE(walk(Bytes(exact.begin(), exact.end() - 1)));
}

// Every prefix of a JPEG header: found exactly when the whole EXIF segment is
// inside, and never a byte read beyond the prefix.
TEST(JpegExifWalk, EveryPrefixIsSafe) {
  const Bytes full = cat({kSoi, kJfif, kXmp, exif_app1(kTiffLE), kEoi});
  const size_t exif_end = 2 + kJfif.size() + kXmp.size() + 10 + kTiffLE.size();
  for (size_t n = 0; n <= full.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(walk(Bytes(full.begin(), full.begin() + n)).has_value(), n >= exif_end);
  }
}

// Random headers rich in 0xFF and small lengths: the walk ends, stays inside,
// and a segment it reports lies within the data.
TEST(JpegExifWalk, RandomHeadersStayInside) {
  std::mt19937 rng(20240611);
  const uint8_t alphabet[] = {0xFF, 0xFF, 0xE1, 0xD8, 0xDA, 0xD9, 0x00, 0x02,
                              0x08, 0x10, 'E',  'x',  'i',  'f',  0x01, 0x7F};
  for (int round = 0; round < 3000; ++round) {
    Bytes data = kSoi;
    const size_t n = 32 + rng() % 200;
    while (data.size() < n) data.push_back(alphabet[rng() % sizeof alphabet]);
    const auto found = walk(data);
    if (found) {
      ASSERT_GE(found->first, 12u);
      ASSERT_LE(found->first + found->second, n);
    }
  }
}

// ---------------------------------------------------------------------------
// End to end: crafted segments spliced into a JPEG that stb_image decodes,
// encoded by vardel_from_image, the Exif item read back with libheif.

// 'segments' right after the SOI of a decodable JPEG (stb's, of the kit's
// pattern), 'trailer' after its EOI.
Bytes jpeg_with(const Bytes &segments, const Bytes &trailer = {}) {
  const Bytes base = tk::source_image(fx::pattern(48, 32, 3), fx::SourceFormat::jpeg);
  return cat({tk::jpeg_with({segments}, base), trailer});
}

// The Exif items of the output's primary image, as libheif stores them.
std::vector<Bytes> exif_items(const std::string &heif_path) {
  std::vector<Bytes> items;
  heif_context *ctx = heif_context_alloc();
  heif_image_handle *primary = nullptr;
  if (heif_context_read_from_file(ctx, heif_path.c_str(), nullptr).code == heif_error_Ok &&
      heif_context_get_primary_image_handle(ctx, &primary).code == heif_error_Ok) {
    const int n = heif_image_handle_get_number_of_metadata_blocks(primary, "Exif");
    std::vector<heif_item_id> ids(static_cast<size_t>(n));
    heif_image_handle_get_list_of_metadata_block_IDs(primary, "Exif", ids.data(), n);
    for (heif_item_id id : ids) {
      Bytes item(heif_image_handle_get_metadata_size(primary, id));
      if (heif_image_handle_get_metadata(primary, id, item.data()).code == heif_error_Ok)
        items.push_back(item);
    }
  }
  heif_image_handle_release(primary);
  heif_context_free(ctx);
  return items;
}

// libheif stores a block behind a 4-byte big-endian offset of its own, which
// points at the TIFF header within the block; ours is 4 zero bytes and then
// the TIFF data, so the header reads 4.
void expect_carried(const std::string &heif_path, const Bytes &tiff) {
  const std::vector<Bytes> items = exif_items(heif_path);
  ASSERT_EQ(items.size(), 1u);
  const Bytes &item = items[0];
  ASSERT_GE(item.size(), 8u);
  EXPECT_EQ(Bytes(item.begin() + 4, item.end()), cat({{0, 0, 0, 0}, tiff}))
      << "the block handed over";
  const size_t tiff_at = 4 + ((size_t{item[0]} << 24) | (item[1] << 16) | (item[2] << 8) | item[3]);
  ASSERT_LE(tiff_at, item.size());
  EXPECT_EQ(Bytes(item.begin() + static_cast<long>(tiff_at), item.end()), tiff)
      << "what a reader finds";
}

struct CarryCase {
  const char *name;
  Bytes jpeg;
  std::optional<Bytes> tiff;  // the TIFF data expected in the output
};

TEST(JpegExifCarry, CraftedJpegs) {
  const CarryCase cases[] = {
      {"APP0, XMP, then EXIF", jpeg_with(cat({kJfif, kXmp, exif_app1(kTiffBE)})), kTiffBE},
      {"two EXIF: the first", jpeg_with(cat({exif_app1(kTiffLE), exif_app1(kTiffBE)})), kTiffLE},
      {"\"Exif\" then other than two zeros",
       jpeg_with(jpeg_segment(0xE1, cat({str("Exif"), {0, 1}, kTiffLE}))), std::nullopt},
      {"EXIF only after the image", jpeg_with({}, exif_app1(kTiffLE)), std::nullopt},
      // L = 8: a block of four zero bytes; libheif finds no TIFF header in
      // it and stores it behind an offset of 0.
      {"L = 8", jpeg_with(cat({{0xFF, 0xE1, 0x00, 0x08}, kExifId})), Bytes{}},
      {"no EXIF", jpeg_with(kJfif), std::nullopt},
  };
  fx::TempDir dir;
  for (const CarryCase &tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string in = dir / "src.jpg", out = dir / "out.heic";
    fx::write_file(in, tc.jpeg);
    ASSERT_EQ(vardel_from_image(in.c_str(), out.c_str(), 50), 1) << vardel_last_error();
    EXPECT_STREQ(vardel_last_error(), "");
    if (!tc.tiff) {
      EXPECT_TRUE(exif_items(out).empty());
    } else if (tc.tiff->empty()) {
      EXPECT_EQ(exif_items(out), std::vector<Bytes>{Bytes(8, 0)});
    } else {
      expect_carried(out, *tc.tiff);
    }
  }
}

// The re-read takes files of up to 20 MiB.  The padding after EOI is a hole
// in a sparse file; the EXIF sits in the header, so the size alone decides.
TEST(JpegExifCarry, SizeLimitOf20MiB) {
  fx::TempDir dir;
  const Bytes jpeg = jpeg_with(exif_app1(kTiffLE));
  const struct {
    off_t size;
    bool carried;
  } cases[] = {{20971520, true}, {20971521, false}};
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.size);
    const std::string in = dir / "big.jpg", out = dir / "out.heic";
    fx::write_file(in, jpeg);
    ASSERT_EQ(truncate(in.c_str(), tc.size), 0);
    ASSERT_EQ(std::filesystem::file_size(in), static_cast<uintmax_t>(tc.size));
    ASSERT_EQ(vardel_from_image(in.c_str(), out.c_str(), 50), 1) << vardel_last_error();
    if (tc.carried)
      expect_carried(out, kTiffLE);
    else
      EXPECT_TRUE(exif_items(out).empty());
  }
}

TEST(JpegExifCarry, OtherFormatsCarryNothing) {
  fx::TempDir dir;
  const std::string in = dir / "src.png", out = dir / "out.heic";
  ASSERT_TRUE(fx::write_source(in, fx::pattern(32, 32, 3), fx::SourceFormat::png));
  ASSERT_EQ(vardel_from_image(in.c_str(), out.c_str(), 50), 1) << vardel_last_error();
  EXPECT_TRUE(exif_items(out).empty());
}

// The first APP1 segment with the EXIF identifier among the first segments
// of a file, found by a plain scan (the corpus files start with it).
std::optional<Bytes> corpus_exif_segment(const Bytes &file) {
  for (size_t i = 2; i + 10 <= file.size() && i < 4096; ++i) {
    if (file[i] != 0xFF || file[i + 1] != 0xE1 ||
        !std::equal(kExifId.begin(), kExifId.end(), file.begin() + i + 4))
      continue;
    const size_t end = i + 2 + ((file[i + 2] << 8) | file[i + 3]);
    if (end > file.size()) return std::nullopt;
    return Bytes(file.begin() + i, file.begin() + end);
  }
  return std::nullopt;
}

// Real EXIF from many cameras: each corpus JPEG's TIFF data arrives in the
// HEIF file unchanged.  Most camera samples hold only their header segments;
// their EXIF segment is grafted onto a decodable JPEG.
TEST(JpegExifCarry, CorpusCameraExifArrivesUnchanged) {
  const std::string corpus = fx::corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "../shared/corpus is not present";
  fx::TempDir dir;
  int carried = 0;
  for (const char *sub : {"/sources", "/broken"}) {
    for (const auto &entry : std::filesystem::directory_iterator(corpus + sub)) {
      const std::string ext = entry.path().extension().string();
      if (ext != ".jpg" && ext != ".jpeg") continue;
      const std::string path = entry.path().string();
      SCOPED_TRACE(path);
      const Bytes file = fx::read_file(path);
      const std::optional<Bytes> app1 = corpus_exif_segment(file);
      std::string in = path;
      if (fx::stb_read(path).width == 0) {
        if (!app1) continue;
        in = dir / "grafted.jpg";
        fx::write_file(in, jpeg_with(*app1));
      }
      const std::string out = dir / "out.heic";
      ASSERT_EQ(vardel_from_image(in.c_str(), out.c_str(), 40), 1) << vardel_last_error();
      if (!app1) {
        EXPECT_TRUE(exif_items(out).empty());
        continue;
      }
      // An orientation other than 1 moves into the HEIF file's rotation and
      // mirror; the carried EXIF then says 1 and is otherwise unchanged.
      std::vector<uint8_t> tiff(app1->begin() + 10, app1->end());
      const int orientation = exif_orientation(tiff);
      if (orientation >= 2 && orientation <= 8) ASSERT_TRUE(set_exif_orientation(tiff, 1));
      expect_carried(out, tiff);
      ++carried;
    }
  }
  EXPECT_GT(carried, 0);
}

}  // namespace
