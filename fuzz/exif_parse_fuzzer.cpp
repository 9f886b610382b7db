// SPDX-License-Identifier: MIT
// exif_parse_fuzzer.cpp: parse_exif_to_json on raw blocks.
//
// Invariant: for any block the parser reads nothing outside it, allocates
// nothing, and writes either the no-EXIF report (result 0) or an EXIF JSON
// report of the fixed key order, plain ASCII, 156 to 647 characters
// (result 1); a smaller 'out_size' gets a prefix of the same text, as a
// bounded print gives, and nothing beyond 'out_size' is touched.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "malloc_counter.h"
#include "report_check.h"
#include "meta/exif_parse.h"

namespace {

constexpr char kNoExif[] = "{\"ExifPresent\":false}";

void check_ascii(const char *text) {
  for (const char *p = text; *p != '\0'; ++p) FUZZ_CHECK(*p >= 0x20 && *p <= 0x7e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The library's own caller passes 8192 bytes.
  std::vector<char> full(8192, '\x7f');
  int result = -1;
  {
    fuzz::MallocCounter counter;
    result = parse_exif_to_json(data, size, full.data(), full.size());
    FUZZ_CHECK(counter.allocations() == 0);
  }
  FUZZ_CHECK(result == 0 || result == 1);
  const size_t len = strnlen(full.data(), full.size());
  FUZZ_CHECK(len < full.size());
  if (result == 0) {
    FUZZ_CHECK(strcmp(full.data(), kNoExif) == 0);
  } else {
    FUZZ_CHECK(len >= 156 && len <= 647);
    check_ascii(full.data());
    if (!fuzz::is_exif_report(full.data())) {
      fprintf(stderr, "malformed report: %s\n", full.data());
      FUZZ_CHECK(false);
    }
  }

  // A capacity chosen by the input: a buffer of exactly that size on the
  // heap, so that a write past it is caught.
  const size_t small = size > 0 ? data[size - 1] % 200 : 0;
  char *out = new char[small + 1];
  memset(out, '\x7f', small + 1);
  const int again = parse_exif_to_json(data, size, small > 0 ? out : nullptr, small);
  FUZZ_CHECK(out[small] == '\x7f');
  if (small < 32) {
    FUZZ_CHECK(again == 0);
    if (small >= 22) FUZZ_CHECK(strcmp(out, kNoExif) == 0);
    else FUZZ_CHECK(small == 0 || out[0] == '\x7f');
  } else {
    FUZZ_CHECK(again == result);
    FUZZ_CHECK(strlen(out) == std::min(len, small - 1));
    FUZZ_CHECK(memcmp(out, full.data(), strlen(out)) == 0);
  }
  delete[] out;
  return 0;
}
