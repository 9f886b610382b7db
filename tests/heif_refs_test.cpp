// SPDX-License-Identifier: MIT
// heif_refs_test.cpp: the item-reference check and the single-descriptor
// source: files whose derived images point where libheif 1.15.1 aborts,
// shown to abort in a child process and to be refused by the check, files
// that are fine and must pass, and inputs that are not regular files.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fifo_guard.h"
#include "fixtures.h"
#include "heif/refs.h"
#include "heif/source.h"
#include "vardel.h"

namespace {

using fx::Bytes;

// ---------------------------------------------------------------------------
// Building boxes.

void append(Bytes *out, const Bytes &more) { out->insert(out->end(), more.begin(), more.end()); }

Bytes be(uint64_t v, int bytes) {
  Bytes out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
  return out;
}

Bytes fourcc(const char *t) { return Bytes(t, t + 4); }

Bytes box(const char *type, const Bytes &payload) {
  Bytes out = be(8 + payload.size(), 4);
  append(&out, fourcc(type));
  append(&out, payload);
  return out;
}

Bytes full_box(const char *type, int version, const Bytes &payload, uint32_t flags = 0) {
  Bytes body = be((uint32_t(version) << 24) | flags, 4);
  append(&body, payload);
  return box(type, body);
}

// ---------------------------------------------------------------------------
// Small derived-image files built box by box: every item gets a few bytes
// in 'idat' and an empty 'ipma' entry (libheif wants both of an image), the
// first item is the primary one.

struct ItemRecipe {
  uint32_t id;
  const char *type;  // nullptr: an 'infe' of version 1, which has no type
  Bytes data;
};

struct RefRecipe {
  uint32_t from;
  std::vector<uint32_t> to;
};

// A 64 x 48 grid of one tile, and an overlay of one image at (0, 0).
Bytes grid_description() { return {0, 0, 0, 0, 0, 64, 0, 48}; }
Bytes overlay_description() {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // version, flags, fill colour (4 x 16 bits)
          0, 64, 0, 48,                  // output width and height
          0, 0, 0, 0};                   // offset of the one image
}

Bytes derived_file(const std::vector<ItemRecipe> &items, const std::vector<RefRecipe> &refs,
                   bool wide = false) {
  const int id_bytes = wide ? 4 : 2;
  const int version = wide ? 1 : 0;
  Bytes infes, iloc_items, idat, ipma_entries, dimg;
  uint32_t image_count = 0;
  for (const ItemRecipe &item : items) {
    Bytes infe = be(item.id, wide ? 4 : 2);
    append(&infe, be(0, 2));  // protection index
    if (item.type) {
      append(&infe, fourcc(item.type));
      infe.push_back(0);  // empty name
    } else {
      append(&infe, {0, 0});  // empty name and content type
    }
    append(&infes, full_box("infe", item.type ? (wide ? 3 : 2) : 1, infe));

    const Bytes data = item.data.empty() ? Bytes{0, 0, 0, 0} : item.data;
    append(&iloc_items, be(item.id, id_bytes));
    append(&iloc_items, be(1, 2));  // construction method: idat
    append(&iloc_items, be(0, 2));  // data reference index
    append(&iloc_items, be(1, 2));  // one extent
    append(&iloc_items, be(idat.size(), 4));
    append(&iloc_items, be(data.size(), 4));
    append(&idat, data);

    if (item.type) {
      append(&ipma_entries, be(item.id, id_bytes));
      ipma_entries.push_back(0);  // no properties
      ++image_count;
    }
  }
  for (const RefRecipe &ref : refs) {
    Bytes body = be(ref.from, id_bytes);
    append(&body, be(ref.to.size(), 2));
    for (uint32_t to : ref.to) append(&body, be(to, id_bytes));
    append(&dimg, box("dimg", body));
  }

  Bytes hdlr = be(0, 4);
  append(&hdlr, fourcc("pict"));
  append(&hdlr, Bytes(13, 0));  // reserved, empty name
  Bytes iloc = {0x44, 0x00};    // 32-bit offsets and lengths, no base offset
  append(&iloc, be(items.size(), id_bytes));
  append(&iloc, iloc_items);
  Bytes iinf = be(items.size(), id_bytes);
  append(&iinf, infes);
  Bytes ipma = be(image_count, 4);
  append(&ipma, ipma_entries);

  Bytes meta;
  append(&meta, full_box("hdlr", 0, hdlr));
  append(&meta, full_box("pitm", version, be(items.front().id, id_bytes)));
  append(&meta, full_box("iloc", wide ? 2 : 1, iloc));
  append(&meta, full_box("iinf", version, iinf));
  append(&meta, full_box("iref", version, dimg));
  append(&meta, box("iprp", [&] {
           Bytes b = box("ipco", {});
           append(&b, full_box("ipma", version, ipma));
           return b;
         }()));
  append(&meta, box("idat", idat));

  Bytes file = box("ftyp", [] {
    Bytes b = fourcc("mif1");
    append(&b, be(0, 4));
    append(&b, fourcc("mif1"));
    return b;
  }());
  append(&file, full_box("meta", 0, meta));
  return file;
}

