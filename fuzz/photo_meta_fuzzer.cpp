// SPDX-License-Identifier: MIT
// photo_meta_fuzzer.cpp: read_jpeg_metadata and read_png_metadata, the
// walks over a JPEG's header segments and a PNG's chunks.
//
// Invariant: each walk reads only the n bytes it is given and always ends;
// it fails only on a missing SOI or signature, leaving nothing behind; a
// block taken as stored (JPEG EXIF and XMP behind their identifiers, PNG
// eXIf) is a range of the input, a joined ICC profile is no larger than the
// input, and an inflated block is no larger than kMaxInflatedBlock.  The
// PNG walk runs twice: as given, and with every chunk's CRC made right, so
// that mutated chunks reach the readers behind the CRC check.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <zlib.h>

#include "fuzz_support.h"
#include "meta/jpeg_segments.h"
#include "meta/png_chunks.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool empty(const Metadata &m) { return m.exif.empty() && m.xmp.empty() && m.icc.empty(); }

// True when 'prefix' followed by 'block' occurs in the input.
bool stored_after(const uint8_t *d, size_t n, const Bytes &prefix, const Bytes &block) {
  Bytes needle = prefix;
  needle.insert(needle.end(), block.begin(), block.end());
  return std::search(d, d + n, needle.begin(), needle.end()) != d + n;
}

uint32_t be32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void fix_crcs(uint8_t *d, size_t n) {
  for (size_t p = 8; n - p >= 12;) {
    const uint32_t len = be32(d + p);
    if (len > n - p - 12) return;
    const uint32_t crc = static_cast<uint32_t>(crc32(0, d + p + 4, len + 4));
    for (int i = 0; i < 4; ++i) d[p + 8 + len + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    p += size_t{12} + len;
  }
}

void check_png(const uint8_t *d, size_t n) {
  Metadata m;
  const bool ok = read_png_metadata(d, n, &m);
  FUZZ_CHECK(ok == (n >= 8 && memcmp(d, "\x89PNG\r\n\x1a\n", 8) == 0));
  if (!ok) FUZZ_CHECK(empty(m));
  if (!m.exif.empty()) FUZZ_CHECK(stored_after(d, n, {}, m.exif));
  FUZZ_CHECK(m.xmp.size() <= kMaxInflatedBlock);
  FUZZ_CHECK(m.icc.size() <= kMaxInflatedBlock);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Exactly 'size' bytes on the heap, so that a read past them is caught.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
  if (size > 0) memcpy(copy.get(), data, size);
  const uint8_t *d = copy.get();

  Metadata m;
  const bool ok = read_jpeg_metadata(d, size, &m);
  FUZZ_CHECK(ok == (size >= 2 && d[0] == 0xFF && d[1] == 0xD8));
  if (!ok) FUZZ_CHECK(empty(m));
  if (!m.exif.empty()) FUZZ_CHECK(stored_after(d, size, Bytes{'E', 'x', 'i', 'f', 0, 0}, m.exif));
  static const char kXmpId[] = "http://ns.adobe.com/xap/1.0/";
  if (!m.xmp.empty())
    FUZZ_CHECK(stored_after(d, size, Bytes(kXmpId, kXmpId + sizeof kXmpId), m.xmp));
  FUZZ_CHECK(m.icc.size() <= size);

  check_png(d, size);
  if (size >= 8 && memcmp(d, "\x89PNG\r\n\x1a\n", 8) == 0) {
    fix_crcs(copy.get(), size);
    check_png(d, size);
  }
  return 0;
}
