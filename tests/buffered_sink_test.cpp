// SPDX-License-Identifier: MIT
// buffered_sink_test.cpp: the blocks handed to the wrapped sink, a refusing
// sink, and the library's writers against stb's own in-memory output.
#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "codec/stb.h"
#include "io/buffered_sink.h"

namespace {

// Keeps every write it is given, as one block each; refuses the write
// numbered 'refuse_at' (1 is the first) and every one after it.
class Recorder : public Sink {
 public:
  explicit Recorder(int refuse_at = 0) : refuse_at_(refuse_at) {}
  bool write(const void *data, size_t size) override {
    ++calls;
    if (refuse_at_ > 0 && calls >= refuse_at_) return false;
    const auto *p = static_cast<const uint8_t *>(data);
    blocks.emplace_back(p, p + size);
    return true;
  }
  fx::Bytes joined() const {
    fx::Bytes all;
    for (const fx::Bytes &b : blocks) all.insert(all.end(), b.begin(), b.end());
    return all;
  }
  std::vector<fx::Bytes> blocks;
  int calls = 0;

 private:
  int refuse_at_;
};

fx::Bytes counting(size_t n, size_t start) {
  fx::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((start + i) * 7 + 3);
  return b;
}

TEST(BufferedSink, PassesEveryByteInOrderInBlocksOfItsCapacity) {
  struct Case {
    size_t capacity;
    std::vector<size_t> writes;
  };
  const Case cases[] = {
      {64, {64, 1, 63, 64}},           // exact fills
      {64, {10, 60, 200, 5}},          // a write that overflows, one larger than the block
      {7, {3, 3, 3, 3, 3, 0, 3}},      // an empty write among them
      {1, {1, 2, 1}},
      {0, {5, 9}},                     // no block: straight through
      {BufferedSink::kDefaultCapacity, {64, 65536, 100000, 3}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity));
    Recorder target;
    BufferedSink sink(target, c.capacity);
    fx::Bytes want;
    for (const size_t n : c.writes) {
      const fx::Bytes part = counting(n, want.size());
      ASSERT_TRUE(sink.write(part.data(), part.size()));
      want.insert(want.end(), part.begin(), part.end());
    }
    ASSERT_TRUE(sink.flush());
    EXPECT_EQ(target.joined(), want);
    for (const fx::Bytes &b : target.blocks) EXPECT_FALSE(b.empty());
    // Every block but the last is a full one or more (a write passed through).
    for (size_t i = 0; i + 1 < target.blocks.size(); ++i) EXPECT_GE(target.blocks[i].size(), c.capacity);
    // A second flush has nothing left to hand over.
    const int calls = target.calls;
    EXPECT_TRUE(sink.flush());
    EXPECT_EQ(target.calls, calls);
  }
}

TEST(BufferedSink, NothingReachesTheTargetBeforeABlockFillsOrAFlush) {
  Recorder target;
  BufferedSink sink(target, 16);
  const fx::Bytes part = counting(15, 0);
  ASSERT_TRUE(sink.write(part.data(), part.size()));
  EXPECT_EQ(target.calls, 0);
  ASSERT_TRUE(sink.write(part.data(), 2));
  EXPECT_EQ(target.calls, 1);
}

TEST(BufferedSink, ARefusedWriteFailsItForGood) {
  struct Case {
    const char *name;
    int refuse_at;         // the target's write that fails
    size_t capacity;
    size_t failing_write;  // the sink's write (0-based) that sees it, or SIZE_MAX: the flush
  };
  // Writes of 10 bytes each, five of them, then the flush.
  const Case cases[] = {
      {"the first block", 1, 16, 1},
      {"a later block", 2, 16, 3},
      {"the last block, at the flush", 4, 16, SIZE_MAX},
      {"a write passed straight through", 1, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Recorder target(c.refuse_at);
    BufferedSink sink(target, c.capacity);
    const fx::Bytes part = counting(10, 0);
    for (size_t i = 0; i < 5; ++i)
      EXPECT_EQ(sink.write(part.data(), part.size()), i < c.failing_write) << "write " << i;
    EXPECT_FALSE(sink.flush());
    // The target is never asked again once it has refused.
    EXPECT_EQ(target.calls, c.refuse_at);
  }
}

void append(void *context, void *data, int size) {
  auto *b = static_cast<fx::Bytes *>(context);
  b->insert(b->end(), static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
}

// The buffered file path changes where the bytes go, never which: each
// writer's file equals stb_image_write's own output for the same pixels,
// for images whose files span several blocks and for one smaller than one.
TEST(BufferedSink, WritersFilesEqualStbsInMemoryOutput) {
  struct Case {
    const char *name;
    Format writer;
    int quality;
  };
  const Case writers[] = {{"jpeg q90", Format::jpeg, 90}, {"jpeg q40", Format::jpeg, 40},
                          {"png", Format::png, 0}, {"bmp", Format::bmp, 0}};
  struct Size {
    int w, h, c;
  };
  const Size sizes[] = {{640, 480, 3}, {333, 257, 4}, {9, 5, 3}};
  fx::TempDir dir;
  for (const Case &c : writers) {
    for (const Size &s : sizes) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(s.w) + "x" + std::to_string(s.h) +
                   "x" + std::to_string(s.c));
      const fx::Image img = fx::pattern(s.w, s.h, s.c, s.w);
      fx::Bytes want;
      int encoded = 0;
      switch (c.writer) {
        case Format::jpeg:
          encoded = stbi_write_jpg_to_func(append, &want, s.w, s.h, s.c, img.pixels.data(), c.quality);
          break;
        case Format::png:
          encoded = stbi_write_png_to_func(append, &want, s.w, s.h, s.c, img.pixels.data(), s.w * s.c);
          break;
        case Format::bmp:
          encoded = stbi_write_bmp_to_func(append, &want, s.w, s.h, s.c, img.pixels.data());
          break;
      }
      ASSERT_NE(encoded, 0);
      const std::string out = dir / "out";
      ASSERT_EQ(stb_write_file(out.c_str(), c.writer, s.w, s.h, s.c, img.pixels.data(), c.quality), 1);
      const fx::Bytes got = fx::read_file(out);
      EXPECT_EQ(got.size(), want.size());
      EXPECT_TRUE(got == want);
    }
  }
}

}  // namespace
