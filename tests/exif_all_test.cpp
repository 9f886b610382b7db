// SPDX-License-Identifier: MIT
// exif_all_test.cpp: the full EXIF report, on TIFF data built entry by
// entry and through vardel_exif_all() on HEIC, JPEG and PNG files.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "meta/exif_all.h"
#include "vardel.h"

namespace {

using fx::Bytes;
using tk::TiffEntry;

// Type codes from the TIFF format. A value of either rational type is two 32-bit numbers, a
// numerator and a denominator, which is why numbers_entry() counts those two types differently.
constexpr uint16_t BYTE = 1, ASCII = 2, SHORT = 3, RATIONAL = 5, UNDEFINED = 7, SRATIONAL = 10;

// The count is the number of bytes, so this suits only types whose values take one byte each:
// BYTE, ASCII and UNDEFINED. Callers whose data holds zero bytes pass a std::string with an
// explicit length, since a plain literal would end at its first zero.
TiffEntry bytes_entry(uint16_t tag, uint16_t type, const std::string &bytes) {
  return {tag, type, static_cast<uint32_t>(bytes.size()), Bytes(bytes.begin(), bytes.end()), {}, {}};
}
TiffEntry numbers_entry(uint16_t tag, uint16_t type, std::vector<uint32_t> numbers) {
  // TIFF counts values, not stored numbers: the six numbers {33, 1, 52, 1, 3000, 100} are three
  // rationals, so the count is 3. The division expects complete pairs.
  const uint32_t count = static_cast<uint32_t>(
      type == RATIONAL || type == SRATIONAL ? numbers.size() / 2 : numbers.size());
  return {tag, type, count, {}, std::move(numbers), {}};
}
// Carries a negative numerator through the unsigned list with its bits unchanged: -1 becomes
// 0xFFFFFFFF, which reads as -1 again because the entry's type is SRATIONAL.
uint32_t neg(int32_t v) { return static_cast<uint32_t>(v); }

std::string report(const Bytes &tiff) { return exif_all_json(tiff.data(), tiff.size()); }

// A camera's fields in IFD0, the Exif IFD and the GPS IFD, one of each way
// a value is shown; the same report comes from either byte order.
std::vector<TiffEntry> photo_ifd0() {
  // XPTitle is a BYTE field, so its UTF-16 units stay low byte first even in a big-endian block.
  // That differs from the "UNICODE" user comment tested further down, whose units follow the
  // block's order.
  return {tk::ascii_entry(0x010F, "Apple   "),                 // Make: padding dropped
          tk::ascii_entry(0x010E, "Sky  "),                    // ImageDescription: kept as is
          tk::short_entry(0x0112, 6),                          // Orientation
          tk::rational_entry(0x011A, 72, 1),                   // XResolution
          tk::ascii_entry(0x8298, std::string("Ann\0Bob", 7)), // Copyright: two lines
          tk::short_entry(0xFFF0, 1),                          // a tag nobody names
          bytes_entry(0x9C9B, BYTE, std::string("H\0\xE9\0\0\0", 6))};  // XPTitle "Hé"
}
std::vector<TiffEntry> photo_exif() {
  // Several fields are converted, not just divided. The shutter speed 7.643856 is an exponent:
  // 2^-7.643856 is about 0.005 seconds. The aperture 2.97 becomes the f-number 2^(2.97/2), about
  // 2.799. A zero denominator gives "inf" for 5/0 and "undef" for 0/0. UserComment starts with an
  // eight-byte character code, which the report drops together with the trailing spaces.
  return {tk::rational_entry(0x829A, 1, 200),                       // ExposureTime
          tk::rational_entry(0x829D, 28, 10),                       // FNumber
          tk::short_entry(0x8827, 100),                             // ISO
          bytes_entry(0x9000, UNDEFINED, "0232"),                   // ExifVersion
          tk::ascii_entry(0x9003, "2024:06:01 12:30:45"),           // DateTimeOriginal
          tk::ascii_entry(0x9011, "+02:00"),                        // OffsetTimeOriginal
          bytes_entry(0x9101, UNDEFINED, std::string("\1\2\3\0", 4)),  // ComponentsConfiguration
          numbers_entry(0x9201, SRATIONAL, {7643856, 1000000}),     // ShutterSpeedValue
          tk::rational_entry(0x9202, 297, 100),                     // ApertureValue
          numbers_entry(0x9204, SRATIONAL, {neg(-1), 3}),           // ExposureCompensation
          tk::rational_entry(0x9206, 5, 0),                         // SubjectDistance
          numbers_entry(0x9214, SHORT, {10, 20, 30, 40}),           // SubjectArea
          bytes_entry(0x927C, UNDEFINED, "Apple iOS\0\0\1MM"),      // MakerNote: binary
          bytes_entry(0x9286, UNDEFINED, std::string("ASCII\0\0\0Hello  ", 15)),  // UserComment
          tk::ascii_entry(0x9291, "42 "),                           // SubSecTimeOriginal
          tk::rational_entry(0xA404, 0, 0),                         // DigitalZoomRatio
          numbers_entry(0xA432, RATIONAL, {24, 1, 70, 1, 28, 10, 28, 10})};  // LensInfo
}
std::vector<TiffEntry> photo_gps() {
  // Degrees, minutes and seconds fold into one number: 33 + 52/60 + 30/3600 = 33.875, and "S"
  // makes it negative. As the latitude comes before its reference here, the sign cannot depend on
  // having read the reference first. The longitude is 151 + 12/60 + 36/3600 = 151.21, negative for
  // "W", and the altitude reference 1 turns 12.5 into -12.5.
  return {bytes_entry(0x0000, BYTE, std::string("\2\3\0\0", 4)),  // GPSVersionID
          numbers_entry(0x0002, RATIONAL, {33, 1, 52, 1, 3000, 100}),   // GPSLatitude
          tk::ascii_entry(0x0001, "S"),   // GPSLatitudeRef, after the latitude it signs
          tk::ascii_entry(0x0003, "W"),   // GPSLongitudeRef
          numbers_entry(0x0004, RATIONAL, {151, 1, 12, 1, 36, 1}),      // GPSLongitude
          bytes_entry(0x0005, BYTE, std::string("\1", 1)),              // GPSAltitudeRef: below
          tk::rational_entry(0x0006, 125, 10),                          // GPSAltitude
          numbers_entry(0x0007, RATIONAL, {13, 1, 3, 1, 4279, 100}),    // GPSTimeStamp
          tk::ascii_entry(0x001D, "2024:06:01")};                       // GPSDateStamp
}

// The tests compare the whole string, so field order and digits count too. Fields follow their
// entries through IFD0, Exif and GPS; then come two composed ones, GPSPosition from the signed
// coordinates and GPSDateTime from the date and time stamps. Tag 0xFFF0 and MakerNote are absent.
// The quotient -1/3 has ten significant digits, while the values computed as powers of two have
// fifteen.
const char kPhotoReport[] =
    "{\"Make\":\"Apple\",\"ImageDescription\":\"Sky  \",\"Orientation\":6,\"XResolution\":72,"
    "\"Copyright\":\"Ann\\u000aBob\",\"XPTitle\":\"H\xC3\xA9\","
    "\"ExposureTime\":0.005,\"FNumber\":2.8,\"ISO\":100,\"ExifVersion\":\"0232\","
    "\"DateTimeOriginal\":\"2024:06:01 12:30:45\",\"OffsetTimeOriginal\":\"+02:00\","
    "\"ComponentsConfiguration\":\"1 2 3 0\",\"ShutterSpeedValue\":0.00500000065770912,"
    "\"ApertureValue\":2.79917173119039,\"ExposureCompensation\":-0.3333333333,"
    "\"SubjectDistance\":\"inf\",\"SubjectArea\":\"10 20 30 40\",\"UserComment\":\"Hello\","
    "\"SubSecTimeOriginal\":\"42\",\"DigitalZoomRatio\":\"undef\","
    "\"LensInfo\":\"24 70 2.8 2.8\","
    "\"GPSVersionID\":\"2 3 0 0\",\"GPSLatitude\":-33.875,\"GPSLatitudeRef\":\"S\","
    "\"GPSLongitudeRef\":\"W\",\"GPSLongitude\":-151.21,\"GPSAltitudeRef\":1,"
    "\"GPSAltitude\":-12.5,\"GPSTimeStamp\":\"13:03:42.79\",\"GPSDateStamp\":\"2024:06:01\","
    "\"GPSPosition\":\"-33.875 -151.21\",\"GPSDateTime\":\"2024:06:01 13:03:42.79Z\"}";

Bytes photo_tiff(bool big_endian) {
  return tk::TiffWriter(big_endian).layout(photo_ifd0(), photo_exif(), photo_gps()).bytes();
}

TEST(ExifAll, EveryKindOfFieldInEitherByteOrder) {
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    EXPECT_EQ(report(photo_tiff(big)), kPhotoReport);
  }
}

