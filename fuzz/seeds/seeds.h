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

// The seed corpora's root directory, given on the command line.
extern std::filesystem::path g_out;

// Writes one seed into OUT/corpus/name.
bool save(const std::string &corpus, const std::string &name, const Bytes &bytes);

Bytes text(const std::string &s);

// The kit's pattern, as bytes.
Bytes pixels(int w, int h, int channels, int seed = 0);

// stb_image_write's callback: appends to the Bytes at 'ctx'.
void append_to(void *ctx, void *data, int size);

// A string literal's bytes, NULs included (not its final one).
template <size_t N>
Bytes lit(const char (&s)[N]) {
  return Bytes(s, s + N - 1);
}

// A camera-like TIFF block (Canon fields), ISO as SHORT or LONG.
Bytes camera_block(bool big_endian, bool iso_as_long);

// The crafted blocks behind the EXIF parser's seeds.
std::vector<std::pair<std::string, Bytes>> exif_blocks();

// Small stb-written images, and a JPEG's parts (jpegs.cpp, sources.cpp).
Bytes jpeg(int w, int h, int c);
Bytes png(int w, int h, int c);
// A JPEG segment: marker, length, payload.
Bytes segment(uint8_t marker, const Bytes &payload);
// A JPEG with 'segments' spliced in right after its SOI marker.
Bytes jpeg_with(const std::vector<Bytes> &segments, const Bytes &base);
Bytes exif_app1(const Bytes &tiff);

void write_probes();
void write_jpegs();
void write_sources();
bool write_heics();
void write_photo_meta();
void write_corpus_exif(const std::filesystem::path &corpus);

}  // namespace seeds

#endif  // VARDEL_FUZZ_SEEDS_H
