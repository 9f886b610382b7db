// SPDX-License-Identifier: MIT
// orientation.h: the TIFF data of a HEIF Exif item, and the orientation
// inside EXIF and XMP; no I/O, no libheif.
#ifndef VARDEL_META_ORIENTATION_H
#define VARDEL_META_ORIENTATION_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "meta/metadata.h"

// The TIFF data of a HEIF Exif item: the item's 4-byte big-endian offset is
// skipped, and an "Exif\0\0" where it points as well.  False when the
// offset leads past the end or no TIFF byte-order mark follows.
bool exif_block_to_tiff(const uint8_t *heif_exif_block, size_t n, std::vector<uint8_t> *tiff);

// IFD0's Orientation (a SHORT or LONG) of the TIFF data 'tiff', which
// starts at its byte-order mark: 1..8, or 0 when absent, out of range or
// unreadable (a value stored inside the header or IFD0 counts as that).
int exif_orientation(const std::vector<uint8_t> &tiff);
inline int jpeg_exif_orientation(const Metadata &m) { return exif_orientation(m.exif); }

// Rewrites in place every readable Orientation entry of IFD0 to 'value'
// (1..8), keeping its type.  No tag is added: false, leaving 'tiff' as it
// was, when IFD0 has no readable Orientation, 'value' is out of range or
// the rewritten data would not read back as 'value'.
bool set_exif_orientation(std::vector<uint8_t> &tiff, int value);

// Makes every tiff:Orientation of the packet 1, as an attribute
// (tiff:Orientation="6") or an element (<tiff:Orientation>6</...>), by
// rewriting its one digit in place; any other value form is left alone.
void set_xmp_orientation_one(std::vector<uint8_t> &xmp);

#endif  // VARDEL_META_ORIENTATION_H