// Blocks that are odd in one way each: what the report makes of them.
struct OddCase {
  const char *name;
  // Entries of the two directories, in file order. The order matters where a tag is repeated:
  // within one IFD the last entry wins, but across the two IFD0's does.
  std::vector<TiffEntry> ifd0, exif;
  const char *expected;
};

// Both entries that run out of the block are followed by a good Orientation, which must still be
// reported. The count 0xFFFFFFFF of two-byte values needs 8589934590 bytes, more than 32 bits can
// hold, so the bounds check must not wrap. In the text case the stray byte 0xFF becomes U+FFFD (EF
// BF BD), while the valid pair C3 A9 stays. The aperture case asks for 2^(4294967295/2), far above
// a double's limit near 2^1024.
const OddCase kOddCases[] = {
    {"a later entry of the same IFD overrides",
     {tk::ascii_entry(0x010F, "First"), tk::ascii_entry(0x010F, "Second")},
     {},
     "{\"Make\":\"Second\"}"},
    {"a name met in IFD0 keeps IFD0's value",
     {tk::ascii_entry(0x010F, "Body")},
     {tk::ascii_entry(0x010F, "Lens")},
     "{\"Make\":\"Body\"}"},
    {"a value past the end is left out",
     {tk::field_entry(0x010F, ASCII, 10, 0xFFF0), tk::short_entry(0x0112, 1)},
     {},
     "{\"Orientation\":1}"},
    {"a count that runs past the end is left out",
     {tk::field_entry(0x0102, SHORT, 0xFFFFFFFF, 8), tk::short_entry(0x0112, 3)},
     {},
     "{\"Orientation\":3}"},
    {"quotes, control bytes and bytes that are not UTF-8",
     {tk::ascii_entry(0x010E, "a\"b\\c\x01\xFF\xC3\xA9")},
     {},
     "{\"ImageDescription\":\"a\\\"b\\\\c\\u0001\xEF\xBF\xBD\xC3\xA9\"}"},
    {"an empty text and an empty count",
     {tk::ascii_entry(0x0131, ""), tk::field_entry(0x0110, ASCII, 0, 0)},
     {},
     "{\"Software\":\"\"}"},
    {"an aperture value whose f-number no double holds",
     {},
     {tk::rational_entry(0x9202, 0xFFFFFFFF, 1)},
     "{\"ApertureValue\":\"inf\"}"},
    {"a number for an unsigned rational's 2^32 - 1 numerator",
     {tk::rational_entry(0x011A, 0xFFFFFFFF, 1)},
     {},
     "{\"XResolution\":4294967295}"},
};

