// SPDX-License-Identifier: MIT
// cases_peers.cpp: each export, one call in a fresh process, against the
// tools people use for the same job (libheif's, ImageMagick, libvips,
// exiftool), each run a whole process.
#include <string>
#include <vector>

#include "runner.h"

namespace bench {
namespace {

// Builds the rows that set each vardel export beside outside programs doing the same job. rows()
// walks the generated photo, a JPEG, a folder of photos and, when there is one, the corpus photo.
// The helpers describe each side as a command line plus the output it leaves, and peer_row turns
// the sides present into a row of report.peers. Within a row no two sides write to the same path,
// but the names recur from photo to photo, so a later row replaces the files of an earlier one.
struct PeerCases : Runner {
  // One row: vardel first, then the tools that are installed; none, no row.
  void peer_row(const std::string &job, const Sized &input, const std::vector<Side> &sides,
                int rounds, bool warm = true) {
    const std::vector<Side> present = installed(sides);
    // A single side left is vardel with nothing to set it against; vardel and one tool are enough
    // for a row.
    if (present.size() > 1) add(&report.peers, job, input, present, rounds, warm);
  }

  void peers_for(const Sized &photo, bool with_writes) {
    const std::string src = photo.path;
    const int r = at_most(o.rounds, 3);
    const std::string im = magick("convert");
    // The bracketed [Q=90] is libvips's save option and goes only on the argument. The file it
    // writes is plain p-vips.jpg, so the side's output path must leave the suffix off.
    peer_row("to_jpg", photo,
             {host("to_jpg", {src, out("p-vardel.jpg"), "90"}, out("p-vardel.jpg")),
              command("heif-convert -q 90", {"heif-convert", "-q", "90", src, out("p-hc.jpg")},
                      out("p-hc.jpg")),
              command("convert -quality 90", {im, src, "-quality", "90", out("p-im.jpg")},
                      out("p-im.jpg")),
              command("vips copy [Q=90]", {"vips", "copy", src, out("p-vips.jpg") + "[Q=90]"},
                      out("p-vips.jpg"))},
             r);
    peer_row("to_png", photo,
             {host("to_png", {src, out("p-vardel.png")}, out("p-vardel.png")),
              command("heif-convert", {"heif-convert", src, out("p-hc.png")}, out("p-hc.png")),
              command("convert", {im, src, out("p-im.png")}, out("p-im.png")),
              command("vips copy", {"vips", "copy", src, out("p-vips.png")}, out("p-vips.png"))},
             r);
    if (!with_writes) return;
    peer_row("to_bmp", photo,
             {host("to_bmp", {src, out("p-vardel.bmp")}, out("p-vardel.bmp")),
              command("convert", {im, src, out("p-im.bmp")}, out("p-im.bmp"))},
             r);
  }

  void thumbnail_peers(const Sized &photo, int r) {
    const std::string src = photo.path, im = magick("convert");
    // The 320 given to the tools bounds the longer side and keeps the proportions: 4032x3024
    // becomes 320x240.
    peer_row(
        "thumbnail", photo,
        {host("thumbnail", {src, out("t-vardel.png")}, out("t-vardel.png")),
         command("heif-thumbnailer -s 320", {"heif-thumbnailer", "-s", "320", src, out("t-ht.png")},
                 out("t-ht.png")),
         command("vipsthumbnail -s 320",
                 {"vipsthumbnail", src, "-s", "320", "-o", out("t-vips.png")}, out("t-vips.png")),
         command("convert -thumbnail 320x320", {im, src, "-thumbnail", "320x320", out("t-im.png")},
                 out("t-im.png"))},
        r);
  }

  void report_peers(const Sized &photo, int r) {
    const std::string src = photo.path;
    peer_row("info", photo,
             {host("info", {src}, ""), command("heif-info", {"heif-info", src}, ""),
              command("vipsheader", {"vipsheader", src}, ""),
              command("exiftool", {"exiftool", src}, "")},
             r);
    // exiftool prints all the tags it finds unless some are named, so the nine listed here hold it
    // to a comparable report.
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

  // Each export against the tools, on the photo, then on the corpus's photo.
  void rows() {
    const int r = at_most(o.rounds, 3);
    const std::string im = magick("convert");
    peers_for(in.photo, true);
    // The same scene twice: the plain file has to be decoded to be scaled down, while the second
    // carries an embedded thumbnail that a tool may use instead.
    thumbnail_peers(in.photo, r);
    thumbnail_peers(in.photo_thumb, r);
    const std::string jpg = in.jpeg, heic_out = out("f-vardel.heic");
    // in.jpeg is a bare path, so the label and megapixels come from the photo, which has the same
    // dimensions. The q85 is the quality asked of the HEIC encoders.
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
    // Doubling gives an even count, so that compare()'s two orders occur equally often: with r at
    // 3, three rounds each way.
    report_peers(in.photo, o.smoke ? 1 : r * 2);
    const std::string lib = out_dir("b-vardel"), hc = out_dir("b-hc"), mog = out_dir("b-mogrify");
    // In the first script "_" fills $0, so the folders are $1 and $2; in the second the program
    // itself is $0. The loop exits at the first failure, since otherwise its status would be that
    // of the last file alone. The name loses its folder and extension: IMG_0001.heic gives
    // IMG_0001.jpg.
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
             at_most(r, 2), false);
    if (has_corpus_photo()) {
      const Sized pug = corpus_photo("corpus");
      peers_for(pug, false);
      thumbnail_peers(pug, r);
      report_peers(pug, o.smoke ? 1 : r * 2);
    }
  }
};

}  // namespace

// The braces copy run into the Runner base by aggregate initialisation, which a constructor added
// to PeerCases would rule out.
void peers_section(Runner &run) { PeerCases{run}.rows(); }

}  // namespace bench