// The smallest file found that ends a host through libheif 1.15.1: its
// primary image is an 'iden' item derived from item 7, which does not
// exist.  Kept byte for byte, so that it is replayed as it is.
// clang-format off
const uint8_t kIdenToMissing[] = {
  0, 0, 0, 20, 'f', 't', 'y', 'p', 'm', 'i', 'f', '1', 0, 0, 0, 0, 'm', 'i', 'f', '1',
  0, 0, 0, 199, 'm', 'e', 't', 'a', 0, 0, 0, 0,
    0, 0, 0, 33, 'h', 'd', 'l', 'r', 0, 0, 0, 0,   /* version 0 */
      0, 0, 0, 0, 'p', 'i', 'c', 't',              /* handler */
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,       /* reserved, empty name */
    0, 0, 0, 14, 'p', 'i', 't', 'm', 0, 0, 0, 0,   /* version 0: 16-bit id */
      0, 1,                                        /* primary item 1 */
    0, 0, 0, 32, 'i', 'l', 'o', 'c', 1, 0, 0, 0,   /* version 1 */
      0x44, 0x00, 0, 1,                            /* 32-bit offsets, lengths; one item */
      0, 1, 0, 1, 0, 0, 0, 1,                      /* item 1 in idat, one extent */
      0, 0, 0, 0, 0, 0, 0, 4,                      /* at 0, 4 bytes */
    0, 0, 0, 35, 'i', 'i', 'n', 'f', 0, 0, 0, 0,   /* version 0: 16-bit count */
      0, 1,                                        /* one entry */
      0, 0, 0, 21, 'i', 'n', 'f', 'e', 2, 0, 0, 0, /* version 2 */
        0, 1, 0, 0, 'i', 'd', 'e', 'n', 0,         /* item 1, 'iden', no name */
    0, 0, 0, 26, 'i', 'r', 'e', 'f', 0, 0, 0, 0,   /* version 0: 16-bit ids */
      0, 0, 0, 14, 'd', 'i', 'm', 'g',
        0, 1, 0, 1, 0, 7,                          /* item 1 from [7] */
    0, 0, 0, 35, 'i', 'p', 'r', 'p',
      0, 0, 0, 8, 'i', 'p', 'c', 'o',              /* no properties */
      0, 0, 0, 19, 'i', 'p', 'm', 'a', 0, 0, 0, 0,
        0, 0, 0, 1, 0, 1, 0,                       /* item 1: none */
    0, 0, 0, 12, 'i', 'd', 'a', 't', 0, 0, 0, 0,
};
// clang-format on

Bytes iden_to_missing() { return Bytes(std::begin(kIdenToMissing), std::end(kIdenToMissing)); }

// 'bytes' with the big-endian field of 'width' bytes that starts 'skip'
// bytes after the first 'type' set to 'value'.
Bytes patched(Bytes bytes, const char *type, size_t skip, uint32_t value, int width) {
  const auto at = std::search(bytes.begin(), bytes.end(), type, type + 4);
  if (at == bytes.end() || size_t(bytes.end() - at) < skip + size_t(width)) return {};
  const size_t pos = size_t(at - bytes.begin()) + skip;
  for (int i = 0; i < width; ++i) bytes[pos + size_t(i)] = uint8_t(value >> (8 * (width - 1 - i)));
  return bytes;
}

// The check on exactly these bytes, on the heap, so that a read past the
// end is caught by the sanitizers.
bool passes(const Bytes &bytes, std::string *reason = nullptr) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() + 1]);
  std::copy(bytes.begin(), bytes.end(), copy.get());
  char why[128] = "unchanged";
  const bool ok = check_item_references(copy.get(), bytes.size(), why, sizeof why);
  if (reason) *reason = why;
  return ok;
}

// What libheif does with 'bytes' when asked to decode the primary image,
// in a child process: 0 decoded, 1 refused with an error, or minus the
// signal that ended the child.  libheif's assertion message is the expected
// outcome, not noise.
int libheif_outcome(const Bytes &bytes) {
  const fx::ChildEnd end =
      fx::in_child([&] { return fx::libheif_decodes(bytes) ? 0 : 1; }, {.quiet = true});
  return end.signal != 0 ? -end.signal : end.result;
}

