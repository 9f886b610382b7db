// SPDX-License-Identifier: MIT
// exif_all.h: TIFF data to the full EXIF report; no I/O, no libheif.
#ifndef VARDEL_META_EXIF_ALL_H
#define VARDEL_META_EXIF_ALL_H

#include <cstddef>
#include <cstdint>
#include <string>

// The full EXIF report of 'n' bytes of TIFF data (from the byte-order mark
// on): one JSON object holding every named field of IFD0, the Exif IFD, the
// GPS IFD and the Interop IFD, in that order, under its common tag name.
// Numbers are JSON numbers and a list of them one string of numbers parted
// by spaces; rationals are decimals of 10 significant digits ("undef" for
// 0/0, "inf" for n/0); GPSLatitude, GPSLongitude and GPSAltitude are signed
// decimals (south, west, below sea level negative), with GPSPosition and
// GPSDateTime made from them.  A name seen twice keeps its first value;
// binary data (maker notes, embedded blocks) is not shown.  "{}" when the
// data holds no readable IFD0.
std::string exif_all_json(const uint8_t *tiff, size_t n);

#endif  // VARDEL_META_EXIF_ALL_H
