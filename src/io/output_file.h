// SPDX-License-Identifier: MIT
// output_file.h: an output file that appears whole or not at all.
#ifndef VARDEL_IO_OUTPUT_FILE_H
#define VARDEL_IO_OUTPUT_FILE_H

#include <cstddef>
#include <cstdio>
#include <string>

#include "base/messages.h"
#include "io/sink.h"

// The bytes for 'path' go to a temporary file created (at the first write,
// so that an encoder that fails before its first byte leaves nothing behind)
// in the destination's folder, ".NAME.vardel-PID-RANDOM.tmp", and only
// commit() renames it over the destination, after the last byte and the
// close succeeded.  Until then, and for good after a failure or a discard,
// the destination is exactly as it was, and the temporary is removed.  A
// destination that is a symlink is replaced as a link, never written
// through.  One that exists and is not a regular file after following links
// (a pipe, /dev/stdout, /dev/null) is written straight, as nothing can be
// renamed over it.  With 'replace' false, commit() fails with EEXIST's text
// when the destination exists by then.  A failure keeps errno's text at the
// moment it happened.
class OutputFile : public Sink {
 public:
  // A new file gets the default bits (0666 less the umask) less any that
  // 'mode_limit' lacks: an output made from a private photo stays private.
  explicit OutputFile(const char *path, bool replace = true, unsigned mode_limit = 0777);
  ~OutputFile() override { discard(); }
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  bool write(const void *data, size_t size) override;

  // Creates the file if no byte came yet, closes it and puts it in place;
  // true when every byte reached it, the close succeeded and the file is at
  // the destination.  False, with the reason kept and nothing left behind,
  // otherwise.
  bool commit();

  // Closes a file begun and not committed, and removes it.
  void discard();

  bool failed() const { return failed_; }
  // errno's text of the first failure, or "unknown" before any.
  const char *reason() const { return reason_; }

 private:
  bool open();
  bool open_temporary();
  bool place();
  void fail_here();
  void remove_begun();

  const char *path_;
  const bool replace_;
  const unsigned mode_limit_;
  FILE *file_ = nullptr;
  bool direct_ = false;  // written straight to path_ (not a regular file)
  std::string temp_;     // the temporary's path while it exists
  bool failed_ = false;
  char reason_[kStagingSize] = "unknown";
};

// Removes the temporaries that OutputFile made for 'path' and that a
// process killed while writing left beside it; with 'dead_only', only those
// whose writer's pid no process of this host has.  The number removed, 0
// when the folder does not exist, or -1 with errno set when it cannot be
// read.
long remove_temporaries(const char *path, bool dead_only);

// "'PATH': REASON" or "'PATH'" (no reason) for the messages of failed
// writes, the middle of a long path cut out so that the reason still fits
// the error slot.
std::string quoted_output(const char *path, const char *reason);

// Encodes into an OutputFile for 'path' (as 'replace' and 'mode_limit'
// say) through 'encode' (called as
// encode(sink, &why), true when the encoder finished) and puts the file in
// place.  False on any failure, nothing left behind, with 'reason' holding
// the system's reason when a write, the close or the rename failed, else
// the encoder's 'why', else "".
template <typename Encode>
bool write_whole_file(const char *path, bool replace, unsigned mode_limit, Encode &&encode,
                      char (&reason)[kStagingSize]) {
  reason[0] = '\0';
  OutputFile file(path, replace, mode_limit);
  const char *why = nullptr;
  if (encode(static_cast<Sink &>(file), &why) && !file.failed() && file.commit()) return true;
  snprintf(reason, sizeof reason, "%s",
           file.failed() ? file.reason() : (why != nullptr ? why : ""));
  return false;
}

#endif  // VARDEL_IO_OUTPUT_FILE_H
