// SPDX-License-Identifier: MIT
// tiff.h: the one reader of TIFF data (EXIF's container) under the EXIF
// report and the orientation rewrite; no I/O.
#ifndef VARDEL_META_TIFF_H
#define VARDEL_META_TIFF_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>

constexpr uint16_t kTiffShort = 3;
constexpr uint16_t kTiffLong = 4;
constexpr uint16_t kTiffRational = 5;
constexpr uint16_t kTiffIfd = 13;  // a LONG that is an IFD's offset
constexpr uint16_t kTagOrientation = 0x0112;
// The pointers from one IFD to another.
constexpr uint16_t kTagExifIfd = 0x8769;
constexpr uint16_t kTagGpsIfd = 0x8825;
constexpr uint16_t kTagInteropIfd = 0xA005;

// TIFF data: 'len' bytes from the byte-order mark on, numbers in the order
// the header announced.  All offsets are 64-bit, so no 32-bit offset of the
// format can wrap a bound; every access is checked by its caller against
// 'len'.  'base' is written through by put() only.
struct Tiff {
  uint8_t *base;
  uint64_t len;
  bool big_endian;

  uint32_t get(uint64_t off, int size) const {
    uint32_t v = 0;
    for (int i = 0; i < size; ++i)
      v |= uint32_t{base[off + i]} << (8 * (big_endian ? size - 1 - i : i));
    return v;
  }
  void put(uint64_t off, int size, uint32_t v) const {
    for (int i = 0; i < size; ++i)
      base[off + i] = static_cast<uint8_t>(v >> (8 * (big_endian ? size - 1 - i : i)));
  }
  uint16_t u16(uint64_t off) const { return static_cast<uint16_t>(get(off, 2)); }
  uint32_t u32(uint64_t off) const { return get(off, 4); }
};

// The byte-order mark of TIFF data at 'p': 1 little-endian ("II*\0"), 2
// big-endian ("MM\0*"), 0 none.  'p' must hold 4 bytes.
inline int tiff_byte_order(const uint8_t *p) {
  if (p[0] == 'I' && p[1] == 'I' && p[2] == 0x2A && p[3] == 0) return 1;
  if (p[0] == 'M' && p[1] == 'M' && p[2] == 0 && p[3] == 0x2A) return 2;
  return 0;
}

// 'data' taken as TIFF data from its first byte; false when it holds less
// than a header or no byte-order mark starts it.
inline bool open_tiff(const uint8_t *data, size_t n, Tiff *t) {
  if (n < 8) return false;
  const int order = tiff_byte_order(data);
  if (order == 0) return false;
  *t = {const_cast<uint8_t *>(data), n, order == 2};
  return true;
}

// The bytes one value item of 'type' takes: BYTE, ASCII, SBYTE, UNDEFINED
// (and the types TIFF does not define) 1; SHORT, SSHORT 2; LONG, SLONG,
// FLOAT, IFD 4; RATIONAL, SRATIONAL, DOUBLE 8.  A value fits its entry's
// field when count times this is at most 4.
inline uint64_t tiff_item_size(uint16_t type) {
  switch (type) {
    case kTiffShort:
    case 8:  // SSHORT
      return 2;
    case kTiffLong:
    case 9:   // SLONG
    case 11:  // FLOAT
    case 13:  // IFD
      return 4;
    case kTiffRational:
    case 10:  // SRATIONAL
    case 12:  // DOUBLE
      return 8;
    default:
      return 1;
  }
}

// One directory entry with its value located: 'value' is the offset of the
// value's first byte, either the entry's own 4-byte field (inline) or the
// offset that field holds.
struct TiffEntry {
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  uint64_t field;  // offset of the 4-byte value field
  uint64_t value;
  bool inline_value;
};

