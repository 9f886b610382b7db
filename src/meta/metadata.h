// SPDX-License-Identifier: MIT
// metadata.h: the metadata blocks a photo carries from one container into another.
#ifndef VARDEL_META_METADATA_H
#define VARDEL_META_METADATA_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Each block as it travels between containers; empty means absent.
struct Metadata {
  std::vector<uint8_t> exif;  // TIFF data from its byte-order mark on ("II*\0" or "MM\0*")
  std::vector<uint8_t> xmp;   // the XMP packet, UTF-8, no terminator
  std::vector<uint8_t> icc;   // an ICC profile, whole
  // More APPn segments (marker, payload), after the others; JPEG only.
  std::vector<std::pair<int, std::vector<uint8_t>>> segments;
  // Keyword and UTF-8 text of iTXt chunks; PNG only.
  std::vector<std::pair<std::string, std::string>> texts;
};

#endif  // VARDEL_META_METADATA_H
