// SPDX-License-Identifier: MIT
// orientation_fuzzer.cpp: the orientation inside TIFF data and XMP
// packets, and the TIFF data of a HEIF Exif item.
//
// Invariant: exif_orientation gives 0..8; set_exif_orientation either
// succeeds, after which the orientation reads back as the value written and
// the header is unchanged, or fails leaving the data as it was.
// set_xmp_orientation_one keeps the length, changes only digits 2..8 into
// 1, and a second pass changes nothing.  exif_block_to_tiff returns a
// suffix of the item that starts with a TIFF byte-order mark.
#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "meta/orientation.h"

using Bytes = std::vector<uint8_t>;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Bytes tiff(data, data + size);
  tiff.shrink_to_fit();
  const int found = exif_orientation(tiff);
  FUZZ_CHECK(found >= 0 && found <= 8);
  for (int v = 1; v <= 8; ++v) {
    Bytes t = tiff;
    t.shrink_to_fit();
    const bool done = set_exif_orientation(t, v);
    FUZZ_CHECK(t.size() == tiff.size());
    if (!done) {
      FUZZ_CHECK(t == tiff);
      continue;
    }
    FUZZ_CHECK(exif_orientation(t) == v);
    // The header, IFD0's offset included, stays.
    FUZZ_CHECK(std::equal(t.begin(), t.begin() + 8, tiff.begin()));
  }

  Bytes xmp = tiff;
  set_xmp_orientation_one(xmp);
  FUZZ_CHECK(xmp.size() == tiff.size());
  for (size_t i = 0; i < xmp.size(); ++i)
    if (xmp[i] != tiff[i]) FUZZ_CHECK(xmp[i] == '1' && tiff[i] >= '2' && tiff[i] <= '8');
  Bytes again = xmp;
  set_xmp_orientation_one(again);
  FUZZ_CHECK(again == xmp);

  Bytes out;
  if (exif_block_to_tiff(tiff.data(), size, &out)) {
    FUZZ_CHECK(out.size() >= 8 && out.size() <= size);
    FUZZ_CHECK(std::equal(out.begin(), out.end(), tiff.end() - static_cast<long>(out.size())));
    FUZZ_CHECK(memcmp(out.data(), "II*\0", 4) == 0 || memcmp(out.data(), "MM\0*", 4) == 0);
  }
  return 0;
}
