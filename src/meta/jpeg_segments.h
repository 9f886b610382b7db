// SPDX-License-Identifier: MIT
// jpeg_segments.h: the one walk over a JPEG image's header segments, and
// the metadata blocks found with it; no I/O, no libheif.
#ifndef VARDEL_META_JPEG_SEGMENTS_H
#define VARDEL_META_JPEG_SEGMENTS_H

#include <cstddef>
#include <cstdint>

#include "meta/metadata.h"

// How the markers between segments are read.
enum class SegmentRules {
  // vardel_from_image's EXIF step: at least 32 bytes; every marker, fill
  // bytes and RSTn among them, is taken with a length, as it always was.
  carrier,
  // The photo family: fill bytes are skipped, and TEM, RSTn and a repeated
  // SOI stand alone, without a length.
  photo,
};

// Calls visit(marker, payload, payload_size) for each segment from SOI up
// to SOS or EOI, the payload being what follows the 2-byte length, until
// visit answers false.  A segment that runs past the end, or a byte that is
// no marker, ends the walk; so, under the carrier rules, does a segment
// after which no further header fits.  Under the photo rules a segment
// whose length is below 2 ends it too; the carrier rules pass over such a
// segment without a visit.  Each step moves forward and reads only below
// 'n'.  False when 'data' does not start with SOI (or, for the carrier
// rules, holds fewer than 32 bytes).
template <typename Visit>
bool walk_jpeg_header(const uint8_t *data, size_t n, SegmentRules rules, Visit visit) {
  const bool carrier = rules == SegmentRules::carrier;
  if (n < (carrier ? 32u : 2u) || data[0] != 0xFF || data[1] != 0xD8) return false;
  size_t p = 2;
  while (p + 2 <= n && data[p] == 0xFF) {
    const uint8_t marker = data[p + 1];
    if (!carrier && marker == 0xFF) {  // a fill byte before the marker
      ++p;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) break;  // EOI, SOS: the header is over
    if (!carrier && (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8))) {
      p += 2;
      continue;
    }
    if (p + 4 > n) break;
    const size_t length = (size_t{data[p + 2]} << 8) | data[p + 3];
    if (length > n - p - 2 || (!carrier && length < 2)) break;
    if (length >= 2 && !visit(marker, data + p + 4, length - 2)) break;
    p += 2 + length;
    if (carrier && p + 4 >= n) break;
  }
  return true;
}

// The first EXIF APP1 segment among the header segments of a JPEG image of
// 'n' bytes, under the carrier rules: on success the TIFF data's offset and
// length (the segment's length less 8).
bool find_jpeg_exif(const uint8_t *data, size_t n, size_t *tiff_offset, size_t *tiff_length);

// The blocks among the header segments of the JPEG image in 'data', under
// the photo rules: the first APP1 "Exif\0\0" segment's TIFF data, the first
// APP1 XMP packet (extended XMP segments are not joined) and the APP2
// ICC_PROFILE chunks joined in sequence order.  A chunk set with a missing,
// repeated or out-of-range sequence number or disagreeing counts gives no
// ICC; the other blocks stay.  A segment that runs past the end or a byte
// that is no marker ends the walk, keeping what was found before.  False,
// with 'out' emptied, only when 'data' does not start with SOI.
bool read_jpeg_metadata(const uint8_t *data, size_t n, Metadata *out);

#endif  // VARDEL_META_JPEG_SEGMENTS_H
