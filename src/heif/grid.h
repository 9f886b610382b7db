// SPDX-License-Identifier: MIT
// grid.h: a grid image as its file lays it out (its tiles, its canvas and
// the rotations and mirrors of its item), read from the 'meta' box, so that
// its tiles can be decoded one by one rather than the image whole.
#ifndef VARDEL_HEIF_GRID_H_
#define VARDEL_HEIF_GRID_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/orient.h"

struct GridPlan {
  uint32_t item = 0;
  int columns = 0, rows = 0;
  int width = 0, height = 0;            // the canvas, which the last column and row reach into
  int tile_width = 0, tile_height = 0;  // every tile's stated size
  std::vector<uint32_t> tiles;          // columns x rows, row by row
  // The item's rotations and mirrors, in the order of its properties.
  std::vector<OrientStep> steps;
};

// Reads the plan of grid item 'item' from 'meta' (the whole top-level
// 'meta' box, header included).  The grid's description is read from the
// box's 'idat', or through 'read' (offset, bytes, into) for one stored in
// the file.  False when the item is no grid that can be decoded tile by
// tile: no such item, tiles that are not all hvc1 or av01 coded pictures of
// one size, a tile in more than one cell, a layout that does not cover the
// canvas, or properties this
// reading does not apply (a crop box, or any transformation of a tile).
bool read_grid_plan(const std::vector<uint8_t> &meta, uint32_t item,
                    bool (*read)(void *user, int64_t offset, size_t n, uint8_t *into), void *user,
                    GridPlan *plan);

// The rotations and mirrors of coded image item 'item' (hvc1 or av01), in
// the order of its properties.  False when it is no such item, or has a
// crop box, which libheif applies by its own rounding.
bool read_item_steps(const std::vector<uint8_t> &meta, uint32_t item,
                     std::vector<OrientStep> *steps);

// 'meta' with the 'hidden' flag of each item in 'items' cleared, so that
// libheif hands out their handles: the same size, byte for byte but those
// flags.
std::vector<uint8_t> unhide_items(const std::vector<uint8_t> &meta,
                                  const std::vector<uint32_t> &items);

// The offset and size of the first top-level 'meta' box of 'data' (n
// bytes), or false when it has none.
bool find_meta(const uint8_t *data, size_t n, size_t *at, size_t *size);

#endif  // VARDEL_HEIF_GRID_H_
