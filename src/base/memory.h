// SPDX-License-Identifier: MIT
// memory.h: heap blocks and read streams held by guards, and the adapter
// that takes an object out of a C out-parameter into its guard.
#ifndef VARDEL_BASE_MEMORY_H
#define VARDEL_BASE_MEMORY_H

#include <cstdint>
#include <cstdio>
#include <memory>

struct FreeDeleter {
  void operator()(void *p) const;  // free()
};
using BufferPtr = std::unique_ptr<uint8_t, FreeDeleter>;

// A stdio stream, closed on every way out.  Its close is not checked: only
// streams that are read use it (OutputFile checks its own).
struct FileClose {
  void operator()(FILE *f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileClose>;

// Takes the object out of an out-parameter into its guard.
template <typename Ptr>
class OutParam {
 public:
  explicit OutParam(Ptr &owner) : owner_(owner) {}
  ~OutParam() { owner_.reset(raw_); }
  OutParam(const OutParam &) = delete;
  OutParam &operator=(const OutParam &) = delete;
  operator typename Ptr::pointer *() { return &raw_; }

 private:
  Ptr &owner_;
  typename Ptr::pointer raw_ = nullptr;
};
template <typename Ptr>
OutParam<Ptr> out(Ptr &owner) {
  return OutParam<Ptr>(owner);
}

#endif  // VARDEL_BASE_MEMORY_H
