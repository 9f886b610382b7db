// SPDX-License-Identifier: MIT
// grid.cpp: HEIC grid images, as cameras store large photos: tiles encoded
// through libheif, then a file of a 'grid' item whose cells refer to them,
// written box by box (libheif 1.15 writes no grids).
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

// One encoded tile: its decoder configuration box and coded bytes.
struct Tile {
  Bytes hvcc, data;
};

// The file around the tiles' coded bytes, which start at 'data_at', one
// after another.  Items 1..C are the cells, C + 1 the grid; 'cell_tile'
// names the coded tile each cell's item reads (0-based), so that cells of
// one tile are items of their own over the same bytes, as libheif wants
// them (it refuses an item referenced many times).  Properties are 16-bit
// indices: each tile's configuration, then the sizes and transformations.
Bytes grid_file(const GridRecipe &r, const std::vector<Tile> &tiles,
                const std::vector<int> &cell_tile, size_t data_at) {
  const int cells = r.columns * r.rows;
  const size_t count = size_t(cells);
  const uint64_t grid_id = count + 1;
  std::vector<size_t> tile_at(tiles.size());
  for (size_t i = 0, at = data_at; i < tiles.size(); at += tiles[i].data.size(), ++i)
    tile_at[i] = at;
  const bool wide = r.width > 0xffff || r.height > 0xffff;
  Bytes hdlr = be(0, 4);
  append(&hdlr, {'p', 'i', 'c', 't'});
  append(&hdlr, Bytes(13, 0));

  Bytes iloc = {0x44, 0x00};  // 32-bit offsets and lengths, no base offset
  append(&iloc, be(count + 1, 2));
  for (size_t i = 0; i < count; ++i) {
    const size_t t = size_t(cell_tile[i]);
    append(&iloc, cat({be(i + 1, 2), be(0, 2), be(0, 2), be(1, 2), be(tile_at[t], 4),
                       be(tiles[t].data.size(), 4)}));
  }
  append(&iloc,
         cat({be(grid_id, 2), be(1, 2), be(0, 2), be(1, 2), be(0, 4), be(wide ? 12 : 8, 4)}));

  Bytes iinf = be(count + 1, 2);
  for (size_t i = 0; i < count; ++i)
    append(&iinf, full_box("infe", 2, 1, cat({be(i + 1, 2), be(0, 2), {'h', 'v', 'c', '1', 0}})));
  append(&iinf, full_box("infe", 2, 0, cat({be(grid_id, 2), be(0, 2), {'g', 'r', 'i', 'd', 0}})));

  Bytes dimg = cat({be(grid_id, 2), be(static_cast<uint64_t>(cells), 2)});
  for (int i = 0; i < cells; ++i) append(&dimg, be(static_cast<uint64_t>(i) + 1, 2));

  // Properties: each tile's configuration, the tiles' size, the grid's
  // size, then the grid's transformations.
  Bytes ipco;
  for (const Tile &t : tiles) append(&ipco, t.hvcc);
  append(&ipco, full_box("ispe", 0, 0,
                         cat({be(static_cast<uint64_t>(r.tile_width), 4),
                              be(static_cast<uint64_t>(r.tile_height), 4)})));
  append(&ipco, full_box("ispe", 0, 0,
                         cat({be(static_cast<uint64_t>(r.width), 4),
                              be(static_cast<uint64_t>(r.height), 4)})));
  for (const GridRecipe::Step &s : r.steps)
    append(&ipco, s.mirror ? box("imir", {static_cast<uint8_t>(s.value & 1)})
                           : box("irot", {static_cast<uint8_t>(s.value & 3)}));
  // 16-bit property indices, from 1, the top bit marking an essential one.
  const size_t n = tiles.size();
  Bytes ipma = be(count + 1, 4);
  for (size_t i = 0; i < count; ++i)
    append(&ipma,
           cat({be(i + 1, 2), {2}, be(0x8000 | (size_t(cell_tile[i]) + 1), 2), be(n + 1, 2)}));
  append(&ipma, cat({be(grid_id, 2), {static_cast<uint8_t>(1 + r.steps.size())}, be(n + 2, 2)}));
  for (size_t k = 0; k < r.steps.size(); ++k) append(&ipma, be(0x8000 | (n + 3 + k), 2));

  Bytes grid = {0, static_cast<uint8_t>(wide ? 1 : 0), static_cast<uint8_t>(r.rows - 1),
                static_cast<uint8_t>(r.columns - 1)};
  append(&grid, be(static_cast<uint64_t>(r.width), wide ? 4 : 2));
  append(&grid, be(static_cast<uint64_t>(r.height), wide ? 4 : 2));

  Bytes meta;
  append(&meta, full_box("hdlr", 0, 0, hdlr));
  append(&meta, full_box("pitm", 0, 0, be(grid_id, 2)));
  append(&meta, full_box("iloc", 1, 0, iloc));
  append(&meta, full_box("iinf", 0, 0, iinf));
  append(&meta, full_box("iref", 0, 0, box("dimg", dimg)));
  append(&meta, box("iprp", cat({box("ipco", ipco), full_box("ipma", 0, 1, ipma)})));
  append(&meta, box("idat", grid));

  Bytes file =
      box("ftyp", {'h', 'e', 'i', 'c', 0, 0, 0, 0, 'm', 'i', 'f', '1', 'h', 'e', 'i', 'c'});
  append(&file, full_box("meta", 0, 0, meta));
  return file;
}

