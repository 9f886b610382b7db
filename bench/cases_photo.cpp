// SPDX-License-Identifier: MIT
// cases_photo.cpp: vardel_convert, the call a photo tool makes, against the
// programs that do the same job (each run a whole process), and what keeping
// EXIF, XMP and the colour profile costs it.
#include <algorithm>
#include <string>
#include <vector>

#include "runner.h"

namespace bench {
namespace {

// The argument of call_export("convert") that selects the output format.
std::string format_code(const std::string &file) {
  const bool jpeg = file.size() >= 4 && file.compare(file.size() - 4, 4, ".jpg") == 0;
  return std::to_string(jpeg ? VARDEL_FORMAT_JPEG : VARDEL_FORMAT_PNG);
}

Side named(Side side, const std::string &name) {
  side.name = name;
  return side;
}

struct PhotoCases : Runner {
  // One row: vardel_convert first, then the others; 'ref' is the program
  // the wall target is read against ('wall_target' times its wall time),
  // and heif-convert's peak the memory target.
  void photo_row(const std::string &job, const Sized &input, std::vector<Side> sides,
                 const std::string &ref, double wall_target, int rounds) {
    sides.front().name = "vardel_convert";
    if (Row *row = add(&report.photo, job, input, installed(sides), rounds)) {
      row->ref = ref;
      row->wall_target = wall_target;
    }
  }

  // vardel_convert of 'src' to out(file), in a fresh process, keeping all the
  // metadata; the format follows the file's extension.
  Side convert_host(const std::string &src, const std::string &file, const char *quality,
                    const char *depth) const {
    return host("convert", {src, out(file), format_code(file), quality, "7", depth}, out(file));
  }

  // JPEG q90 and 8-bit PNG, each against the programs.
  void photo_rows(const Sized &input, int r) {
    const std::string src = input.path;
    photo_row("JPEG q90", input,
              {convert_host(src, "c-vardel.jpg", "90", "0"),
               command("heif-convert -q 90", {"heif-convert", "-q", "90", src, out("c-hc.jpg")},
                       out("c-hc.jpg")),
               command("vips copy [Q=90]", {"vips", "copy", src, out("c-vips.jpg") + "[Q=90]"},
                       out("c-vips.jpg")),
               named(host("to_jpg", {src, out("c-stb.jpg"), "90"}, out("c-stb.jpg")),
                     "vardel_to_jpg (stb)")},
              "heif-convert -q 90", 1.00, r);
    photo_row("PNG 8-bit", input,
              {convert_host(src, "c-vardel.png", "0", "8"),
               command("vips copy", {"vips", "copy", src, out("c-vips.png")}, out("c-vips.png")),
               command("heif-convert", {"heif-convert", src, out("c-hc.png")}, out("c-hc.png"))},
              "vips copy", 0.90, r);
  }

  // What keeping EXIF, XMP and the profile costs: the same call with and
  // without, in forked children (the start of a process weighs on neither).
  void meta_rows() {
    for (const std::string ext : {".jpg", ".png"}) {
      const std::string src = in.tagged.path, all = out("m-all" + ext), none = out("m-none" + ext);
      const std::string code = format_code(ext);
      auto side = [&](const char *name, const std::string &path, const char *keep) {
        const Args a{src, path, code, "90", keep, "8"};
        return forked(name, path, [a](Stages &) { return call_export("convert", a); });
      };
      add(&report.meta, ext == ".jpg" ? "JPEG q90" : "PNG 8-bit", in.tagged,
          {side("keep=ALL", all, "7"), side("keep=0", none, "0")}, o.smoke ? 1 : 2 * o.rounds + 1);
    }
  }

  // The corpus's photo and the size ladder, the 16-bit PNG, the metadata.
  void rows() {
    const int r = at_most(o.rounds, 3);
    std::vector<Sized> photos;
    if (has_corpus_photo()) photos.push_back(corpus_photo("corpus, grid of 512x512 tiles"));
    for (const Sized &s : in.sizes) photos.push_back(s);
    for (const Sized &p : photos) photo_rows(p, std::min(r, rounds_for(p.mp)));
    // 16 bits from a 10-bit source; heif-convert writes 16-bit PNG of it too.
    const std::string deep = in.deep.path;
    photo_row("PNG 16-bit", in.deep,
              {convert_host(deep, "d-vardel.png", "0", "0"),
               command("heif-convert", {"heif-convert", deep, out("d-hc.png")}, out("d-hc.png")),
               named(convert_host(deep, "d-vardel8.png", "0", "8"), "vardel_convert depth 8")},
              "heif-convert", 1.00, r);
    meta_rows();
  }
};

}  // namespace

void photo_section(Runner &run) { PhotoCases{run}.rows(); }

}  // namespace bench