// Calls visit(entry) for the entries of the directory at 'dir' (its count
// readable there) until one crosses the end of the data.  An entry whose
// value lies at an offset past the end is passed over.
template <typename Visit>
void for_each_tiff_entry(const Tiff &t, uint64_t dir, Visit visit) {
  constexpr uint64_t kEntrySize = 12;
  const uint16_t n = t.u16(dir);
  for (uint64_t k = 0; k < n; ++k) {
    const uint64_t at = dir + 2 + kEntrySize * k;
    if (at + kEntrySize > t.len) return;
    TiffEntry e;
    e.tag = t.u16(at);
    e.type = t.u16(at + 2);
    e.count = t.u32(at + 4);
    e.field = at + 8;
    e.inline_value = uint64_t{e.count} * tiff_item_size(e.type) <= 4;
    e.value = e.inline_value ? e.field : t.u32(e.field);
    if (!e.inline_value && e.value >= t.len) continue;
    visit(e);
  }
}

// The bytes an entry's value takes.
inline uint64_t tiff_value_size(const TiffEntry &e) {
  return uint64_t{e.count} * tiff_item_size(e.type);
}

// Whether the whole value lies inside the data.
inline bool tiff_value_readable(const Tiff &t, const TiffEntry &e) {
  return e.inline_value || e.value + tiff_value_size(e) <= t.len;
}

// The IFDs of EXIF's TIFF data, in the order they are read.
enum TiffIfdKind { kIfd0, kExifIfd, kGpsIfd, kInteropIfd, kTiffIfdKinds };

inline bool is_ifd_pointer(uint16_t tag) {
  return tag == kTagExifIfd || tag == kTagGpsIfd || tag == kTagInteropIfd;
}
inline TiffIfdKind ifd_pointed_by(uint16_t tag) {
  return tag == kTagExifIfd ? kExifIfd : tag == kTagGpsIfd ? kGpsIfd : kInteropIfd;
}
// An entry that links to another IFD: a pointer tag whose value is a LONG.
inline bool is_ifd_link(const TiffEntry &e) {
  return is_ifd_pointer(e.tag) && (e.type == kTiffLong || e.type == kTiffIfd) && e.count >= 1;
}

// Where the four IFDs lie (0: absent), and IFD0's link to IFD1.
struct TiffIfds {
  uint64_t at[kTiffIfdKinds] = {0, 0, 0, 0};
  uint64_t ifd1 = 0;  // 0 when none
};

// The one rule every reader and writer here takes: the first pointer of
// each kind, in IFD0 and then in the Exif IFD, names its IFD, also when it
// leads nowhere (the IFD is then absent); an IFD named twice (a pointer back
// to IFD0, say) counts only as the first that names it.
inline TiffIfds find_tiff_ifds(const Tiff &t) {
  TiffIfds l;
  const auto usable = [&](uint64_t dir) { return dir != 0 && dir + 2 <= t.len; };
  l.at[kIfd0] = t.u32(4);
  bool named[kTiffIfdKinds] = {true, false, false, false};
  for (const TiffIfdKind w : {kIfd0, kExifIfd}) {
    const uint64_t dir = l.at[w];
    if (!usable(dir)) continue;
    for_each_tiff_entry(t, dir, [&](const TiffEntry &e) {
      if (!is_ifd_link(e)) return;
      const TiffIfdKind to = ifd_pointed_by(e.tag);
      if (named[to]) return;
      named[to] = true;
      l.at[to] = usable(t.u32(e.field)) ? t.u32(e.field) : 0;
    });
  }
  if (!usable(l.at[kIfd0])) l.at[kIfd0] = 0;
  for (int i = 1; i < kTiffIfdKinds; ++i)
    for (int j = 0; j < i; ++j)
      if (l.at[i] == l.at[j]) l.at[i] = 0;
  const uint64_t dir = l.at[kIfd0];
  if (dir != 0) {
    const uint64_t next = dir + 2 + 12 * uint64_t{t.u16(dir)};
    if (next + 4 <= t.len) l.ifd1 = t.u32(next);
  }
  return l;
}

#endif  // VARDEL_META_TIFF_H
