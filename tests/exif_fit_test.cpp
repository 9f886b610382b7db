// SPDX-License-Identifier: MIT
// exif_fit_test.cpp: EXIF rewritten without its thumbnail, maker note or
// GPS IFD, and fitted into a JPEG's one segment, down to the JPEG a photo
// call writes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codec/writers.h"
#include "fixtures.h"
#include "meta/exif_all.h"
#include "meta/exif_fit.h"
#include "meta/jpeg_segments.h"
#include "vardel.h"

namespace {

using fx::Bytes;
using tk::TiffEntry;

constexpr uint16_t UNDEFINED = 7;

// The count equals the byte length because an UNDEFINED value is one byte per unit, so 16 fill
// bytes give a count of 16.
TiffEntry undefined_entry(uint16_t tag, size_t size, uint8_t fill) {
  return {tag, UNDEFINED, static_cast<uint32_t>(size), Bytes(size, fill), {}, {}};
}

// Tests compare blocks through this JSON where offsets may differ: a rewritten block has other
// bytes than its source, yet must report the same fields.
std::string report(const Bytes &tiff) { return exif_all_json(tiff.data(), tiff.size()); }

// A camera's block: IFD0, the Exif IFD (with a maker note of 'maker_note'
// bytes and a UserComment of 'comment' bytes) and the GPS IFD; then, when
// 'thumbnail' is not 0, IFD1 with a JPEG thumbnail of that many bytes
// after everything else, as cameras write it.
Bytes camera_block(bool big, size_t maker_note, size_t thumbnail, size_t comment = 16) {
  std::vector<TiffEntry> exif = {tk::rational_entry(0x829A, 1, 250), tk::short_entry(0x8827, 400),
                                 tk::ascii_entry(0x9003, "2024:06:01 12:30:45"),
                                 tk::ascii_entry(0x9011, "+02:00"),
                                 undefined_entry(0x9286, comment, 0)};
  if (maker_note > 0) exif.push_back(undefined_entry(0x927C, maker_note, 0xA5));
  // The latitude is three rationals, 48/1, 51/1 and 2400/100, so 48 + 51/60 + 24/3600 =
  // 48.8566666666667 degrees. The BlankGps test looks for that number in the report and for the
  // 2400/100 pair in the raw bytes.
  Bytes b = tk::TiffWriter(big)
                .layout({tk::ascii_entry(0x010F, "Acme"), tk::ascii_entry(0x0110, "Snap 7"),
                         tk::short_entry(0x0112, 6)},
                        exif,
                        {tk::ascii_entry(0x0001, "N"),
                         {0x0002, 5, 3, {}, {48, 1, 51, 1, 2400, 100}, {}},
                         tk::ascii_entry(0x0003, "E"),
                         {0x0004, 5, 3, {}, {2, 1, 21, 1, 700, 100}, {}}})
                .bytes();
  if (thumbnail == 0) return b;
  // IFD1: Compression 6, the thumbnail's offset and length; then the bytes.
  const size_t ifd1 = b.size() + (b.size() & 1);
  // The size is rounded up to even because TIFF directories start on a word boundary; an odd block
  // gains one zero byte, an even one none.
  b.resize(ifd1, 0);
  // The directory takes 2 bytes for its count, 3 * 12 for its entries and 4 for the next link. The
  // thumbnail's offset is therefore ifd1 + 42, directly behind the directory.
  const Bytes dir = tk::TiffWriter(big)
                        .u16(3)
                        .u16(0x0103).u16(3).u32(1).u16(6).u16(0)
                        .u16(0x0201).u16(4).u32(1).u32(static_cast<uint32_t>(ifd1 + 2 + 36 + 4))
                        .u16(0x0202).u16(4).u32(1).u32(static_cast<uint32_t>(thumbnail))
                        .u32(0)
                        .bytes();
  b.insert(b.end(), dir.begin(), dir.end());
  // The filler is not a decodable JPEG. It differs from the maker note's 0xA5, so holds_maker_note
  // cannot mistake thumbnail bytes for the note.
  b.resize(b.size() + thumbnail, 0xD8);
  // IFD0's link to IFD1, after its entries.
  const size_t count = big ? (b[8] << 8 | b[9]) : (b[9] << 8 | b[8]);
  const size_t link = 8 + 2 + 12 * count;
  // Writes the offset in the block's own byte order: 0x0123 becomes 00 00 01 23 when big-endian
  // and 23 01 00 00 when little-endian.
  for (int i = 0; i < 4; ++i)
    b[link + i] = static_cast<uint8_t>(ifd1 >> (8 * (big ? 3 - i : i)));
  return b;
}

// Whether IFD0 of 'tiff' links to an IFD1.
bool links_ifd1(const Bytes &tiff) {
  const bool big = tiff[0] == 'M';
  const auto u16 = [&](size_t at) { return big ? tiff[at] << 8 | tiff[at + 1] : tiff[at + 1] << 8 | tiff[at]; };
  // Expects IFD0 at offset 8, as camera_block lays it out, and checks no bounds. With five entries
  // the link is at 8 + 2 + 60 = 70.
  const size_t link = 8 + 2 + 12 * u16(8);
  return tiff[link] != 0 || tiff[link + 1] != 0 || tiff[link + 2] != 0 || tiff[link + 3] != 0;
}

bool holds_maker_note(const Bytes &tiff) {
  static const uint8_t kNote[] = {0xA5, 0xA5, 0xA5, 0xA5};
  // Searches the raw bytes instead of following the tag, so a note that was unlinked but left in
  // the block still counts as held.
  return std::search(tiff.begin(), tiff.end(), std::begin(kNote), std::end(kNote)) != tiff.end();
}

TEST(RewriteTiff, KeepsEveryFieldInEitherByteOrder) {
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    const Bytes in = camera_block(big, 600, 2000);
    Bytes out;
    ASSERT_TRUE(rewrite_tiff(in.data(), in.size(), 0, &out));
    EXPECT_EQ(report(out), report(in));
    EXPECT_FALSE(links_ifd1(out));
    EXPECT_TRUE(holds_maker_note(out));
    // Strictly less, because the bytes of IFD1 itself must go along with the 2000 thumbnail bytes.
    EXPECT_LT(out.size(), in.size() - 2000);
    Bytes again;
    // Rewriting is stable: a block that has already been rewritten comes out byte for byte the
    // same.
    ASSERT_TRUE(rewrite_tiff(out.data(), out.size(), 0, &again));
    EXPECT_EQ(again, out);

    // The flags combine with |. 'out' still holds the previous result here, so the call has to
    // replace its contents; appended output would leave the old maker note to be found.
    ASSERT_TRUE(rewrite_tiff(in.data(), in.size(), kDropMakerNote | kDropGps, &out));
    EXPECT_FALSE(holds_maker_note(out));
    const std::string without = report(out);
    EXPECT_EQ(without.find("GPS"), std::string::npos) << without;
    EXPECT_NE(without.find("\"DateTimeOriginal\":\"2024:06:01 12:30:45\""), std::string::npos);
  }
}

