// SPDX-License-Identifier: MIT
// cmd_is_heic.cpp: `vardel is-heic FILE...`: answers through the exit status.
#include "args.h"
#include "commands.h"
#include "vardel.h"

namespace {

// Asks the library about each named file and folds the answers into one exit status, so a script
// can test files without reading output. Options are read first, then the operands from where the
// reader stopped.
constexpr const char *kCommand = "is-heic";

void usage(FILE *to) {
  fputs("Usage: vardel is-heic [--verbose] FILE...\n"
        "\n"
        "Tells from their first bytes whether the files are HEIC/HEIF files.  Prints\n"
        "nothing unless --verbose, which prints \"FILE: yes\" or \"FILE: no\" for each.\n"
        "A missing or unreadable file, or anything but a regular file, is a no.\n"
        "\n"
        "Options:\n"
        "  -v, --verbose   print the answer for each file\n"
        "  -h, --help      show this help\n"
        "\n"
        "Exit status: 0 every FILE is HEIC, 1 one is not, 2 usage error.\n",
        to);
}

}  // namespace

int cmd_is_heic(int argc, char **argv) {
  static const option longopts[] = {{"verbose", no_argument, nullptr, 'v'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  bool verbose = false;
  OptionReader reader(kCommand, argc, argv, "vh", longopts);
  for (int c; (c = reader.next()) != -1;) {
    if (c == 'h') {
      usage(stdout);
      return kExitOk;
    }
    if (c != 'v') return kExitUsage;
    verbose = true;
  }
  // Without this check an empty list would pass the loop untouched and count as success.
  if (reader.index() == argc) return usage_error(kCommand, "no input files");
  int status = kExitOk;
  for (int i = reader.index(); i < argc; ++i) {
    const bool yes = vardel_is_heic(argv[i]) == 1;
    if (verbose) printf("%s: %s\n", argv[i], yes ? "yes" : "no");
    // A no is remembered, not returned at once, so --verbose still prints a line for the files
    // after it; a later yes never resets the status.
    if (!yes) status = kExitFailed;
  }
  return status;
}
