// cases.cpp: the jobs, each a set of sides that take turns, and the tables
// that report them.
#include "cases.h"

#include <libheif/heif.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "compare.h"
#include "inputs.h"
#include "limit.h"
#include "vardel.h"

namespace bench {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Inputs.

struct Sized {
  std::string label;
  double mp;
  std::string path;
};

struct Inputs {
  Sized photo;        // the 12 MP photo, with EXIF, no thumbnail
  Sized photo_thumb;  // the same scene with an embedded thumbnail
  std::string jpeg;   // 12 MP JPEG with EXIF, for from_image
  std::string dir;    // the photo directory
  std::vector<std::string> dir_files;
  std::string dir_label;
  std::vector<Sized> sizes;  // the size ladder, smallest first, the photo among them
  std::vector<std::string> corpus;
};

double megapixels(int w, int h) { return w * static_cast<double>(h) / 1e6; }

std::string size_label(int w, int h) {
  char buf[64];
  const double mp = megapixels(w, h);
  if (mp < 0.5)
    snprintf(buf, sizeof buf, "%dx%d", w, h);
  else if (mp < 1.5)
    snprintf(buf, sizeof buf, "%dx%d (1 MP)", w, h);
  else
    snprintf(buf, sizeof buf, "%dx%d (%.1f MP)", w, h, mp);
  return buf;
}

std::vector<std::string> corpus_files(const std::string &dir) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(dir, ec)) {
    const std::string ext = e.path().extension().string();
    if (e.is_regular_file() && (ext == ".heic" || ext == ".heif"))
      files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end(), [](const std::string &a, const std::string &b) {
    const bool pa = fs::path(a).filename() == "pug.heic", pb = fs::path(b).filename() == "pug.heic";
    return pa != pb ? pa : a < b;
  });
  return files;
}

// Every input is made once and kept in the work directory; a forked child
// makes them, so that the encoder's memory never weighs on later runs.
bool make_inputs(const Options &o, Inputs *in) {
  const std::string d = o.work + "/in";
  fs::create_directories(d);
  struct Dim {
    int w, h;
  };
  const Dim photo = o.smoke ? Dim{640, 480} : Dim{4032, 3024};
  const std::vector<Dim> ladder =
      o.smoke ? std::vector<Dim>{{64, 48}, photo}
              : std::vector<Dim>{{1152, 864}, photo, {8064, 6048}, {16320, 12240}};
  const Dim dir_photo = o.smoke ? Dim{320, 240} : Dim{2048, 1536};
  const int dir_count = o.smoke ? 4 : 40;

  auto heic_name = [&](Dim s, int seed, bool thumb) {
    return d + "/photo_" + std::to_string(s.w) + "x" + std::to_string(s.h) + "_s" +
           std::to_string(seed) + (thumb ? "_thumb" : "") + ".heic";
  };
  in->photo = {size_label(photo.w, photo.h), megapixels(photo.w, photo.h),
               heic_name(photo, 1, false)};
  in->photo_thumb = {size_label(photo.w, photo.h) + ", embedded thumbnail",
                     megapixels(photo.w, photo.h), heic_name(photo, 1, true)};
  in->jpeg = d + "/photo_" + std::to_string(photo.w) + "x" + std::to_string(photo.h) + ".jpg";
  for (const Dim &s : ladder)
    in->sizes.push_back({size_label(s.w, s.h), megapixels(s.w, s.h), heic_name(s, 1, false)});
  in->dir = d + "/photos_" + std::to_string(dir_count) + "_" + std::to_string(dir_photo.w) + "x" +
            std::to_string(dir_photo.h);
  in->dir_label = std::to_string(dir_count) + " photos of " + size_label(dir_photo.w, dir_photo.h);
  for (int i = 0; i < dir_count; ++i) {
    char name[32];
    snprintf(name, sizeof name, "/IMG_%04d.heic", i + 1);
    in->dir_files.push_back(in->dir + name);
  }
  if (!o.corpus.empty()) in->corpus = corpus_files(o.corpus);

  fprintf(stderr, "vardel_bench: making the inputs in %s (kept for later runs)\n", d.c_str());
  const Sample made = run_forked([&](Stages &) {
    bool ok = make_photo_heic(in->photo_thumb.path, {photo.w, photo.h, 1, true, true}) &&
              make_photo_jpeg(in->jpeg, photo.w, photo.h, 1);
    for (const Dim &s : ladder)
      ok = ok && make_photo_heic(heic_name(s, 1, false), {s.w, s.h, 1, false, true});
    fs::create_directories(in->dir);
    for (int i = 0; i < dir_count && ok; ++i)
      ok = make_photo_heic(in->dir_files[i], {dir_photo.w, dir_photo.h, 100 + i, false, true});
    return ok;
  });
  return made.ok;
}

