// cmd_thumbnail.cpp: `vardel thumbnail IN OUT`: a HEIC file's thumbnail as JPEG, PNG or BMP.
#include "args.h"
#include "commands.h"
#include "vardel.h"

namespace {

constexpr const char *kCommand = "thumbnail";

void usage(FILE *to) {
  fputs("Usage: vardel thumbnail IN OUT\n"
        "\n"
        "Writes the thumbnail embedded in the HEIC file IN, or else its primary image\n"
        "reduced to at most 320 pixels on the longer side, to OUT: JPEG (.jpg, .jpeg,\n"
        "quality 85), BMP (.bmp) or PNG (anything else).  An existing OUT is replaced.\n"
        "\n"
        "Options:\n"
        "  -h, --help   show this help\n"
        "\n"
        "Exit status: 0 written, 1 failed, 2 usage error.\n",
        to);
}

}  // namespace

int cmd_thumbnail(int argc, char **argv) {
  static const option longopts[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
  OptionReader reader(kCommand, argc, argv, "h", longopts);
  for (int c; (c = reader.next()) != -1;) {
    if (c != 'h') return kExitUsage;
    usage(stdout);
    return kExitOk;
  }
  if (argc - reader.index() != 2) return usage_error(kCommand, "needs IN and OUT");
  const char *in = argv[reader.index()], *out = argv[reader.index() + 1];
  if (vardel_thumbnail(in, out) == 1) return kExitOk;
  report_failure(in, vardel_last_error());
  return kExitFailed;
}
