// SPDX-License-Identifier: MIT
// exif_fit.cpp: EXIF made to fit a JPEG segment, and rewritten without some
// of its parts; no I/O, no libheif.
#include "meta/exif_fit.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "meta/tiff.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kMakerNote = 0x927C;

// One IFD's entries to write.
struct Ifd {
  std::vector<TiffEntry> entries;
  uint64_t dir_size() const { return 2 + 12 * uint64_t{entries.size()} + 4; }
  uint64_t values_size() const {
    uint64_t n = 0;
    for (const TiffEntry &e : entries)
      if (!e.inline_value) n += (tiff_value_size(e) + 1) & ~uint64_t{1};  // word aligned
    return n;
  }
};

}  // namespace

bool rewrite_tiff(const uint8_t *data, size_t n, unsigned drop, std::vector<uint8_t> *out) {
  out->clear();
  Tiff t;
  if (!open_tiff(data, n, &t)) return false;
  const TiffIfds l = find_tiff_ifds(t);
  // IFD0 at 0 would be the header itself: no reader takes that.
  if (l.at[kIfd0] == 0) return false;
  bool keep[kTiffIfdKinds] = {true, l.at[kExifIfd] != 0, l.at[kGpsIfd] != 0 && (drop & kDropGps) == 0,
                      l.at[kInteropIfd] != 0};

  Ifd ifds[kTiffIfdKinds];
  bool pointer_written[kTiffIfdKinds] = {false, false, false, false};
  for (int w = 0; w < kTiffIfdKinds; ++w) {
    if (!keep[w]) continue;
    for_each_tiff_entry(t, l.at[w], [&](const TiffEntry &e) {
      if ((w == kIfd0 || w == kExifIfd) && is_ifd_link(e)) {
        // A pointer is written only to an IFD that is written, once, as
        // one LONG.
        const TiffIfdKind to = ifd_pointed_by(e.tag);
        if (!keep[to] || t.u32(e.field) != l.at[to] || pointer_written[to]) return;
        pointer_written[to] = true;
        TiffEntry pointer = e;
        pointer.type = kTiffLong;
        pointer.count = 1;
        pointer.inline_value = true;
        ifds[w].entries.push_back(pointer);
        return;
      }
      if (!tiff_value_readable(t, e)) return;
      if (w == kExifIfd && e.tag == kMakerNote && (drop & kDropMakerNote) != 0) return;
      ifds[w].entries.push_back(e);
    });
  }

  // Where each IFD goes: one after another, each followed by its values.
  uint64_t place[kTiffIfdKinds] = {0, 0, 0, 0};
  uint64_t at = 8;
  for (int w = 0; w < kTiffIfdKinds; ++w) {
    if (!keep[w]) continue;
    place[w] = at;
    at += ifds[w].dir_size() + ifds[w].values_size();
  }
  if (at > UINT32_MAX) return false;

  Bytes b(at, 0);
  const Tiff o{b.data(), b.size(), t.big_endian};
  memcpy(b.data(), data, 4);  // byte-order mark and 42
  o.put(4, 4, 8);
  for (int w = 0; w < kTiffIfdKinds; ++w) {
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
      if ((w == kIfd0 || w == kExifIfd) && is_ifd_pointer(e.tag) && e.type == kTiffLong &&
          e.count == 1 && e.inline_value && t.u32(e.field) == l.at[ifd_pointed_by(e.tag)]) {
        o.put(entry + 8, 4, static_cast<uint32_t>(place[ifd_pointed_by(e.tag)]));
      } else if (e.inline_value) {
        memcpy(&b[entry + 8], t.base + e.field, 4);
      } else {
        o.put(entry + 8, 4, static_cast<uint32_t>(value));
        memcpy(&b[value], t.base + e.value, tiff_value_size(e));
        value += (tiff_value_size(e) + 1) & ~uint64_t{1};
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
  const TiffIfds l = find_tiff_ifds(t);
  const uint64_t ifd0 = l.at[kIfd0];
  const uint64_t next = ifd0 != 0 ? ifd0 + 2 + 12 * uint64_t{t.u16(ifd0)} : t.len;
  uint64_t end = 8;
  bool link_covered = false;
  for (const uint64_t dir : l.at) {
    if (dir == 0) continue;
    end = std::max(end, std::min<uint64_t>(t.len, dir + 2 + 12 * uint64_t{t.u16(dir)} + 4));
    for_each_tiff_entry(t, dir, [&](const TiffEntry &e) {
      if (e.inline_value || !tiff_value_readable(t, e)) return;
      end = std::max(end, e.value + tiff_value_size(e));
      if (e.value < next + 4 && e.value + tiff_value_size(e) > next) link_covered = true;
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

namespace {

// The first GPS pointer in IFD0 or the Exif IFD: its IFD and its index
// there, or false.
bool find_gps_pointer(const Tiff &t, uint64_t *dir_out, uint16_t *index_out) {
  const TiffIfds l = find_tiff_ifds(t);
  for (const uint64_t dir : {l.at[kIfd0], l.at[kExifIfd]}) {
    if (dir == 0) continue;
    bool found = false;
    for_each_tiff_entry(t, dir, [&](const TiffEntry &e) {
      if (found || !is_ifd_link(e) || e.tag != kTagGpsIfd) return;
      found = true;
      *dir_out = dir;
      *index_out = static_cast<uint16_t>((e.field - 8 - dir - 2) / 12);
    });
    if (found) return true;
  }
  return false;
}

bool is_name_char(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}
bool is_xml_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The end of the exif:GPS property that starts at 'at' (its '<' for an
// element, its name for an attribute), or 0 when none can be told.
size_t property_end(const Bytes &x, size_t at, size_t name_end) {
  const std::string name(x.begin() + static_cast<std::ptrdiff_t>(at + (x[at] == '<' ? 1 : 0)),
                         x.begin() + static_cast<std::ptrdiff_t>(name_end));
  if (x[at] == '<') {
    // An element: empty, or closed by its own end tag.
    size_t p = name_end;
    char quote = 0;
    for (; p < x.size(); ++p) {
      if (quote != 0) {
        if (x[p] == quote) quote = 0;
      } else if (x[p] == '"' || x[p] == '\'') {
        quote = static_cast<char>(x[p]);
      } else if (x[p] == '>') {
        break;
      }
    }
    if (p >= x.size()) return 0;
    if (x[p - 1] == '/') return p + 1;
    const std::string close = "</" + name + ">";
    const auto it = std::search(x.begin() + static_cast<std::ptrdiff_t>(p), x.end(), close.begin(),
                                close.end());
    return it == x.end() ? 0 : static_cast<size_t>(it - x.begin()) + close.size();
  }
  // An attribute: NAME = "VALUE" or 'VALUE'.
  size_t p = name_end;
  while (p < x.size() && is_xml_space(x[p])) ++p;
  if (p >= x.size() || x[p] != '=') return 0;
  ++p;
  while (p < x.size() && is_xml_space(x[p])) ++p;
  if (p >= x.size() || (x[p] != '"' && x[p] != '\'')) return 0;
  const uint8_t quote = x[p];
  const auto it = std::find(x.begin() + static_cast<std::ptrdiff_t>(p + 1), x.end(), quote);
  return it == x.end() ? 0 : static_cast<size_t>(it - x.begin()) + 1;
}

// Removes the first GPS pointer and blanks what it leads to.
bool blank_one_gps(std::vector<uint8_t> *tiff) {
  Tiff t;
  if (!open_tiff(tiff->data(), tiff->size(), &t)) return false;
  uint64_t dir = 0;
  uint16_t index = 0;
  if (!find_gps_pointer(t, &dir, &index)) return false;
  // The GPS IFD's values and directory become zeros.
  const uint64_t gps = t.u32(dir + 2 + 12 * uint64_t{index} + 8);
  if (gps != 0 && gps + 2 <= t.len) {
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    for_each_tiff_entry(t, gps, [&](const TiffEntry &e) {
      if (!e.inline_value && tiff_value_readable(t, e)) spans.emplace_back(e.value, tiff_value_size(e));
    });
    spans.emplace_back(gps, std::min<uint64_t>(t.len - gps, 2 + 12 * uint64_t{t.u16(gps)} + 4));
    for (const auto &[at, size] : spans) memset(tiff->data() + at, 0, size);
  }
  // The pointer leaves its directory: the entries after it and the link to
  // the next IFD move up by one entry, and the freed last 12 bytes are zeros.
  const uint16_t count = t.u16(dir);
  const uint64_t entry = dir + 2 + 12 * uint64_t{index};
  const uint64_t dir_end = std::min<uint64_t>(t.len, dir + 2 + 12 * uint64_t{count} + 4);
  if (entry + 12 <= dir_end) {
    memmove(tiff->data() + entry, tiff->data() + entry + 12, dir_end - entry - 12);
    memset(tiff->data() + dir_end - 12, 0, 12);
    t.put(dir, 2, count - 1u);
  }
  return true;
}

}  // namespace

bool blank_gps(std::vector<uint8_t> *tiff) {
  // Every pointer goes: with the first gone, a reader would take the next.
  bool any = false;
  while (blank_one_gps(tiff)) any = true;
  return any;
}

namespace {

// Takes every property named 'name' (exact) or, with 'prefix', named
// 'name' and more name characters out of 'x', as an attribute or as an
// element, with the white space before it; true when one was found.
bool strip_named(Bytes &x, const std::string &name, bool prefix) {
  bool found = false;
  size_t from = 0;
  for (;;) {
    const auto it =
        std::search(x.begin() + static_cast<std::ptrdiff_t>(from), x.end(), name.begin(), name.end());
    if (it == x.end()) break;
    size_t at = static_cast<size_t>(it - x.begin());
    size_t name_end = at + name.size();
    while (name_end < x.size() && is_name_char(x[name_end])) ++name_end;
    const bool element = at > 0 && x[at - 1] == '<';
    const bool attribute = at > 0 && is_xml_space(x[at - 1]);
    if (element) --at;
    const bool named = prefix || name_end == static_cast<size_t>(it - x.begin()) + name.size();
    const size_t end = named && (element || attribute) ? property_end(x, at, name_end) : 0;
    if (end == 0) {
      from = name_end;
      continue;
    }
    // The white space before the property goes with it.
    size_t start = at;
    while (start > 0 && is_xml_space(x[start - 1])) --start;
    x.erase(x.begin() + static_cast<std::ptrdiff_t>(start),
            x.begin() + static_cast<std::ptrdiff_t>(end));
    from = start;
    found = true;
  }
  return found;
}


}  // namespace

std::string xmp_prefix_of(const std::vector<uint8_t> &x, const std::string &uri) {
  static const std::string kXmlns = "xmlns:";
  for (auto it = x.begin(); (it = std::search(it, x.end(), kXmlns.begin(), kXmlns.end())) != x.end();) {
    auto p = it + static_cast<std::ptrdiff_t>(kXmlns.size());
    const auto name = p;
    while (p != x.end() && is_name_char(*p)) ++p;
    const std::string prefix(name, p);
    while (p != x.end() && is_xml_space(*p)) ++p;
    if (p != x.end() && *p == '=') ++p;
    while (p != x.end() && is_xml_space(*p)) ++p;
    if (p != x.end() && (*p == '"' || *p == '\'') && !prefix.empty()) {
      const uint8_t quote = *p++;
      const auto end = std::find(p, x.end(), quote);
      if (std::string(p, end) == uri) return prefix;
    }
    it = p;
  }
  return "";
}

bool strip_xmp_gps(std::vector<uint8_t> *xmp) { return strip_named(*xmp, "exif:GPS", true); }

bool strip_xmp_aux(std::vector<uint8_t> *xmp) {
  Bytes &x = *xmp;
  bool found = false;
  // Every property of these, and then their declarations.
  for (const char *uri : {"http://ns.adobe.com/hdr-gain-map/1.0/",
                          "http://ns.google.com/photos/1.0/depthmap/"}) {
    const std::string prefix = xmp_prefix_of(x, uri);
    if (prefix.empty()) continue;
    if (strip_named(x, prefix + ":", true)) found = true;
    if (strip_named(x, "xmlns:" + prefix, false)) found = true;
  }
  // The directory of the items stored beside the picture; the container's
  // other properties, if any, stay.
  const std::string container = xmp_prefix_of(x, "http://ns.google.com/photos/1.0/container/");
  if (!container.empty() && strip_named(x, container + ":Directory", false)) found = true;
  return found;
}
