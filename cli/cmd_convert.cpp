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
        "\n"
        "Writes the primary image of HEIC files as JPEG, PNG or BMP, keeping the\n"
        "photo's EXIF data (its Orientation set to 1: the pixels are turned\n"
        "upright), XMP and colour profile in JPEG and PNG outputs, and writing\n"
        "16-bit PNG from 10- and 12-bit sources.  --strip leaves the metadata\n"
        "out (for sharing: EXIF may hold the place and the camera); BMP never\n"
        "has any.  Each output gets its source's modification time.\n"
        "\n"
        "With IN and OUT, OUT's extension chooses the format (.jpg and .jpeg JPEG,\n"
        ".png PNG, .bmp BMP; any other OUT needs --format); an existing OUT is\n"
        "replaced, but never by the input itself or over a HEIF file.  IN '-' reads\n"
        "standard input; OUT '-' writes standard output (JPEG unless --format).\n"
        "With -o, every FILE becomes OUTDIR/NAME.EXT (NAME is FILE's name up to its\n"
        "last dot); an existing output is skipped unless --overwrite.  Outputs\n"
        "appear whole or not at all, so an output that is there after an\n"
        "interrupted run is complete and skipping it is safe.\n"
        "With -r, every HEIC file (told by its content) at any depth below SRCDIR\n"
        "becomes OUTDIR/SUB/DIR/NAME.EXT, folders made as needed, as with -o.\n"
        "Symbolic links are followed only to files and folders inside SRCDIR, and\n"
        "OUTDIR is never walked when it lies inside SRCDIR.\n"
        "\n"
        "Options:\n"
        "  -f, --format FMT   jpg, png or bmp (with -o the default is jpg)\n"
        "  -q, --quality Q    JPEG quality 1-100 (0 or less: 90)\n"
        "      --strip        leave out EXIF, XMP and the colour profile\n"
        "      --depth D      8: 8-bit output always; source (default): 16-bit PNG\n"
        "                     from 10- and 12-bit sources\n"
        "      --no-keep-times  outputs keep the time they were written\n"
        "  -o, --output-dir DIR  write into DIR (made when missing)\n"
        "  -r, --recursive DIR   convert the HEIC files below DIR (needs -o)\n"
        "  -j, --jobs N       N worker processes (default: one per processor)\n"
        "      --overwrite    replace existing outputs in DIR\n"
        "      --quiet        no progress line and no summary\n"
        "  -h, --help         show this help\n"
        "\n"
        "Exit status: 0 all converted (or skipped), 1 a file failed, 2 usage error.\n",
        to);
}

struct Options {
  Format format = Format::by_name;
  int quality = 0;
  unsigned keep = VARDEL_KEEP_ALL;
  int depth = 0;  // vardel_convert_options' depth: 0 the source's, 8
  bool keep_times = true;
  const char *out_dir = nullptr;
  const char *tree = nullptr;  // -r SRCDIR
  int jobs = 0;
  bool overwrite = false;
  bool quiet = false;
};

// One conversion through the photo call; its message is the thread's.
// The tool puts every output in place itself or names a fresh one, so the
// call may replace what is at 'out'.
// By name, the format is the tool's rule (format_of_name), which counts
// "d/.jpg" as JPEG, as refuse_output has already judged the name.
bool convert_file(const char *in, const char *out, const Options &opt) {
  vardel_convert_options o;
  vardel_convert_options_init(&o);
  switch (opt.format == Format::by_name ? format_of_name(out) : opt.format) {
    case Format::jpeg:
      o.format = VARDEL_FORMAT_JPEG;
      break;
    case Format::png:
      o.format = VARDEL_FORMAT_PNG;
      break;
    case Format::bmp:
      o.format = VARDEL_FORMAT_BMP;
      break;
    case Format::by_name:
      o.format = VARDEL_FORMAT_AUTO;
      break;
  }
  o.quality = opt.quality;
  o.keep = opt.keep;
  o.depth = opt.depth;
  o.replace = 1;
  return vardel_convert(in, out, &o) == 1;
}

