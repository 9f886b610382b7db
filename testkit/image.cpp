// SPDX-License-Identifier: MIT
// image.cpp: the deterministic test pattern.
#include "testkit.h"

namespace tk {
namespace {

// Pattern bytes: gradients plus a slow wave, varied by seed and channel.
uint8_t sample(int x, int y, int c, int seed) {
  const int v = (x * (3 + c) + y * (5 - c) + seed * 37 + ((x / 7 + y / 5 + c) % 3) * 11) & 0xff;
  return static_cast<uint8_t>(v);
}

}  // namespace

Image pattern(int width, int height, int channels, int seed) {
  Image img{width, height, channels, Bytes(static_cast<size_t>(width) * height * channels)};
  size_t i = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c) img.pixels[i++] = sample(x, y, c, seed);
  return img;
}

}  // namespace tk
