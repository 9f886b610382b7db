// cmd_exif.cpp: `vardel exif FILE...`: the library's EXIF report of each file.
#include "commands.h"
#include "json_report.h"
#include "vardel.h"

namespace {

void usage(FILE *to) {
  fputs("Usage: vardel exif FILE...\n"
        "\n"
        "Prints the camera, orientation, date and exposure fields of each HEIC\n"
        "file's EXIF data as one JSON line ({\"ExifPresent\":false} when it has\n"
        "none).  For several files each line is {\"file\":NAME,\"exif\":REPORT}.\n"
        "\n"
        "Options:\n"
        "  -h, --help   show this help\n"
        "\n"
        "Exit status: 0 every file reported, 1 a file failed, 2 usage error.\n",
        to);
}

}  // namespace

int cmd_exif(int argc, char **argv) {
  return run_report_command({"exif", "exif", vardel_exif, usage}, argc, argv);
}
