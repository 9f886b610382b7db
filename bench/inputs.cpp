// SPDX-License-Identifier: MIT
// inputs.cpp: photo-like test images, encoded through libheif and stb.
#include "inputs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>

#include "measure.h"
#include "meta/icc_make.h"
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

// The scene as a packed RGB image.
tk::Image photo_image(int width, int height, int seed) {
  tk::Image photo{width, height, 3, Bytes(static_cast<size_t>(width) * height * 3)};
  fill_photo(width, height, seed, photo.pixels.data(), static_cast<ptrdiff_t>(width) * 3);
  return photo;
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

// Writes the file beside 'path' and renames it into place, so that a run
// cut short leaves no half-written file for a later run to take as made.
bool write_whole(const std::string &path, const tk::HeicRecipe &heic) {
  const std::string partial = path + ".part";
  return tk::write_heic(partial, heic) && rename(partial.c_str(), path.c_str()) == 0;
}

bool encode_heic(const std::string &path, const PhotoRecipe &recipe) {
  const tk::Image photo = photo_image(recipe.width, recipe.height, recipe.seed);
  tk::HeicRecipe heic;
  heic.picture = &photo;
  heic.quality = recipe.quality;
  // A fast search keeps making the inputs short; "veryfast" is the fastest
  // preset that keeps SAO on, so the decoder does a phone file's work.
  heic.preset = "veryfast";
  if (recipe.exif) heic.exif_blocks.push_back(tk::heif_exif_item(camera_tiff()));
  if (recipe.thumbnail) heic.thumbnail_boxes = {320};
  return write_whole(path, heic);
}

// An XMP packet of the size a phone writes (some 3 KiB: tool, dates,
// orientation, a few descriptive fields).
std::string xmp_packet() {
  std::string s =
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
      "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
      "xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
      "xmp:CreatorTool=\"vardel bench\" xmp:CreateDate=\"2024-05-01T12:30:00\" "
      "tiff:Orientation=\"1\">\n"
      "<dc:subject><rdf:Bag><rdf:li>bench</rdf:li><rdf:li>photo</rdf:li></rdf:Bag></dc:subject>\n"
      "</rdf:Description>\n</rdf:RDF></x:xmpmeta>\n";
  s.append(2048, ' ');  // the padding writers leave for edits in place
  s += "\n<?xpacket end=\"w\"?>";
  return s;
}

// A HEIC file with every block a photo carries (EXIF, XMP, an ICC profile
// of Display P3) at 8 or 10 bits.
bool encode_tagged_heic(const std::string &path, int width, int height, int seed, int bits) {
  tk::Image photo = photo_image(width, height, seed);
  if (bits > 8) {
    // Eight bits widened, with two more of the scene's fine grain.
    tk::Image deep{width, height, 3, {}, bits};
    deep.pixels.reserve(photo.pixels.size() * 2);
    for (int y = 0; y < height; ++y)
      for (int i = 0; i < width * 3; ++i) {
        const uint8_t sample = photo.pixels[static_cast<size_t>(y) * width * 3 + i];
        const uint32_t v = (static_cast<uint32_t>(sample) << 2) | (hash(y * 7919U + i) & 3);
        deep.pixels.push_back(static_cast<uint8_t>(v & 0xff));
        deep.pixels.push_back(static_cast<uint8_t>(v >> 8));
      }
    photo = std::move(deep);
  }
  tk::HeicRecipe heic;
  heic.picture = &photo;
  heic.quality = 50;
  heic.preset = "veryfast";
  heic.exif_blocks = {tk::heif_exif_item(camera_tiff())};
  heic.xmp = xmp_packet();
  Bytes icc;
  icc_from_nclx(12, 13, &icc);  // Display P3 primaries, the sRGB curve
  if (!icc.empty()) heic.icc = icc;
  return write_whole(path, heic);
}

// The photo scene cut into tiles of 512x512, each encoded as the photos
// are: some 47 KiB a tile, where a phone's hold 20 to 30.
bool encode_grid_photo(const std::string &path, int width, int height, int seed,
                       int quarter_turns) {
  const tk::Image scene = photo_image(width, height, seed);
  tk::GridRecipe grid;
  grid.width = width;
  grid.height = height;
  grid.columns = (width + grid.tile_width - 1) / grid.tile_width;
  grid.rows = (height + grid.tile_height - 1) / grid.tile_height;
  grid.quality = 50;
  grid.preset = "veryfast";
  grid.distinct = true;
  grid.picture = &scene;
  if (quarter_turns % 4 != 0) grid.steps.push_back({false, quarter_turns % 4});
  const std::string partial = path + ".part";
  std::string error;
  if (!tk::write_grid_heic(partial, grid, &error)) {
    fprintf(stderr, "vardel_bench: %s: %s\n", path.c_str(), error.c_str());
    return false;
  }
  return rename(partial.c_str(), path.c_str()) == 0;
}

}  // namespace

bool make_grid_photo(const std::string &path, int width, int height, int seed, int quarter_turns) {
  return exists(path) || encode_grid_photo(path, width, height, seed, quarter_turns);
}

