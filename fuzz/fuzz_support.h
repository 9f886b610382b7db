// SPDX-License-Identifier: MIT
// fuzz_support.h: what the fuzz targets share: a scratch directory for the
// whole-file targets, the message invariant, and the checks that abort.
#ifndef VARDEL_FUZZ_SUPPORT_H
#define VARDEL_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// A broken invariant is a finding: print it and abort, so that libFuzzer
// keeps the input and the replay test fails.
#define FUZZ_CHECK(cond)                                                          \
  do {                                                                            \
    if (!(cond)) {                                                                \
      fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
      abort();                                                                    \
    }                                                                             \
  } while (0)

namespace fuzz {

// A directory of this process's own under $TMPDIR, removed at exit.
const std::string &scratch_dir();

// Writes the input to a file in the scratch directory and returns its path.
std::string write_input(const uint8_t *data, size_t size, const char *name);

// The size of a file, or -1 when it does not exist.
long file_size(const std::string &path);

void remove_file(const std::string &path);

// Every message the library records is one line of at most 255 bytes: fixed
// texts are short and composed ones are cut in the staging buffer.  A failure
// never leaves the slot empty, a success always does.
void check_message(bool succeeded);

}  // namespace fuzz

#endif  // VARDEL_FUZZ_SUPPORT_H
