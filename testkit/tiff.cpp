// SPDX-License-Identifier: MIT
// tiff.cpp: TIFF (EXIF) blocks, written field by field or laid out whole.
#include <cstring>

#include "testkit.h"

namespace tk {

// Builds small metadata blocks in memory: TIFF directories in either byte order, plus an ICC
// profile and a maker note that are big-endian throughout. The writer's methods append to one
// buffer and return the writer for chaining, with offsets counted from the last header(). layout()
// works out where each sub-IFD will start before writing anything, then directory() writes each
// directory with its long values behind it. The size helpers and the writing code must therefore
// agree byte for byte, since layout() does not check its offsets with at().
void (*g_offset_mismatch)(size_t actual, size_t expected) = nullptr;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

Bytes heif_exif_item(const Bytes &tiff) { return cat({Bytes{0, 0, 0, 0}, tiff}); }

// ---------------------------------------------------------------------------
// TiffWriter.

TiffWriter &TiffWriter::raw(std::initializer_list<int> bytes) {
  for (int b : bytes) bytes_.push_back(static_cast<uint8_t>(b));
  return *this;
}

TiffWriter &TiffWriter::text(const std::string &s) {
  bytes_.insert(bytes_.end(), s.begin(), s.end());
  return *this;
}

TiffWriter &TiffWriter::zeros(size_t n) {
  bytes_.insert(bytes_.end(), n, 0);
  return *this;
}

TiffWriter &TiffWriter::u16(uint16_t v) { return big_ ? raw({v >> 8, v & 0xFF}) : raw({v & 0xFF, v >> 8}); }

// The casts to int are needed because a braced list of int rejects a narrowing uint32_t.
TiffWriter &TiffWriter::u32(uint32_t v) {
  return big_ ? raw({int(v >> 24), int(v >> 16) & 0xFF, int(v >> 8) & 0xFF, int(v & 0xFF)})
              : raw({int(v & 0xFF), int(v >> 8) & 0xFF, int(v >> 16) & 0xFF, int(v >> 24)});
}

TiffWriter &TiffWriter::header(uint32_t ifd0) {
  // Bytes appended earlier stay outside the offsets: after a six-byte prefix and this header,
  // offset() is 8 while the buffer holds 14 bytes.
  origin_ = bytes_.size();
  text(big_ ? "MM" : "II"); /* byte order */
  u16(42);                  /* magic */
  return u32(ifd0);         /* IFD0 offset */
}

TiffWriter &TiffWriter::entry(uint16_t tag, uint16_t type, uint32_t count, uint32_t field) {
  return u16(tag).u16(type).u32(count).u32(field);
}

TiffWriter &TiffWriter::entry16(uint16_t tag, uint16_t type, uint32_t count, uint16_t value) {
  // The number takes the first two bytes of the field in both byte orders; big-endian 6 is 00 06
  // 00 00, where u32(6) would give 00 00 00 06.
  return u16(tag).u16(type).u32(count).u16(value).u16(0);
}

TiffWriter &TiffWriter::entry_text(uint16_t tag, uint32_t count, const std::string &four, uint16_t type) {
  u16(tag).u16(type).u32(count).text(four);
  // Padding keeps the entry at 12 bytes; 'four' must not exceed four bytes, as the subtraction is
  // unsigned.
  return zeros(4 - four.size());
}

// Writes nothing and lets the chain go on after a mismatch; ok_ is not set back to true by a later
// match.
TiffWriter &TiffWriter::at(size_t expected) {
  if (offset() != expected) {
    ok_ = false;
    if (g_offset_mismatch != nullptr) g_offset_mismatch(offset(), expected);
  }
  return *this;
}

// ---------------------------------------------------------------------------
// Laid-out blocks.

namespace {

// The bytes of an entry's values (0 for a value field given as is).
size_t value_size(const TiffEntry &e) {
  // Zero keeps such an entry out of the value area, whatever its count claims.
  if (e.field) return 0;
  // A RATIONAL is two numbers, so even one takes 8 bytes and cannot sit inside its entry.
  return e.text.size() + e.numbers.size() * (e.type == 3 ? 2 : 4);
}

// Two bytes of entry count, 12 for each entry and four for the next-IFD offset: one entry makes
// 18.
size_t dir_size(const std::vector<TiffEntry> &d) { return 2 + 12 * d.size() + 4; }

// The values that go after a directory.
size_t values_size(const std::vector<TiffEntry> &d) {
  size_t n = 0;
  for (const TiffEntry &e : d)
    if (value_size(e) > 4) n += value_size(e);
  return n;
}

}  // namespace

TiffEntry ascii_entry(uint16_t tag, const std::string &s, bool nul) {
  Bytes v(s.begin(), s.end());
  if (nul) v.push_back(0);
  return {tag, 2, static_cast<uint32_t>(v.size()), v, {}, {}};
}

TiffEntry short_entry(uint16_t tag, uint16_t value) { return {tag, 3, 1, {}, {value}, {}}; }

TiffEntry long_entry(uint16_t tag, uint32_t value) { return {tag, 4, 1, {}, {value}, {}}; }

TiffEntry rational_entry(uint16_t tag, uint32_t num, uint32_t den) {
  return {tag, 5, 1, {}, {num, den}, {}};
}

TiffEntry field_entry(uint16_t tag, uint16_t type, uint32_t count, uint32_t field) {
  return {tag, type, count, {}, {}, field};
}

TiffWriter &TiffWriter::values(const TiffEntry &e) {
  bytes_.insert(bytes_.end(), e.text.begin(), e.text.end());
  for (uint32_t v : e.numbers) e.type == 3 ? u16(static_cast<uint16_t>(v)) : u32(v);
  return *this;
}

TiffWriter &TiffWriter::directory(const std::vector<TiffEntry> &d) {
  // Taken before the entry count is written, while offset() is still the directory's start.
  size_t value_at = offset() + dir_size(d);
  u16(static_cast<uint16_t>(d.size())); /* entry count */
  for (const TiffEntry &e : d) {
    u16(e.tag).u16(e.type).u32(e.count); /* tag, type, count */
    const size_t size = value_size(e);
    if (e.field) {
      u32(*e.field); /* value field as given */
    } else if (size <= 4) {
      values(e).zeros(4 - size); /* value, left-justified */
    } else {
      u32(static_cast<uint32_t>(value_at)); /* value offset */
      // Offsets are handed out in entry order, so the loop below must write the values in that
      // same order and with the same four-byte limit.
      value_at += size;
    }
  }
  u32(0); /* no next IFD */
  for (const TiffEntry &e : d)
    if (value_size(e) > 4) values(e); /* the values longer than four bytes */
  return *this;
}

TiffWriter &TiffWriter::layout(std::vector<TiffEntry> ifd0, const std::vector<TiffEntry> &exif,
                               const std::vector<TiffEntry> &gps) {
  header(8);
  // The sub-IFDs follow IFD0's directory and its values: the Exif IFD
  // first, then the GPS IFD, each right after the one before.
  const size_t pointers = (exif.empty() ? 0 : 1) + (gps.empty() ? 0 : 1);
  // The pointer entries are not in 'ifd0' yet, so their 12 bytes each are added here; their values
  // sit inline and add no more. With the six bytes of "Apple" and its NUL as the only IFD0 entry
  // and an Exif IFD, this is 8 + 18 + 12 + 6 = 44.
  size_t at = 8 + dir_size(ifd0) + 12 * pointers + values_size(ifd0);
  if (!exif.empty()) {
    ifd0.push_back(field_entry(34665, 4, 1, static_cast<uint32_t>(at)));
    at += dir_size(exif) + values_size(exif);
  }
  // Without an Exif IFD, 'at' has not moved and the GPS IFD takes the place right behind IFD0's
  // values.
  if (!gps.empty()) ifd0.push_back(field_entry(34853, 4, 1, static_cast<uint32_t>(at)));
  directory(ifd0);
  if (!exif.empty()) directory(exif);
  if (!gps.empty()) directory(gps);
  return *this;
}

// Entries are written in the order listed, without sorting. An ISO above 65535 needs iso_as_long,
// as the SHORT keeps only the low 16 bits.
Bytes camera_tiff(bool big_endian, const CameraFields &f) {
  return TiffWriter(big_endian)
      .layout({ascii_entry(271, f.make),                              /* Make */
               ascii_entry(272, f.model),                             /* Model */
               short_entry(274, f.orientation),                       /* Orientation */
               ascii_entry(305, f.software),                          /* Software */
               ascii_entry(306, f.date_time)},                        /* DateTime */
              {rational_entry(33434, f.exposure_num, f.exposure_den), /* ExposureTime */
               rational_entry(33437, f.f_num, f.f_den),               /* FNumber */
               f.iso_as_long ? long_entry(34855, f.iso)               /* ISOSpeedRatings */
                             : short_entry(34855, static_cast<uint16_t>(f.iso)),
               rational_entry(37386, f.focal_num, f.focal_den)}) /* FocalLength */
      .bytes();
}

}  // namespace tk

