// SPDX-License-Identifier: MIT
// aux.cpp: HEIC files with auxiliary planes.  libheif writes the planes as
// images of their own; the meta box is then rebuilt with each plane's auxC
// property, its association and its auxl reference, and the data offsets
// shifted by what the meta box grew.
#include <cstring>
#include <map>

#include "testkit.h"

namespace tk {
namespace {

// Reads big-endian: 00 00 01 2C gives 300. A width of 0 gives 0, and at() throws when the read
// leaves the buffer.
uint64_t get(const Bytes &b, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | b.at(at + static_cast<size_t>(i));
  return v;
}

// Fills from the last byte backwards, so the result is big-endian and bits above the field's width
// are dropped: 0x1234 in two bytes is 12 34. The bytes must already exist.
void put(Bytes *b, size_t at, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) b->at(at + static_cast<size_t>(i)) = uint8_t(v);
}

Bytes be(uint64_t v, int bytes) {
  Bytes out(static_cast<size_t>(bytes));
  put(&out, 0, v, bytes);
  return out;
}

// The size field counts its own 8-byte header, so a 4-byte payload gives 12. 'type' must have four
// characters; a full box's version and flags belong to 'payload'.
Bytes box(const std::string &type, const Bytes &payload) {
  return cat({be(8 + payload.size(), 4), Bytes(type.begin(), type.end()), payload});
}

// A box as found: its type, where it starts, its header's size and its
// whole size.
struct Box {
  std::string type;
  size_t at = 0, header = 8, size = 0;
  // 'header' stays 8 for boxes from children(), so the body of a full box still begins with its
  // version byte and three flag bytes. The readers below rely on that: body[0] is the version,
  // body[3] the low flags.
  Bytes body(const Bytes &b) const {
    return Bytes(b.begin() + static_cast<long>(at + header), b.begin() + static_cast<long>(at + size));
  }
};

// The boxes of b[from, to), one after another (32-bit sizes only, as
// libheif writes them).
std::vector<Box> children(const Bytes &b, size_t from, size_t to) {
  std::vector<Box> out;
  while (from + 8 <= to) {
    Box x;
    x.at = from;
    x.size = get(b, from, 4);
    x.type.assign(b.begin() + static_cast<long>(from + 4), b.begin() + static_cast<long>(from + 8));
    // A size below 8 cannot cover the header, and a size of 0 would keep the loop in place for
    // good. The walk stops there or at a box that overruns 'to', keeping the boxes already found.
    if (x.size < 8 || from + x.size > to) break;
    out.push_back(x);
    from += x.size;
  }
  return out;
}

// The first match wins. The pointer leads into 'boxes', so that vector must outlive it and stay
// unmodified.
const Box *find(const std::vector<Box> &boxes, const char *type) {
  for (const Box &x : boxes)
    if (x.type == type) return &x;
  return nullptr;
}

// The item ids of iinf's visible image entries (hvc1, or the one-tile
// grids libheif makes of sizes that are not multiples of 64), in order.
std::vector<uint32_t> image_items(const Bytes &iinf) {
  const int version = iinf[0];
  // Skips version and flags, then the entry count, which is 2 bytes wide in version 0 and 4 later.
  // The count is not needed, as the entries are walked by their sizes.
  const size_t start = 4 + (version == 0 ? 2 : 4);
  std::vector<uint32_t> ids;
  for (const Box &infe : children(iinf, start, iinf.size())) {
    const Bytes e = infe.body(iinf);
    const int v = e[0];
    // Entries before version 2 carry no four-character item type to compare.
    if (v < 2) continue;
    const size_t id_bytes = v == 2 ? 2 : 4;
    const uint32_t id = static_cast<uint32_t>(get(e, 4, static_cast<int>(id_bytes)));
    // The type follows the version and flags, the id and a 2-byte protection index: at 8 for a
    // 2-byte id, at 10 for a 4-byte one.
    const size_t type_at = 4 + id_bytes + 2;
    // Bit 0 of the flags marks a hidden item; tiles marked so are left out, and their grid counts
    // as one image.
    const bool hidden = (e[3] & 1) != 0;
    if (!hidden && type_at + 4 <= e.size() &&
        (memcmp(e.data() + type_at, "hvc1", 4) == 0 || memcmp(e.data() + type_at, "grid", 4) == 0))
      ids.push_back(id);
  }
  return ids;
}

// ipma with 'extra' property indices (1-based, essential) added to items.
Bytes add_associations(const Bytes &ipma, const std::map<uint32_t, std::vector<int>> &extra) {
  const int version = ipma[0];
  const bool wide = (ipma[3] & 1) != 0;
  const uint32_t count = static_cast<uint32_t>(get(ipma, 4, 4));
  // Version, flags and entry count are copied as they are, because entries only grow and none is
  // added. An id in 'extra' without an entry here is therefore silently passed over.
  Bytes out(ipma.begin(), ipma.begin() + 8);
  size_t p = 8;
  for (uint32_t i = 0; i < count; ++i) {
    const int id_bytes = version < 1 ? 2 : 4;
    const uint32_t id = static_cast<uint32_t>(get(ipma, p, id_bytes));
    const size_t n = ipma[p + static_cast<size_t>(id_bytes)];
    const size_t each = wide ? 2 : 1;
    const auto more = extra.find(id);
    const size_t added = more == extra.end() ? 0 : more->second.size();
    // The association count is a single byte, so old and new together must not exceed 255.
    const Bytes head = cat({be(id, id_bytes), be(n + added, 1)});
    out.insert(out.end(), head.begin(), head.end());
    const size_t assoc = p + static_cast<size_t>(id_bytes) + 1;
    out.insert(out.end(), ipma.begin() + static_cast<long>(assoc),
               ipma.begin() + static_cast<long>(assoc + n * each));
    for (size_t k = 0; k < added; ++k) {
      const int index = more->second[k];
      // The top bit says essential, the rest is the index: 5 becomes 0x85, or 0x8005 in the wide
      // form. The narrow form has room for indices up to 127.
      const Bytes a = wide ? be(0x8000u | static_cast<unsigned>(index), 2)
                           : be(0x80u | static_cast<unsigned>(index), 1);
      out.insert(out.end(), a.begin(), a.end());
    }
    // Advances by the old count 'n', since 'p' walks the input and not the grown output.
    p = assoc + n * each;
  }
  return out;
}

// Shifts every file offset of iloc (construction method 0) by 'delta'.
bool shift_iloc(Bytes *file, const Box &iloc, int64_t delta) {
  Bytes &b = *file;
  size_t p = iloc.at + 8;
  const int version = b[p];
  p += 4;
  // Each nibble is a field width in bytes: 0x44 means 4-byte offsets and 4-byte lengths. A width
  // of 0 means the field is absent.
  const int offset_size = b[p] >> 4, length_size = b[p] & 15;
  const int base_size = b[p + 1] >> 4, index_size = version >= 1 ? (b[p + 1] & 15) : 0;
  p += 2;
  const int count_bytes = version < 2 ? 2 : 4;
  const uint64_t items = get(b, p, count_bytes);
  p += static_cast<size_t>(count_bytes);
  for (uint64_t i = 0; i < items; ++i) {
    p += static_cast<size_t>(version < 2 ? 2 : 4);  // item id
    int method = 0;
    if (version >= 1) {
      // Only method 0 counts from the start of the file; the offsets of other methods do not move
      // with the data and are left alone.
      method = static_cast<int>(get(b, p, 2) & 15);
      p += 2;
    }
    p += 2;  // data reference index
    const size_t base_at = p;
    const uint64_t base = base_size ? get(b, p, base_size) : 0;
    p += static_cast<size_t>(base_size);
    const uint64_t extents = get(b, p, 2);
    p += 2;
    // Extent offsets are relative to the base, so either the base or the extents move, never both.
    // With base 1000, extent 20 and delta 60, the base becomes 1060 and the data is found at 1080;
    // shifting both would give 1140.
    if (method == 0 && base_size && base != 0) put(&b, base_at, base + delta, base_size);
    for (uint64_t e = 0; e < extents; ++e) {
      p += static_cast<size_t>(index_size);
      if (method == 0 && (base == 0 || !base_size) && offset_size) {
        // The signed delta is added in unsigned arithmetic, where wrapping makes a negative one
        // subtract correctly.
        put(&b, p, get(b, p, offset_size) + delta, offset_size);
      }
      p += static_cast<size_t>(offset_size + length_size);
    }
    if (p > iloc.at + iloc.size) return false;
  }
  return true;
}

}  // namespace

