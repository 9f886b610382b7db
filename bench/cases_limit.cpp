// SPDX-License-Identifier: MIT
// cases_limit.cpp: every export against its limit (the libheif and stb calls
// it must make, made directly) at 12 MP, along the size ladder and over the
// corpus, and each change of the design before and after.
#include <libheif/heif.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "limit.h"
#include "runner.h"

namespace bench {
namespace {

namespace fs = std::filesystem;

struct LimitCases : Runner {
  // to_jpg, to_png, to_bmp against the limit.
  void convert(std::vector<Row> *rows, Format f, const Sized &input, int rounds) {
    const char *job = f == Format::jpeg ? "to_jpg" : f == Format::png ? "to_png" : "to_bmp";
    const char *ext = f == Format::jpeg ? ".jpg" : f == Format::png ? ".png" : ".bmp";
    const std::string src = input.path, lib = out(std::string("vardel") + ext),
                      lim = out(std::string("limit") + ext);
    Args args{src, lib};
    if (f == Format::jpeg) args.push_back("90");
    add(rows, job, input,
        {library(job, args, lib),
         forked("limit", lim,
                [=](Stages &st) { return limit_convert(f, src.c_str(), lim.c_str(), 90, st); })},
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
    if (Row *row = add(&report.changes, job, input,
                       {side("before", b, false), side("after", a, true)}, rounds))
      row->change = sink ? "64 KiB BufferedSink (before: unbuffered)"
                         : "decoding threads = CPUs (before: libheif's default)";
  }

  // The embedded thumbnail, or the reduced primary image, as PNG.
  void thumbnail(std::vector<Row> *rows, const Sized &input, int rounds) {
    const std::string src = input.path, lib = out("vardel-thumb.png"), lim = out("limit-thumb.png");
    add(rows, "thumbnail", input,
        {library("thumbnail", {src, lib}, lib),
         forked("limit", lim,
                [=](Stages &st) { return limit_thumbnail(src.c_str(), lim.c_str(), st); })},
        rounds);
  }

  // info or exif: the file described, nothing written.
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

  // The 12 MP JPEG to HEIC at quality 85.
  void from_image(int rounds) {
    const std::string src = in.jpeg, lib = out("vardel.heic"), lim = out("limit.heic");
    add(&report.limit, "from_image", {in.photo.label + " JPEG, q85", in.photo.mp, src},
        {library("from_image", {src, lib, "85"}, lib),
         forked("limit", lim,
                [=](Stages &st) { return limit_from_image(src.c_str(), lim.c_str(), 85, st); })},
        rounds);
  }

  // The photo directory to JPEG; 40 conversions a run, so no warm-up.
  void batch(int rounds) {
    const std::string src = in.dir, lib = out_dir("vardel-batch"), lim = out_dir("limit-batch");
    const std::string expected = std::to_string(in.dir_files.size());
    add(&report.limit, "batch", {in.dir_label + ", JPEG q90", in.photo.mp, src},
        {library("batch", {src, lib, "0", "90", expected}, lib),
         forked("limit", lim,
                [=](Stages &st) { return limit_batch(src.c_str(), lim.c_str(), 90, st); })},
        rounds, false);
  }

  // Against the limit, at 12 MP.
  void limit_rows() {
    const int r = rounds_for(in.photo.mp);
    convert(&report.limit, Format::jpeg, in.photo, r);
    convert(&report.limit, Format::png, in.photo, r);
    convert(&report.limit, Format::bmp, in.photo, r);
    thumbnail(&report.limit, in.photo, r);
    thumbnail(&report.limit, in.photo_thumb, r);
    from_image(at_most(r, 5));
    report_job(&report.limit, "info", in.photo, o.smoke ? 1 : r * 3);
    report_job(&report.limit, "exif", in.photo, o.smoke ? 1 : r * 3);
    batch(at_most(r, 3));
  }

  // The changes, each before and after.
  void change_rows() {
    std::vector<Sized> photos;
    if (has_corpus_photo()) photos.push_back(corpus_photo("corpus"));
    photos.push_back(in.photo);
    for (const Sized &p : photos)
      for (const char *name : {"BufferedSink", "threads"})
        for (const Format f : {Format::jpeg, Format::bmp}) change(name, f, p, rounds_for(p.mp));
  }

  // The size ladder.
  void size_rows() {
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

  // The corpus, each file that libheif can read.
  void corpus_rows() {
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
      const int r = at_most(o.rounds, 3);
      convert(&report.corpus, Format::jpeg, s, r);
      thumbnail(&report.corpus, s, r);
      report_job(&report.corpus, "info", s, r * 2);
      report_job(&report.corpus, "exif", s, r * 2);
    }
  }
};

}  // namespace

void limit_section(Runner &run) { LimitCases{run}.limit_rows(); }
void changes_section(Runner &run) { LimitCases{run}.change_rows(); }
void sizes_section(Runner &run) { LimitCases{run}.size_rows(); }
void corpus_section(Runner &run) { LimitCases{run}.corpus_rows(); }

}  // namespace bench
