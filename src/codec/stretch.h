// SPDX-License-Identifier: MIT
// stretch.h: big-endian samples of fewer than 16 bits stretched to the
// full 16-bit range, for the writers of 16-bit rows.
#ifndef VARDEL_CODEC_STRETCH_H
#define VARDEL_CODEC_STRETCH_H

#include <cstddef>
#include <cstdint>

// Samples of 'bits' bits stretched to 16, rounded; those above the largest
// value count as it.  Up to 12 bits through a table, which turns the
// division into one load per sample.
class Stretch {
 public:
  explicit Stretch(int bits) : max_((1u << bits) - 1), table_(bits <= kTableBits) {
    if (table_)
      for (uint32_t v = 0; v <= max_; ++v) lut_[v] = widen(v);
  }
  // The stretched value of the big-endian sample at 'src'.
  uint16_t operator()(const unsigned char *src) const {
    uint32_t v = (static_cast<uint32_t>(src[0]) << 8) | src[1];
    if (v > max_) v = max_;
    return table_ ? lut_[v] : widen(v);
  }

 private:
  static constexpr int kTableBits = 12;
  uint16_t widen(uint32_t v) const { return static_cast<uint16_t>((v * 65535u + max_ / 2) / max_); }
  uint32_t max_;
  bool table_;
  uint16_t lut_[1u << kTableBits] = {};
};

#endif  // VARDEL_CODEC_STRETCH_H
