// SPDX-License-Identifier: MIT
// wording.h: how each export words the ways a HEIC file fails to be read,
// decoded or written, in one table an export.
#ifndef VARDEL_OPS_WORDING_H
#define VARDEL_OPS_WORDING_H

#include "base/formats.h"
#include "base/messages.h"
#include "heif/read.h"

// A message an export words for one failure: a text and what its "%s"
// conversions take, in order.  'name' is the output format's ("PNG"), and
// 'quoted' the output path in quotes, cut in its middle when long,
// followed by ": REASON" when there is a reason.
struct Text {
  enum Args { none, reason, path_reason, name_quoted, name_path_reason, name_reason, quoted };
  const char *format;
  Args args;
};

// How one export words each way a conversion fails.
struct Wording {
  Text no_context;     // heif_context_alloc gave nothing
  Text unreadable;     // the file (or the bytes) could not be read
  Text no_primary;     // no primary image handle
  Text decode_failed;  // the decoder refused the image
  Text no_plane;       // the decoded image has no usable plane
  Text no_memory;      // the rows could not be copied
  Text write_failed;   // the encoder or the output failed
};

// The wordings: the thirteen exports' conversions (vardel_to_jpg and the
// others), vardel_thumbnail's, the photo family's for a path and for bytes
// in memory, and the reports' (which use the first three texts only).
extern const Wording kRasterWording;
extern const Wording kThumbnailWording;
extern const Wording kPhotoWording;
extern const Wording kPhotoMemoryWording;
extern const Wording kInfoWording;
extern const Wording kExifWording;
// The reports of a file held in memory.
extern const Wording kInfoMemoryWording;
extern const Wording kExifMemoryWording;

// Records the message 'text' words through 'm'; returns 0.  'reason' may be
// null: a quoted path then ends at its quote, another reason reads
// "unknown".
int word(const Messages &m, const Text &text, const char *path, Format format, const char *reason);

// word() for a failed open_heic or open_heic_memory: the path's
// "not a regular file" or libheif's reason, formatted while 'reason' and
// its owner still live.
int word_read_failure(const Messages &m, const Wording &w, ReadStatus status, const char *path,
                      const heif_error &reason);

#endif  // VARDEL_OPS_WORDING_H