// ---------------------------------------------------------------------------
// Sides.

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

// ---------------------------------------------------------------------------
// Rows.

struct Row {
  std::string job, input;
  double mp = 0;
  Outcome o;
};

struct Report {
  std::vector<Row> limit;   // sides: vardel, limit[, limit -O2]
  std::vector<Row> stb;     // sides: -O3, -O2 (the writers alone)
  std::vector<Row> sizes;   // the same, along the size ladder
  std::vector<Row> corpus;  // the same, over the corpus files
  std::vector<Row> peers;   // sides: vardel (one call in a fresh process), then the tools
  std::vector<Row> multi;   // sides: vardel -j, xargs -P, vardel_batch
  int jobs = 0;
  bool harness_ok = true;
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
    Row row{job, input.label, input.mp, compare(sides, rounds, warm && !o.smoke && input.mp < 30)};
    fprintf(stderr, "vardel_bench: %-12s took %.0f s\n", "", difftime(time(nullptr), started));
    // A vardel or limit side that fails is a broken harness or a broken
    // build; the tools may fail on their own.
    for (const std::string side : {"vardel", "limit", "limit -O2"}) {
      const int i = row.o.find(side);
      if (i >= 0 && !row.o.all_ok(i)) {
        fprintf(stderr, "vardel_bench: %s failed on %s (%s)\n", side.c_str(), job.c_str(),
                input.label.c_str());
        if (rows != &report.corpus || side != "vardel") report.harness_ok = false;
      }
    }
    rows->push_back(std::move(row));
  }

  // to_jpg, to_png, to_bmp against the limit with the library's stb flags
  // and, when 'with_o2', against the limit with stb at -O2.
  void convert(std::vector<Row> *rows, Format f, const Sized &input, int rounds, bool with_o2) {
    const char *job = f == Format::jpeg ? "to_jpg" : f == Format::png ? "to_png" : "to_bmp";
    const char *ext = f == Format::jpeg ? ".jpg" : f == Format::png ? ".png" : ".bmp";
    const std::string src = input.path, lib = out(std::string("vardel") + ext),
                      lim = out(std::string("limit") + ext),
                      lim2 = out(std::string("limit-O2") + ext);
    Args args{src, lib};
    if (f == Format::jpeg) args.push_back("90");
    std::vector<Side> sides{library(job, args, lib), forked("limit", lim, [=](Stages &st) {
                              return limit_convert(stb_o3(), f, src.c_str(), lim.c_str(), 90, st);
                            })};
    if (with_o2)
      sides.push_back(forked("limit -O2", lim2, [=](Stages &st) {
        return limit_convert(stb_o2(), f, src.c_str(), lim2.c_str(), 90, st);
      }));
    add(rows, job, input, sides, rounds);
  }

  void thumbnail(std::vector<Row> *rows, const Sized &input, int rounds) {
    const std::string src = input.path, lib = out("vardel-thumb.png"), lim = out("limit-thumb.png");
    add(rows, "thumbnail", input,
        {library("thumbnail", {src, lib}, lib),
         forked(
             "limit", lim,
             [=](Stages &st) { return limit_thumbnail(stb_o3(), src.c_str(), lim.c_str(), st); })},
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
                  return limit_from_image(stb_o3(), src.c_str(), lim.c_str(), 85, st);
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
             [=](Stages &st) { return limit_batch(stb_o3(), src.c_str(), lim.c_str(), 90, st); })},
        rounds, false);
  }

  // --- against the limit, at 12 MP -------------------------------------------
  void limit_section() {
    const int r = rounds_for(in.photo.mp);
    convert(&report.limit, Format::jpeg, in.photo, r, true);
    convert(&report.limit, Format::png, in.photo, r, true);
    convert(&report.limit, Format::bmp, in.photo, r, true);
    thumbnail(&report.limit, in.photo, r);
    thumbnail(&report.limit, in.photo_thumb, r);
    from_image(o.smoke ? 1 : std::max(1, std::min(r, 5)));
    report_job(&report.limit, "info", in.photo, o.smoke ? 1 : r * 3);
    report_job(&report.limit, "exif", in.photo, o.smoke ? 1 : r * 3);
    batch(o.smoke ? 1 : std::max(1, std::min(r, 3)));
  }

  // --- stb's writers alone, -O3 against -O2 ---------------------------------
  void stb_section() {
    int w = 0, h = 0, c = 0;
    std::unique_ptr<unsigned char, decltype(&free)> px(
        decode_packed(in.photo.path.c_str(), &w, &h, &c), free);
    if (!px) {
      report.harness_ok = false;
      return;
    }
    const unsigned char *pixels = px.get();
    for (const Format f : {Format::jpeg, Format::png, Format::bmp}) {
      const char *name = f == Format::jpeg  ? "stbi_write_jpg q90"
                         : f == Format::png ? "stbi_write_png"
                                            : "stbi_write_bmp";
      const std::string o3 = out("stb-O3"), o2 = out("stb-O2");
      // The children share the parent's pixels; only the write is timed.
      auto side = [&](const char *label, const Stb &stb, const std::string &path) {
        return forked(label, path, [=, &stb](Stages &) {
          return write_packed(stb, f, path.c_str(), w, h, c, pixels);
        });
      };
      add(&report.stb, name, in.photo, {side("-O3", stb_o3(), o3), side("-O2", stb_o2(), o2)},
          o.smoke ? 1 : o.rounds);
    }
  }

  // --- the size ladder -------------------------------------------------------
  void sizes_section() {
    for (const Sized &s : in.sizes) {
      if (s.path == in.photo.path) continue;  // measured in the limit section
      const int r = rounds_for(s.mp);
      // JPEG climbs the whole ladder; BMP and PNG (stb's PNG writer needs
      // about a minute for 200 MP) stop at 48 MP, where their growth shows.
      convert(&report.sizes, Format::jpeg, s, r, false);
      if (s.mp > 100) continue;
      convert(&report.sizes, Format::bmp, s, r, false);
      convert(&report.sizes, Format::png, s, r, false);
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
      convert(&report.corpus, Format::jpeg, s, r, false);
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
    if (!in.corpus.empty() && fs::path(in.corpus.front()).filename() == "pug.heic") {
      const Sized pug{"pug.heic (corpus, 4032x3024 grid)", 12.2, in.corpus.front()};
      peers_for(pug, false);
      thumbnail_peers(pug, r);
      report_peers(pug, o.smoke ? 1 : r * 2);
    }
  }

  // --- the tool's multi-file mode ---------------------------------------------
  void multi_section() {
    report.jobs = o.jobs;
    const std::string list = o.work + "/out/files.txt";
    {
      std::ofstream f(list);
      for (const std::string &p : in.dir_files) f << p << "\n";
    }
    const std::string j = std::to_string(o.jobs);
    for (const std::string fmt : {"jpg", "png"}) {
      const std::string cli = out_dir("m-cli-" + fmt), xa = out_dir("m-xargs-" + fmt),
                        seq = out_dir("m-batch-" + fmt);
      std::vector<Side> sides;
      if (!o.cli.empty()) {
        Args argv{o.cli,       "convert", "-o", cli, "--format",    fmt,
                  "--quality", "90",      "-j", j,   "--overwrite", "--quiet"};
        argv.insert(argv.end(), in.dir_files.begin(), in.dir_files.end());
        sides.push_back(command("vardel convert -j " + j, argv, cli));
      }
      const std::string q = fmt == "jpg" ? "-q 90 " : "";
      sides.push_back(
          command("xargs -P " + j + " heif-convert",
                  {"xargs", "-a", list, "-d", "\\n", "-P", j, "-I", "{}", "sh", "-c",
                   "exec heif-convert " + q + "\"$1\" \"$2/$(basename \"${1%.*}\")." + fmt + "\"",
                   "_", "{}", xa},
                  xa));
      sides.push_back(host(
          "batch",
          {in.dir, seq, std::to_string(fmt == "png" ? VARDEL_BATCH_PNG : VARDEL_BATCH_JPEG), "90",
           std::to_string(in.dir_files.size())},
          seq));
      sides.back().name = "vardel_batch (one process, sequential)";
      add(&report.multi, fmt == "jpg" ? "JPEG q90" : "PNG", {in.dir_label, in.photo.mp, in.dir},
          sides, o.smoke ? 1 : std::max(1, std::min(o.rounds, 3)), false);
    }
  }
};