// ---------------------------------------------------------------------------
// The check against libheif itself.

TEST(ItemReferences, KeptFileEndsTheProcessAndIsRefused) {
  const Bytes file = iden_to_missing();
  ASSERT_EQ(file, derived_file({{1, "iden", {}}}, {{1, {7}}})) << "the kept bytes are the built file";
  std::string why;
  EXPECT_FALSE(passes(file, &why));
  EXPECT_EQ(why, "derived image item 1 references missing item 7");
  EXPECT_EQ(libheif_outcome(file), -SIGABRT) << "libheif 1.15.1 asserts on this file";
}

TEST(ItemReferences, RefusesExactlyWhatLibheifAbortsOn) {
  const Bytes img = grid_description();
  const Bytes ovl = overlay_description();
  struct Case {
    const char *name;
    Bytes file;
    const char *reason;  // nullptr: passes
  };
  const Case cases[] = {
      {"iden to a missing item", derived_file({{1, "iden", {}}, {2, "Exif", {}}}, {{1, {7}}}),
       "derived image item 1 references missing item 7"},
      {"iden to an Exif item", derived_file({{1, "iden", {}}, {2, "Exif", {}}}, {{1, {2}}}),
       "derived image item 1 references item 2, which is not an image"},
      {"iden to a typeless entry", derived_file({{1, "iden", {}}, {2, nullptr, {}}}, {{1, {2}}}),
       "derived image item 1 references item 2, which is not an image"},
      // libheif 1.15.1 holds no image item of these types.
      {"iden to jpeg", derived_file({{1, "iden", {}}, {2, "jpeg", {}}}, {{1, {2}}}),
       "derived image item 1 references item 2, which is not an image"},
      {"iden to unci", derived_file({{1, "iden", {}}, {2, "unci", {}}}, {{1, {2}}}),
       "derived image item 1 references item 2, which is not an image"},
      {"iden to mski", derived_file({{1, "iden", {}}, {2, "mski", {}}}, {{1, {2}}}),
       "derived image item 1 references item 2, which is not an image"},
      {"iovl to a missing item", derived_file({{1, "iovl", ovl}}, {{1, {7}}}),
       "derived image item 1 references missing item 7"},
      {"iovl to an Exif item", derived_file({{1, "iovl", ovl}, {2, "Exif", {}}}, {{1, {2}}}),
       "derived image item 1 references item 2, which is not an image"},
      // libheif reads reference entries one after another and never uses
      // their sizes.
      {"iden to a missing item, entry size past its box",
       patched(derived_file({{1, "iden", {}}}, {{1, {7}}}), "dimg", size_t(-4), 0xffff, 4),
       "derived image item 1 references missing item 7"},
      {"iden through iden to a missing item",
       derived_file({{1, "iden", {}}, {2, "iden", {}}}, {{1, {2}}, {2, {9}}}),
       "derived image item 2 references missing item 9"},
      {"32-bit ids, iden to a missing item",
       derived_file({{70000, "iden", {}}}, {{70000, {70001}}}, true),
       "derived image item 70000 references missing item 70001"},
      // libheif fails these cleanly: its grid code checks its tiles, and
      // its decoder tracks the items it is inside.
      {"grid to a missing item", derived_file({{1, "grid", img}}, {{1, {7}}}), nullptr},
      {"grid to an Exif item", derived_file({{1, "grid", img}, {2, "Exif", {}}}, {{1, {2}}}), nullptr},
      {"iden to itself", derived_file({{1, "iden", {}}}, {{1, {1}}}), nullptr},
      {"iden cycle of two", derived_file({{1, "iden", {}}, {2, "iden", {}}}, {{1, {2}}, {2, {1}}}),
       nullptr},
      {"iovl to itself", derived_file({{1, "iovl", ovl}}, {{1, {1}}}), nullptr},
      {"iden without references", derived_file({{1, "iden", {}}}, {}), nullptr},
      // An entry count of 0 gives libheif no items at all, whatever follows.
      {"iden to a missing item, entry count 0",
       patched(derived_file({{1, "iden", {}}}, {{1, {7}}}), "iinf", 8, 0, 2), nullptr},
      {"iden to a grid", derived_file({{1, "iden", {}}, {2, "grid", img}}, {{1, {2}}}), nullptr},
      {"Exif item referring to a missing item", derived_file({{1, "grid", img}, {2, "Exif", {}}},
                                                             {{2, {9}}}),
       nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    const bool ok = passes(c.file, &why);
    EXPECT_EQ(ok, c.reason == nullptr);
    EXPECT_EQ(why, c.reason ? c.reason : "");
    const int outcome = libheif_outcome(c.file);
    if (c.reason)
      EXPECT_EQ(outcome, -SIGABRT) << "a refused file must be one libheif aborts on";
    else
      EXPECT_GE(outcome, 0) << "a file that passes must not end libheif";
  }
}

// Top-level layouts the walker must see through, and cuts it must survive.
TEST(ItemReferences, WalksEveryBoxSizeFormAndStopsAtTheData) {
  const Bytes file = iden_to_missing();
  const Bytes ftyp(file.begin(), file.begin() + 20);
  const Bytes meta(file.begin() + 20, file.end());
  const Bytes meta_body(meta.begin() + 8, meta.end());

  Bytes large = be(1, 4);  // 'meta' with a 64-bit size
  append(&large, fourcc("meta"));
  append(&large, be(16 + meta_body.size(), 8));
  append(&large, meta_body);
  Bytes to_end = be(0, 4);  // 'meta' running to the end of the file
  append(&to_end, fourcc("meta"));
  append(&to_end, meta_body);
  Bytes uuid = box("uuid", Bytes(20, 0xAB));  // 16-byte user type, 4 bytes of payload
  Bytes free_large = be(1, 4);
  append(&free_large, fourcc("free"));
  append(&free_large, be(24, 8));
  append(&free_large, Bytes(8, 0));
  Bytes counts = file;  // counts far beyond the entries present
  counts[20 + 12 + 33 + 14 + 32 + 12] = 0xFF;  // iinf entry count
  counts[20 + 12 + 33 + 14 + 32 + 35 + 12 + 8 + 2] = 0xFF;  // dimg target count

  struct Case {
    const char *name;
    Bytes bytes;
    bool refused;
  };
  std::vector<Case> cases = {
      {"as kept", file, true},
      {"64-bit meta size", ftyp, true},
      {"meta to the end", ftyp, true},
      {"uuid and 64-bit free boxes first", ftyp, true},
      {"meta alone", meta, true},
      {"counts beyond the entries", counts, true},
      {"meta claims a byte more than there is", file, false},
      {"meta size below its header", file, false},
      {"empty", {}, false},
  };
  append(&cases[1].bytes, large);
  append(&cases[2].bytes, to_end);
  append(&cases[3].bytes, uuid);
  append(&cases[3].bytes, free_large);
  append(&cases[3].bytes, meta);
  cases[6].bytes[23] += 1;
  cases[7].bytes[23] = 4;
  cases[7].bytes[22] = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!passes(c.bytes), c.refused);
  }
  // Every cut of the file ends inside 'meta', which then does not fit.
  for (size_t cut = 0; cut < file.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_TRUE(passes(Bytes(file.begin(), file.begin() + cut)));
  }
  char one[1] = {'x'};
  EXPECT_FALSE(check_item_references(file.data(), file.size(), one, sizeof one));
  EXPECT_EQ(one[0], '\0') << "a reason is cut to the buffer";
  EXPECT_FALSE(check_item_references(file.data(), file.size(), nullptr, 0));
  EXPECT_TRUE(check_item_references(nullptr, 0, nullptr, 0));
}

