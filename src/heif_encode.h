// heif_encode.h: the one way an image file becomes a HEIF file, shared by
// vardel_from_image and vardel_encode.
#ifndef VARDEL_HEIF_ENCODE_H
#define VARDEL_HEIF_ENCODE_H

#include <cstdint>
#include <vector>

#include "photo.h"

// What goes into the HEIF file beside the pixels.
struct CarriedBlocks {
  std::vector<uint8_t> exif;  // TIFF data, attached behind libheif's 4-byte offset
  bool exif_found = false;    // attach 'exif' even when empty (a segment of no TIFF bytes)
  std::vector<uint8_t> xmp;
  std::vector<uint8_t> icc;   // set on the image as its "prof" profile
  int orientation = 1;        // 2..8: written as the file's rotation and mirror
};

struct EncodeJob {
  const char *in_path = nullptr;
  const char *out_path = nullptr;
  int quality = kHeifDefaultQuality;  // 1..100
  bool thumbnail = true;
  // false: an existing output is left as it is and the write fails.
  bool replace = true;
  // The source's budget of pixels in all; 0: the library's default
  // (default_pixel_budget).
  unsigned long long max_pixels = 0;
  // Called once the pixels are loaded and before the HEIF context exists:
  // fills the blocks, best-effort.  Its reads come after the pixels' so that
  // a source that does not load fails with the loader's reason.
  void (*gather)(const EncodeJob &job, CarriedBlocks *blocks) = nullptr;
  const void *gather_data = nullptr;
  // The memory form: with in_path null the source is these bytes; with
  // out_path null the HEIF file goes to 'memory'.
  const uint8_t *in_data = nullptr;
  size_t in_size = 0;
  const MemoryOutput *memory = nullptr;
};

// Everything but the final clearing of the slot: 1, or 0 with the message
// recorded through 'messages'.
int encode_image_file(const EncodeJob &job, const Messages &messages);

// The EXIF of a JPEG source with Orientation 2..8 is carried saying 1, and
// the orientation becomes the file's rotation and mirror, so that readers of
// either agree.  Left as it is when the entry cannot be rewritten.
void move_orientation_out(CarriedBlocks *blocks, int orientation);

#endif  // VARDEL_HEIF_ENCODE_H
