// SPDX-License-Identifier: MIT
// buffered_sink.cpp: small writes gathered into blocks for the wrapped sink.
#include "io/buffered_sink.h"

#include <cstring>
#include <new>

// nothrow: a block that cannot be had costs speed, never the write.
BufferedSink::BufferedSink(Sink &target, size_t capacity)
    : target_(target),
      block_(capacity > 0 ? new (std::nothrow) uint8_t[capacity] : nullptr),
      capacity_(block_ ? capacity : 0) {}

bool BufferedSink::write(const void *data, size_t size) {
  const auto *bytes = static_cast<const uint8_t *>(data);
  while (!failed_ && size > 0) {
    // Nothing gathered and at least a block's worth: no copy is needed.
    if (used_ == 0 && size >= capacity_) {
      if (!target_.write(bytes, size)) failed_ = true;
      break;
    }
    const size_t n = size < capacity_ - used_ ? size : capacity_ - used_;
    memcpy(block_.get() + used_, bytes, n);
    used_ += n;
    bytes += n;
    size -= n;
    if (used_ == capacity_) flush();
  }
  return !failed_;
}

bool BufferedSink::flush() {
  if (failed_) return false;
  if (used_ == 0) return true;
  const size_t size = used_;
  used_ = 0;
  if (target_.write(block_.get(), size)) return true;
  failed_ = true;
  return false;
}
