// SPDX-License-Identifier: MIT
// seeds.h: the seed generator's parts, one per kind of seed, and where they write.
#ifndef VARDEL_FUZZ_SEEDS_H
#define VARDEL_FUZZ_SEEDS_H

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "testkit.h"

namespace seeds {

using tk::Bytes;
using tk::cat;
using tk::exif_app1;
using tk::jpeg_segment;
using tk::jpeg_with;

// The seed corpora's root directory, given on the command line.
extern std::filesystem::path g_out;

// Writes one seed into OUT/corpus/name.
bool save(const std::string &corpus, const std::string &name, const Bytes &bytes);

Bytes text(const std::string &s);

// The kit's pattern, as bytes.
Bytes pixels(int w, int h, int channels, int seed = 0);

// A string literal's bytes, NULs included (not its final one).
template <size_t N>
Bytes lit(const char (&s)[N]) {
  return Bytes(s, s + N - 1);
}

// A camera-like TIFF block (Canon fields), ISO as SHORT or LONG.
Bytes camera_block(bool big_endian, bool iso_as_long);

// The crafted blocks behind the EXIF parser's seeds.
std::vector<std::pair<std::string, Bytes>> exif_blocks();

// The kit's pattern as a small source image (JPEGs at quality 80).
Bytes source(tk::SourceFormat format, int w, int h, int c);
Bytes jpeg(int w, int h, int c);
Bytes png(int w, int h, int c);

void write_probes();
void write_jpegs();
void write_sources();
bool write_heics();
void write_photo_meta();
void write_corpus_exif(const std::filesystem::path &corpus);

}  // namespace seeds

#endif  // VARDEL_FUZZ_SEEDS_H
