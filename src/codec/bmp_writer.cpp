// SPDX-License-Identifier: MIT
// bmp_writer.cpp: 8-bit rows to a BMP, read where libheif left them.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "codec/stb.h"
#include "codec/writers.h"
#include "io/buffered_sink.h"

namespace {

// The row comes from calloc, so unique_ptr must release it with free, not its default delete.
struct Free {
  void operator()(void *p) const { free(p); }
};

// Lowest byte first, whatever the host's byte order; 'p' moves past what was written, so the calls
// in headers() must stay in field order.
void put_le(uint8_t *&p, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) *p++ = static_cast<uint8_t>(v >> (8 * i));
}

// The headers stb's writer puts first: BITMAPFILEHEADER and
// BITMAPINFOHEADER (24 bits), or BITMAPV4HEADER with bit fields (32 bits).
size_t headers(uint8_t *out, int width, int height, bool alpha, size_t row_bytes) {
  // The info header's own size; with the 14 bytes before it the pixels start at 54 or 122.
  const uint32_t info = alpha ? 108 : 40;
  const uint32_t w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
  uint8_t *p = out;
  *p++ = 'B';
  *p++ = 'M';
  put_le(p, 14 + info + static_cast<uint32_t>(row_bytes) * h, 4); /* file size */
  put_le(p, 0, 4);                                                /* reserved */
  put_le(p, 14 + info, 4);                                        /* pixel data offset */
  put_le(p, info, 4);
  put_le(p, w, 4);
  put_le(p, h, 4);  // positive: bottom row first
  put_le(p, 1, 2);  /* planes */
  put_le(p, alpha ? 32 : 24, 2);
  put_le(p, alpha ? 3 : 0, 4);                  /* BI_BITFIELDS or BI_RGB */
  for (int i = 0; i < 5; ++i) put_le(p, 0, 4);  // image size, resolution, colours
  if (alpha) {
    // The masks apply to a pixel read as a little-endian 32-bit value, so its bytes lie blue,
    // green, red, alpha.
    put_le(p, 0xff0000, 4); /* red mask */
    put_le(p, 0xff00, 4);
    put_le(p, 0xff, 4);
    put_le(p, 0xff000000u, 4);
    // 52 bytes, which with the 40 common ones and 16 of masks complete the 108.
    for (int i = 0; i < 13; ++i) put_le(p, 0, 4);  // colour space, end points, gamma
  }
  return static_cast<size_t>(p - out);
}

}  // namespace

bool write_photo_bmp(Sink &sink, const uint8_t *pixels, size_t stride, int width, int height,
                     int channels, const char **why) {
  const char *unused;
  if (why == nullptr) why = &unused;
  if (pixels == nullptr || (channels != 1 && channels != 3 && channels != 4) ||
      (width > 0 && stride < static_cast<size_t>(width) * static_cast<size_t>(channels))) {
    *why = "invalid image";
    return false;
  }
  if (!stb_can_write(width, height, channels)) {
    *why = "image too large for BMP";
    return false;
  }
  const bool alpha = channels == 4;
  const size_t pixel = alpha ? 4 : 3;
  // BMP rows end on a 4-byte boundary: 5 RGB pixels take 15 bytes, padded to 16.
  const size_t row_bytes = (static_cast<size_t>(width) * pixel + 3) & ~size_t{3};
  // Zeroed because the loops below never write the padding bytes, which go out with each row.
  std::unique_ptr<uint8_t, Free> row(static_cast<uint8_t *>(calloc(row_bytes, 1)));
  if (!row) {
    *why = "out of memory";
    return false;
  }
  BufferedSink out(sink);
  uint8_t head[14 + 108];
  bool ok = out.write(head, headers(head, width, height, alpha, row_bytes));
  // Last row first, to match the positive height in the header; a failed write ends the loop.
  for (int y = height - 1; ok && y >= 0; --y) {
    const uint8_t *src = pixels + static_cast<size_t>(y) * stride;
    uint8_t *dst = row.get();
    // Grey goes out as 24-bit pixels with three equal bytes, so no palette is needed.
    if (channels == 1) {
      for (int x = 0; x < width; ++x, dst += 3) dst[0] = dst[1] = dst[2] = src[x];
    } else {
      for (int x = 0; x < width; ++x, src += channels, dst += pixel) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        if (alpha) dst[3] = src[3];
      }
    }
    ok = out.write(row.get(), row_bytes);
  }
  // Rows may still sit in the buffer, so success waits for the flush.
  if (ok && out.flush()) return true;
  *why = "write failed";
  return false;
}
