// SPDX-License-Identifier: MIT
// grid.cpp: the layout of a grid item, from the boxes libheif reads it from:
// 'iinf' for the items' types, 'iref' for the tiles, 'iloc' and 'idat' for
// the grid's description, 'ipco' and 'ipma' for sizes and transformations.
#include "heif/grid.h"

#include <algorithm>

#include "heif/boxes.h"

namespace {

using namespace boxes;

// Works out how a grid image is put together from the bytes of its 'meta' box, so that its tiles
// can be decoded separately. read_grid_plan joins the item types, the description's location, the
// tile references and the properties, and fills the caller's plan only once every check has
// passed. read_item_steps uses the same helpers for a single coded image, and unhide_items edits a
// copy of the box at the offsets noted while listing entries. Cursors are passed by value, so each
// helper walks its own copy and the caller's position stays put.
struct Entry {
  uint32_t id = 0, type = 0;
  size_t flags_at = 0;  // the byte of the entry's flags that holds 'hidden'
};

// The stated count matters only when it is zero; otherwise the walk goes by the boxes present.
// Entries below version 2 or cut short are left out, so their items look absent to callers.
std::vector<Entry> entries(Cursor iinf) {
  std::vector<Entry> out;
  uint32_t version, count;
  if (!version_of(&iinf, &version) || !iinf.id(version != 0, &count) || count == 0) return out;
  Box box;
  while (iinf.left() > 0 && next_box(&iinf, &box)) {
    if (box.type != fourcc("infe")) continue;
    Cursor e = box.body;
    Entry entry;
    // Taken before version_of moves the cursor: one version byte, then three of flags, the last
    // holding bit 0. An entry is kept only if that whole word was read, so the offset is within
    // the box.
    entry.flags_at = e.pos + 3;
    uint32_t infe_version, protection;
    if (!version_of(&e, &infe_version) || infe_version < 2) continue;
    if (!e.id(infe_version >= 3, &entry.id) || !e.u16(&protection) || !e.u32(&entry.type)) continue;
    out.push_back(entry);
  }
  return out;
}

// The targets of the first reference of 'type' from 'from', in order.
std::vector<uint32_t> references(Cursor iref, uint32_t type, uint32_t from) {
  std::vector<uint32_t> out;
  uint32_t version;
  if (!version_of(&iref, &version)) return out;
  Box box;
  while (iref.left() > 0 && next_box(&iref, &box)) {
    Cursor r = box.body;
    uint32_t source, count, to;
    if (box.type != type || !r.id(version != 0, &source) || source != from || !r.u16(&count))
      continue;
    for (uint32_t i = 0; i < count; ++i) {
      // A list cut short yields nothing rather than a partial one; the tile count check in
      // read_grid_plan then refuses it, as a grid has at least one cell.
      if (!r.id(version != 0, &to)) return {};
      out.push_back(to);
    }
    return out;
  }
  return out;
}

struct Extent {
  uint64_t offset = 0, length = 0;
};

// The one extent of 'item' and its construction method (0: the file, 1:
// the 'idat' box); false for anything else.
bool location(Cursor iloc, uint32_t item, int *method, Extent *extent) {
  uint32_t version;
  uint64_t sizes, word;
  if (!version_of(&iloc, &version) || version > 2 || !iloc.be(2, &sizes)) return false;
  // Four 4-bit field widths in bytes: 0x4440 means offset, length and base of 4 bytes each and no
  // index. A width of 0 reads nothing and gives the value 0.
  const int offset_size = int(sizes >> 12) & 15, length_size = int(sizes >> 8) & 15;
  const int base_size = int(sizes >> 4) & 15, index_size = version >= 1 ? int(sizes) & 15 : 0;
  uint64_t count;
  if (!iloc.be(version == 2 ? 4 : 2, &count)) return false;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t id, base = 0, extents;
    int construction = 0;
    if (!iloc.be(version == 2 ? 4 : 2, &id)) return false;
    if (version >= 1) {
      if (!iloc.be(2, &word)) return false;
      construction = int(word & 15);
    }
    // The first two bytes, the data reference index, are read only to step over them.
    if (!iloc.be(2, &word) || !iloc.be(base_size, &base) || !iloc.be(2, &extents)) return false;
    Extent e;
    // Extents of other items are read too, because entries vary in length and the next one starts
    // only where this one ends.
    for (uint64_t k = 0; k < extents; ++k) {
      uint64_t index, offset = 0, length = 0;
      if ((index_size > 0 && !iloc.be(index_size, &index)) || !iloc.be(offset_size, &offset) ||
          !iloc.be(length_size, &length))
        return false;
      e = Extent{base + offset, length};
    }
    if (id != item) continue;
    // With several extents, 'e' would hold just the last one, so anything but exactly one is
    // refused.
    if (extents != 1 || construction > 1) return false;
    *method = construction;
    *extent = e;
    return true;
  }
  return false;
}