// ---------------------------------------------------------------------------
// Files written by libheif's encoder, turned into derived images.

uint32_t get(const Bytes &b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | b[at + i];
  return v;
}
void put(Bytes *b, size_t at, uint64_t v, int bytes) {
  const Bytes enc = be(v, bytes);
  std::copy(enc.begin(), enc.end(), b->begin() + at);
}

// The offset of the first box of 'type' among the boxes in [at, end).
size_t find_box(const Bytes &b, size_t at, size_t end, const char *type) {
  while (at + 8 <= end) {
    if (memcmp(&b[at + 4], type, 4) == 0) return at;
    const size_t size = get(b, at, 4);
    if (size < 8) break;
    at += size;
  }
  ADD_FAILURE() << "no '" << type << "' box";
  return b.size();
}

// 'ipma' follows 'ipco' in libheif's 'iprp'.
size_t ipma_of(const Bytes &b, size_t iprp) { return iprp + 8 + get(b, iprp + 8, 4); }

// Turns Exif item 'from' of a libheif file into an item of 'type' whose
// 'dimg' reference (its 'cdsc' reference, retyped) names 'target', gives
// it an empty 'ipma' entry and makes it the primary, shown image.  The 'ipma'
// entry moves the media data by three bytes, so every extent in the file
// moves with it.  libheif writes: ftyp, meta (hdlr, pitm, idat, iloc v1 of
// 32-bit offsets, iinf, iprp, iref), mdat, with 16-bit ids.
bool derive_from_exif_item(Bytes *file, uint32_t from, const char *type, uint32_t target) {
  Bytes &b = *file;
  const size_t meta = find_box(b, 0, b.size(), "meta");
  const size_t meta_end = meta + get(b, meta, 4);
  const size_t iloc = find_box(b, meta + 12, meta_end, "iloc");
  const size_t iinf = find_box(b, meta + 12, meta_end, "iinf");
  const size_t iprp = find_box(b, meta + 12, meta_end, "iprp");
  const size_t iref = find_box(b, meta + 12, meta_end, "iref");
  const size_t pitm = find_box(b, meta + 12, meta_end, "pitm");
  const int base_size = b[iloc + 13] >> 4;
  if (b[iloc + 8] != 1 || b[iloc + 12] != 0x44 || (b[iloc + 13] & 0xF) != 0 ||
      (base_size != 0 && base_size != 4) || b[iref + 8] != 0 ||
      memcmp(&b[ipma_of(b, iprp) + 4], "ipma", 4) != 0 || b[ipma_of(b, iprp) + 8] != 0) {
    ADD_FAILURE() << "libheif wrote another layout";
    return false;
  }

  bool typed = false;
  for (size_t at = iinf + 14; at < iinf + get(b, iinf, 4); at += get(b, at, 4))
    if (get(b, at + 12, 2) == from) {
      memcpy(&b[at + 16], type, 4);
      b[at + 11] &= 0xFE;  // metadata is written hidden; a primary image is not
      typed = true;
    }
  bool retargeted = false;
  for (size_t at = iref + 12; at < iref + get(b, iref, 4); at += get(b, at, 4))
    if (get(b, at + 8, 2) == from && memcmp(&b[at + 4], "cdsc", 4) == 0) {
      memcpy(&b[at + 4], "dimg", 4);
      put(&b, at + 12, target, 2);
      retargeted = true;
    }
  put(&b, pitm + 12, from, 2);

  // Extents in the file (construction method 0) move with the data.
  size_t at = iloc + 14;
  const uint32_t item_count = get(b, at, 2);
  at += 2;
  for (uint32_t i = 0; i < item_count; ++i) {
    const bool in_file = (get(b, at + 2, 2) & 0xF) == 0;
    at += 6;
    // A base offset, when there is one, carries the move for its extents.
    if (base_size == 4 && in_file) put(&b, at, get(b, at, 4) + 3, 4);
    at += size_t(base_size);
    const uint32_t extents = get(b, at, 2);
    at += 2;
    for (uint32_t e = 0; e < extents; ++e, at += 8)
      if (in_file && base_size == 0) put(&b, at, get(b, at, 4) + 3, 4);
  }

  const size_t ipma = ipma_of(b, iprp);
  const size_t ipma_end = ipma + get(b, ipma, 4);
  put(&b, ipma + 12, get(b, ipma + 12, 4) + 1, 4);  // entry count
  const Bytes entry = {uint8_t(from >> 8), uint8_t(from), 0};
  b.insert(b.begin() + ipma_end, entry.begin(), entry.end());
  for (size_t box_at : {meta, iprp, ipma}) put(&b, box_at, get(b, box_at, 4) + 3, 4);
  return typed && retargeted;
}

