// SPDX-License-Identifier: MIT
// refs.cpp: finds the derived-image references that libheif would
// follow into an item it does not hold, with a walker that never trusts a
// size or a count beyond the bytes it was given.
#include "heif/refs.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "heif/boxes.h"

namespace {

using namespace boxes;

struct Item {
  uint32_t id;
  uint32_t type;  // 0 for entries of versions 0 and 1, which carry none
};

struct Reference {
  uint32_t from;
  uint32_t to;
};

// The items of 'iinf'; entries that do not parse are left out.  libheif
// reads every child box whatever the count says, except that a count of 0
// gives no items at all.
std::vector<Item> read_items(Cursor iinf) {
  std::vector<Item> items;
  uint32_t version, count;
  if (!version_of(&iinf, &version) || !iinf.id(version != 0, &count)) return items;
  if (count == 0) return items;
  Box box;
  while (iinf.left() > 0 && next_box(&iinf, &box)) {
    if (box.type != fourcc("infe")) continue;
    Cursor e = box.body;
    uint32_t infe_version, id, protection, type = 0;
    if (!version_of(&e, &infe_version)) continue;
    if (!e.id(infe_version >= 3, &id) || !e.u16(&protection)) continue;
    if (infe_version >= 2 && !e.u32(&type)) continue;
    items.push_back(Item{id, type});
  }
  return items;
}

// The 'dimg' references of 'iref', one pair per target.  libheif reads the
// reference entries one after another, each a box header, a source and
// its targets, and never looks at the sizes in those headers: so neither
// does this walk, or a size that disagrees with the entry would hide a
// reference libheif still follows.
std::vector<Reference> read_dimg(Cursor iref) {
  std::vector<Reference> refs;
  uint32_t version;
  if (!version_of(&iref, &version)) return refs;
  const bool wide = version != 0;
  while (iref.left() > 0) {
    uint32_t size32, type, from, count, to;
    uint64_t size64;
    if (!iref.u32(&size32) || !iref.u32(&type)) break;
    if (size32 == 1 && !iref.be(8, &size64)) break;
    if (type == fourcc("uuid") && !iref.skip(16)) break;
    if (!iref.id(wide, &from) || !iref.u16(&count)) break;
    // Each target takes 2 or 4 bytes, so the loop ends with the box.
    for (uint32_t i = 0; i < count && iref.id(wide, &to); ++i)
      if (type == fourcc("dimg")) refs.push_back(Reference{from, to});
  }
  return refs;
}

bool is_image_type(uint32_t type) {
  return type == fourcc("hvc1") || type == fourcc("av01") || type == fourcc("grid") ||
         type == fourcc("iden") || type == fourcc("iovl");
}

bool is_unchecked_derivation(uint32_t type) {
  return type == fourcc("iden") || type == fourcc("iovl");
}

bool refuse(char *why, size_t why_size, const char *format, uint32_t from, uint32_t to) {
  if (why && why_size > 0) snprintf(why, why_size, format, unsigned(from), unsigned(to));
  return false;
}

}  // namespace

uint32_t sequence_frames(const uint8_t *moov, size_t n) {
  Cursor file{moov, 0, n};
  Box box;
  if (!moov || !next_box(&file, &box) || box.type != fourcc("moov")) return 0;
  uint32_t most = 0;
  Cursor tracks = box.body;
  Box trak;
  while (tracks.left() > 0 && next_box(&tracks, &trak)) {
    if (trak.type != fourcc("trak")) continue;
    Box mdia, hdlr, minf, stbl, stsz;
    if (!find_child(trak.body, fourcc("mdia"), &mdia) ||
        !find_child(mdia.body, fourcc("hdlr"), &hdlr))
      continue;
    // hdlr: version and flags, pre_defined, then the handler type.
    uint32_t word, handler, sample_size, count;
    if (!hdlr.body.u32(&word) || !hdlr.body.u32(&word) || !hdlr.body.u32(&handler) ||
        (handler != fourcc("pict") && handler != fourcc("vide")))
      continue;
    if (!find_child(mdia.body, fourcc("minf"), &minf) ||
        !find_child(minf.body, fourcc("stbl"), &stbl) ||
        !find_child(stbl.body, fourcc("stsz"), &stsz))
      continue;
    if (stsz.body.u32(&word) && stsz.body.u32(&sample_size) && stsz.body.u32(&count))
      most = std::max(most, count);
  }
  return most;
}

uint32_t file_sequence_frames(const uint8_t *data, size_t n) {
  if (!data) return 0;
  Cursor file{data, 0, n};
  while (file.left() > 0) {
    const size_t start = file.pos;
    Box box;
    if (!next_box(&file, &box)) return 0;
    if (box.type == fourcc("moov")) return sequence_frames(data + start, file.pos - start);
  }
  return 0;
}

std::vector<uint32_t> coded_item_ids(const uint8_t *data, size_t n) {
  std::vector<uint32_t> ids;
  if (!data) return ids;
  Box meta, iinf;
  Cursor file{data, 0, n};
  uint32_t version;
  if (!find_child(file, fourcc("meta"), &meta) || !version_of(&meta.body, &version) ||
      !find_child(meta.body, fourcc("iinf"), &iinf))
    return ids;
  std::vector<Item> items = read_items(iinf.body);
  std::sort(items.begin(), items.end(), [](const Item &a, const Item &b) { return a.id < b.id; });
  for (size_t i = 0; i < items.size();) {
    size_t j = i;
    bool coded = true;
    for (; j < items.size() && items[j].id == items[i].id; ++j)
      coded = coded && (items[j].type == fourcc("hvc1") || items[j].type == fourcc("av01"));
    if (coded) ids.push_back(items[i].id);
    i = j;
  }
  return ids;
}

bool check_item_references(const uint8_t *data, size_t n, char *why, size_t why_size) {
  if (why && why_size > 0) why[0] = '\0';
  if (!data) return true;
  Box meta;
  Cursor file{data, 0, n};
  if (!find_child(file, fourcc("meta"), &meta)) return true;
  uint32_t version;
  if (!version_of(&meta.body, &version)) return true;
  Box iinf, iref;
  if (!find_child(meta.body, fourcc("iinf"), &iinf) ||
      !find_child(meta.body, fourcc("iref"), &iref))
    return true;

  std::vector<Item> items = read_items(iinf.body);
  std::sort(items.begin(), items.end(), [](const Item &a, const Item &b) { return a.id < b.id; });
  const auto entries_of = [&items](uint32_t id) {
    return std::equal_range(items.begin(), items.end(), Item{id, 0},
                            [](const Item &a, const Item &b) { return a.id < b.id; });
  };

  for (const Reference &ref : read_dimg(iref.body)) {
    // With an id entered twice, which entry libheif keeps is its own
    // affair: the source counts as derived if any entry says so, the
    // target as an image only if every entry does.
    const auto source = entries_of(ref.from);
    if (std::none_of(source.first, source.second,
                     [](const Item &e) { return is_unchecked_derivation(e.type); }))
      continue;
    const auto target = entries_of(ref.to);
    if (target.first == target.second)
      return refuse(why, why_size, "derived image item %u references missing item %u", ref.from,
                    ref.to);
    if (!std::all_of(target.first, target.second,
                     [](const Item &e) { return is_image_type(e.type); }))
      return refuse(why, why_size,
                    "derived image item %u references item %u, which is not an image", ref.from,
                    ref.to);
  }
  return true;
}
