// SPDX-License-Identifier: MIT
// png_chunks.h: the metadata blocks among a PNG's chunks, and the bounded
// inflation they need; no I/O, no libheif.
#ifndef VARDEL_META_PNG_CHUNKS_H
#define VARDEL_META_PNG_CHUNKS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "meta/metadata.h"

// The most bytes one compressed PNG block may inflate to; a larger block is
// dropped, so a small file cannot claim a large allocation.
constexpr size_t kMaxInflatedBlock = size_t{16} << 20;  // 16 MiB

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

#endif  // VARDEL_META_PNG_CHUNKS_H
