// SPDX-License-Identifier: MIT
// detect.cpp: HEIC/HEIF files told by their first 64 bytes.
#include "ops/detect.h"

#include <libheif/heif.h>

#include <cstdio>
#include <cstring>

#include "base/files.h"
#include "base/memory.h"

namespace {

constexpr size_t kProbeSize = 64;
constexpr size_t kMinProbe = 12;  // box size, box type and major brand

// Brands that mark a HEIF still or sequence, compared case-sensitively.
constexpr const char *kBrands[] = {"heic", "heix", "hevc", "hevx", "heim",
                                   "heis", "hevm", "hevs", "mif1", "msf1"};

bool is_at(const uint8_t *probe, size_t pos, const char *four) {
  return memcmp(probe + pos, four, 4) == 0;
}

// The major brand at 8, then every whole four-byte group from 16 to the end
// of the probe: the box size is not trusted, so a brand in the box after the
// file-type box counts too.
bool has_listed_brand(const uint8_t *probe, size_t n) {
  for (const char *brand : kBrands) {
    if (is_at(probe, 8, brand)) return true;
    for (size_t pos = 16; pos + 4 <= n; pos += 4)
      if (is_at(probe, pos, brand)) return true;
  }
  return false;
}

}  // namespace

int probe_is_heif(const uint8_t *probe, size_t n) {
  if (n < kMinProbe) return 0;
  if (n > kProbeSize) n = kProbeSize;  // only the first 64 bytes are ever judged
  const heif_filetype_result verdict = heif_check_filetype(probe, static_cast<int>(n));
  if (verdict == heif_filetype_yes_supported || verdict == heif_filetype_yes_unsupported) return 1;
  if (!is_at(probe, 4, "ftyp")) return 0;
  return has_listed_brand(probe, n) ? 1 : 0;
}

int is_heic_file(const char *in_path) noexcept {
  // The answer is all this call reports: not even a failure touches the slot.
  try {
    // A directory reads as nothing and a named pipe would wait for a writer.
    if (is_existing_non_regular(in_path)) return 0;
    uint8_t probe[kProbeSize];
    size_t n = 0;
    {
      const FilePtr file(fopen(in_path, "rb"));
      if (!file) return 0;
      n = fread(probe, 1, sizeof probe, file.get());
    }  // closed before any test: the verdict needs only the bytes
    return probe_is_heif(probe, n);
  } catch (...) {
    return 0;
  }
}
