// SPDX-License-Identifier: MIT
// photo_meta.cpp: JPEG and PNG files carrying EXIF, XMP and ICC blocks, and orientation in TIFF and XMP.
#include <zlib.h>

#include "seeds.h"

namespace seeds {
namespace {

// Wraps metadata blocks in their container formats and saves the results as seeds. One TIFF block,
// one XMP packet and one made-up ICC profile are built first, then framed as JPEG segments or PNG
// chunks and spliced into small base images. The orientation seeds store the TIFF and XMP blocks
// bare, without an image around them.
Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

Bytes deflated(const Bytes &raw) {
  uLongf size = compressBound(raw.size());
  Bytes out(size);
  // compress() lowers size from the worst-case bound to the real length, which the resize below
  // relies on; a failure gives empty bytes.
  if (compress(out.data(), &size, raw.data(), raw.size()) != Z_OK) return {};
  out.resize(size);
  return out;
}

// Length, type, data, CRC of type and data.
Bytes png_chunk(const char *type, const Bytes &data) {
  const Bytes td = cat({Bytes(type, type + 4), data});
  return cat({be32(uint32_t(data.size())), td, be32(uint32_t(crc32(0, td.data(), uInt(td.size()))))});
}

// A PNG with 'chunks' spliced in right after its IHDR chunk (8 + 25 bytes).
Bytes png_with(const std::vector<Bytes> &chunks, const Bytes &base) {
  // Needs a base of at least 33 bytes; the chunks land before IDAT, where PNG requires iCCP to be.
  Bytes out(base.begin(), base.begin() + 33);
  for (const Bytes &c : chunks) out = cat({out, c});
  return cat({out, Bytes(base.begin() + 33, base.end())});
}

}  // namespace

void write_photo_meta() {
  const Bytes tiff = camera_block(true, false);
  const Bytes packet = text("<x:xmpmeta><rdf:Description tiff:Orientation=\"6\"/></x:xmpmeta>");
  Bytes icc(600);
  for (size_t i = 0; i < icc.size(); ++i) icc[i] = uint8_t(i * 13);
  const Bytes half1(icc.begin(), icc.begin() + 300), half2(icc.begin() + 300, icc.end());
  auto icc_app2 = [](uint8_t seq, uint8_t count, const Bytes &part) {
    return jpeg_segment(0xE2, cat({lit("ICC_PROFILE\0"), Bytes{seq, count}, part}));
  };
  const Bytes xmp_app1 = jpeg_segment(0xE1, cat({lit("http://ns.adobe.com/xap/1.0/\0"), packet}));
  const Bytes jpg = jpeg(8, 8, 3);
  // The ICC parts are stored 2 before 1, so only a reader that sorts by sequence number rebuilds
  // the profile.
  save("photo_meta", "all.jpg", jpeg_with({exif_app1(tiff), xmp_app1, icc_app2(2, 2, half2), icc_app2(1, 2, half1)}, jpg));
  // The third part claims number 3 of a count of 2.
  save("photo_meta", "icc_3_of_2.jpg",
       jpeg_with({icc_app2(1, 2, half1), icc_app2(2, 2, half2), icc_app2(3, 2, half1)}, jpg));

  const Bytes base = png(4, 4, 3);
  const Bytes itxt_head = lit("XML:com.adobe.xmp\0");
  // In iTXt, Bytes{1, 0} marks zlib-compressed text, and the two NULs end an empty language tag
  // and an empty translated keyword.
  save("photo_meta", "all.png",
       png_with({png_chunk("iCCP", cat({lit("icc\0\0"), deflated(icc)})), png_chunk("eXIf", tiff),
                 png_chunk("iTXt", cat({itxt_head, Bytes{1, 0}, lit("\0\0"), deflated(packet)}))},
                base));
  save("photo_meta", "plain_xmp.png",
       png_with({png_chunk("iTXt", cat({itxt_head, Bytes{0, 0}, lit("en\0\0"), packet}))}, base));
  // 17 MiB of zeros deflate to roughly a thousandth of that, so a small file expands hugely.
  save("photo_meta", "bomb.png",
       png_with({png_chunk("iCCP", cat({lit("icc\0\0"), deflated(Bytes(size_t{17} << 20, 0))}))}, base));

  save("orientation", "le_camera", camera_block(false, false));
  save("orientation", "be_camera", camera_block(true, false));
  // The big-endian 6 is the length of "Exif\0\0", so the TIFF data starts at byte 4 + 6 = 10.
  save("orientation", "heif_item", cat({Bytes{0, 0, 0, 6}, lit("Exif\0\0"), tiff}));
  save("orientation", "xmp", packet);
  save("orientation", "xmp_element", text("<tiff:Orientation> 8 </tiff:Orientation>"));
}


}  // namespace seeds
