// stb_guard.cpp: header checks on source files that stb_image 2.27 would
// misread, made before stb sees the file.
//
// What stb 2.27 does with hostile sources, and what stops it here:
// - its PNM loader reads the width, height and maximum value into an int
//   without an overflow check, so a header number of ten digits or more is
//   undefined behaviour; a number beyond stb's own limits (2^24 for a side,
//   65535 for the maximum value) is refused below, so stb refuses nothing
//   it would have loaded.
// - its TGA and PNM loaders hand out pixel rows that a short file never
//   filled, and its BMP loader takes colours for out-of-palette indices from
//   a stack array it never set: stb_impl.cpp compiles stb with zero-filled
//   allocations and (through the build) zero-initialised locals, so such
//   pixels come out black instead of carrying old memory.
#include "internal.h"

#include <cstdint>
#include <cstdio>

namespace {

constexpr int64_t kMaxSide = int64_t{1} << 24;  // stb's STBI_MAX_DIMENSIONS
constexpr int64_t kMaxSample = 65535;

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Skips white space and '#' comments (to the end of their line); returns
// the first other character, or EOF.
int skip_space(FILE *f) {
  int c = getc(f);
  for (;;) {
    while (c != EOF && is_space(c)) c = getc(f);
    if (c != '#') return c;
    while (c != EOF && c != '\n' && c != '\r') c = getc(f);
  }
}

// The decimal number starting at 'c', saturated far above any limit; 'c'
// ends on the character after it.
int64_t read_number(FILE *f, int &c) {
  int64_t value = 0;
  while (c >= '0' && c <= '9') {
    if (value < (int64_t{1} << 40)) value = value * 10 + (c - '0');
    c = getc(f);
  }
  return value;
}

// A binary PNM (P5, P6) whose width, height or maximum value lies beyond
// what stb accepts.
const char *pnm_refusal(FILE *f) {
  const int p = getc(f), kind = getc(f);
  if (p != 'P' || (kind != '5' && kind != '6')) return nullptr;
  const int64_t limits[] = {kMaxSide, kMaxSide, kMaxSample};
  for (int64_t limit : limits) {
    int c = skip_space(f);
    if (read_number(f, c) > limit) return limit == kMaxSample ? "max value > 65535" : "too large";
    ungetc(c, f);
  }
  return nullptr;
}

}  // namespace

const char *stb_source_refusal(const char *path) {
  FILE *f = fopen(path, "rb");
  if (f == nullptr) return nullptr;  // stb reports the open failure itself
  const char *why = pnm_refusal(f);
  fclose(f);
  return why;
}
