// SPDX-License-Identifier: MIT
// strip_rows_test.cpp: the photo writers' strips with each heap request and
// each helper thread's start refused in turn.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/strips.h"
#include "codec/writers.h"
#include "fault.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs the JPEG and PNG photo writers on one generated image, collecting their output in memory so
// that two runs can be compared byte by byte. Each test first makes a run with nothing armed to
// learn how many thread starts or heap requests occur, then repeats it with one of them refused. A
// refused thread must leave the bytes unchanged, while a refused heap request must fail the write.
// The sink itself accepts everything, so it never causes a failure.
struct MemorySink : Sink {
  Bytes bytes;
  bool write(const void *data, size_t size) override {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    bytes.insert(bytes.end(), p, p + size);
    return true;
  }
};

// The height is 99 rows: six full JPEG strips of 16 rows and a last one of 3, so the short final
// strip is covered as well.
constexpr int kW = 80, kH = 16 * 6 + 3;

// Mixes the index with its higher bits, so that the rows differ and a strip written in the wrong
// place would change the output.
Bytes pixels() {
  Bytes px(size_t(kW) * kH * 3);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i * 7) ^ (i >> 9));
  return px;
}

// Each writer over strips of about one MCU row (JPEG) or a few rows (PNG).
struct Writer {
  const char *name;
  std::function<bool(Sink &, const Bytes &, int threads, const char **)> run;
};

// The last number in each call is the strip size in bytes: 80 * 3 * 16 = 3840 for 16 rows, or 2400
// for 10. The 16-bit writer takes half the width, since 40 * 3 * 2 bytes is the same 240-byte row
// and the same buffer serves.
const Writer kWriters[] = {
    {"jpeg",
     [](Sink &s, const Bytes &px, int threads, const char **why) {
       return write_photo_jpeg(s, px.data(), kW * 3, kW, kH, 3, 90, Metadata{}, why,
                               {threads, size_t(kW) * 3 * 16});
     }},
    {"png 8",
     [](Sink &s, const Bytes &px, int threads, const char **why) {
       return write_photo_png(s, px.data(), kW * 3, kW, kH, 3, 8, Metadata{}, why, 8, 6,
                              {threads, size_t(kW) * 3 * 10});
     }},
    {"png 16",
     [](Sink &s, const Bytes &px, int threads, const char **why) {
       return write_photo_png(s, px.data(), kW * 3, kW / 2, kH, 3, 16, Metadata{}, why, 10, 1,
                              {threads, size_t(kW) * 3 * 10});
     }},
};

TEST(StripRows, AHelperThatCannotStartLeavesTheSameFile) {
  const Bytes px = pixels();
  for (const Writer &w : kWriters) {
    fault::reset();
    MemorySink clean;
    ASSERT_TRUE(w.run(clean, px, 4, nullptr));
    // The caller works as the fourth thread. If fewer helpers were started, refusing the third
    // start below would test nothing.
    ASSERT_EQ(fault::calls(fault::Call::thread_start), 3) << "three helpers beside the caller";
    for (const int n : {1, 2, 3, fault::kEvery}) {
      SCOPED_TRACE(std::string(w.name) + ", thread start " + std::to_string(n) + " refused");
      fault::reset();
      fault::arm(fault::Call::thread_start, n);
      MemorySink sink;
      const char *why = nullptr;
      EXPECT_TRUE(w.run(sink, px, 4, &why)) << why;
      // At least one, because kEvery refuses more than one start.
      EXPECT_GE(fault::fired(), 1);
      EXPECT_TRUE(sink.bytes == clean.bytes);
      EXPECT_EQ(fault::unreleased(), "");
    }
  }
  fault::reset();
  // Helpers must be given back even when their thread did not start, or the count would stay above
  // zero.
  EXPECT_EQ(helpers_in_use(), 0);
}

TEST(StripRows, EveryAllocationFailureIsReportedAndNothingLeaks) {
  const Bytes px = pixels();
  for (const Writer &w : kWriters)
    for (const int threads : {1, 4})
      for (const fault::Call call :
           {fault::Call::malloc, fault::Call::calloc, fault::Call::realloc}) {
        fault::reset();
        MemorySink probe;
        ASSERT_TRUE(w.run(probe, px, threads, nullptr));
        // The count depends on the writer and the thread number, so it is measured for each
        // combination. A kind of request that is not used gives 0 and the loop is skipped.
        const int n_calls = fault::calls(call);
        for (int n = 1; n <= n_calls; ++n) {
          SCOPED_TRACE(std::string(w.name) + ", " + std::to_string(threads) +
                       " threads, call kind " + std::to_string(int(call)) + ", refused at " +
                       std::to_string(n));
          fault::reset();
          fault::arm(call, n);
          MemorySink sink;
          const char *why = nullptr;
          const bool ok = w.run(sink, px, threads, &why);
          // Shows that the n-th request was reached in this run too; without it, a write that
          // failed for another reason could pass.
          EXPECT_EQ(fault::fired(), 1);
          EXPECT_FALSE(ok);
          EXPECT_STREQ(why, "out of memory");
          EXPECT_EQ(fault::unreleased(), "");
        }
      }
  fault::reset();
}

}  // namespace
