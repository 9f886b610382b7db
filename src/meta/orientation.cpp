// SPDX-License-Identifier: MIT
// orientation.cpp: the TIFF data of a HEIF Exif item, and the orientation
// inside EXIF and XMP read and rewritten; no I/O, no libheif.
#include "meta/orientation.h"

#include <algorithm>
#include <cstring>

#include "meta/tiff.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr char kExifId[] = "Exif\0";  // with its final NUL: 6 bytes

// Calls visit(offset, size) with the location of the first value of every
// readable SHORT or LONG Orientation entry of IFD0.  The walk stops at the
// first entry that crosses the end of the data.  A value stored at an
// offset inside the header or the directory is not taken: rewriting it
// would change the structure that leads to it.
template <typename Visit>
void for_each_orientation(const Tiff &t, Visit visit) {
  const uint64_t ifd0 = t.u32(4); /* IFD0 offset */
  if (ifd0 + 2 > t.len) return;
  const uint64_t dir_end = std::min<uint64_t>(t.len, ifd0 + 2 + 12 * uint64_t{t.u16(ifd0)});
  for_each_tiff_entry(t, ifd0, [&](const TiffEntry &e) {
    if (e.tag != kTagOrientation || (e.type != kTiffShort && e.type != kTiffLong) || e.count == 0)
      return;
    const int size = e.type == kTiffShort ? 2 : 4;
    if (e.value + size > t.len) return;
    if (!e.inline_value && (e.value < 8 || (e.value + size > ifd0 && e.value < dir_end))) return;
    visit(e.value, size);
  });
}

constexpr char kXmpOrientation[] = "tiff:Orientation";

bool is_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

size_t skip_space(const Bytes &x, size_t at) {
  while (at < x.size() && is_space(x[at])) ++at;
  return at;
}

// Rewrites the single digit 1..8 at x[at] (space around it allowed) when
// 'close' follows it; 'close' is a quote or the element's end tag.
void rewrite_digit(Bytes &x, size_t at, const char *close, size_t close_size) {
  at = skip_space(x, at);
  if (at >= x.size() || x[at] < '1' || x[at] > '8') return;
  const size_t end = skip_space(x, at + 1);
  if (end + close_size > x.size() || memcmp(&x[end], close, close_size) != 0) return;
  x[at] = '1';
}

}  // namespace

bool exif_block_to_tiff(const uint8_t *heif_exif_block, size_t n, std::vector<uint8_t> *tiff) {
  if (n < 4) return false;
  const uint64_t offset = (uint64_t{heif_exif_block[0]} << 24) |
                          (uint64_t{heif_exif_block[1]} << 16) |
                          (uint64_t{heif_exif_block[2]} << 8) | heif_exif_block[3];
  uint64_t at = 4 + offset;
  if (at > n) return false;
  if (n - at >= sizeof kExifId && memcmp(heif_exif_block + at, kExifId, sizeof kExifId) == 0)
    at += sizeof kExifId;
  const uint8_t *t = heif_exif_block + at;
  const size_t left = n - at;
  if (left < 8 || tiff_byte_order(t) == 0) return false;
  tiff->assign(t, t + left);
  return true;
}

int exif_orientation(const std::vector<uint8_t> &tiff) {
  Tiff t;
  // Read only: reading and rewriting share one walk.
  if (!open_tiff(tiff.data(), tiff.size(), &t)) return 0;
  int found = 0;
  bool first = true;
  for_each_orientation(t, [&](uint64_t value, int size) {
    if (!first) return;
    first = false;
    // A LONG is read whole and cut to its low half, as the EXIF report does.
    const uint32_t v = t.get(value, size) & 0xFFFF;
    found = v >= 1 && v <= 8 ? static_cast<int>(v) : 0;
  });
  return found;
}

bool set_exif_orientation(std::vector<uint8_t> &tiff, int value) {
  Tiff t;
  if (value < 1 || value > 8 || !open_tiff(tiff.data(), tiff.size(), &t)) return false;
  struct Written {
    uint64_t at;
    int size;
    uint32_t old;
  };
  std::vector<Written> written;
  for_each_orientation(t, [&](uint64_t at, int size) {
    written.push_back({at, size, t.get(at, size)});
    t.put(at, size, static_cast<uint32_t>(value));
  });
  // Values stored at overlapping offsets can undo one another; such data
  // is put back as it was.
  if (!written.empty() && exif_orientation(tiff) == value) return true;
  for (auto w = written.rbegin(); w != written.rend(); ++w) t.put(w->at, w->size, w->old);
  return false;
}

void set_xmp_orientation_one(std::vector<uint8_t> &xmp) {
  const size_t name = sizeof kXmpOrientation - 1;
  for (auto it = xmp.begin();;) {
    it = std::search(it, xmp.end(), kXmpOrientation, kXmpOrientation + name);
    if (it == xmp.end()) return;
    const size_t start = static_cast<size_t>(it - xmp.begin());
    const size_t after = start + name;
    it += static_cast<std::ptrdiff_t>(name);
    if (start > 0 && xmp[start - 1] == '<') {
      // <tiff:Orientation>6</tiff:Orientation>
      if (after < xmp.size() && xmp[after] == '>')
        rewrite_digit(xmp, after + 1, "</tiff:Orientation>", 19);
    } else if (start > 0 && is_space(xmp[start - 1])) {
      // tiff:Orientation="6", either quote, space around '='
      size_t at = skip_space(xmp, after);
      if (at >= xmp.size() || xmp[at] != '=') continue;
      at = skip_space(xmp, at + 1);
      if (at >= xmp.size() || (xmp[at] != '"' && xmp[at] != '\'')) continue;
      const char quote[1] = {static_cast<char>(xmp[at])};
      rewrite_digit(xmp, at + 1, quote, 1);
    }
  }
}