// Cell (c, r) of the canvas pattern, tile-sized; past the canvas the edge
// pixels repeat, as an encoder pads a picture.
Image cell_of(const Image &canvas, const GridRecipe &r, int c, int row) {
  Image tile;
  tile.width = r.tile_width;
  tile.height = r.tile_height;
  tile.channels = canvas.channels;
  tile.bits = canvas.bits;
  const size_t sample = canvas.bits > 8 ? 2 : 1;
  const size_t px = size_t(canvas.channels) * sample;
  tile.pixels.resize(size_t(tile.width) * size_t(tile.height) * px);
  for (int y = 0; y < tile.height; ++y) {
    const int sy = std::min(row * r.tile_height + y, canvas.height - 1);
    for (int x = 0; x < tile.width; ++x) {
      const int sx = std::min(c * r.tile_width + x, canvas.width - 1);
      memcpy(tile.pixels.data() + (size_t(y) * size_t(tile.width) + size_t(x)) * px,
             canvas.pixels.data() + (size_t(sy) * size_t(canvas.width) + size_t(sx)) * px, px);
    }
  }
  return tile;
}

bool encode_tile(const std::string &path, const GridRecipe &r, const Image *picture, Tile *tile,
                 std::string *error) {
  HeicRecipe recipe;
  recipe.width = r.tile_width;
  recipe.height = r.tile_height;
  recipe.quality = r.quality;
  recipe.preset = r.preset;
  recipe.seed = r.seed;
  recipe.picture = picture;
  const std::string tile_path = path + ".tile";
  const bool made = write_heic(tile_path, recipe, error);
  const Bytes encoded = made ? read_file(tile_path) : Bytes{};
  remove(tile_path.c_str());
  if (!made) return false;
  const Bytes mdat = find_box(encoded, "mdat");
  tile->hvcc = find_box(encoded, "hvcC");
  if (tile->hvcc.empty() || mdat.size() <= 8) {
    if (error != nullptr) *error = "no tile configuration or data in libheif's file";
    return false;
  }
  tile->data.assign(mdat.begin() + 8, mdat.end());
  return true;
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
  if (r.bits != 8 && r.bits != 10 && r.bits != 12) return fail("tiles of 8, 10 or 12 bits");
  if (r.picture != nullptr && (r.picture->width != r.width || r.picture->height != r.height ||
                               r.picture->channels != 3 || r.picture->bits != 8))
    return fail("the picture is not 8-bit RGB of the grid's size");
  std::vector<Tile> tiles;
  std::vector<int> cell_tile(size_t(r.columns * r.rows), 0);
  if (r.distinct || r.bits != 8 || r.picture != nullptr) {
    // The canvas the tiles are cut from: the picture or the pattern, at the
    // tiles' bits (8-bit samples widened, little-endian).
    Image canvas = r.picture != nullptr ? *r.picture : pattern(r.width, r.height, 3, r.seed);
    if (r.bits != 8) {
      Image deep = canvas;
      deep.bits = r.bits;
      deep.pixels.resize(canvas.pixels.size() * 2);
      for (size_t i = 0; i < canvas.pixels.size(); ++i) {
        const unsigned sample = canvas.pixels[i];
        const unsigned v = (sample << (r.bits - 8)) | (sample >> (16 - r.bits));
        deep.pixels[2 * i] = uint8_t(v);
        deep.pixels[2 * i + 1] = uint8_t(v >> 8);
      }
      canvas = std::move(deep);
    }
    const int made = r.distinct ? r.columns * r.rows : 1;
    for (int i = 0; i < made; ++i) {
      const Image cell = cell_of(canvas, r, i % r.columns, i / r.columns);
      Tile tile;
      if (!encode_tile(path, r, &cell, &tile, error)) return false;
      tiles.push_back(std::move(tile));
      if (r.distinct) cell_tile[size_t(i)] = i;
    }
  } else {
    Tile tile;
    if (!encode_tile(path, r, nullptr, &tile, error)) return false;
    tiles.push_back(std::move(tile));
  }
  // The boxes before 'mdat' have the same size whatever offset they name.
  const size_t data_at = grid_file(r, tiles, cell_tile, 0).size() + 8;
  Bytes file = grid_file(r, tiles, cell_tile, data_at);
  Bytes mdat;
  for (const Tile &t : tiles) append(&mdat, t.data);
  append(&file, box("mdat", mdat));
  return write_file(path, file) || fail("cannot write " + path);
}

}  // namespace tk
