// SPDX-License-Identifier: MIT
// buffered_sink.h: a Sink that gathers small writes into large ones.
#ifndef VARDEL_IO_BUFFERED_SINK_H
#define VARDEL_IO_BUFFERED_SINK_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "io/sink.h"

// stb's writers hand over their bytes 64 at a time; each write to a stdio
// stream pays for a lock and a call.  This sink passes them on to 'target'
// in full blocks of 'capacity' bytes, the rest at flush(); a write of a
// block or more that finds the block empty goes straight through.  A write that the
// target refuses fails this sink for good, as the Sink contract asks; the
// target (an OutputFile) removes what it had begun.  When the block cannot
// be allocated, every write goes straight through.
class BufferedSink : public Sink {
 public:
  static constexpr size_t kDefaultCapacity = 64 * 1024;

  explicit BufferedSink(Sink &target, size_t capacity = kDefaultCapacity);
  BufferedSink(const BufferedSink &) = delete;
  BufferedSink &operator=(const BufferedSink &) = delete;

  bool write(const void *data, size_t size) override;

  // Hands every gathered byte to the target; false once any write failed.
  // Call it before committing the target: the destructor does not flush.
  bool flush();

  size_t capacity() const { return capacity_; }

 private:
  Sink &target_;
  std::unique_ptr<uint8_t[]> block_;
  size_t capacity_;
  size_t used_ = 0;
  bool failed_ = false;
};

#endif  // VARDEL_IO_BUFFERED_SINK_H
