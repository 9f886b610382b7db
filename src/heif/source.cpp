// SPDX-License-Identifier: MIT
// source.cpp: one descriptor per input, so that what the reference
// check read is what libheif reads, and a path swapped for a pipe after
// the check can never block a call.
#include "heif/source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "heif/refs.h"

namespace {

constexpr uint32_t kMetaType = 0x6d657461;  // "meta"
constexpr uint32_t kMoovType = 0x6d6f6f76;  // "moov"

// Top-level headers are looked for in blocks of this size, so that a file
// of many small boxes costs one read per block rather than one per box.
constexpr size_t kScanBlock = 64 * 1024;

HeifSource *source_of(void *userdata) { return static_cast<HeifSource *>(userdata); }

int64_t reader_position(void *userdata) { return source_of(userdata)->position_; }

int reader_read(void *data, size_t size, void *userdata) {
  HeifSource *source = source_of(userdata);
  if (!source->read_at(data, size, source->position_)) return -1;
  source->position_ += int64_t(size);
  return 0;
}

int reader_seek(int64_t position, void *userdata) {
  HeifSource *source = source_of(userdata);
  if (position < 0 || position > source->size()) return -1;
  source->position_ = position;
  return 0;
}

// The size is the one fstat() gave at open: libheif sees one fixed file,
// however the file changes afterwards.
heif_reader_grow_status reader_wait(int64_t target_size, void *userdata) {
  return target_size > source_of(userdata)->size() ? heif_reader_grow_status_size_beyond_eof
                                                   : heif_reader_grow_status_size_reached;
}

// libheif keeps a pointer to the reader for the life of the context.
const heif_reader kReader = {1, reader_position, reader_read, reader_seek, reader_wait};

uint64_t be(const uint8_t *p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

HeifSource::~HeifSource() { close_fd(); }

void HeifSource::close_fd() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool HeifSource::open(const char *path) {
  close_fd();
  reason_[0] = '\0';
  not_regular_ = false;
  open_errno_ = 0;
  // O_NONBLOCK: opening a pipe with no writer, or a device, must not wait.
  return adopt(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC), true);
}

bool HeifSource::open_fd(int fd) {
  close_fd();
  reason_[0] = '\0';
  not_regular_ = false;
  open_errno_ = 0;
  // A descriptor of its own, so that the caller's is never closed here;
  // it shares the caller's flags, which stay as they are (reads go by
  // offset, and a regular file never waits).
  return adopt(fd < 0 ? (errno = EBADF, -1) : fcntl(fd, F_DUPFD_CLOEXEC, 0), false);
}

bool HeifSource::adopt(int fd, bool clear_nonblock) {
  if (fd < 0) {
    open_errno_ = errno;
    snprintf(reason_, sizeof reason_, "%s", strerror(open_errno_));
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    open_errno_ = errno;
    snprintf(reason_, sizeof reason_, "%s", strerror(open_errno_));
    ::close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    not_regular_ = true;
    snprintf(reason_, sizeof reason_, "not a regular file");
    ::close(fd);
    return false;
  }
  // Reads of a regular file never wait anyway; the flag only mattered for
  // the open itself.
  const int flags = clear_nonblock ? fcntl(fd, F_GETFL) : 0;
  if (clear_nonblock && (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)) {
    open_errno_ = errno;
    snprintf(reason_, sizeof reason_, "%s", strerror(open_errno_));
    ::close(fd);
    return false;
  }
  fd_ = fd;
  size_ = int64_t(st.st_size);
  position_ = 0;
  return true;
}

bool HeifSource::read_at(void *out, size_t n, int64_t offset) const {
  if (fd_ < 0 || offset < 0 || offset > size_ || n > uint64_t(size_ - offset)) return false;
  auto *p = static_cast<uint8_t *>(out);
  while (n > 0) {
    const ssize_t got = pread(fd_, p, n, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;  // an error, or a file cut short since open
    p += got;
    n -= size_t(got);
    offset += got;
  }
  return true;
}

bool HeifSource::read_meta(std::vector<uint8_t> *meta) {
  meta->clear();
  std::vector<uint8_t> block;
  int64_t block_at = 0;
  int64_t at = 0;
  while (size_ - at >= 8) {
    // A header is at most 16 bytes; refill when it may cross the block.
    if (at < block_at || at + 16 > block_at + int64_t(block.size())) {
      const int64_t want = size_ - at < int64_t(kScanBlock) ? size_ - at : int64_t(kScanBlock);
      block.resize(size_t(want));
      block_at = at;
      if (!read_at(block.data(), block.size(), at)) {
        snprintf(reason_, sizeof reason_, "%s", "the file could not be read");
        return false;
      }
    }
    const uint8_t *h = block.data() + (at - block_at);
    const size_t have = block.size() - size_t(at - block_at);
    uint64_t box_size = be(h, 4);
    const uint32_t type = uint32_t(be(h + 4, 4));
    uint64_t header = 8;
    if (box_size == 1) {
      if (have < 16) return true;
      box_size = be(h + 8, 8);
      header = 16;
    } else if (box_size == 0) {
      box_size = uint64_t(size_ - at);
    }
    // A box that does not fit the file ends the walk; libheif reports it.
    if (box_size < header || box_size > uint64_t(size_ - at)) return true;
    if (type == kMetaType) {
      if (box_size > kMaxMetaBytes) {
        snprintf(reason_, sizeof reason_, "metadata box larger than %llu MiB",
                 static_cast<unsigned long long>(kMaxMetaBytes >> 20));
        return false;
      }
      if (meta->empty()) {
        meta_at_ = at;
        meta->resize(size_t(box_size));
        if (!read_at(meta->data(), meta->size(), at)) {
          meta->clear();
          snprintf(reason_, sizeof reason_, "%s", "the file could not be read");
          return false;
        }
      }
    } else if (type == kMoovType && moov_size_ == 0) {
      // An image sequence beside the still images: its place is noted.
      moov_at_ = at;
      moov_size_ = int64_t(box_size);
    }
    at += int64_t(box_size);
  }
  return true;
}

uint32_t HeifSource::sequence_frames() const {
  if (moov_size_ <= 0 || uint64_t(moov_size_) > kMaxMetaBytes) return 0;
  std::vector<uint8_t> moov(static_cast<size_t>(moov_size_));
  if (!read_at(moov.data(), moov.size(), moov_at_)) return 0;
  return ::sequence_frames(moov.data(), moov.size());
}

bool HeifSource::check(std::vector<uint32_t> *coded) {
  meta_at_ = -1;
  if (!read_meta(&meta_)) return false;
  if (meta_.empty()) meta_at_ = -1;
  if (!check_item_references(meta_.data(), meta_.size(), reason_, sizeof reason_)) return false;
  *coded = coded_item_ids(meta_.data(), meta_.size());
  return true;
}

heif_error HeifSource::read_into(heif_context *ctx) {
  position_ = 0;
  return heif_context_read_from_reader(ctx, &kReader, this, nullptr);
}