Image aux_pattern(const AuxRecipe::Plane &plane) {
  Image img = pattern(plane.width, plane.height, 1, plane.seed);
  if (plane.bits <= 8) return img;
  const uint32_t max = (1u << plane.bits) - 1;
  Bytes deep;
  for (uint8_t v : img.pixels) {
    // Scales 0..255 to the full range of the depth, rounded to nearest: at 10 bits 128 becomes 514
    // and 255 becomes 1023. Samples are then stored in two bytes, low byte first.
    const uint32_t s = (v * max + 127) / 255;
    deep.push_back(uint8_t(s));
    deep.push_back(uint8_t(s >> 8));
  }
  img.pixels = deep;
  img.bits = plane.bits;
  return img;
}

bool write_aux_heic(const std::string &path, const AuxRecipe &recipe, std::string *error) {
  const auto fail = [error](const std::string &why) {
    if (error != nullptr) *error = why;
    return false;
  };
  HeicRecipe r = recipe.primary;
  // The planes must come last among the images: their item ids are later taken from the end of the
  // list.
  for (const AuxRecipe::Plane &plane : recipe.planes) r.more_images.push_back(aux_pattern(plane));
  if (!write_heic(path, r, error)) return false;
  Bytes file = read_file(path);

  const std::vector<Box> top = children(file, 0, file.size());
  const Box *meta = find(top, "meta");
  if (meta == nullptr) return fail("no meta box");
  // meta is a full box, so its children start after 8 header bytes and 4 of version and flags.
  const std::vector<Box> parts = children(file, meta->at + 12, meta->at + meta->size);
  const Box *iinf = find(parts, "iinf"), *iprp = find(parts, "iprp"), *iloc = find(parts, "iloc");
  const Box *pitm = find(parts, "pitm");
  if (iinf == nullptr || iprp == nullptr || iloc == nullptr || pitm == nullptr)
    return fail("libheif's meta box lacks a box");
  // Reads the 2-byte id that follows pitm's version and flags, the form of version 0.
  const uint32_t primary = static_cast<uint32_t>(get(pitm->body(file), 4, 2));
  const std::vector<uint32_t> images = image_items(iinf->body(file));
  if (images.size() < recipe.planes.size() + 1) return fail("fewer images than planes");
  // The last ids belong to the planes, in recipe order: visible images 1, 2, 3 with two planes
  // give 2 and 3.
  const std::vector<uint32_t> plane_ids(images.end() - static_cast<long>(recipe.planes.size()),
                                        images.end());

  const std::vector<Box> props = children(file, iprp->at + 8, iprp->at + iprp->size);
  const Box *ipco = find(props, "ipco"), *ipma = find(props, "ipma");
  if (ipco == nullptr || ipma == nullptr) return fail("no ipco or ipma");
  Bytes ipco_body = ipco->body(file);
  // Associations number the properties from 1 in ipco order. Appending after, say, six existing
  // ones gives 7, then 8, and leaves the old indices valid.
  int next_index = static_cast<int>(children(ipco_body, 0, ipco_body.size()).size()) + 1;
  std::map<uint32_t, std::vector<int>> extra;
  Bytes refs;
  for (size_t i = 0; i < recipe.planes.size(); ++i) {
    const std::string &type = recipe.planes[i].type;
    // The auxC payload is four zero bytes of version and flags, then the type as a zero-terminated
    // string.
    Bytes auxc = be(0, 4);
    auxc.insert(auxc.end(), type.begin(), type.end());
    auxc.push_back(0);
    const Bytes prop = box("auxC", auxc);
    ipco_body.insert(ipco_body.end(), prop.begin(), prop.end());
    extra[plane_ids[i]].push_back(next_index++);
    // The reference runs from the plane to the primary image: source id, a count of one, target
    // id, each in 2 bytes as an iref of version 0 requires.
    const Bytes ref = box("auxl", cat({be(plane_ids[i], 2), be(1, 2), be(primary, 2)}));
    refs.insert(refs.end(), ref.begin(), ref.end());
  }
  const Bytes new_iprp =
      box("iprp", cat({box("ipco", ipco_body), box("ipma", add_associations(ipma->body(file), extra))}));

  // The meta box again, its iref grown by the references, iprp replaced.
  Bytes body(file.begin() + static_cast<long>(meta->at + 8),
             file.begin() + static_cast<long>(meta->at + 12));
  bool have_iref = false;
  size_t iloc_at = 0;
  for (const Box &part : parts) {
    Bytes whole(file.begin() + static_cast<long>(part.at),
                file.begin() + static_cast<long>(part.at + part.size));
    if (part.type == "iprp") whole = new_iprp;
    if (part.type == "iref") {
      // The new references hold 16-bit ids and cannot be mixed into an iref whose version calls
      // for 32-bit ones.
      if (file[part.at + 8] != 0) return fail("iref of 32-bit item ids");
      whole = box("iref", cat({part.body(file), refs}));
      have_iref = true;
    }
    // Recorded before the box is appended: the new meta's start, its 8-byte header and what 'body'
    // holds so far. A grown box ahead of iloc is thus accounted for.
    if (part.type == "iloc") iloc_at = meta->at + 8 + body.size();
    body.insert(body.end(), whole.begin(), whole.end());
  }
  // Goes at the end of the meta box, so 'iloc_at' stays right.
  if (!have_iref) {
    const Bytes iref = box("iref", cat({be(0, 4), refs}));
    body.insert(body.end(), iref.begin(), iref.end());
  }
  const Bytes new_meta = box("meta", body);
  const int64_t delta = static_cast<int64_t>(new_meta.size()) - static_cast<int64_t>(meta->size);
  Bytes out(file.begin(), file.begin() + static_cast<long>(meta->at));
  out.insert(out.end(), new_meta.begin(), new_meta.end());
  out.insert(out.end(), file.begin() + static_cast<long>(meta->at + meta->size), file.end());
  // The iloc box was copied unchanged, so its size still holds and only its position needs
  // replacing.
  Box moved = *iloc;
  moved.at = iloc_at;
  // The data lies after the meta box: every offset into it moves.
  if (!shift_iloc(&out, moved, delta)) return fail("iloc not understood");
  // fail returns false, so a failed write sets the message and yields false in one expression.
  return write_file(path, out) || fail("cannot write " + path);
}

}  // namespace tk
