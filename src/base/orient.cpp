// SPDX-License-Identifier: MIT
// orient.cpp: the placement of a picture under its rotations and mirrors,
// and the blocked copy that applies it.
#include "base/orient.h"

#include <algorithm>
#include <cstring>

#include "base/strips.h"

namespace {

// Also the height of a strip in PlaceJob, so with the whole picture as one piece a strip is
// exactly one row of copy blocks.
constexpr int kBlock = 64;

// Pixels of a fixed size copy as one move each.
template <size_t N>
void copy_run(const uint8_t *src, long step, uint8_t *dst, int n) {
  // 'step' is in bytes and may be negative (a mirror) or a whole stride (a quarter turn); memcpy
  // also spares the pixels any alignment rule.
  for (int i = 0; i < n; ++i, src += step, dst += N) memcpy(dst, src, N);
}

// The listed sizes are 1 to 4 samples of one or two bytes; any other size still copies correctly
// through the loop, with a length not known at compile time.
void copy_run_any(const uint8_t *src, long step, uint8_t *dst, int n, size_t bytes) {
  switch (bytes) {
    case 1:
      return copy_run<1>(src, step, dst, n);
    case 2:
      return copy_run<2>(src, step, dst, n);
    case 3:
      return copy_run<3>(src, step, dst, n);
    case 4:
      return copy_run<4>(src, step, dst, n);
    case 6:
      return copy_run<6>(src, step, dst, n);
    case 8:
      return copy_run<8>(src, step, dst, n);
    default:
      for (int i = 0; i < n; ++i, src += step, dst += bytes) memcpy(dst, src, bytes);
  }
}

// The output rectangle [x_from, x_to) x [y_from, y_to) of a source piece.
void out_rect(const Placement &p, const Piece &piece, int *x_from, int *x_to, int *y_from,
              int *y_to) {
  // Two opposite corners are enough, because quarter turns and mirrors keep a rectangle upright;
  // min and max sort out which corner lands first. A 4 x 2 source turned once has x = sy, y = 3 -
  // sx: (0, 0) lands on (0, 3) and (3, 1) on (1, 0), giving [0, 2) x [0, 4). The result is clipped
  // to the output. 'pw' and 'ph' must be at least 1.
  const long ax = p.xx * long(piece.px) + p.xy * long(piece.py) + p.x0;
  const long ay = p.yx * long(piece.px) + p.yy * long(piece.py) + p.y0;
  const long bx =
      p.xx * long(piece.px + piece.pw - 1) + p.xy * long(piece.py + piece.ph - 1) + p.x0;
  const long by =
      p.yx * long(piece.px + piece.pw - 1) + p.yy * long(piece.py + piece.ph - 1) + p.y0;
  *x_from = int(std::max(0L, std::min(ax, bx)));
  *x_to = int(std::min(long(p.width), std::max(ax, bx) + 1));
  *y_from = int(std::max(0L, std::min(ay, by)));
  *y_to = int(std::min(long(p.height), std::max(ay, by) + 1));
}

// Strips write disjoint output rows, so work() needs no lock. The references stay valid because
// run_strips joins its helpers before place_rows returns.
class PlaceJob : public StripJob {
 public:
  PlaceJob(const Placement &p, const Rows &rows, uint8_t *out)
      : p_(p),
        rows_(rows),
        out_(out),
        pixel_bytes_(size_t(rows.channels) * size_t(rows.bit_depth / 8)) {}
  // Rounded up, so a height of 130 gives strips of 64, 64 and 2 rows.
  size_t count() const { return size_t((p_.height + kBlock - 1) / kBlock); }
  bool work(size_t i) override {
    const int first = int(i) * kBlock;
    const int n = std::min(kBlock, p_.height - first);
    const size_t out_stride = size_t(p_.width) * pixel_bytes_;
    const Piece whole{
        static_cast<const uint8_t *>(rows_.pixels), rows_.stride, 0, 0, rows_.width, rows_.height};
    // place_piece takes 'out' as the address of output row 'first', hence the offset.
    place_piece(p_, whole, pixel_bytes_, first, n, out_ + size_t(first) * out_stride, out_stride);
    return true;
  }
  // Nothing to hand over: work() has already written the pixels to their final place.
  bool deliver(size_t) override { return true; }

