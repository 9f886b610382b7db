// photo_meta.h: the EXIF, XMP and ICC blocks of JPEG, PNG and HEIF bytes, and
// the orientation inside them; no I/O, no libheif.
#ifndef VARDEL_PHOTO_META_H
#define VARDEL_PHOTO_META_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "metadata.h"

// The most bytes one compressed PNG block may inflate to; a larger block is
// dropped, so a small file cannot claim a large allocation.
constexpr size_t kMaxInflatedBlock = size_t{16} << 20;  // 16 MiB

// The blocks among the header segments of the JPEG image in 'data' (from
// SOI up to SOS or EOI): the first APP1 "Exif\0\0" segment's TIFF data, the
// first APP1 XMP packet (extended XMP segments are not joined) and the
// APP2 ICC_PROFILE chunks joined in sequence order.  A chunk set with a
// missing, repeated or out-of-range sequence number or disagreeing counts
// gives no ICC; the other blocks stay.  A segment that runs past the end
// or a byte that is no marker ends the walk, keeping what was found before.
// False, with 'out' emptied, only when 'data' does not start with SOI.
bool read_jpeg_metadata(const uint8_t *data, size_t n, Metadata *out);

// The blocks among the chunks of the PNG image in 'data', up to IEND: the
// first eXIf chunk (a leading "Exif\0\0" is dropped), the first readable
// iTXt chunk keyed "XML:com.adobe.xmp" (inflated when its flag says so) and
// the first
// iCCP chunk's inflated profile.  A chunk whose CRC is wrong or that
// cannot be read (a stream that does not inflate within kMaxInflatedBlock)
// gives nothing and the walk goes on; a chunk length above 2^31 - 1 or past
// the end ends it.  False, with 'out' emptied, only when the signature is
// missing.
bool read_png_metadata(const uint8_t *data, size_t n, Metadata *out);

// Inflates the zlib stream in 'data' into 'out' when it ends within 'n'
// bytes and inflates to at most 'limit' bytes; else false and 'out' empty.
bool inflate_bounded(const uint8_t *data, size_t n, size_t limit, std::vector<uint8_t> *out);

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

// An RGB ICC profile (version 4, described by its primaries' name, e.g.
// "Display P3" or "BT.2020") for an nclx colour description.  False, with
// 'icc' untouched, when no profile is needed (BT.709 or unspecified
// primaries with an sRGB-like curve) or when the pair has no profile here:
// primaries other than 4-7, 9, 11, 12 and 22, and transfers other than the
// sRGB, BT.709, linear and pure gamma curves.  PQ and HLG get none: their
// code values are written unmapped, and a profile with a tone curve would
// claim an SDR rendering that the pixels do not have.
bool icc_from_nclx(int colour_primaries, int transfer_characteristics, std::vector<uint8_t> *icc);

#endif  // VARDEL_PHOTO_META_H
