// cmd_exif.cpp: `vardel exif FILE...`: the library's EXIF report of each file.
#include "commands.h"
#include "json_report.h"
#include "vardel.h"

namespace {

// Supplies the help text and the library's EXIF report function to the shared report runner, which
// does the work.
void usage(FILE *to) {
  fputs("Usage: vardel exif [--bare] FILE...\n"
        "\n"
        "Prints the camera, orientation, date and exposure fields of each HEIC\n"
        "file's EXIF data as one JSON line {\"file\":NAME,\"exif\":REPORT}\n"
        "(REPORT is {\"ExifPresent\":false} when it has none), for one file as for\n"
        "several.  FILE '-' reads standard input.\n"
        "\n"
        "Options:\n"
        "      --bare   the report alone (exactly one FILE)\n"
        "  -h, --help   show this help\n"
        "\n"
        "Exit status: 0 every file reported, 1 a file failed, 2 usage error.\n",
        to);
}

}  // namespace

// The runner's result is returned unchanged as the exit status; the initializer is positional, so
// its four values must stay in the order ReportCommand declares them.
int cmd_exif(int argc, char **argv) {
  return run_report_command({"exif", "exif", vardel_exif, usage}, argc, argv);
}
