// SPDX-License-Identifier: MIT
// args.h: what every subcommand needs to read its options and report usage errors.
#ifndef VARDEL_CLI_ARGS_H
#define VARDEL_CLI_ARGS_H

#include <getopt.h>

#include <cstdio>
#include <string>

// The exit statuses of every subcommand.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Reads the options of one subcommand with getopt_long, options and operands
// in any order, "--" ending the options.  argv[0] is the subcommand's name.
// next() returns the option's short letter (or its long-only value), '?'
// after an unknown option or a missing value (already reported on stderr),
// or -1 at the end; operands() then starts at argv[index()].
class OptionReader {
 public:
  OptionReader(const char *command, int argc, char **argv, const char *shortopts,
               const option *longopts);
  int next();
  int index() const;

 private:
  const char *command_;
  int argc_;
  char **argv_;
  char shortopts_[64];
  const option *longopts_;
};

// Prints "vardel: COMMAND: MESSAGE" and the hint to --help on stderr;
// returns kExitUsage.
int usage_error(const char *command, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Reads a whole number in the range of int; on failure reports a usage error
// naming 'option' and returns false.
bool parse_int_option(const char *command, const char *option_name, const char *text, int *value);

// --quality's value: 1 to 100, or 0 for the command's default; anything
// else is a usage error (reported), not a quality clamped in silence.
bool parse_quality(const char *command, const char *text, int *value);

// Prints "vardel: FILE: MESSAGE" on stderr, the form of every per-file failure.
// The message is explained() first.
void report_failure(const char *file, const char *message);

// 'message', about the input 'file', made to say what the library could
// not: for a file that is no ISO media file at all ("No 'ftyp' box") what
// its content is instead ("it is a JPEG image, not HEIC"), and for a
// message without a reason ("Failed reading HEIC file for EXIF") why the
// file could not be opened, when that is why.
std::string explained(const char *file, const std::string &message);

// Prints "vardel: FILE: warning: WARNING" on stderr when there is a warning:
// what the library left out of an output it wrote.
void report_warning(const char *file, const char *warning);

#endif  // VARDEL_CLI_ARGS_H
