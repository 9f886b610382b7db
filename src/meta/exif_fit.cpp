// exif_fit.cpp: EXIF made to fit a JPEG segment, and rewritten without some
// of its parts; no I/O, no libheif.
#include "meta/exif_fit.h"

#include <algorithm>
#include <cstring>

#include "meta/tiff.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kExifPointer = 0x8769;
constexpr uint16_t kGpsPointer = 0x8825;
constexpr uint16_t kInteropPointer = 0xA005;
constexpr uint16_t kMakerNote = 0x927C;
constexpr uint16_t kIfdType = 13;

enum Which { kIfd0, kExif, kGps, kInterop, kIfds };

bool is_pointer(uint16_t tag) {
  return tag == kExifPointer || tag == kGpsPointer || tag == kInteropPointer;
}
Which pointed(uint16_t tag) {
  return tag == kExifPointer ? kExif : tag == kGpsPointer ? kGps : kInterop;
}

uint64_t value_size(const TiffEntry &e) { return uint64_t{e.count} * tiff_item_size(e.type); }

bool readable(const Tiff &t, const TiffEntry &e) {
  return e.inline_value || e.value + value_size(e) <= t.len;
}

// The four IFDs found from IFD0: their offsets (0 when absent).
struct Layout {
  uint64_t at[kIfds] = {0, 0, 0, 0};
  uint64_t ifd1 = 0;  // IFD0's next IFD, 0 when none
};

// The first pointer of each kind, in IFD0 and then in the Exif IFD, names
// its IFD, also when it leads nowhere (the IFD is then absent), as the
// full EXIF report takes them.
Layout find_ifds(const Tiff &t) {
  Layout l;
  const auto usable = [&](uint64_t dir) { return dir != 0 && dir + 2 <= t.len; };
  l.at[kIfd0] = t.u32(4);
  bool named[kIfds] = {true, false, false, false};
  for (const Which w : {kIfd0, kExif}) {
    const uint64_t dir = l.at[w];
    if (!usable(dir)) continue;
    for_each_tiff_entry(t, dir, [&](const TiffEntry &e) {
      if (!is_pointer(e.tag) || (e.type != kTiffLong && e.type != kIfdType) || e.count < 1) return;
      const Which to = pointed(e.tag);
      if (named[to]) return;
      named[to] = true;
      l.at[to] = usable(t.u32(e.field)) ? t.u32(e.field) : 0;
    });
  }
  if (!usable(l.at[kIfd0])) l.at[kIfd0] = 0;
  // An IFD named twice (a pointer back to IFD0, say) is written once, as
  // the first that names it.
  for (int i = 1; i < kIfds; ++i)
    for (int j = 0; j < i; ++j)
      if (l.at[i] == l.at[j]) l.at[i] = 0;
  const uint64_t dir = l.at[kIfd0];
  if (dir != 0) {
    const uint64_t next = dir + 2 + 12 * uint64_t{t.u16(dir)};
    if (next + 4 <= t.len) l.ifd1 = t.u32(next);
  }
  return l;
}

// One IFD's entries to write.
struct Ifd {
  std::vector<TiffEntry> entries;
  uint64_t dir_size() const { return 2 + 12 * uint64_t{entries.size()} + 4; }
  uint64_t values_size() const {
    uint64_t n = 0;
    for (const TiffEntry &e : entries)
      if (!e.inline_value) n += (value_size(e) + 1) & ~uint64_t{1};  // word aligned
    return n;
  }
};

}  // namespace

