// SPDX-License-Identifier: MIT
// grid.cpp: HEIC grid images, as cameras store large photos: one tile
// encoded through libheif, then a file of a 'grid' item whose every cell
// refers to that tile, written box by box (libheif 1.15 writes no grids).
#include <cstring>

#include "testkit.h"

namespace tk {
namespace {

void append(Bytes *out, const Bytes &more) { out->insert(out->end(), more.begin(), more.end()); }

Bytes be(uint64_t v, int bytes) {
  Bytes out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

Bytes box(const char *type, const Bytes &payload) {
  Bytes out = be(8 + payload.size(), 4);
  out.insert(out.end(), type, type + 4);
  append(&out, payload);
  return out;
}

Bytes full_box(const char *type, int version, uint32_t flags, const Bytes &payload) {
  Bytes body = be((static_cast<uint32_t>(version) << 24) | flags, 4);
  append(&body, payload);
  return box(type, body);
}

uint32_t be32(const Bytes &b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

// The first box of 'type' found anywhere in 'file' (a search by its four
// letters, which libheif's small files never hold in their coded data
// before the boxes themselves), whole.
Bytes find_box(const Bytes &file, const char *type) {
  for (size_t at = 4; at + 4 <= file.size(); ++at) {
    if (memcmp(file.data() + at, type, 4) != 0) continue;
    const uint32_t size = be32(file, at - 4);
    if (size >= 8 && at - 4 + size <= file.size())
      return Bytes(file.begin() + static_cast<long>(at - 4),
                   file.begin() + static_cast<long>(at - 4 + size));
  }
  return {};
}

// The file around the tile's coded bytes, which start at 'data_at'.
Bytes grid_file(const GridRecipe &r, const Bytes &hvcc, size_t data_at, size_t data_size) {
  const int cells = r.columns * r.rows;
  const bool wide = r.width > 0xffff || r.height > 0xffff;
  Bytes hdlr = be(0, 4);
  append(&hdlr, {'p', 'i', 'c', 't'});
  append(&hdlr, Bytes(13, 0));

  Bytes iloc = {0x44, 0x00};  // 32-bit offsets and lengths, no base offset
  append(&iloc, be(2, 2));
  append(&iloc, cat({be(1, 2), be(0, 2), be(0, 2), be(1, 2), be(data_at, 4), be(data_size, 4)}));
  append(&iloc, cat({be(2, 2), be(1, 2), be(0, 2), be(1, 2), be(0, 4), be(wide ? 12 : 8, 4)}));

  Bytes iinf = be(2, 2);
  append(&iinf, full_box("infe", 2, 1, cat({be(1, 2), be(0, 2), {'h', 'v', 'c', '1', 0}})));
  append(&iinf, full_box("infe", 2, 0, cat({be(2, 2), be(0, 2), {'g', 'r', 'i', 'd', 0}})));

  Bytes dimg = cat({be(2, 2), be(static_cast<uint64_t>(cells), 2)});
  for (int i = 0; i < cells; ++i) append(&dimg, be(1, 2));

  Bytes ipco = hvcc;
  append(&ipco, full_box("ispe", 0, 0,
                         cat({be(static_cast<uint64_t>(r.tile_width), 4),
                              be(static_cast<uint64_t>(r.tile_height), 4)})));
  append(&ipco, full_box("ispe", 0, 0,
                         cat({be(static_cast<uint64_t>(r.width), 4),
                              be(static_cast<uint64_t>(r.height), 4)})));
  // Tile: the decoder configuration (essential) and its size; grid: its size.
  const Bytes ipma = cat({be(2, 4), be(1, 2), {2, 0x81, 0x02}, be(2, 2), {1, 0x03}});

  Bytes grid = {0, static_cast<uint8_t>(wide ? 1 : 0), static_cast<uint8_t>(r.rows - 1),
                static_cast<uint8_t>(r.columns - 1)};
  append(&grid, be(static_cast<uint64_t>(r.width), wide ? 4 : 2));
  append(&grid, be(static_cast<uint64_t>(r.height), wide ? 4 : 2));

  Bytes meta;
  append(&meta, full_box("hdlr", 0, 0, hdlr));
  append(&meta, full_box("pitm", 0, 0, be(2, 2)));
  append(&meta, full_box("iloc", 1, 0, iloc));
  append(&meta, full_box("iinf", 0, 0, iinf));
  append(&meta, full_box("iref", 0, 0, box("dimg", dimg)));
  append(&meta, box("iprp", cat({box("ipco", ipco), full_box("ipma", 0, 0, ipma)})));
  append(&meta, box("idat", grid));

  Bytes file =
      box("ftyp", {'h', 'e', 'i', 'c', 0, 0, 0, 0, 'm', 'i', 'f', '1', 'h', 'e', 'i', 'c'});
  append(&file, full_box("meta", 0, 0, meta));
  return file;
}

}  // namespace

bool write_grid_heic(const std::string &path, const GridRecipe &r, std::string *error) {
  const auto fail = [error](const std::string &why) {
    if (error != nullptr) *error = why;
    return false;
  };
  if (r.columns < 1 || r.rows < 1 || r.columns > 256 || r.rows > 256 ||
      r.width > r.columns * r.tile_width || r.height > r.rows * r.tile_height ||
      r.width <= (r.columns - 1) * r.tile_width || r.height <= (r.rows - 1) * r.tile_height)
    return fail("the grid's size does not match its tiles");
  HeicRecipe tile;
  tile.width = r.tile_width;
  tile.height = r.tile_height;
  tile.quality = r.quality;
  tile.preset = r.preset;
  const std::string tile_path = path + ".tile";
  const bool made = write_heic(tile_path, tile, error);
  const Bytes encoded = made ? read_file(tile_path) : Bytes{};
  remove(tile_path.c_str());
  if (!made) return false;
  const Bytes hvcc = find_box(encoded, "hvcC"), mdat = find_box(encoded, "mdat");
  if (hvcc.empty() || mdat.size() <= 8)
    return fail("no tile configuration or data in libheif's file");
  const size_t data_size = mdat.size() - 8;
  // The boxes before 'mdat' have the same size whatever offset they name.
  const size_t data_at = grid_file(r, hvcc, 0, data_size).size() + 8;
  Bytes file = grid_file(r, hvcc, data_at, data_size);
  append(&file, mdat);
  return write_file(path, file) || fail("cannot write " + path);
}

}  // namespace tk
