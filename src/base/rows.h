// SPDX-License-Identifier: MIT
// rows.h: decoded image rows as the writers take them, and the two copies
// made of them: packed without gaps, or reduced.
#ifndef VARDEL_BASE_ROWS_H
#define VARDEL_BASE_ROWS_H

#include <cstddef>

#include "base/memory.h"

// 'height' rows of 'width' interleaved pixels of 'channels' samples,
// 'stride' bytes apart: 8-bit samples, or (bit_depth 16) two big-endian
// bytes holding 'source_bits' bits.
struct Rows {
  const void *pixels = nullptr;
  size_t stride = 0;
  int width = 0;
  int height = 0;
  int channels = 0;
  int bit_depth = 8;
  int source_bits = 8;
  size_t row_size() const {
    return static_cast<size_t>(width) * static_cast<size_t>(channels) *
           static_cast<size_t>(bit_depth / 8);
  }
  bool packed() const { return stride == row_size(); }
};

// The rows copied without gaps (rows of row_size() bytes), or null when the
// buffer cannot be had.
BufferPtr pack_rows(const Rows &rows);

// The 8-bit rows reduced to out_width x out_height by nearest-neighbour
// sampling, packed: output (x, y) takes source (x*W/ow, y*H/oh).  Null when
// the buffer cannot be had.
BufferPtr reduce_rows(const Rows &rows, int out_width, int out_height);

#endif  // VARDEL_BASE_ROWS_H
