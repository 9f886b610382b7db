// SPDX-License-Identifier: MIT
// tone_map.h: PQ and HLG pictures (BT.2100) made into SDR ones for 8-bit
// outputs.
#ifndef VARDEL_BASE_TONE_MAP_H
#define VARDEL_BASE_TONE_MAP_H

#include <cstdint>

#include "base/memory.h"
#include "base/rows.h"

// nclx transfer characteristics (ITU-T H.273) of the HDR pictures.
constexpr int kTransferPq = 16;
constexpr int kTransferHlg = 18;

// What an SDR rendering is made in: sRGB, or Display P3 for a source of
// wider primaries (Display P3 or BT.2020), which keeps its colours.
enum class SdrSpace { srgb, display_p3 };
SdrSpace sdr_space_for(int colour_primaries);

// The PQ or HLG picture in 'rows' (16-bit big-endian samples of
// rows.source_bits bits, RGB or RGBA, in the primaries 'colour_primaries')
// as 8-bit rows of the same channels in 'space' with the sRGB curve,
// packed; null when the buffer cannot be had.
//
// The method: each sample to display light (PQ's EOTF; HLG's inverse OETF
// and its OOTF for a 1000-nit display, system gamma 1.2); the brightest of
// the three channels through the EETF of ITU-R BT.2390 (a Hermite knee in
// the PQ domain) from a 1000-nit source to a 203-nit target, the three
// scaled alike so that hues stay; HDR reference white (203 nits, ITU-R
// BT.2408) becomes SDR white; the primaries converted in linear light,
// what falls outside clipped; the sRGB curve.  Alpha is carried over.
BufferPtr tone_map_to_sdr(const Rows &rows, int transfer, int colour_primaries, SdrSpace space);

#endif  // VARDEL_BASE_TONE_MAP_H
