// SPDX-License-Identifier: MIT
// raw_writer.cpp: the decoded rows handed over as they are, packed, for a
// host that wants pixels rather than a file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "codec/writers.h"

namespace {

struct Free {
  void operator()(void *p) const { free(p); }
};

// Big-endian samples of 'bits' bits, stretched to 16 and rounded, in the
// machine's order; values above the largest count as it.  Up to 12 bits
// through a table.
class Stretch {
 public:
  explicit Stretch(int bits) : max_((1u << bits) - 1), table_(bits <= kTableBits) {
    if (table_)
      for (uint32_t v = 0; v <= max_; ++v) lut_[v] = widen(v);
  }
  void row(const unsigned char *src, uint16_t *dst, size_t count) const {
    for (size_t i = 0; i < count; ++i, src += 2) {
      uint32_t v = (static_cast<uint32_t>(src[0]) << 8) | src[1];
      if (v > max_) v = max_;
      dst[i] = table_ ? lut_[v] : widen(v);
    }
  }

 private:
  static constexpr int kTableBits = 12;
  uint16_t widen(uint32_t v) const {
    return static_cast<uint16_t>((v * 65535u + max_ / 2) / max_);
  }
  uint32_t max_;
  bool table_;
  uint16_t lut_[1u << kTableBits] = {};
};

}  // namespace

bool write_raw_rows(Sink &sink, const Rows &rows, const char **why) {
  const char *unused;
  if (why == nullptr) why = &unused;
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
  for (int y = 0; y < rows.height; ++y, src += rows.stride) {
    stretch.row(src, row.get(), row_size / 2);
    if (!sink.write(row.get(), row_size)) {
      *why = "write failed";
      return false;
    }
  }
  return true;
}
