// SPDX-License-Identifier: MIT
// output_times.h: which modification time an output is given: its
// source's, the photo's capture time, or the time it was written.
#ifndef VARDEL_CLI_OUTPUT_TIMES_H
#define VARDEL_CLI_OUTPUT_TIMES_H

#include <ctime>
#include <string>

#include "files.h"

enum class TimeRule {
  source,   // the source file's modification time (the default)
  capture,  // the photo's DateTimeOriginal, else the source's time
  now,      // the time the output was written: nothing is set
};

// Reads --time's word (capture, source or now); false for another.
bool parse_time_rule(const char *word, TimeRule *rule);

// The capture time that the full EXIF report 'report' states:
// DateTimeOriginal ("YYYY:MM:DD HH:MM:SS") with SubSecTimeOriginal's
// fraction, at OffsetTimeOriginal ("+HH:MM"), UTC when no offset is stated.
// False when the report holds no such date, or one of blanks or zeros
// (unknown) or out of range.
bool capture_time_of(const std::string &report, timespec *when);

// The times an output made from the source 'path' gets under 'rule'; false
// when it keeps the time it was written ('now', or a source that cannot be
// examined).
bool output_times(TimeRule rule, const char *path, FileTimes *times);

#endif  // VARDEL_CLI_OUTPUT_TIMES_H