 private:
  const Placement &p_;
  const Rows &rows_;
  uint8_t *out_;
  size_t pixel_bytes_;
};

}  // namespace

// Folds the steps into one matrix and offset by applying each to the output of those before it;
// 'w' and 'h' follow the picture's size at that point, which the offsets depend on.
Placement place(int width, int height, const std::vector<OrientStep> &steps) {
  Placement p;
  int w = width, h = height;
  for (const OrientStep &s : steps) {
    if (s.kind == OrientStep::rotate) {
      // The mask drops full circles: 5 turns count as 1.
      for (int turn = 0; turn < (s.value & 3); ++turn) {
        // A quarter turn anticlockwise: (x, y) to (y, w - 1 - x).
        const Placement q = p;
        p.xx = q.yx;
        p.xy = q.yy;
        p.x0 = q.y0;
        p.yx = -q.xx;
        p.yy = -q.xy;
        // Needs the width from before this turn, so the swap must come after it.
        p.y0 = w - 1 - q.x0;
        std::swap(w, h);
      }
    } else if (s.value == 0) {
      // The new x is w - 1 - x, which negates the whole x row of the matrix and reflects its
      // offset.
      p.xx = -p.xx;
      p.xy = -p.xy;
      p.x0 = w - 1 - p.x0;
    } else {
      p.yx = -p.yx;
      p.yy = -p.yy;
      p.y0 = h - 1 - p.y0;
    }
  }
  p.width = w;
  p.height = h;
  return p;
}

// Clips exactly as place_piece does, so a caller learns which rows a piece would write without
// copying any.
void rows_of_piece(const Placement &p, const Piece &piece, int first, int count, int *from,
                   int *to) {
  int x_from, x_to, y_from, y_to;
  out_rect(p, piece, &x_from, &x_to, &y_from, &y_to);
  *from = std::max(y_from, first);
  *to = std::min(y_to, first + count);
  if (*to < *from || x_to <= x_from) *to = *from;
}

// Goes from output to source: for each run of an output row it finds the first source pixel, then
// walks the source by a constant byte step.
void place_piece(const Placement &p, const Piece &piece, size_t pixel_bytes, int first, int count,
                 uint8_t *out, size_t out_stride) {
  int x_from, x_to, y_from, y_to;
  out_rect(p, piece, &x_from, &x_to, &y_from, &y_to);
  y_from = std::max(y_from, first);
  y_to = std::min(y_to, first + count);
  if (y_to <= y_from || x_to <= x_from) return;
  // Source pixel of output (ox, oy): the transpose, (sx, sy) =
  // (xx (ox - x0) + yx (oy - y0), xy (ox - x0) + yy (oy - y0)); along an
  // output row it moves by (xx, xy).
  const long step = p.xx * long(pixel_bytes) + p.xy * long(piece.stride);
  // In a transposed placement one output row crosses many source lines; a block stays within 64 of
  // them and reuses them for its next rows.
  for (int by = y_from; by < y_to; by += kBlock) {
    const int by_end = std::min(by + kBlock, y_to);
    for (int bx = x_from; bx < x_to; bx += kBlock) {
      const int n = std::min(kBlock, x_to - bx);
      for (int oy = by; oy < by_end; ++oy) {
        // Relative to the piece, whose 'pixels' points at (px, py). In the 4 x 2 turn above,
        // output (0, 0) gives sx = -1 * (0 - 3) = 3, sy = 0, and the step is one stride, down to
        // (3, 1).
        const long sx = p.xx * (bx - p.x0) + p.yx * (oy - p.y0) - piece.px;
        const long sy = p.xy * (bx - p.x0) + p.yy * (oy - p.y0) - piece.py;
        const uint8_t *src = piece.pixels + sy * long(piece.stride) + sx * long(pixel_bytes);
        // Rows count from 'first' but columns from the output's left edge, so several pieces can
        // fill one buffer side by side.
        uint8_t *dst = out + size_t(oy - first) * out_stride + size_t(bx) * pixel_bytes;
        copy_run_any(src, step, dst, n, pixel_bytes);
      }
    }
  }
}

bool place_rows(const Placement &p, const Rows &rows, uint8_t *out, int threads) {
  PlaceJob job(p, rows, out);
  return run_strips(job, job.count(), 4, threads);
}
