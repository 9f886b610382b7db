// SPDX-License-Identifier: MIT
// json_report.h: what `vardel info` and `vardel exif` share: printing the library's JSON reports.
#ifndef VARDEL_CLI_JSON_REPORT_H
#define VARDEL_CLI_JSON_REPORT_H

#include <cstdio>
#include <string>

struct ReportCommand {
  const char *name;                           // "info"
  const char *key;                            // the report's key in {"file":...,"info":...}
  const char *(*report)(const char *path);    // the export behind it
  void (*usage)(FILE *to);
  // With --all (null: the command has no such option): the fuller report,
  // and where each export leaves its message.
  const char *(*report_all)(const char *path) = nullptr;
  const char *(*error)() = nullptr;           // the message of 'report'
  const char *(*error_all)() = nullptr;       // the message of 'report_all'
};

// Prints the report of each file as one line {"file":NAME,"<key>":REPORT},
// for one file as for several, so that a glob's match count never changes
// the shape; --bare (exactly one file) prints the library's JSON as it is.
// '-' reads standard input.  Failures go to stderr and the run goes on.
int run_report_command(const ReportCommand &command, int argc, char **argv);

// The report of 'call' (vardel_exif_all, vardel_info_all) of 'path' into
// 'report', its buffer grown until the report fits (the file may change
// between two calls); false with the message in vardel_thread_error().
bool grown_report(size_t (*call)(const char *, char *, size_t), const char *path,
                  std::string *report);
bool exif_all_report(const char *path, std::string *report);

// 'text' as a JSON string with its quotes.  Bytes that are not UTF-8 become
// U+FFFD, since JSON text is Unicode and file names are bytes.
std::string json_string(const char *text);

#endif  // VARDEL_CLI_JSON_REPORT_H
