// SPDX-License-Identifier: MIT
// cases.cpp: the benchmark's run: its sections (each family of jobs in its
// own cases_*.cpp), the Runner they share, and the one-call host.
#include "cases.h"

#include <libheif/heif.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "runner.h"
#include "vardel.h"

namespace bench {
namespace {

namespace fs = std::filesystem;

// A name holding a slash is tested as a path and never searched for, which is how the absolute
// path from magick() is handled.
bool on_path(const std::string &tool) {
  if (tool.find('/') != std::string::npos) return access(tool.c_str(), X_OK) == 0;
  const char *path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    // The last directory has no colon after it, so find gives npos and min clamps that to the
    // length. With "/usr/bin:/bin" the pieces are 0 to 8 and 9 to 13; start then becomes 14, past
    // the size of 13, and the loop ends.
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + tool;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// With no list given, peers, photo and grid depend on o.peers; naming a section in the list runs
// it whatever that flag says.
bool wanted(const Options &o, const std::string &section) {
  if (o.sections.empty() && section == "scale") return true;
  if (o.sections.empty())
    return (section != "peers" && section != "photo" && section != "grid") || o.peers;
  // The commas added at both ends make this a match on whole names, so part of a section's name
  // selects nothing.
  return ("," + o.sections + ",").find("," + section + ",") != std::string::npos;
}

}  // namespace

// A directory is emptied but kept, because out_dir() makes it once, while the sides are being
// built. Errors from the removals go into ec, so a path that does not exist yet is no failure.
void clear(const std::string &path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    for (const auto &e : fs::directory_iterator(path, ec)) fs::remove_all(e.path(), ec);
  } else {
    fs::remove(path, ec);
  }
}

// The lambdas hold copies of job and out, so a Side stays usable after the caller's locals are
// gone.
Side forked(const std::string &name, const std::string &out, Job job) {
  return {name, [job] { return run_forked(job); }, [out] { clear(out); }};
}

Side library(const std::string &job, const Args &args, const std::string &out) {
  return forked("vardel", out, [job, args](Stages &) { return call_export(job, args); });
}

Side command(const std::string &name, const Args &argv, const std::string &out) {
  return {name, [argv] { return run_command(argv); }, [out] { clear(out); }};
}

// The list must not be empty: its first side is kept without a lookup.
std::vector<Side> installed(const std::vector<Side> &sides) {
  std::vector<Side> present{sides.front()};
  for (size_t i = 1; i < sides.size(); ++i) {
    // A side's label doubles as its program name up to the first space: "heif-convert -q 90" looks
    // for heif-convert. "vardel, tile by tile" gives "vardel,", which the prefix test below
    // accepts without a search, so rewording a label can drop its side.
    const std::string tool = sides[i].name.substr(0, sides[i].name.find(' '));
    if (tool.rfind("vardel", 0) == 0 ||
        on_path(tool == "convert" || tool == "mogrify" ? magick(tool) : tool))
      present.push_back(sides[i]);
  }
  return present;
}

std::string magick(const std::string &tool) {
  const std::string debian = "/usr/bin/" + tool;
  return access(debian.c_str(), X_OK) == 0 ? debian : tool;
}

vardel_convert_options convert_options(int format, int quality) {
  vardel_convert_options opt;
  // The init call has to come first, or it could overwrite the two fields set after it.
  vardel_convert_options_init(&opt);
  opt.format = format;
  opt.quality = quality;
  return opt;
}

std::string Runner::out(const std::string &name) const { return o.work + "/out/" + name; }

std::string Runner::out_dir(const std::string &name) const {
  fs::create_directories(out(name));
  return out(name);
}

int Runner::rounds_for(double mp) const {
  if (o.smoke) return 1;
  // The larger bound is tested first, since 200 MP also exceeds 30. With the default 7 rounds, 200
  // MP gets 2, 48 MP gets 3 and 12 MP keeps 7.
  if (mp > 100) return at_most(o.rounds, 2);
  if (mp > 30) return at_most(o.rounds, 3);
  return o.rounds;
}

int Runner::at_most(int rounds, int most) const {
  return o.smoke ? 1 : std::max(1, std::min(rounds, most));
}

// Returns null when o.only leaves the job out, so callers test the result before using it. The
// pointer aims into *rows and holds only until the next row is added there.
Row *Runner::add(std::vector<Row> *rows, const std::string &job, const Sized &input,
                 const std::vector<Side> &sides, int rounds, bool warm) {
  if (!o.only.empty() && ("," + o.only + ",").find("," + job + ",") == std::string::npos)
    return nullptr;
  fprintf(stderr, "vardel_bench: %-12s %-34s %d round%s\n", job.c_str(), input.label.c_str(),
          rounds, rounds == 1 ? "" : "s");
  const time_t started = time(nullptr);
  Row row;
  row.job = job;
  row.input = input.label;
  row.mp = input.mp;
  row.o = compare(sides, rounds, warm && !o.smoke && input.mp < 30);
  fprintf(stderr, "vardel_bench: %-12s took %.0f s\n", "", difftime(time(nullptr), started));
  // A vardel or limit side that fails is a broken harness or a broken
  // build; the tools may fail on their own.
  for (const std::string side :
       {"vardel", "vardel_convert", "keep=ALL", "keep=0", "limit", "before", "after"}) {
    const int i = row.o.find(side);
    if (i >= 0 && !row.o.all_ok(i)) {
      fprintf(stderr, "vardel_bench: %s failed on %s (%s)\n", side.c_str(), job.c_str(),
              input.label.c_str());
      // In the corpus table a failed vardel side is printed but does not fail the whole run; a
      // failed limit side still does.
      if (rows != &report.corpus || side != "vardel") report.harness_ok = false;
    }
  }
  rows->push_back(std::move(row));
  return &rows->back();
}

bool Runner::has_corpus_photo() const {
  return !in.corpus.empty() && fs::path(in.corpus.front()).filename() == o.photo;
}

// Call only after has_corpus_photo() returned true, as front() needs a corpus that is not empty.
Sized Runner::corpus_photo(const std::string &note) const {
  return {o.photo + " (" + note + ")", 12.2, in.corpus.front()};
}

Args Runner::tool_convert(const std::string &dir, const std::string &fmt, const std::string &jobs,
                          const Args &files, const std::string &tree) const {
  Args argv{"env", "VARDEL_DECODING_THREADS=0", o.cli, "convert"};
  if (!tree.empty()) argv.insert(argv.end(), {"-r", tree});
  argv.insert(argv.end(), {"-o", dir, "--format", fmt, "--quality", "90", "-j", jobs, "--overwrite",
                           "--quiet"});
  argv.insert(argv.end(), files.begin(), files.end());
  return argv;
}

Side Runner::host(const std::string &job, const Args &args, const std::string &out_path) const {
  Args argv{o.self, "--once", job};
  argv.insert(argv.end(), args.begin(), args.end());
  return command("vardel", argv, out_path);
}

bool call_export(const std::string &job, const Args &a) {
  // Missing arguments read as "" or 0, so a short list never indexes past the end.
  auto s = [&](size_t i) { return i < a.size() ? a[i].c_str() : ""; };
  auto n = [&](size_t i) { return i < a.size() ? atoi(a[i].c_str()) : 0; };
  if (job == "to_jpg") return vardel_to_jpg(s(0), s(1), n(2)) == 1;
  if (job == "to_png") return vardel_to_png(s(0), s(1)) == 1;
  if (job == "to_bmp") return vardel_to_bmp(s(0), s(1)) == 1;
  if (job == "thumbnail") return vardel_thumbnail(s(0), s(1)) == 1;
  if (job == "from_image") return vardel_from_image(s(0), s(1), n(2)) == 1;
  if (job == "info") return vardel_info(s(0)) != nullptr;
  if (job == "exif") return vardel_exif(s(0)) != nullptr;
  if (job == "convert") {  // IN OUT FORMAT QUALITY KEEP DEPTH [HDR]
    vardel_convert_options opt = convert_options(n(2), n(3));
    opt.keep = static_cast<unsigned>(n(4));
    opt.depth = n(5);
    // HDR keeps the value from the init call when the argument is absent, which is not the same as
    // passing 0.
    if (a.size() > 6) opt.hdr = n(6);
    return vardel_convert(s(0), s(1), &opt) == 1;
  }
  if (job == "threads") {  // OUT_DIR FORMAT QUALITY N FILE...: N threads share the files
    const std::string dir = s(0);
    const int format = n(1), quality = n(2), threads = std::max(1, n(3));
    const char *ext = format == VARDEL_FORMAT_PNG   ? ".png"
                      : format == VARDEL_FORMAT_BMP ? ".bmp"
                                                    : ".jpg";
    // Files start at index 4, after the directory, format, quality and thread count.
    std::atomic<size_t> next{4};
    std::atomic<bool> ok{true};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        const vardel_convert_options opt = convert_options(format, quality);
        // The atomic increment hands each index to one thread. With 2 files and 4 threads, indices
        // 4 and 5 are converted, each thread leaves on its first index of 6 or more, and next ends
        // at 10.
        for (size_t i; (i = next++) < a.size();) {
          // Only the stem reaches the output name, so the input files need distinct stems.
          const std::string dst = dir + "/" + fs::path(a[i]).stem().string() + ext;
          if (vardel_convert(a[i].c_str(), dst.c_str(), &opt) != 1) ok = false;
        }
      });
    // The threads use this frame's variables by reference, so all must finish before ok is read
    // and the frame ends.
    for (std::thread &t : pool) t.join();
    return ok && a.size() > 4;
  }
  if (job == "batch") {
    const int converted = vardel_batch(s(0), s(1), n(2), n(3));
    // Given an expected count, a partly converted folder counts as failure; without one, a single
    // converted file is enough.
    return a.size() > 4 ? converted == n(4) : converted > 0;
  }
  return false;
}

