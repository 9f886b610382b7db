// exif_blocks.cpp: crafted EXIF (TIFF) blocks, the EXIF parser's seeds.
#include "seeds.h"

namespace seeds {

Bytes camera_block(bool be, bool iso_as_long) {
  tk::CameraFields fields;
  fields.iso_as_long = iso_as_long;
  return tk::camera_tiff(be, fields);
}

// Also used as HEIC Exif items and JPEG APP1 payloads.
std::vector<std::pair<std::string, Bytes>> exif_blocks() {
  const tk::TiffLayout le(false), be(true);
  const Bytes zero4 = {0, 0, 0, 0};
  const Bytes marker = lit("Exif\0\0");
  std::vector<std::pair<std::string, Bytes>> blocks = {
      {"le_camera", camera_block(false, false)},
      {"be_camera_iso_long", camera_block(true, true)},
      {"le_iso_long", camera_block(false, true)},
      {"heif_offset_be", cat({zero4, camera_block(true, false)})},
      {"jpeg_marker_le", cat({marker, camera_block(false, false)})},
      {"offset_and_marker", cat({Bytes{0, 0, 0, 6}, marker, camera_block(true, false)})},
      {"empty_ifd0", le.build({}, {})},
      {"make_127_no_nul", le.build({le.ascii(271, std::string(127, 'M'), false)}, {})},
      {"make_128", be.build({be.ascii(271, std::string(127, 'M'))}, {})},
      {"utf8_and_controls", le.build({le.ascii(272, "Caf\xc3\xa9\x01\x1f\x7f!")}, {})},
      {"datetime_64", le.build({le.ascii(306, std::string(63, '9'))}, {})},
      {"zero_denominators", be.build({}, {be.rat(33434, 1, 0), be.rat(33437, 5, 0), be.rat(37386, 0, 0)})},
      {"orientation_0_and_9", le.build({le.short_(274, 0), le.short_(274, 9)}, {})},
      {"two_makes", le.build({le.ascii(271, "First"), le.ascii(271, std::string(127, 'X'))}, {})},
      {"offsets_near_2_32",
       le.build({le.raw(271, 2, 20, 0xfffffff0u), le.raw(272, 2, 0xffffffffu, 0xfffffffcu),
                 le.raw(34665, 4, 1, 0xfffffffeu)},
                {})},
      {"counts_near_2_32",
       be.build({be.raw(305, 2, 0xfffffffeu, 8)}, {be.raw(33434, 5, 0x20000000u, 8)})},
      {"ifd0_offset_past_end", cat({text("II"), le.u16(42), le.u32(0xfffffffau)})},
      {"header_at_end", cat({Bytes(24, 0xAB), text("MM"), be.u16(42), be.u32(8)})},
      {"sub_ifd_zero", le.build({le.long_(34665, 0)}, {})},
      {"gps_and_ifd1_only", le.build({le.long_(34853, 26)}, {})},
  };
  return blocks;
}

}  // namespace seeds
