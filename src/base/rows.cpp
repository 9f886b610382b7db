// SPDX-License-Identifier: MIT
// rows.cpp: rows packed or reduced into a buffer of their own.
#include "base/rows.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

BufferPtr pack_rows(const Rows &rows) {
  const size_t row_size = rows.row_size();
  BufferPtr pixels(static_cast<uint8_t *>(malloc(row_size * static_cast<size_t>(rows.height))));
  if (!pixels) return pixels;
  // libheif pads rows to its stride; copy row by row.
  const auto *src = static_cast<const uint8_t *>(rows.pixels);
  // Copies row_size bytes rather than the stride, so padding is neither carried over nor read
  // after the last row.
  for (int y = 0; y < rows.height; ++y)
    memcpy(pixels.get() + static_cast<size_t>(y) * row_size,
           src + static_cast<size_t>(y) * rows.stride, row_size);
  return pixels;
}

// Takes one byte per sample, so 16-bit rows do not fit here; the caller owns the result.
BufferPtr reduce_rows(const Rows &rows, int out_width, int out_height) {
  const size_t px = static_cast<size_t>(rows.channels);
  BufferPtr pixels(static_cast<uint8_t *>(
      malloc(static_cast<size_t>(out_width) * static_cast<size_t>(out_height) * px)));
  if (!pixels) return pixels;
  const auto *src = static_cast<const uint8_t *>(rows.pixels);
  uint8_t *dst = pixels.get();
  // The 64-bit counters keep y * height and x * width from overflowing int. Division rounds down,
  // so indices stay inside the source: 4000 rows reduced to 3 take rows 0, 1333 and 2666.
  for (int64_t y = 0; y < out_height; ++y) {
    const uint8_t *row = src + static_cast<size_t>(y * rows.height / out_height) * rows.stride;
    for (int64_t x = 0; x < out_width; ++x) {
      memcpy(dst, row + static_cast<size_t>(x * rows.width / out_width) * px, px);
      dst += px;
    }
  }
  return pixels;
}
