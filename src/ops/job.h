// SPDX-License-Identifier: MIT
// job.h: where a job of the core reads its source and puts its output, the
// same for every export: a path, or bytes in memory and a host's callback.
#ifndef VARDEL_OPS_JOB_H
#define VARDEL_OPS_JOB_H

#include <cstddef>
#include <cstdint>

#include "io/callback_sink.h"

// A path, or (path null) 'size' bytes at 'data', which outlive the job.
// With 'fd' 0 or more the source is read through that open descriptor,
// which the caller keeps, and 'path' only names it in messages.
struct JobSource {
  const char *path = nullptr;
  int fd = -1;
  const uint8_t *data = nullptr;
  size_t size = 0;
};

// A path, or (path null) the host's callback, which gets the output in
// pieces of at most CallbackSink::kMaxPiece bytes.
struct JobOutput {
  const char *path = nullptr;
  CallbackSink::WriteFn write = nullptr;
  void *user = nullptr;
};

#endif  // VARDEL_OPS_JOB_H
