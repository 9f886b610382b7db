// SPDX-License-Identifier: MIT
// fixtures.h: test fixtures made while the tests run (HEIC files through
// libheif's encoder, files of bytes, temporary directories), reference
// decodes to compare the library's output with, and calls made in a child
// process.
#ifndef VARDEL_TESTS_FIXTURES_H
#define VARDEL_TESTS_FIXTURES_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "testkit.h"

namespace fx {

using Bytes = tk::Bytes;
using Image = tk::Image;      // rows of width x channels bytes, no gaps
using HeicRecipe = tk::HeicRecipe;  // what write_heic() puts into a file
using tk::pattern;            // the deterministic, smooth test pattern

// A TIFF block written field by field; an offset written by hand that
// at() finds wrong fails the calling test.
using Block = tk::TiffWriter;

// Writes a HEIC file; fails the calling test (ADD_FAILURE) and returns false
// when libheif refuses.
bool write_heic(const std::string &path, const HeicRecipe &recipe);

// Writes a source image (tk::source_image); fails the calling test and
// returns false when no whole file was written.
using tk::SourceFormat;
bool write_source(const std::string &path, const Image &img, SourceFormat format, int quality = 90);

// The primary image as libheif itself decodes it (RGB, or RGBA with alpha),
// packed.  Empty image (width 0) on failure.
Image libheif_decode(const std::string &path);

// libheif's own decode of the primary image of the file at 'path', or of
// 'bytes', to interleaved RGB, and nothing more (no copy): true when it
// decoded.
bool libheif_decodes(const std::string &path);
bool libheif_decodes(const Bytes &bytes);

// An image file read back through stb_image with its own channel count.
Image stb_read(const std::string &path);

// Sample 'i' of 'img': one byte, or above 8 bits two little-endian bytes.
uint32_t sample_at(const Image &img, size_t i);

// A PNG chunk: length, type, data and CRC.
Bytes png_chunk(const char *type, const Bytes &data);
// 'data' as one zlib stream.
Bytes deflated(const Bytes &data);
// A PNG of 'img' (1 to 4 channels, 8 or 16 bits), written here: stb's
// writer has no 16-bit form.  'extra' chunks go before the image data.
Bytes png_file(const Image &img, const std::vector<Bytes> &extra = {});

Bytes read_file(const std::string &path);
void write_file(const std::string &path, const Bytes &bytes);
void write_file(const std::string &path, const std::string &text);
bool exists(const std::string &path);

// The names of the library's output temporaries (".NAME.vardel-PID-X.tmp")
// in 'dir', space separated; "" when there are none.
std::string temporaries(const std::string &dir);

// The first bytes of a file, as a string (for magic numbers).
std::string head(const std::string &path, size_t n);

// Largest absolute sample difference; images must agree in shape.
int max_abs_diff(const Image &a, const Image &b);

// A fresh directory under $TMPDIR, removed with its contents at scope end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// How a call made in a child process by in_child() ended.
struct ChildEnd {
  bool exited = false;         // left through _exit after answering, not by a signal
  int signal = 0;              // the signal that ended the child, else 0
  int result = -9;             // what the call returned (-9: no answer came)
  std::string message;         // the call's message: vardel_last_error(), else vardel_thread_error()
  double added_peak_mib = -1;  // how much the call raised the child's peak resident set
};

// What in_child() allows the child.
struct ChildLimits {
  // Address space beyond what the child holds at the fork, in MB (0: no
  // limit; the libraries' own mappings alone are hundreds of megabytes).
  long address_space_mb = 0;
  unsigned alarm_seconds = 0;  // SIGALRM after this long (0: never)
  bool quiet = false;          // stderr to /dev/null (an abort's message is expected)
};

// Runs 'call' in a forked child that dumps no core, under 'limits', and
// tells what it answered and how the child ended: a crash or a hang of the
// call ends the child, never the test program.
ChildEnd in_child(const std::function<int()> &call, const ChildLimits &limits = {});

// The shared corpus (VARDEL_CORPUS, else the build's VARDEL_CORPUS_DIR), or
// "" when absent.
std::string corpus_dir();

}  // namespace fx

#endif  // VARDEL_TESTS_FIXTURES_H