struct ItemIds {
  uint32_t tile = 0, primary = 0, exif_a = 0, exif_b = 0;
};

// The ids libheif gave its items, by type, in order.
ItemIds ids_of(const Bytes &b) {
  ItemIds ids;
  const size_t meta = find_box(b, 0, b.size(), "meta");
  const size_t meta_end = meta + get(b, meta, 4);
  const size_t iinf = find_box(b, meta + 12, meta_end, "iinf");
  const size_t pitm = find_box(b, meta + 12, meta_end, "pitm");
  ids.primary = get(b, pitm + 12, 2);
  for (size_t at = iinf + 14; at < iinf + get(b, iinf, 4); at += get(b, at, 4)) {
    const uint32_t id = get(b, at + 12, 2);
    if (memcmp(&b[at + 16], "hvc1", 4) == 0 && id != ids.primary) ids.tile = id;
    if (memcmp(&b[at + 16], "Exif", 4) == 0) (ids.exif_a ? ids.exif_b : ids.exif_a) = id;
  }
  return ids;
}

fx::Image decode_bytes(const Bytes &bytes) {
  fx::TempDir dir;
  fx::write_file(dir / "x.heic", bytes);
  return fx::libheif_decode(dir / "x.heic");
}

TEST(ItemReferences, EncoderOutputWithDerivedPrimary) {
  fx::TempDir dir;
  struct Case {
    const char *type;
    Bytes data;        // the Exif item's bytes, which become the derived item's
    int target;        // 0 missing, 1 the other Exif item, 2 the old primary, 3 the item itself
    bool refused;
    bool decodes;      // to the old primary's pixels
  };
  const Case cases[] = {
      {"iden", {0, 0, 0, 0}, 0, true, false},
      {"iden", {0, 0, 0, 0}, 1, true, false},
      {"iden", {0, 0, 0, 0}, 2, false, true},
      {"iden", {0, 0, 0, 0}, 3, false, false},
      {"iovl", overlay_description(), 0, true, false},
      {"iovl", overlay_description(), 1, true, false},
      {"iovl", overlay_description(), 2, false, true},
      {"grid", grid_description(), 0, false, false},
      {"grid", grid_description(), 1, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.type) + " to target " + std::to_string(c.target));
    fx::HeicRecipe recipe;
    recipe.exif_blocks = {c.data, {1, 2, 3, 4, 5, 6}};
    ASSERT_TRUE(fx::write_heic(dir / "base.heic", recipe));
    const Bytes base = fx::read_file(dir / "base.heic");
    ASSERT_TRUE(passes(base));
    const ItemIds ids = ids_of(base);
    ASSERT_NE(ids.exif_a, 0u);
    ASSERT_NE(ids.exif_b, 0u);
    const uint32_t targets[] = {99, ids.exif_b, ids.primary, ids.exif_a};

    Bytes file = base;
    ASSERT_TRUE(derive_from_exif_item(&file, ids.exif_a, c.type, targets[c.target]));
    std::string why;
    EXPECT_EQ(!passes(file, &why), c.refused) << why;
    const int outcome = libheif_outcome(file);
    EXPECT_EQ(outcome == -SIGABRT, c.refused) << "outcome " << outcome;
    EXPECT_EQ(outcome == 0, c.decodes) << "outcome " << outcome;
    if (c.decodes) {
      const fx::Image derived = decode_bytes(file);
      const fx::Image original = fx::libheif_decode(dir / "base.heic");
      ASSERT_EQ(derived.width, original.width);
      EXPECT_EQ(derived.pixels, original.pixels);
    }
  }
}

