// SPDX-License-Identifier: MIT
// photo_meta_test.cpp: the EXIF, XMP and ICC blocks read from JPEG, PNG and
// HEIF bytes, the orientation rewritten inside them, and the ICC profiles
// made from nclx colour.
#include <gtest/gtest.h>
#include <lcms2.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "fixtures.h"
#include "meta/icc_make.h"
#include "meta/jpeg_segments.h"
#include "meta/orientation.h"
#include "meta/png_chunks.h"

namespace {

using fx::Bytes;
using tk::cat;

// A literal passed here first becomes a std::string, which ends at its first NUL: str("XX*\0")
// gives three bytes. Identifiers with NULs inside them must go through lit instead.
Bytes str(const std::string &s) { return Bytes(s.begin(), s.end()); }

// A string literal's bytes, NULs included (not its final one).
template <size_t N>
Bytes lit(const char (&s)[N]) {
  // N counts the terminator the compiler adds, so lit("Exif\0\0") has N = 7 and gives the six
  // bytes of the identifier.
  return Bytes(s, s + N - 1);
}

// Keeps the low 16 bits and drops the rest, so a caller must pass at most 0xFFFF: 0x0102 gives 01
// 02.
Bytes be16(uint32_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// The bytes in a heap block of exactly their size, so that the address
// sanitizer sees any read past the end.
struct Exact {
  // An empty input still gets a one-byte block, and the copy is skipped for it because data() of
  // an empty vector may be null, which memcpy must not be given.
  explicit Exact(const Bytes &b) : size(b.size()), data(new uint8_t[b.size() ? b.size() : 1]) {
    if (!b.empty()) memcpy(data.get(), b.data(), b.size());
  }
  size_t size;
  std::unique_ptr<uint8_t[]> data;
};

// Hands back whatever the reader stored even when it returned false, so a test can check both. The
// Exact copy is freed on return, so the blocks in the result must hold bytes of their own.
Metadata read_jpeg(const Bytes &b, bool *ok = nullptr) {
  const Exact e(b);
  Metadata m;
  const bool r = read_jpeg_metadata(e.data.get(), e.size, &m);
  if (ok) *ok = r;
  return m;
}

Metadata read_png(const Bytes &b, bool *ok = nullptr) {
  const Exact e(b);
  Metadata m;
  const bool r = read_png_metadata(e.data.get(), e.size, &m);
  if (ok) *ok = r;
  return m;
}

// compressBound gives the worst-case size, so compress cannot run out of room. 'size' goes in as
// the room available and comes back as the length written, hence the resize.
Bytes zlib(const Bytes &raw) {
  uLongf size = compressBound(raw.size());
  Bytes out(size);
  EXPECT_EQ(compress(out.data(), &size, raw.data(), raw.size()), Z_OK);
  out.resize(size);
  return out;
}

// ---------------------------------------------------------------------------
// TIFF blocks: the 8-byte header, then IFD0 at offset 8.

struct TiffEntry {
  uint16_t tag, type;
  uint32_t count, field;  // field: the 4-byte value field, as a number
};

// A directory of n entries ends at 8 + 2 + 12n + 4, so with one entry the zeros of 'pad' start at
// offset 26 and with two at 38. Tests that place values outside the entries count on these
// offsets. A SHORT needs entry16 because its place depends on the byte order: big-endian 6 is 00
// 06 00 00 in the field, where the same number written as 32 bits would be 00 00 00 06.
Bytes tiff(bool big_endian, std::initializer_list<TiffEntry> entries, size_t pad = 0) {
  fx::Block t(big_endian);
  t.header(8).u16(static_cast<uint16_t>(entries.size()));
  for (const TiffEntry &e : entries) {
    // A SHORT held in the field sits in its first two bytes.
    if (e.type == 3 && e.count <= 2)
      t.entry16(e.tag, e.type, e.count, static_cast<uint16_t>(e.field));
    else
      t.entry(e.tag, e.type, e.count, e.field);
  }
  return t.u32(0).zeros(pad).bytes();  // no next IFD
}

// Type 3 is SHORT with a count of one, so the value sits in the entry itself and not at an offset.
TiffEntry orientation(uint32_t value) { return {0x0112, 3, 1, value}; }

// ---------------------------------------------------------------------------
// JPEG: SOI, header segments, SOS with a tiny scan, EOI.

Bytes segment(uint8_t marker, const Bytes &payload) {
  // The length counts its own two bytes but not the marker: a payload of 6 bytes is stated as 8. A
  // payload above 65533 bytes would not fit the field.
  return cat({{0xFF, marker}, be16(static_cast<uint32_t>(payload.size() + 2)), payload});
}

// The result ends in two scan bytes and EOI, so end() - 2 is the place between scan and EOI; a
// test below inserts a segment there.
Bytes jpeg(std::initializer_list<Bytes> segments) {
  Bytes j = {0xFF, 0xD8};
  for (const Bytes &s : segments) j = cat({j, s});
  return cat({j, segment(0xDA, {1, 1, 0, 0, 0x3F, 0}), {0x12, 0x34, 0xFF, 0xD9}});
}

// A 26-byte little-endian block. It must stay above the tests and tables that use it, and its
// value 6 is one that no reader could give by default.
const Bytes kTiff = tiff(false, {orientation(6)});
const Bytes kXmp = str("<x:xmpmeta xmlns:x='adobe:ns:meta/'/>");

// Both NULs belong to the identifier, so the TIFF header starts six bytes into the payload.
Bytes exif_app1(const Bytes &t) { return segment(0xE1, cat({lit("Exif\0\0"), t})); }
Bytes xmp_app1(const Bytes &x) { return segment(0xE1, cat({lit("http://ns.adobe.com/xap/1.0/\0"), x})); }
// 'seq' counts from 1. Nothing here checks it against 'count', which lets the tests build sets
// that contradict themselves.
Bytes icc_app2(uint8_t seq, uint8_t count, const Bytes &part) {
  return segment(0xE2, cat({lit("ICC_PROFILE\0"), {seq, count}, part}));  // id, seq no, count
}
// A segment that holds none of the three blocks, so the walk has to step over it by its length.
const Bytes kJfif = segment(0xE0, cat({lit("JFIF\0"), {1, 2, 0, 0, 1, 0, 1, 0, 0}}));

TEST(JpegMetadata, TakesTheFirstOfEachBlockAndJoinsIccChunksInOrder) {
  // The second ICC chunk comes first, so joining in file order would give "secondfirst". The later
  // EXIF and XMP segments differ from the first ones, so a reader that kept the last of each would
  // fail.
  const Bytes j = jpeg({kJfif, icc_app2(2, 2, str("second")), exif_app1(kTiff), xmp_app1(kXmp),
                        exif_app1(tiff(true, {})), xmp_app1(str("<later/>")), icc_app2(1, 2, str("first"))});
  bool ok = false;
  const Metadata m = read_jpeg(j, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(m.exif, kTiff);
  EXPECT_EQ(m.xmp, kXmp);
  EXPECT_EQ(m.icc, str("firstsecond"));
}

TEST(JpegMetadata, BlocksAfterTheScanAreNotRead) {
  // The segment sits between the scan data and EOI.
  Bytes j = jpeg({xmp_app1(kXmp)});
  const Bytes exif = exif_app1(kTiff);
  // The XMP segment ahead of the scan shows that the walk did run; without it, a reader that found
  // nothing at all would pass.
  j.insert(j.end() - 2, exif.begin(), exif.end());
  const Metadata m = read_jpeg(j);
  EXPECT_TRUE(m.exif.empty());
  EXPECT_EQ(m.xmp, kXmp);
}

TEST(JpegMetadata, ABrokenIccChunkSetDropsOnlyTheProfile) {
  struct Case {
    const char *name;
    std::vector<Bytes> chunks;
    Bytes icc;
  };
  // A profile comes out only when the numbers 1 to count each appear once and the chunks agree on
  // the count. The last row carries one byte after the identifier where two are needed. An empty
  // 'icc' means the whole profile is dropped, never a part of it handed out.
  const Case cases[] = {
      {"one of one", {icc_app2(1, 1, str("whole"))}, str("whole")},
      {"three in reverse", {icc_app2(3, 3, str("c")), icc_app2(2, 3, str("b")), icc_app2(1, 3, str("a"))}, str("abc")},
      {"missing second", {icc_app2(1, 2, str("a"))}, {}},
      {"repeated first", {icc_app2(1, 2, str("a")), icc_app2(1, 2, str("b"))}, {}},
      {"three of two", {icc_app2(1, 2, str("a")), icc_app2(2, 2, str("b")), icc_app2(3, 2, str("c"))}, {}},
      {"counts disagree", {icc_app2(1, 2, str("a")), icc_app2(2, 3, str("b"))}, {}},
      {"sequence zero", {icc_app2(0, 1, str("a"))}, {}},
      {"count zero", {icc_app2(1, 0, str("a"))}, {}},
      {"no seq and count", {segment(0xE2, lit("ICC_PROFILE\0\1"))}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Joined by hand because jpeg() takes an initializer_list, which cannot be filled from a
    // vector at run time.
    Bytes j = {0xFF, 0xD8};
    for (const Bytes &s : c.chunks) j = cat({j, s});
    // The EXIF segment follows the chunks, so finding it proves that a bad set does not stop the
    // walk.
    j = cat({j, exif_app1(kTiff), {0xFF, 0xD9}});
    const Metadata m = read_jpeg(j);
    EXPECT_EQ(m.icc, c.icc);
    EXPECT_EQ(m.exif, kTiff);
  }
}

TEST(JpegMetadata, HostileSegmentsEndTheWalkKeepingWhatCameBefore) {
  const Bytes soi = {0xFF, 0xD8};
  const Bytes exif = exif_app1(kTiff);
  struct Case {
    const char *name;
    Bytes jpeg;
    bool ok;
    bool exif;  // kTiff found
    bool xmp;   // kXmp found
  };
  // Damage to the framing ends the walk, while a damaged identifier costs just its own segment. A
  // length of 0 or 1 cannot even cover the length field, so there is no next segment to step to; a
  // length of 0x40 with six bytes left runs past the end. Markers D0 and 01 carry no length, and
  // reading one after them would lose the EXIF that follows. Having SOI is enough for success,
  // even with nothing after it.
  const Case cases[] = {
      {"not a JPEG", cat({{0xFF, 0xD9}, exif}), false, false, false},
      {"empty", {}, false, false, false},
      {"SOI alone", soi, true, false, false},
      {"fill bytes before a marker", cat({soi, {0xFF, 0xFF, 0xFF}, exif}), true, true, false},
      {"standalone markers", cat({soi, {0xFF, 0xD0, 0xFF, 0x01}, exif}), true, true, false},
      {"length past the end", cat({soi, exif, {0xFF, 0xE1, 0x00, 0x40}, lit("Exif\0\0")}), true, true, false},
      {"0xFFFF length", cat({soi, exif, {0xFF, 0xE1, 0xFF, 0xFF}, xmp_app1(kXmp)}), true, true, false},
      {"zero length", cat({soi, exif, {0xFF, 0xE1, 0x00, 0x00}, xmp_app1(kXmp)}), true, true, false},
      {"length one", cat({soi, {0xFF, 0xE0, 0x00, 0x01}, exif}), true, false, false},
      {"length byte cut", cat({soi, exif, {0xFF, 0xE1, 0x00}}), true, true, false},
      {"marker byte cut", cat({soi, exif, {0xFF}}), true, true, false},
      {"garbage between segments", cat({soi, exif, {0x00}, xmp_app1(kXmp)}), true, true, false},
      {"Exif id cut", cat({soi, segment(0xE1, lit("Exif\0")), xmp_app1(kXmp)}), true, false, true},
      {"XMP header cut", cat({soi, segment(0xE1, str("http://ns.adobe.com/xap/1.")), exif}), true, true, false},
      {"XMP header without NUL", cat({soi, segment(0xE1, cat({str("http://ns.adobe.com/xap/1.0/"), kXmp}))}),
       true, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as the wrong answer, so the check below passes only on a value that read_jpeg stored.
    bool ok = !c.ok;
    const Metadata m = read_jpeg(c.jpeg, &ok);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(m.exif, c.exif ? kTiff : Bytes{});
    EXPECT_EQ(m.xmp, c.xmp ? kXmp : Bytes{});
    EXPECT_TRUE(m.icc.empty());
  }
}

TEST(JpegMetadata, ReadingEmptiesWhatTheOutputHeld) {
  // A file without any metadata segment: a reader that merely filled in what it found would leave
  // the old EXIF and ICC in place, and one picture's metadata would pass to the next.
  const Exact e(jpeg({}));
  Metadata m;
  m.exif = kTiff;
  m.icc = str("old");
  EXPECT_TRUE(read_jpeg_metadata(e.data.get(), e.size, &m));
  EXPECT_TRUE(m.exif.empty() && m.xmp.empty() && m.icc.empty());
}

// ---------------------------------------------------------------------------
// PNG: signature, IHDR, the chunks, IEND.  A chunk is its length, type,
// data and the CRC of type and data.

Bytes chunk(const char *type, const Bytes &data, bool good_crc = true) {
  // Takes exactly four characters, without the terminator, since a chunk type has none.
  const Bytes t(type, type + 4);
  const Bytes td = cat({t, data});
  // zlib's crc32 takes 0 as its starting value. The length field stays outside the sum, and
  // flipping one bit of the result is enough to make a damaged chunk.
  const uint32_t crc = static_cast<uint32_t>(crc32(0, td.data(), static_cast<uInt>(td.size())));
  return cat({be32(static_cast<uint32_t>(data.size())), td, be32(good_crc ? crc : crc ^ 1)});
}

Bytes png(std::initializer_list<Bytes> chunks) {
  // 1x1 8-bit grey: width, height, depth, colour type, compression, filter, interlace.
  Bytes p = cat({{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'},
                 chunk("IHDR", cat({be32(1), be32(1), {8, 0, 0, 0, 0}}))});
  for (const Bytes &c : chunks) p = cat({p, c});
  // The image data is one row: filter byte 0, then the single grey sample 0x80.
  return cat({p, chunk("IDAT", zlib({0, 0x80})), chunk("IEND", {})});
}

const Bytes kIcc = [] {
  // Not a real profile: the PNG reader is tested on handing the bytes over unchanged. The same
  // bytes serve as a stream that is not zlib, since they start 00 07 and a zlib header must name
  // method 8 in its first byte.
  Bytes icc(3000);
  for (size_t i = 0; i < icc.size(); ++i) icc[i] = static_cast<uint8_t>(i * 7);
  return icc;
}();

// Profile name, NUL, compression method 0, the zlib stream.
Bytes iccp(const Bytes &stream) { return chunk("iCCP", cat({lit("icc\0\0"), stream})); }

// Keyword, NUL, compression flag and method, language tag, NUL, translated
// keyword, NUL, text.
Bytes itxt(const char *keyword, uint8_t flag, uint8_t method, const Bytes &text) {
  // The leading 0 of the braces ends the keyword, which str() adds without a NUL. In lit("en\0\0")
  // the first NUL ends the language tag and the second an empty translated keyword.
  return chunk("iTXt", cat({str(keyword), {0, flag, method}, lit("en\0\0"), text}));
}

TEST(PngMetadata, TakesExifXmpAndTheInflatedProfile) {
  struct Case {
    const char *name;
    Bytes xmp_chunk;
  };
  const Case cases[] = {
      {"plain XMP", itxt("XML:com.adobe.xmp", 0, 0, kXmp)},
      {"compressed XMP", itxt("XML:com.adobe.xmp", 1, 0, zlib(kXmp))},
      {"after another text", cat({itxt("Comment", 0, 0, str("hi")), itxt("XML:com.adobe.xmp", 0, 0, kXmp)})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bool ok = false;
    // The XMP chunk comes last, so it is reached only if the profile and the EXIF before it were
    // stepped over by their right lengths.
    const Metadata m = read_png(png({iccp(zlib(kIcc)), chunk("eXIf", kTiff), c.xmp_chunk}), &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(m.exif, kTiff);
    EXPECT_EQ(m.xmp, kXmp);
    EXPECT_EQ(m.icc, kIcc);
  }
}

TEST(PngMetadata, UnreadableChunksGiveNothingAndHostileLengthsEndTheWalk) {
  const Bytes sig = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const Bytes exif = chunk("eXIf", kTiff);
  // Half a stream has a valid zlib header but no end, so it fails midway through inflating, unlike
  // the row whose bytes are not zlib at all.
  Bytes cut_stream = zlib(kIcc);
  cut_stream.resize(cut_stream.size() / 2);
  struct Case {
    const char *name;
    Bytes png;
    bool ok;
    Bytes exif, xmp, icc;
  };
  // A chunk with a bad CRC does not count as the first of its kind, so a good eXIf after it is
  // taken. An iCCP with a good CRC but an unreadable stream does count, and the good one after it
  // is ignored. Lengths past the end stop the walk and keep what was read; 2^32 - 1 would wrap to
  // a small number if a 32-bit sum added the chunk's other 12 bytes. With flag 0 the XMP text is
  // passed on as it stands, even if its bytes happen to be a zlib stream.
  const Case cases[] = {
      {"no signature", cat({Bytes(sig.begin(), sig.end() - 1), exif}), false, {}, {}, {}},
      {"signature alone", sig, true, {}, {}, {}},
      {"EXIF id dropped", png({chunk("eXIf", cat({lit("Exif\0\0"), kTiff}))}), true, kTiff, {}, {}},
      {"bad CRC", png({chunk("eXIf", kTiff, false), chunk("iCCP", lit("icc\0\0"), false)}), true, {}, {}, {}},
      {"second eXIf after a damaged first", png({chunk("eXIf", str("junk"), false), exif}), true, kTiff, {}, {}},
      {"after IEND", cat({sig, chunk("IEND", {}), exif}), true, {}, {}, {}},
      {"length 2^31", cat({sig, exif, be32(0x80000000u), str("iCCP")}), true, kTiff, {}, {}},
      {"length 2^31 - 1", cat({sig, exif, be32(0x7FFFFFFFu), str("iCCP"), Bytes(64, 0)}), true, kTiff, {}, {}},
      {"length 2^32 - 1", cat({sig, exif, be32(0xFFFFFFFFu), str("eXIf"), Bytes(64, 0)}), true, kTiff, {}, {}},
      {"chunk header cut", cat({sig, exif, be32(0), str("eX")}), true, kTiff, {}, {}},
      {"CRC cut", cat({sig, be32(0), str("eXIf")}), true, {}, {}, {}},
      {"stream cut", png({iccp(cut_stream), exif}), true, kTiff, {}, {}},
      {"stream is not zlib", png({iccp(kIcc)}), true, {}, {}, {}},
      {"iCCP method 1", png({chunk("iCCP", cat({lit("icc\0\1"), zlib(kIcc)}))}), true, {}, {}, {}},
      {"iCCP without name", png({chunk("iCCP", cat({lit("\0\0"), zlib(kIcc)}))}), true, {}, {}, {}},
      {"iCCP name cut", png({chunk("iCCP", str("icc"))}), true, {}, {}, {}},
      {"only the first iCCP", png({iccp(kIcc), iccp(zlib(kIcc))}), true, {}, {}, {}},
      {"iTXt of another key", png({itxt("XML:com.adobe.xmpX", 0, 0, kXmp)}), true, {}, {}, {}},
      {"iTXt method 1", png({itxt("XML:com.adobe.xmp", 1, 1, zlib(kXmp))}), true, {}, {}, {}},
      {"iTXt flag 2", png({itxt("XML:com.adobe.xmp", 2, 0, zlib(kXmp))}), true, {}, {}, {}},
      {"iTXt flag says plain", png({itxt("XML:com.adobe.xmp", 0, 0, zlib(kXmp))}), true, {}, zlib(kXmp), {}},
      {"iTXt keyword cut", png({chunk("iTXt", str("XML:com.adobe.xmp"))}), true, {}, {}, {}},
      {"iTXt language cut", png({chunk("iTXt", cat({lit("XML:com.adobe.xmp\0\0\0en")}))}), true, {}, {}, {}},
      {"iTXt translation cut", png({chunk("iTXt", cat({lit("XML:com.adobe.xmp\0\0\0en\0x")}))}), true, {}, {}, {}},
      {"iTXt empty text", png({chunk("iTXt", cat({lit("XML:com.adobe.xmp\0\0\0\0\0")}))}), true, {}, {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bool ok = !c.ok;
    const Metadata m = read_png(c.png, &ok);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(m.exif, c.exif);
    EXPECT_EQ(m.xmp, c.xmp);
    EXPECT_EQ(m.icc, c.icc);
  }
}

TEST(PngMetadata, AnInflateBombIsDropped) {
  // 17 MiB of zeros deflate to some 17 KB.
  const Bytes bomb = zlib(Bytes(kMaxInflatedBlock + (size_t{1} << 20), 0));
  // The stored chunk has to be small, so that its being dropped can only come from the size it
  // inflates to. The EXIF after the two bombs must still be read.
  ASSERT_LT(bomb.size(), size_t{100000});
  const Metadata m =
      read_png(png({iccp(bomb), itxt("XML:com.adobe.xmp", 1, 0, bomb), chunk("eXIf", kTiff)}));
  EXPECT_TRUE(m.icc.empty());
  EXPECT_TRUE(m.xmp.empty());
  EXPECT_EQ(m.exif, kTiff);
}

TEST(InflateBounded, TakesAStreamUpToTheLimitAndNoMore) {
  const Bytes raw(10000, 'x');
  const Bytes stream = zlib(raw);
  struct Case {
    size_t limit;
    bool ok;
  };
  // The limit is inclusive: 10000 bytes pass at 10000 and fail at 9999.
  for (const Case c : {Case{10000, true}, Case{9999, false}, Case{1u << 20, true}, Case{0, false}}) {
    SCOPED_TRACE(c.limit);
    // Filled beforehand to show that the old content goes in both cases: replaced on success,
    // emptied on failure.
    Bytes out = {1, 2, 3};
    const Exact e(stream);
    EXPECT_EQ(inflate_bounded(e.data.get(), e.size, c.limit, &out), c.ok);
    EXPECT_EQ(out, c.ok ? raw : Bytes{});
  }
  Bytes out;
  // A limit of 0 is not a failure in itself: a stream that inflates to nothing fits it.
  const Bytes empty_stream = zlib({});
  EXPECT_TRUE(inflate_bounded(empty_stream.data(), empty_stream.size(), 0, &out));
  EXPECT_TRUE(out.empty());
}

// ---------------------------------------------------------------------------
// EXIF orientation.

TEST(ExifOrientation, ReadsAndRewritesEveryValueInBothByteOrders) {
  for (const bool be : {false, true}) {
    for (uint32_t from = 1; from <= 8; ++from) {
      SCOPED_TRACE(std::string(be ? "MM " : "II ") + std::to_string(from));
      // A tag before and after Orientation: only its value may change.
      const Bytes original = tiff(be, {{0x0100, 4, 1, 640}, orientation(from), {0x0131, 3, 1, 0xABCD}});
      EXPECT_EQ(exif_orientation(original), static_cast<int>(from));
      // The new value must differ from the old one, or a write that did nothing would pass; 8
      // wraps to 1.
      const int to = from == 8 ? 1 : static_cast<int>(from) + 1;
      Bytes t = original;
      ASSERT_TRUE(set_exif_orientation(t, to));
      EXPECT_EQ(exif_orientation(t), to);
      // Entry 2's value field: header 8, count 2, entry 12, tag/type/count 8.
      const size_t value = 8 + 2 + 12 + 8;
      for (size_t i = 0; i < t.size(); ++i)
        if (i != value && i != value + 1) EXPECT_EQ(t[i], original[i]) << "byte " << i;
      // The value field starts at offset 30. A SHORT of 1 to 8 has its digit in the low byte, at
      // 30 in little-endian and at 31 in big-endian; the loop above leaves both out.
      EXPECT_EQ(t[be ? value + 1 : value], to);
    }
  }
}

TEST(ExifOrientation, UnreadableOrAbsentTagsGiveZeroAndAreNotWritten) {
  Bytes past_end = tiff(false, {orientation(6)});
  // The low byte of a little-endian offset, which becomes 240 in a block of 26 bytes.
  past_end[4] = 0xF0;  // IFD0 offset far past the end
  Bytes count_too_big = tiff(true, {{0x0100, 4, 1, 1}, orientation(6)});
  // Cuts at 28. The second entry starts at 22, so its tag, type and half of its count remain: the
  // tag matches, but there is no value to read.
  count_too_big.resize(8 + 2 + 12 + 6);  // the second entry cut
  Bytes huge_count = tiff(false, {{0x0100, 4, 1, 1}});
  // Both bytes are 0xFF, so the count is 65535 in either byte order, while the block holds one
  // entry.
  huge_count[8] = huge_count[9] = 0xFF;  // 65535 entries announced
  struct Case {
    const char *name;
    Bytes tiff;
    int read;
  };
  // Three SHORTs take 6 bytes and do not fit the 4-byte field, so the field is an offset. Offsets
  // 2, 10 and 20 lie within the block but over the header or the directory, which ends at 26;
  // writing there would destroy the structure being read. An IFD0 offset of 2^32 - 1 tests the
  // bounds sum: adding 2 for the entry count in 32 bits would wrap to 1 and seem to fit.
  const Case cases[] = {
      {"no tag", tiff(false, {{0x0100, 4, 1, 640}}), 0},
      {"empty", {}, 0},
      {"no byte-order mark", cat({str("XX*\0"), Bytes(20, 0)}), 0},
      {"header cut", Bytes{'I', 'I', 0x2A, 0, 8, 0, 0}, 0},
      {"IFD0 past the end", past_end, 0},
      {"IFD0 offset 2^32 - 1", [] { Bytes t = tiff(true, {orientation(6)}); t[4] = t[5] = t[6] = t[7] = 0xFF; return t; }(), 0},
      {"entry cut", count_too_big, 0},
      {"more entries announced than held", huge_count, 0},
      {"ASCII type", tiff(false, {{0x0112, 2, 2, '6'}}), 0},
      {"count zero", tiff(false, {{0x0112, 3, 0, 6}}), 0},
      {"values at an offset past the end", tiff(false, {{0x0112, 3, 4, 0xFFFFFFF0u}}), 0},
      {"values at a far offset", tiff(true, {{0x0112, 4, 2, 0x7FFFFFFFu}}), 0},
      {"values inside the header", tiff(false, {{0x0112, 3, 3, 2}}, 8), 0},
      {"values inside the directory", tiff(false, {{0x0112, 3, 3, 10}}, 8), 0},
      {"values over the directory's end", tiff(false, {{0x0112, 3, 3, 20}}, 8), 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes t = c.tiff;
    // Asks for a heap block no larger than the content, so that a read past the end is one the
    // address sanitizer can see. Exact cannot be used, as the functions take the vector itself.
    t.shrink_to_fit();
    EXPECT_EQ(exif_orientation(t), c.read);
    EXPECT_FALSE(set_exif_orientation(t, 1));
    // A refused write must leave the block as it was, byte for byte.
    EXPECT_EQ(t, c.tiff);
  }
}

TEST(ExifOrientation, OtherTypesCountsAndValues) {
  // LONG: four bytes rewritten.
  Bytes t = tiff(true, {{0x0112, 4, 1, 3}});
  EXPECT_EQ(exif_orientation(t), 3);
  ASSERT_TRUE(set_exif_orientation(t, 8));
  // Compared as a whole block, which also shows that type and count were kept.
  EXPECT_EQ(t, tiff(true, {{0x0112, 4, 1, 8}}));
  // Three SHORTs live at an offset: here 26, just after the directory.
  Bytes shorts = tiff(false, {{0x0112, 3, 3, 26}}, 6);
  // The low byte of the first little-endian SHORT. The six bytes of padding are exactly the three
  // values.
  shorts[26] = 5;
  EXPECT_EQ(exif_orientation(shorts), 5);
  ASSERT_TRUE(set_exif_orientation(shorts, 2));
  EXPECT_EQ(shorts[26], 2);
  EXPECT_EQ(exif_orientation(shorts), 2);
  // Out of range values read as absent but are rewritten.
  for (const uint32_t v : {0u, 9u, 0xFFFFu}) {
    // A tag with a bad value still has a valid place to write to, so a caller cannot take a
    // reading of 0 to mean that setting will fail.
    Bytes bad = tiff(false, {orientation(v)});
    EXPECT_EQ(exif_orientation(bad), 0) << v;
    EXPECT_TRUE(set_exif_orientation(bad, 4));
    EXPECT_EQ(exif_orientation(bad), 4);
  }
  // A value outside 1..8 is never written.
  for (const int v : {0, 9, -1}) {
    Bytes u = tiff(false, {orientation(6)});
    EXPECT_FALSE(set_exif_orientation(u, v)) << v;
    EXPECT_EQ(exif_orientation(u), 6);
  }
  // Values at overlapping offsets that undo one another are put back.
  // Directory 8..37 (two entries), next-IFD offset 34..37, values at 39/40.
  Bytes overlap = tiff(true, {{0x0112, 3, 3, 40}, {0x0112, 4, 2, 39}}, 10);
  // The SHORTs take 40..45 and the LONGs 39..46, so byte 41 makes the first SHORT read 6. Setting
  // 2 entry by entry writes 00 02 at 40..41, then 00 00 00 02 at 39..42, which turns the first
  // SHORT into 0. No order of writing satisfies both, so the call must fail and restore the bytes.
  overlap[41] = 6;
  const Bytes before = overlap;
  EXPECT_EQ(exif_orientation(overlap), 6);
  EXPECT_FALSE(set_exif_orientation(overlap, 2));
  EXPECT_EQ(overlap, before);
  // Two Orientation entries: both written, the first read.
  Bytes twice = tiff(false, {orientation(6), orientation(3)});
  EXPECT_EQ(exif_orientation(twice), 6);
  ASSERT_TRUE(set_exif_orientation(twice, 1));
  EXPECT_EQ(twice, tiff(false, {orientation(1), orientation(1)}));
}

TEST(ExifBlock, SkipsTheOffsetAndAnExifIdentifier) {
  const Bytes t = tiff(true, {orientation(6)});
  struct Case {
    const char *name;
    Bytes block;
    bool ok;
  };
  // The block starts with a 32-bit big-endian offset, counted from the byte after it. An offset of
  // 6 steps over the identifier itself, and with 0 the reader has to skip it. An offset of 2^32 -
  // 1 plus the 4 bytes of the field would wrap to 3 in 32 bits. The last row leaves 7 of the 8
  // header bytes.
  const Case cases[] = {
      {"offset 0", cat({be32(0), t}), true},
      {"offset past an identifier", cat({be32(6), lit("Exif\0\0"), t}), true},
      {"identifier where the offset points", cat({be32(0), lit("Exif\0\0"), t}), true},
      {"offset over padding", cat({be32(3), {9, 9, 9}, t}), true},
      {"offset past the end", cat({be32(static_cast<uint32_t>(t.size() + 1)), t}), false},
      {"offset 2^32 - 1", cat({be32(0xFFFFFFFFu), t}), false},
      {"offset only", be32(0), false},
      {"cut offset", {0, 0, 0}, false},
      {"no byte-order mark", cat({be32(0), str("JUNKJUNKJUNK")}), false},
      {"header cut", cat({be32(0), Bytes(t.begin(), t.begin() + 7)}), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Exact e(c.block);
    // On failure the output keeps what it held, unlike inflate_bounded, which empties it.
    Bytes out = {7};
    EXPECT_EQ(exif_block_to_tiff(e.data.get(), e.size, &out), c.ok);
    EXPECT_EQ(out, c.ok ? t : Bytes{7});
  }
}

// ---------------------------------------------------------------------------
// XMP orientation.

TEST(XmpOrientation, RewritesTheDigitOfEachStatedForm) {
  struct Case {
    const char *in;
    // Null means that the text must come out unchanged.
    const char *out;
  };
  // One digit is replaced by another, so the length and the white space around it stay as they
  // were. "10" is refused rather than changed to "11" or "10" with a new first digit, and a
  // closing quote must match the opening one. The name has to stand inside a tag: the same text
  // outside one is left alone.
  const Case cases[] = {
      {R"(<rdf:Description tiff:Orientation="6"/>)", R"(<rdf:Description tiff:Orientation="1"/>)"},
      {"<d tiff:Orientation='8'/>", "<d tiff:Orientation='1'/>"},
      {"<d\n  tiff:Orientation = \" 3 \"/>", "<d\n  tiff:Orientation = \" 1 \"/>"},
      {"<tiff:Orientation>6</tiff:Orientation>", "<tiff:Orientation>1</tiff:Orientation>"},
      {"<tiff:Orientation>\n 5\n</tiff:Orientation>", "<tiff:Orientation>\n 1\n</tiff:Orientation>"},
      {"<a tiff:Orientation=\"2\"/><tiff:Orientation>7</tiff:Orientation>",
       "<a tiff:Orientation=\"1\"/><tiff:Orientation>1</tiff:Orientation>"},
      // Left alone: other names, other values, unclosed or cut forms.
      {"<d tiff:OrientationX=\"6\"/>", nullptr},
      {"<d exif:Orientation=\"6\"/>", nullptr},
      {"<d xtiff:Orientation=\"6\"/>", nullptr},
      {"<d tiff:Orientation=\"10\"/>", nullptr},
      {"<d tiff:Orientation=\"9\"/>", nullptr},
      {"<d tiff:Orientation=\"6'/>", nullptr},
      {"<d tiff:Orientation=6/>", nullptr},
      {"<tiff:Orientation>6</tiff:Orientations>", nullptr},
      {"<tiff:Orientation>6</tiff:Orient", nullptr},
      {"<d tiff:Orientation=\"6", nullptr},
      {"<d tiff:Orientation=", nullptr},
      {"<d tiff:Orientation", nullptr},
      {"tiff:Orientation=\"6\"", nullptr},
      {"", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    Bytes x = str(c.in);
    // As in the EXIF tests, a tight block lets the sanitizer catch a scan that runs past a cut
    // form.
    x.shrink_to_fit();
    set_xmp_orientation_one(x);
    EXPECT_EQ(std::string(x.begin(), x.end()), c.out ? c.out : c.in);
  }
}

// ---------------------------------------------------------------------------
// ICC profiles from nclx colour.

struct ProfileClose {
  // cmsHPROFILE is a plain void pointer, so a unique_ptr to void can own it; the deleter is not
  // called for null.
  void operator()(cmsHPROFILE p) const { cmsCloseProfile(p); }
};
using Profile = std::unique_ptr<void, ProfileClose>;

// sRGB primaries and white with a linear curve: a transform into it gives
// linear BT.709 RGB, unbounded in floating point.
Profile linear_srgb() {
  const cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE rgb = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve *lin = cmsBuildGamma(nullptr, 1.0);
  // The three channels share one curve, so it is freed once. That can happen right after the
  // profile is made, because lcms stores copies in it.
  cmsToneCurve *curves[3] = {lin, lin, lin};
  Profile p(cmsCreateRGBProfile(&d65, &rgb, curves));
  cmsFreeToneCurve(lin);
  return p;
}

void to_profile(cmsHPROFILE from, cmsHPROFILE to, const float in[3], float out[3]) {
  // With float formats lcms does not clip matrix profiles to 0..1, which the tests need in order
  // to see colours outside the target. Relative colorimetric maps white to white. The function
  // returns void because ASSERT_NE leaves through a plain return.
  cmsHTRANSFORM x = cmsCreateTransform(from, TYPE_RGB_FLT, to, TYPE_RGB_FLT, INTENT_RELATIVE_COLORIMETRIC, 0);
  ASSERT_NE(x, nullptr);
  cmsDoTransform(x, in, out, 1);
  cmsDeleteTransform(x);
}

Profile made(int primaries, int transfer) {
  std::vector<uint8_t> icc;
  // EXPECT and not ASSERT, since the function returns a value. A failure still reaches the return,
  // which is why callers check the profile for null before using it.
  EXPECT_TRUE(icc_from_nclx(primaries, transfer, &icc));
  // lcms copies the memory it opens for reading, so the profile outlives the local vector.
  return Profile(cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size())));
}

std::string description(cmsHPROFILE p) {
  // Starts empty, so a profile without a description compares as "" and not as stray bytes.
  char text[128] = "";
  cmsGetProfileInfoASCII(p, cmsInfoDescription, "en", "US", text, sizeof text);
  return text;
}

TEST(IccFromNclx, PrimariesMatchTheirPublishedConversions) {
  // Pure red and green in linear BT.709 RGB, from the standard 3x3
  // conversion matrices (ITU-R BT.2087 for BT.2020; SMPTE EG 432-1 for P3).
  struct Case {
    int primaries, transfer;
    const char *description;
    float red[3], green[3];
  };
  // The inputs are 0 and 1, which each of these curves maps to itself, so the results depend on
  // the primaries alone: BT.2020 gives the same numbers under transfers 1 and 14. Negative values
  // are expected, as a wider gamut's red and green lie outside BT.709.
  const Case cases[] = {
      {12, 13, "Display P3", {1.2249f, -0.0420f, -0.0197f}, {-0.2247f, 1.0419f, -0.0786f}},
      {9, 1, "BT.2020", {1.6605f, -0.1246f, -0.0182f}, {-0.5876f, 1.1329f, -0.1006f}},
      {9, 14, "BT.2020", {1.6605f, -0.1246f, -0.0182f}, {-0.5876f, 1.1329f, -0.1006f}},
      {12, 8, "Display P3 Linear", {1.2249f, -0.0420f, -0.0197f}, {-0.2247f, 1.0419f, -0.0786f}},
      {1, 8, "sRGB Linear", {1, 0, 0}, {0, 1, 0}},
  };
  const Profile lin = linear_srgb();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.description);
    const Profile p = made(c.primaries, c.transfer);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(description(p.get()), c.description);
    EXPECT_EQ(cmsGetColorSpace(p.get()), cmsSigRgbData);
    EXPECT_EQ(cmsGetDeviceClass(p.get()), cmsSigDisplayClass);
    const float red_in[3] = {1, 0, 0}, green_in[3] = {0, 1, 0};
    float red[3], green[3];
    to_profile(p.get(), lin.get(), red_in, red);
    to_profile(p.get(), lin.get(), green_in, green);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(red[i], c.red[i], 0.003) << i;
      EXPECT_NEAR(green[i], c.green[i], 0.003) << i;
    }
  }
}

TEST(IccFromNclx, DisplayP3ColorantsAndRedOutsideSrgb) {
  const Profile p3 = made(12, 13);
  ASSERT_NE(p3, nullptr);
  // The D50-adapted colorants as Display P3 profiles in the field state them.
  const auto *r = static_cast<const cmsCIEXYZ *>(cmsReadTag(p3.get(), cmsSigRedColorantTag));
  const auto *g = static_cast<const cmsCIEXYZ *>(cmsReadTag(p3.get(), cmsSigGreenColorantTag));
  const auto *b = static_cast<const cmsCIEXYZ *>(cmsReadTag(p3.get(), cmsSigBlueColorantTag));
  ASSERT_TRUE(r && g && b);
  EXPECT_NEAR(r->X, 0.5151, 0.002);
  EXPECT_NEAR(r->Y, 0.2412, 0.002);
  EXPECT_NEAR(g->X, 0.2920, 0.002);
  EXPECT_NEAR(g->Y, 0.6922, 0.002);
  EXPECT_NEAR(b->X, 0.1571, 0.002);
  EXPECT_NEAR(b->Z, 0.7841, 0.002);

  // Through to sRGB, P3's red needs more red than sRGB has; sRGB's own red
  // stays itself.
  const Profile srgb(cmsCreate_sRGBProfile());
  const float red_in[3] = {1, 0, 0};
  float out[3];
  to_profile(p3.get(), srgb.get(), red_in, out);
  EXPECT_GT(out[0], 1.01f);
  EXPECT_LT(out[1], 0.0f);
  // The control for the check above: if sRGB into itself went beyond 1 as well, P3's overshoot
  // would prove nothing about its primaries.
  to_profile(srgb.get(), srgb.get(), red_in, out);
  EXPECT_NEAR(out[0], 1.0f, 1e-3);
  EXPECT_NEAR(out[1], 0.0f, 1e-3);
  EXPECT_NEAR(out[2], 0.0f, 1e-3);
}

TEST(IccFromNclx, TransferCurvesMapMidGrey) {
  // Code value 0.5 in linear light under each curve.
  struct Case {
    int transfer;
    float linear;
  };
  // Transfer 13 gives ((0.5 + 0.055) / 1.055)^2.4 = 0.2140, and 2 is treated the same. Transfers
  // 1, 6 and 15 share ((0.5 + 0.099) / 1.099)^(1 / 0.45) = 0.2596. The last three are 0.5
  // unchanged, 0.5^2.2 = 0.2176 and 0.5^2.8 = 0.1436.
  const Case cases[] = {{13, 0.2140f}, {2, 0.2140f}, {1, 0.2596f}, {6, 0.2596f}, {15, 0.2596f},
                        {8, 0.5f}, {4, 0.2176f}, {5, 0.1436f}};
  const Profile lin = linear_srgb();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.transfer);
    // Primaries 12 are used throughout because with primaries 1 several of these transfers give no
    // profile, as the next test shows.
    const Profile p = made(12, c.transfer);
    ASSERT_NE(p, nullptr);
    // Equal channels are neutral, and neutral stays neutral between the two profiles, so each
    // output channel shows the curve alone.
    const float grey[3] = {0.5f, 0.5f, 0.5f};
    float out[3];
    to_profile(p.get(), lin.get(), grey, out);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[i], c.linear, 0.002) << i;
  }
}

TEST(IccFromNclx, NoProfileWhereNoneIsNeededOrNoneFits) {
  struct Case {
    int primaries, transfer;
  };
  // Unspecified primaries (2) give no profile even with transfer 13, whereas unspecified transfer
  // with primaries 12 does, as the mid-grey test shows. The last row holds unknown and negative
  // codes, which must be refused and not used as an index.
  const Case cases[] = {{1, 13}, {2, 2}, {1, 1}, {2, 13}, {1, 6},  // what readers assume anyway
                        {12, 16}, {12, 18}, {9, 16}, {9, 18},     // PQ and HLG
                        {3, 13}, {0, 13}, {99, 1}, {12, 99}, {12, 0}, {-1, -1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.primaries) + "/" + std::to_string(c.transfer));
    // A marker value: a refusal must leave the caller's vector untouched, not cleared.
    std::vector<uint8_t> icc = {42};
    EXPECT_FALSE(icc_from_nclx(c.primaries, c.transfer, &icc));
    EXPECT_EQ(icc, std::vector<uint8_t>{42});
  }
}

}  // namespace
