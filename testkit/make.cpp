// SPDX-License-Identifier: MIT
// make.cpp: vardel_testkit_make, the kit's fixtures for tests in other languages.
//
// Usage:
//   vardel_testkit_make heic OUT [--size WxH] [--alpha] [--grey] [--quality N]
//                       [--seed N] [--thumbnail-box N]... [--exif-tiff HEX]
//                       [--images N] [--icc-noise N] [--xmp TEXT]
//                       [--plane TYPE:WxH:BITS]...
//   vardel_testkit_make grid OUT [--size WxH] [--tile WxH]
//   vardel_testkit_make tiff OUT|- [a:TAG=TEXT | s:TAG=NUMBER]...
// heic: --exif-tiff is a TIFF block in hex, stored as the Exif item behind a
// zero header-offset field; --images counts every top-level image, primary
// included; --icc-noise stores N bytes of noise as the raw colour profile;
// --plane adds an auxiliary plane of that type to the primary (depth map:
// urn:mpeg:hevc:2015:auxid:2).  tiff: one little-endian IFD0, ASCII (a:) and SHORT (s:) entries
// in the order given; "-" writes to stdout.  grid: one tile (512x512 by
// default) repeated over as many cells as cover the size (4032x3024).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "testkit.h"

namespace {

int usage() {
  fprintf(stderr, "usage: vardel_testkit_make heic OUT [options] | grid OUT [options] | tiff OUT [a:TAG=TEXT|s:TAG=N]...\n");
  return 2;
}

bool number(const char *s, int *out) {
  char *end = nullptr;
  const long v = strtol(s, &end, 10);
  if (end == s || *end != '\0' || v < 0 || v > 1000000) return false;
  *out = static_cast<int>(v);
  return true;
}

bool hex_bytes(const std::string &hex, tk::Bytes *out) {
  if (hex.size() % 2 != 0) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    char *end = nullptr;
    const std::string pair = hex.substr(i, 2);
    const long v = strtol(pair.c_str(), &end, 16);
    if (*end != '\0') return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

int make_heic(const std::string &out, int argc, char **argv) {
  tk::AuxRecipe planes;
  tk::HeicRecipe &recipe = planes.primary;
  recipe.quality = 50;
  for (int i = 0; i < argc; ++i) {
    const std::string opt = argv[i];
    const char *val = i + 1 < argc ? argv[i + 1] : nullptr;
    int n = 0;
    if (opt == "--alpha") {
      recipe.alpha = true;
    } else if (opt == "--grey") {
      recipe.grey = true;
    } else if (val == nullptr) {
      return usage();
    } else if (opt == "--size") {
      if (sscanf(val, "%dx%d", &recipe.width, &recipe.height) != 2) return usage();
      ++i;
    } else if (opt == "--quality" && number(val, &n)) {
      recipe.quality = n, ++i;
    } else if (opt == "--seed" && number(val, &n)) {
      recipe.seed = n, ++i;
    } else if (opt == "--thumbnail-box" && number(val, &n)) {
      recipe.thumbnail_boxes.push_back(n), ++i;
    } else if (opt == "--icc-noise" && number(val, &n)) {
      tk::Bytes noise(static_cast<size_t>(n));
      for (size_t k = 0; k < noise.size(); ++k) noise[k] = static_cast<uint8_t>(k * 7 + (k >> 8));
      recipe.icc = noise, ++i;
    } else if (opt == "--images" && number(val, &n) && n >= 1) {
      recipe.extra_top_level_images = n - 1, ++i;
    } else if (opt == "--xmp") {
      recipe.xmp = val, ++i;
    } else if (opt == "--plane") {
      const std::string plane_arg = val;
      const size_t colon = plane_arg.rfind(':', plane_arg.rfind(':') - 1);
      tk::AuxRecipe::Plane plane;
      plane.type = plane_arg.substr(0, colon);
      if (colon == std::string::npos ||
          sscanf(plane_arg.c_str() + colon + 1, "%dx%d:%d", &plane.width, &plane.height, &plane.bits) != 3)
        return usage();
      planes.planes.push_back(plane), ++i;
    } else if (opt == "--exif-tiff") {
      tk::Bytes tiff;
      if (!hex_bytes(val, &tiff)) return usage();
      recipe.exif_blocks.push_back(tk::heif_exif_item(tiff));
      ++i;
    } else {
      return usage();
    }
  }
  std::string error;
  const bool made = planes.planes.empty() ? tk::write_heic(out, recipe, &error)
                                          : tk::write_aux_heic(out, planes, &error);
  if (!made) {
    fprintf(stderr, "vardel_testkit_make: %s: %s\n", out.c_str(), error.c_str());
    return 1;
  }
  return 0;
}

int make_grid(const std::string &out, int argc, char **argv) {
  tk::GridRecipe recipe;
  for (int i = 0; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    int *w = opt == "--size" ? &recipe.width : opt == "--tile" ? &recipe.tile_width : nullptr;
    int *h = opt == "--size" ? &recipe.height : &recipe.tile_height;
    if (w == nullptr || sscanf(argv[i + 1], "%dx%d", w, h) != 2 || *w < 1 || *h < 1) return usage();
  }
  if (argc % 2 != 0) return usage();
  recipe.columns = (recipe.width + recipe.tile_width - 1) / recipe.tile_width;
  recipe.rows = (recipe.height + recipe.tile_height - 1) / recipe.tile_height;
  std::string error;
  if (!tk::write_grid_heic(out, recipe, &error)) {
    fprintf(stderr, "vardel_testkit_make: %s: %s\n", out.c_str(), error.c_str());
    return 1;
  }
  return 0;
}

int make_tiff(const std::string &out, int argc, char **argv) {
  std::vector<tk::TiffEntry> ifd0;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    int tag = 0, value = 0;
    if (arg.size() < 3 || arg[1] != ':' || eq == std::string::npos ||
        !number(arg.substr(2, eq - 2).c_str(), &tag) || tag > 0xffff)
      return usage();
    const std::string text = arg.substr(eq + 1);
    if (arg[0] == 'a') {
      ifd0.push_back(tk::ascii_entry(static_cast<uint16_t>(tag), text));
    } else if (arg[0] == 's' && number(text.c_str(), &value) && value <= 0xffff) {
      ifd0.push_back(tk::short_entry(static_cast<uint16_t>(tag), static_cast<uint16_t>(value)));
    } else {
      return usage();
    }
  }
  const tk::Bytes block = tk::TiffWriter(false).layout(ifd0).bytes();
  if (out == "-") return fwrite(block.data(), 1, block.size(), stdout) == block.size() ? 0 : 1;
  if (!tk::write_file(out, block)) {
    fprintf(stderr, "vardel_testkit_make: %s: cannot write\n", out.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return usage();
  const std::string kind = argv[1];
  if (kind == "heic") return make_heic(argv[2], argc - 3, argv + 3);
  if (kind == "grid") return make_grid(argv[2], argc - 3, argv + 3);
  if (kind == "tiff") return make_tiff(argv[2], argc - 3, argv + 3);
  return usage();
}
