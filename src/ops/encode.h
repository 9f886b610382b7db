// SPDX-License-Identifier: MIT
// encode.h: an ordinary image file encoded into HEIF, under vardel_from_image
// and the photo family's vardel_encode.
#ifndef VARDEL_OPS_ENCODE_H
#define VARDEL_OPS_ENCODE_H

#include <cstddef>
#include <cstdint>

#include "base/formats.h"
#include "base/messages.h"
#include "heif/metadata.h"
#include "ops/job.h"
#include "ops/output_rules.h"

// Which blocks of the source travel into the HEIF file.
enum class Carry {
  // vardel_from_image: a JPEG source's EXIF, nothing else.
  jpeg_exif,
  // The photo family: a JPEG or PNG source's EXIF, XMP and ICC profile, as
  // 'keep' asks.
  photo_blocks,
};

struct EncodeJob {
  JobSource in;  // an image file stb loads, JPEG and PNG carrying their blocks
  JobOutput out;

  int quality = kHeifDefaultQuality;  // 1..100
  Carry carry = Carry::jpeg_exif;
  unsigned keep = kKeepAll;  // for Carry::photo_blocks
  bool strip_location = false;  // the kept EXIF and XMP without GPS
  bool thumbnail = true;
  // The photo family's pixels: grey and grey with alpha stay grey (a
  // monochrome image with an alpha plane), and a source stored at 16 bits a
  // sample loads at 16, rounded to 'depth'.  Off (vardel_from_image): every
  // source loads at 8 bits and grey becomes RGB or RGBA.
  bool photo_pixels = false;
  // Bits a sample in the file: 8, 10 or 12, or (with photo_pixels) 0 for
  // 10 when the source is stored at 16 bits and 8 otherwise.
  int depth = 8;
  // false: an existing output is left as it is and the write fails.
  bool replace = true;
  OutputRules rules;  // what else may stand at the output path
  // The source's budget of pixels in all; 0: the library's default
  // (default_pixel_budget).
  unsigned long long max_pixels = 0;
};

// Runs the job; 1, or 0 with the message recorded through 'm'.  The slot is
// not cleared: the caller does that last.
int encode_image_file(const EncodeJob &job, const Messages &m);

// The body of vardel_from_image: reports into the process-wide slot, which
// a success clears last.
int encode_heif(const char *in_path, const char *out_path, int quality);

// The source's bytes are read for the photo family's blocks only up to this
// size; a larger source is encoded without any.
constexpr size_t kMaxMetadataSource = size_t{256} << 20;  // 256 MiB

#endif  // VARDEL_OPS_ENCODE_H
