// inputs.cpp: photo-like test images, encoded through libheif and stb.
#include "inputs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "limit_stb.h"
#include "testkit.h"

namespace bench {
namespace {

using tk::Bytes;

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

uint32_t hash(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

// Value noise: random values on a grid of 'cell' pixels, smoothly
// interpolated; one row of it at a time.
class Noise {
 public:
  Noise(int width, int height, int cell, uint32_t seed) : cell_(cell) {
    cols_ = width / cell + 2;
    rows_ = height / cell + 2;
    grid_.resize(static_cast<size_t>(cols_) * rows_);
    for (size_t i = 0; i < grid_.size(); ++i)
      grid_[i] = static_cast<float>(hash(static_cast<uint32_t>(i) * 2654435761U + seed) & 0xffff) /
                 65535.0f;
    // The horizontal weights repeat every cell.
    weight_.resize(cell);
    for (int i = 0; i < cell; ++i) weight_[i] = smooth(static_cast<float>(i) / cell);
  }

  void row(int y, int width, float *out) const {
    const int gy = y / cell_;
    const float fy = smooth(static_cast<float>(y % cell_) / cell_);
    const float *r0 = &grid_[static_cast<size_t>(gy) * cols_];
    const float *r1 = r0 + cols_;
    for (int x = 0; x < width; ++x) {
      const int gx = x / cell_;
      const float fx = weight_[x % cell_];
      const float top = r0[gx] + (r0[gx + 1] - r0[gx]) * fx;
      const float bottom = r1[gx] + (r1[gx + 1] - r1[gx]) * fx;
      out[x] = top + (bottom - top) * fy;
    }
  }

 private:
  static float smooth(float t) { return t * t * (3.0f - 2.0f * t); }
  int cell_, cols_, rows_;
  std::vector<float> grid_;
  std::vector<float> weight_;
};

uint8_t clamp8(float v) { return v < 0 ? 0 : v > 255 ? 255 : static_cast<uint8_t>(v); }

// Light falling over a scene: a sky gradient, large shapes with hard edges
// where the coarse noise crosses a threshold, mid-scale texture, fine grain
// and sensor noise, the mix that real photos give JPEG, PNG and HEVC.
void fill_photo(int width, int height, int seed, uint8_t *rgb, ptrdiff_t stride) {
  const uint32_t s = static_cast<uint32_t>(seed) * 7919U;
  const int base = std::max(8, std::min(width, height) / 6);
  const Noise shapes(width, height, base, s + 1), hue(width, height, base / 2 + 1, s + 2),
      texture(width, height, 24, s + 3), grain(width, height, 3, s + 4);
  std::vector<float> a(width), b(width), c(width), d(width);
  for (int y = 0; y < height; ++y) {
    shapes.row(y, width, a.data());
    hue.row(y, width, b.data());
    texture.row(y, width, c.data());
    grain.row(y, width, d.data());
    const float sky = static_cast<float>(y) / height;
    uint8_t *p = rgb + y * stride;
    for (int x = 0; x < width; ++x) {
      const bool object = a[x] > 0.55f;
      const float light = object ? 60 + 120 * b[x] : 200 - 90 * sky;
      const float t = 40 * (c[x] - 0.5f) + 18 * (d[x] - 0.5f);
      const float n =
          static_cast<float>(hash(static_cast<uint32_t>(y) * 65599U + x + s) & 15) - 7.5f;
      const float r = light + t + n + (object ? 50 * b[x] : -30 * sky);
      const float g = light + t + n * 0.8f + (object ? 20 * (1 - b[x]) : 10 * sky);
      const float bl = light + t + n + (object ? -40 * b[x] : 40 - 20 * sky);
      p[3 * x] = clamp8(r);
      p[3 * x + 1] = clamp8(g);
      p[3 * x + 2] = clamp8(bl);
    }
  }
}

// The fields a camera writes (IFD0 Make, Model, Orientation, Software,
// DateTime; Exif IFD ExposureTime, FNumber, ISO, FocalLength), little-endian.
Bytes camera_tiff() {
  tk::CameraFields f;
  f.make = "Bench";
  f.model = "Photo 12";
  f.software = "vardel bench";
  f.date_time = "2024:05:01 12:30:00";
  f.orientation = 1;  // upright
  f.exposure_num = 1, f.exposure_den = 120;  // 1/120 s
  f.f_num = 18, f.f_den = 10;                // f/1.8
  f.focal_num = 42, f.focal_den = 10;        // 4.2 mm
  f.iso = 100;
  return tk::camera_tiff(false, f);
}

bool encode_heic(const std::string &path, const PhotoSpec &recipe) {
  tk::Image photo{recipe.width, recipe.height, 3,
                  Bytes(static_cast<size_t>(recipe.width) * recipe.height * 3)};
  fill_photo(recipe.width, recipe.height, recipe.seed, photo.pixels.data(),
             static_cast<ptrdiff_t>(recipe.width) * 3);
  tk::HeicSpec spec;
  spec.picture = &photo;
  spec.quality = recipe.quality;
  // A fast search keeps making the inputs short; "veryfast" is the fastest
  // preset that keeps SAO on, so the decoder does a phone file's work.
  spec.preset = "veryfast";
  if (recipe.exif) spec.exif_blocks.push_back(tk::heif_exif_item(camera_tiff()));
  if (recipe.thumbnail) spec.thumbnail_boxes = {320};
  const std::string partial = path + ".part";
  return tk::write_heic(partial, spec) && rename(partial.c_str(), path.c_str()) == 0;
}

}  // namespace

bool make_photo_heic(const std::string &path, const PhotoSpec &recipe) {
  return exists(path) || encode_heic(path, recipe);
}

bool make_photo_jpeg(const std::string &path, int width, int height, int seed) {
  if (exists(path)) return true;
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  fill_photo(width, height, seed, rgb.data(), static_cast<ptrdiff_t>(width) * 3);
  const std::string plain = path + ".part";
  if (!limit_o3::write_jpg(plain.c_str(), width, height, 3, rgb.data(), 90)) return false;
  Bytes jpeg = tk::read_file(plain);
  unlink(plain.c_str());
  if (jpeg.size() < 2) return false;

  const Bytes tiff = camera_tiff();
  const size_t length = 2 + 6 + tiff.size();
  Bytes app1 = {0xFF,
                0xE1,
                static_cast<uint8_t>(length >> 8),
                static_cast<uint8_t>(length & 0xff),
                'E',
                'x',
                'i',
                'f',
                0,
                0};
  app1.insert(app1.end(), tiff.begin(), tiff.end());
  jpeg.insert(jpeg.begin() + 2, app1.begin(), app1.end());  // right behind SOI

  return tk::write_file(path, jpeg);
}

}  // namespace bench
