// inputs.cpp: photo-like test images, encoded through libheif and stb.
#include "inputs.h"

#include <libheif/heif.h>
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

namespace bench {
namespace {

using Bytes = std::vector<uint8_t>;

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

// A little-endian TIFF structure with the fields a camera writes: IFD0
// (Make, Model, Orientation, Software, DateTime, Exif IFD pointer) and the
// Exif IFD (ExposureTime, FNumber, ISO, FocalLength).
Bytes camera_tiff() {
  Bytes t{'I', 'I', 42, 0};  // byte order, magic
  auto u16 = [&](uint32_t v) {
    t.push_back(v & 0xff);
    t.push_back((v >> 8) & 0xff);
  };
  auto u32 = [&](uint32_t v) {
    u16(v & 0xffff);
    u16(v >> 16);
  };
  const char make[] = "Bench";
  const char model[] = "Photo 12";
  const char software[] = "vardel bench";
  const char date[] = "2024:05:01 12:30:00";
  // Layout: header 8, IFD0 (6 entries) 2 + 72 + 4 = 78, Exif IFD (4 entries)
  // 2 + 48 + 4 = 54, then the values that do not fit into an entry.
  const uint32_t ifd0 = 8, exif_ifd = ifd0 + 78, data = exif_ifd + 54;
  const uint32_t o_make = data, o_model = o_make + sizeof make, o_soft = o_model + sizeof model,
                 o_date = o_soft + sizeof software, o_exp = o_date + sizeof date,
                 o_fnum = o_exp + 8, o_focal = o_fnum + 8;
  u32(ifd0); /* IFD0 offset */
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    u16(tag);
    u16(type);
    u32(count);
    u32(value);
  };
  u16(6);
  entry(0x010F, 2, sizeof make, o_make);
  entry(0x0110, 2, sizeof model, o_model);
  entry(0x0112, 3, 1, 1); /* Orientation: upright */
  entry(0x0131, 2, sizeof software, o_soft);
  entry(0x0132, 2, sizeof date, o_date);
  entry(0x8769, 4, 1, exif_ifd);
  u32(0); /* no IFD1 */
  u16(4);
  entry(0x829A, 5, 1, o_exp);
  entry(0x829D, 5, 1, o_fnum);
  entry(0x8827, 3, 1, 100); /* ISO */
  entry(0x920A, 5, 1, o_focal);
  u32(0);
  for (const char *text : {make, model, software, date})
    t.insert(t.end(), text, text + strlen(text) + 1);
  for (uint32_t v : {1u, 120u, 18u, 10u, 42u, 10u}) u32(v);  // 1/120 s, f/1.8, 4.2 mm
  return t;
}

bool encode_heic(const std::string &path, const PhotoSpec &recipe) {
  heif_image *image = nullptr;
  if (heif_image_create(recipe.width, recipe.height, heif_colorspace_RGB,
                        heif_chroma_interleaved_RGB, &image)
          .code != heif_error_Ok)
    return false;
  heif_image_add_plane(image, heif_channel_interleaved, recipe.width, recipe.height, 8);
  int stride = 0;
  uint8_t *plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  fill_photo(recipe.width, recipe.height, recipe.seed, plane, stride);

  heif_context *ctx = heif_context_alloc();
  heif_encoder *encoder = nullptr;
  bool ok = heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code ==
            heif_error_Ok;
  heif_image_handle *handle = nullptr;
  if (ok) {
    heif_encoder_set_lossy_quality(encoder, recipe.quality);
    // A fast search keeps making the inputs short; "veryfast" is the fastest
    // preset that keeps SAO on, so the decoder does a phone file's work.
    heif_encoder_set_parameter_string(encoder, "preset", "veryfast");
    ok = heif_context_encode_image(ctx, image, encoder, nullptr, &handle).code == heif_error_Ok;
  }
  if (ok && recipe.exif) {
    const Bytes tiff = camera_tiff();
    heif_context_add_exif_metadata(ctx, handle, tiff.data(), static_cast<int>(tiff.size()));
  }
  if (ok && recipe.thumbnail) {
    heif_image_handle *thumb = nullptr;
    ok = heif_context_encode_thumbnail(ctx, image, handle, encoder, nullptr, 320, &thumb).code ==
         heif_error_Ok;
    heif_image_handle_release(thumb);
  }
  const std::string partial = path + ".part";
  if (ok) ok = heif_context_write_to_file(ctx, partial.c_str()).code == heif_error_Ok;
  heif_image_handle_release(handle);
  heif_encoder_release(encoder);
  heif_context_free(ctx);
  heif_image_release(image);
  return ok && rename(partial.c_str(), path.c_str()) == 0;
}

Bytes read_all(const std::string &path) {
  Bytes bytes;
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  uint8_t chunk[1 << 16];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  fclose(f);
  return bytes;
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
  Bytes jpeg = read_all(plain);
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

  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = fwrite(jpeg.data(), 1, jpeg.size(), f) == jpeg.size();
  return (fclose(f) == 0) && ok;
}

}  // namespace bench
