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
#include "vardel.h"

namespace {

constexpr const char *kCommand = "convert";

void usage(FILE *to) {
  fputs("Usage: vardel convert [--format FMT] [--quality Q] IN OUT\n"
        "       vardel convert -o OUTDIR [--format FMT] [--quality Q] [-j N]\n"
        "                      [--overwrite] [--quiet] FILE...\n"
        "\n"
        "Writes the primary image of HEIC files as JPEG, PNG or BMP.\n"
        "\n"
        "With IN and OUT, OUT's extension chooses the format (.jpg and .jpeg JPEG,\n"
        ".png PNG, .bmp BMP; any other OUT needs --format); an existing OUT is\n"
        "replaced, but never by the input itself or over a HEIF file.  IN '-' reads\n"
        "standard input; OUT '-' writes standard output (JPEG unless --format).\n"
        "With -o, every FILE becomes OUTDIR/NAME.EXT (NAME is FILE's name up to its\n"
        "last dot); an existing output is skipped unless --overwrite.  Outputs\n"
        "appear whole or not at all, so an output that is there after an\n"
        "interrupted run is complete and skipping it is safe.\n"
        "\n"
        "Options:\n"
        "  -f, --format FMT   jpg, png or bmp (with -o the default is jpg)\n"
        "  -q, --quality Q    JPEG quality 1-100 (0 or less: 90)\n"
        "  -o, --output-dir DIR  write into DIR (made when missing)\n"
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
  bool have_quality = false;
  const char *out_dir = nullptr;
  int jobs = 0;
  bool overwrite = false;
  bool quiet = false;
};

// One conversion through the export that the format names.  By name, the
// library's own extension rule applies; only a JPEG with a chosen quality
// needs vardel_to_jpg.
bool convert_file(const char *in, const char *out, const Options &opt) {
  switch (opt.format) {
    case Format::jpeg:
      return vardel_to_jpg(in, out, opt.quality) == 1;
    case Format::png:
      return vardel_to_png(in, out) == 1;
    case Format::bmp:
      return vardel_to_bmp(in, out) == 1;
    case Format::by_name:
      break;
  }
  if (opt.have_quality && format_of_name(out) == Format::jpeg) return vardel_to_jpg(in, out, opt.quality) == 1;
  return vardel_to_image(in, out) == 1;
}

int convert_single(const char *in, const char *out, const Options &opt) {
  Options written = opt;
  // Standard output has no name to choose by.
  if (strcmp(out, "-") == 0 && written.format == Format::by_name) written.format = Format::jpeg;
  return run_one_file({kCommand, in, out, opt.format, [written](const char *from, const char *to) {
                         return convert_file(from, to, written);
                       }});
}

// ---------------------------------------------------------------------------
// Many files.

// What the run does with one input, decided before any work starts, so that
// the outcome never depends on which worker finishes first.
struct Entry {
  enum State { convert, skip_existing, clash } state = convert;
  const char *input = nullptr;
  std::string output;
  std::string temp;  // where the worker writes before the output is put in place
  const char *first_writer = nullptr;  // the earlier input of a clash
};

// OUTDIR/NAME.EXT, NAME being the input's file name up to its last dot (a
// leading dot does not count, so ".x.heic" keeps ".x").
std::string output_path(const std::string &dir, const char *input, Format format) {
  std::string name(input);
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return dir + (dir.empty() || dir.back() == '/' ? "" : "/") + name + "." + format_extension(format);
}

bool exists_or_dangles(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::vector<Entry> plan(char *const *files, size_t count, const Options &opt) {
  std::vector<Entry> entries(count);
  std::map<std::string, const char *> writers;  // output -> the input that writes it
  for (size_t i = 0; i < count; ++i) {
    Entry &e = entries[i];
    e.input = files[i];
    e.output = output_path(opt.out_dir, files[i], opt.format);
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
    const auto [it, fresh] = writers.emplace(e.output, e.input);
    if (!fresh) {
      // Two inputs of one run would write the same file, and which one
      // stays would depend on the order the workers finish in.
      e.state = Entry::clash;
      e.first_writer = it->second;
    }
  }
  return entries;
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

std::string failure_line(const char *file, const std::string &message) {
  return std::string("vardel: ") + file + ": " + message;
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
  // another run into the same folder, say).
  TaskResult convert_task(size_t k) const {
    const Entry &e = entries_[work_[k]];
    if (!convert_file(e.input, e.temp.c_str(), opt_)) {
      TaskResult failed{false, vardel_last_error()};
      remove_temporaries(e.temp, true);
      return failed;
    }
    const int err = put_in_place(e.temp, e.output, opt_.overwrite);
    if (err == 0) return TaskResult{true, ""};
    unlink(e.temp.c_str());
    if (err == EEXIST) return TaskResult{true, skip_message(e), true};
    return TaskResult{false, "cannot put '" + e.output + "' in place: " + strerror(err)};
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
      if (e.state == Entry::skip_existing) {
        ++skipped_;
        progress_->message(failure_line(e.input, skip_message(e)));
      } else if (e.state == Entry::clash) {
        ++failed_;
        progress_->message(failure_line(
            e.input, "'" + e.output + "' is already the output of '" + e.first_writer + "'"));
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

int convert_many(char *const *files, size_t count, Options opt) {
  if (opt.format == Format::by_name) opt.format = Format::jpeg;
  if (opt.jobs == 0) opt.jobs = available_cpus();
  for (size_t i = 0; i < count; ++i)
    if (strcmp(files[i], "-") == 0)
      return usage_error(kCommand, "'-' (standard input) goes with IN OUT, not with -o");
  if (!make_output_dir(opt.out_dir)) return kExitFailed;
  std::vector<Entry> entries = plan(files, count, opt);
  // Leftovers of runs that were killed: theirs are never whole outputs.
  std::set<std::string> names;
  for (const Entry &e : entries) names.insert(e.output.substr(e.output.rfind('/') + 1));
  remove_stale_temporaries(opt.out_dir, names);
  ManyFiles run(std::move(entries), opt);
  return run.run();
}

enum LongOnly { kOverwrite = 256, kQuiet };

}  // namespace

int cmd_convert(int argc, char **argv) {
  static const option longopts[] = {
      {"format", required_argument, nullptr, 'f'},  {"quality", required_argument, nullptr, 'q'},
      {"output-dir", required_argument, nullptr, 'o'}, {"jobs", required_argument, nullptr, 'j'},
      {"overwrite", no_argument, nullptr, kOverwrite}, {"quiet", no_argument, nullptr, kQuiet},
      {"help", no_argument, nullptr, 'h'},          {nullptr, 0, nullptr, 0}};
  Options opt;
  OptionReader reader(kCommand, argc, argv, "f:q:o:j:h", longopts);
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
        opt.have_quality = true;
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
  if (opt.out_dir != nullptr) {
    if (count == 0) return usage_error(kCommand, "no input files");
    return convert_many(operands, static_cast<size_t>(count), opt);
  }
  if (count != 2) return usage_error(kCommand, "needs IN and OUT, or -o OUTDIR and files");
  return convert_single(operands[0], operands[1], opt);
}
