// SPDX-License-Identifier: MIT
// limit.h: "the limit" of each job: the libheif and stb calls that the
// library's export must make, made directly and nothing else, stage by stage.
#ifndef VARDEL_BENCH_LIMIT_H
#define VARDEL_BENCH_LIMIT_H

#include "base/formats.h"
#include "measure.h"

namespace bench {

using Format = ::Format;

// HEIC primary image -> JPEG (at 'quality'), PNG or BMP; stages read,
// decode, copy, release, write.  'buffered' false hands stb's byte runs
// straight to the file (the writer before the BufferedSink).
bool limit_convert(Format format, const char *in, const char *out, int quality, Stages &st,
                   bool buffered = true);

// The embedded thumbnail, or the primary image reduced to 320 pixels on its
// longer side, as PNG; stages read, decode, scale (or copy), write, release.
bool limit_thumbnail(const char *in, const char *out, Stages &st);

// JPEG/PNG/... -> HEIF: load, plane, encoder, encode, exif, thumbnail,
// write, release.
bool limit_from_image(const char *in, const char *out, int quality, Stages &st);

// The handle's properties (info) or its first Exif block (exif): read, query.
bool limit_info(const char *in, Stages &st);
bool limit_exif(const char *in, Stages &st);

// Every HEIC file of 'in_dir' to JPEG in 'out_dir': the probe of each
// entry, then limit_convert's calls.  Stage times add up over the files.
bool limit_batch(const char *in_dir, const char *out_dir, int quality, Stages &st);

}  // namespace bench

#endif  // VARDEL_BENCH_LIMIT_H
