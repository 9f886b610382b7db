// args.cpp: option reading and the usage-error and failure messages shared by the subcommands.
#include "args.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

OptionReader::OptionReader(const char *command, int argc, char **argv, const char *shortopts,
                           const option *longopts)
    : command_(command), argc_(argc), argv_(argv), longopts_(longopts) {
  // A leading ':' makes getopt answer ':' for a missing value, so that the
  // two mistakes get their own messages; the messages are ours, not getopt's.
  snprintf(shortopts_, sizeof shortopts_, ":%s", shortopts);
  opterr = 0;
  optind = 0;  // glibc: start afresh, also after an earlier subcommand
}

int OptionReader::next() {
  const int c = getopt_long(argc_, argv_, shortopts_, longopts_, nullptr);
  if (c == '?' || c == ':') {
    // For a long option optopt is its value or 0; the word itself is the
    // argument getopt just stepped over.
    char word[3] = {'-', static_cast<char>(optopt), '\0'};
    const char *shown = word;
    if (optopt == 0 || (optind > 0 && strncmp(argv_[optind - 1], "--", 2) == 0))
      shown = argv_[optind - 1];
    if (c == '?')
      usage_error(command_, "unknown option '%s'", shown);
    else
      usage_error(command_, "option '%s' needs a value", shown);
    return '?';
  }
  return c;
}

int OptionReader::index() const { return optind; }

int usage_error(const char *command, const char *format, ...) {
  fprintf(stderr, "vardel: %s: ", command);
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
  fprintf(stderr, "\nTry 'vardel %s --help'.\n", command);
  return kExitUsage;
}

bool parse_int_option(const char *command, const char *option_name, const char *text, int *value) {
  errno = 0;
  char *end = nullptr;
  const long v = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < INT_MIN || v > INT_MAX) {
    usage_error(command, "%s needs a whole number, not '%s'", option_name, text);
    return false;
  }
  *value = static_cast<int>(v);
  return true;
}

bool parse_quality(const char *command, const char *text, int *value) {
  if (!parse_int_option(command, "--quality", text, value)) return false;
  if (*value >= 0 && *value <= 100) return true;
  usage_error(command, "--quality takes 1 to 100 (0 for the default), not '%s'", text);
  return false;
}

void report_failure(const char *file, const char *message) {
  fprintf(stderr, "vardel: %s: %s\n", file, message);
}

void report_warning(const char *file, const char *warning) {
  if (warning != nullptr && warning[0] != '\0')
    fprintf(stderr, "vardel: %s: warning: %s\n", file, warning);
}
