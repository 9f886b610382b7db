// SPDX-License-Identifier: MIT
// jpegs.cpp: JPEGs with EXIF and other APP segments, for the JPEG EXIF reader and the image source.
#include "seeds.h"

namespace seeds {

void write_jpegs() {
  // All jpeg_exif seeds share this picture, so they differ only in their segments or where they
  // are cut.
  const Bytes base = jpeg(16, 16, 3);
  const Bytes tiff = camera_block(false, false);
  const Bytes jfif = jpeg_segment(0xE0, lit("JFIF\0\1\1\0\0\1\0\1\0\0"));
  // XMP uses the same APP1 marker as EXIF, so only the identifier string tells them apart.
  const Bytes xmp = jpeg_segment(0xE1, lit("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>"));
  save("jpeg_exif", "exif_first.jpg", jpeg_with({exif_app1(tiff)}, base));
  save("jpeg_exif", "jfif_xmp_exif.jpg", jpeg_with({jfif, xmp, exif_app1(camera_block(true, true))}, base));
  // The two blocks differ in byte order, which shows which one a reader picked.
  save("jpeg_exif", "two_exif.jpg", jpeg_with({exif_app1(tiff), exif_app1(camera_block(true, false))}, base));
  save("jpeg_exif", "exif_bad_id.jpg",
       jpeg_with({jpeg_segment(0xE1, cat({lit("Exif\0X"), tiff})), exif_app1(tiff)}, base));
  save("jpeg_exif", "exif_len_8.jpg", jpeg_with({jpeg_segment(0xE1, lit("Exif\0\0"))}, base));
  // JPEG allows extra FF fill bytes before a marker.
  save("jpeg_exif", "fill_bytes.jpg", jpeg_with({Bytes{0xFF}, exif_app1(tiff)}, base));
  Bytes past_end = jpeg_with({exif_app1(tiff)}, base);
  // The cut leaves the EXIF segment's declared length reaching beyond the 40 bytes kept.
  past_end.resize(40);
  save("jpeg_exif", "length_past_end.jpg", past_end);
  save("jpeg_exif", "plain.jpg", base);

  save("image_source", "exif.jpg", jpeg_with({jfif, exif_app1(tiff)}, jpeg(24, 16, 3)));
  save("image_source", "grey.jpg", jpeg(16, 8, 1));
  save("image_source", "thumb_size.jpg", jpeg(160, 160, 3));
}

}  // namespace seeds
