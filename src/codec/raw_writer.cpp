// SPDX-License-Identifier: MIT
// raw_writer.cpp: the decoded rows handed over as they are, packed, for a
// host that wants pixels rather than a file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "codec/stretch.h"
#include "codec/writers.h"

namespace {

// Checks an image description, then sends its pixels to a sink row by row without padding or
// header. 8-bit rows go straight from the source, while 16-bit rows are first stretched into one
// reused row buffer. A failed write stops the work, and rows already sent stay sent.
struct Free {
  void operator()(void *p) const { free(p); }
};

}  // namespace

bool write_raw_rows(Sink &sink, const Rows &rows, const char **why) {
  const char *unused;
  // Lets the failure paths below set a reason without testing for null.
  if (why == nullptr) why = &unused;
  // source_bits is checked only at 16 bits, as the 8-bit path never uses it.
  if (rows.pixels == nullptr || rows.width <= 0 || rows.height <= 0 ||
      (rows.channels != 1 && rows.channels != 3 && rows.channels != 4) ||
      (rows.bit_depth != 8 && rows.bit_depth != 16) || rows.stride < rows.row_size() ||
      (rows.bit_depth == 16 && (rows.source_bits < 9 || rows.source_bits > 16))) {
    *why = "invalid image";
    return false;
  }
  const size_t row_size = rows.row_size();
  const unsigned char *src = static_cast<const unsigned char *>(rows.pixels);
  if (rows.bit_depth == 8) {
    if (rows.packed()) {
      if (sink.write(src, row_size * static_cast<size_t>(rows.height))) return true;
      *why = "write failed";
      return false;
    }
    // Steps by stride but writes row_size bytes, which drops the padding.
    for (int y = 0; y < rows.height; ++y, src += rows.stride) {
      if (!sink.write(src, row_size)) {
        *why = "write failed";
        return false;
      }
    }
    return true;
  }
  std::unique_ptr<uint16_t, Free> row(static_cast<uint16_t *>(malloc(row_size)));
  if (!row) {
    *why = "out of memory";
    return false;
  }
  const Stretch stretch(rows.source_bits);
  // Stretched to 16 bits, in the machine's order.
  for (int y = 0; y < rows.height; ++y, src += rows.stride) {
    // row_size is in bytes, so 600 bytes make 300 samples.
    for (size_t i = 0; i < row_size / 2; ++i) row.get()[i] = stretch(src + 2 * i);
    if (!sink.write(row.get(), row_size)) {
      *why = "write failed";
      return false;
    }
  }
  return true;
}
