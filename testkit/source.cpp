// SPDX-License-Identifier: MIT
// source.cpp: source images for the encoder, and the JPEG segments spliced into them.
#include <stb/stb_image_write.h>

#include <string>

#include "testkit.h"

namespace tk {
namespace {

void append_to(void *context, void *data, int size) {
  auto *out = static_cast<Bytes *>(context);
  out->insert(out->end(), static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
}

// A PGM (1 channel) or PPM (3 channels): the header, then the samples.
Bytes pnm(const Image &img) {
  if (img.channels != 1 && img.channels != 3) return {};
  const std::string header = std::string(img.channels == 1 ? "P5" : "P6") + "\n" +
                             std::to_string(img.width) + " " + std::to_string(img.height) +
                             "\n255\n";
  return cat({Bytes(header.begin(), header.end()), img.pixels});
}

// A Softimage PIC of 3 or 4 channels: the header (magic, 84 bytes, "PICT",
// size, ratio, fields and pad) and the channel packets, RGB and then alpha
// with 4 channels, all uncompressed; then each row holds the RGB of every
// pixel, then (with 4 channels) the alpha of every pixel.
Bytes pic(const Image &img) {
  if (img.channels != 3 && img.channels != 4) return {};
  Bytes b{0x53, 0x80, 0xF6, 0x34};
  b.resize(88, 0);
  b = cat({b, Bytes{'P', 'I', 'C', 'T'},
           Bytes{uint8_t(img.width >> 8), uint8_t(img.width), uint8_t(img.height >> 8),
                 uint8_t(img.height)},
           Bytes(8, 0),
           img.channels == 4 ? Bytes{1, 8, 0, 0xE0, 0, 8, 0, 0x10} : Bytes{0, 8, 0, 0xE0}});
  for (int y = 0; y < img.height; ++y)
    for (int pass = 0; pass < (img.channels == 4 ? 2 : 1); ++pass)
      for (int x = 0; x < img.width; ++x) {
        const uint8_t *px = &img.pixels[(static_cast<size_t>(y) * img.width + x) * img.channels];
        if (pass == 0)
          b.insert(b.end(), px, px + 3);
        else
          b.push_back(px[3]);
      }
  return b;
}

}  // namespace

Bytes source_image(const Image &img, SourceFormat format, int quality) {
  if (img.bits != 8 || img.channels < 1 || img.channels > 4) return {};
  const int w = img.width, h = img.height, c = img.channels;
  const void *px = img.pixels.data();
  Bytes out;
  int written = 1;
  switch (format) {
    case SourceFormat::png:
      written = stbi_write_png_to_func(append_to, &out, w, h, c, px, w * c);
      break;
    case SourceFormat::jpeg:
      written = stbi_write_jpg_to_func(append_to, &out, w, h, c, px, quality);
      break;
    case SourceFormat::bmp:
      written = stbi_write_bmp_to_func(append_to, &out, w, h, c, px);
      break;
    case SourceFormat::tga:
    case SourceFormat::tga_raw:
      // stb keeps the choice in a global; it is set for each file here.
      stbi_write_tga_with_rle = format == SourceFormat::tga ? 1 : 0;
      written = stbi_write_tga_to_func(append_to, &out, w, h, c, px);
      stbi_write_tga_with_rle = 1;
      break;
    case SourceFormat::pnm:
      return pnm(img);
    case SourceFormat::pic:
      return pic(img);
  }
  return written != 0 ? out : Bytes{};
}

bool write_source(const std::string &path, const Image &img, SourceFormat format, int quality) {
  const Bytes file = source_image(img, format, quality);
  return !file.empty() && write_file(path, file);
}

Bytes jpeg_segment(uint8_t marker, const Bytes &payload) {
  const size_t length = payload.size() + 2;
  return cat({Bytes{0xFF, marker, uint8_t(length >> 8), uint8_t(length)}, payload});
}

Bytes exif_app1(const Bytes &tiff) {
  return jpeg_segment(0xE1, cat({Bytes{'E', 'x', 'i', 'f', 0, 0}, tiff}));
}

Bytes jpeg_with(const std::vector<Bytes> &segments, const Bytes &jpeg) {
  if (jpeg.size() < 2) return jpeg;
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  for (const Bytes &s : segments) out = cat({out, s});
  return cat({out, Bytes(jpeg.begin() + 2, jpeg.end())});
}

}  // namespace tk
