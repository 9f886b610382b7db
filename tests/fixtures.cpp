// fixtures.cpp: HEIC files, byte files and directories made while the tests run.
#include "fixtures.h"

#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <stb/stb_image.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace fx {
namespace {

// Pattern bytes: gradients plus a slow wave, varied by seed and channel.
uint8_t sample(int x, int y, int c, int seed) {
  const int v = (x * (3 + c) + y * (5 - c) + seed * 37 + ((x / 7 + y / 5 + c) % 3) * 11) & 0xff;
  return static_cast<uint8_t>(v);
}

struct ImageGuard {
  heif_image *p = nullptr;
  ~ImageGuard() { heif_image_release(p); }
};
struct HandleGuard {
  heif_image_handle *p = nullptr;
  ~HandleGuard() { heif_image_handle_release(p); }
};
struct EncoderGuard {
  heif_encoder *p = nullptr;
  ~EncoderGuard() { heif_encoder_release(p); }
};
struct ContextGuard {
  heif_context *p = heif_context_alloc();
  ~ContextGuard() { heif_context_free(p); }
};

bool ok(const heif_error &err, const char *what) {
  if (err.code == heif_error_Ok) return true;
  ADD_FAILURE() << what << ": " << (err.message ? err.message : "?");
  return false;
}

// A libheif image holding 'img' (RGB/RGBA interleaved, or grey as Y).
bool make_heif_image(const Image &img, bool grey, ImageGuard &out) {
  if (grey) {
    if (!ok(heif_image_create(img.width, img.height, heif_colorspace_monochrome,
                              heif_chroma_monochrome, &out.p), "create"))
      return false;
    if (!ok(heif_image_add_plane(out.p, heif_channel_Y, img.width, img.height, 8), "plane"))
      return false;
  } else {
    const heif_chroma chroma =
        img.channels == 4 ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB;
    if (!ok(heif_image_create(img.width, img.height, heif_colorspace_RGB, chroma, &out.p), "create"))
      return false;
    if (!ok(heif_image_add_plane(out.p, heif_channel_interleaved, img.width, img.height, 8), "plane"))
      return false;
  }
  int stride = 0;
  uint8_t *plane = heif_image_get_plane(out.p, grey ? heif_channel_Y : heif_channel_interleaved, &stride);
  const size_t row = static_cast<size_t>(img.width) * img.channels;
  for (int y = 0; y < img.height; ++y)
    memcpy(plane + static_cast<size_t>(y) * stride, img.pixels.data() + y * row, row);
  return true;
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

bool write_heic(const std::string &path, const HeicSpec &recipe) {
  ContextGuard ctx;
  EncoderGuard enc;
  if (!ok(heif_context_get_encoder_for_format(ctx.p, heif_compression_HEVC, &enc.p), "encoder"))
    return false;
  heif_encoder_set_lossy_quality(enc.p, recipe.quality);
  if (recipe.lossless) heif_encoder_set_lossless(enc.p, 1);

  const int channels = recipe.grey ? 1 : (recipe.alpha ? 4 : 3);
  ImageGuard image;
  if (!make_heif_image(pattern(recipe.width, recipe.height, channels, recipe.seed), recipe.grey, image))
    return false;
  HandleGuard primary;
  if (!ok(heif_context_encode_image(ctx.p, image.p, enc.p, nullptr, &primary.p), "encode"))
    return false;

  for (int box : recipe.thumbnail_boxes) {
    HandleGuard thumb;
    if (!ok(heif_context_encode_thumbnail(ctx.p, image.p, primary.p, enc.p, nullptr, box, &thumb.p),
            "thumbnail"))
      return false;
    if (thumb.p == nullptr) {
      ADD_FAILURE() << "libheif made no thumbnail for box " << box;
      return false;
    }
  }
  for (const auto &t : recipe.thumbnails) {
    ImageGuard timg;
    if (!make_heif_image(pattern(t.width, t.height, 3, recipe.seed + 1), false, timg)) return false;
    HandleGuard thumb;
    if (!ok(heif_context_encode_image(ctx.p, timg.p, enc.p, nullptr, &thumb.p), "encode thumb"))
      return false;
    // libheif's C wrapper forwards its two handles the wrong way round
    // (declared master, thumbnail), so the thumbnail goes first here.
    if (!ok(heif_context_assign_thumbnail(ctx.p, thumb.p, primary.p), "assign thumb")) return false;
  }
  for (const auto &block : recipe.exif_blocks) {
    if (!ok(heif_context_add_generic_metadata(ctx.p, primary.p, block.data(),
                                              static_cast<int>(block.size()), "Exif", nullptr),
            "exif"))
      return false;
  }
  for (int i = 0; i < recipe.extra_top_level_images; ++i) {
    ImageGuard more;
    if (!make_heif_image(pattern(32, 32, 3, i + 7), false, more)) return false;
    HandleGuard h;
    if (!ok(heif_context_encode_image(ctx.p, more.p, enc.p, nullptr, &h.p), "encode extra")) return false;
  }
  if (!ok(heif_context_set_primary_image(ctx.p, primary.p), "primary")) return false;
  return ok(heif_context_write_to_file(ctx.p, path.c_str()), "write") && exists(path);
}

Image libheif_decode(const std::string &path) {
  ContextGuard ctx;
  if (heif_context_read_from_file(ctx.p, path.c_str(), nullptr).code != heif_error_Ok) return {};
  HandleGuard handle;
  if (heif_context_get_primary_image_handle(ctx.p, &handle.p).code != heif_error_Ok) return {};
  const bool alpha = heif_image_handle_has_alpha_channel(handle.p) != 0;
  ImageGuard img;
  if (heif_decode_image(handle.p, &img.p, heif_colorspace_RGB,
                        alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                        nullptr).code != heif_error_Ok)
    return {};
  int stride = 0;
  const uint8_t *plane = heif_image_get_plane_readonly(img.p, heif_channel_interleaved, &stride);
  Image out{heif_image_get_primary_width(img.p), heif_image_get_primary_height(img.p), alpha ? 4 : 3, {}};
  const size_t row = static_cast<size_t>(out.width) * out.channels;
  out.pixels.resize(row * out.height);
  for (int y = 0; y < out.height; ++y)
    memcpy(out.pixels.data() + y * row, plane + static_cast<size_t>(y) * stride, row);
  return out;
}

Image stb_read(const std::string &path) {
  int w = 0, h = 0, c = 0;
  stbi_uc *p = stbi_load(path.c_str(), &w, &h, &c, 0);
  if (p == nullptr) return {};
  Image out{w, h, c, Bytes(p, p + static_cast<size_t>(w) * h * c)};
  stbi_image_free(p);
  return out;
}

Bytes read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const Bytes &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_file(const std::string &path, const std::string &text) {
  write_file(path, Bytes(text.begin(), text.end()));
}

bool exists(const std::string &path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

std::string head(const std::string &path, size_t n) {
  Bytes b = read_file(path);
  if (b.size() > n) b.resize(n);
  return std::string(b.begin(), b.end());
}

int max_abs_diff(const Image &a, const Image &b) {
  if (a.width != b.width || a.height != b.height || a.channels != b.channels ||
      a.pixels.size() != b.pixels.size())
    return 256;
  int worst = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) worst = std::max(worst, std::abs(a.pixels[i] - b.pixels[i]));
  return worst;
}

TempDir::TempDir() {
  const char *base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/vardel-test-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string corpus_dir() {
  const char *env = getenv("VARDEL_CORPUS");
  std::string dir = env && *env ? env : std::string(VARDEL_SOURCE_DIR) + "/../shared/corpus";
  std::error_code ec;
  return std::filesystem::is_directory(dir + "/heic", ec) ? dir : std::string();
}

}  // namespace fx

// x265 keeps two small blocks of its own (about 2 KiB, allocated once per
// process the first time an encoder starts) and never frees them; they are
// x265's, not ours, so LeakSanitizer is told to pass over them in every test
// program that links the fixtures.
extern "C" const char *__lsan_default_suppressions() { return "leak:libx265.so\n"; }
extern "C" const char *__lsan_default_options() { return "print_suppressions=0"; }
