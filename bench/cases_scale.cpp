// SPDX-License-Identifier: MIT
// cases_scale.cpp: the forms of the library a larger host would use, each
// against the plain form it stands in for: vardel_convert_memory against path
// to path, threads in one process and a Dask cluster against the tool's worker
// processes.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "runner.h"

namespace bench {
namespace {

namespace fs = std::filesystem;

// The memory form's receiver: appends each piece to a buffer allocated
// beforehand, or drops it.
struct MemorySink {
  std::vector<unsigned char> bytes;
  size_t used = 0;
  static int append(void *user, const void *data, size_t size) {
    auto *m = static_cast<MemorySink *>(user);
    if (m->bytes.size() - m->used < size) return 0;
    memcpy(m->bytes.data() + m->used, data, size);
    m->used += size;
    return 1;
  }
  static int drop(void *, const void *, size_t) { return 1; }
};

struct ScaleCases : Runner {
  // One row, its last side the reference that the others' wall time (or,
  // with 'throughput', their throughput) is read against: 'target' times it.
  void scale_row(const std::string &job, const Sized &input, const std::vector<Side> &sides,
                 double target, bool throughput, const std::string &note, int rounds, bool warm) {
    if (Row *r = add(&report.scale, job, input, sides, rounds, warm)) {
      r->ref = sides.back().name;
      r->wall_target = target;
      r->throughput = throughput;
      r->note = note;
    }
  }

  // vardel_convert_memory (the file already in memory, the output appended to
  // a buffer allocated and touched beforehand, or dropped) against
  // vardel_convert from path to path, both on tmpfs so that neither side
  // waits on a disk.
  void memory_rows(const Sized &photo, int rounds) {
    const fs::path shm = fs::path("/dev/shm") / ("vardel-bench-" + std::to_string(getpid()));
    std::error_code ec;
    fs::create_directories(shm, ec);
    const std::string src = (shm / "in.heic").string();
    fs::copy_file(photo.path, src, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      report.scale_notes.push_back("the memory rows: /dev/shm is not writable (" + ec.message() +
                                   ")");
      return;
    }
    const Sized input{photo.label + ", on /dev/shm", photo.mp, src};
    for (const int format : {VARDEL_FORMAT_JPEG, VARDEL_FORMAT_PNG}) {
      const std::string dst =
          (shm / (format == VARDEL_FORMAT_JPEG ? "out.jpg" : "out.png")).string();
      auto path_side = forked("vardel_convert (path to path)", dst, [=](Stages &) {
        const vardel_convert_options opt = convert_options(format, 90);
        return vardel_convert(src.c_str(), dst.c_str(), &opt) == 1;
      });
      auto memory_side = [&](const char *name, bool keep) {
        // The child's own copies: prepare() fills them before the clock.
        auto input_bytes = std::make_shared<std::vector<unsigned char>>();
        auto sink = std::make_shared<MemorySink>();
        Side side{name, nullptr, nullptr};
        side.run = [=] {
          return run_forked(
              [=](Stages &) {
                const vardel_convert_options opt = convert_options(format, 90);
                sink->used = 0;
                return vardel_convert_memory(input_bytes->data(), input_bytes->size(),
                                             keep ? MemorySink::append : MemorySink::drop,
                                             sink.get(), &opt) == 1 &&
                       (!keep || sink->used > 0);
              },
              [=] {
                std::ifstream f(src, std::ios::binary);
                input_bytes->assign(std::istreambuf_iterator<char>(f), {});
                if (keep) {
                  // Enough for any output of a 12 MP photo; every page is
                  // touched here so that the call finds them mapped.
                  sink->bytes.assign(size_t{96} << 20, 1);
                }
                return !input_bytes->empty();
              });
        };
        return side;
      };
      const std::string job = format == VARDEL_FORMAT_JPEG ? "JPEG q90" : "PNG 8-bit";
      scale_row(job, input,
                {memory_side("vardel_convert_memory (to a buffer)", true),
                 memory_side("vardel_convert_memory (output dropped)", false), path_side},
                1.00, false, "memory form ÷ path form, wall", rounds, true);
    }
    fs::remove_all(shm, ec);
  }

