// SPDX-License-Identifier: MIT
// exif_parse_test.cpp: the EXIF parser on EXIF blocks built byte by byte.

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "meta/exif_parse.h"

namespace {

using fx::Bytes;

// Field types of a directory entry.
constexpr uint16_t BYTE = 1, ASCII = 2, SHORT = 3, LONG = 4, RATIONAL = 5, SRATIONAL = 10;
// Tags.
constexpr uint16_t MAKE = 271, MODEL = 272, ORIENTATION = 274, SOFTWARE = 305, DATETIME = 306,
                   EXIF_IFD = 34665, GPS_IFD = 34853, EXPOSURE = 33434, FNUMBER = 33437,
                   ISO = 34855, FOCAL = 37386;

// EXIF blocks are written field by field, offsets by hand (see fx::Block).
using fx::Block;

Block le() { return Block(false); }
Block be() { return Block(true); }

// The expected report; every field starts at its default.
struct Report {
  std::string make, model, software, date_time, exposure, f_number = "0.00", focal = "0.0";
  int orientation = 0, iso = 0;

  Report &Make(std::string v) {
    make = std::move(v);
    return *this;
  }
  Report &Model(std::string v) {
    model = std::move(v);
    return *this;
  }
  Report &Software(std::string v) {
    software = std::move(v);
    return *this;
  }
  Report &DateTime(std::string v) {
    date_time = std::move(v);
    return *this;
  }
  Report &Exposure(std::string v) {
    exposure = std::move(v);
    return *this;
  }
  Report &FNumber(std::string v) {
    f_number = std::move(v);
    return *this;
  }
  Report &Focal(std::string v) {
    focal = std::move(v);
    return *this;
  }
  Report &Orientation(int v) {
    orientation = v;
    return *this;
  }
  Report &Iso(int v) {
    iso = v;
    return *this;
  }

