// cmd_encode.cpp: `vardel encode IN OUT`: an image file into a HEIF file.
#include <unistd.h>

#include <string>

#include "args.h"
#include "files.h"
#include "commands.h"
#include "vardel.h"

namespace {

constexpr const char *kCommand = "encode";

void usage(FILE *to) {
  fputs("Usage: vardel encode [--quality Q] IN OUT\n"
        "\n"
        "Encodes the JPEG, PNG, BMP, GIF, PSD, TGA, PIC or PNM file IN into the HEIF\n"
        "file OUT, with a thumbnail when IN is at least 160 x 160 and, from a JPEG,\n"
        "its EXIF data.  An existing OUT is replaced whole.  IN '-' reads standard\n"
        "input.\n"
        "\n"
        "Options:\n"
        "  -q, --quality Q   1-100 (0 or less: 85)\n"
        "  -h, --help        show this help\n"
        "\n"
        "Exit status: 0 written, 1 failed, 2 usage error.\n",
        to);
}

}  // namespace

int cmd_encode(int argc, char **argv) {
  static const option longopts[] = {{"quality", required_argument, nullptr, 'q'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  int quality = 0;
  OptionReader reader(kCommand, argc, argv, "q:h", longopts);
  for (int c; (c = reader.next()) != -1;) {
    if (c == 'h') {
      usage(stdout);
      return kExitOk;
    }
    if (c != 'q' || !parse_int_option(kCommand, "--quality", optarg, &quality)) return kExitUsage;
  }
  if (argc - reader.index() != 2) return usage_error(kCommand, "needs IN and OUT");
  const char *in = argv[reader.index()], *out = argv[reader.index() + 1];
  std::string source = in;
  if (source == "-") {
    std::string error;
    source = stdin_to_temp(&error);
    if (source.empty()) {
      report_failure(in, error.c_str());
      return kExitFailed;
    }
  }
  const int written = vardel_from_image(source.c_str(), out, quality);
  if (source != in) unlink(source.c_str());
  if (written == 1) return kExitOk;
  report_failure(in, vardel_last_error());
  return kExitFailed;
}
