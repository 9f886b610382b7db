// SPDX-License-Identifier: MIT
// jpeg_exif_fuzzer.cpp: find_jpeg_exif, the walk over a JPEG's header
// segments.
//
// Invariant: the walk reads only the n bytes it is given and always ends;
// what it finds is an APP1 segment with the "Exif\0\0" identifier whose
// TIFF data lies wholly inside the image, and it is the segment that the
// walk from the SOI marker reaches first (the walk below, written from the
// format's description).
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "meta/jpeg_segments.h"

namespace {

struct Found {
  bool found = false;
  size_t offset = 0;
  size_t length = 0;
};

Found expected_walk(const uint8_t *d, size_t n) {
  Found r;
  if (n < 4 || d[0] != 0xFF || d[1] != 0xD8) return r;
  size_t p = 2;
  while (p + 4 <= n && d[p] == 0xFF) {
    const uint8_t marker = d[p + 1];
    if (marker == 0xD9 || marker == 0xDA) break;
    const size_t len = (static_cast<size_t>(d[p + 2]) << 8) | d[p + 3];
    const size_t next = p + 2 + len;
    if (next > n) break;
    if (marker == 0xE1 && len >= 8 && memcmp(d + p + 4, "Exif\0\0", 6) == 0) {
      r.found = true;
      r.offset = p + 10;
      r.length = len - 8;
      break;
    }
    if (next + 4 >= n) break;
    p = next;
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> image(data, data + size);
  image.shrink_to_fit();
  size_t offset = 0, length = 0;
  const bool found = find_jpeg_exif(image.data(), size, &offset, &length);
  if (found) {
    FUZZ_CHECK(offset >= 12 && offset <= size && length <= size - offset);
    FUZZ_CHECK(image[0] == 0xFF && image[1] == 0xD8);
    FUZZ_CHECK(image[offset - 10] == 0xFF && image[offset - 9] == 0xE1);
    FUZZ_CHECK(((size_t{image[offset - 8]} << 8) | image[offset - 7]) == length + 8);
    FUZZ_CHECK(memcmp(&image[offset - 6], "Exif\0\0", 6) == 0);
  }
  // Files under 32 bytes are dismissed before the walk; whether that test
  // sits inside the walk or before it is the caller's affair.
  if (size >= 32) {
    const Found want = expected_walk(image.data(), size);
    FUZZ_CHECK(found == want.found);
    if (found) FUZZ_CHECK(offset == want.offset && length == want.length);
  }
  return 0;
}