// ---------------------------------------------------------------------------
// Tables.

std::string fmt_ms(double v) {
  char b[32];
  snprintf(b, sizeof b, v >= 100 ? "%.0f" : v >= 10 ? "%.1f" : "%.2f", v);
  return b;
}
std::string fmt_mb(double v) {
  char b[32];
  snprintf(b, sizeof b, "%.1f", v);
  return b;
}
std::string fmt_x(double r) {
  if (r <= 0) return "—";
  char b[32];
  snprintf(b, sizeof b, "%.3f", r);
  return b;
}

std::string stages_text(const Outcome &o, int side) {
  std::string s;
  for (const std::string &n : o.stage_names(side)) {
    if (!s.empty()) s += " · ";
    s += n + " " + fmt_ms(o.stage(side, n));
  }
  return s;
}

double Sample::*const kWall = &Sample::wall_ms;
double Sample::*const kCpu = &Sample::cpu_ms;
double Sample::*const kPeak = &Sample::peak_mb;

std::string verdict(double wall, double cpu, double peak) {
  if (wall <= 0 || cpu <= 0 || peak <= 0) return "not measured";
  std::string over;
  if (wall > 1.03) over += " wall";
  if (cpu > 1.03) over += " CPU";
  if (peak > 1.05) over += " peak";
  return over.empty() ? "met" : "over:" + over;
}

