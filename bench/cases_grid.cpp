// SPDX-License-Identifier: MIT
// cases_grid.cpp: grid photos (tiles of 512x512, as phones store photos),
// which the library decodes tile by tile straight into its writers, against
// heif-convert, `vips copy` and its own whole-image decode
// (VARDEL_TILE_DECODE=0), along a ladder of sizes, and many files at once
// through the tool's -j against xargs -P heif-convert.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runner.h"

namespace bench {
namespace {

namespace fs = std::filesystem;

constexpr double kPeakMostMb = 96;  // a grid photo's peak, whatever its size

// 'side' with the size of its output recorded after each run.
Side weighed(Side side, const std::string &path) {
  auto run = side.run;
  side.run = [run, path] {
    Sample s = run();
    struct stat st;
    s.out_bytes = stat(path.c_str(), &st) == 0 ? static_cast<double>(st.st_size) : 0;
    return s;
  };
  return side;
}

bool is_jpeg(const std::string &file) {
  return file.size() >= 4 && file.compare(file.size() - 4, 4, ".jpg") == 0;
}

// The width and height that vardel_info reports for 'path' ("?" when it
// reports none).
std::string info_size(const std::string &path) {
  const char *json = vardel_info(path.c_str());
  if (json == nullptr) return "?";
  const std::string s = json;
  auto field = [&s](const char *name) {
    const size_t at = s.find(std::string("\"") + name + "\":");
    return at == std::string::npos ? std::string("?")
                                   : std::to_string(atol(s.c_str() + at + strlen(name) + 3));
  };
  return field("width") + "x" + field("height");
}

struct GridCases : Runner {
  // vardel_convert of 'src' into out(file) in a fresh process of this
  // program, tile by tile or (with 'tiles' off) through libheif's decode of
  // the whole image; 'hdr' off writes a photo with a gain map as a plain
  // JPEG (the tool's --sdr).  Both forms start through env alike.
  Side vardel(const std::string &name, const std::string &src, const std::string &file, bool tiles,
              bool hdr = true) const {
    const std::string path = out(file);
    const std::string code = std::to_string(is_jpeg(file) ? VARDEL_FORMAT_JPEG : VARDEL_FORMAT_PNG);
    Side side =
        command(name,
                {"env", tiles ? "VARDEL_TILE_DECODE=1" : "VARDEL_TILE_DECODE=0", o.self, "--once",
                 "convert", src, path, code, is_jpeg(file) ? "90" : "0", "7", "0", hdr ? "1" : "0"},
                path);
    return weighed(side, path);
  }

  Side program(const std::string &name, const Args &argv, const std::string &path) const {
    return weighed(command(name, argv, path), path);
  }

  // A failed run of the library's side is a broken harness or build; the
  // other programs may fail on their own.
  void check(const Row &row) const {
    for (size_t i = 0; i < row.o.names.size(); ++i)
      if (row.o.names[i].rfind("vardel", 0) == 0 && !row.o.all_ok(static_cast<int>(i))) {
        fprintf(stderr, "vardel_bench: %s failed on %s (%s)\n", row.o.names[i].c_str(),
                row.job.c_str(), row.input.c_str());
        report.harness_ok = false;
      }
  }

  Row *grid_row(const std::string &job, const Sized &input, const std::vector<Side> &sides,
                int rounds, std::vector<Row::Target> targets, double peak_most) {
    Row *row = add(&report.grid, job, input, installed(sides), rounds);
    if (row != nullptr) {
      row->targets = std::move(targets);
      row->peak_most_mb = peak_most;
      check(*row);
    }
    return row;
  }

  // JPEG q90: tile by tile against heif-convert and the whole-image decode;
  // 'most' is the target of its wall time over heif-convert's (0: none).
  Row *jpeg_row(const Sized &input, const std::string &tag, double most, int rounds,
                bool sdr = false) {
    const std::string src = input.path;
    const std::string hc = out("g-hc-" + tag + ".jpg");
    std::vector<Side> sides{
        vardel("vardel, tile by tile", src, "g-tiles-" + tag + ".jpg", true, !sdr),
        program("heif-convert -q 90", {"heif-convert", "-q", "90", src, hc}, hc),
        vardel("vardel, whole image (VARDEL_TILE_DECODE=0)", src, "g-whole-" + tag + ".jpg", false,
               !sdr)};
    std::vector<Row::Target> targets;
    if (most > 0) targets.push_back({"heif-convert -q 90", &Sample::wall_ms, most});
    return grid_row("JPEG q90", input, sides, rounds, targets, kPeakMostMb);
  }

