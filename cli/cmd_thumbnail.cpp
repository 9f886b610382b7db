// SPDX-License-Identifier: MIT
// cmd_thumbnail.cpp: `vardel thumbnail IN OUT`: a HEIC file's thumbnail as JPEG, PNG or BMP.
#include "args.h"
#include "commands.h"
#include "files.h"
#include "one_file.h"
#include "vardel.h"

namespace {

// Checks the options and the two operands, then leaves the handling of IN and OUT to the shared
// one-file runner, giving it a callback that makes the thumbnail. The format stays "by name"
// unless --format is given.
constexpr const char *kCommand = "thumbnail";

void usage(FILE *to) {
  fputs("Usage: vardel thumbnail [--format FMT] IN OUT\n"
        "\n"
        "Writes the thumbnail embedded in the HEIC file IN, or else its primary image\n"
        "reduced to at most 320 pixels on the longer side, to OUT: JPEG (.jpg, .jpeg,\n"
        "quality 85), PNG (.png) or BMP (.bmp); any other OUT is refused.  An\n"
        "existing OUT is replaced whole, but never by the input itself or over a\n"
        "HEIF file.  IN '-' reads standard input; OUT '-' writes standard output.\n"
        "\n"
        "Options:\n"
        "  -f, --format FMT   jpg, png or bmp for OUT '-' (default jpg)\n"
        "  -h, --help         show this help\n"
        "\n"
        "Exit status: 0 written, 1 failed, 2 usage error.\n",
        to);
}

}  // namespace

// Returns a usage error before any file is converted when --format and OUT disagree: `-f png
// a.heic b.jpg` stops here, while `-f png a.heic -` goes on, since "-" has no extension to
// compare.
int cmd_thumbnail(int argc, char **argv) {
  static const option longopts[] = {{"format", required_argument, nullptr, 'f'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  Format format = Format::by_name;
  OptionReader reader(kCommand, argc, argv, "f:h", longopts);
  for (int c; (c = reader.next()) != -1;) {
    if (c == 'h') {
      usage(stdout);
      return kExitOk;
    }
    if (c != 'f') return kExitUsage;
    if (!parse_format(optarg, &format))
      return usage_error(kCommand, "unknown format '%s' (jpg, png or bmp)", optarg);
  }
  if (argc - reader.index() != 2) return usage_error(kCommand, "needs IN and OUT");
  const char *in = argv[reader.index()], *out = argv[reader.index() + 1];
  // The library chooses by OUT's name; with --format a file OUT must agree.
  if (format != Format::by_name && std::string(out) != "-" && format_of_name(out) != format)
    return usage_error(kCommand, "--format %s does not match the name '%s'", format_extension(format),
                       out);
  // The callback takes its paths as parameters and captures nothing, so it works on whatever paths
  // the runner passes, not necessarily the IN and OUT typed by the user. Only a library result of
  // 1 counts as success.
  return run_one_file({kCommand, in, out, format, [](const char *from, const char *to) {
                         return vardel_thumbnail(from, to) == 1;
                       }});
}