bool make_tagged_heic(const std::string &path, int width, int height, int seed, int bits) {
  return exists(path) || encode_tagged_heic(path, width, height, seed, bits);
}

bool make_photo_heic(const std::string &path, const PhotoRecipe &recipe) {
  return exists(path) || encode_heic(path, recipe);
}

bool make_photo_jpeg(const std::string &path, int width, int height, int seed) {
  if (exists(path)) return true;
  const Bytes jpeg = tk::source_image(photo_image(width, height, seed), tk::SourceFormat::jpeg, 90);
  return !jpeg.empty() && tk::write_file(path, tk::jpeg_with({tk::exif_app1(camera_tiff())}, jpeg));
}

namespace fs = std::filesystem;

double megapixels(int w, int h) { return w * static_cast<double>(h) / 1e6; }

std::string size_label(int w, int h) {
  char buf[64];
  const double mp = megapixels(w, h);
  if (mp < 0.5)
    snprintf(buf, sizeof buf, "%dx%d", w, h);
  else if (mp < 1.5)
    snprintf(buf, sizeof buf, "%dx%d (1 MP)", w, h);
  else
    snprintf(buf, sizeof buf, "%dx%d (%.1f MP)", w, h, mp);
  return buf;
}

static std::vector<std::string> corpus_files(const std::string &dir, const std::string &first) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(dir, ec)) {
    const std::string ext = e.path().extension().string();
    if (e.is_regular_file() && (ext == ".heic" || ext == ".heif"))
      files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end(), [&first](const std::string &a, const std::string &b) {
    const bool pa = fs::path(a).filename() == first, pb = fs::path(b).filename() == first;
    return pa != pb ? pa : a < b;
  });
  return files;
}

// The corpus's 1440x960 photos and its 12 MP one, each copied 'copies'
// times into a folder of the system's temporary directory: a set of
// real-size phone photos, kept outside the tree.
static void make_real_set(const Options &o, Inputs *in) {
  static const char *const kReal[] = {"autumn_1440x960.heic", "lights_1440x960.heic",
                                      "spring_1440x960.heic", "compare_still_1.heic",
                                      "alpha_1440x960.heic", "pug.heic"};
  const int copies = o.smoke ? 1 : 8;
  const char *tmp = getenv("TMPDIR");
  const fs::path dir = fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") /
                       ("vardel-bench-photos-" + std::to_string(copies));
  std::error_code ec;
  fs::create_directories(dir, ec);
  int big = 0;
  for (const char *name : kReal) {
    const fs::path src = fs::path(o.corpus) / name;
    if (!fs::is_regular_file(src, ec)) continue;
    if (std::string(name) == "pug.heic") big = copies;
    for (int i = 0; i < copies; ++i) {
      const fs::path dst = dir / (fs::path(name).stem().string() + "_" + std::to_string(i) + ".heic");
      if (!fs::exists(dst, ec)) fs::copy_file(src, dst, ec);
      if (!ec) in->real_files.push_back(dst.string());
    }
  }
  const int n = static_cast<int>(in->real_files.size());
  in->real_label = std::to_string(n) + " corpus photos (" + std::to_string(n - big) +
                   " of 1440x960, " + std::to_string(big) + " of 4032x3024)";
  if (n == 0) in->real_files.clear();
}