void print_limit_table(const std::vector<Row> &rows) {
  printf(
      "| job | input | vardel wall ms | limit wall ms | wall × | CPU × | vardel peak MiB | limit "
      "peak MiB | "
      "peak × | peak Δ MiB | target | the limit's stages, ms |\n");
  printf("|---|---|--:|--:|--:|--:|--:|--:|--:|--:|---|---|\n");
  for (const Row &r : rows) {
    const Outcome &o = r.o;
    const int v = o.find("vardel"), l = o.find("limit");
    if (!o.all_ok(v) || !o.all_ok(l)) {
      printf("| %s | %s | %s | | | | | | | | | |\n", r.job.c_str(), r.input.c_str(),
             o.all_ok(l)   ? "vardel failed"
             : o.all_ok(v) ? "limit failed"
                           : "both failed");
      continue;
    }
    const double wall = o.ratio(v, l, kWall), cpu = o.ratio(v, l, kCpu),
                 peak = o.ratio(v, l, kPeak);
    const double vp = o.median_of(v, kPeak), lp = o.median_of(l, kPeak);
    printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %+.1f | %s | %s |\n", r.job.c_str(),
           r.input.c_str(), fmt_ms(o.median_of(v, kWall)).c_str(),
           fmt_ms(o.median_of(l, kWall)).c_str(), fmt_x(wall).c_str(), fmt_x(cpu).c_str(),
           fmt_mb(vp).c_str(), fmt_mb(lp).c_str(), fmt_x(peak).c_str(), vp - lp,
           verdict(wall, cpu, peak).c_str(), stages_text(o, l).c_str());
  }
  printf("\n");
}