// ---------------------------------------------------------------------------
// The source: one descriptor, opened without waiting, for regular files.

// The descriptors open for reading: the pipe guard's writer opens its end
// whenever a reader opens the pipe, even one that closes it at once.
int open_fds() {
  int count = 0;
  if (DIR *dir = opendir("/proc/self/fd")) {
    while (const dirent *entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const int flags = fcntl(atoi(entry->d_name), F_GETFL);
      if (flags >= 0 && (flags & O_ACCMODE) != O_WRONLY) ++count;
    }
    closedir(dir);
  }
  return count;
}

// The descriptors open for reading, each with what it refers to.  A named
// pipe's guard opens the pipe for writing on its own thread whenever a
// reader has opened it, even briefly, and closes it a moment later; only
// descriptors a reader holds say whether the reader let one go.
std::vector<std::string> reading_fds() {
  std::vector<std::string> fds;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (const dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = atoi(entry->d_name);
    if (fd == dirfd(dir)) continue;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_WRONLY) continue;  // gone meanwhile, or a writer's
    char target[4096];
    const ssize_t n = readlink((std::string("/proc/self/fd/") + entry->d_name).c_str(), target,
                               sizeof target - 1);
    fds.push_back(std::string(entry->d_name) + " -> " + (n > 0 ? std::string(target, size_t(n)) : "?"));
  }
  closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

