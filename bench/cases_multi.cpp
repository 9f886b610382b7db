// SPDX-License-Identifier: MIT
// cases_multi.cpp: the tool's multi-file mode (-j worker processes) against
// xargs -P over heif-convert and against the sequential vardel_batch.
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "runner.h"

namespace bench {
namespace {

struct MultiCases : Runner {
  // One set of files, as JPEG and as PNG: the tool's -j against xargs -P
  // heif-convert, and vardel_batch over 'dir' when it is given.
  void multi_rows(const std::vector<std::string> &files, const std::string &label,
                  const std::string &dir, const std::string &tag, int jobs) {
    const std::string list = o.work + "/out/files-" + tag + ".txt";
    {
      std::ofstream f(list);
      for (const std::string &p : files) f << p << "\n";
    }
    const std::string j = std::to_string(jobs);
    for (const std::string fmt : {"jpg", "png"}) {
      const std::string cli = out_dir("m-cli-" + tag + fmt), xa = out_dir("m-xargs-" + tag + fmt),
                        seq = out_dir("m-batch-" + tag + fmt);
      std::vector<Side> sides;
      if (!o.cli.empty())
        sides.push_back(command("vardel convert -j " + j, tool_convert(cli, fmt, j, files), cli));
      const std::string q = fmt == "jpg" ? "-q 90 " : "";
      sides.push_back(
          command("xargs -P " + j + " heif-convert",
                  {"xargs", "-a", list, "-d", "\\n", "-P", j, "-I", "{}", "sh", "-c",
                   "exec heif-convert " + q + "\"$1\" \"$2/$(basename \"${1%.*}\")." + fmt + "\"",
                   "_", "{}", xa},
                  xa));
      if (!dir.empty()) {
        sides.push_back(
            host("batch",
                 {dir, seq, std::to_string(fmt == "png" ? VARDEL_BATCH_PNG : VARDEL_BATCH_JPEG),
                  "90", std::to_string(files.size())},
                 seq));
        sides.back().name = "vardel_batch (one process, sequential)";
      }
      add(&report.multi, fmt == "jpg" ? "JPEG q90" : "PNG", {label, in.photo.mp, dir}, sides,
          at_most(o.rounds, 3), false);
    }
  }

  // At the usable CPUs, then at 8 and at 2 processes; the sequential
  // vardel_batch does not depend on -j and runs with the first only.
  void rows() {
    report.jobs = o.jobs;
    std::vector<int> counts{o.jobs};
    if (!o.smoke)
      for (const int n : {8, 2})
        if (std::find(counts.begin(), counts.end(), n) == counts.end()) counts.push_back(n);
    for (const int n : counts) {
      multi_rows(in.dir_files, in.dir_label, n == o.jobs ? in.dir : "", "gen-", n);
      if (!in.real_files.empty()) multi_rows(in.real_files, in.real_label, "", "real-", n);
    }
  }
};

}  // namespace

void multi_section(Runner &run) { MultiCases{run}.rows(); }

}  // namespace bench
