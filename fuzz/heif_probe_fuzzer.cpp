// SPDX-License-Identifier: MIT
// heif_probe_fuzzer.cpp: probe_is_heif on raw probes of up to 64 bytes.
//
// Invariant: the verdict is 0 or 1, reads only the n bytes it is given, is
// 0 below 12 bytes, and is 1 exactly when libheif says yes or the file-type
// box names a listed brand as major brand or in a whole four-byte group from
// byte 16 to the end of the probe.
#include <libheif/heif.h>

#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "ops/detect.h"

namespace {

const char *const kBrands[] = {"heic", "heix", "hevc", "hevx", "heim",
                               "heis", "hevm", "hevs", "mif1", "msf1"};

int expected_verdict(const uint8_t *p, size_t n) {
  if (n < 12) return 0;
  const heif_filetype_result ft = heif_check_filetype(p, static_cast<int>(n));
  if (ft == heif_filetype_yes_supported || ft == heif_filetype_yes_unsupported) return 1;
  if (memcmp(p + 4, "ftyp", 4) != 0) return 0;
  for (const char *brand : kBrands) {
    if (memcmp(p + 8, brand, 4) == 0) return 1;
    for (size_t at = 16; at + 4 <= n; at += 4)
      if (memcmp(p + at, brand, 4) == 0) return 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const size_t n = size < 64 ? size : 64;
  // Exactly n bytes on the heap, so that a read past the probe is caught.
  std::vector<uint8_t> probe(data, data + n);
  probe.shrink_to_fit();
  const int verdict = probe_is_heif(probe.data(), n);
  FUZZ_CHECK(verdict == 0 || verdict == 1);
  FUZZ_CHECK(verdict == expected_verdict(probe.data(), n));
  return 0;
}