void print_o2_table(const std::vector<Row> &rows) {
  printf(
      "| job | input | vardel wall ms | limit -O3 ms | limit -O2 ms | vardel ÷ limit -O2 | limit "
      "-O3 ÷ -O2 | "
      "write -O3 ms | write -O2 ms | write -O3 ÷ -O2 | target |\n");
  printf("|---|---|--:|--:|--:|--:|--:|--:|--:|--:|---|\n");
  for (const Row &r : rows) {
    const Outcome &o = r.o;
    const int v = o.find("vardel"), l3 = o.find("limit"), l2 = o.find("limit -O2");
    if (l2 < 0 || !o.all_ok(v) || !o.all_ok(l3) || !o.all_ok(l2)) continue;
    const double ratio = o.ratio(v, l2, kWall);
    const double goal = r.job == "to_jpg" ? 0.95 : r.job == "to_png" ? 0.85 : 0;
    const double w3 = o.stage(l3, "write"), w2 = o.stage(l2, "write");
    char target[64] = "none";
    if (goal > 0)
      snprintf(target, sizeof target, "< %.2f: %s", goal, ratio < goal ? "met" : "missed");
    printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", r.job.c_str(),
           r.input.c_str(), fmt_ms(o.median_of(v, kWall)).c_str(),
           fmt_ms(o.median_of(l3, kWall)).c_str(), fmt_ms(o.median_of(l2, kWall)).c_str(),
           fmt_x(ratio).c_str(), fmt_x(o.ratio(l3, l2, kWall)).c_str(), fmt_ms(w3).c_str(),
           fmt_ms(w2).c_str(), fmt_x(w2 > 0 ? w3 / w2 : 0).c_str(), target);
  }
  printf("\n");
}

void print_stb_table(const std::vector<Row> &rows) {
  printf("| writer | pixels | -O3 wall ms | -O2 wall ms | -O3 ÷ -O2: wall | CPU |\n");
  printf("|---|---|--:|--:|--:|--:|\n");
  for (const Row &r : rows) {
    const Outcome &o = r.o;
    if (!o.all_ok(0) || !o.all_ok(1)) {
      printf("| %s | %s | failed | | | |\n", r.job.c_str(), r.input.c_str());
      continue;
    }
    printf("| %s | %s | %s | %s | %s | %s |\n", r.job.c_str(), r.input.c_str(),
           fmt_ms(o.median_of(0, kWall)).c_str(), fmt_ms(o.median_of(1, kWall)).c_str(),
           fmt_x(o.ratio(0, 1, kWall)).c_str(), fmt_x(o.ratio(0, 1, kCpu)).c_str());
  }
  printf("\n");
}

void print_growth_table(const std::vector<Row> &rows) {
  printf(
      "| job | input | MP | vardel wall ms | ms per MP | vardel peak − start MiB | MiB per MP | "
      "limit peak − start MiB | wall × limit | peak × limit |\n");
  printf("|---|---|--:|--:|--:|--:|--:|--:|--:|--:|\n");
  for (const char *job : {"to_jpg", "to_png", "to_bmp"}) {
    std::vector<const Row *> sorted;
    for (const Row &r : rows)
      if (r.job == job) sorted.push_back(&r);
    std::sort(sorted.begin(), sorted.end(),
              [](const Row *a, const Row *b) { return a->mp < b->mp; });
    for (const Row *r : sorted) {
      const Outcome &o = r->o;
      const int v = o.find("vardel"), l = o.find("limit");
      if (!o.all_ok(v) || !o.all_ok(l)) continue;
      const double grown = o.median_of(v, kPeak) - o.median_of(v, &Sample::base_mb);
      const double lgrown = o.median_of(l, kPeak) - o.median_of(l, &Sample::base_mb);
      char mp[32];
      snprintf(mp, sizeof mp, "%.2f", r->mp);
      printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", job, r->input.c_str(), mp,
             fmt_ms(o.median_of(v, kWall)).c_str(), fmt_ms(o.median_of(v, kWall) / r->mp).c_str(),
             fmt_mb(grown).c_str(), fmt_mb(grown / r->mp).c_str(), fmt_mb(lgrown).c_str(),
             fmt_x(o.ratio(v, l, kWall)).c_str(), fmt_x(o.ratio(v, l, kPeak)).c_str());
    }
  }
  printf("\n");
}