// The body points into the caller's bytes and owns nothing, so a Property must not outlive the
// 'meta' buffer.
struct Property {
  uint32_t type = 0;
  Cursor body{nullptr, 0, 0};
};

// The properties of 'item' in the order its 'ipma' entry lists them.
bool properties_of(Cursor iprp, uint32_t item, std::vector<Property> *out) {
  Box ipco, ipma;
  if (!find_child(iprp, fourcc("ipco"), &ipco) || !find_child(iprp, fourcc("ipma"), &ipma))
    return false;
  std::vector<Property> all;
  Box box;
  // Boxes of every type are kept, since the associations refer to them by position.
  while (ipco.body.left() > 0 && next_box(&ipco.body, &box))
    all.push_back(Property{box.type, box.body});
  Cursor m = ipma.body;
  uint32_t word, count;
  if (!m.u32(&word) || !m.u32(&count)) return false;
  const uint32_t version = word >> 24, flags = word & 0xffffff;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t id;
    uint64_t n;
    if (!m.id(version >= 1, &id) || !m.be(1, &n)) return false;
    for (uint64_t k = 0; k < n; ++k) {
      uint64_t a;
      if (!m.be((flags & 1) ? 2 : 1, &a)) return false;
      // The top bit marks a property as essential and is masked off. Positions count from 1, with
      // 0 for none: a 16-bit 0x8003 is position 3, which is all[2].
      const uint64_t index = a & ((flags & 1) ? 0x7fff : 0x7f);
      if (id != item || index == 0) continue;
      if (index > all.size()) return false;
      out->push_back(all[index - 1]);
    }
  }
  return true;
}

// Only the first 'ispe' counts. Sides of zero or beyond the range of int give false.
bool size_of(const std::vector<Property> &props, int *width, int *height) {
  for (const Property &p : props) {
    if (p.type != fourcc("ispe")) continue;
    Cursor c = p.body;
    uint32_t word, w, h;
    if (!c.u32(&word) || !c.u32(&w) || !c.u32(&h) || w == 0 || h == 0 || w > 0x7fffffff ||
        h > 0x7fffffff)
      return false;
    *width = int(w);
    *height = int(h);
    return true;
  }
  return false;
}

// The rotations and mirrors among 'props', in order; false for a crop box.
bool steps_of(const std::vector<Property> &props, std::vector<OrientStep> *steps) {
  for (const Property &prop : props) {
    Cursor c = prop.body;
    uint64_t v;
    if (prop.type == fourcc("clap")) return false;
    // The low two bits count quarter turns, 0 to 3.
    if (prop.type == fourcc("irot") && c.be(1, &v))
      steps->push_back(OrientStep{OrientStep::rotate, int(v & 3)});
    // libheif 1.15 takes axis 0 for a flip of top and bottom, and 1 for one
    // of left and right: the files it writes and reads agree on that.
    if (prop.type == fourcc("imir") && c.be(1, &v))
      steps->push_back(OrientStep{OrientStep::mirror, (v & 1) != 0 ? 0 : 1});
  }
  return true;
}