  // 8-bit PNG at the default level: against heif-convert (whose file it may
  // exceed by 1 % at most), `vips copy` (at most half its time) and the
  // whole-image decode.
  Row *png_row(const Sized &input, const std::string &tag, int rounds) {
    const std::string src = input.path;
    const std::string hc = out("g-hc-" + tag + ".png"), vips = out("g-vips-" + tag + ".png");
    std::vector<Side> sides{vardel("vardel, tile by tile", src, "g-tiles-" + tag + ".png", true),
                            program("heif-convert", {"heif-convert", src, hc}, hc),
                            program("vips copy", {"vips", "copy", src, vips}, vips),
                            vardel("vardel, whole image (VARDEL_TILE_DECODE=0)", src,
                                   "g-whole-" + tag + ".png", false)};
    return grid_row(
        "PNG 8-bit", input, sides, rounds,
        {{"vips copy", &Sample::wall_ms, 0.5}, {"heif-convert", &Sample::out_bytes, 1.01}},
        kPeakMostMb);
  }

  // The tool's -j N over 'files' against xargs -P N heif-convert, JPEG q90.
  void multi_row(const std::vector<std::string> &files, const std::string &label,
                 const std::string &tag, int jobs, bool sdr) {
    const std::string list = out("g-files-" + tag + ".txt");
    {
      std::ofstream f(list);
      for (const std::string &p : files) f << p << "\n";
    }
    const std::string j = std::to_string(jobs);
    const std::string cli = out_dir("g-cli-" + tag + j), xa = out_dir("g-xargs-" + tag + j);
    // The tool as a user runs it: its workers take their share of the CPUs.
    Args tool{o.cli,       "convert", "-o", cli, "--format",    "jpg",
              "--quality", "90",      "-j", j,   "--overwrite", "--quiet"};
    if (sdr) tool.push_back("--sdr");
    tool.insert(tool.end(), files.begin(), files.end());
    const std::vector<Side> sides{
        command("vardel convert -j " + j + (sdr ? " --sdr" : ""), tool, cli),
        command(
            "xargs -P " + j + " heif-convert",
            {"xargs", "-a", list, "-d", "\\n", "-P", j, "-I", "{}", "sh", "-c",
             "exec heif-convert -q 90 \"$1\" \"$2/$(basename \"${1%.*}\").jpg\"", "_", "{}", xa},
            xa)};
    if (Row *row = add(&report.grid_multi, "JPEG q90", {label, 0, ""}, sides, at_most(o.rounds, 3),
                       false)) {
      row->wall_target = 0.6;
      check(*row);
    }
  }

  // The corpus's two real grid photos, 15 copies of each, in a folder of the
  // system's temporary directory (never in the tree); empty without them.
  std::vector<std::string> real_grid_files() const {
    std::vector<std::string> files;
    if (in.corpus.empty()) return files;
    const fs::path corpus = fs::path(in.corpus.front()).parent_path();
    const int copies = o.smoke ? 1 : 15;
    const char *tmp = getenv("TMPDIR");
    const fs::path dir = fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") /
                         ("vardel-bench-grids-" + std::to_string(copies));
    std::error_code ec;
    fs::create_directories(dir, ec);
    for (const char *name : {"pug.heic", "arrow.heic"}) {
      const fs::path src = corpus / name;
      if (!fs::is_regular_file(src, ec)) return {};
      for (int i = 0; i < copies; ++i) {
        const fs::path dst =
            dir / (fs::path(name).stem().string() + "_" + std::to_string(i) + ".heic");
        if (!fs::exists(dst, ec)) fs::copy_file(src, dst, ec);
        if (ec) return {};
        files.push_back(dst.string());
      }
    }
    return files;
  }

