// SPDX-License-Identifier: MIT
// stb_guard.cpp: header checks on source files that stb_image 2.27 would
// misread, made before stb sees the file.
//
// What stb 2.27 does with hostile sources, and what stops it here:
// - its JPEG loader builds a Huffman table from the 16 code counts of a DHT
//   segment without checking that they add up to at most 256, and writes
//   past the table's arrays when they do; every DHT segment that its decoder
//   can reach is checked below and such a file is refused.
// - its GIF loader checks the size of one of the three buffers it makes
//   from the header's width and height (9 bytes a pixel in all), so a file
//   of a few bytes makes it allocate and clear gigabytes; stb's own bound
//   (2^31 bytes) is applied to all three here.
// - its PNM loader reads the width, height and maximum value into an int
//   without an overflow check, so a header number of ten digits or more is
//   undefined behaviour; a number beyond stb's own limits (2^24 for a side,
//   65535 for the maximum value) is refused below, so stb refuses nothing
//   it would have loaded.
// - its TGA and PNM loaders hand out pixel rows that a short file never
//   filled, and its BMP loader takes colours for out-of-palette indices from
//   a stack array it never set: stb_image.cpp compiles stb with zero-filled
//   allocations and (through the build) zero-initialised locals, so such
//   pixels come out black instead of carrying old memory.
// - its PIC loader, asked for a file's own three channels, converts the
//   decoded RGBA with a null buffer when the pixel data fails to decode (a
//   file of 109 bytes crashes it); asked for four it hands the failure back.
//   stb_load() asks for four and drops the alpha itself (stb_image.cpp).
// - its PSD loader converts an out-of-range float to unsigned char when it
//   un-blends a pixel of partial alpha; a PSD of four channels or more is
//   loaded by stb_image.cpp's copy of that loader, which clamps.
// - its PNG loader grows its data buffer only for a chunk that adds bytes,
//   so an empty IDAT chunk before any other has it copy nothing into a null
//   buffer (undefined behaviour); such a file is refused.  It also grows
//   that buffer (cleared, in stb_image.cpp) to a chunk's declared length
//   before it reads the chunk, so a file of a hundred bytes that declares
//   an IDAT chunk of 2^30 bytes costs gigabytes; an IDAT chunk longer than
//   what follows it in the file, which stb could never read, is refused.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "base/memory.h"
#include "codec/stb.h"

namespace {

// Buffered byte reader over an open file, or over bytes in memory (read
// where they lie): EOF (-1) once it is exhausted.
class Reader {
 public:
  explicit Reader(FILE *f) : f_(f), bytes_(buf_) {
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode)) size_ = st.st_size;
  }
  Reader(const uint8_t *data, size_t n) : bytes_(data), end_(n), size_(static_cast<long long>(n)) {}
  int get() {
    if (at_ == end_) {
      if (f_ == nullptr) return EOF;
      end_ = fread(buf_, 1, sizeof buf_, f_);
      at_ = 0;
      if (end_ == 0) return EOF;
    }
    ++read_;
    return bytes_[at_++];
  }
  // The bytes after the ones read so far, or -1 when the size is unknown.
  long long remaining() const { return size_ < 0 ? -1 : std::max(0LL, size_ - read_); }
  int get16be() {
    const int hi = get(), lo = get();
    return hi == EOF || lo == EOF ? EOF : (hi << 8) | lo;
  }
  void skip(long n) {
    while (n > 0) {
      if (at_ == end_) {
        if (get() == EOF) return;
        --n;
        continue;
      }
      const size_t step = std::min(static_cast<size_t>(n), end_ - at_);
      at_ += step;
      read_ += static_cast<long long>(step);
      n -= static_cast<long>(step);
    }
  }

 private:
  FILE *f_ = nullptr;
  unsigned char buf_[16384];
  const unsigned char *bytes_;
  size_t at_ = 0, end_ = 0;
  long long size_ = -1, read_ = 0;
};

// The tables of one DHT segment of 'length' payload bytes: true when one
// declares more than 256 codes.  Like stb, a table is read whenever some
// length is left, even one too short to hold it, and past the end of the
// file every byte reads as 0, so the counts of a table that the file cuts
// short still add up to what they began with.  A segment that stb refuses
// for another reason (a bad table class) is left to stb.
bool dht_overflows(Reader &in, long length) {
  while (length > 0) {
    const int q = in.get();
    // From the end of the file on, every table is all zero counts.
    if (q == EOF || (q >> 4) > 1 || (q & 15) > 3) return false;
    long codes = 0;
    for (int i = 0; i < 16; ++i) {
      const int n = in.get();
      codes += n == EOF ? 0 : n;
    }
    if (codes > 256) return true;
    in.skip(codes);
    length -= 17 + codes;
  }
  return false;
}

// Walks a JPEG after its SOI marker from marker to marker as stb's decoder
// meets them: segments by their lengths, and whatever lies between them
// (the entropy-coded data after each SOS) byte by byte to the next marker,
// an 0xFF followed by neither 0x00, a fill 0xFF nor a restart marker.  The
// walk ends at EOI, as stb does.
bool jpeg_has_oversized_dht(Reader &in) {
  for (;;) {
    int c = in.get();
    for (;;) {
      if (c == EOF) return false;
      if (c != 0xFF) {
        c = in.get();
        continue;
      }
      do c = in.get();
      while (c == 0xFF);
      if (c == 0x00 || (c >= 0xD0 && c <= 0xD7)) {
        c = in.get();
        continue;
      }
      break;
    }
    const int marker = c;
    if (marker == EOF || marker == 0xD9) return false;
    if (marker == 0x01 || marker == 0xD8) continue;  // markers without a length
    const int length = in.get16be();
    if (length == EOF) return false;
    if (marker == 0xC4) {
      if (dht_overflows(in, length - 2)) return true;
    } else {
      in.skip(length - 2);
    }
  }
}

