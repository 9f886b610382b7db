// SPDX-License-Identifier: MIT
// args.cpp: option reading and the usage-error and failure messages shared by the subcommands.
#include "args.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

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

namespace {

// What a file's first bytes say it is, or nullptr.
const char *content_kind(const char *file) {
  unsigned char head[12] = {};
  const int fd = open(file, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat st;
  const ssize_t n = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? read(fd, head, sizeof head) : -1;
  close(fd);
  if (n < 4) return nullptr;
  const auto starts = [&](const char *magic, size_t size) { return memcmp(head, magic, size) == 0; };
  if (starts("\xFF\xD8\xFF", 3)) return "a JPEG image";
  if (starts("\x89PNG", 4)) return "a PNG image";
  if (starts("GIF8", 4)) return "a GIF image";
  if (starts("BM", 2)) return "a BMP image";
  if (starts("II*\0", 4) || starts("MM\0*", 4)) return "a TIFF image";
  if (n >= 12 && starts("RIFF", 4) && memcmp(head + 8, "WEBP", 4) == 0) return "a WebP image";
  if (starts("%PDF", 4)) return "a PDF document";
  if (starts("PK\x03\x04", 4)) return "a ZIP archive";
  return nullptr;
}

bool ends_with(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::string explained(const char *file, const std::string &message) {
  if (strcmp(file, "-") == 0) return message;  // standard input: its bytes are gone
  const std::string no_ftyp = "Invalid input: No 'ftyp' box";
  if (ends_with(message, no_ftyp)) {
    if (const char *kind = content_kind(file))
      return message.substr(0, message.size() - no_ftyp.size()) + "it is " + kind + ", not HEIC";
    return message;
  }
  // The one reading failure whose wording carries no reason.
  if (message == "Failed reading HEIC file for EXIF") {
    const int fd = open(file, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return message + ": " + strerror(errno);
    close(fd);
    if (const char *kind = content_kind(file)) return message + ": it is " + kind + ", not HEIC";
  }
  return message;
}

void report_failure(const char *file, const char *message) {
  fprintf(stderr, "vardel: %s: %s\n", file, explained(file, message).c_str());
}

void report_warning(const char *file, const char *warning) {
  if (warning != nullptr && warning[0] != '\0')
    fprintf(stderr, "vardel: %s: warning: %s\n", file, warning);
}