  void rows() {
    if (in.grids.empty()) return;
    const Sized &largest = in.grids.back();
    report.grid_notes.push_back("vardel info on " + largest.label + ": " + info_size(largest.path));
    // The generated grids, by size: the 12 MP one and the largest, stored
    // turned, with their targets.
    for (size_t i = 0; i < in.grids.size(); ++i) {
      const Sized &g = in.grids[i];
      const std::string tag = "gen" + std::to_string(i);
      const double most = &g == &largest ? 0.35 : g.path == in.grid_photo.path ? 0.55 : 0;
      // JPEG: 5 rounds up to 12 MP, 3 above; PNG, slower, 3 and 2 at 200 MP.
      const int jpeg_rounds = at_most(o.rounds, g.mp < 30 ? 5 : 3);
      const int png_rounds = at_most(o.rounds, g.mp < 100 ? 3 : 2);
      // Each row is copied at once: the next one's push may move it.
      if (const Row *row = jpeg_row(g, tag, most, jpeg_rounds)) report.grid_series.push_back(*row);
      if (const Row *row = png_row(g, tag, png_rounds)) report.grid_series.push_back(*row);
    }
    // The corpus's real 12 MP grids: pug.heic's gain map makes its default
    // JPEG an Ultra HDR one, decoded whole; --sdr takes the tiles' way.
    const int r = at_most(o.rounds, 5);
    if (!in.corpus.empty()) {
      const fs::path corpus = fs::path(in.corpus.front()).parent_path();
      std::error_code ec;
      const std::string pug = (corpus / "pug.heic").string(),
                        arrow = (corpus / "arrow.heic").string();
      if (fs::is_regular_file(pug, ec)) {
        const Sized real{"pug.heic (corpus, 12 MP grid, Apple gain map), --sdr", 12.2, pug};
        jpeg_row(real, "pug", 0.55, r, true);
        png_row({"pug.heic (corpus, 12 MP grid, Apple gain map)", 12.2, pug}, "pug", r);
        grid_row(
            "JPEG q90", {"pug.heic (corpus), Ultra HDR (the default)", 12.2, pug},
            {vardel("vardel, Ultra HDR (whole image and gain map)", pug, "g-uhdr-pug.jpg", true),
             program("heif-convert -q 90", {"heif-convert", "-q", "90", pug, out("g-hc-pug.jpg")},
                     out("g-hc-pug.jpg"))},
            r, {}, 0);
      }
      if (fs::is_regular_file(arrow, ec)) {
        const Sized real{"arrow.heic (corpus, 12 MP grid, irot)", 12.2, arrow};
        jpeg_row(real, "arrow", 0.55, r);
        png_row(real, "arrow", r);
      }
    }
    // A photo of one image item keeps libheif's decode of the whole.
    grid_row("JPEG q90", {in.photo.label + ", one image item", in.photo.mp, in.photo.path},
             {vardel("vardel", in.photo.path, "g-single.jpg", true),
              program("heif-convert -q 90",
                      {"heif-convert", "-q", "90", in.photo.path, out("g-hc-single.jpg")},
                      out("g-hc-single.jpg"))},
             r, {{"heif-convert -q 90", &Sample::wall_ms, 0.95}}, 0);
    // Many at once, at the usable CPUs and at 2.
    if (o.cli.empty()) {
      report.grid_notes.push_back("the -j rows: no --cli, so no tool to run");
      return;
    }
    const std::vector<std::string> real = real_grid_files();
    std::vector<int> counts{o.jobs};
    if (o.jobs != 2) counts.push_back(2);
    for (const int n : counts) {
      multi_row(in.grid_files, in.grid_files_label, "gen", n, false);
      if (!real.empty())
        multi_row(real,
                  std::to_string(real.size()) + " corpus grid photos (" +
                      std::to_string(real.size() / 2) + " pug.heic, " +
                      std::to_string(real.size() / 2) + " arrow.heic, copies)",
                  "real", n, true);
    }
  }
};

}  // namespace

void grid_section(Runner &run) { GridCases{run}.rows(); }

}  // namespace bench