bool run_all(const Options &o) {
  Inputs in;
  if (!make_inputs(o, &in)) {
    fprintf(stderr, "vardel_bench: could not make the inputs\n");
    return false;
  }
  // out() only builds names, so the folder must exist before a section writes to it.
  fs::create_directories(o.work + "/out");
  // The forked runs start from a libheif that is set up already, as in a
  // host that has made a call before.
  heif_init(nullptr);
  Report report;
  // Sections copy this Runner into their own types, yet their rows and failures reach this one
  // report, which is read at the end.
  Runner run{o, in, report};

  printf("## Run\n\n");
  print_machine(o, "start");
  // Sections run in this fixed order, whatever the order of names in o.sections.
  if (wanted(o, "limit")) limit_section(run);
  if (wanted(o, "changes")) changes_section(run);
  if (wanted(o, "sizes")) sizes_section(run);
  if (wanted(o, "corpus")) corpus_section(run);
  if (wanted(o, "peers")) peers_section(run);
  if (wanted(o, "photo")) photo_section(run);
  if (wanted(o, "multi")) multi_section(run);
  if (wanted(o, "scale")) scale_section(run);
  if (wanted(o, "grid")) grid_section(run);
  print_machine(o, "end");
  printf("\n");

  print_report(report);
  return report.harness_ok;
}

}  // namespace bench
