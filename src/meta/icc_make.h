// SPDX-License-Identifier: MIT
// icc_make.h: an ICC profile made for an nclx colour description.
#ifndef VARDEL_META_ICC_MAKE_H
#define VARDEL_META_ICC_MAKE_H

#include <cstdint>
#include <vector>

// An RGB ICC profile (version 4, described by its primaries' name, e.g.
// "Display P3" or "BT.2020") for an nclx colour description.  False, with
// 'icc' untouched, when no profile is needed (BT.709 or unspecified
// primaries with an sRGB-like curve) or when the pair has no profile here:
// primaries other than 4-7, 9, 11, 12 and 22, and transfers other than the
// sRGB, BT.709, linear and pure gamma curves.  PQ and HLG get none: their
// code values are written unmapped, and a profile with a tone curve would
// claim an SDR rendering that the pixels do not have.
bool icc_from_nclx(int colour_primaries, int transfer_characteristics, std::vector<uint8_t> *icc);

#endif  // VARDEL_META_ICC_MAKE_H