// A plan has steps for the grid as a whole but none for a single tile, so a tile with its own
// transformation cannot be expressed.
bool transforms(const std::vector<Property> &props) {
  return std::any_of(props.begin(), props.end(), [](const Property &p) {
    return p.type == fourcc("irot") || p.type == fourcc("imir") || p.type == fourcc("clap");
  });
}

}  // namespace

// The size includes the header, as the readers below expect. A malformed box ahead of 'meta' ends
// the search, because the start of the next box is then unknown.
bool find_meta(const uint8_t *data, size_t n, size_t *at, size_t *size) {
  Cursor file{data, 0, n};
  Box box;
  while (file.left() > 0) {
    const size_t start = file.pos;
    if (!next_box(&file, &box)) return false;
    if (box.type == fourcc("meta")) {
      *at = start;
      *size = file.pos - start;
      return true;
    }
  }
  return false;
}

bool read_grid_plan(const std::vector<uint8_t> &meta_box, uint32_t item,
                    bool (*read)(void *user, int64_t offset, size_t n, uint8_t *into), void *user,
                    GridPlan *plan) {
  Cursor file{meta_box.data(), 0, meta_box.size()};
  Box meta, iinf, iref, iloc, iprp;
  uint32_t version;
  if (!next_box(&file, &meta) || meta.type != fourcc("meta") || !version_of(&meta.body, &version) ||
      !find_child(meta.body, fourcc("iinf"), &iinf) ||
      !find_child(meta.body, fourcc("iref"), &iref) ||
      !find_child(meta.body, fourcc("iloc"), &iloc) ||
      !find_child(meta.body, fourcc("iprp"), &iprp))
    return false;
  const std::vector<Entry> items = entries(iinf.body);
  // Gives 0 for an unknown id or conflicting entries, which matches none of the types asked for
  // below.
  const auto type_of = [&items](uint32_t id) {
    uint32_t type = 0;
    for (const Entry &e : items)
      if (e.id == id) {
        if (type != 0 && type != e.type) return uint32_t{0};  // entered twice, differently
        type = e.type;
      }
    return type;
  };
  if (type_of(item) != fourcc("grid")) return false;

  // The description: version, flags, rows - 1, columns - 1, then the
  // canvas in 16 or 32 bits a side.
  int method = 0;
  Extent extent;
  // The two valid lengths are 4 + 2 + 2 = 8 and 4 + 4 + 4 = 12; the upper limit also keeps the
  // copy within d.
  if (!location(iloc.body, item, &method, &extent) || extent.length < 8 || extent.length > 12)
    return false;
  uint8_t d[12] = {};
  if (method == 1) {
    Box idat;
    // The offset is compared first so that the subtraction cannot wrap; adding offset and length
    // could overflow.
    if (!find_child(meta.body, fourcc("idat"), &idat) || extent.offset > idat.body.left() ||
        extent.length > idat.body.left() - extent.offset)
      return false;
    // The extent's offset counts from the payload of 'idat', while a cursor's pos counts from the
    // start of meta_box, hence the sum.
    std::copy_n(meta_box.data() + idat.body.pos + extent.offset, extent.length, d);
  } else if (read == nullptr || !read(user, int64_t(extent.offset), size_t(extent.length), d)) {
    return false;
  }
  const bool wide = (d[1] & 1) != 0;
  // Only now is the side width known: a description with 32-bit sides needs all 12 bytes.
  if (extent.length < (wide ? 12u : 8u)) return false;
  GridPlan p;
  p.item = item;
  // Stored as one less, so a byte of 0 to 255 means 1 to 256 rows.
  p.rows = d[2] + 1;
  p.columns = d[3] + 1;
  const auto be = [&d](int at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | d[at + i];
    return v;
  };
  const uint64_t width = wide ? be(4, 4) : be(4, 2), height = wide ? be(8, 4) : be(6, 2);
  if (width == 0 || height == 0 || width > 0x7fffffff || height > 0x7fffffff) return false;
  p.width = int(width);
  p.height = int(height);

  p.tiles = references(iref.body, fourcc("dimg"), item);
  if (p.tiles.size() != size_t(p.rows) * size_t(p.columns)) return false;
  // A tile that fills many cells makes a small file a large picture, which
  // libheif refuses as an amplification: that refusal is left to stand.
  std::vector<uint32_t> ids = p.tiles;
  // Sorting a copy brings repeated ids together while p.tiles keeps its row by row order.
  std::sort(ids.begin(), ids.end());
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) return false;
  std::vector<Property> props;
  if (!properties_of(iprp.body, item, &props) || !steps_of(props, &p.steps)) return false;
  for (size_t i = 0; i < p.tiles.size(); ++i) {
    const uint32_t type = type_of(p.tiles[i]);
    std::vector<Property> tile_props;
    int w = 0, h = 0;
    if ((type != fourcc("hvc1") && type != fourcc("av01")) ||
        !properties_of(iprp.body, p.tiles[i], &tile_props) || !size_of(tile_props, &w, &h) ||
        transforms(tile_props))
      return false;
    // The first tile sets the size that the others must match.
    if (i == 0) {
      p.tile_width = w;
      p.tile_height = h;
    } else if (w != p.tile_width || h != p.tile_height) {
      return false;
    }
  }
  // The last column and row reach into the canvas, and no further than it.
  const int64_t across = int64_t(p.columns) * p.tile_width, down = int64_t(p.rows) * p.tile_height;
  if (across < p.width || down < p.height || across - p.tile_width >= p.width ||
      down - p.tile_height >= p.height)
    return false;
  *plan = std::move(p);
  return true;
}

