// SPDX-License-Identifier: MIT
// inputs.h: the benchmark's inputs, made on the spot: photo-like HEIC files
// of a given size (with or without an embedded thumbnail and EXIF), a JPEG
// with an EXIF segment, and a directory of photos.
#ifndef VARDEL_BENCH_INPUTS_H
#define VARDEL_BENCH_INPUTS_H

#include <string>
#include <vector>

#include "cases.h"

namespace bench {

struct PhotoRecipe {
  int width = 0;
  int height = 0;
  int seed = 0;
  bool thumbnail = false;  // an embedded thumbnail scaled into a 320 box
  bool exif = true;        // a camera-like Exif item on the primary image
  int quality = 50;
};

// Writes a photo-like HEIC file (smooth light, edges, texture, sensor noise)
// unless 'path' already exists.  False when libheif refuses.
bool make_photo_heic(const std::string &path, const PhotoRecipe &recipe);

// Writes a photo-like JPEG (quality 90) with an EXIF APP1 segment behind the
// SOI marker, unless 'path' already exists.
bool make_photo_jpeg(const std::string &path, int width, int height, int seed);

// Writes a photo-like HEIC file with EXIF, XMP and a Display P3 ICC profile
// at 'bits' (8 or 10) per sample, unless 'path' already exists.
bool make_tagged_heic(const std::string &path, int width, int height, int seed, int bits);

// Writes a grid photo, as phones store photos, unless 'path' already
// exists: the photo scene of width x height cut into 512x512 tiles (the
// last column and row cut off), each its own image encoded as the photos
// are, and 'quarter_turns' anticlockwise (an irot) on the grid item.
bool make_grid_photo(const std::string &path, int width, int height, int seed, int quarter_turns);

struct Sized {
  std::string label;
  double mp;
  std::string path;
};

struct Inputs {
  Sized photo;        // the 12 MP photo, with EXIF, no thumbnail
  Sized photo_thumb;  // the same scene with an embedded thumbnail
  std::string jpeg;   // 12 MP JPEG with EXIF, for from_image
  std::string dir;    // the photo directory
  std::vector<std::string> dir_files;
  std::string dir_label;
  std::vector<Sized> sizes;  // the size ladder, smallest first, the photo among them
  std::vector<std::string> corpus;
  Sized tagged;  // the 12 MP photo at 8 bits with EXIF, XMP and ICC
  Sized deep;    // the same at 10 bits
  // The corpus's real-size photos, copied over and over into one folder
  // outside the tree (empty without a corpus).
  std::vector<std::string> real_files;
  std::string real_label;
  // Grid photos of 512x512 tiles, smallest first (the grid section only):
  // the 12 MP one is the photo's scene, the largest is stored turned.
  std::vector<Sized> grids;
  Sized grid_photo;  // the 12 MP grid
  // Files of one top-level image each for the tool's -j: links to the
  // 12 MP grid photo.
  std::vector<std::string> grid_files;
  std::string grid_files_label;
};

double megapixels(int w, int h);
std::string size_label(int w, int h);

// Every input is made once and kept in the work directory ('o.work'/in); a
// forked child makes them, so that the encoder's memory never weighs on
// later runs.  The corpus's HEIC files are listed, the chosen photo first.
// The largest photos and the grids are made only for the sections that
// read them.
bool make_inputs(const Options &o, Inputs *in);

}  // namespace bench

#endif  // VARDEL_BENCH_INPUTS_H
