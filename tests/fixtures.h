// fixtures.h: test fixtures made while the tests run (HEIC files through
// libheif's encoder, files of bytes, temporary directories) and reference
// decodes to compare the library's output with.
#ifndef VARDEL_TESTS_FIXTURES_H
#define VARDEL_TESTS_FIXTURES_H

#include <cstdint>
#include <string>
#include <vector>

namespace fx {

using Bytes = std::vector<uint8_t>;

// A packed image: rows of width x channels bytes, no gaps.
struct Image {
  int width = 0;
  int height = 0;
  int channels = 0;
  Bytes pixels;
};

// A deterministic, smooth test pattern (codec-friendly) of 1 to 4 channels.
Image pattern(int width, int height, int channels, int seed = 0);

// What write_heic() puts into a file.
struct HeicSpec {
  int width = 64;
  int height = 48;
  bool alpha = false;       // RGBA primary image
  bool grey = false;        // monochrome primary (4:0:0)
  int quality = 90;         // lossy quality of the HEVC encoder
  bool lossless = false;    // lossless HEVC: decodes close to the pattern
  int seed = 0;             // pattern seed
  // Embedded thumbnails: each made by scaling the primary into a box of
  // this size (libheif's heif_context_encode_thumbnail).
  std::vector<int> thumbnail_boxes;
  // Embedded thumbnails given by exact size, encoded from their own pattern
  // and attached with heif_context_assign_thumbnail (no alpha).
  struct Thumb {
    int width, height;
  };
  std::vector<Thumb> thumbnails;
  // Exif items stored byte for byte (heif_context_add_generic_metadata,
  // item type "Exif"), in this order.
  std::vector<Bytes> exif_blocks;
  int extra_top_level_images = 0;  // more 32 x 32 images after the primary
};

// Writes a HEIC file; fails the calling test (ADD_FAILURE) and returns false
// when libheif refuses.
bool write_heic(const std::string &path, const HeicSpec &recipe);

// The primary image as libheif itself decodes it (RGB, or RGBA with alpha),
// packed.  Empty image (width 0) on failure.
Image libheif_decode(const std::string &path);

// An image file read back through stb_image with its own channel count.
Image stb_read(const std::string &path);

Bytes read_file(const std::string &path);
void write_file(const std::string &path, const Bytes &bytes);
void write_file(const std::string &path, const std::string &text);
bool exists(const std::string &path);

// The first bytes of a file, as a string (for magic numbers).
std::string head(const std::string &path, size_t n);

// Largest absolute sample difference; images must agree in shape.
int max_abs_diff(const Image &a, const Image &b);

// A fresh directory under $TMPDIR, removed with its contents at scope end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Path of ../shared/corpus as seen from the source tree, or "" when absent.
std::string corpus_dir();

}  // namespace fx

#endif  // VARDEL_TESTS_FIXTURES_H