// Use 'steps' only on true: on false it may hold those listed before a crop box.
bool read_item_steps(const std::vector<uint8_t> &meta_box, uint32_t item,
                     std::vector<OrientStep> *steps) {
  Cursor file{meta_box.data(), 0, meta_box.size()};
  Box meta, iinf, iprp;
  uint32_t version;
  if (!next_box(&file, &meta) || meta.type != fourcc("meta") || !version_of(&meta.body, &version) ||
      !find_child(meta.body, fourcc("iinf"), &iinf) ||
      !find_child(meta.body, fourcc("iprp"), &iprp))
    return false;
  bool coded = false;
  // Each entry with this id must be of a coded type, so one conflicting duplicate refuses the
  // item.
  for (const Entry &e : entries(iinf.body))
    if (e.id == item) {
      if (e.type != fourcc("hvc1") && e.type != fourcc("av01")) return false;
      coded = true;
    }
  std::vector<Property> props;
  steps->clear();
  return coded && properties_of(iprp.body, item, &props) && steps_of(props, steps);
}

// Ids without an entry are ignored, and a box that cannot be read comes back unchanged.
std::vector<uint8_t> unhide_items(const std::vector<uint8_t> &meta_box,
                                  const std::vector<uint32_t> &items) {
  std::vector<uint8_t> out = meta_box;
  Cursor file{meta_box.data(), 0, meta_box.size()};
  Box meta, iinf;
  uint32_t version;
  if (!next_box(&file, &meta) || !version_of(&meta.body, &version) ||
      !find_child(meta.body, fourcc("iinf"), &iinf))
    return out;
  std::vector<uint32_t> sorted = items;
  std::sort(sorted.begin(), sorted.end());
  // The offsets come from meta_box but hold for 'out' as well, since the copy has the same layout.
  // Clearing bit 0 leaves the other flags alone.
  for (const Entry &e : entries(iinf.body))
    if (std::binary_search(sorted.begin(), sorted.end(), e.id)) out[e.flags_at] &= 0xfe;
  return out;
}
