// SPDX-License-Identifier: MIT
// orient.h: where the pixels of a decoded picture land under its item's
// rotations and mirrors, and the copy that puts them there, in blocks and
// on several threads.
#ifndef VARDEL_BASE_ORIENT_H
#define VARDEL_BASE_ORIENT_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/rows.h"

// One rotation or mirror of an image item, as its file states it.
struct OrientStep {
  enum Kind { rotate, mirror } kind = rotate;
  // rotate: quarter turns anticlockwise (0 to 3); mirror: 0 flips left and
  // right, 1 flips top and bottom.
  int value = 0;
};

// Output pixel (x, y) of source pixel (sx, sy):
// x = xx * sx + xy * sy + x0, y = yx * sx + yy * sy + y0.  The matrix is a
// rotation or a mirror, so its transpose takes an output pixel back.
struct Placement {
  int xx = 1, xy = 0, yx = 0, yy = 1;
  long x0 = 0, y0 = 0;
  int width = 0, height = 0;  // of the output
  bool identity() const { return xx == 1 && yy == 1 && xy == 0 && yx == 0; }
  // Whether output rows come from source columns.
  bool transposed() const { return xx == 0; }
};

// The placement of a 'width' x 'height' source under 'steps', in order.
Placement place(int width, int height, const std::vector<OrientStep> &steps);

// A piece of the source, 'pw' x 'ph' pixels of 'pixel_bytes' each whose
// top left is source pixel (px, py), rows 'stride' apart.
struct Piece {
  const uint8_t *pixels;
  size_t stride;
  int px, py, pw, ph;
};

// The output rows [first, first + count) that 'piece' reaches, as
// [*from, *to); empty (from == to) when it reaches none.
void rows_of_piece(const Placement &p, const Piece &piece, int first, int count, int *from,
                   int *to);

// Copies the pixels of 'piece' that land on output rows [first, first +
// count) into 'out', whose row 0 is output row 'first', 'out_stride' bytes
// apart.  The copy goes in blocks of 64 x 64 output pixels, so that a
// rotation reads each source line once into the cache.
void place_piece(const Placement &p, const Piece &piece, size_t pixel_bytes, int first, int count,
                 uint8_t *out, size_t out_stride);

// 'rows' placed whole into 'out' (packed rows of p.width pixels), the
// output rows shared among up to 'threads' threads (0: encoding_threads()).
// False when no thread could be had for the work, which is then undone.
bool place_rows(const Placement &p, const Rows &rows, uint8_t *out, int threads = 0);

#endif  // VARDEL_BASE_ORIENT_H