TEST(ExifAll, OddBlocks) {
  for (const OddCase &c : kOddCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(report(tk::TiffWriter(false).layout(c.ifd0, c.exif).bytes()), c.expected);
  }
}

TEST(ExifAll, TextInUtf16FollowsTheBlocksByteOrder) {
  for (const bool big : {false, true}) {
    // The eight-byte code, with its closing zero, says that UTF-16 follows. "Hi" is then 00 48 00
    // 69 in a big-endian block and 48 00 69 00 in a little-endian one.
    std::string comment("UNICODE\0", 8);
    for (const char c : std::string("Hi")) comment += big ? std::string{'\0', c} : std::string{c, '\0'};
    const Bytes tiff =
        tk::TiffWriter(big).layout({tk::short_entry(0x0112, 1)},
                                   {bytes_entry(0x9286, UNDEFINED, comment)}).bytes();
    EXPECT_EQ(report(tiff), "{\"Orientation\":1,\"UserComment\":\"Hi\"}");
  }
}

TEST(ExifAll, PointersThatLeadBackAreFollowedOnce) {
  // The Exif IFD pointer leads to IFD0 itself: its fields are shown once.
  const Bytes tiff = tk::TiffWriter(false)
                         .layout({tk::short_entry(0x0112, 8), tk::field_entry(0x8769, 4, 1, 8),
                                  tk::field_entry(0x8825, 4, 1, 8)})
                         .bytes();
  // Offset 8 is just after the eight-byte TIFF header, where IFD0 starts. The GPS pointer leads
  // there as well, so a reader that did not remember visited directories would repeat the fields
  // or never finish.
  EXPECT_EQ(report(tiff), "{\"Orientation\":8}");
}