int convert_single(const char *in, const char *out, const Options &opt) {
  Options written = opt;
  // Standard output has no name to choose by.
  if (strcmp(out, "-") == 0 && written.format == Format::by_name) written.format = Format::jpeg;
  OneFile job{kCommand, in, out, opt.format, [written](const char *from, const char *to) {
                 return convert_file(from, to, written);
               }};
  job.error = vardel_thread_error;
  job.keep_times = opt.keep_times;
  return run_one_file(job);
}

// ---------------------------------------------------------------------------
// Many files.

// What the run does with one input, decided before any work starts, so that
// the outcome never depends on which worker finishes first.
struct Entry {
  enum State { convert, skip_existing, clash, heif_output, noted_skip, noted_failure } state = convert;
  std::string input;
  std::string output;
  std::string temp;  // where the worker writes before the output is put in place
  std::string note;  // the walk's message (noted_*), or the earlier input of a clash
  bool make_folder = false;  // the output's folder may still have to be made
};

// DIR/NAME.EXT, NAME being the file name 'input' ends in, up to its last dot
// (a leading dot does not count, so ".x.heic" keeps ".x").
std::string output_path(const std::string &dir, const std::string &input, Format format) {
  std::string name(input);
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return dir + (dir.empty() || dir.back() == '/' ? "" : "/") + name + "." + format_extension(format);
}

