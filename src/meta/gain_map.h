// SPDX-License-Identifier: MIT
// gain_map.h: an HDR gain map carried into a JPEG as Ultra HDR: the gain
// map's parameters (hdrgm), Apple's headroom and map re-encoded to them, the
// two XMP packets, and the MPF index that says where the gain map lies.
#ifndef VARDEL_META_GAIN_MAP_H
#define VARDEL_META_GAIN_MAP_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The hdrgm namespace's parameters of a gain map, as XML text for its XMP:
// attributes (' hdrgm:GainMapMax="2.5"') and elements.
struct GainMapXmp {
  std::string attributes;
  std::string elements;
  bool empty() const { return attributes.empty() && elements.empty(); }
};

// Apple's headroom (the brightest HDR white over SDR white, 1 or more) from
// the HDR tags 33 and 48 of the Apple maker note in 'tiff' (EXIF TIFF data),
// by Apple's published relation; 0 when the maker note is not Apple's or
// holds neither tag.
double apple_headroom(const std::vector<uint8_t> &tiff);

// Apple's map gives the gain 1 + (headroom - 1) * g, g the map's value made
// linear through the Rec. 709 transfer function; Ultra HDR's gives
// exp2(log2(headroom) * r), r the map's value (gamma 1, no offsets).  The
// table takes an Apple map byte to the Ultra HDR byte of the same gain.
void apple_to_ultrahdr_table(double headroom, uint8_t table[256]);

// The parameters of a map re-encoded by that table.
GainMapXmp apple_gain_map_xmp(double headroom);

// The hdrgm parameters that an XMP packet states (by the prefix it binds to
// the namespace), as they stand, under the hdrgm prefix; empty when none.
GainMapXmp gain_map_xmp_of(const std::vector<uint8_t> &xmp);

// The gain map's headroom in 'params' (2 to the power HDRCapacityMax), or
// 0 when it does not state one.
double gain_map_headroom(const GainMapXmp &params);

// The gain map JPEG's XMP packet: hdrgm:Version and the parameters.
std::vector<uint8_t> gain_map_packet(const GainMapXmp &params);

// The primary JPEG's XMP with the Ultra HDR description added (hdrgm:Version
// and a Container:Directory of the primary and a gain map of
// 'gain_map_length' bytes), as a description of its own inside the
// packet's rdf:RDF; a packet made for it when 'xmp' is empty or has no
// rdf:RDF to put it in.
void add_ultrahdr_description(std::vector<uint8_t> *xmp, size_t gain_map_length);

// The payload of the MPF APP2 segment ("MPF\0" on) of a primary JPEG
// followed by one gain map JPEG, its sizes and offset still 0:
// patch_mpf() fills them in once both JPEGs are made.
std::vector<uint8_t> mpf_payload();

// Fills in the MPF index of 'primary' (a whole JPEG holding mpf_payload()
// in its APP2 segment) for a gain map JPEG of 'gain_map_size' bytes right
// after it; false when the segment is not there or a size does not fit.
bool patch_mpf(std::vector<uint8_t> *primary, size_t gain_map_size);

#endif  // VARDEL_META_GAIN_MAP_H
