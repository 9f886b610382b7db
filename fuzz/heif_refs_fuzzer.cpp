// SPDX-License-Identifier: MIT
// heif_refs_fuzzer.cpp: check_item_references, coded_item_ids and the
// sequence frame count on any bytes.
//
// Invariant: the check ends, reads only the bytes it is given, and gives
// the same verdict whatever reason buffer it has; a refusal always comes
// with a reason that starts "derived image item ", cut to the buffer, and
// a pass leaves the buffer empty.  The coded ids come sorted and distinct.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "heif/refs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  char why[128];
  memset(why, 'x', sizeof why);
  const bool ok = check_item_references(data, size, why, sizeof why);
  FUZZ_CHECK(memchr(why, '\0', sizeof why) != nullptr);
  const std::string reason = why;
  if (ok) {
    FUZZ_CHECK(reason.empty());
  } else {
    FUZZ_CHECK(reason.rfind("derived image item ", 0) == 0);
  }

  FUZZ_CHECK(check_item_references(data, size, nullptr, 0) == ok);
  const std::vector<uint32_t> coded = coded_item_ids(data, size);
  for (size_t i = 1; i < coded.size(); ++i) FUZZ_CHECK(coded[i - 1] < coded[i]);
  (void)file_sequence_frames(data, size);
  char small[8];
  FUZZ_CHECK(check_item_references(data, size, small, sizeof small) == ok);
  FUZZ_CHECK(reason.rfind(small, 0) == 0);  // the cut reason is the start of the whole one
  return 0;
}
