// SPDX-License-Identifier: MIT
// cmd_convert.cpp: `vardel convert`: HEIC to JPEG, PNG or BMP, one file or many in parallel.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "args.h"
#include "commands.h"
#include "convert_files.h"
#include "files.h"
#include "one_file.h"
#include "pool.h"
#include "progress.h"
#include "tree.h"
#include "vardel.h"

namespace {

constexpr const char *kCommand = "convert";

void usage(FILE *to) {
  fputs("Usage: vardel convert [OPTIONS] IN OUT\n"
        "       vardel convert -o OUTDIR [OPTIONS] [-j N] [--overwrite] [--quiet] FILE...\n"
        "       vardel convert -r SRCDIR -o OUTDIR [OPTIONS] [-j N] [--overwrite] [--quiet]\n"
        "       vardel convert --beside [OPTIONS] [-j N] [--overwrite] [--quiet] FILE...\n"
        "\n"
        "Writes the primary image of HEIC files as JPEG, PNG or BMP, keeping the\n"
        "photo's EXIF data (its Orientation set to 1: the pixels are turned\n"
        "upright), XMP and colour profile in JPEG and PNG outputs, and writing\n"
        "16-bit PNG from 10- and 12-bit sources, and an HDR photo's gain map into\n"
        "its JPEG (Ultra HDR).  --strip leaves EXIF and XMP\n"
        "out (for sharing: they may hold the place and the camera), keeping the\n"
        "colour profile; BMP never has any.  Each output gets its source's modification time (see --time).\n"
        "\n"
        "With IN and OUT, OUT's extension chooses the format (.jpg and .jpeg JPEG,\n"
        ".png PNG, .bmp BMP; --format must agree, any other OUT needs it); an existing OUT is\n"
        "replaced, but never by the input itself or over a HEIF file.  IN '-' reads\n"
        "standard input; OUT '-' writes standard output (JPEG unless --format).\n"
        "With -o, every FILE becomes OUTDIR/NAME.EXT (NAME is FILE's name up to its\n"
        "last dot); an existing output is skipped unless --overwrite.  Outputs\n"
        "appear whole or not at all, so an output that is there after an\n"
        "interrupted run is complete and skipping it is safe.\n"
        "With -r, every HEIC file (told by its content) at any depth below SRCDIR\n"
        "becomes OUTDIR/SUB/DIR/NAME.EXT, folders made as needed, as with -o.\n"
        "Symbolic links are followed only to files and folders inside SRCDIR, and\n"
        "OUTDIR is never walked when it lies inside SRCDIR; a file moved or replaced\n"
        "after the walk is not converted.\n"
        "\n"
        "Options:\n"
        "  -f, --format FMT   jpg, png or bmp (with -o the default is jpg)\n"
        "  -q, --quality Q    JPEG quality 1-100 (0: 90)\n"
        "      --png-level L  PNG compression 1-9 (0: 6, files the size libpng makes);\n"
        "                     1 is the fast one, photos 3-30 % larger\n"
        "      --strip[=WHAT] leave out EXIF and XMP (the colour profile stays);\n"
        "                     location: only where the photo was taken (EXIF GPS,\n"
        "                     XMP exif:GPS*); all: the colour profile too\n"
        "      --depth D      8: 8-bit output always; source (default): 16-bit PNG\n"
        "                     from 10- and 12-bit sources\n"
        "      --image N      the file's Nth top-level image (1..N, in file order, as\n"
        "                     `vardel info` lists them) in place of the primary image\n"
        "      --all-images   every top-level image of a file of several (a collection,\n"
        "                     a burst): NAME-1.EXT .. NAME-N.EXT\n"
        "      --aux          also each depth map and HDR gain map, as grey PNG beside\n"
        "                     the output: NAME.depth.png, NAME.gainmap.png\n"
        "      --sdr          a JPEG of an HDR photo (Apple's or Samsung's gain map)\n"
        "                     without its gain map; by default it is an Ultra HDR JPEG,\n"
        "                     which HDR screens show in HDR and others as always\n"
        "      --time WHEN    each output's modification time: source (default) its\n"
        "                     source's, capture the photo's DateTimeOriginal (at its\n"
        "                     OffsetTimeOriginal, UTC when none; the source's when the\n"
        "                     photo has none), now the time it was written\n"
        "      --no-keep-times  as --time now\n"
        "  -o, --output-dir DIR  write into DIR (made when missing)\n"
        "  -r, --recursive DIR   convert the HEIC files below DIR (needs -o)\n"
        "      --hidden       -r also walks names that begin with a dot\n"
        "  -j, --jobs N       N worker processes (default: one per processor)\n"
        "      --beside       write each FILE's output in FILE's own folder (as -o does)\n"
        "      --overwrite    replace existing outputs in DIR\n"
        "      --timeout S    give up on a file after S seconds (default 600, 0 never)\n"
        "      --quiet        no progress line (twice, or --silent: no summary either)\n"
        "  -v, --verbose      name each output kept because it exists\n"
        "  -h, --help         show this help\n"
        "\n"
        "Exit status: 0 all converted (or skipped), 1 a file failed, 2 usage error.\n",
        to);
}

int convert_one(const char *in, const char *out, const Options &opt);

// IN OUT with --all-images: OUT-1.EXT .. OUT-N.EXT for a file of N images,
// each as IN OUT would write it; the worst exit status.
int convert_all_images(const char *in, const char *out, const Options &opt) {
  if (strcmp(in, "-") == 0 || strcmp(out, "-") == 0)
    return usage_error(kCommand, "--all-images writes several files: it needs named IN and OUT");
  const int count = image_count(in);
  if (count <= 1) return convert_one(in, out, opt);
  int status = kExitOk;
  for (int k = 1; k <= count; ++k) {
    Options one = opt;
    one.image = k;
    const int got = convert_one(in, numbered_output(out, k).c_str(), one);
    if (got == kExitUsage) return got;
    if (got != kExitOk) status = got;
  }
  return status;
}

int convert_single(const char *in, const char *out, const Options &opt) {
  if (opt.aux && strcmp(out, "-") == 0)
    return usage_error(kCommand, "--aux writes files beside OUT: it needs a named OUT");
  if (opt.all_images) return convert_all_images(in, out, opt);
  return convert_one(in, out, opt);
}

int convert_one(const char *in, const char *out, const Options &opt) {
  // A name that says one format over bytes of another misleads every reader.
  const Format named = strcmp(out, "-") == 0 ? Format::by_name : format_of_name(out);
  if (opt.format != Format::by_name && named != Format::by_name && named != opt.format)
    return usage_error(kCommand, "--format %s does not match the name '%s'",
                       format_extension(opt.format), out);
  Options written = opt;
  // Standard output has no name to choose by.
  if (strcmp(out, "-") == 0 && written.format == Format::by_name) written.format = Format::jpeg;
  OneFile job{kCommand, in, out, opt.format, [written](const char *from, const char *to) {
                 return convert_file(from, to, written, true, true);
               }};
  job.error = vardel_thread_error;
  job.warning = vardel_thread_warning;
  job.times = opt.times;
  job.timeout_seconds = opt.timeout;
  return run_one_file(job);
}

// ---------------------------------------------------------------------------
// Many files.

bool make_output_dir(const char *dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return true;
  if (std::filesystem::exists(dir, ec)) {
    report_failure(dir, "not a directory");
    return false;
  }
  if (!std::filesystem::create_directories(dir, ec) && ec) {
    report_failure(dir, ("cannot make the output directory: " + ec.message()).c_str());
    return false;
  }
  return true;
}

int convert_many(char *const *files, size_t count, Options opt) {
  if (opt.format == Format::by_name) opt.format = Format::jpeg;
  if (opt.jobs == 0) opt.jobs = available_cpus();
  for (size_t i = 0; i < count; ++i)
    if (strcmp(files[i], "-") == 0)
      return usage_error(kCommand, "'-' (standard input) goes with IN OUT, not with -o");
  if (!opt.beside && !make_output_dir(opt.out_dir)) return kExitFailed;
  std::vector<Entry> entries(count);
  for (size_t i = 0; i < count; ++i) {
    entries[i].input = files[i];
    // A bare name's output is a bare name too, not "./NAME.EXT".
    const std::string folder = opt.beside ? folder_of(files[i], "") : opt.out_dir;
    entries[i].output = output_path(folder, files[i], opt.format);
  }
  return run_entries(std::move(entries), opt);
}

// SRCDIR/SUB/NAME.heic becomes OUTDIR/SUB/NAME.EXT, by the walk's names.
int convert_tree(Options opt) {
  if (opt.format == Format::by_name) opt.format = Format::jpeg;
  if (opt.jobs == 0) opt.jobs = available_cpus();
  std::string src = opt.tree;
  while (src.size() > 1 && src.back() == '/') src.pop_back();
  struct stat st;
  if (stat(src.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    report_failure(src.c_str(), "not a directory");
    return kExitFailed;
  }
  if (same_file(src.c_str(), opt.out_dir))
    return usage_error(kCommand, "'%s' is the folder being converted: choose another output folder",
                       opt.out_dir);
  if (!make_output_dir(opt.out_dir)) return kExitFailed;
  std::vector<TreeItem> items;
  std::string error;
  if (!walk_tree(src, opt.out_dir, &items, &error, opt.hidden)) {
    report_failure(src.c_str(), error.c_str());
    return kExitFailed;
  }
  std::vector<Entry> entries(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const TreeItem &item = items[i];
    Entry &e = entries[i];
    e.input = item.input;
    if (item.kind == TreeItem::not_heic) {
      e.state = Entry::not_heic;
      continue;
    }
    if (item.kind != TreeItem::heic) {
      e.state = item.kind == TreeItem::skipped ? Entry::noted_skip : Entry::noted_failure;
      e.note = item.message;
      continue;
    }
    const std::string dir = item.rel_dir.empty() ? opt.out_dir : std::string(opt.out_dir) + "/" + item.rel_dir;
    e.output = output_path(dir, item.name, opt.format);
    e.rel_dir = item.rel_dir;
    e.walked = true;
    e.dev = item.dev;
    e.ino = item.ino;
  }
  return run_entries(std::move(entries), opt);
}

enum LongOnly {
  kOverwrite = 256,
  kQuiet,
  kSilent,
  kStrip,
  kDepth,
  kNoKeepTimes,
  kTime,
  kTimeout,
  kBeside,
  kHidden,
  kImage,
  kAllImages,
  kAux,
  kSdr,
  kPngLevel
};

}  // namespace

int cmd_convert(int argc, char **argv) {
  static const option longopts[] = {
      {"format", required_argument, nullptr, 'f'},  {"quality", required_argument, nullptr, 'q'},
      {"output-dir", required_argument, nullptr, 'o'}, {"jobs", required_argument, nullptr, 'j'},
      {"overwrite", no_argument, nullptr, kOverwrite}, {"quiet", no_argument, nullptr, kQuiet},
      {"silent", no_argument, nullptr, kSilent}, {"verbose", no_argument, nullptr, 'v'},
      {"recursive", required_argument, nullptr, 'r'}, {"strip", optional_argument, nullptr, kStrip},
      {"depth", required_argument, nullptr, kDepth}, {"no-keep-times", no_argument, nullptr, kNoKeepTimes},
      {"timeout", required_argument, nullptr, kTimeout}, {"beside", no_argument, nullptr, kBeside},
      {"hidden", no_argument, nullptr, kHidden}, {"time", required_argument, nullptr, kTime},
      {"image", required_argument, nullptr, kImage}, {"all-images", no_argument, nullptr, kAllImages},
      {"aux", no_argument, nullptr, kAux}, {"sdr", no_argument, nullptr, kSdr},
      {"png-level", required_argument, nullptr, kPngLevel},
      {"help", no_argument, nullptr, 'h'},          {nullptr, 0, nullptr, 0}};
  Options opt;
  OptionReader reader(kCommand, argc, argv, "f:q:o:r:j:vh", longopts);
  for (int c; (c = reader.next()) != -1;) {
    switch (c) {
      case 'h':
        usage(stdout);
        return kExitOk;
      case 'f':
        if (!parse_format(optarg, &opt.format))
          return usage_error(kCommand, "unknown format '%s' (jpg, png or bmp)", optarg);
        break;
      case 'q':
        if (!parse_quality(kCommand, optarg, &opt.quality)) return kExitUsage;
        break;
      case kPngLevel:
        if (!parse_int_option(kCommand, "--png-level", optarg, &opt.png_level)) return kExitUsage;
        if (opt.png_level < 0 || opt.png_level > 9)
          return usage_error(kCommand, "--png-level takes 1 to 9 (0 for the default), not '%s'",
                             optarg);
        break;
      case 'r':
        opt.tree = optarg;
        break;
      case kStrip:
        if (!parse_strip(optarg, &opt.keep, &opt.strip))
          return usage_error(kCommand, "--strip takes location or all, not '%s'", optarg);
        break;
      case kDepth:
        if (strcmp(optarg, "8") == 0)
          opt.depth = 8;
        else if (strcmp(optarg, "source") == 0)
          opt.depth = 0;
        else
          return usage_error(kCommand, "--depth takes 8 or source, not '%s'", optarg);
        break;
      case kNoKeepTimes:
        opt.times = TimeRule::now;
        break;
      case kTime:
        if (!parse_time_rule(optarg, &opt.times))
          return usage_error(kCommand, "--time takes capture, source or now, not '%s'", optarg);
        break;
      case 'o':
        opt.out_dir = optarg;
        break;
      case 'j':
        if (!parse_int_option(kCommand, "--jobs", optarg, &opt.jobs)) return kExitUsage;
        if (opt.jobs < 1) return usage_error(kCommand, "--jobs needs at least 1");
        break;
      case kTimeout:
        if (!parse_int_option(kCommand, "--timeout", optarg, &opt.timeout)) return kExitUsage;
        if (opt.timeout < 0) return usage_error(kCommand, "--timeout needs 0 or more seconds");
        break;
      case kOverwrite:
        opt.overwrite = true;
        break;
      case kQuiet:
        opt.quiet = opt.quiet < 2 ? opt.quiet + 1 : 2;  // twice: as --silent
        break;
      case kSilent:
        opt.quiet = 2;
        break;
      case kBeside:
        opt.beside = true;
        break;
      case kHidden:
        opt.hidden = true;
        break;
      case kImage:
        if (!parse_int_option(kCommand, "--image", optarg, &opt.image)) return kExitUsage;
        if (opt.image < 1) return usage_error(kCommand, "--image needs 1 or more");
        break;
      case kAllImages:
        opt.all_images = true;
        break;
      case kAux:
        opt.aux = true;
        break;
      case kSdr:
        opt.sdr = true;
        break;
      case 'v':
        opt.verbose = true;
        break;
      default:
        return kExitUsage;
    }
  }
  if (opt.image > 0 && opt.all_images)
    return usage_error(kCommand, "--image and --all-images: choose one");
  char *const *operands = argv + reader.index();
  const int count = argc - reader.index();
  if (opt.beside && (opt.out_dir != nullptr || opt.tree != nullptr))
    return usage_error(kCommand,
                       "--beside writes beside each source: it goes with files, not with -o or -r");
  if (opt.beside) {
    if (count == 0) return usage_error(kCommand, "no input files");
    return convert_many(operands, static_cast<size_t>(count), opt);
  }
  if (opt.tree != nullptr) {
    if (opt.out_dir == nullptr) return usage_error(kCommand, "-r SRCDIR needs -o OUTDIR");
    if (count != 0) return usage_error(kCommand, "-r SRCDIR takes no other input files");
    return convert_tree(opt);
  }
  if (opt.out_dir != nullptr) {
    if (count == 0) return usage_error(kCommand, "no input files");
    return convert_many(operands, static_cast<size_t>(count), opt);
  }
  if (count != 2)
    return usage_error(kCommand, "needs IN and OUT, or files with -o OUTDIR or --beside");
  return convert_single(operands[0], operands[1], opt);
}
