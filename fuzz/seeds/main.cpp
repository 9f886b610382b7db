// SPDX-License-Identifier: MIT
// main.cpp: vardel_fuzz_seeds, which writes the fuzz targets' seed corpora at build time.
//
// Usage: vardel_fuzz_seeds OUT_DIR [SHARED_CORPUS_DIR]
// With the shared corpus, the EXIF blocks of its JPEG and HEIC files are
// added to the EXIF parser's seeds (the files themselves stay where they are).
#include <cstdio>

#include "seeds.h"

namespace seeds {

namespace fs = std::filesystem;

fs::path g_out;

bool save(const std::string &corpus, const std::string &name, const Bytes &bytes) {
  const fs::path dir = g_out / corpus;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (tk::write_file((dir / name).string(), bytes)) return true;
  fprintf(stderr, "vardel_fuzz_seeds: cannot write %s\n", (dir / name).c_str());
  return false;
}

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

Bytes pixels(int w, int h, int channels, int seed) { return tk::pattern(w, h, channels, seed).pixels; }

Bytes source(tk::SourceFormat format, int w, int h, int c) {
  return tk::source_image(tk::pattern(w, h, c), format, 80);
}

Bytes jpeg(int w, int h, int c) { return source(tk::SourceFormat::jpeg, w, h, c); }

Bytes png(int w, int h, int c) { return source(tk::SourceFormat::png, w, h, c); }

}  // namespace seeds

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: vardel_fuzz_seeds OUT_DIR [SHARED_CORPUS_DIR]\n");
    return 2;
  }
  seeds::g_out = argv[1];
  for (const auto &[name, block] : seeds::exif_blocks()) seeds::save("exif_parse", name, block);
  seeds::write_probes();
  seeds::write_jpegs();
  seeds::write_sources();
  seeds::write_photo_meta();
  if (!seeds::write_heics()) return 1;
  if (argc == 3 && std::filesystem::is_directory(argv[2])) seeds::write_corpus_exif(argv[2]);
  return 0;
}
