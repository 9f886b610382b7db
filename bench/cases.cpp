// cases.cpp: the jobs, each a set of sides that take turns, section by
// section; the inputs are made in inputs.cpp and reported by tables.cpp.
#include "cases.h"

#include <libheif/heif.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "compare.h"
#include "inputs.h"
#include "limit.h"
#include "tables.h"
#include "vardel.h"

namespace bench {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

void clear(const std::string &path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    for (const auto &e : fs::directory_iterator(path, ec)) fs::remove_all(e.path(), ec);
  } else {
    fs::remove(path, ec);
  }
}

Side forked(const std::string &name, const std::string &out, Job job) {
  return {name, [job] { return run_forked(job); }, [out] { clear(out); }};
}

Side library(const std::string &job, const Args &args, const std::string &out) {
  return forked("vardel", out, [job, args](Stages &) { return call_export(job, args); });
}

Side command(const std::string &name, const Args &argv, const std::string &out) {
  return {name, [argv] { return run_command(argv); }, [out] { clear(out); }};
}

bool on_path(const std::string &tool) {
  if (tool.find('/') != std::string::npos) return access(tool.c_str(), X_OK) == 0;
  const char *path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + tool;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// ImageMagick as Debian installs it, ahead of any wrapper of the same name.
std::string magick(const std::string &tool) {
  const std::string debian = "/usr/bin/" + tool;
  return access(debian.c_str(), X_OK) == 0 ? debian : tool;
}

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

struct Runner {
  const Options &o;
  const Inputs &in;
  Report &report;

  std::string out(const std::string &name) const { return o.work + "/out/" + name; }
  std::string out_dir(const std::string &name) const {
    fs::create_directories(out(name));
    return out(name);
  }
  int rounds_for(double mp) const {
    if (o.smoke) return 1;
    if (mp > 100) return std::max(1, std::min(o.rounds, 2));
    if (mp > 30) return std::max(1, std::min(o.rounds, 3));
    return o.rounds;
  }

  // Runs one row.  A warm-up round, not counted, goes first unless 'warm' is
  // off, the run is a smoke run, or the input is large (its first run finds
  // the page cache as warm as any later one).
  void add(std::vector<Row> *rows, const std::string &job, const Sized &input,
           const std::vector<Side> &sides, int rounds, bool warm = true) {
    if (!o.only.empty() && ("," + o.only + ",").find("," + job + ",") == std::string::npos) return;
    fprintf(stderr, "vardel_bench: %-12s %-34s %d round%s\n", job.c_str(), input.label.c_str(),
            rounds, rounds == 1 ? "" : "s");
    const time_t started = time(nullptr);
    Row row{job, input.label, "", input.mp, compare(sides, rounds, warm && !o.smoke && input.mp < 30), "", 0, false, ""};
    fprintf(stderr, "vardel_bench: %-12s took %.0f s\n", "", difftime(time(nullptr), started));
    // A vardel or limit side that fails is a broken harness or a broken
    // build; the tools may fail on their own.
    for (const std::string side :
         {"vardel", "vardel_convert", "keep=ALL", "keep=0", "limit", "before", "after"}) {
      const int i = row.o.find(side);
      if (i >= 0 && !row.o.all_ok(i)) {
        fprintf(stderr, "vardel_bench: %s failed on %s (%s)\n", side.c_str(), job.c_str(),
                input.label.c_str());
        if (rows != &report.corpus || side != "vardel") report.harness_ok = false;
      }
    }
    rows->push_back(std::move(row));
  }

  // to_jpg, to_png, to_bmp against the limit.
  void convert(std::vector<Row> *rows, Format f, const Sized &input, int rounds) {
    const char *job = f == Format::jpeg ? "to_jpg" : f == Format::png ? "to_png" : "to_bmp";
    const char *ext = f == Format::jpeg ? ".jpg" : f == Format::png ? ".png" : ".bmp";
    const std::string src = input.path, lib = out(std::string("vardel") + ext),
                      lim = out(std::string("limit") + ext);
    Args args{src, lib};
    if (f == Format::jpeg) args.push_back("90");
    add(rows, job, input,
        {library(job, args, lib), forked("limit", lim, [=](Stages &st) {
           return limit_convert(f, src.c_str(), lim.c_str(), 90, st);
         })},
        rounds);
  }

  // One change of the design, before and after, on the limit: the writer
  // without and with the BufferedSink, libheif's default decoding threads
  // against the CPUs.
  void change(const std::string &name, Format f, const Sized &input, int rounds) {
    const char *job = f == Format::jpeg ? "to_jpg" : "to_bmp";
    const std::string src = input.path, a = out(std::string("after.") + job),
                      b = out(std::string("before.") + job);
    const bool sink = name == "BufferedSink";
    auto side = [&](const char *label, const std::string &path, bool after) {
      return forked(label, path, [=](Stages &st) {
        if (!sink && !after) setenv("VARDEL_DECODING_THREADS", "0", 1);  // the child's own
        return limit_convert(f, src.c_str(), path.c_str(), 90, st, !sink || after);
      });
    };
    const size_t before = report.changes.size();
    add(&report.changes, job, input, {side("before", b, false), side("after", a, true)}, rounds);
    if (report.changes.size() > before)
      report.changes.back().change = sink ? "64 KiB BufferedSink (before: unbuffered)"
                                          : "decoding threads = CPUs (before: libheif's default)";
  }

  void thumbnail(std::vector<Row> *rows, const Sized &input, int rounds) {
    const std::string src = input.path, lib = out("vardel-thumb.png"), lim = out("limit-thumb.png");
    add(rows, "thumbnail", input,
        {library("thumbnail", {src, lib}, lib),
         forked(
             "limit", lim,
             [=](Stages &st) { return limit_thumbnail(src.c_str(), lim.c_str(), st); })},
        rounds);
  }

  void report_job(std::vector<Row> *rows, const std::string &job, const Sized &input, int rounds) {
    const std::string src = input.path;
    const bool info = job == "info";
    add(rows, job, input,
        {library(job, {src}, ""), forked("limit", "",
                                         [=](Stages &st) {
                                           return info ? limit_info(src.c_str(), st)
                                                       : limit_exif(src.c_str(), st);
                                         })},
        rounds);
  }

  void from_image(int rounds) {
    const std::string src = in.jpeg, lib = out("vardel.heic"), lim = out("limit.heic");
    add(&report.limit, "from_image", {in.photo.label + " JPEG, q85", in.photo.mp, src},
        {library("from_image", {src, lib, "85"}, lib),
         forked("limit", lim,
                [=](Stages &st) {
                  return limit_from_image(src.c_str(), lim.c_str(), 85, st);
                })},
        rounds);
  }

  void batch(int rounds) {  // 40 conversions a run: no warm-up
    const std::string src = in.dir, lib = out_dir("vardel-batch"), lim = out_dir("limit-batch");
    const std::string expected = std::to_string(in.dir_files.size());
    add(&report.limit, "batch", {in.dir_label + ", JPEG q90", in.photo.mp, src},
        {library("batch", {src, lib, "0", "90", expected}, lib),
         forked(
             "limit", lim,
             [=](Stages &st) { return limit_batch(src.c_str(), lim.c_str(), 90, st); })},
        rounds, false);
  }

  // --- against the limit, at 12 MP -------------------------------------------
  void limit_section() {
    const int r = rounds_for(in.photo.mp);
    convert(&report.limit, Format::jpeg, in.photo, r);
    convert(&report.limit, Format::png, in.photo, r);
    convert(&report.limit, Format::bmp, in.photo, r);
    thumbnail(&report.limit, in.photo, r);
    thumbnail(&report.limit, in.photo_thumb, r);
    from_image(o.smoke ? 1 : std::max(1, std::min(r, 5)));
    report_job(&report.limit, "info", in.photo, o.smoke ? 1 : r * 3);
    report_job(&report.limit, "exif", in.photo, o.smoke ? 1 : r * 3);
    batch(o.smoke ? 1 : std::max(1, std::min(r, 3)));
  }

  // --- the changes, each before and after ----------------------------------
  void changes_section() {
    std::vector<Sized> photos;
    if (!in.corpus.empty() && fs::path(in.corpus.front()).filename() == o.photo)
      photos.push_back({fs::path(in.corpus.front()).filename().string() + " (corpus)", 12.2,
                        in.corpus.front()});
    photos.push_back(in.photo);
    for (const Sized &p : photos)
      for (const char *name : {"BufferedSink", "threads"})
        for (const Format f : {Format::jpeg, Format::bmp}) change(name, f, p, rounds_for(p.mp));
  }

  // --- the size ladder -------------------------------------------------------
  void sizes_section() {
    for (const Sized &s : in.sizes) {
      if (s.path == in.photo.path) continue;  // measured in the limit section
      const int r = rounds_for(s.mp);
      // JPEG climbs the whole ladder; BMP and PNG (stb's PNG writer needs
      // about a minute for 200 MP) stop at 48 MP, where their growth shows.
      convert(&report.sizes, Format::jpeg, s, r);
      if (s.mp > 100) continue;
      convert(&report.sizes, Format::bmp, s, r);
      convert(&report.sizes, Format::png, s, r);
    }
  }

  // --- the corpus ------------------------------------------------------------
  void corpus_section() {
    for (const std::string &file : in.corpus) {
      int w = 0, h = 0;
      heif_context *ctx = heif_context_alloc();
      heif_image_handle *handle = nullptr;
      if (heif_context_read_from_file(ctx, file.c_str(), nullptr).code == heif_error_Ok &&
          heif_context_get_primary_image_handle(ctx, &handle).code == heif_error_Ok) {
        w = heif_image_handle_get_width(handle);
        h = heif_image_handle_get_height(handle);
      }
      heif_image_handle_release(handle);
      heif_context_free(ctx);
      if (w <= 0 || h <= 0) {
        fprintf(stderr, "vardel_bench: libheif cannot read %s; left out\n", file.c_str());
        continue;
      }
      const Sized s{
          fs::path(file).filename().string() + " " + std::to_string(w) + "x" + std::to_string(h),
          megapixels(w, h), file};
      // The PNG writer is measured enough on the generated photos.
      const int r = o.smoke ? 1 : std::max(1, std::min(o.rounds, 3));
      convert(&report.corpus, Format::jpeg, s, r);
      thumbnail(&report.corpus, s, r);
      report_job(&report.corpus, "info", s, r * 2);
      report_job(&report.corpus, "exif", s, r * 2);
    }
  }

  // --- against the peers -----------------------------------------------------
  Side host(const std::string &job, const Args &args, const std::string &out_path) const {
    Args argv{o.self, "--once", job};
    argv.insert(argv.end(), args.begin(), args.end());
    return command("vardel", argv, out_path);
  }

  void peer_row(const std::string &job, const Sized &input, std::vector<Side> sides, int rounds,
                bool warm = true) {
    std::vector<Side> present{sides.front()};
    for (size_t i = 1; i < sides.size(); ++i) {
      const std::string tool = sides[i].name.substr(0, sides[i].name.find(' '));
      if (on_path(tool == "convert" || tool == "mogrify" ? magick(tool) : tool))
        present.push_back(sides[i]);
    }
    if (present.size() > 1) add(&report.peers, job, input, present, rounds, warm);
  }

  void peers_for(const Sized &photo, bool with_writes) {
    const std::string src = photo.path;
    const int r = o.smoke ? 1 : std::max(1, std::min(o.rounds, 3));
    const std::string im = magick("convert");
    auto o_ = [&](const std::string &n) { return out(n); };
    peer_row("to_jpg", photo,
             {host("to_jpg", {src, o_("p-vardel.jpg"), "90"}, o_("p-vardel.jpg")),
              command("heif-convert -q 90", {"heif-convert", "-q", "90", src, o_("p-hc.jpg")},
                      o_("p-hc.jpg")),
              command("convert -quality 90", {im, src, "-quality", "90", o_("p-im.jpg")},
                      o_("p-im.jpg")),
              command("vips copy [Q=90]", {"vips", "copy", src, o_("p-vips.jpg") + "[Q=90]"},
                      o_("p-vips.jpg"))},
             r);
    peer_row("to_png", photo,
             {host("to_png", {src, o_("p-vardel.png")}, o_("p-vardel.png")),
              command("heif-convert", {"heif-convert", src, o_("p-hc.png")}, o_("p-hc.png")),
              command("convert", {im, src, o_("p-im.png")}, o_("p-im.png")),
              command("vips copy", {"vips", "copy", src, o_("p-vips.png")}, o_("p-vips.png"))},
             r);
    if (!with_writes) return;
    peer_row("to_bmp", photo,
             {host("to_bmp", {src, o_("p-vardel.bmp")}, o_("p-vardel.bmp")),
              command("convert", {im, src, o_("p-im.bmp")}, o_("p-im.bmp"))},
             r);
  }

  void thumbnail_peers(const Sized &photo, int r) {
    const std::string src = photo.path, im = magick("convert");
    auto o_ = [&](const std::string &n) { return out(n); };
    peer_row(
        "thumbnail", photo,
        {host("thumbnail", {src, o_("t-vardel.png")}, o_("t-vardel.png")),
         command("heif-thumbnailer -s 320", {"heif-thumbnailer", "-s", "320", src, o_("t-ht.png")},
                 o_("t-ht.png")),
         command("vipsthumbnail -s 320",
                 {"vipsthumbnail", src, "-s", "320", "-o", o_("t-vips.png")}, o_("t-vips.png")),
         command("convert -thumbnail 320x320", {im, src, "-thumbnail", "320x320", o_("t-im.png")},
                 o_("t-im.png"))},
        r);
  }

  void report_peers(const Sized &photo, int r) {
    const std::string src = photo.path;
    peer_row("info", photo,
             {host("info", {src}, ""), command("heif-info", {"heif-info", src}, ""),
              command("vipsheader", {"vipsheader", src}, ""),
              command("exiftool", {"exiftool", src}, "")},
             r);
    peer_row(
        "exif", photo,
        {host("exif", {src}, ""),
         command("exiftool (the same fields)",
                 {"exiftool", "-Make", "-Model", "-Orientation", "-Software", "-DateTimeOriginal",
                  "-ExposureTime", "-FNumber", "-ISO", "-FocalLength", src},
                 ""),
         command("vipsheader -f exif-data", {"vipsheader", "-f", "exif-data", src}, "")},
        r);
  }

  void peers_section() {
    const int r = o.smoke ? 1 : std::max(1, std::min(o.rounds, 3));
    const std::string im = magick("convert");
    peers_for(in.photo, true);
    thumbnail_peers(in.photo, r);
    thumbnail_peers(in.photo_thumb, r);
    const std::string jpg = in.jpeg, heic_out = out("f-vardel.heic");
    const Sized jpeg{in.photo.label + " JPEG, q85", in.photo.mp, jpg};
    peer_row("from_image", jpeg,
             {host("from_image", {jpg, heic_out, "85"}, heic_out),
              command("heif-enc -q 85 -t 160",
                      {"heif-enc", "-q", "85", "-t", "160", jpg, "-o", out("f-he.heic")},
                      out("f-he.heic")),
              command("convert -quality 85", {im, jpg, "-quality", "85", out("f-im.heic")},
                      out("f-im.heic")),
              command("vips copy [Q=85]", {"vips", "copy", jpg, out("f-vips.heic") + "[Q=85]"},
                      out("f-vips.heic"))},
             r, false);
    report_peers(in.photo, o.smoke ? 1 : r * 2);
    const std::string lib = out_dir("b-vardel"), hc = out_dir("b-hc"), mog = out_dir("b-mogrify");
    peer_row("batch", {in.dir_label + ", JPEG q90", in.photo.mp, in.dir},
             {host("batch", {in.dir, lib, "0", "90", std::to_string(in.dir_files.size())}, lib),
              command("heif-convert -q 90, one by one",
                      {"sh", "-c",
                       "for f in \"$1\"/*; do heif-convert -q 90 \"$f\" \"$2/$(basename "
                       "\"${f%.*}\").jpg\" || exit 1; "
                       "done",
                       "_", in.dir, hc},
                      hc),
              command("mogrify -format jpg -quality 90",
                      {"sh", "-c", "exec \"$0\" -path \"$2\" -format jpg -quality 90 \"$1\"/*",
                       magick("mogrify"), in.dir, mog},
                      mog)},
             o.smoke ? 1 : std::max(1, std::min(r, 2)), false);
    if (!in.corpus.empty() && fs::path(in.corpus.front()).filename() == o.photo) {
      const Sized pug{o.photo + " (corpus)", 12.2, in.corpus.front()};
      peers_for(pug, false);
      thumbnail_peers(pug, r);
      report_peers(pug, o.smoke ? 1 : r * 2);
    }
  }

  // --- the photo calls: vardel_convert against the programs ----------------
  // One row: vardel_convert first, then the others; 'ref' is the program
  // the wall target is read against ('wall_target' times its wall time),
  // and heif-convert's peak the memory target.
  void photo_row(const std::string &job, const Sized &input, std::vector<Side> sides,
                 const std::string &ref, double wall_target, int rounds) {
    std::vector<Side> present{sides.front()};
    present.front().name = "vardel_convert";
    for (size_t i = 1; i < sides.size(); ++i) {
      const std::string tool = sides[i].name.substr(0, sides[i].name.find(' '));
      if (tool.rfind("vardel", 0) == 0 || on_path(tool)) present.push_back(sides[i]);
    }
    const size_t before = report.photo.size();
    add(&report.photo, job, input, present, rounds);
    if (report.photo.size() > before) {
      report.photo.back().ref = ref;
      report.photo.back().wall_target = wall_target;
    }
  }

  static std::string fmt_code(const char *ext) {
    return std::to_string(strcmp(ext, "jpg") == 0 ? VARDEL_FORMAT_JPEG : VARDEL_FORMAT_PNG);
  }

  void photo_jpeg(const Sized &input, int r) {
    const std::string src = input.path;
    auto o_ = [&](const std::string &n) { return out(n); };
    photo_row("JPEG q90", input,
              {host("convert", {src, o_("c-vardel.jpg"), fmt_code("jpg"), "90", "7", "0"},
                    o_("c-vardel.jpg")),
               command("heif-convert -q 90", {"heif-convert", "-q", "90", src, o_("c-hc.jpg")},
                       o_("c-hc.jpg")),
               command("vips copy [Q=90]", {"vips", "copy", src, o_("c-vips.jpg") + "[Q=90]"},
                       o_("c-vips.jpg")),
               [&] {
                 Side s = host("to_jpg", {src, o_("c-stb.jpg"), "90"}, o_("c-stb.jpg"));
                 s.name = "vardel_to_jpg (stb)";
                 return s;
               }()},
              "heif-convert -q 90", 1.00, r);
  }

  void photo_png(const Sized &input, int r) {
    const std::string src = input.path;
    auto o_ = [&](const std::string &n) { return out(n); };
    photo_row("PNG 8-bit", input,
              {host("convert", {src, o_("c-vardel.png"), fmt_code("png"), "0", "7", "8"},
                    o_("c-vardel.png")),
               command("vips copy", {"vips", "copy", src, o_("c-vips.png")}, o_("c-vips.png")),
               command("heif-convert", {"heif-convert", src, o_("c-hc.png")}, o_("c-hc.png"))},
              "vips copy", 0.90, r);
  }

  void photo_section() {
    const int r = o.smoke ? 1 : std::max(1, std::min(o.rounds, 3));
    auto o_ = [&](const std::string &n) { return out(n); };
    std::vector<Sized> photos;
    if (!in.corpus.empty() && fs::path(in.corpus.front()).filename() == o.photo)
      photos.push_back({o.photo + " (corpus, grid of 512x512 tiles)", 12.2, in.corpus.front()});
    for (const Sized &s : in.sizes) photos.push_back(s);
    for (const Sized &p : photos) {
      const int rounds = std::min(r, rounds_for(p.mp));
      photo_jpeg(p, rounds);
      photo_png(p, rounds);
    }
    // 16 bits from a 10-bit source; heif-convert writes 16-bit PNG of it too.
    const std::string deep = in.deep.path;
    photo_row("PNG 16-bit", in.deep,
              {host("convert", {deep, o_("d-vardel.png"), fmt_code("png"), "0", "7", "0"},
                    o_("d-vardel.png")),
               command("heif-convert", {"heif-convert", deep, o_("d-hc.png")}, o_("d-hc.png")),
               [&] {
                 Side s = host("convert", {deep, o_("d-vardel8.png"), fmt_code("png"), "0", "7", "8"},
                               o_("d-vardel8.png"));
                 s.name = "vardel_convert depth 8";
                 return s;
               }()},
              "heif-convert", 1.00, r);
    // What keeping EXIF, XMP and the profile costs: the same call with and
    // without, in forked children (the start of a process weighs on neither).
    for (const char *ext : {"jpg", "png"}) {
      const std::string src = in.tagged.path, all = out(std::string("m-all.") + ext),
                        none = out(std::string("m-none.") + ext);
      const std::string code = fmt_code(ext);
      auto side = [&](const char *name, const std::string &path, const char *keep) {
        const Args a{src, path, code, "90", keep, "8"};
        return forked(name, path, [a](Stages &) { return call_export("convert", a); });
      };
      add(&report.meta, strcmp(ext, "jpg") == 0 ? "JPEG q90" : "PNG 8-bit", in.tagged,
          {side("keep=ALL", all, "7"), side("keep=0", none, "0")}, o.smoke ? 1 : 2 * o.rounds + 1);
    }
  }

  // --- the tool's multi-file mode ---------------------------------------------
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
      if (!o.cli.empty()) {
        // The tool's workers keep libheif's default decoding threads: one
        // conversion per CPU already keeps every CPU busy.
        Args argv{"env", "VARDEL_DECODING_THREADS=0", o.cli, "convert", "-o", cli, "--format", fmt,
                  "--quality", "90",      "-j", j,   "--overwrite", "--quiet"};
        argv.insert(argv.end(), files.begin(), files.end());
        sides.push_back(command("vardel convert -j " + j, argv, cli));
      }
      const std::string q = fmt == "jpg" ? "-q 90 " : "";
      sides.push_back(
          command("xargs -P " + j + " heif-convert",
                  {"xargs", "-a", list, "-d", "\\n", "-P", j, "-I", "{}", "sh", "-c",
                   "exec heif-convert " + q + "\"$1\" \"$2/$(basename \"${1%.*}\")." + fmt + "\"",
                   "_", "{}", xa},
                  xa));
      if (!dir.empty()) {
        sides.push_back(host(
            "batch",
            {dir, seq, std::to_string(fmt == "png" ? VARDEL_BATCH_PNG : VARDEL_BATCH_JPEG), "90",
             std::to_string(files.size())},
            seq));
        sides.back().name = "vardel_batch (one process, sequential)";
      }
      add(&report.multi, fmt == "jpg" ? "JPEG q90" : "PNG", {label, in.photo.mp, dir}, sides,
          o.smoke ? 1 : std::max(1, std::min(o.rounds, 3)), false);
    }
  }

  // At the usable CPUs, then at 8 and at 2 processes; the sequential
  // vardel_batch does not depend on -j and runs with the first only.
  void multi_section() {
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

  // --- scale: the memory form, threads in one process, a cluster -------------
  void scale_row(const std::string &job, const Sized &input, std::vector<Side> sides,
                 const std::string &ref, double target, bool throughput, const std::string &note,
                 int rounds, bool warm) {
    const size_t before = report.scale.size();
    add(&report.scale, job, input, sides, rounds, warm);
    if (report.scale.size() > before) {
      Row &r = report.scale.back();
      r.ref = ref;
      r.wall_target = target;
      r.throughput = throughput;
      r.note = note;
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
      const std::string dst = (shm / (format == VARDEL_FORMAT_JPEG ? "out.jpg" : "out.png")).string();
      auto path_side = forked("vardel_convert (path to path)", dst, [=](Stages &) {
        vardel_convert_options opt;
        vardel_convert_options_init(&opt);
        opt.format = format;
        opt.quality = 90;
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
                vardel_convert_options opt;
                vardel_convert_options_init(&opt);
                opt.format = format;
                opt.quality = 90;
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
                "vardel_convert (path to path)", 1.00, false, "memory form ÷ path form, wall",
                rounds, true);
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
      Args threads{"env", "VARDEL_DECODING_THREADS=0", o.self, "--once", "threads", td,
                   std::to_string(code), "90", j};
      threads.insert(threads.end(), files.begin(), files.end());
      Args cli{"env", "VARDEL_DECODING_THREADS=0", o.cli, "convert", "-o", cd, "--format", fmt,
               "--quality", "90", "-j", j, "--overwrite", "--quiet"};
      cli.insert(cli.end(), files.begin(), files.end());
      scale_row(fmt == "jpg" ? "JPEG q90" : "PNG 8-bit", {label, 0, ""},
                {command(j + " threads of vardel_convert, one process", threads, td),
                 command("vardel convert -o DIR -j " + j, cli, cd)},
                "vardel convert -o DIR -j " + j, 0.90, true,
                "threads' throughput ÷ processes'", rounds, false);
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
    const std::string dd = out_dir("s-dask"), cd = out_dir("s-tree-cli"),
                      rep = out("s-dask.txt");
    const size_t count = files.size();
    Side dask{"vardel.dask.convert_tree, LocalCluster of " + j + " workers × 1 thread",
              [=] {
                std::error_code ec;
                fs::remove(rep, ec);
                Sample s = run_command({"env", "PYTHONPATH=" + bindings, "VARDEL_LIBRARY=" + o.library,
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
    Args cli{"env", "VARDEL_DECODING_THREADS=0", o.cli, "convert", "-r", tree, "-o", cd, "--format",
             "jpg", "--quality", "90", "-j", j, "--overwrite", "--quiet"};
    scale_row("JPEG q90", {label + ", as a tree (a folder per source photo)", 0, tree},
              {dask, command("vardel convert -r SRC -o DST -j " + j, cli, cd)},
              "vardel convert -r SRC -o DST -j " + j, 0.85, true,
              "cluster's throughput ÷ the tool's", rounds, false);
  }

  void scale_section() {
    const int r = o.smoke ? 1 : o.rounds;
    if (!in.corpus.empty() && fs::path(in.corpus.front()).filename() == o.photo)
      memory_rows({o.photo + " (corpus, grid of 512x512 tiles)", 12.2, in.corpus.front()}, r);
    else
      memory_rows(in.photo, r);
    const bool real = !in.real_files.empty();
    const std::vector<std::string> &files = real ? in.real_files : in.dir_files;
    const std::string label = real ? in.real_label : in.dir_label;
    const int batch_rounds = o.smoke ? 1 : std::max(1, std::min(o.rounds, 5));
    threads_rows(files, label, batch_rounds);
    cluster_rows(files, label, o.smoke ? 1 : std::max(1, std::min(o.rounds, 3)));
  }
};

bool wanted(const Options &o, const std::string &section) {
  if (o.sections.empty() && section == "scale") return true;
  if (o.sections.empty()) return (section != "peers" && section != "photo") || o.peers;
  return ("," + o.sections + ",").find("," + section + ",") != std::string::npos;
}

}  // namespace

bool call_export(const std::string &job, const Args &a) {
  auto s = [&](size_t i) { return i < a.size() ? a[i].c_str() : ""; };
  auto n = [&](size_t i) { return i < a.size() ? atoi(a[i].c_str()) : 0; };
  if (job == "to_jpg") return vardel_to_jpg(s(0), s(1), n(2)) == 1;
  if (job == "to_png") return vardel_to_png(s(0), s(1)) == 1;
  if (job == "to_bmp") return vardel_to_bmp(s(0), s(1)) == 1;
  if (job == "thumbnail") return vardel_thumbnail(s(0), s(1)) == 1;
  if (job == "from_image") return vardel_from_image(s(0), s(1), n(2)) == 1;
  if (job == "info") return vardel_info(s(0)) != nullptr;
  if (job == "exif") return vardel_exif(s(0)) != nullptr;
  if (job == "convert") {  // IN OUT FORMAT QUALITY KEEP DEPTH
    vardel_convert_options opt;
    vardel_convert_options_init(&opt);
    opt.format = n(2);
    opt.quality = n(3);
    opt.keep = static_cast<unsigned>(n(4));
    opt.depth = n(5);
    return vardel_convert(s(0), s(1), &opt) == 1;
  }
  if (job == "threads") {  // OUT_DIR FORMAT QUALITY N FILE...: N threads share the files
    const std::string dir = s(0);
    const int format = n(1), quality = n(2), threads = std::max(1, n(3));
    const char *ext = format == VARDEL_FORMAT_PNG ? ".png" : format == VARDEL_FORMAT_BMP ? ".bmp" : ".jpg";
    std::atomic<size_t> next{4};
    std::atomic<bool> ok{true};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        vardel_convert_options opt;
        vardel_convert_options_init(&opt);
        opt.format = format;
        opt.quality = quality;
        for (size_t i; (i = next++) < a.size();) {
          const std::string dst = dir + "/" + fs::path(a[i]).stem().string() + ext;
          if (vardel_convert(a[i].c_str(), dst.c_str(), &opt) != 1) ok = false;
        }
      });
    for (std::thread &t : pool) t.join();
    return ok && a.size() > 4;
  }
  if (job == "batch") {
    const int converted = vardel_batch(s(0), s(1), n(2), n(3));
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
  fs::create_directories(o.work + "/out");
  // The forked runs start from a libheif that is set up already, as in a
  // host that has made a call before.
  heif_init(nullptr);
  Report report;
  Runner run{o, in, report};

  printf("## Run\n\n");
  print_machine(o, "start");
  if (wanted(o, "limit")) run.limit_section();
  if (wanted(o, "changes")) run.changes_section();
  if (wanted(o, "sizes")) run.sizes_section();
  if (wanted(o, "corpus")) run.corpus_section();
  if (wanted(o, "peers")) run.peers_section();
  if (wanted(o, "photo")) run.photo_section();
  if (wanted(o, "multi")) run.multi_section();
  if (wanted(o, "scale")) run.scale_section();
  print_machine(o, "end");
  printf("\n");

  print_report(report);
  return report.harness_ok;
}

}  // namespace bench