void print_peer_table(const std::vector<Row> &rows) {
  printf(
      "| job | input | program | wall ms | CPU ms | peak MiB | vardel ÷ it: wall | CPU | peak |\n");
  printf("|---|---|---|--:|--:|--:|--:|--:|--:|\n");
  for (const Row &r : rows) {
    const Outcome &o = r.o;
    for (size_t i = 0; i < o.names.size(); ++i) {
      const int s = static_cast<int>(i);
      if (!o.all_ok(s)) {
        printf("| %s | %s | %s | failed | | | | | |\n", r.job.c_str(), r.input.c_str(),
               o.names[i].c_str());
        continue;
      }
      const bool ours = i == 0;
      printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", r.job.c_str(), r.input.c_str(),
             o.names[i].c_str(), fmt_ms(o.median_of(s, kWall)).c_str(),
             fmt_ms(o.median_of(s, kCpu)).c_str(), fmt_mb(o.median_of(s, kPeak)).c_str(),
             ours ? "" : fmt_x(o.ratio(0, s, kWall)).c_str(),
             ours ? "" : fmt_x(o.ratio(0, s, kCpu)).c_str(),
             ours ? "" : fmt_x(o.ratio(0, s, kPeak)).c_str());
    }
  }
  printf("\n");
}

void print_best_peer_table(const std::vector<Row> &rows) {
  printf("| job | input | fastest other program | vardel ÷ it: wall | CPU | peak |\n");
  printf("|---|---|---|--:|--:|--:|\n");
  for (const Row &r : rows) {
    const Outcome &o = r.o;
    int best = -1;
    for (size_t i = 1; i < o.names.size(); ++i)
      if (o.all_ok(static_cast<int>(i)) &&
          (best < 0 || o.median_of(static_cast<int>(i), kWall) < o.median_of(best, kWall)))
        best = static_cast<int>(i);
    if (best < 0 || !o.all_ok(0)) continue;
    printf("| %s | %s | %s | %s | %s | %s |\n", r.job.c_str(), r.input.c_str(),
           o.names[best].c_str(), fmt_x(o.ratio(0, best, kWall)).c_str(),
           fmt_x(o.ratio(0, best, kCpu)).c_str(), fmt_x(o.ratio(0, best, kPeak)).c_str());
  }
  printf("\n");
}

void print_multi_table(const std::vector<Row> &rows, int jobs) {
  printf(
      "| output | program | wall ms | CPU ms | peak MiB (largest process) | ÷ xargs wall | "
      "speed-up over vardel_batch | target |\n");
  printf("|---|---|--:|--:|--:|--:|--:|---|\n");
  for (const Row &r : rows) {
    const Outcome &o = r.o;
    int xa = -1, seq = -1;
    for (size_t i = 0; i < o.names.size(); ++i) {
      if (o.names[i].rfind("xargs", 0) == 0) xa = static_cast<int>(i);
      if (o.names[i].rfind("vardel_batch", 0) == 0) seq = static_cast<int>(i);
    }
    for (size_t i = 0; i < o.names.size(); ++i) {
      const int s = static_cast<int>(i);
      if (!o.all_ok(s)) {
        printf("| %s | %s | failed | | | | | |\n", r.job.c_str(), o.names[i].c_str());
        continue;
      }
      const bool cli = o.names[i].rfind("vardel convert", 0) == 0;
      const double vs_x = o.ratio(s, xa, kWall),
                   speedup = o.all_ok(seq) ? o.ratio(seq, s, kWall) : 0;
      std::string target;
      if (cli) {
        const bool png = r.job == "PNG";
        const bool x_ok = png ? vs_x > 0 && vs_x < 1.0 : vs_x > 0 && vs_x <= 1.10;
        const bool s_ok = speedup >= 0.8 * jobs;
        char b[160];
        snprintf(b, sizeof b, "%s xargs: %s; ≥ %.1f× batch: %s", png ? "ahead of" : "≤ 1.10 ×",
                 x_ok ? "met" : "missed", 0.8 * jobs, s_ok ? "met" : "missed");
        target = b;
      }
      printf("| %s | %s | %s | %s | %s | %s | %s | %s |\n", r.job.c_str(), o.names[i].c_str(),
             fmt_ms(o.median_of(s, kWall)).c_str(), fmt_ms(o.median_of(s, kCpu)).c_str(),
             fmt_mb(o.median_of(s, kPeak)).c_str(), s == xa ? "" : fmt_x(vs_x).c_str(),
             s == seq ? "" : fmt_x(speedup).c_str(), target.c_str());
    }
  }
  printf("\n");
}

