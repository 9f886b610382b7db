// SPDX-License-Identifier: MIT
// write.h: an encoded HEIF context written out.
#ifndef VARDEL_HEIF_WRITE_H
#define VARDEL_HEIF_WRITE_H

#include <libheif/heif.h>

#include "base/messages.h"
#include "io/callback_sink.h"

// Writes the file through an OutputFile, so that it appears whole or not at
// all; with 'replace' false an existing file stays and the write fails; a
// new file grants no permission bit that 'mode_limit' lacks.
// 1, or 0 with "Failed writing HEIF file 'PATH' to disk: REASON" recorded.
int write_heif(heif_context *ctx, const char *out_path, bool replace, unsigned mode_limit,
               const Messages &m);

// Records "Failed writing HEIF file 'PATH' to disk: REASON"; returns 0.
int fail_heif_write(const Messages &m, const char *out_path, const char *reason);

// The memory form: libheif assembles the file and hands it over in one
// write; the callback gets it in pieces.  1, or 0 with "Failed writing HEIF
// output: REASON" recorded.
int write_heif_memory(heif_context *ctx, CallbackSink::WriteFn write, void *user,
                      const Messages &m);

#endif  // VARDEL_HEIF_WRITE_H