bool rewrite_tiff(const uint8_t *data, size_t n, unsigned drop, std::vector<uint8_t> *out) {
  out->clear();
  Tiff t;
  if (!open_tiff(data, n, &t)) return false;
  const Layout l = find_ifds(t);
  // IFD0 at 0 would be the header itself: no reader takes that.
  if (l.at[kIfd0] == 0) return false;
  bool keep[kIfds] = {true, l.at[kExif] != 0, l.at[kGps] != 0 && (drop & kDropGps) == 0,
                      l.at[kInterop] != 0};

  Ifd ifds[kIfds];
  bool pointer_written[kIfds] = {false, false, false, false};
  for (int w = 0; w < kIfds; ++w) {
    if (!keep[w]) continue;
    for_each_tiff_entry(t, l.at[w], [&](const TiffEntry &e) {
      if ((w == kIfd0 || w == kExif) && is_pointer(e.tag) &&
          (e.type == kTiffLong || e.type == kIfdType) && e.count >= 1) {
        // A pointer is written only to an IFD that is written, once, as
        // one LONG.
        const Which to = pointed(e.tag);
        if (!keep[to] || t.u32(e.field) != l.at[to] || pointer_written[to]) return;
        pointer_written[to] = true;
        TiffEntry pointer = e;
        pointer.type = kTiffLong;
        pointer.count = 1;
        pointer.inline_value = true;
        ifds[w].entries.push_back(pointer);
        return;
      }
      if (!readable(t, e)) return;
      if (w == kExif && e.tag == kMakerNote && (drop & kDropMakerNote) != 0) return;
      ifds[w].entries.push_back(e);
    });
  }

  // Where each IFD goes: one after another, each followed by its values.
  uint64_t place[kIfds] = {0, 0, 0, 0};
  uint64_t at = 8;
  for (int w = 0; w < kIfds; ++w) {
    if (!keep[w]) continue;
    place[w] = at;
    at += ifds[w].dir_size() + ifds[w].values_size();
  }
  if (at > UINT32_MAX) return false;

  Bytes b(at, 0);
  const Tiff o{b.data(), b.size(), t.big_endian};
  memcpy(b.data(), data, 4);  // byte-order mark and 42
  o.put(4, 4, 8);
  for (int w = 0; w < kIfds; ++w) {
    if (!keep[w]) continue;
    const Ifd &ifd = ifds[w];
    uint64_t entry = place[w];
    uint64_t value = place[w] + ifd.dir_size();
    o.put(entry, 2, static_cast<uint32_t>(ifd.entries.size()));
    entry += 2;
    for (const TiffEntry &e : ifd.entries) {
      o.put(entry, 2, e.tag);
      o.put(entry + 2, 2, e.type);
      o.put(entry + 4, 4, e.count);
      if ((w == kIfd0 || w == kExif) && is_pointer(e.tag) && e.type == kTiffLong &&
          e.count == 1 && e.inline_value && t.u32(e.field) == l.at[pointed(e.tag)]) {
        o.put(entry + 8, 4, static_cast<uint32_t>(place[pointed(e.tag)]));
      } else if (e.inline_value) {
        memcpy(&b[entry + 8], t.base + e.field, 4);
      } else {
        o.put(entry + 8, 4, static_cast<uint32_t>(value));
        memcpy(&b[value], t.base + e.value, value_size(e));
        value += (value_size(e) + 1) & ~uint64_t{1};
      }
      entry += 12;
    }
    o.put(entry, 4, 0);  // no next IFD: IFD1 is not written
  }
  *out = std::move(b);
  return true;
}

ExifFit fit_exif(std::vector<uint8_t> *tiff, size_t limit) {
  if (tiff->size() <= limit) return ExifFit::whole;
  Tiff t;
  if (!open_tiff(tiff->data(), tiff->size(), &t)) {
    tiff->clear();
    return ExifFit::none;
  }
  // Everything but IFD1 ends at 'end'; when IFD1 starts there or later, the
  // data cut at 'end' keeps every byte where it was.  IFD0's link to IFD1 is
  // then cleared, unless a value (of a malformed block) lies over it.
  const Layout l = find_ifds(t);
  const uint64_t ifd0 = l.at[kIfd0];
  const uint64_t next = ifd0 != 0 ? ifd0 + 2 + 12 * uint64_t{t.u16(ifd0)} : t.len;
  uint64_t end = 8;
  bool link_covered = false;
  for (const uint64_t dir : l.at) {
    if (dir == 0 || dir + 2 > t.len) continue;
    end = std::max(end, std::min<uint64_t>(t.len, dir + 2 + 12 * uint64_t{t.u16(dir)} + 4));
    for_each_tiff_entry(t, dir, [&](const TiffEntry &e) {
      if (e.inline_value || !readable(t, e)) return;
      end = std::max(end, e.value + value_size(e));
      if (e.value < next + 4 && e.value + value_size(e) > next) link_covered = true;
    });
  }
  if (l.ifd1 != 0 && l.ifd1 >= end && end <= limit && next + 4 <= end && !link_covered) {
    tiff->resize(end);
    t.base = tiff->data();
    t.put(next, 4, 0);
    return ExifFit::no_thumbnail;
  }
  std::vector<uint8_t> rewritten;
  if (rewrite_tiff(tiff->data(), tiff->size(), kDropMakerNote, &rewritten) &&
      rewritten.size() <= limit) {
    *tiff = std::move(rewritten);
    return ExifFit::no_maker_note;
  }
  tiff->clear();
  return ExifFit::none;
}

const char *exif_fit_warning(ExifFit fit) {
  switch (fit) {
    case ExifFit::no_thumbnail:
      return "the EXIF thumbnail was left out: the EXIF data is larger than a JPEG segment holds";
    case ExifFit::no_maker_note:
      return "the EXIF maker note and thumbnail were left out: the EXIF data is larger than a JPEG "
             "segment holds";
    case ExifFit::none:
      return "the EXIF data was left out: it is larger than a JPEG segment holds, even without its "
             "maker note and thumbnail";
    case ExifFit::whole:
      break;
  }
  return nullptr;
}
