// SPDX-License-Identifier: MIT
// one_file.h: `convert IN OUT` and `thumbnail IN OUT`: the checks on OUT,
// '-' for standard input and output, and the work done in a worker process.
#ifndef VARDEL_CLI_ONE_FILE_H
#define VARDEL_CLI_ONE_FILE_H

#include <functional>

#include "files.h"
#include "output_times.h"
#include "pool.h"
#include "vardel.h"

struct OneFile {
  const char *command;
  const char *in;
  const char *out;
  Format format;  // chosen by an option, or by_name
  // Writes 'out' from 'in' (the paths after '-' is resolved); true on success.
  std::function<bool(const char *in, const char *out)> write;
  // The message of a failed write: the process-wide slot, or the photo
  // calls' per-thread one.
  const char *(*error)(void) = vardel_last_error;
  // What a written output left out (the photo calls' per-thread warning),
  // or nullptr for calls that leave nothing out.
  const char *(*warning)(void) = nullptr;
  // Which time OUT gets: none for standard output, and from standard
  // input only the capture time (a pipe has no time of its own).
  TimeRule times = TimeRule::now;
  int timeout_seconds = kDefaultTimeoutSeconds;  // 0: none
};

// The exit status: 0 written, 1 failed, 2 an OUT refused.
int run_one_file(const OneFile &job);

#endif  // VARDEL_CLI_ONE_FILE_H
