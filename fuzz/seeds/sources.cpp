// SPDX-License-Identifier: MIT
// sources.cpp: small PNG, BMP, TGA, GIF, PNM, PIC and HDR files for the image source.
#include <zlib.h>

#include <algorithm>

#include "seeds.h"

namespace seeds {
namespace {

using tk::SourceFormat;

// Writes small images in many raster formats into one corpus, image_source. Plain variants come
// from the shared png() and source() helpers; the builders here assemble by hand the 16-bit,
// paletted, 16-bit-per-pixel and animated ones, byte by byte. Each builder returns a complete file
// or a piece of one, which write_sources() names and saves. Integers go through the little- or
// big-endian helpers, as each format demands.
Bytes le16(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// The CRC covers type and data but not the length, hence the joined buffer.
Bytes png_chunk(const char *type, const Bytes &data) {
  const Bytes td = cat({text(type), data});
  return cat({be32(uint32_t(data.size())), td, be32(uint32_t(crc32(0, td.data(), uInt(td.size()))))});
}

// A PNG of 16 bits a sample (stb_image_write has no such form): 1 to 4
// channels of a ramp, unfiltered rows.
Bytes png16(int w, int h, int c) {
  // Indexed by channel count: 1 is grey (0), 2 grey with alpha (4), 3 RGB (2), 4 RGBA (6); entry 0
  // only fills the gap.
  const uint8_t colour_type[] = {0, 0, 4, 2, 6};
  Bytes rows;
  for (int y = 0; y < h; ++y) {
    // Every PNG row starts with a filter byte, and 0 means no filter.
    rows.push_back(0);
    for (int i = 0; i < w * c; ++i) {
      // For y = 1 and i = 2 this is 8198 + 7919 = 16117, stored high byte first as 3E F5.
      const uint32_t v = uint32_t(i * 4099 + y * 7919) & 0xFFFF;
      rows.insert(rows.end(), {uint8_t(v >> 8), uint8_t(v)});
    }
  }
  uLongf size = compressBound(uLong(rows.size()));
  Bytes idat(size);
  compress(idat.data(), &size, rows.data(), uLong(rows.size()));
  idat.resize(size);
  const Bytes ihdr = cat({be32(uint32_t(w)), be32(uint32_t(h)), Bytes{16, colour_type[c], 0, 0, 0}});
  return cat({Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, png_chunk("IHDR", ihdr),
              png_chunk("IDAT", idat), png_chunk("IEND", {})});
}

// A binary PNM of 16-bit big-endian samples up to 'max'.
Bytes pnm16(const char *magic, int w, int h, int c, uint32_t max) {
  // PNM samples take two bytes only when the maximum is above 255, so 'max' has to lie in 256 to
  // 65535 for header and body to agree.
  Bytes out = text(std::string(magic) + "\n" + std::to_string(w) + " " + std::to_string(h) + "\n" +
                   std::to_string(max) + "\n");
  for (int i = 0; i < w * h * c; ++i) {
    const uint32_t v = uint32_t(i * 37) % (max + 1);
    out.insert(out.end(), {uint8_t(v >> 8), uint8_t(v)});
  }
  return out;
}
Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// A bottom-up paletted BMP of 'bpp' bits with 'colours' palette entries and
// pixel indices running 0, 1, 2, ... modulo 'index_mod'.
Bytes paletted_bmp(int w, int h, int bpp, int colours, int index_mod) {
  // BMP rows are padded to a multiple of 4 bytes: 11 pixels of 4 bits are 44 bits, which take 8
  // bytes.
  const int row = ((w * bpp + 31) / 32) * 4;
  // File header, info header, then 4 bytes a palette entry: 3 colours put the pixels at 66.
  const uint32_t offset = 14 + 40 + 4 * colours;
  Bytes pixels(static_cast<size_t>(row) * h, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int v = (x + y) % index_mod;
      const size_t bit = static_cast<size_t>(x) * bpp;
      uint8_t &b = pixels[static_cast<size_t>(y) * row + bit / 8];
      // The leftmost pixel takes the high bits: at 4 bits, x = 0 shifts by 4 and x = 1 by 0. This
      // needs 'bpp' to divide 8 and indices below 2^bpp, or pixels would run into each other.
      b |= static_cast<uint8_t>(v << (8 - bpp - bit % 8));
    }
  Bytes palette;
  // Entries are blue, green, red and a zero; blue wraps past 255, so entry 7 gets 280 - 256 = 24.
  for (int i = 0; i < colours; ++i) palette = cat({palette, Bytes{uint8_t(i * 40), uint8_t(255 - i), uint8_t(i), 0}});
  return cat({text("BM"), le32(offset + static_cast<uint32_t>(pixels.size())), le32(0), le32(offset),
              le32(40), le32(w), le32(h), le16(1), le16(bpp), le32(0), le32(static_cast<uint32_t>(pixels.size())),
              le32(2835), le32(2835), le32(colours), le32(0), palette, pixels});
}

// A TGA of 'type' (1 paletted, 2 true colour, 3 grey; +8 for RLE) with raw
// (not run-length) pixel data.
Bytes tga(int type, int w, int h, int bpp, int palette_len, const Bytes &data) {
  // 24 bits match the three channels a palette entry gets below.
  const int pal_bits = palette_len > 0 ? 24 : 0;
  Bytes head = {0, uint8_t(palette_len > 0 ? 1 : 0), uint8_t(type)};
  // The header comes to 18 bytes; 0x20 in the last one puts the first row at the top.
  head = cat({head, le16(0), le16(palette_len), Bytes{uint8_t(pal_bits)}, le16(0), le16(0), le16(w), le16(h),
              Bytes{uint8_t(bpp), 0x20}});
  return cat({head, pixels(palette_len, 1, 3), data});
}

// GIF LZW data for 2-bit indices: a clear code before every pair of
// literals keeps the code width at 3 bits.
Bytes gif_lzw(const Bytes &indices) {
  Bytes codes;
  for (size_t i = 0; i < indices.size(); ++i) {
    // With 2-bit indices 4 is the clear code and 5 the end code, so indices 0, 1, 2 become 4, 0,
    // 1, 4, 2, 5.
    if (i % 2 == 0) codes.push_back(4);
    codes.push_back(indices[i]);
  }
  codes.push_back(5);
  Bytes packed;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t c : codes) {
    // Codes fill each byte from its low bits: 4, 0, 1 give 0x44 with one bit left over for the
    // next byte.
    acc |= static_cast<uint32_t>(c) << bits;
    bits += 3;
    while (bits >= 8) {
      packed.push_back(uint8_t(acc));
      acc >>= 8;
      bits -= 8;
    }
  }
  // The last partial byte goes out padded with zero bits, or the end code could be lost.
  if (bits > 0) packed.push_back(uint8_t(acc));
  Bytes blocks = {2};  // minimum code size
  // GIF data travels in sub-blocks of at most 255 bytes, each led by its length; the zero length
  // after the loop ends them.
  for (size_t at = 0; at < packed.size(); at += 255) {
    const size_t n = std::min<size_t>(255, packed.size() - at);
    blocks.push_back(uint8_t(n));
    blocks.insert(blocks.end(), packed.begin() + at, packed.begin() + at + n);
  }
  blocks.push_back(0);
  return blocks;
}

// A negative 'transparent' means none, since 0 is a valid index. Disposal 3 with transparent index
// 2 packs to (3 << 2) | 1 = 13, and 'seed' shifts the index pattern so that frames differ.
Bytes gif_frame(int w, int h, int dispose, int transparent, int seed) {
  Bytes idx(static_cast<size_t>(w) * h);
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = uint8_t((i + seed) % 4);
  const Bytes gce = {0x21, 0xF9, 4, uint8_t((dispose << 2) | (transparent >= 0 ? 1 : 0)), 10, 0,
                     uint8_t(transparent >= 0 ? transparent : 0), 0};
  return cat({gce, Bytes{0x2C}, le16(0), le16(0), le16(w), le16(h), Bytes{0}, gif_lzw(idx)});
}

Bytes gif(int w, int h, const std::vector<Bytes> &frames) {
  // 0x81 announces a global table of four colours, matching the 12 bytes after it and the indices
  // 0 to 3 of gif_frame().
  Bytes out = cat({text("GIF89a"), le16(w), le16(h), Bytes{0x81, 0, 0},
                   Bytes{0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255}});
  for (const Bytes &f : frames) out = cat({out, f});
  return cat({out, Bytes{0x3B}});
}

}  // namespace

void write_sources() {
  save("image_source", "grey.png", png(8, 8, 1));
  save("image_source", "grey_alpha.png", png(8, 6, 2));
  save("image_source", "rgb.png", png(12, 9, 3));
  save("image_source", "rgba.png", png(9, 12, 4));
  // Both sides reach the 160 pixels from which vardel.h promises a thumbnail.
  save("image_source", "rgb_160.png", png(160, 160, 3));
  save("image_source", "grey16.png", png16(7, 5, 1));
  save("image_source", "grey_alpha16.png", png16(6, 4, 2));
  save("image_source", "rgba16.png", png16(5, 6, 4));

  save("image_source", "rgb24.bmp", source(SourceFormat::bmp, 10, 7, 3));
  save("image_source", "rgba32.bmp", source(SourceFormat::bmp, 7, 5, 4));
  save("image_source", "pal8.bmp", paletted_bmp(9, 5, 8, 256, 256));
  // Only 3 palette entries at 8 bits; the modulus of 3 keeps each index inside them.
  save("image_source", "pal8_short.bmp", paletted_bmp(9, 5, 8, 3, 3));
  save("image_source", "pal4.bmp", paletted_bmp(11, 4, 4, 16, 16));
  save("image_source", "pal1.bmp", paletted_bmp(13, 3, 1, 2, 2));

  const Bytes tga_raw = source(SourceFormat::tga_raw, 6, 5, 3);
  save("image_source", "rgb_raw.tga", tga_raw);
  save("image_source", "rgba_rle.tga", source(SourceFormat::tga, 6, 5, 4));
  save("image_source", "grey.tga", tga(3, 5, 4, 8, 0, pixels(5, 4, 1)));
  save("image_source", "paletted.tga", tga(1, 5, 4, 8, 4, Bytes{0, 1, 2, 3, 3, 2, 1, 0, 0, 1, 2, 3, 3, 2, 1, 0, 0, 1, 2, 3}));
  // Two channels of the pattern stand in for the two bytes of each 16-bit pixel.
  save("image_source", "rgb16.tga", tga(2, 4, 3, 16, 0, pixels(4, 3, 2)));
  Bytes truncated = tga_raw;
  // Keeps the 18-byte header and 20 of the 6 * 5 * 3 = 90 pixel bytes, ending inside the seventh
  // pixel.
  truncated.resize(18 + 20);
  save("image_source", "truncated.tga", truncated);

  save("image_source", "single.gif", gif(5, 4, {gif_frame(5, 4, 0, -1, 0)}));
  // Two frames that restore the previous picture, then one that clears to the background, each
  // with its own transparency setting.
  save("image_source", "dispose3.gif",
       gif(4, 4, {gif_frame(4, 4, 3, 2, 0), gif_frame(4, 4, 3, 1, 1), gif_frame(4, 4, 2, -1, 2)}));

  save("image_source", "rgb.ppm", source(SourceFormat::pnm, 4, 3, 3));
  save("image_source", "grey.pgm", source(SourceFormat::pnm, 3, 5, 1));
  save("image_source", "grey10.pgm", pnm16("P5", 4, 3, 1, 1023));
  save("image_source", "rgb16.ppm", pnm16("P6", 3, 4, 3, 65535));
  save("image_source", "rgb.pic", source(SourceFormat::pic, 4, 3, 3));
  save("image_source", "rgba.pic", source(SourceFormat::pic, 4, 3, 4));
  // The 2 by 2 picture takes four bytes a pixel, 16 in all; they are nonzero because a NUL would
  // end the string passed to text().
  save("image_source", "radiance.hdr", text("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 2\n\1\1\1\1\1\1\1\1\1\1\1\1\1\1\1\1"));
}

}  // namespace seeds
