// SPDX-License-Identifier: MIT
// photo_png_rows_test.cpp: the PNG photo writer with each of its heap
// requests refused in turn, libspng's and zlib's included.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/writers.h"
#include "fault.h"
#include "fixtures.h"

namespace {

// Runs write_photo_png on a 40 x 30 four-channel picture at 8 and 16 bits, collecting the output
// in memory with a sink that accepts whatever it is given. At either depth a clean run comes
// first, then for malloc, calloc and realloc a counting run followed by one run per counted call
// with that call refused. Counts have to be read before reset() zeroes them, and the ordinals only
// fit if equal input makes equal heap requests.
struct MemorySink : Sink {
  std::vector<uint8_t> bytes;
  bool write(const void *data, size_t size) override {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    bytes.insert(bytes.end(), p, p + size);
    return true;
  }
};

TEST(PhotoPngRows, EveryAllocationFailureIsReportedAndNothingLeaks) {
  const int w = 40, h = 30;
  // Eight bytes a pixel hold four 16-bit channels: 40 * 30 * 8 = 9600 bytes in rows of 320. The
  // 8-bit pass has rows of 160 and covers the first 4800.
  std::vector<uint8_t> px(size_t(w) * h * 8);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 31);
  Metadata meta;
  meta.exif = fx::Block(false).layout({}).bytes();  // IFD0 with no entries
  meta.xmp = {'<', 'x', '/', '>'};
  meta.icc.assign(5000, 0x42);

  for (const int depth : {8, 16}) {
    fault::reset();
    MemorySink clean;
    ASSERT_TRUE(write_photo_png(clean, px.data(), size_t(w) * 4 * depth / 8, w, h, 4, depth, meta,
                                nullptr));
    const int allocations = fault::calls(fault::Call::malloc) + fault::calls(fault::Call::calloc) +
                            fault::calls(fault::Call::realloc);
    // Without counted calls the loops below would try no case and still pass.
    ASSERT_GE(allocations, 4) << "libspng no longer allocates through the library's heap";
    EXPECT_EQ(fault::unreleased(), "");
    for (const fault::Call call : {fault::Call::malloc, fault::Call::calloc, fault::Call::realloc}) {
      fault::reset();
      MemorySink probe;
      write_photo_png(probe, px.data(), size_t(w) * 4 * depth / 8, w, h, 4, depth, meta, nullptr);
      const int n_calls = fault::calls(call);
      for (int n = 1; n <= n_calls; ++n) {
        SCOPED_TRACE(std::to_string(depth) + " bits, call kind " + std::to_string(int(call)) +
                     ", refused at " + std::to_string(n));
        fault::reset();
        fault::arm(call, n);
        MemorySink sink;
        const char *why = nullptr;
        const bool ok = write_photo_png(sink, px.data(), size_t(w) * 4 * depth / 8, w, h, 4,
                                        depth, meta, &why);
        // Exactly one fired fault proves that the n-th call was reached, so the failure below
        // comes from it.
        EXPECT_EQ(fault::fired(), 1);
        EXPECT_FALSE(ok);
        EXPECT_STREQ(why, "out of memory");
        EXPECT_EQ(fault::unreleased(), "");
      }
    }
  }
  fault::reset();
}

}  // namespace
