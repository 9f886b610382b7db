// SPDX-License-Identifier: MIT
// exif_names.h: the EXIF tag names of the full EXIF report, and how each
// tag's value is shown where its TIFF type alone does not say.
#ifndef VARDEL_META_EXIF_NAMES_H
#define VARDEL_META_EXIF_NAMES_H

#include <cstddef>
#include <cstdint>

enum class ExifConv : uint8_t {
  kByType,        // numbers as numbers (a list as one string), text as text
  kTrimmedText,   // text without trailing white space, which pads unknown fields
  kCopyright,     // photographer NUL editor, shown as two lines
  kSkip,          // binary data: not shown
  kVersion,       // UNDEFINED bytes that spell a version ("0232")
  kByteList,      // UNDEFINED bytes as numbers ("1 2 3 0")
  kUndefNumber,   // one UNDEFINED byte as a number
  kExifText,      // 8 bytes naming a character code, then the text
  kUcs2,          // UTF-16LE text in BYTEs
  kShutterApex,   // an APEX time value shown as seconds, 2^-v
  kApertureApex,  // an APEX aperture value shown as an f-number, 2^(v/2)
  kDegrees,       // degrees, minutes, seconds shown as decimal degrees
  kTimeStamp,     // hours, minutes, seconds shown as "hh:mm:ss.s"
};

struct ExifName {
  uint16_t tag;
  const char *name;
  ExifConv conv;
};

// Sorted by tag.  IFD0, the Exif IFD and the Interop IFD share one numbering;
// the GPS IFD has its own.
extern const ExifName kMainTags[];
extern const size_t kMainTagsCount;
extern const ExifName kGpsTags[];
extern const size_t kGpsTagsCount;

#endif  // VARDEL_META_EXIF_NAMES_H