  std::string json() const {
    return "{\"Make\":\"" + make + "\",\"Model\":\"" + model +
           "\",\"Orientation\":" + std::to_string(orientation) + ",\"Software\":\"" + software +
           "\",\"DateTime\":\"" + date_time + "\",\"ExposureTime\":\"" + exposure +
           "\",\"FNumber\":" + f_number + ",\"ISOSpeedRatings\":" + std::to_string(iso) +
           ",\"FocalLength\":" + focal + ",\"ExifPresent\":true}";
  }
};

const std::string kNoExif = "{\"ExifPresent\":false}";

// IFD0 at 8 with the single entry given, then the bytes of 'data' from 26.
Bytes ifd0_one(bool big, const std::function<void(Block &)> &one_entry,
               const std::function<void(Block &)> &data = nullptr) {
  Block b(big);
  b.header(8);     /* IFD0 at 8 */
  b.at(8).u16(1);  /* IFD0: 1 entry */
  one_entry(b);    /* entry 0 */
  b.at(22).u32(0); /* no IFD1 */
  if (data) data(b.at(26));
  return b.bytes();
}

// IFD0 at 8 pointing to an Exif sub-IFD at 26 with the single entry given,
// then the bytes of 'data' from 44.
Bytes exif_one(bool big, const std::function<void(Block &)> &one_entry,
               const std::function<void(Block &)> &data = nullptr) {
  Block b(big);
  b.header(8);                    /* IFD0 at 8 */
  b.at(8).u16(1);                 /* IFD0: 1 entry */
  b.entry(EXIF_IFD, LONG, 1, 26); /* Exif sub-IFD at 26 */
  b.u32(0);                       /* no IFD1 */
  b.at(26).u16(1);                /* Exif sub-IFD: 1 entry */
  one_entry(b);                   /* entry 0 */
  b.at(40).u32(0);                /* next-IFD link, never read */
  if (data) data(b.at(44));
  return b.bytes();
}

// A Make of 'count' bytes at offset 26 holding 'value' (no NUL added).
Bytes make_at_26(uint32_t count, const std::string &value) {
  return ifd0_one(
      false, [&](Block &b) { b.entry(MAKE, ASCII, count, 26); }, [&](Block &b) { b.text(value); });
}

// One rational of the Exif sub-IFD, stored at 44.
Bytes exif_rational(bool big, uint16_t tag, uint16_t type, uint32_t num, uint32_t den) {
  return exif_one(
      big, [&](Block &b) { b.entry(tag, type, 1, 44); }, [&](Block &b) { b.rational(num, den); });
}

struct Case {
  std::string name;
  Bytes block;
  int result;
  std::string json;
};
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

std::vector<Case> header_cases() {
  const Bytes empty_le = le().header(8).at(8).u16(0).u32(0).bytes();  // IFD0: 0 entries
  const std::string exif_marker("Exif\0\0", 6);

  std::vector<Case> cases;
  cases.push_back({"Ifd0WithNoEntriesHasAllDefaults", empty_le, 1, Report().json()});
  cases.push_back(
      {"EmptyBigEndianIfd0", be().header(8).at(8).u16(0).u32(0).bytes(), 1, Report().json()});
  {
    Block b(true);
    b.raw({0, 0, 0, 6});                 /* HEIF header-offset field */
    b.header(8);                         /* TIFF header at position 4 */
    b.at(8).u16(1);                      /* IFD0: 1 entry */
    b.entry16(ORIENTATION, SHORT, 1, 3); /* Orientation 3 */
    b.u32(0);                            /* no IFD1 */
    cases.push_back({"HeaderAtPosition4", b.bytes(), 1, Report().Orientation(3).json()});
  }
  {
    Block b(true);
    b.raw({0, 0, 0, 6}).text(exif_marker);   /* offset field and Exif marker */
    b.header(8);                             /* TIFF header at position 10 */
    b.at(8).u16(1);                          /* IFD0: 1 entry */
    b.entry(MAKE, ASCII, 5, 26);             /* Make, 5 bytes at 26 */
    b.u32(0);                                /* no IFD1 */
    b.at(26).text(std::string("Sony\0", 5)); /* Make's value */
    cases.push_back({"HeaderAtPosition10", b.bytes(), 1, Report().Make("Sony").json()});
  }
  {
    // The last 8 bytes are a header whose IFD0 is its own first bytes:
    // count 0x4949 entries, none of which fits.
    Block b(false);
    b.zeros(5).header(0); /* header at size - 8, IFD0 at 0 */
    cases.push_back({"HeaderAtSizeMinus8IsFound", b.bytes(), 1, Report().json()});
  }
  {
    Bytes bytes = le().zeros(5).header(0).bytes();
    bytes.pop_back(); /* header at size - 7 */
    cases.push_back({"HeaderAtSizeMinus7IsNotFound", bytes, 0, kNoExif});
  }
  cases.push_back({"NoHeader", Bytes(64, 0x49), 0, kNoExif});
  cases.push_back({"BlockOf7Bytes", Bytes{0x49, 0x49, 0x2A, 0, 8, 0, 0}, 0, kNoExif});
  cases.push_back(
      {"ByteOrderMarkWithout42", le().text("II").u16(43).u32(8).u16(0).bytes(), 0, kNoExif});
  cases.push_back(
      {"MixedMarkAndOrder", Bytes{0x49, 0x49, 0x00, 0x2A, 8, 0, 0, 0, 0, 0}, 0, kNoExif});
  cases.push_back({"Ifd0CountPastTheEnd", le().header(8).zeros(1).bytes(), 0, kNoExif});
  {
    // The search never resumes after the first header, even when a valid
    // one follows.
    Block b(false);
    b.header(1000);                        /* IFD0 at 1000: past the end */
    b.at(8).header(8).at(8).u16(0).u32(0); /* a valid header, IFD0 of 0 entries */
    cases.push_back({"Ifd0PastTheEndIgnoresALaterHeader", b.bytes(), 0, kNoExif});
  }
  {
    Block b(false);
    b.header(0xFFFFFFFE); /* IFD0 at 2^32 - 2: wraps in 32 bits */
    b.zeros(16);
    cases.push_back({"Ifd0OffsetNear2To32", b.bytes(), 0, kNoExif});
  }
  {
    Block b(false);
    b.header(8).at(8).u16(1); /* IFD0: 1 entry, and nothing else */
    cases.push_back({"Ifd0CountReadableButNoEntryFits", b.bytes(), 1, Report().json()});
  }
  {
    // IFD0 at 0 reads the byte-order mark as count 0x4949; entry 0 is
    // bytes 2..13 (tag 42, no rule) and entry 1 crosses the end.
    Block b(false);
    b.header(0).zeros(6); /* IFD0 at 0 inside the header */
    cases.push_back({"Ifd0InsideTheHeaderIsNotRefused", b.bytes(), 1, Report().json()});
  }
  return cases;
}

std::vector<Case> text_cases() {
  const std::string s126(126, 'a'), s127(127, 'b'), s128(128, 'c');
  std::vector<Case> cases;
  cases.push_back(
      {"MakeOfCount127IsWhole", make_at_26(127, s126 + '\0'), 1, Report().Make(s126).json()});
  cases.push_back({"MakeOfCount128IsIgnored", make_at_26(128, s128), 1, Report().json()});
  cases.push_back({"MakeOf127CharsWithoutNulLosesItsLast", make_at_26(127, s127), 1,
                   Report().Make(std::string(126, 'b')).json()});
  cases.push_back({"TextEndsAtItsFirstNul", make_at_26(8, std::string("Can\0on\0\0", 8)), 1,
                   Report().Make("Can").json()});
  cases.push_back({"InlineTextOf4Bytes",
                   ifd0_one(false, [](Block &b) { b.entry_text(MAKE, 4, "LG\0\0"); }), 1,
                   Report().Make("LG").json()});
  {
    Block b(false);
    b.header(8).at(8).u16(2);     /* IFD0: 2 entries */
    b.entry_text(MAKE, 4, "XYZ"); /* Make "XYZ" */
    b.entry_text(MAKE, 0, "ABC"); /* Make of count 0 */
    b.u32(0);                     /* no IFD1 */
    cases.push_back({"TextOfCount0EmptiesTheField", b.bytes(), 1, Report().json()});
  }
  cases.push_back({"TextTypeIsNotTested",  // SHORT x 3 = 6 bytes at an offset; 3 bytes copied
                   ifd0_one(
                       true, [](Block &b) { b.entry(MODEL, SHORT, 3, 26); },
                       [](Block &b) { b.text("ABCDEF"); }),
                   1, Report().Model("ABC").json()});
  cases.push_back({"QuotesAndBackslashesEscaped",
                   ifd0_one(
                       false, [](Block &b) { b.entry(MODEL, ASCII, 9, 26); },
                       [](Block &b) { b.text(std::string("a\"b\\c\"d\0", 9)); }),
                   1, Report().Model("a\\\"b\\\\c\\\"d").json()});
  cases.push_back({"HighAndControlBytesDropped",  // "Caf\xC3\xA9" \t \x7F \x01 "!"
                   ifd0_one(
                       false, [](Block &b) { b.entry(SOFTWARE, ASCII, 10, 26); },
                       [](Block &b) { b.text("Caf\xC3\xA9\t\x7F\x01!").raw({0}); }),
                   1, Report().Software("Caf!").json()});
  {
    // 100 quotation marks: each pair needs three free bytes, so 63 fit into
    // the 128-byte buffer (126 bytes) and the text is cut between pairs.
    const std::string quotes(100, '"');
    std::string escaped;
    for (int i = 0; i < 63; ++i) escaped += "\\\"";
    cases.push_back({"EscapedTextIsCutBetweenPairs", make_at_26(101, quotes + '\0'), 1,
                     Report().Make(escaped).json()});
  }
  cases.push_back({"DateTimeOfCount20IsWhole",
                   ifd0_one(
                       false, [](Block &b) { b.entry(DATETIME, ASCII, 20, 26); },
                       [](Block &b) { b.text("2023:02:21 14:33:08").raw({0}); }),
                   1, Report().DateTime("2023:02:21 14:33:08").json()});
  cases.push_back({"DateTimeOfCount63IsCutTo62",
                   ifd0_one(
                       false, [](Block &b) { b.entry(DATETIME, ASCII, 63, 26); },
                       [](Block &b) { b.text(std::string(63, 'd')); }),
                   1, Report().DateTime(std::string(62, 'd')).json()});
  cases.push_back({"DateTimeOfCount64IsIgnored",
                   ifd0_one(
                       false, [](Block &b) { b.entry(DATETIME, ASCII, 64, 26); },
                       [](Block &b) { b.text(std::string(64, 'd')); }),
                   1, Report().json()});
  {
    Block b(false);
    b.header(8).at(8).u16(2);                 /* IFD0: 2 entries */
    b.entry(MAKE, ASCII, 6, 38);              /* Make "First" at 38 */
    b.entry(MAKE, ASCII, 128, 44);            /* Make of count 128: ignored */
    b.at(34).u32(0);                          /* no IFD1 */
    b.at(38).text(std::string("First\0", 6)); /* first Make's value */
    b.at(44).text(std::string(128, 'x'));     /* second Make's value */
    cases.push_back(
        {"SecondMakeOfCount128KeepsTheFirst", b.bytes(), 1, Report().Make("First").json()});
  }
  {
    Block b(true);
    b.header(8).at(8).u16(2);                 /* IFD0: 2 entries */
    b.entry(MAKE, ASCII, 6, 38);              /* Make "First" at 38 */
    b.entry_text(MAKE, 4, "2nd");             /* Make "2nd" inline */
    b.at(34).u32(0);                          /* no IFD1 */
    b.at(38).text(std::string("First\0", 6)); /* first Make's value */
    cases.push_back({"SecondMakeReplacesTheFirst", b.bytes(), 1, Report().Make("2nd").json()});
  }
  return cases;
}

std::vector<Case> number_cases() {
  std::vector<Case> cases;
  for (bool big : {false, true}) {
    const std::string order = big ? "BigEndian" : "LittleEndian";
    cases.push_back({"ExposureTime1_125" + order, exif_rational(big, EXPOSURE, RATIONAL, 1, 125), 1,
                     Report().Exposure("1/125").json()});
    cases.push_back({"FNumber28_10" + order, exif_rational(big, FNUMBER, RATIONAL, 28, 10), 1,
                     Report().FNumber("2.80").json()});
    cases.push_back({"FocalLength399_100" + order, exif_rational(big, FOCAL, RATIONAL, 399, 100), 1,
                     Report().Focal("4.0").json()});
    cases.push_back({"IsoShort" + order,
                     exif_one(big, [](Block &b) { b.entry16(ISO, SHORT, 1, 400); }), 1,
                     Report().Iso(400).json()});
    // A LONG is read as a 32-bit number and cut to its low half: the high
    // half of a big-endian LONG is not the value.
    cases.push_back({"IsoLong" + order, exif_one(big, [](Block &b) { b.entry(ISO, LONG, 1, 200); }),
                     1, Report().Iso(200).json()});
    cases.push_back({"IsoLongAbove65535KeepsLowHalf" + order,
                     exif_one(big, [](Block &b) { b.entry(ISO, LONG, 1, 0x10000 + 200); }), 1,
                     Report().Iso(200).json()});
    cases.push_back({"OrientationLong" + order,
                     ifd0_one(big, [](Block &b) { b.entry(ORIENTATION, LONG, 1, 200); }), 1,
                     Report().Orientation(200).json()});
    cases.push_back({"OrientationShort" + order,
                     ifd0_one(big, [](Block &b) { b.entry16(ORIENTATION, SHORT, 1, 6); }), 1,
                     Report().Orientation(6).json()});
    cases.push_back(
        {"IsoLongAtAnOffset" + order,  // LONG x 2 at 44: the first is read
         exif_one(
             big, [](Block &b) { b.entry(ISO, LONG, 2, 44); }, [](Block &b) { b.u32(100).u32(7); }),
         1, Report().Iso(100).json()});
  }
  cases.push_back({"ExposureTime10_1000IsNotReduced",
                   exif_rational(false, EXPOSURE, RATIONAL, 10, 1000), 1,
                   Report().Exposure("10/1000").json()});
  cases.push_back({"ExposureTimeLargest",
                   exif_rational(false, EXPOSURE, RATIONAL, 4294967295u, 4294967295u), 1,
                   Report().Exposure("4294967295/4294967295").json()});
  cases.push_back({"ExposureTimeDenominator0", exif_rational(false, EXPOSURE, RATIONAL, 1, 0), 1,
                   Report().json()});
  cases.push_back(
      {"FNumberDenominator0", exif_rational(true, FNUMBER, RATIONAL, 28, 0), 1, Report().json()});
  cases.push_back({"FocalLengthDenominator0", exif_rational(true, FOCAL, RATIONAL, 399, 0), 1,
                   Report().json()});
  cases.push_back({"SignedRationalIsIgnored", exif_rational(false, FNUMBER, SRATIONAL, 28, 10), 1,
                   Report().json()});
  cases.push_back({"RationalOfCount0IsIgnored",
                   exif_one(
                       false, [](Block &b) { b.entry(FNUMBER, RATIONAL, 0, 44); },
                       [](Block &b) { b.rational(28, 10); }),
                   1, Report().json()});
  cases.push_back({"OnlyTheFirstRationalIsRead",
                   exif_one(
                       false, [](Block &b) { b.entry(FOCAL, RATIONAL, 2, 44); },
                       [](Block &b) { b.rational(50, 1).rational(85, 1); }),
                   1, Report().Focal("50.0").json()});
  // Rounding is the C locale's printf rounding of the exact binary value.
  cases.push_back({"FNumberTiesRoundToEven", exif_rational(false, FNUMBER, RATIONAL, 5, 8), 1,
                   Report().FNumber("0.62").json()});
  cases.push_back({"FNumberLargest", exif_rational(false, FNUMBER, RATIONAL, 4294967295u, 1), 1,
                   Report().FNumber("4294967295.00").json()});
  cases.push_back({"FocalLengthTiesRoundToEven", exif_rational(false, FOCAL, RATIONAL, 1, 4), 1,
                   Report().Focal("0.2").json()});
  cases.push_back({"FocalLengthBinaryBelowHalf", exif_rational(false, FOCAL, RATIONAL, 7, 20), 1,
                   Report().Focal("0.3").json()});
  // Every type but LONG keeps the first two bytes of the value.
  cases.push_back({"OrientationByteBigEndianTakesTwoBytes",
                   ifd0_one(true, [](Block &b) { b.entry_text(ORIENTATION, 1, "\x06", BYTE); }), 1,
                   Report().Orientation(0x0600).json()});
  cases.push_back({"Orientation0",
                   ifd0_one(false, [](Block &b) { b.entry16(ORIENTATION, SHORT, 1, 0); }), 1,
                   Report().json()});
  cases.push_back({"Orientation9",
                   ifd0_one(false, [](Block &b) { b.entry16(ORIENTATION, SHORT, 1, 9); }), 1,
                   Report().Orientation(9).json()});
  cases.push_back({"OrientationOfCount0ReadsItsField",
                   ifd0_one(false, [](Block &b) { b.entry16(ORIENTATION, SHORT, 0, 8); }), 1,
                   Report().Orientation(8).json()});
  cases.push_back({"OrientationAtAnOffset",  // SHORT x 3 = 6 bytes at 26
                   ifd0_one(
                       true, [](Block &b) { b.entry(ORIENTATION, SHORT, 3, 26); },
                       [](Block &b) { b.u16(5).u16(1).u16(1); }),
                   1, Report().Orientation(5).json()});
  return cases;
}

std::vector<Case> bound_cases() {
  std::vector<Case> cases;
  {
    Block b(false);
    b.header(8).at(8).u16(3);             /* IFD0: 3 entries */
    b.entry(MAKE, ASCII, 6, 46);          /* Make at 46 = L: skipped */
    b.entry(MODEL, ASCII, 6, 0xFFFFFFFF); /* Model at 2^32 - 1: skipped */
    b.entry16(ORIENTATION, SHORT, 1, 6);  /* Orientation 6: still read */
    b.at(46);                             /* end of the block */
    cases.push_back({"ValueOffsetAtOrPastTheEndSkipsOnlyThatEntry", b.bytes(), 1,
                     Report().Orientation(6).json()});
  }
  {
    Block b(false);
    b.header(8).at(8).u16(2);            /* IFD0: 2 entries */
    b.entry(MAKE, ASCII, 6, 34);         /* Make, 6 bytes at 34: 2 past the end */
    b.entry16(ORIENTATION, SHORT, 1, 6); /* Orientation 6 */
    b.at(34).raw({'S', 'o', 'n', 'y'});  /* 4 of Make's 6 bytes */
    cases.push_back({"ValueCrossingTheEndIsSkipped", b.bytes(), 1, Report().Orientation(6).json()});
  }
  {
    Block b(false);
    b.header(8).at(8).u16(3);                  /* IFD0: 3 entries claimed */
    b.entry16(ORIENTATION, SHORT, 1, 6);       /* entry 0: Orientation 6 */
    b.entry_text(MAKE, 4, "XX");               /* entry 1: Make "XX" */
    b.u16(MODEL).u16(ASCII).u32(4).raw({'Y'}); /* entry 2: cut off after 9 bytes */
    cases.push_back({"EntryCrossingTheEndStopsTheWalk", b.bytes(), 1,
                     Report().Orientation(6).Make("XX").json()});
  }
  {
    Block b(true);
    b.header(8).at(8).u16(2);               /* IFD0: 2 entries */
    b.entry(MAKE, ASCII, 12, 0xFFFFFFF8);   /* Make at 2^32 - 8 */
    b.entry(EXIF_IFD, LONG, 1, 0xFFFFFFF0); /* Exif sub-IFD at 2^32 - 16 */
    b.u32(0);                               /* no IFD1 */
    b.zeros(16);
    cases.push_back({"OffsetsNear2To32", b.bytes(), 1, Report().json()});
  }
  {
    Block b(false);
    b.header(8).at(8).u16(1);      /* IFD0: 1 entry */
    b.entry(EXIF_IFD, LONG, 1, 0); /* Exif sub-IFD offset 0: none */
    b.u32(0);                      /* no IFD1 */
    cases.push_back({"ExifIfdOffset0MeansNone", b.bytes(), 1, Report().json()});
  }
  {
    Block b(false);
    b.header(8).at(8).u16(1);       /* IFD0: 1 entry */
    b.entry(EXIF_IFD, LONG, 1, 26); /* Exif sub-IFD at 26 */
    b.at(22).u32(0);                /* no IFD1 */
    b.at(26).u16(1);                /* sub-IFD: 1 entry, which does not fit */
    b.u16(ISO).u16(SHORT).u32(1);
    cases.push_back({"ExifIfdEntryNotFitting", b.bytes(), 1, Report().json()});
  }
  {
    Block b(false);
    b.header(8).at(8).u16(1);       /* IFD0: 1 entry */
    b.entry(EXIF_IFD, LONG, 1, 25); /* Exif sub-IFD at 25: count at 25..26 */
    b.at(22).u32(0);                /* no IFD1 */
    cases.push_back({"ExifIfdCountPastTheEnd", b.bytes(), 1, Report().json()});
  }
  {
    // The sub-IFD offset as a value at an offset (LONG x 2): the field
    // itself is taken.
    Block b(false);
    b.header(8).at(8).u16(1);       /* IFD0: 1 entry */
    b.entry(EXIF_IFD, LONG, 2, 26); /* Exif sub-IFD at 26 (value size 8) */
    b.at(22).u32(0);                /* no IFD1 */
    b.at(26).u16(1);                /* sub-IFD: 1 entry */
    b.entry16(ISO, SHORT, 1, 64);   /* ISO 64 */
    b.u32(0);                       /* next-IFD link */
    cases.push_back({"ExifIfdOffsetAsValueOffset", b.bytes(), 1, Report().Iso(64).json()});
  }
  {
    Block b(false);
    b.header(8).at(8).u16(1);       /* IFD0: 1 entry */
    b.entry(EXIF_IFD, LONG, 2, 40); /* value size 8 at 40 = L: skipped */
    b.at(22).u32(0);                /* no IFD1 */
    b.at(26).u16(1);                /* a sub-IFD that is not reached */
    b.entry16(ISO, SHORT, 1, 64);
    cases.push_back({"ExifIfdOffsetAsValueOffsetPastTheEnd", b.bytes(), 1, Report().json()});
  }
  {
    // A skipped entry changes nothing, so an earlier sub-IFD offset stays.
    Block b(false);
    b.header(8).at(8).u16(2);               /* IFD0: 2 entries */
    b.entry(EXIF_IFD, LONG, 1, 38);         /* Exif sub-IFD at 38 */
    b.entry(EXIF_IFD, LONG, 2, 0xFFFFFFF0); /* value size 8 at 2^32 - 16: skipped */
    b.at(34).u32(0);                        /* no IFD1 */
    b.at(38).u16(1);                        /* sub-IFD: 1 entry */
    b.entry16(ISO, SHORT, 1, 64);           /* ISO 64 */
    b.u32(0);                               /* next-IFD link */
    cases.push_back(
        {"SkippedExifIfdEntryKeepsTheEarlierOffset", b.bytes(), 1, Report().Iso(64).json()});
  }
  {
    // IFD0 points to an Exif sub-IFD that is IFD0 itself: walked once more
    // with the sub-IFD's rules, never looping.
    Block b(false);
    b.header(8).at(8).u16(2);      /* IFD0: 2 entries */
    b.entry(EXIF_IFD, LONG, 1, 8); /* Exif sub-IFD = IFD0 */
    b.entry16(ISO, SHORT, 1, 50);  /* ISO 50, only read as a sub-IFD tag */
    b.at(34).u32(0);               /* no IFD1 */
    cases.push_back({"ExifIfdIsIfd0", b.bytes(), 1, Report().Iso(50).json()});
  }
  {
    Block b(false);
    b.header(8).at(8).u16(1);            /* IFD0: 1 entry */
    b.entry16(ORIENTATION, SHORT, 1, 1); /* Orientation 1 */
    b.u32(26);                           /* IFD1 at 26 */
    b.at(26).u16(2);                     /* IFD1: 2 entries */
    b.entry_text(MAKE, 4, "Thb");        /* IFD1 Make */
    b.entry16(ORIENTATION, SHORT, 1, 8); /* IFD1 Orientation */
    b.u32(0);                            /* no IFD2 */
    cases.push_back({"Ifd1IsNeverRead", b.bytes(), 1, Report().Orientation(1).json()});
  }
  {
    Block b(true);
    b.header(8).at(8).u16(1);      /* IFD0: 1 entry */
    b.entry(GPS_IFD, LONG, 1, 26); /* GPS IFD at 26 */
    b.at(22).u32(0);               /* no IFD1 */
    b.at(26).u16(2);               /* GPS IFD: 2 entries */
    b.entry_text(MAKE, 4, "Gps");  /* tag 271 in the GPS IFD */
    b.entry16(ISO, SHORT, 1, 99);  /* tag 34855 in the GPS IFD */
    b.u32(0);
    cases.push_back({"GpsIfdIsNeverRead", b.bytes(), 1, Report().json()});
  }
  {
    // IFD0 tags in the sub-IFD and sub-IFD tags in IFD0 have no rule there.
    Block b(false);
    b.header(8).at(8).u16(2);       /* IFD0: 2 entries */
    b.entry(EXIF_IFD, LONG, 1, 38); /* Exif sub-IFD at 38 */
    b.entry16(ISO, SHORT, 1, 77);   /* ISO in IFD0 */
    b.at(34).u32(0);                /* no IFD1 */
    b.at(38).u16(1);                /* sub-IFD: 1 entry */
    b.entry_text(MAKE, 4, "Sub");   /* Make in the sub-IFD */
    b.u32(0);
    cases.push_back({"TagsCountOnlyInTheirDirectory", b.bytes(), 1, Report().json()});
  }
  return cases;
}

std::vector<Case> full_cases() {
  std::vector<Case> cases;
  for (bool big : {false, true}) {
    Block b(big);
    b.raw({0, 0, 0, 6}).text(std::string("Exif\0\0", 6)); /* offset field, Exif marker */
    b.header(8).at(8).u16(7);                             /* IFD0: 7 entries */
    b.entry(MAKE, ASCII, 6, 98);                          /* Make at 98 */
    b.entry(MODEL, ASCII, 14, 104);                       /* Model at 104 */
    b.entry16(ORIENTATION, SHORT, 1, 6);                  /* Orientation 6 */
    b.entry(SOFTWARE, ASCII, 7, 118);                     /* Software at 118 */
    b.entry(DATETIME, ASCII, 20, 125);                    /* DateTime at 125 */
    b.entry(0x013B, ASCII, 4, 0);                         /* Artist: no rule */
    b.entry(EXIF_IFD, LONG, 1, 145);                      /* Exif sub-IFD at 145 */
    b.at(94).u32(0);                                      /* no IFD1 */
    b.at(98).text(std::string("Apple\0", 6));
    b.at(104).text(std::string("iPhone 8 Plus\0", 14));
    b.at(118).text(std::string("11.4.1\0", 7));
    b.at(125).text("2018:07:31 14:52:07").raw({0});
    b.at(145).u16(4);                    /* sub-IFD: 4 entries */
    b.entry(EXPOSURE, RATIONAL, 1, 199); /* ExposureTime at 199 */
    b.entry(FNUMBER, RATIONAL, 1, 207);  /* FNumber at 207 */
    b.entry16(ISO, SHORT, 1, 25);        /* ISO 25 */
    b.entry(FOCAL, RATIONAL, 1, 215);    /* FocalLength at 215 */
    b.at(195).u32(0);                    /* next-IFD link */
    b.at(199).rational(1, 33).rational(9, 5).rational(399, 100);
    cases.push_back({std::string("EveryField") + (big ? "BigEndian" : "LittleEndian"), b.bytes(), 1,
                     Report()
                         .Make("Apple")
                         .Model("iPhone 8 Plus")
                         .Orientation(6)
                         .Software("11.4.1")
                         .DateTime("2018:07:31 14:52:07")
                         .Exposure("1/33")
                         .FNumber("1.80")
                         .Iso(25)
                         .Focal("4.0")
                         .json()});
  }
  return cases;
}

std::vector<Case> all_cases() {
  std::vector<Case> all;
  for (auto part : {header_cases, text_cases, number_cases, bound_cases, full_cases}) {
    auto cases = part();
    all.insert(all.end(), cases.begin(), cases.end());
  }
  return all;
}

class ParseExif : public testing::TestWithParam<Case> {};

// The block is copied into a heap buffer of exactly its size, so that the
// sanitizer sees any read past its end.
TEST_P(ParseExif, GivesTheReport) {
  const Case &c = GetParam();
  std::vector<uint8_t> exact(c.block);
  char out[8192];
  memset(out, 'z', sizeof out);
  EXPECT_EQ(parse_exif_to_json(exact.data(), exact.size(), out, sizeof out), c.result);
  EXPECT_EQ(std::string(out), c.json);
}

INSTANTIATE_TEST_SUITE_P(Blocks, ParseExif, testing::ValuesIn(all_cases()),
                         [](const testing::TestParamInfo<Case> &info) { return info.param.name; });

TEST(ParseExifSizes, DefaultReportIs156Characters) {
  const Bytes block = le().header(8).at(8).u16(0).u32(0).bytes();
  char out[256];
  ASSERT_EQ(parse_exif_to_json(block.data(), block.size(), out, sizeof out), 1);
  EXPECT_EQ(strlen(out), 156u);
}

TEST(ParseExifSizes, OutSizeBoundsTheWrite) {
  const Bytes valid = le().header(8).at(8).u16(0).u32(0).bytes();
  const std::string full = Report().json();
  struct OutCase {
    uint64_t out_size;
    int result;
    std::string written;  // "" with 'untouched' means nothing written
    bool untouched;
  } cases[] = {
      {21, 0, "", true},        // too small even for the no-EXIF report
      {22, 0, kNoExif, false},  // exactly the no-EXIF report and its NUL
      {31, 0, kNoExif, false},  // below 32: never parsed
      {32, 1, full.substr(0, 31), false},
      {157, 1, full, false},
      {100, 1, full.substr(0, 99), false},
  };
  for (const OutCase &c : cases) {
    SCOPED_TRACE(c.out_size);
    char out[512];
    memset(out, 'z', sizeof out);
    EXPECT_EQ(parse_exif_to_json(valid.data(), valid.size(), out, c.out_size), c.result);
    if (c.untouched) {
      EXPECT_EQ(std::string(out, out + sizeof out), std::string(sizeof out, 'z'));
    } else {
      EXPECT_EQ(std::string(out), c.written);
      EXPECT_EQ(out[c.written.size() + 1], 'z') << "wrote past the report";
    }
  }
}

TEST(ParseExifSizes, NullArguments) {
  const Bytes valid = le().header(8).at(8).u16(0).u32(0).bytes();
  char out[64] = "";
  EXPECT_EQ(parse_exif_to_json(nullptr, 100, out, sizeof out), 0);
  EXPECT_EQ(std::string(out), kNoExif);
  EXPECT_EQ(parse_exif_to_json(valid.data(), valid.size(), nullptr, 8192), 0);
}

// Every prefix of a full block, each in a buffer of exactly its length:
// never a read past the end (the sanitizer build proves it) and always one
// of the two reports.
TEST(ParseExifSizes, EveryTruncationIsSafe) {
  for (const Case &c : full_cases()) {
    for (size_t n = 0; n <= c.block.size(); ++n) {
      std::vector<uint8_t> prefix(c.block.begin(), c.block.begin() + n);
      char out[8192];
      const int r = parse_exif_to_json(prefix.data(), n, out, sizeof out);
      const std::string json(out);
      if (r == 0) {
        EXPECT_EQ(json, kNoExif) << n;
      } else {
        EXPECT_EQ(json.rfind("{\"Make\":", 0), 0u) << n;
        EXPECT_EQ(json.substr(json.size() - 19), "\"ExifPresent\":true}") << n;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Locale: a host that took a German locale still gets a full stop.

// Sets LC_ALL from the environment under de_DE.UTF-8 (generated into a
// temporary LOCPATH when the system lacks it) and restores everything on
// destruction.
class GermanLocale {
 public:
  GermanLocale() {
    saved_ = setlocale(LC_ALL, nullptr);
    save_env("LC_ALL", &lc_all_);
    save_env("LOCPATH", &locpath_);
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    if (setlocale(LC_ALL, "") != nullptr && decimal_comma()) return;
    const std::string cmd =
        "localedef -i de_DE -f UTF-8 '" + dir_.path() + "/de_DE.UTF-8' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      why_not_ = "localedef could not generate de_DE.UTF-8 (is the locales package installed?)";
      return;
    }
    setenv("LOCPATH", dir_.path().c_str(), 1);
    if (setlocale(LC_ALL, "") == nullptr || !decimal_comma())
      why_not_ = "the generated de_DE.UTF-8 locale does not load";
  }
  ~GermanLocale() {
    restore_env("LC_ALL", lc_all_);
    restore_env("LOCPATH", locpath_);
    setlocale(LC_ALL, saved_.c_str());
  }
  const std::string &why_not() const { return why_not_; }

  static bool decimal_comma() {
    char text[16];
    snprintf(text, sizeof text, "%.2f", 2.8);
    return std::string(text) == "2,80";
  }

 private:
  struct Env {
    bool set = false;
    std::string value;
  };
  static void save_env(const char *name, Env *env) {
    const char *v = getenv(name);
    env->set = v != nullptr;
    if (v) env->value = v;
  }
  static void restore_env(const char *name, const Env &env) {
    if (env.set)
      setenv(name, env.value.c_str(), 1);
    else
      unsetenv(name);
  }

  fx::TempDir dir_;
  std::string saved_;
  Env lc_all_, locpath_;
  std::string why_not_;
};

TEST(ParseExifLocale, FullStopUnderAGermanLocale) {
  const Bytes block = exif_one(
      false, [](Block &b) { b.entry(FNUMBER, RATIONAL, 1, 44); },
      [](Block &b) { b.rational(28, 10); });
  const Bytes focal = exif_rational(true, FOCAL, RATIONAL, 399, 100);
  std::string fnumber_json, focal_json;
  {
    GermanLocale german;
    if (!german.why_not().empty()) GTEST_SKIP() << german.why_not();
    ASSERT_TRUE(GermanLocale::decimal_comma());
    char out[8192];
    parse_exif_to_json(block.data(), block.size(), out, sizeof out);
    fnumber_json = out;
    parse_exif_to_json(focal.data(), focal.size(), out, sizeof out);
    focal_json = out;
  }
  EXPECT_FALSE(GermanLocale::decimal_comma()) << "the locale was not restored";
  EXPECT_EQ(fnumber_json, Report().FNumber("2.80").json());
  EXPECT_EQ(focal_json, Report().Focal("4.0").json());
}

}  // namespace
