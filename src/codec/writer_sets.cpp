// SPDX-License-Identifier: MIT
// writer_sets.cpp: which encoder writes which format for each family.
#include "codec/stb.h"
#include "codec/writers.h"

namespace {

bool stb_set_encode(Sink &sink, Format format, const Rows &rows, const Metadata &, int quality,
                    const char **) {
  return stb_encode(sink, format, rows.width, rows.height, rows.channels, rows.pixels, quality);
}

bool photo_set_encode(Sink &sink, Format format, const Rows &rows, const Metadata &meta,
                      int quality, const char **why) {
  switch (format) {
    case Format::jpeg:
      return write_photo_jpeg(sink, static_cast<const uint8_t *>(rows.pixels), rows.stride,
                              rows.width, rows.height, rows.channels, quality, meta, why);
    case Format::png:
      return write_photo_png(sink, rows.pixels, rows.stride, rows.width, rows.height, rows.channels,
                             rows.bit_depth, meta, why, rows.source_bits);
    case Format::bmp:
      // BMP carries no metadata.
      if (stb_encode(sink, Format::bmp, rows.width, rows.height, rows.channels, rows.pixels, 0))
        return true;
      *why = "image too large for BMP";
      return false;
  }
  return false;
}

}  // namespace

const WriterSet kStbWriters = {{RowCopy::always, RowCopy::always, RowCopy::always}, stb_set_encode};
const WriterSet kPhotoWriters = {{RowCopy::none, RowCopy::none, RowCopy::if_padded},
                                 photo_set_encode};
