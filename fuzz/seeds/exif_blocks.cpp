// SPDX-License-Identifier: MIT
// exif_blocks.cpp: crafted EXIF (TIFF) blocks, the EXIF parser's seeds.
#include "seeds.h"

namespace seeds {

// Kept outside the unnamed namespace because the HEIC and JPEG seed writers build their EXIF from
// it too. Only the byte order and the ISO field's type vary; the other fields keep the
// CameraFields defaults.
Bytes camera_block(bool be, bool iso_as_long) {
  tk::CameraFields fields;
  fields.iso_as_long = iso_as_long;
  return tk::camera_tiff(be, fields);
}

namespace {

using tk::ascii_entry;
using tk::field_entry;
using tk::long_entry;
using tk::rational_entry;
using tk::short_entry;

// A laid-out block: little-endian (le) or big-endian (be).
Bytes le(const std::vector<tk::TiffEntry> &ifd0, const std::vector<tk::TiffEntry> &exif = {}) {
  return tk::TiffWriter(false).layout(ifd0, exif).bytes();
}
Bytes be(const std::vector<tk::TiffEntry> &ifd0, const std::vector<tk::TiffEntry> &exif = {}) {
  return tk::TiffWriter(true).layout(ifd0, exif).bytes();
}

}  // namespace

// Also used as HEIC Exif items and JPEG APP1 payloads.
std::vector<std::pair<std::string, Bytes>> exif_blocks() {
  // A HEIF Exif item starts with a four-byte big-endian offset, counted from the end of that field
  // to the TIFF header. Zero means the header follows at once; the 6 in offset_and_marker skips
  // the six-byte marker first.
  const Bytes zero4 = {0, 0, 0, 0};
  const Bytes marker = lit("Exif\0\0");
  // Each name becomes a file name under exif_parse, so names must stay unique. The large numbers
  // aim at 32-bit wraparound: offset 0xfffffff0 plus 20 bytes wraps to 4, and 0x20000000 rationals
  // of 8 bytes each make exactly 2^32, which wraps to 0. Orientations 0 and 9 sit just outside the
  // valid 1 to 8, and two_makes repeats one tag with different values.
  std::vector<std::pair<std::string, Bytes>> blocks = {
      {"le_camera", camera_block(false, false)},
      {"be_camera_iso_long", camera_block(true, true)},
      {"le_iso_long", camera_block(false, true)},
      {"heif_offset_be", cat({zero4, camera_block(true, false)})},
      {"jpeg_marker_le", cat({marker, camera_block(false, false)})},
      {"offset_and_marker", cat({Bytes{0, 0, 0, 6}, marker, camera_block(true, false)})},
      {"empty_ifd0", le({})},
      {"make_127_no_nul", le({ascii_entry(271, std::string(127, 'M'), false)})},
      {"make_128", be({ascii_entry(271, std::string(127, 'M'))})},
      {"utf8_and_controls", le({ascii_entry(272, "Caf\xc3\xa9\x01\x1f\x7f!")})},
      {"datetime_64", le({ascii_entry(306, std::string(63, '9'))})},
      {"zero_denominators", be({}, {rational_entry(33434, 1, 0), rational_entry(33437, 5, 0),
                                    rational_entry(37386, 0, 0)})},
      {"orientation_0_and_9", le({short_entry(274, 0), short_entry(274, 9)})},
      {"two_makes", le({ascii_entry(271, "First"), ascii_entry(271, std::string(127, 'X'))})},
      {"offsets_near_2_32",
       le({field_entry(271, 2, 20, 0xfffffff0u), field_entry(272, 2, 0xffffffffu, 0xfffffffcu),
           field_entry(34665, 4, 1, 0xfffffffeu)})},
      {"counts_near_2_32",
       be({field_entry(305, 2, 0xfffffffeu, 8)}, {field_entry(33434, 5, 0x20000000u, 8)})},
      {"ifd0_offset_past_end", tk::TiffWriter(false).text("II").u16(42).u32(0xfffffffau).bytes()},
      {"header_at_end", tk::TiffWriter(true).text(std::string(24, '\xAB')).header(8).bytes()},
      {"sub_ifd_zero", le({long_entry(34665, 0)})},
      {"gps_and_ifd1_only", le({long_entry(34853, 26)})},
  };
  return blocks;
}

}  // namespace seeds