TEST(HeifSource, ReadsThroughItsDescriptorAsLibheifReadsThePath) {
  fx::TempDir dir;
  fx::HeicRecipe recipe;
  recipe.width = 80;
  recipe.height = 60;
  recipe.exif_blocks = {{0, 0, 0, 0, 'M', 'M', 0, 42}};
  const std::string path = dir / "a.heic";
  ASSERT_TRUE(fx::write_heic(path, recipe));
  const fx::Image expected = fx::libheif_decode(path);
  ASSERT_GT(expected.width, 0);

  const int before = open_fds();
  {
    HeifSource source;
    ASSERT_TRUE(source.open(path.c_str())) << source.reason();
    EXPECT_EQ(source.size(), int64_t(fx::read_file(path).size()));
    EXPECT_EQ(fcntl(source.fd(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(source.fd(), F_GETFD) & FD_CLOEXEC, 0);
    std::vector<uint32_t> coded;
    EXPECT_TRUE(source.check(&coded)) << source.reason();
    std::vector<uint8_t> meta;
    ASSERT_TRUE(source.read_meta(&meta));
    ASSERT_GE(meta.size(), 8u);
    EXPECT_EQ(memcmp(&meta[4], "meta", 4), 0);

    heif_context *ctx = heif_context_alloc();
    ASSERT_EQ(source.read_into(ctx).code, heif_error_Ok);
    // The path is gone: every later read goes through the descriptor.
    ASSERT_EQ(unlink(path.c_str()), 0);
    heif_image_handle *handle = nullptr;
    heif_image *img = nullptr;
    ASSERT_EQ(heif_context_get_primary_image_handle(ctx, &handle).code, heif_error_Ok);
    ASSERT_EQ(heif_decode_image(handle, &img, heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                                nullptr).code, heif_error_Ok);
    int stride = 0;
    const uint8_t *plane = heif_image_get_plane_readonly(img, heif_channel_interleaved, &stride);
    fx::Image got{expected.width, expected.height, 3, {}};
    for (int y = 0; y < got.height; ++y)
      got.pixels.insert(got.pixels.end(), plane + y * stride, plane + y * stride + got.width * 3);
    EXPECT_EQ(got.pixels, expected.pixels);
    heif_image_release(img);
    heif_image_handle_release(handle);
    heif_context_free(ctx);
    EXPECT_EQ(open_fds(), before + 1);
  }
  EXPECT_EQ(open_fds(), before);
}

TEST(HeifSource, RefusesWhatIsNotARegularFileWithoutWaiting) {
  fx::TempDir dir;
  fx::FifoGuard fifo(dir / "pipe.heic", iden_to_missing());
  ASSERT_TRUE(fifo.made());
  struct Case {
    std::string path;
    const char *reason;
  };
  const Case cases[] = {
      {dir / "pipe.heic", "not a regular file"},
      {dir.path(), "not a regular file"},
      {"/dev/null", "not a regular file"},
      {dir / "missing.heic", "No such file or directory"},
  };
  const std::vector<std::string> before = reading_fds();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    HeifSource source;
    EXPECT_FALSE(source.open(c.path.c_str()));
    EXPECT_STREQ(source.reason(), c.reason);
    EXPECT_EQ(source.fd(), -1);
    EXPECT_EQ(reading_fds(), before);
  }
}

TEST(HeifSource, ChecksTheMetaBoxWhereverItIs) {
  fx::TempDir dir;
  const Bytes file = iden_to_missing();
  const Bytes ftyp(file.begin(), file.begin() + 20);
  const Bytes meta(file.begin() + 20, file.end());

  // ftyp, a 100 MB media data box of holes, then the meta box.
  const std::string late = dir / "late.heic";
  {
    Bytes head = ftyp;
    append(&head, be(1, 4));
    append(&head, fourcc("mdat"));
    append(&head, be(100000000, 8));
    fx::write_file(late, head);
    const int fd = open(late.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, meta.data(), meta.size(), off_t(20) + 100000000), ssize_t(meta.size()));
    close(fd);
  }
  // A meta box over the bound, stored as a hole.
  const std::string huge = dir / "huge.heic";
  {
    Bytes head = ftyp;
    append(&head, be(kMaxMetaBytes + 1, 4));
    append(&head, fourcc("meta"));
    fx::write_file(huge, head);
    ASSERT_EQ(truncate(huge.c_str(), off_t(20 + kMaxMetaBytes + 1)), 0);
  }
  const std::string kept = dir / "kept.heic";
  fx::write_file(kept, file);

  struct Case {
    std::string path;
    const char *reason;
  };
  const Case cases[] = {
      {kept, "derived image item 1 references missing item 7"},
      {late, "derived image item 1 references missing item 7"},
      {huge, "metadata box larger than 64 MiB"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    HeifSource source;
    ASSERT_TRUE(source.open(c.path.c_str()));
    std::vector<uint32_t> coded;
    EXPECT_FALSE(source.check(&coded));
    EXPECT_STREQ(source.reason(), c.reason);
  }
}

TEST(HeifSource, FileCutShortAfterOpenFailsCleanly) {
  fx::TempDir dir;
  const std::string path = dir / "a.heic";
  ASSERT_TRUE(fx::write_heic(path, fx::HeicRecipe{}));
  HeifSource source;
  ASSERT_TRUE(source.open(path.c_str()));
  ASSERT_EQ(truncate(path.c_str(), 100), 0);
  heif_context *ctx = heif_context_alloc();
  EXPECT_NE(source.read_into(ctx).code, heif_error_Ok);
  heif_context_free(ctx);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// The files libheif aborts on, through every export that reads a HEIC
// file.  Each call runs in a child, so that an abort is reported as the
// signal that ended it rather than ending the suite.

TEST(ItemReferences, EveryExportRefusesWhatLibheifAbortsOn) {
  struct File {
    const char *name;
    Bytes bytes;
    const char *reason;
  };
  const File files[] = {
      {"iden to a missing item", iden_to_missing(), "derived image item 1 references missing item 7"},
      {"iovl to an Exif item",
       derived_file({{1, "iovl", overlay_description()}, {2, "Exif", {}}}, {{1, {2}}}),
       "derived image item 1 references item 2, which is not an image"},
  };
  for (const File &f : files) {
    SCOPED_TRACE(f.name);
    fx::TempDir dir;
    const std::string folder = dir / "in";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string in = folder + "/photo.heic";
    fx::write_file(in, f.bytes);
    const std::string outs = dir / "out";
    ASSERT_EQ(mkdir(outs.c_str(), 0700), 0);
    const std::string read = "Failed to read HEIC file '" + in + "': " + f.reason;

    struct Export {
      const char *name;
      std::string out;
      std::function<int(const std::string &)> call;
      std::string message;
    };
    const Export exports[] = {
        {"vardel_to_png", dir / "a.png",
         [&](const std::string &o) { return vardel_to_png(in.c_str(), o.c_str()); }, read},
        {"vardel_to_jpg", dir / "a.jpg",
         [&](const std::string &o) { return vardel_to_jpg(in.c_str(), o.c_str(), 90); }, read},
        {"vardel_to_bmp", dir / "a.bmp",
         [&](const std::string &o) { return vardel_to_bmp(in.c_str(), o.c_str()); }, read},
        {"vardel_to_image", dir / "a.png",
         [&](const std::string &o) { return vardel_to_image(in.c_str(), o.c_str()); }, read},
        {"vardel_thumbnail", dir / "t.png",
         [&](const std::string &o) { return vardel_thumbnail(in.c_str(), o.c_str()); },
         "Failed reading HEIC file for thumbnail"},
        {"vardel_info", "",
         [&](const std::string &) { return vardel_info(in.c_str()) != nullptr ? 1 : 0; },
         std::string("Failed reading HEIC file for info: ") + f.reason},
        {"vardel_exif", "",
         [&](const std::string &) { return vardel_exif(in.c_str()) != nullptr ? 1 : 0; },
         "Failed reading HEIC file for EXIF"},
        // The batch counts what it converted; one file's message is not its own.
        {"vardel_batch", outs + "/photo.png",
         [&](const std::string &) { return vardel_batch(folder.c_str(), outs.c_str(), 1, 90); }, ""},
    };
    for (const Export &e : exports) {
      SCOPED_TRACE(e.name);
      const fx::ChildEnd got = fx::in_child([&] { return e.call(e.out); }, {.quiet = true});
      EXPECT_EQ(got.signal, 0) << "the host was ended";
      EXPECT_EQ(got.result, 0);
      EXPECT_EQ(got.message, e.message);
      EXPECT_FALSE(!e.out.empty() && fx::exists(e.out)) << "an output was left";
    }
  }
}

// ---------------------------------------------------------------------------
// Image sequences: the frames a 'moov' box's picture tracks state.

Bytes track(const char *handler, uint32_t samples) {
  Bytes hdlr = be(0, 4);
  append(&hdlr, fourcc(handler));
  append(&hdlr, Bytes(13, 0));  // reserved, empty name
  Bytes stsz = be(0, 4);        // every sample of its own size
  append(&stsz, be(samples, 4));
  const Bytes stbl = box("stbl", full_box("stsz", 0, stsz));
  Bytes mdia = full_box("hdlr", 0, hdlr);
  append(&mdia, box("minf", stbl));
  return box("trak", box("mdia", mdia));
}

TEST(SequenceFrames, CountsThePictureTracksSamples) {
  Bytes two;
  append(&two, track("soun", 500));
  append(&two, track("pict", 24));
  append(&two, track("vide", 30));
  const Bytes moov = box("moov", two);
  const struct {
    const char *name;
    Bytes moov;
    uint32_t frames;
  } cases[] = {
      {"picture track", box("moov", track("pict", 24)), 24},
      {"video track", box("moov", track("vide", 7)), 7},
      {"the most of several, sound not counted", moov, 30},
      {"only sound", box("moov", track("soun", 500)), 0},
      {"not a moov", box("meta", track("pict", 24)), 0},
      {"empty", Bytes{}, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sequence_frames(c.moov.data(), c.moov.size()), c.frames);
    Bytes file = box("ftyp", fourcc("msf1"));
    append(&file, c.moov);
    EXPECT_EQ(file_sequence_frames(file.data(), file.size()), c.frames);
  }
  // Every cut of a moov reads inside the bytes and counts nothing wrong.
  for (size_t n = 0; n < moov.size(); ++n) EXPECT_LE(sequence_frames(moov.data(), n), 30u);
}

}  // namespace
