// SPDX-License-Identifier: MIT
// writer_sets.cpp: which encoder writes which format for each family.
#include "codec/stb.h"
#include "codec/writers.h"

namespace {

// Two adapters give different encoders the one signature that WriterSet::encode asks for, and each
// constant table pairs an adapter with the row copies it needs, so choosing a table chooses both
// together.
bool stb_set_encode(Sink &sink, Format format, const Rows &rows, const Metadata &, int quality,
                    int, const char **) {
  // The stride is not passed on, so rows must arrive packed, hence RowCopy::always in kStbWriters.
  // Format::raw has no case in encode_with_escape and yields false.
  return stb_encode(sink, format, rows.width, rows.height, rows.channels, rows.pixels, quality);
}

bool photo_set_encode(Sink &sink, Format format, const Rows &rows, const Metadata &meta,
                      int quality, int png_level, const char **why) {
  switch (format) {
    case Format::jpeg:
      // No bit depth goes along: the samples are read as 8-bit.
      return write_photo_jpeg(sink, static_cast<const uint8_t *>(rows.pixels), rows.stride,
                              rows.width, rows.height, rows.channels, quality, meta, why);
    case Format::png:
      return write_photo_png(sink, rows.pixels, rows.stride, rows.width, rows.height, rows.channels,
                             rows.bit_depth, meta, why, rows.source_bits, png_level);
    case Format::bmp:
      // BMP carries no metadata.
      return write_photo_bmp(sink, static_cast<const uint8_t *>(rows.pixels), rows.stride,
                             rows.width, rows.height, rows.channels, why);
    case Format::raw:
      return write_raw_rows(sink, rows, why);
  }
  // A value outside the cases fails with '*why' untouched.
  return false;
}

}  // namespace

const WriterSet kStbWriters = {
    {RowCopy::always, RowCopy::always, RowCopy::always, RowCopy::always}, stb_set_encode};
const WriterSet kPhotoWriters = {
    {RowCopy::none, RowCopy::none, RowCopy::none, RowCopy::none}, photo_set_encode};
