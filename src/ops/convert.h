// SPDX-License-Identifier: MIT
// convert.h: the one conversion of a HEIC file's image into JPEG, PNG or
// BMP under every export that writes one: read, metadata, decode, write.
#ifndef VARDEL_OPS_CONVERT_H
#define VARDEL_OPS_CONVERT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/formats.h"
#include "base/messages.h"
#include "codec/writers.h"
#include "heif/read.h"
#include "heif/metadata.h"
#include "ops/job.h"
#include "ops/output_rules.h"
#include "ops/wording.h"

// Which image of the file is written.
enum class Pick {
  primary,
  // The first embedded thumbnail, else the primary image reduced to at
  // most kThumbnailBound pixels on its longer side.
  thumbnail,
};
constexpr int kThumbnailBound = 320;

struct ConvertJob {
  JobSource in;  // a HEIC file; in memory, not empty
  JobOutput out;

  Pick pick = Pick::primary;
  Format format = Format::png;
  const WriterSet *writers = &kStbWriters;
  int jpeg_quality = kJpegDefaultQuality;  // 1..100
  int png_level = kPngDefaultLevel;        // zlib's 1..9 for the photo writers' PNG
  unsigned keep = 0;                       // kKeep* flags; BMP carries none
  bool strip_location = false;             // the kept EXIF and XMP without GPS
  bool sixteen = false;                    // 16-bit PNG from sources of more than 8 bits
  // A coded picture larger than the size its file states (a camera's,
  // padded, with no crop box) is cut to that size; else it is written whole.
  PaddedPicture padded = PaddedPicture::keep;
  // 0: the primary image; 1..N: the file's Nth top-level image, in file
  // order, with its own metadata.
  int index = 0;
  // Each depth map and HDR gain map of the image also written beside a
  // path output (aux_plane_path); without, the XMP that describes them is
  // taken out of the carried packet.
  bool aux = false;
  // A JPEG of an image with an HDR gain map (Apple's or Samsung's) is an
  // Ultra HDR JPEG: the gain map follows it as a second JPEG, described by
  // the first one's XMP and MPF index.
  bool hdr = false;
  bool replace = true;                     // false: an existing output stays and the call fails
  OutputRules rules;                       // what else may stand at the output path
  const Wording *wording = &kRasterWording;
};

// The path of the PNG that holds an auxiliary plane of the output at
// 'out_path': the output's path up to its last '.' (in its file name),
// then ".KIND.png", or ".KIND-N.png" for the Nth plane of a kind (N > 1).
std::string aux_plane_path(const char *out_path, const char *kind, int n);

// Runs the job; 1, or 0 with the message worded by job.wording recorded
// through 'm'.  The slot is not cleared: the caller does that last, once
// every guard of the job has been released, which has happened by the time
// this returns.
int run_convert(const ConvertJob &job, const Messages &m);

// The metadata that a PNG of the job's image (job.index, job.keep) would
// carry, from the file in memory (job.in.data), nothing decoded; 1, or 0
// with the message worded by job.wording.  The slot is not cleared.
int run_metadata(const ConvertJob &job, const Messages &m, Metadata *meta);

// The bodies of the thirteen exports' conversions, with the stb writers and
// no metadata, reporting into the process-wide slot, which a success clears
// last.  'jpeg_quality' must be 1..100.
int convert_heic(Format format, const char *heic_path, const char *out_path, int jpeg_quality);
// The embedded thumbnail, or the primary image reduced; the format by the
// extension of 'out_path' (writer_for_path), JPEG at quality 85.
int thumbnail_heic(const char *heic_path, const char *out_path);

#endif  // VARDEL_OPS_CONVERT_H