constexpr int64_t kStbMaxBytes = 0x7fffffff;  // stb's bound on one buffer

// A GIF (after "GI") whose logical screen needs more than stb's bound
// across the image, background and history buffers that stb makes for it.
bool gif_too_large(Reader &in) {
  if (in.get() != 'F' || in.get() != '8') return false;
  const int version = in.get();
  if ((version != '7' && version != '9') || in.get() != 'a') return false;
  const int w0 = in.get(), w1 = in.get(), h0 = in.get(), h1 = in.get();
  if (h1 == EOF) return false;
  const int64_t pixels = int64_t{w0 | (w1 << 8)} * (h0 | (h1 << 8));
  return pixels * 9 > kStbMaxBytes;
}

constexpr int64_t kMaxSide = int64_t{1} << 24;  // stb's STBI_MAX_DIMENSIONS
constexpr int64_t kMaxSample = 65535;

bool is_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Skips white space and '#' comments (to the end of their line) from 'c'
// on; returns the first other character, or EOF.
int skip_space(Reader &in, int c) {
  for (;;) {
    while (c != EOF && is_space(c)) c = in.get();
    if (c != '#') return c;
    while (c != EOF && c != '\n' && c != '\r') c = in.get();
  }
}

// The decimal number starting at 'c', saturated far above any limit; 'c'
// ends on the character after it.
int64_t read_number(Reader &in, int &c) {
  int64_t value = 0;
  while (c >= '0' && c <= '9') {
    if (value < (int64_t{1} << 40)) value = value * 10 + (c - '0');
    c = in.get();
  }
  return value;
}

// The header of a binary PNM (after "P5" or "P6"): the reason to refuse a
// width, height or maximum value beyond what stb accepts, or null.
const char *pnm_refusal(Reader &in) {
  int c = in.get();
  const int64_t limits[] = {kMaxSide, kMaxSide, kMaxSample};
  for (int64_t limit : limits) {
    c = skip_space(in, c);
    if (read_number(in, c) > limit) return limit == kMaxSample ? "max value > 65535" : "too large";
  }
  return nullptr;
}

// Why a PNG (after its first two bytes) is refused: an empty first IDAT
// chunk, or an IDAT chunk longer than the rest of the file.  Chunks are
// walked by their lengths up to IEND or the end of the file.
const char *png_refusal(Reader &in) {
  for (int i = 0; i < 6; ++i) in.get();  // the rest of the signature
  for (bool first = true;;) {
    const int l0 = in.get16be(), l1 = in.get16be(), t0 = in.get16be(), t1 = in.get16be();
    if (t1 == EOF) return nullptr;
    const long length = (long(l0) << 16) | l1;
    const long type = (long(t0) << 16) | t1;
    if (type == 0x49454e44L) return nullptr;  // IEND
    if (type == 0x49444154L) {                // IDAT
      if (first && length == 0) return "empty IDAT chunk before the image data";
      if (in.remaining() >= 0 && length > in.remaining())
        return "IDAT chunk past the end of the file";
      first = false;
    }
    in.skip(length + 4);  // the data and its CRC
  }
}

// The rest of a Softimage PIC header after its first two bytes (0x53 0x80):
// the magic number's other half and "PICT" at offset 88, which is how stb
// recognises the format.
bool is_pic(Reader &in) {
  if (in.get() != 0xF6 || in.get() != 0x34) return false;
  in.skip(84);
  return in.get() == 'P' && in.get() == 'I' && in.get() == 'C' && in.get() == 'T';
}

// The rest of a PSD header after "8B": true when it declares the four
// channels or more whose colours stb un-blends from white (stb_image.cpp).
bool psd_blends_alpha(Reader &in) {
  if (in.get() != 'P' || in.get() != 'S') return false;
  in.skip(8);  // version, reserved bytes
  const int channels = in.get16be();
  return channels != EOF && channels >= 4;
}

}  // namespace

namespace {

// stb picks its loader by these magic numbers too: no file that starts
// with one of them reaches another loader.
const char *refusal(Reader &in, SourcePlan *plan) {
  *plan = SourcePlan::stb;
  const int a = in.get();
  int b = in.get();
  // stb takes fill bytes before the SOI marker as it does before any other:
  // FF FF ... FF D8 starts a JPEG too.
  if (a == 0xFF)
    while (b == 0xFF) b = in.get();
  const char *why = nullptr;
  if (a == 0xFF && b == 0xD8) {
    if (jpeg_has_oversized_dht(in)) why = "bad DHT header";
  } else if (a == 'G' && b == 'I') {
    if (gif_too_large(in)) why = "too large";
  } else if (a == 'P' && (b == '5' || b == '6')) {
    why = pnm_refusal(in);
  } else if (a == 0x89 && b == 'P') {
    why = png_refusal(in);
  } else if (a == 0x53 && b == 0x80) {
    if (is_pic(in)) *plan = SourcePlan::stb_as_rgba;
  } else if (a == '8' && b == 'B') {
    if (psd_blends_alpha(in)) *plan = SourcePlan::psd_unblended;
  }
  return why;
}

}  // namespace

const char *stb_source_refusal(const char *path, SourcePlan *plan) {
  *plan = SourcePlan::stb;
  const FilePtr f(fopen(path, "rb"));
  if (!f) return nullptr;  // stb reports the open failure itself
  Reader in(f.get());
  return refusal(in, plan);
}

const char *stb_source_refusal(const uint8_t *data, size_t size, SourcePlan *plan) {
  Reader in(data, size);
  return refusal(in, plan);
}