  // 8 threads calling vardel_convert in one process against the tool's 8
  // worker processes, on the same files.
  void threads_rows(const std::vector<std::string> &files, const std::string &label, int rounds) {
    if (o.cli.empty()) {
      report.scale_notes.push_back("the threads rows: no --cli, so no tool to compare with");
      return;
    }
    const int n = o.smoke ? 2 : 8;
    const std::string j = std::to_string(n);
    for (const std::string fmt : {"jpg", "png"}) {
      const int code = fmt == "jpg" ? VARDEL_FORMAT_JPEG : VARDEL_FORMAT_PNG;
      const std::string td = out_dir("s-threads-" + fmt), cd = out_dir("s-cli-" + fmt);
      // Both with libheif's default decoding threads, as the tool's workers set.
      Args threads{"env", "VARDEL_DECODING_THREADS=0", o.self, "--once", "threads",
                   td,    std::to_string(code),        "90",   j};
      threads.insert(threads.end(), files.begin(), files.end());
      const Args cli = tool_convert(cd, fmt, j, files);
      scale_row(fmt == "jpg" ? "JPEG q90" : "PNG 8-bit", {label, 0, ""},
                {command(j + " threads of vardel_convert, one process", threads, td),
                 command("vardel convert -o DIR -j " + j, cli, cd)},
                0.90, true, "threads' throughput ÷ processes'", rounds, false);
    }
  }

  // A tree of the set's files in one folder per source photo, linked (or
  // copied) beside the set, outside the tree of the sources.
  std::string make_tree(const std::vector<std::string> &files) {
    const char *tmp = getenv("TMPDIR");
    const fs::path root = fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") /
                          ("vardel-bench-tree-" + std::to_string(files.size()));
    std::error_code ec;
    for (const std::string &f : files) {
      const std::string stem = fs::path(f).stem().string();
      const fs::path dir = root / stem.substr(0, stem.rfind('_'));
      fs::create_directories(dir, ec);
      const fs::path dst = dir / fs::path(f).filename();
      if (fs::exists(dst, ec)) continue;
      fs::create_hard_link(f, dst, ec);
      if (ec) fs::copy_file(f, dst, ec);
      if (ec) return "";
    }
    return root.string();
  }

  // vardel.dask.convert_tree on a LocalCluster of N single-threaded worker
  // processes against `vardel convert -r` with N workers, on the same tree.
  void cluster_rows(const std::vector<std::string> &files, const std::string &label, int rounds) {
    const std::string script = std::string(VARDEL_BENCH_SOURCE_DIR) + "/bench/dask_tree.py";
    const std::string bindings = std::string(VARDEL_BENCH_SOURCE_DIR) + "/bindings/python";
    if (o.cli.empty()) {
      report.scale_notes.push_back("the cluster rows: no --cli, so no tool to compare with");
      return;
    }
    if (run_command({o.python, "-c", "import distributed"}).ok == false) {
      report.scale_notes.push_back("the cluster rows: " + o.python +
                                   " cannot import distributed (Debian's python3-distributed)");
      return;
    }
    const std::string tree = make_tree(files);
    if (tree.empty()) {
      report.scale_notes.push_back("the cluster rows: the tree could not be made");
      return;
    }
    const int n = o.smoke ? 2 : 4;
    const std::string j = std::to_string(n);
    const std::string dd = out_dir("s-dask"), cd = out_dir("s-tree-cli"), rep = out("s-dask.txt");
    const size_t count = files.size();
    Side dask{"vardel.dask.convert_tree, LocalCluster of " + j + " workers × 1 thread",
              [=] {
                std::error_code ec;
                fs::remove(rep, ec);
                Sample s =
                    run_command({"env", "PYTHONPATH=" + bindings, "VARDEL_LIBRARY=" + o.library,
                                 o.python, script, tree, dd, j, "jpg", "90", rep});
                std::ifstream f(rep);
                double secs = 0, cpu = 0, peak = 0;
                size_t converted = 0;
                if (!(f >> secs >> cpu >> peak >> converted) || converted != count) s.ok = false;
                s.wall_ms = secs * 1e3;
                s.cpu_ms = cpu * 1e3;
                s.peak_mb = peak;
                return s;
              },
              [dd] { clear(dd); }};
    const Args cli = tool_convert(cd, "jpg", j, {}, tree);
    scale_row("JPEG q90", {label + ", as a tree (a folder per source photo)", 0, tree},
              {dask, command("vardel convert -r SRC -o DST -j " + j, cli, cd)}, 0.95, true,
              "cluster's throughput ÷ the tool's", rounds, false);
  }

  // The memory rows on the corpus's photo (else the generated one), the
  // threads and the cluster on the real-size photos (else the generated ones).
  void rows() {
    const int r = o.smoke ? 1 : o.rounds;
    memory_rows(has_corpus_photo() ? corpus_photo("corpus, grid of 512x512 tiles") : in.photo, r);
    const bool real = !in.real_files.empty();
    const std::vector<std::string> &files = real ? in.real_files : in.dir_files;
    const std::string label = real ? in.real_label : in.dir_label;
    threads_rows(files, label, at_most(o.rounds, 5));
    cluster_rows(files, label, at_most(o.rounds, 3));
  }
};

}  // namespace

void scale_section(Runner &run) { ScaleCases{run}.rows(); }

}  // namespace bench
