// SPDX-License-Identifier: MIT
// source.h: a HEIF input opened once, checked through its own
// descriptor and read by libheif through the same one.
#ifndef VARDEL_HEIF_SOURCE_H_
#define VARDEL_HEIF_SOURCE_H_

#include <libheif/heif.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// The largest top-level 'meta' box read for the reference check.  Real
// files carry a few kilobytes; a larger one is refused, since skipping the
// check for it would let any file pass by padding its 'meta'.
constexpr uint64_t kMaxMetaBytes = uint64_t(64) << 20;

class HeifSource {
 public:
  HeifSource() = default;
  ~HeifSource();
  HeifSource(const HeifSource &) = delete;
  HeifSource &operator=(const HeifSource &) = delete;

  // Opens 'path' for reading without waiting on a pipe or device, and
  // keeps it only when it is a regular file.  On failure: false, and
  // reason() says why (strerror() of the failing call, or "not a regular
  // file"); the descriptor is already closed.
  bool open(const char *path);
  // open() for a descriptor the caller opened and keeps: it is read through
  // a duplicate of its own, closed with this object.
  bool open_fd(int fd);

  // The reason of the last failure of open(), read_meta() or check().
  const char *reason() const { return reason_; }
  // After a failed open(): whether it failed for a path that is not a
  // regular file, and otherwise the errno of the failing call.
  bool not_regular() const { return not_regular_; }
  int open_errno() const { return open_errno_; }
  int fd() const { return fd_; }
  int64_t size() const { return size_; }

  // The bytes of the first top-level 'meta' box, header included; empty
  // when the file has none or its top-level boxes do not parse (libheif
  // then says what is wrong).  False on a read error or a 'meta' box over
  // kMaxMetaBytes, with reason() set.
  bool read_meta(std::vector<uint8_t> *meta);

  // The top-level 'meta' box that check() read, header included, and its
  // offset in the file (-1 before, or when the file has none).
  const std::vector<uint8_t> &meta() const { return meta_; }
  int64_t meta_at() const { return meta_at_; }

  // The frames of an image sequence ('moov') that read_meta() passed on
  // its walk, by refs.h's sequence_frames(); 0 when none.
  uint32_t sequence_frames() const;

  // read_meta() and check_item_references() together, and the file's
  // coded items (coded_item_ids) into 'coded'.  False with reason() set
  // when the file must not reach libheif.
  bool check(std::vector<uint32_t> *coded);

  // heif_context_read_from_reader() over this descriptor.  libheif keeps
  // reading through it while the context lives (image data is read on
  // decode), so this object must outlive 'ctx'.
  heif_error read_into(heif_context *ctx);

  // The reader's position and callbacks, public for libheif's C callbacks.
  int64_t position_ = 0;
  bool read_at(void *out, size_t n, int64_t offset) const;

 private:
  void close_fd();
  bool adopt(int fd, bool clear_nonblock);

  int fd_ = -1;
  int64_t moov_at_ = 0, moov_size_ = 0;
  int64_t meta_at_ = -1;
  std::vector<uint8_t> meta_;  // the first top-level 'moov' box, when its size is not 0
  int64_t size_ = 0;
  bool not_regular_ = false;
  int open_errno_ = 0;
  char reason_[128] = "";
};

#endif  // VARDEL_HEIF_SOURCE_H_
