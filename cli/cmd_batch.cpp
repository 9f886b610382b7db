// cmd_batch.cpp: `vardel batch INDIR OUTDIR`: the library's own walk of one directory.
#include <cstring>

#include "args.h"
#include "commands.h"
#include "vardel.h"

namespace {

constexpr const char *kCommand = "batch";

void usage(FILE *to) {
  fputs("Usage: vardel batch [--format png|jpg] [--quality Q] INDIR OUTDIR\n"
        "\n"
        "Converts every HEIC file directly inside INDIR (told by its content; hidden\n"
        "files and subdirectories are left alone) into OUTDIR/NAME.jpg or NAME.png,\n"
        "replacing existing files, and prints \"converted N\".  OUTDIR must exist.\n"
        "Single files are not reported: use convert -o for that.\n"
        "\n"
        "Options:\n"
        "  -f, --format FMT   jpg (default) or png\n"
        "  -q, --quality Q    JPEG quality 1-100 (0 or less: 90)\n"
        "  -h, --help         show this help\n"
        "\n"
        "Exit status: 0 the directory was read, 1 it could not be, 2 usage error.\n",
        to);
}

}  // namespace

int cmd_batch(int argc, char **argv) {
  static const option longopts[] = {{"format", required_argument, nullptr, 'f'},
                                    {"quality", required_argument, nullptr, 'q'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  int format = VARDEL_BATCH_JPEG;
  int quality = 0;
  OptionReader reader(kCommand, argc, argv, "f:q:h", longopts);
  for (int c; (c = reader.next()) != -1;) {
    switch (c) {
      case 'h':
        usage(stdout);
        return kExitOk;
      case 'f':
        if (strcasecmp(optarg, "png") == 0)
          format = VARDEL_BATCH_PNG;
        else if (strcasecmp(optarg, "jpg") == 0 || strcasecmp(optarg, "jpeg") == 0)
          format = VARDEL_BATCH_JPEG;
        else
          return usage_error(kCommand, "unknown format '%s' (jpg or png)", optarg);
        break;
      case 'q':
        if (!parse_int_option(kCommand, "--quality", optarg, &quality)) return kExitUsage;
        break;
      default:
        return kExitUsage;
    }
  }
  if (argc - reader.index() != 2) return usage_error(kCommand, "needs INDIR and OUTDIR");
  const char *in_dir = argv[reader.index()], *out_dir = argv[reader.index() + 1];
  const int converted = vardel_batch(in_dir, out_dir, format, quality);
  if (converted < 0) {
    report_failure(in_dir, vardel_last_error());
    return kExitFailed;
  }
  printf("converted %d\n", converted);
  return kExitOk;
}
