// SPDX-License-Identifier: MIT
// convert_files.h: `vardel convert`'s options, the one conversion call, and
// the run over many files (-o, -r): every input's fate decided before any
// work starts, then the conversions in worker processes.
#ifndef VARDEL_CLI_CONVERT_FILES_H
#define VARDEL_CLI_CONVERT_FILES_H

#include <string>
#include <vector>

#include "files.h"
#include "output_times.h"
#include "pool.h"
#include "vardel.h"

struct Options {
  Format format = Format::by_name;
  int quality = 0;
  int png_level = 0;  // --png-level: zlib's 1..9 for PNG, 0 the library's default
  unsigned keep = VARDEL_KEEP_ALL;
  unsigned strip = 0;  // VARDEL_STRIP_* flags
  int depth = 0;  // vardel_convert_options' depth: 0 the source's, 8
  int image = 0;  // --image N: the file's Nth top-level image; 0 the primary
  bool all_images = false;  // --all-images: NAME-1.EXT .. NAME-N.EXT for a file of N images
  bool aux = false;         // --aux: depth maps and gain maps beside each output
  bool sdr = false;         // --sdr: a JPEG of a photo with a gain map without it
  TimeRule times = TimeRule::source;  // --time: which time each output gets
  const char *out_dir = nullptr;
  const char *tree = nullptr;  // -r SRCDIR
  bool beside = false;         // --beside: each output in its source's folder
  bool hidden = false;         // --hidden: -r walks dot-names too
  int jobs = 0;
  int timeout = kDefaultTimeoutSeconds;  // a file's deadline in seconds, 0 none
  bool overwrite = false;
  int quiet = 0;         // 1 (--quiet): no progress line; 2 (--silent): no summary either
  bool verbose = false;  // -v: a line for each output kept because it exists
};

// One conversion through the photo call, its message the thread's.  The
// library writes 'out' whole or not at all; with 'replace' false it never
// replaces a file that is there, also one made after the run was planned.
// With 'special' an existing pipe or device at 'out' is written into (an
// OUT the user named); without, it is refused.
// By name, the format is format_of_name's, which refuse_output has
// already judged the name by.
bool convert_file(const char *in, const char *out, const Options &opt, bool replace, bool special);
// convert_file through 'fd', 'in' naming it in messages.
bool convert_fd(int fd, const char *in, const char *out, const Options &opt, bool replace);

// What the run does with one input.
struct Entry {
  // not_heic: a file the walk found under a HEIF name whose content is not
  // HEIC; counted in the summary, not converted.
  enum State {
    convert,
    skip_existing,
    clash,
    heif_output,
    noted_skip,
    noted_failure,
    not_heic
  } state = convert;
  std::string input;
  std::string output;
  std::string note;  // the walk's message (noted_*), or the earlier input of a clash
  // REL of -r: the output's folder is OUTDIR/REL, made as needed, and the
  // input's folder is SRC/REL; "" for an output straight in OUTDIR.
  std::string rel_dir;
  int image = 0;  // which image of the input (vardel_convert_options.index)
  // With -r, the file the walk checked: the input is opened and converted
  // through its descriptor only when it is still that file.
  bool walked = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

// The folder 'path' lies in as it names it, or 'bare' for a name with no
// slash.
std::string folder_of(const std::string &path, const char *bare = ".");

// DIR/NAME.EXT, NAME being the file name 'input' ends in, up to its last dot
// (a leading dot does not count, so ".x.heic" keeps ".x").
std::string output_path(const std::string &dir, const std::string &input, Format format);

// The paths where --aux may put the planes of 'output' (the library's rule:
// the output's path up to its last dot, then .depth.png, .gainmap.png, or
// with -2 before .png for a second plane of a kind).
std::vector<std::string> aux_plane_paths(const std::string &output);

// NAME-K.EXT for 'output' NAME.EXT (the dot in its file name; none: at the
// end).
std::string numbered_output(const std::string &output, int k);

// The number of top-level images of the HEIC file 'path' by the library's
// report, or 0 when it cannot be read.
int image_count(const char *path);

// Plans the entries whose input and output are set, sweeps what killed runs
// left beside their outputs, converts them on opt.jobs workers and reports
// every entry in input order, then the summary; the exit status.
int run_entries(std::vector<Entry> entries, const Options &opt);

#endif  // VARDEL_CLI_CONVERT_FILES_H
