// SPDX-License-Identifier: MIT
// json_report.cpp: the JSON lines of `vardel info` and `vardel exif`.
#include "json_report.h"

#include <cstdint>

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "args.h"
#include "files.h"
#include "vardel.h"

namespace {

// Length of the well-formed UTF-8 sequence at 's', or 0.
size_t utf8_length(const unsigned char *s) {
  const unsigned c = s[0];
  size_t n = 0;
  uint32_t min = 0, cp = 0;
  if (c >= 0xC2 && c <= 0xDF) n = 2, min = 0x80, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, min = 0x800, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, min = 0x10000, cp = c & 0x07;
  else return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;  // also stops at the NUL
    cp = cp << 6 | (s[i] & 0x3F);
  }
  // Overlong forms, UTF-16 surrogates and code points past U+10FFFF are not UTF-8.
  if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
  return n;
}

}  // namespace

std::string json_string(const char *text) {
  std::string out = "\"";
  const auto *s = reinterpret_cast<const unsigned char *>(text);
  while (*s != 0) {
    const unsigned char c = *s;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++s;
    } else if (c < 0x20) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
      ++s;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++s;
    } else if (const size_t n = utf8_length(s)) {
      out.append(reinterpret_cast<const char *>(s), n);
      s += n;
    } else {
      out += "\\ufffd";
      ++s;
    }
  }
  return out + "\"";
}

bool grown_report(size_t (*call)(const char *, char *, size_t), const char *path,
                  std::string *report) {
  // Most reports fit the first buffer: the file is read once.
  report->assign(4096, '\0');
  size_t n = call(path, report->data(), report->size());
  while (n != 0 && n >= report->size()) {
    report->assign(n + 1, '\0');
    n = call(path, report->data(), report->size());
  }
  report->resize(n);
  return n != 0;
}

bool exif_all_report(const char *path, std::string *report) {
  return grown_report(vardel_exif_all, path, report);
}

int run_report_command(const ReportCommand &command, int argc, char **argv) {
  enum { kBare = 256, kAll };
  static const option longopts[] = {{"bare", no_argument, nullptr, kBare},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  static const option longopts_all[] = {{"all", no_argument, nullptr, kAll},
                                        {"bare", no_argument, nullptr, kBare},
                                        {"help", no_argument, nullptr, 'h'},
                                        {nullptr, 0, nullptr, 0}};
  bool bare = false;
  bool all = false;
  OptionReader reader(command.name, argc, argv, "h",
                      command.report_all != nullptr ? longopts_all : longopts);
  for (int c; (c = reader.next()) != -1;) {
    if (c == kBare) {
      bare = true;
      continue;
    }
    if (c == kAll) {
      all = true;
      continue;
    }
    if (c != 'h') return kExitUsage;
    command.usage(stdout);
    return kExitOk;
  }
  const int first = reader.index();
  if (first == argc) return usage_error(command.name, "no input files");
  // One shape of line whatever a glob matched; the bare report only when
  // one file is asked for by name.
  if (bare && argc - first != 1) return usage_error(command.name, "--bare takes exactly one file");
  int status = kExitOk;
  for (int i = first; i < argc; ++i) {
    std::string path = argv[i];
    const bool from_stdin = path == "-";
    if (from_stdin) {
      std::string error;
      path = stdin_to_temp(&error);
      if (path.empty()) {
        report_failure(argv[i], error.c_str());
        status = kExitFailed;
        continue;
      }
    }
    const char *json = all ? command.report_all(path.c_str()) : command.report(path.c_str());
    if (json == nullptr) {
      const auto error = all ? command.error_all : command.error;
      report_failure(argv[i], error != nullptr ? error() : vardel_last_error());
      status = kExitFailed;
    } else if (bare) {
      printf("%s\n", json);
    } else {
      printf("{\"file\":%s,\"%s\":%s}\n", json_string(argv[i]).c_str(), command.key, json);
    }
    if (from_stdin) unlink(path.c_str());
  }
  if (fflush(stdout) != 0) {
    // The command failed, not a file: it is named as the usage errors name it.
    fprintf(stderr, "vardel: %s: cannot write to standard output: %s\n", command.name, strerror(errno));
    return kExitFailed;
  }
  return status;
}
