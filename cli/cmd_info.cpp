// cmd_info.cpp: `vardel info FILE...`: the library's info report of each file.
#include "commands.h"
#include "json_report.h"
#include "vardel.h"

namespace {

// Hands the library's info report and this help text to the shared report runner, which gets the
// untouched arguments.
void usage(FILE *to) {
  fputs("Usage: vardel info [--bare] FILE...\n"
        "\n"
        "Prints what each HEIC file holds (size, bit depth, alpha, thumbnail, EXIF,\n"
        "image count) as one JSON line {\"file\":NAME,\"info\":REPORT}, for one\n"
        "file as for several.  FILE '-' reads standard input.\n"
        "\n"
        "Options:\n"
        "      --bare   the report alone (exactly one FILE)\n"
        "  -h, --help   show this help\n"
        "\n"
        "Exit status: 0 every file reported, 1 a file failed, 2 usage error.\n",
        to);
}

}  // namespace

// Differs from the exif command only in the names, report function and usage text passed; the
// runner's return value becomes the exit status.
int cmd_info(int argc, char **argv) {
  return run_report_command({"info", "info", vardel_info, usage}, argc, argv);
}