std::string first_line_of(const std::string &path, const std::string &key) {
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line))
    if (key.empty() || line.rfind(key, 0) == 0) {
      const size_t colon = key.empty() ? std::string::npos : line.find(':');
      return colon == std::string::npos ? line
                                        : line.substr(line.find_first_not_of(" \t", colon + 1));
    }
  return "";
}

void print_machine(const Options &o, const char *when) {
  cpu_set_t set;
  const int usable = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  std::string cpus;
  for (int c = 0; c < CPU_SETSIZE && usable > 0; ++c)
    if (CPU_ISSET(c, &set)) {
      const int start = c;
      while (c + 1 < CPU_SETSIZE && CPU_ISSET(c + 1, &set)) ++c;
      cpus += (cpus.empty() ? "" : ",") + std::to_string(start) +
              (c > start ? "-" + std::to_string(c) : "");
    }
  utsname u{};
  uname(&u);
  char date[64];
  const time_t now = time(nullptr);
  strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", gmtime(&now));
  if (strcmp(when, "start") == 0) {
    printf("- date: %s\n", date);
    printf("- CPU: %s; %ld online, this run on %d (CPUs %s); -j %d\n",
           first_line_of("/proc/cpuinfo", "model name").c_str(), sysconf(_SC_NPROCESSORS_ONLN),
           usable, cpus.c_str(), o.jobs);
    printf("- memory: %s; kernel %s %s\n", first_line_of("/proc/meminfo", "MemTotal").c_str(),
           u.sysname, u.release);
    printf("- libheif %s; built %s with %s\n", heif_get_version(), VARDEL_BENCH_BUILD_TYPE,
           __VERSION__);
    printf(
        "- rounds: %d at 1 to 12 MP against the limit (at most 3 at 48 MP, 2 at 200 MP, 3 for the "
        "batches, the corpus and the other programs)%s\n",
        o.rounds, o.smoke ? "; smoke run: tiny images, one round, no warm-up" : "");
  }
  printf("- load average at the %s: %s\n", when, first_line_of("/proc/loadavg", "").c_str());
}

bool wanted(const Options &o, const std::string &section) {
  if (o.sections.empty()) return section != "peers" || o.peers;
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
  if (wanted(o, "stb")) run.stb_section();
  if (wanted(o, "sizes")) run.sizes_section();
  if (wanted(o, "corpus")) run.corpus_section();
  if (wanted(o, "peers")) run.peers_section();
  if (wanted(o, "multi")) run.multi_section();
  print_machine(o, "end");
  printf("\n");

  if (!report.limit.empty()) {
    printf("## Against the limit\n\n");
    print_limit_table(report.limit);
    printf("## stb at -O3 (the library's flags) against -O2\n\n");
    print_o2_table(report.limit);
  }
  if (!report.stb.empty()) {
    printf("## stb's writers alone, -O3 against -O2\n\n");
    print_stb_table(report.stb);
  }
  if (!report.sizes.empty()) {
    printf("## Growth with the image\n\n");
    std::vector<Row> all = report.sizes;
    for (const Row &r : report.limit)
      if (r.job.rfind("to_", 0) == 0) all.push_back(r);
    print_growth_table(all);
    printf("Against the limit along the ladder:\n\n");
    print_limit_table(report.sizes);
  }
  if (!report.corpus.empty()) {
    printf("## The corpus against the limit\n\n");
    print_limit_table(report.corpus);
  }
  if (!report.peers.empty()) {
    printf("## Against other programs (each run a whole process)\n\n");
    print_best_peer_table(report.peers);
    print_peer_table(report.peers);
  }
  if (!report.multi.empty()) {
    printf("## Many files at once\n\n");
    print_multi_table(report.multi, report.jobs);
  }
  fflush(stdout);
  return report.harness_ok;
}

}  // namespace bench
