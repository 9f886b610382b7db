// inputs.h: the benchmark's inputs, made on the spot: photo-like HEIC files
// of a given size (with or without an embedded thumbnail and EXIF), a JPEG
// with an EXIF segment, and a directory of photos.
#ifndef VARDEL_BENCH_INPUTS_H
#define VARDEL_BENCH_INPUTS_H

#include <string>

namespace bench {

struct PhotoSpec {
  int width = 0;
  int height = 0;
  int seed = 0;
  bool thumbnail = false;  // an embedded thumbnail scaled into a 320 box
  bool exif = true;        // a camera-like Exif item on the primary image
  int quality = 50;
};

// Writes a photo-like HEIC file (smooth light, edges, texture, sensor noise)
// unless 'path' already exists.  False when libheif refuses.
bool make_photo_heic(const std::string &path, const PhotoSpec &recipe);

// Writes a photo-like JPEG (quality 90) with an EXIF APP1 segment behind the
// SOI marker, unless 'path' already exists.
bool make_photo_jpeg(const std::string &path, int width, int height, int seed);

}  // namespace bench

#endif  // VARDEL_BENCH_INPUTS_H
