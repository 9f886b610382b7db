// output_file.h: an output file whose every write and whose close are checked.
#ifndef VARDEL_OUTPUT_FILE_H
#define VARDEL_OUTPUT_FILE_H

#include <cstddef>
#include <cstdio>

#include "internal.h"
#include "sink.h"

// The file at 'path' is opened (created or truncated) at the first write, so
// that an encoder that fails before its first byte leaves nothing behind.
// Only commit() makes the file final; one that is destroyed, discarded or
// failed before that is removed when it is a regular file (never a device
// such as /dev/full), so no partial output stays behind.  A failure keeps
// errno's text at the moment it happened.
class OutputFile : public Sink {
 public:
  explicit OutputFile(const char *path) : path_(path) {}
  ~OutputFile() override { discard(); }
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  bool write(const void *data, size_t size) override;

  // Opens the file if no byte came yet, and closes it; true when every byte
  // reached it and the close succeeded.  False, with the reason kept and the
  // file removed, otherwise.
  bool commit();

  // Closes a file begun and not committed, and removes it.
  void discard();

  bool failed() const { return failed_; }
  // errno's text of the first failure, or "unknown" before any.
  const char *reason() const { return reason_; }

 private:
  bool open();
  void keep_reason();
  void remove_if_regular() const;

  const char *path_;
  FILE *file_ = nullptr;
  bool failed_ = false;
  char reason_[kStagingSize] = "unknown";
};

#endif  // VARDEL_OUTPUT_FILE_H
