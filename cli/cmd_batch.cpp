// SPDX-License-Identifier: MIT
// cmd_batch.cpp: `vardel batch INDIR OUTDIR`: every HEIC file of a directory, each in a worker process.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "args.h"
#include "commands.h"
#include "files.h"
#include "pool.h"
#include "vardel.h"

namespace {

constexpr const char *kCommand = "batch";

void usage(FILE *to) {
  fputs("Usage: vardel batch [--format png|jpg] [--quality Q] INDIR OUTDIR\n"
        "\n"
        "Converts every HEIC file directly inside INDIR (told by its content; hidden\n"
        "files and subdirectories are left alone) into OUTDIR/NAME.jpg or NAME.png\n"
        "(NAME: the file's name up to its last dot), replacing existing files whole,\n"
        "but never a file that is itself a HEIC file.  Each file that fails is\n"
        "reported on stderr; \"converted N\" goes to stdout.  OUTDIR must exist.\n"
        "\n"
        "Options:\n"
        "  -f, --format FMT   jpg (default) or png\n"
        "  -q, --quality Q    JPEG quality 1-100 (0: 90)\n"
        "  -h, --help         show this help\n"
        "\n"
        "Exit status: 0 every HEIC file converted, 1 a file failed or a directory\n"
        "could not be used, 2 usage error.\n",
        to);
}

struct Job {
  std::string input;   // INDIR/NAME
  std::string output;  // OUTDIR/BASE.EXT
  std::string refusal; // set: the file fails without being converted
};

bool is_regular(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The library's walk: regular files only (links followed), names starting
// with '.' skipped, HEIC told by content; sorted, so reports come in name order.
bool walk(const char *in_dir, const char *out_dir, const char *ext, std::vector<Job> *jobs) {
  DIR *dir = opendir(in_dir);
  if (dir == nullptr) return false;
  std::vector<std::string> names;
  while (const dirent *e = readdir(dir))
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  closedir(dir);
  std::sort(names.begin(), names.end());
  std::map<std::string, std::string> writers;  // output -> the input that writes it
  for (const std::string &name : names) {
    Job job;
    job.input = std::string(in_dir) + "/" + name;
    if (!is_regular(job.input) || vardel_is_heic(job.input.c_str()) != 1) continue;
    const size_t dot = name.rfind('.');
    job.output = std::string(out_dir) + "/" + (dot == std::string::npos ? name : name.substr(0, dot)) +
                 "." + ext;
    const auto [it, fresh] = writers.emplace(job.output, job.input);
    if (!fresh)
      job.refusal = "'" + job.output + "' is already the output of '" + it->second + "'";
    else if (is_regular(job.output) && vardel_is_heic(job.output.c_str()) == 1)
      job.refusal = "'" + job.output + "' is a HEIC file; it is not replaced";
    jobs->push_back(std::move(job));
  }
  return true;
}

}  // namespace

int cmd_batch(int argc, char **argv) {
  static const option longopts[] = {{"format", required_argument, nullptr, 'f'},
                                    {"quality", required_argument, nullptr, 'q'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  bool png = false;
  int quality = 0;
  OptionReader reader(kCommand, argc, argv, "f:q:h", longopts);
  for (int c; (c = reader.next()) != -1;) {
    switch (c) {
      case 'h':
        usage(stdout);
        return kExitOk;
      case 'f':
        if (strcasecmp(optarg, "png") == 0)
          png = true;
        else if (strcasecmp(optarg, "jpg") == 0 || strcasecmp(optarg, "jpeg") == 0)
          png = false;
        else
          return usage_error(kCommand, "unknown format '%s' (jpg or png)", optarg);
        break;
      case 'q':
        if (!parse_quality(kCommand, optarg, &quality)) return kExitUsage;
        break;
      default:
        return kExitUsage;
    }
  }
  if (argc - reader.index() != 2) return usage_error(kCommand, "needs INDIR and OUTDIR");
  const char *in_dir = argv[reader.index()], *out_dir = argv[reader.index() + 1];

  std::vector<Job> jobs;
  if (!walk(in_dir, out_dir, png ? "png" : "jpg", &jobs)) {
    report_failure(in_dir, "Failed opening input directory");
    return kExitFailed;
  }
  struct stat st;
  if (out_dir[0] == '\0' || stat(out_dir, &st) != 0) {
    report_failure(out_dir, (std::string("cannot use the output directory: ") +
                             strerror(out_dir[0] == '\0' ? ENOENT : errno)).c_str());
    return kExitFailed;
  }
  if (!S_ISDIR(st.st_mode)) {
    report_failure(out_dir, "not a directory");
    return kExitFailed;
  }
  if (access(out_dir, W_OK | X_OK) != 0) {
    report_failure(out_dir, (std::string("cannot write into the output directory: ") + strerror(errno)).c_str());
    return kExitFailed;
  }

  size_t converted = 0, failed = 0;
  PoolHooks hooks;
  hooks.run = [&](size_t i) {
    const Job &job = jobs[i];
    if (!job.refusal.empty()) return TaskResult{false, job.refusal, false, {}};
    const int ok = png ? vardel_to_png(job.input.c_str(), job.output.c_str())
                       : vardel_to_jpg(job.input.c_str(), job.output.c_str(), quality);
    return ok == 1 ? TaskResult{true, "", false, {}}
                   : TaskResult{false, vardel_last_error(), false, {}};
  };
  hooks.report = [&](size_t i, const TaskResult &r) {
    if (r.ok) {
      ++converted;
    } else {
      ++failed;
      report_failure(jobs[i].input.c_str(), r.message.c_str());
    }
  };
  hooks.progress = [](size_t) {};
  hooks.abandon = [&](size_t i) { remove_begun(jobs[i].output, false); };
  run_pool(jobs.size(), available_cpus(), hooks, kDefaultTimeoutSeconds);
  printf("converted %zu\n", converted);
  return failed == 0 ? kExitOk : kExitFailed;
}
