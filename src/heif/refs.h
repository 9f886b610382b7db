// SPDX-License-Identifier: MIT
// refs.h: a bounded check of a HEIF file's item references, made
// before libheif sees the file.
#ifndef VARDEL_HEIF_REFS_H_
#define VARDEL_HEIF_REFS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

// Walks the top-level boxes of 'data' (n bytes: the whole file, or at
// least everything up to the end of its top-level 'meta' box) and looks at
// the 'dimg' references of every 'iden' and 'iovl' item.  libheif 1.15.1
// aborts the process while decoding such an item when one of its
// references names an item that does not exist or that libheif does not
// take for an image (any type but hvc1, av01, grid, iden and iovl).
//
// Returns false when it finds such a reference and writes a short reason
// into 'why' (cut to why_size - 1 bytes), e.g. "derived image item 3
// references missing item 7".  Returns true otherwise, including for
// files it cannot make sense of: those are left to libheif, whose own
// errors are clean.  Reads only the n bytes given; never allocates more
// than a few bytes per item actually present in the data.
bool check_item_references(const uint8_t *data, size_t n, char *why, size_t why_size);

// The items of 'data' (as above) that are coded pictures, whose every item
// entry is of type hvc1 or av01, sorted: a decoder writes every pixel of
// such an image, where a derived one (grid, iovl, iden) may leave some
// unwritten.  Empty when the file cannot be made sense of.
std::vector<uint32_t> coded_item_ids(const uint8_t *data, size_t n);

// The frames of the image sequence in 'moov' (a whole 'moov' box, header
// included): the most samples that one picture or video track's 'stsz'
// states, or 0 when it holds no such track.
uint32_t sequence_frames(const uint8_t *moov, size_t n);
// sequence_frames() of the first top-level 'moov' box of a whole file.
uint32_t file_sequence_frames(const uint8_t *data, size_t n);

#endif  // VARDEL_HEIF_REFS_H_
