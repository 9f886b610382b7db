// SPDX-License-Identifier: MIT
// exif_fit.h: EXIF made to fit a JPEG segment, and rewritten without some
// of its parts; no I/O, no libheif.
#ifndef VARDEL_META_EXIF_FIT_H
#define VARDEL_META_EXIF_FIT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Parts that a rewrite leaves out, as flags.
constexpr unsigned kDropMakerNote = 1u;  // the Exif IFD's MakerNote entry
constexpr unsigned kDropGps = 2u;        // the GPS IFD and IFD0's pointer to it

// TIFF data rewritten compactly, in its own byte order: IFD0, the Exif IFD,
// the GPS IFD and the Interop IFD with every entry whose value lies inside
// the data, values copied byte for byte, the pointers between them and
// every value offset recomputed.  IFD1 (the thumbnail) is never written.
// False, with 'out' emptied, when 'tiff' has no readable IFD0.
bool rewrite_tiff(const uint8_t *tiff, size_t n, unsigned drop, std::vector<uint8_t> *out);

// What fitting EXIF into a JPEG segment left out.
enum class ExifFit {
  whole,          // it fitted as it was
  no_thumbnail,   // cut before IFD1 and its thumbnail, everything else in place
  no_maker_note,  // rewritten without IFD1 and the maker note
  none,           // even that did not fit: no EXIF
};

// Fits the TIFF data 'tiff' into 'limit' bytes: as it is; else cut before
// IFD1 and the thumbnail when they lie after everything else, so that every
// offset, also those inside the maker note, still holds; else rewritten
// without IFD1 and the maker note (a maker note's inner offsets may count
// from the data's start, so it cannot be moved).  'tiff' is replaced by
// what fits, or emptied.
ExifFit fit_exif(std::vector<uint8_t> *tiff, size_t limit);

// The warning that says what fitting left out, or null for whole.
const char *exif_fit_warning(ExifFit fit);

// Takes the place the photo was taken out of TIFF data, where it lies:
// every pointer to the GPS IFD (in IFD0 or the Exif IFD) is removed, and the GPS
// IFD and its values are overwritten with zeros, so every other byte, the
// thumbnail's and the maker note's too, stays where it was.  True when
// there was a GPS pointer to remove.
bool blank_gps(std::vector<uint8_t> *tiff);

// Takes the exif:GPS* properties out of an XMP packet (as attributes or as
// elements, with the white space before them); every other byte stays.
// True when one was found.
bool strip_xmp_gps(std::vector<uint8_t> *xmp);

// The prefix that the XMP packet 'xmp' binds to the namespace 'uri'
// (xmlns:PREFIX="URI"), or "" when it binds none.
std::string xmp_prefix_of(const std::vector<uint8_t> &xmp, const std::string &uri);

// Takes the properties that describe a gain map or a depth image stored
// beside the picture out of an XMP packet, by the prefixes the packet binds
// to their namespaces: every HDR gain-map (hdrgm) and depth-map (GDepth)
// property with its namespace declaration, and the container's Directory of
// items.  Every other byte stays.  True when it took anything out.
bool strip_xmp_aux(std::vector<uint8_t> *xmp);

#endif  // VARDEL_META_EXIF_FIT_H