namespace tk {

Bytes icc_profile(size_t size, uint8_t seed) {
  // 144 is the 128-byte header, the four-byte tag count and one 12-byte tag entry; at that size
  // the tag's data is empty.
  if (size < 144) size = 144;
  Bytes icc(size, 0);
  const auto put32 = [&icc](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) icc[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  const auto put4 = [&icc](size_t at, const char *s) { memcpy(icc.data() + at, s, 4); };
  put32(0, static_cast<uint32_t>(size));
  put32(8, 0x02100000);  // version 2.1
  put4(12, "mntr");
  put4(16, "RGB ");
  put4(20, "XYZ ");
  put32(24, (2000u << 16) | 1u);  // 2000-01-01 00:00:00
  // Day 1 in the high half, hour 0 in the low; minutes and seconds stay zero from the initial
  // fill.
  put32(28, 1u << 16);
  put4(36, "acsp");
  // The three values are 16.16 fixed point: 0xF6D6 / 65536 is about 0.9642, then 1.0 and about
  // 0.8249.
  put32(68, 0x0000F6D6);  // the D50 illuminant
  put32(72, 0x00010000);
  put32(76, 0x0000D32D);
  put32(128, 1);  // one tag: private, filling the rest
  put4(132, "vdlF");
  put32(136, 144);
  put32(140, static_cast<uint32_t>(size - 144));
  // The i >> 8 term keeps successive 256-byte stretches from repeating, as i * 7 alone would in
  // its low byte.
  for (size_t i = 144; i < size; ++i) icc[i] = static_cast<uint8_t>(i * 7 + (i >> 8) + seed);
  return icc;
}

Bytes apple_maker_note(int32_t num33, int32_t den33, int32_t num48, int32_t den48) {
  Bytes note = {'A', 'p', 'p', 'l', 'e', ' ', 'i', 'O', 'S', 0, 0, 1, 'M', 'M'};
  const auto u16 = [&note](uint16_t v) { note.insert(note.end(), {uint8_t(v >> 8), uint8_t(v)}); };
  const auto u32 = [&note](uint32_t v) {
    note.insert(note.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
  };
  u16(2);
  // Offsets count from the note's first byte: 14 bytes of prefix, 2 of count, 24 of entries and 4
  // of next-IFD offset put the first rational at 44, and the second 8 bytes later at 52.
  u16(33), u16(10), u32(1), u32(44);
  u16(48), u16(10), u32(1), u32(52);
  u32(0);
  // The casts keep the two's complement bits, so -1 is stored as FF FF FF FF.
  u32(static_cast<uint32_t>(num33)), u32(static_cast<uint32_t>(den33));
  u32(static_cast<uint32_t>(num48)), u32(static_cast<uint32_t>(den48));
  return note;
}

Bytes apple_hdr_tiff(int32_t num33, int32_t den33, int32_t num48, int32_t den48) {
  TiffEntry note{0x927C, 7, 0, {}, {}, {}};
  // Carried as raw bytes, the note stays big-endian inside this little-endian block; its 60 bytes
  // go behind the Exif directory.
  note.text = apple_maker_note(num33, den33, num48, den48);
  note.count = static_cast<uint32_t>(note.text.size());
  return TiffWriter(false).layout({ascii_entry(271, "Apple")}, {note}).bytes();
}

}  // namespace tk
