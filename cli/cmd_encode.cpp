// SPDX-License-Identifier: MIT
// cmd_encode.cpp: `vardel encode IN OUT`: an image file into a HEIF file.
#include <unistd.h>

#include <string>

#include "args.h"
#include "files.h"
#include "commands.h"
#include "output_times.h"
#include "vardel.h"

namespace {

// Turns one image file, or standard input, into a HEIF file and then settles the date of the
// result. The option loop only fills the encoder's options and a time rule; the library is first
// asked to encode once both operands are known. Standard input is copied to a temporary file
// beforehand, so the encoder is always handed a path. The order after that matters: times are read
// from the source, the encode runs, its messages are collected, the temporary is removed, and only
// then is OUT dated.
constexpr const char *kCommand = "encode";

void usage(FILE *to) {
  fputs(
      "Usage: vardel encode [--quality Q] [--depth D] [--strip[=WHAT]] [--time WHEN] IN OUT\n"
      "\n"
      "Encodes the JPEG, PNG, BMP, GIF, PSD, TGA, PIC or PNM file IN into the HEIF\n"
      "file OUT, with a thumbnail when IN is at least 160 x 160, keeping IN's EXIF\n"
      "data, XMP and colour profile (--strip leaves EXIF and XMP out).  The\n"
      "source's EXIF orientation becomes the HEIF file's rotation.  A grey IN stays\n"
      "grey (monochrome, its alpha kept).  An existing OUT is replaced whole, and\n"
      "gets IN's modification time (see --time).  IN '-' reads standard input.\n"
      "\n"
      "Options:\n"
      "  -q, --quality Q   1-100 (0: 85)\n"
      "      --depth D     bits a sample in OUT: 8, 10 or 12 (default: 10 for a\n"
      "                    16-bit IN, 8 otherwise)\n"
      "      --strip[=WHAT] leave out EXIF and XMP (the colour profile stays);\n"
      "                    location: only where the photo was taken; all: the\n"
      "                    colour profile too\n"
      "      --time WHEN   OUT's modification time: source (default) IN's, capture\n"
      "                    the photo's DateTimeOriginal (at its OffsetTimeOriginal,\n"
      "                    UTC when none; IN's when it has none), now the time it\n"
      "                    was written\n"
      "      --no-keep-times  as --time now\n"
      "  -h, --help        show this help\n"
      "\n"
      "Exit status: 0 written, 1 failed, 2 usage error.\n",
      to);
}

// Starts at 256, above any character code, so these values cannot collide with 'q', 'h' or the '?'
// that getopt returns for a bad option.
enum LongOnly { kStrip = 256, kNoKeepTimes, kTime, kDepth };

// --depth's 8, 10 or 12.
bool parse_depth(const char *text, int *depth) {
  // Comparing against the decimal text makes the match exact: "10" is taken, while "08", "+8" and
  // "10x" match nothing and leave *depth as it was.
  for (const int d : {8, 10, 12}) {
    if (std::to_string(d) == text) {
      *depth = d;
      return true;
    }
  }
  return false;
}

}  // namespace

int cmd_encode(int argc, char **argv) {
  static const option longopts[] = {{"quality", required_argument, nullptr, 'q'},
                                    {"depth", required_argument, nullptr, kDepth},
                                    {"strip", optional_argument, nullptr, kStrip},
                                    {"no-keep-times", no_argument, nullptr, kNoKeepTimes},
                                    {"time", required_argument, nullptr, kTime},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  vardel_encode_options options;
  // Has to run before the option loop, which changes single fields and leaves the others at what
  // this call put there.
  vardel_encode_options_init(&options);
  // An OUT that the user named: a pipe or /dev/null is written into.
  options.replace = VARDEL_REPLACE_FILE | VARDEL_WRITE_SPECIAL;
  TimeRule rule = TimeRule::source;
  OptionReader reader(kCommand, argc, argv, "q:h", longopts);
  for (int c; (c = reader.next()) != -1;) {
    switch (c) {
      case 'h':
        usage(stdout);
        return kExitOk;
      case 'q':
        if (!parse_quality(kCommand, optarg, &options.quality)) return kExitUsage;
        break;
      case kDepth:
        if (!parse_depth(optarg, &options.depth))
          return usage_error(kCommand, "--depth takes 8, 10 or 12, not '%s'", optarg);
        break;
      case kStrip:
        // The argument is optional, so optarg is null for a bare --strip; getopt takes a value
        // only when attached with '=', and `--strip all` would leave "all" as an operand.
        if (!parse_strip(optarg, &options.keep, &options.strip))
          return usage_error(kCommand, "--strip takes location or all, not '%s'", optarg);
        break;
      // Shares one variable with --time, so the last of the two on the command line wins.
      case kNoKeepTimes:
        rule = TimeRule::now;
        break;
      case kTime:
        if (!parse_time_rule(optarg, &rule))
          return usage_error(kCommand, "--time takes capture, source or now, not '%s'", optarg);
        break;
      default:
        return kExitUsage;
    }
  }
  if (argc - reader.index() != 2) return usage_error(kCommand, "needs IN and OUT");
  const char *in = argv[reader.index()], *out = argv[reader.index() + 1];
  std::string source = in;
  if (source == "-") {
    // Standard input has no modification time of its own: only the
    // photo's capture time can be given.
    if (rule == TimeRule::source) rule = TimeRule::now;
    std::string error;
    source = stdin_to_temp(&error);
    if (source.empty()) {
      report_failure(in, error.c_str());
      return kExitFailed;
    }
  }
  FileTimes times;
  // Taken before the encode and before the unlink below, while the source is still there as it was
  // given.
  const bool have_times = output_times(rule, source.c_str(), &times);
  const bool written = vardel_encode(source.c_str(), out, &options) == 1;
  // Copied into a string at once, so the text no longer depends on the library's buffer when it is
  // reported further down.
  const std::string message = written ? "" : vardel_thread_error();
  report_warning(in, vardel_thread_warning());
  // The two differ only when standard input went to a temporary; removing it here covers both the
  // failed and the successful return.
  if (source != in) unlink(source.c_str());
  if (!written) {
    report_failure(in, message.c_str());
    return kExitFailed;
  }
  if (have_times) {
    // OUT is already complete at this point: a failure to date it gives exit status 1 but leaves
    // the file in place.
    const std::string why = set_times(out, times);
    if (!why.empty()) {
      report_failure(in, why.c_str());
      return kExitFailed;
    }
  }
  return kExitOk;
}