std::string folder_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool exists_or_dangles(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool is_heif_file(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && vardel_is_heic(path.c_str()) == 1;
}

// Decides every entry whose input and output are set (and whose state is
// still 'convert').
void plan(std::vector<Entry> &entries, const Options &opt) {
  std::map<std::string, std::string> writers;  // output -> the input that writes it
  for (size_t i = 0; i < entries.size(); ++i) {
    Entry &e = entries[i];
    if (e.state != Entry::convert) continue;
    // ".NAME.EXT.vardel-PID-N.tmp" beside the output: the rename that puts
    // it in place stays within one file system, and a later run can tell
    // from the pid whether its writer is still alive.
    const size_t slash = e.output.rfind('/');
    e.temp = e.output.substr(0, slash + 1) + "." + e.output.substr(slash + 1) + ".vardel-" +
             std::to_string(static_cast<long>(getpid())) + "-" + std::to_string(i) + ".tmp";
    if (!opt.overwrite && exists_or_dangles(e.output)) {
      e.state = Entry::skip_existing;
      continue;
    }
    if (opt.overwrite && is_heif_file(e.output)) {
      // A photo under a JPEG name is a photo still.
      e.state = Entry::heif_output;
      continue;
    }
    const auto [it, fresh] = writers.emplace(e.output, e.input);
    if (!fresh) {
      // Two inputs of one run would write the same file, and which one
      // stays would depend on the order the workers finish in.
      e.state = Entry::clash;
      e.note = it->second;
    }
  }
}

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

std::string failure_line(const std::string &file, const std::string &message) {
  return "vardel: " + file + ": " + message;
}

class ManyFiles {
 public:
  ManyFiles(std::vector<Entry> entries, const Options &opt) : entries_(std::move(entries)), opt_(opt) {
    for (size_t i = 0; i < entries_.size(); ++i)
      if (entries_[i].state == Entry::convert) work_.push_back(i);
  }

  int run() {
    Progress progress(work_.size(), Progress::wanted(opt_.quiet));
    progress_ = &progress;
    PoolHooks hooks;
    hooks.run = [this](size_t k) { return convert_task(k); };
    hooks.report = [this](size_t k, const TaskResult &r) { report_task(k, r); };
    hooks.progress = [&progress](size_t finished) { progress.update(finished); };
    hooks.abandon = [this](size_t k) { remove_temporaries(entries_[work_[k]].temp, true); };
    run_pool(work_.size(), opt_.jobs, hooks);
    report_planned_until(entries_.size());
    progress.clear();
    if (!opt_.quiet)
      fprintf(stderr, "%zu converted, %zu failed, %zu skipped\n", converted_, failed_, skipped_);
    return failed_ == 0 ? kExitOk : kExitFailed;
  }

 private:
  // Runs in a worker: the message is copied out before the next call.
  // The output appears whole, in one rename; without --overwrite the rename
  // never replaces a file, also one made after the run was planned (by
  // another run into the same folder, say).  The times are the source's as
  // it was read, given to the output once it is in place.
  TaskResult convert_task(size_t k) const {
    const Entry &e = entries_[work_[k]];
    if (e.make_folder) {
      std::error_code ec;
      const std::string folder = folder_of(e.output);
      std::filesystem::create_directories(folder, ec);
      if (ec) return TaskResult{false, "cannot make the folder '" + folder + "': " + ec.message()};
    }
    FileTimes times;
    const bool have_times = opt_.keep_times && source_times(e.input.c_str(), &times);
    if (!convert_file(e.input.c_str(), e.temp.c_str(), opt_)) {
      TaskResult failed{false, vardel_thread_error()};
      remove_temporaries(e.temp, true);
      return failed;
    }
    const int err = put_in_place(e.temp, e.output, opt_.overwrite);
    if (err == EEXIST) {
      unlink(e.temp.c_str());
      return TaskResult{true, skip_message(e), true};
    }
    if (err != 0) {
      unlink(e.temp.c_str());
      return TaskResult{false, "cannot put '" + e.output + "' in place: " + strerror(err)};
    }
    if (have_times) {
      const std::string why = set_times(e.output, times);
      if (!why.empty()) return TaskResult{false, why};
    }
    return TaskResult{true, ""};
  }

  static std::string skip_message(const Entry &e) {
    return "skipped: '" + e.output + "' exists (--overwrite replaces it)";
  }

  void report_task(size_t k, const TaskResult &result) {
    report_planned_until(work_[k]);
    const Entry &e = entries_[work_[k]];
    if (result.skipped) {
      ++skipped_;
      progress_->message(failure_line(e.input, result.message));
    } else if (result.ok) {
      ++converted_;
    } else {
      ++failed_;
      progress_->message(failure_line(e.input, result.message));
    }
    next_entry_ = work_[k] + 1;
  }

  // Reports the entries decided by the plan that stand before entry 'end',
  // keeping every line in input order.
  void report_planned_until(size_t end) {
    for (; next_entry_ < end; ++next_entry_) {
      const Entry &e = entries_[next_entry_];
      switch (e.state) {
        case Entry::convert:
          break;
        case Entry::skip_existing:
          ++skipped_;
          progress_->message(failure_line(e.input, skip_message(e)));
          break;
        case Entry::noted_skip:
          ++skipped_;
          progress_->message(failure_line(e.input, e.note));
          break;
        case Entry::clash:
          ++failed_;
          progress_->message(
              failure_line(e.input, "'" + e.output + "' is already the output of '" + e.note + "'"));
          break;
        case Entry::heif_output:
          ++failed_;
          progress_->message(failure_line(e.input, "'" + e.output + "' is a HEIF file; it is not replaced"));
          break;
        case Entry::noted_failure:
          ++failed_;
          progress_->message(failure_line(e.input, e.note));
          break;
      }
    }
  }

  const std::vector<Entry> entries_;
  const Options &opt_;
  std::vector<size_t> work_;  // indices of the entries to convert
  Progress *progress_ = nullptr;
  size_t next_entry_ = 0;
  size_t converted_ = 0, failed_ = 0, skipped_ = 0;
};

// Leftovers of runs that were killed, in every folder an output goes to:
// theirs are never whole outputs.
void remove_leftovers(const std::vector<Entry> &entries) {
  std::map<std::string, std::set<std::string>> names;  // folder -> output names
  for (const Entry &e : entries)
    if (!e.output.empty()) names[folder_of(e.output)].insert(e.output.substr(e.output.rfind('/') + 1));
  for (const auto &[folder, in_folder] : names) remove_stale_temporaries(folder, in_folder);
}

int run_entries(std::vector<Entry> entries, const Options &opt) {
  plan(entries, opt);
  remove_leftovers(entries);
  ManyFiles run(std::move(entries), opt);
  return run.run();
}

int convert_many(char *const *files, size_t count, Options opt) {
  if (opt.format == Format::by_name) opt.format = Format::jpeg;
  if (opt.jobs == 0) opt.jobs = available_cpus();
  for (size_t i = 0; i < count; ++i)
    if (strcmp(files[i], "-") == 0)
      return usage_error(kCommand, "'-' (standard input) goes with IN OUT, not with -o");
  if (!make_output_dir(opt.out_dir)) return kExitFailed;
  std::vector<Entry> entries(count);
  for (size_t i = 0; i < count; ++i) {
    entries[i].input = files[i];
    entries[i].output = output_path(opt.out_dir, files[i], opt.format);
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
  if (!walk_tree(src, opt.out_dir, &items, &error)) {
    report_failure(src.c_str(), error.c_str());
    return kExitFailed;
  }
  std::vector<Entry> entries(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const TreeItem &item = items[i];
    Entry &e = entries[i];
    e.input = item.input;
    if (item.kind != TreeItem::heic) {
      e.state = item.kind == TreeItem::skipped ? Entry::noted_skip : Entry::noted_failure;
      e.note = item.message;
      continue;
    }
    const std::string dir = item.rel_dir.empty() ? opt.out_dir : std::string(opt.out_dir) + "/" + item.rel_dir;
    e.output = output_path(dir, item.name, opt.format);
    e.make_folder = !item.rel_dir.empty();
  }
  return run_entries(std::move(entries), opt);
}

enum LongOnly { kOverwrite = 256, kQuiet, kStrip, kDepth, kNoKeepTimes };

}  // namespace

int cmd_convert(int argc, char **argv) {
  static const option longopts[] = {
      {"format", required_argument, nullptr, 'f'},  {"quality", required_argument, nullptr, 'q'},
      {"output-dir", required_argument, nullptr, 'o'}, {"jobs", required_argument, nullptr, 'j'},
      {"overwrite", no_argument, nullptr, kOverwrite}, {"quiet", no_argument, nullptr, kQuiet},
      {"recursive", required_argument, nullptr, 'r'}, {"strip", no_argument, nullptr, kStrip},
      {"depth", required_argument, nullptr, kDepth}, {"no-keep-times", no_argument, nullptr, kNoKeepTimes},
      {"help", no_argument, nullptr, 'h'},          {nullptr, 0, nullptr, 0}};
  Options opt;
  OptionReader reader(kCommand, argc, argv, "f:q:o:r:j:h", longopts);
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
        if (!parse_int_option(kCommand, "--quality", optarg, &opt.quality)) return kExitUsage;
        break;
      case 'r':
        opt.tree = optarg;
        break;
      case kStrip:
        opt.keep = 0;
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
        opt.keep_times = false;
        break;
      case 'o':
        opt.out_dir = optarg;
        break;
      case 'j':
        if (!parse_int_option(kCommand, "--jobs", optarg, &opt.jobs)) return kExitUsage;
        if (opt.jobs < 1) return usage_error(kCommand, "--jobs needs at least 1");
        break;
      case kOverwrite:
        opt.overwrite = true;
        break;
      case kQuiet:
        opt.quiet = true;
        break;
      default:
        return kExitUsage;
    }
  }
  char *const *operands = argv + reader.index();
  const int count = argc - reader.index();
  if (opt.tree != nullptr) {
    if (opt.out_dir == nullptr) return usage_error(kCommand, "-r SRCDIR needs -o OUTDIR");
    if (count != 0) return usage_error(kCommand, "-r SRCDIR takes no other input files");
    return convert_tree(opt);
  }
  if (opt.out_dir != nullptr) {
    if (count == 0) return usage_error(kCommand, "no input files");
    return convert_many(operands, static_cast<size_t>(count), opt);
  }
  if (count != 2) return usage_error(kCommand, "needs IN and OUT, or -o OUTDIR and files");
  return convert_single(operands[0], operands[1], opt);
}