bool make_inputs(const Options &o, Inputs *in) {
  const std::string d = o.work + "/in";
  fs::create_directories(d);
  struct Dim {
    int w, h;
  };
  const Dim photo = o.smoke ? Dim{640, 480} : Dim{4032, 3024};
  const std::vector<Dim> ladder =
      o.smoke ? std::vector<Dim>{{64, 48}, photo}
              : std::vector<Dim>{{1152, 864}, photo, {8064, 6048}, {16320, 12240}};
  const Dim dir_photo = o.smoke ? Dim{320, 240} : Dim{2048, 1536};
  const int dir_count = o.smoke ? 4 : 40;

  auto heic_name = [&](Dim s, int seed, bool thumb) {
    return d + "/photo_" + std::to_string(s.w) + "x" + std::to_string(s.h) + "_s" +
           std::to_string(seed) + (thumb ? "_thumb" : "") + ".heic";
  };
  in->photo = {size_label(photo.w, photo.h), megapixels(photo.w, photo.h),
               heic_name(photo, 1, false)};
  in->photo_thumb = {size_label(photo.w, photo.h) + ", embedded thumbnail",
                     megapixels(photo.w, photo.h), heic_name(photo, 1, true)};
  in->jpeg = d + "/photo_" + std::to_string(photo.w) + "x" + std::to_string(photo.h) + ".jpg";
  for (const Dim &s : ladder)
    in->sizes.push_back({size_label(s.w, s.h), megapixels(s.w, s.h), heic_name(s, 1, false)});
  in->dir = d + "/photos_" + std::to_string(dir_count) + "_" + std::to_string(dir_photo.w) + "x" +
            std::to_string(dir_photo.h);
  in->dir_label = std::to_string(dir_count) + " photos of " + size_label(dir_photo.w, dir_photo.h);
  for (int i = 0; i < dir_count; ++i) {
    char name[32];
    snprintf(name, sizeof name, "/IMG_%04d.heic", i + 1);
    in->dir_files.push_back(in->dir + name);
  }
  if (!o.corpus.empty()) in->corpus = corpus_files(o.corpus, o.photo);
  const std::string tagged = d + "/photo_" + std::to_string(photo.w) + "x" +
                             std::to_string(photo.h) + "_s1_tagged";
  in->tagged = {size_label(photo.w, photo.h) + ", EXIF+XMP+ICC", megapixels(photo.w, photo.h),
                tagged + ".heic"};
  in->deep = {size_label(photo.w, photo.h) + ", 10-bit, EXIF+XMP+ICC",
              megapixels(photo.w, photo.h), tagged + "_10bit.heic"};

  // The grids: the ladder's sizes, the largest turned by three quarters.
  struct GridDim {
    Dim size;
    int turns;
  };
  const std::vector<GridDim> grid_ladder =
      o.smoke ? std::vector<GridDim>{{photo, 0}, {{1100, 700}, 3}}
              : std::vector<GridDim>{
                    {{1152, 864}, 0}, {photo, 0}, {{8064, 6048}, 0}, {{16320, 12240}, 3}};
  const std::string sections = "," + o.sections + ",";
  const bool grids =
      (o.sections.empty() && o.peers) || sections.find(",grid,") != std::string::npos;
  if (grids) {
    for (const GridDim &g : grid_ladder) {
      const std::string name = d + "/grid_" + std::to_string(g.size.w) + "x" +
                               std::to_string(g.size.h) + "_s1" +
                               (g.turns != 0 ? "_irot" + std::to_string(g.turns) : "") + ".heic";
      std::string label = size_label(g.size.w, g.size.h) + " grid of 512x512 tiles";
      if (g.turns != 0)
        label += ", stored turned " + std::to_string(90 * g.turns) + "° (shown " +
                 std::to_string(g.size.h) + "x" + std::to_string(g.size.w) + ")";
      in->grids.push_back({label, megapixels(g.size.w, g.size.h), name});
      if (g.size.w == photo.w && g.size.h == photo.h) in->grid_photo = in->grids.back();
    }
    if (in->grid_photo.path.empty()) in->grid_photo = in->grids.front();
    const int count = o.smoke ? 4 : 30;
    const std::string dir = d + "/grids_" + std::to_string(count);
    for (int i = 0; i < count; ++i) {
      char name[32];
      snprintf(name, sizeof name, "/IMG_%04d.heic", i + 1);
      in->grid_files.push_back(dir + name);
    }
    in->grid_files_label = std::to_string(count) + " grid photos of " +
                           size_label(photo.w, photo.h) + " (links to one)";
  }

  fprintf(stderr, "vardel_bench: making the inputs in %s (kept for later runs)\n", d.c_str());
  const Sample made = run_forked([&](Stages &) {
    bool ok = make_photo_heic(in->photo_thumb.path, {photo.w, photo.h, 1, true, true}) &&
              make_photo_jpeg(in->jpeg, photo.w, photo.h, 1);
    // The 48 and 200 MP photos take minutes to encode: made only for the
    // sections that read them.
    const bool large = o.sections.empty() || sections.find(",sizes,") != std::string::npos ||
                       sections.find(",photo,") != std::string::npos;
    for (const Dim &s : ladder)
      if (large || megapixels(s.w, s.h) < 30)
        ok = ok && make_photo_heic(heic_name(s, 1, false), {s.w, s.h, 1, false, true});
    fs::create_directories(in->dir);
    for (int i = 0; i < dir_count && ok; ++i)
      ok = make_photo_heic(in->dir_files[i], {dir_photo.w, dir_photo.h, 100 + i, false, true});
    ok = ok && make_tagged_heic(in->tagged.path, photo.w, photo.h, 1, 8) &&
         make_tagged_heic(in->deep.path, photo.w, photo.h, 1, 10);
    for (size_t i = 0; i < in->grids.size() && ok; ++i) {
      const GridDim &g = grid_ladder[i];
      ok = make_grid_photo(in->grids[i].path, g.size.w, g.size.h, 1, g.turns);
    }
    return ok;
  });
  // The tool's files: hard links (else copies) of the 12 MP grid.
  if (made.ok && !in->grid_files.empty()) {
    std::error_code ec;
    fs::create_directories(fs::path(in->grid_files.front()).parent_path(), ec);
    for (const std::string &f : in->grid_files) {
      if (fs::exists(f, ec)) continue;
      fs::create_hard_link(in->grid_photo.path, f, ec);
      if (ec) fs::copy_file(in->grid_photo.path, f, ec);
      if (ec) return false;
    }
  }
  if (made.ok && !o.corpus.empty()) make_real_set(o, in);
  return made.ok;
}

}  // namespace bench
