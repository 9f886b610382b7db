// SPDX-License-Identifier: MIT
// exif_parse.h: EXIF bytes to the EXIF JSON report; no I/O, no libheif.
#ifndef VARDEL_META_EXIF_PARSE_H
#define VARDEL_META_EXIF_PARSE_H

#include <cstdint>

// Writes the EXIF JSON report of the TIFF structure found in 'exif_block'
// into 'out' (bounded by 'out_size'), or the no-EXIF report.  1 when a TIFF
// header with a readable IFD0 was found, else 0.
int parse_exif_to_json(const uint8_t *exif_block, uint64_t exif_size, char *out, uint64_t out_size);

#endif  // VARDEL_META_EXIF_PARSE_H