TEST(RewriteTiff, RefusesDataWithoutIfd0) {
  // Filled beforehand so that the check for empty shows that a refusal clears the output and does
  // not merely leave it alone.
  Bytes out = {1, 2, 3};
  const Bytes junk = {'I', 'I', 42, 0, 0, 0, 0, 0};  // IFD0 at 0: the header itself
  EXPECT_FALSE(rewrite_tiff(junk.data(), junk.size(), 0, &out));
  EXPECT_TRUE(out.empty());
  // IFD0 is said to start at 65536, far beyond the end of this short block.
  const Bytes past = tk::TiffWriter(false).header(0x10000).bytes();
  EXPECT_FALSE(rewrite_tiff(past.data(), past.size(), 0, &out));
}

TEST(FitExif, EachStepOnlyWhenTheOneBeforeDoesNotFit) {
  const size_t limit = kJpegMaxExif;
  // The sizes lead to each outcome in turn. 30000 + 30000 fits in a segment; 30000 + 40000 fits
  // once the thumbnail is cut; a 70000-byte note is too large even then. A 70000-byte UserComment
  // is neither thumbnail nor note, so dropping both does not help.
  const struct {
    const char *name;
    Bytes in;
    ExifFit fit;
  } cases[] = {
      {"fits as it is", camera_block(false, 30000, 30000), ExifFit::whole},
      {"a large thumbnail after everything", camera_block(true, 30000, 40000), ExifFit::no_thumbnail},
      {"a large maker note", camera_block(false, 70000, 5000), ExifFit::no_maker_note},
      {"a large maker note, no thumbnail", camera_block(true, 200000, 0), ExifFit::no_maker_note},
      {"too large without both", camera_block(false, 100, 100, 70000), ExifFit::none},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // fit_exif edits its argument in place, so it gets a copy and c.in stays available for
    // comparison.
    Bytes fitted = c.in;
    EXPECT_EQ(fit_exif(&fitted, limit), c.fit);
    switch (c.fit) {
      case ExifFit::whole:
        EXPECT_EQ(fitted, c.in);
        break;
      case ExifFit::no_thumbnail: {
        // Cut, not moved: every byte before the cut is where it was, so
        // the maker note's own offsets still hold.
        ASSERT_LE(fitted.size(), limit);
        Bytes head(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(fitted.size()));
        const size_t link = 8 + 2 + 12 * 5;  // IFD0: three fields, the Exif and GPS links
        // Besides the cut, the one permitted change is IFD0's link to IFD1, bytes 70 to 73, which
        // must be zero now that its target is gone.
        std::fill(head.begin() + link, head.begin() + link + 4, 0);
        EXPECT_EQ(fitted, head);
        EXPECT_TRUE(holds_maker_note(fitted));
        EXPECT_EQ(report(fitted), report(c.in));
        break;
      }
      case ExifFit::no_maker_note:
        ASSERT_LE(fitted.size(), limit);
        EXPECT_FALSE(holds_maker_note(fitted));
        // The steps add up: the thumbnail is gone too, even where 5000 bytes of it would have
        // fitted without the note.
        EXPECT_FALSE(links_ifd1(fitted));
        EXPECT_EQ(report(fitted), report(c.in));
        break;
      case ExifFit::none:
        EXPECT_TRUE(fitted.empty());
        break;
    }
    // Both sides are booleans: there is no warning text exactly when nothing was left out.
    EXPECT_EQ(exif_fit_warning(c.fit) == nullptr, c.fit == ExifFit::whole);
  }
}

