// SPDX-License-Identifier: MIT
// callback_sink.h: a Sink that hands its bytes to a host's write callback.
#ifndef VARDEL_IO_CALLBACK_SINK_H
#define VARDEL_IO_CALLBACK_SINK_H

#include <cstddef>
#include <cstdint>

#include "io/sink.h"

// The memory forms' output: every write reaches 'write' in pieces of at
// most kMaxPiece bytes, so that a host can size its buffers once.  The
// first 0 from the callback fails the sink for good: it is never called
// again.  Put a BufferedSink in front to gather the encoders' small writes.
class CallbackSink : public Sink {
 public:
  using WriteFn = int (*)(void *user, const void *data, size_t size);
  static constexpr size_t kMaxPiece = 64 * 1024;

  CallbackSink(WriteFn write, void *user) : write_(write), user_(user) {}

  bool write(const void *data, size_t size) override {
    const auto *bytes = static_cast<const uint8_t *>(data);
    while (!refused_ && size > 0) {
      const size_t n = size < kMaxPiece ? size : kMaxPiece;
      if (write_(user_, bytes, n) == 0) refused_ = true;
      bytes += n;
      size -= n;
    }
    return !refused_;
  }

  bool refused() const { return refused_; }

 private:
  WriteFn write_;
  void *user_;
  bool refused_ = false;
};

constexpr const char *kCallbackRefused = "the write callback refused it";

#endif  // VARDEL_IO_CALLBACK_SINK_H
