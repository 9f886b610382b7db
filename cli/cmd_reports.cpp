// SPDX-License-Identifier: MIT
// cmd_reports.cpp: `vardel info FILE...` and `vardel exif FILE...`: the
// library's info and EXIF reports of each file, through one runner.
#include <string>

#include "commands.h"
#include "json_report.h"
#include "vardel.h"

namespace {

// The usage texts differ only in what the report holds.
void usage_text(FILE *to, const char *name, const char *what, const char *all = nullptr) {
  // The shared text resumes in mid-sentence with "several.", so 'what' has to end in "for one file
  // as for" plus a space or a newline. A null 'all' drops both the --all flag and its description;
  // it is replaced by "" because %s must not receive a null pointer.
  fprintf(to,
          "Usage: vardel %s %sFILE...\n"
          "\n"
          "%s"
          "several.  FILE '-' reads standard input.\n"
          "\n"
          "Options:\n"
          "%s"
          "      --bare   the report alone (exactly one FILE)\n"
          "  -h, --help   show this help\n"
          "\n"
          "Exit status: 0 every file reported, 1 a file failed, 2 usage error.\n",
          name, all != nullptr ? "[--all] [--bare] " : "[--bare] ", what,
          all != nullptr ? all : "");
}

// Passes no text for --all, so the info help does not offer that option.
void info_usage(FILE *to) {
  usage_text(to, "info",
             "Prints what each HEIC file holds as one JSON line\n"
             "{\"file\":NAME,\"info\":REPORT}: the primary image's size, bit depth, alpha,\n"
             "thumbnail and EXIF, the image count, the frames of an image sequence\n"
             "(sequence_frames), and under \"images\" each top-level image (index, size,\n"
             "depth, alpha, thumbnails, depth and auxiliary images with their types,\n"
             "HDR kind (gainmap with its headroom, pq, hlg), colour profile kind, Exif\n"
             "and XMP sizes), for one file as for ");
}

void exif_usage(FILE *to) {
  usage_text(to, "exif",
             "Prints the camera, orientation, date and exposure fields of each HEIC\n"
             "file's EXIF data as one JSON line {\"file\":NAME,\"exif\":REPORT}\n"
             "(REPORT is {\"ExifPresent\":false} when it has none), for one file as for\n",
             "      --all    every named field of IFD0 and the Exif, GPS and Interop IFDs\n"
             "               under its common tag name (DateTimeOriginal, OffsetTimeOriginal,\n"
             "               LensModel, GPSLatitude as signed degrees, ...), {} when none;\n"
             "               HEIC, JPEG and PNG files\n");
}

// The full reports in a buffer of the tool's, as the report runner wants them.
const char *full_exif(const char *path) {
  // Static so that the returned pointer outlives the call; the next call reuses the string, so a
  // caller must finish with one file's report before asking for another's. Null signals failure.
  static std::string report;
  return exif_all_report(path, &report) ? report.c_str() : nullptr;
}

const char *full_info(const char *path) {
  // Same lifetime as in full_exif: the text holds until the next call, and a failure gives null
  // instead of the string's contents.
  static std::string report;
  return grown_report(vardel_info_all, path, &report) ? report.c_str() : nullptr;
}

}  // namespace

int cmd_info(int argc, char **argv) {
  ReportCommand info{"info", "info", full_info, info_usage};
  // full_info is built on vardel_info_all, and its errors are fetched through the per-thread call.
  info.error = vardel_thread_error;
  return run_report_command(info, argc, argv);
}

int cmd_exif(int argc, char **argv) {
  // Two report functions are set, each with its own error source: vardel_exif goes with
  // vardel_last_error, full_exif with vardel_thread_error. Changing one report function means
  // checking the error function paired with it.
  ReportCommand exif{"exif", "exif", vardel_exif, exif_usage};
  exif.report_all = full_exif;
  exif.error = vardel_last_error;
  exif.error_all = vardel_thread_error;
  return run_report_command(exif, argc, argv);
}