TEST(ExifAll, NoTiffDataGivesAnEmptyObject) {
  EXPECT_EQ(exif_all_json(nullptr, 0), "{}");
  // Nine bytes are more than a TIFF header needs, so this input has to be rejected for its content
  // and not for being short.
  EXPECT_EQ(report(Bytes{'n', 'o', 't', ' ', 'T', 'I', 'F', 'F', '!'}), "{}");
  Bytes header = tk::TiffWriter(false).header(0x7FFFFFF0).bytes();  // IFD0 past the end
  EXPECT_EQ(report(header), "{}");
}

TEST(ExifAll, EveryTruncationIsSafe) {
  for (const bool big : {false, true}) {
    const Bytes whole = photo_tiff(big);
    for (size_t n = 0; n <= whole.size(); ++n) {
      // Each cut gets its own vector of exactly n bytes, from none to the whole block, so a read
      // past the cut would leave the allocation, where a memory checker can notice it. Only the
      // outer braces are checked, because the fields that survive depend on where the cut falls.
      const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
      const std::string r = report(cut);
      ASSERT_TRUE(r.front() == '{' && r.back() == '}') << n << ": " << r;
    }
  }
}

// ---------------------------------------------------------------------------
// vardel_exif_all on files.

class ExifAllCall : public testing::Test {
 protected:
  std::string path(const std::string &name) const { return dir_ / name; }
  // Failures passes the directory itself as an input, a path that exists but is no file.
  const std::string &dir() const { return dir_.path(); }

 private:
  fx::TempDir dir_;
};

// Calls twice: a null buffer of size 0 asks for the length, then a buffer of that length plus one
// receives the text. A length of 0 means failure and comes back as "error: " and the thread's
// message, so a test can compare either outcome as one string.
std::string call(const std::string &path, size_t *length = nullptr) {
  const size_t n = vardel_exif_all(path.c_str(), nullptr, 0);
  if (length != nullptr) *length = n;
  if (n == 0) return std::string("error: ") + vardel_thread_error();
  // One byte more than the report, for the NUL. The 'x' filling makes the check of out[n]
  // meaningful, since a zero there can only come from the call.
  std::string out(n + 1, 'x');
  EXPECT_EQ(vardel_exif_all(path.c_str(), out.data(), out.size()), n);
  EXPECT_EQ(out[n], '\0');
  out.resize(n);
  return out;
}

