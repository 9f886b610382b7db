// SPDX-License-Identifier: MIT
// sink.h: where encoded bytes go: a checked output file, or a caller's callback.
#ifndef VARDEL_IO_SINK_H
#define VARDEL_IO_SINK_H

#include <cstddef>

class Sink {
 public:
  virtual ~Sink() = default;
  // Appends 'size' bytes.  False once any write has failed; every later
  // write is then ignored and answers false too.
  virtual bool write(const void *data, size_t size) = 0;
};

#endif  // VARDEL_IO_SINK_H
