// SPDX-License-Identifier: MIT
// raster.cpp: the thirteen exports' conversions and thumbnail as jobs of the one core.
#include "ops/convert.h"

namespace {

constexpr int kThumbnailQuality = 85;  // thumbnails are smaller than conversions

int run_and_clear(const ConvertJob &job) {
  if (!run_convert(job, kProcessMessages)) return 0;
  clear_error();  // after every guard of the job has released its object
  return 1;
}

}  // namespace

int convert_heic(Format format, const char *heic_path, const char *out_path, int jpeg_quality) {
  ConvertJob job;
  job.in.path = heic_path;
  job.out.path = out_path;
  job.format = format;
  job.jpeg_quality = jpeg_quality;
  return run_and_clear(job);
}

int thumbnail_heic(const char *heic_path, const char *out_path) {
  ConvertJob job;
  job.in.path = heic_path;
  job.out.path = out_path;
  job.pick = Pick::thumbnail;
  job.format = writer_for_path(out_path);
  job.jpeg_quality = kThumbnailQuality;
  job.wording = &kThumbnailWording;
  return run_and_clear(job);
}
