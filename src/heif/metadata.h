// SPDX-License-Identifier: MIT
// metadata.h: the metadata blocks of a HEIF image handle, out and in.
#ifndef VARDEL_HEIF_METADATA_H
#define VARDEL_HEIF_METADATA_H

#include <libheif/heif.h>

#include <cstdint>
#include <vector>

#include "meta/metadata.h"

constexpr unsigned kKeepExif = 1u;  // VARDEL_KEEP_EXIF
constexpr unsigned kKeepXmp = 2u;   // VARDEL_KEEP_XMP
constexpr unsigned kKeepIcc = 4u;   // VARDEL_KEEP_ICC
constexpr unsigned kKeepAll = kKeepExif | kKeepXmp | kKeepIcc;

// The blocks of 'handle' that 'keep' asks for, ready for a JPEG or PNG: the
// first Exif block's TIFF data with its Orientation made 1 (libheif has
// turned the pixels already), the first XMP packet likewise, and the ICC
// profile as stored or made from an nclx description (none for sRGB-like or
// unspecified colour).  What libheif will not give is left out.
Metadata take_metadata(heif_image_handle *handle, unsigned keep);

// The TIFF data of the first Exif block of 'handle', as stored; empty when
// there is none or libheif will not give it.
std::vector<uint8_t> exif_tiff_of(heif_image_handle *handle);

// Attaches 'tiff' to 'primary' as an Exif item; silent and best-effort.
void attach_exif(heif_context *ctx, heif_image_handle *primary, const std::vector<uint8_t> &tiff);

#endif  // VARDEL_HEIF_METADATA_H