// The report without the GPS IFD's fields and those made from them.
std::string without_gps(const std::string &report) {
  std::string out;
  // Starts behind the opening brace. Each round takes one "name":value pair, and the walk relies
  // on the report being flat, without nested objects or arrays.
  size_t i = 1;
  while (i < report.size() && report[i] == '"') {
    size_t end = report.find("\":", i + 1) + 2;
    if (report[end] == '"') {
      // A backslash and the character after it are skipped together, so an escaped quotation mark
      // does not end the string, and commas or braces inside it do no harm.
      for (++end; report[end] != '"'; end += report[end] == '\\' ? 2 : 1) {
      }
      ++end;
    } else {
      end = report.find_first_of(",}", end);
    }
    // The comma depends on what has been kept so far, so dropping the first field leaves no stray
    // one: {"GPSAltitude":35,"Make":"A"} becomes {"Make":"A"}.
    if (report.compare(i, 4, "\"GPS") != 0) out += (out.empty() ? "" : ",") + report.substr(i, end - i);
    i = end + 1;
  }
  return "{" + out + "}";
}

TEST(BlankGps, TheGpsIfdBecomesZerosAndEverythingElseStays) {
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    const Bytes in = camera_block(big, 300, 500);
    Bytes out = in;
    ASSERT_TRUE(blank_gps(&out));
    // An unchanged size goes with blanking in place: the offsets of the remaining fields, the
    // maker note and the thumbnail still hold.
    EXPECT_EQ(out.size(), in.size());
    const std::string before = report(in), after = report(out);
    ASSERT_NE(before.find("\"GPSLatitude\":48.8566666666667"), std::string::npos) << before;
    EXPECT_EQ(after, without_gps(before));
    EXPECT_TRUE(links_ifd1(out));  // the thumbnail stays, where it was
    EXPECT_TRUE(std::equal(in.end() - 500, in.end(), out.end() - 500));
    EXPECT_TRUE(holds_maker_note(out));
    // The coordinates' bytes are gone, not only unlinked.
    const Bytes seconds = tk::TiffWriter(big).u32(2400).u32(100).bytes();
    // Finding the pair in the input first gives the next check its meaning; a wrongly built
    // pattern would be absent from both blocks.
    EXPECT_NE(std::search(in.begin(), in.end(), seconds.begin(), seconds.end()), in.end());
    EXPECT_EQ(std::search(out.begin(), out.end(), seconds.begin(), seconds.end()), out.end());
    // Nothing more to take.
    Bytes again = out;
    // The result tells whether there was GPS data to blank, so a second call returns false and
    // changes nothing.
    EXPECT_FALSE(blank_gps(&again));
    EXPECT_EQ(again, out);
  }
  Bytes no_gps = tk::camera_tiff(false);
  const Bytes kept = no_gps;
  EXPECT_FALSE(blank_gps(&no_gps));
  EXPECT_EQ(no_gps, kept);
  Bytes junk = {'n', 'o', 't', ' ', 'T', 'I', 'F', 'F'};
  EXPECT_FALSE(blank_gps(&junk));
}