Bytes png_chunk(const char *type, const Bytes &data) {
  // A PNG chunk is length, type, data and CRC. The CRC covers type and data but not the length, so
  // those two are joined first.
  const Bytes td = tk::cat({Bytes(type, type + 4), data});
  const uint32_t crc = static_cast<uint32_t>(crc32(0, td.data(), static_cast<uInt>(td.size())));
  const auto be32 = [](uint32_t v) {
    return Bytes{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  };
  return tk::cat({be32(static_cast<uint32_t>(data.size())), td, be32(crc)});
}

TEST_F(ExifAllCall, HeicJpegAndPngGiveOneReport) {
  const Bytes tiff = photo_tiff(true);
  fx::HeicRecipe recipe;
  recipe.exif_blocks = {tk::heif_exif_item(tiff)};
  ASSERT_TRUE(fx::write_heic(path("a.heic"), recipe));
  const Bytes jpeg = tk::source_image(tk::pattern(8, 8, 3), tk::SourceFormat::jpeg);
  fx::write_file(path("a.jpg"), tk::jpeg_with({tk::exif_app1(tiff)}, jpeg));
  // The eXIf chunk after the image data, where PNG allows it too.
  const Bytes png = tk::source_image(tk::pattern(8, 8, 3), tk::SourceFormat::png);
  // The closing IEND chunk has no data and therefore takes 12 bytes: length, type and CRC, four
  // each. The new chunk must go in before it, as IEND ends the file.
  const Bytes iend(png.end() - 12, png.end());
  fx::write_file(path("a.png"), tk::cat({Bytes(png.begin(), png.end() - 12),
                                         png_chunk("eXIf", tiff), iend}));
  for (const char *name : {"a.heic", "a.jpg", "a.png"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(path(name)), kPhotoReport);
  }
}

TEST_F(ExifAllCall, AFileWithoutExifGivesAnEmptyObject) {
  ASSERT_TRUE(fx::write_heic(path("plain.heic"), fx::HeicRecipe{}));
  fx::write_file(path("plain.png"), tk::source_image(tk::pattern(8, 8, 3), tk::SourceFormat::png));
  // Missing EXIF is a success with a report of length 2, so it stays distinct from the 0 that a
  // failure returns.
  EXPECT_EQ(call(path("plain.heic")), "{}");
  EXPECT_EQ(call(path("plain.png")), "{}");
}

TEST_F(ExifAllCall, AReportThatDoesNotFitIsNotCut) {
  const Bytes tiff = photo_tiff(false);
  fx::HeicRecipe recipe;
  recipe.exif_blocks = {tk::heif_exif_item(tiff)};
  ASSERT_TRUE(fx::write_heic(path("a.heic"), recipe));
  const size_t n = strlen(kPhotoReport);
  // The call still returns the full length n, so a result not below the buffer's size tells the
  // caller that the report did not fit. The buffer then holds an empty string, and no error is
  // set.
  std::vector<char> small(n, 'x');  // one byte short of the NUL
  EXPECT_EQ(vardel_exif_all(path("a.heic").c_str(), small.data(), small.size()), n);
  EXPECT_EQ(small[0], '\0');
  EXPECT_STREQ(vardel_thread_error(), "");
}

TEST_F(ExifAllCall, Failures) {
  fx::write_file(path("text.heic"), std::string("no image here, only words"));
  const struct {
    std::string path;
    const char *message;
  } cases[] = {
      {path("missing.heic"), "Failed reading HEIC file for EXIF"},
      {path("text.heic"), "Failed reading HEIC file for EXIF"},
      {dir(), "Failed reading HEIC file for EXIF"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(call(c.path), std::string("error: ") + c.message);
  }
  char out[8];
  EXPECT_EQ(vardel_exif_all(nullptr, out, sizeof out), 0u);
  EXPECT_STREQ(vardel_thread_error(), "Invalid arguments to vardel_exif_all");
  // A null buffer is accepted only with size 0, the length query that call() makes. With a size of
  // 8 it is an argument error, reported before the unreadable file matters.
  EXPECT_EQ(vardel_exif_all(path("text.heic").c_str(), nullptr, 8), 0u);
  EXPECT_STREQ(vardel_thread_error(), "Invalid arguments to vardel_exif_all");
  EXPECT_EQ(vardel_exif_all("", out, sizeof out), 0u);
}

}  // namespace