TEST(StripXmpGps, OnlyTheGpsPropertiesGo) {
  // 'found' is the expected return value. In the cases where it is false, 'out' equals 'in', so
  // malformed markup has to come through untouched.
  const struct {
    const char *name, *in, *out;
    bool found;
  } cases[] = {
      {"attributes in either quote",
       "<rdf:Description exif:GPSLatitude=\"48,51N\" exif:ExposureTime='1/8' exif:GPSLongitude='2E'/>",
       "<rdf:Description exif:ExposureTime='1/8'/>", true},
      {"elements with the line they stand on",
       "<d>\n  <exif:GPSAltitude>35/1</exif:GPSAltitude>\n  <exif:Flash>0</exif:Flash>\n"
       "  <exif:GPSVersionID/>\n</d>",
       "<d>\n  <exif:Flash>0</exif:Flash>\n</d>", true},
      {"an element with a quoted '>' in its attributes",
       "<d><exif:GPSAreaInformation x:lang='a>b'>Paris</exif:GPSAreaInformation></d>", "<d></d>",
       true},
      {"the name in text is no property", "<dc:title>exif:GPS notes</dc:title>",
       "<dc:title>exif:GPS notes</dc:title>", false},
      {"an element never closed stays", "<d><exif:GPSLatitude>48</d>", "<d><exif:GPSLatitude>48</d>",
       false},
      {"an attribute without a value stays", "<d exif:GPSLatitude></d>", "<d exif:GPSLatitude></d>",
       false},
      {"nothing of GPS", "<d exif:Make='A'/>", "<d exif:Make='A'/>", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer carries no terminating NUL, so the text ends where the vector does.
    Bytes x(c.in, c.in + strlen(c.in));
    EXPECT_EQ(strip_xmp_gps(&x), c.found);
    EXPECT_EQ(std::string(x.begin(), x.end()), c.out);
  }
}

// ---------------------------------------------------------------------------
// Through vardel_convert: the JPEG carries what fits and says what not.

class FitThroughConvert : public testing::Test {
 protected:
  std::string path(const std::string &name) const { return dir_ / name; }

 private:
  fx::TempDir dir_;
};

Bytes jpeg_exif(const std::string &path) {
  const Bytes jpeg = fx::read_file(path);
  Metadata meta;
  // EXPECT is used because ASSERT works only in functions returning void. After a failed read the
  // test goes on with whatever EXIF 'meta' holds.
  EXPECT_TRUE(read_jpeg_metadata(jpeg.data(), jpeg.size(), &meta));
  return meta.exif;
}

TEST_F(FitThroughConvert, AJpegKeepsEveryOtherFieldAndSaysWhatWasLeftOut) {
  // Without its 8000-byte thumbnail the block is still over 150000 bytes, so the JPEG can carry it
  // only after the maker note is dropped as well.
  const Bytes block = camera_block(false, 150000, 8000);
  fx::HeicRecipe recipe;
  recipe.exif_blocks = {tk::heif_exif_item(block)};
  ASSERT_TRUE(fx::write_heic(path("big-exif.heic"), recipe));
  // The converted EXIF says Orientation 1: the pixels are turned already.
  std::string wanted = report(block);
  const std::string six = "\"Orientation\":6";
  // The replacement needs the report to contain Orientation 6, which camera_block sets; if it were
  // not found, replace would throw.
  wanted.replace(wanted.find(six), six.size(), "\"Orientation\":1");

  ASSERT_EQ(vardel_convert(path("big-exif.heic").c_str(), path("out.jpg").c_str(), nullptr), 1)
      << vardel_thread_error();
  EXPECT_STREQ(vardel_thread_warning(), exif_fit_warning(ExifFit::no_maker_note));
  const Bytes carried = jpeg_exif(path("out.jpg"));
  EXPECT_EQ(report(carried), wanted);
  EXPECT_FALSE(holds_maker_note(carried));

  // A PNG holds the whole block: nothing is left out, nothing is said.
  ASSERT_EQ(vardel_convert(path("big-exif.heic").c_str(), path("out.png").c_str(), nullptr), 1);
  // The JPEG conversion before this one left a warning on the same thread, so the empty text also
  // shows that a new call clears the old message.
  EXPECT_STREQ(vardel_thread_warning(), "");
}

}  // namespace
