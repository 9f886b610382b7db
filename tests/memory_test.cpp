// SPDX-License-Identifier: MIT
// memory_test.cpp: the photo family's memory forms: the same bytes as the
// path forms, the output in pieces through the callback, and clean refusals
// of hostile buffers, bad arguments and a callback that gives up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fixtures.h"
#include "vardel.h"

namespace {

using fx::Bytes;

// What a callback was handed: the bytes, the size of every piece, and a
// piece (1-based) to refuse, 0 for none.
struct Collected {
  Bytes bytes;
  std::vector<size_t> pieces;
  size_t refuse_at = 0;
};

int collect(void *user, const void *data, size_t size) {
  auto *c = static_cast<Collected *>(user);
  c->pieces.push_back(size);
  if (c->refuse_at != 0 && c->pieces.size() == c->refuse_at) return 0;
  const auto *p = static_cast<const uint8_t *>(data);
  c->bytes.insert(c->bytes.end(), p, p + size);
  return 1;
}

vardel_convert_options convert_options(int format, int depth = 0) {
  vardel_convert_options o;
  vardel_convert_options_init(&o);
  o.format = format;
  o.depth = depth;
  return o;
}

const char *extension(int format) {
  return format == VARDEL_FORMAT_JPEG ? ".jpg" : format == VARDEL_FORMAT_PNG ? ".png" : ".bmp";
}

// The path form's output for 'in', read back; fails the test when it fails.
Bytes convert_by_path(const std::string &in, const fx::TempDir &dir, const vardel_convert_options &o) {
  const std::string out = dir / (std::string("path") + extension(o.format));
  EXPECT_EQ(vardel_convert(in.c_str(), out.c_str(), &o), 1) << vardel_thread_error();
  return fx::read_file(out);
}

int convert_in_memory(const Bytes &in, const vardel_convert_options &o, Collected *c) {
  return vardel_convert_memory(in.data(), in.size(), collect, c, &o);
}

void expect_same_as_path(const std::string &in, const fx::TempDir &dir) {
  const Bytes data = fx::read_file(in);
  for (const int format : {VARDEL_FORMAT_JPEG, VARDEL_FORMAT_PNG, VARDEL_FORMAT_BMP}) {
    for (const int depth : {0, 8}) {
      if (depth == 8 && format != VARDEL_FORMAT_PNG) continue;
      SCOPED_TRACE(in + " as " + extension(format) + " depth " + std::to_string(depth));
      const vardel_convert_options o = convert_options(format, depth);
      const Bytes by_path = convert_by_path(in, dir, o);
      Collected c;
      ASSERT_EQ(convert_in_memory(data, o, &c), 1) << vardel_thread_error();
      EXPECT_STREQ(vardel_thread_error(), "");
      ASSERT_FALSE(by_path.empty());
      EXPECT_TRUE(c.bytes == by_path) << c.bytes.size() << " bytes from memory, " << by_path.size()
                                      << " from the path";
      for (const size_t piece : c.pieces) {
        EXPECT_GT(piece, 0u);
        EXPECT_LE(piece, size_t{64} << 10);
      }
    }
  }
}

TEST(MemoryConvert, GivesThePathFormsBytesForGeneratedFiles) {
  fx::TempDir dir;
  const std::vector<std::pair<std::string, fx::HeicRecipe>> files = {
      {"rgb", {.width = 37, .height = 21}},
      {"rgba", {.width = 33, .height = 17, .alpha = true}},
      // Large enough that every format needs several 64 KiB pieces.
      {"big", {.width = 640, .height = 480, .seed = 3}},
      {"exif", {.width = 24, .height = 16, .exif_blocks = {fx::Bytes(tk::heif_exif_item(tk::camera_tiff(false)))}}},
  };
  for (const auto &[name, recipe] : files) {
    const std::string in = dir / (name + ".heic");
    ASSERT_TRUE(fx::write_heic(in, recipe));
    expect_same_as_path(in, dir);
  }
}

TEST(MemoryConvert, GivesThePathFormsBytesForCorpusFiles) {
  const std::string corpus = fx::corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "the shared corpus is absent";
  fx::TempDir dir;
  int compared = 0;
  // A few of different kinds: 8 and 10 bits, alpha, grey, metadata.
  for (const char *name : {"RGB_10__29x100.heif", "RGBA_8__128x128.heif", "LA_8__29x100.heif",
                           "L_exif_xmp_iptc.heic", "alpha_1440x960.heic"}) {
    const std::string in = corpus + "/heic/" + name;
    if (!fx::exists(in)) continue;
    expect_same_as_path(in, dir);
    ++compared;
  }
  if (compared == 0) GTEST_SKIP() << "none of the chosen files is in " << corpus;
}

// A callback that gives up ends the call at once: no further piece is
// offered, and the message says who refused.
TEST(MemoryConvert, ACallbackThatRefusesFailsTheCallAndIsCalledNoMore) {
  fx::TempDir dir;
  const std::string in = dir / "big.heic";
  ASSERT_TRUE(fx::write_heic(in, {.width = 640, .height = 480, .seed = 3}));
  const Bytes data = fx::read_file(in);
  struct Case {
    int format;
    const char *message;
  };
  for (const Case &k : {Case{VARDEL_FORMAT_PNG, "Failed writing PNG output: the write callback refused it"},
                        Case{VARDEL_FORMAT_JPEG, "Failed writing JPEG output: the write callback refused it"},
                        Case{VARDEL_FORMAT_BMP, "Failed writing BMP output: the write callback refused it"}}) {
    Collected all;
    ASSERT_EQ(convert_in_memory(data, convert_options(k.format), &all), 1);
    ASSERT_GE(all.pieces.size(), 2u) << "the output fits one piece: refusing the n-th tells nothing";
    for (const size_t refuse_at : {size_t{1}, size_t{2}, all.pieces.size()}) {
      SCOPED_TRACE(std::string(extension(k.format)) + " refused at piece " + std::to_string(refuse_at));
      Collected c;
      c.refuse_at = refuse_at;
      EXPECT_EQ(convert_in_memory(data, convert_options(k.format), &c), 0);
      EXPECT_STREQ(vardel_thread_error(), k.message);
      EXPECT_EQ(c.pieces.size(), refuse_at);
    }
  }
}

TEST(MemoryConvert, RefusesBadArgumentsWithMessages) {
  fx::TempDir dir;
  const std::string in = dir / "a.heic";
  ASSERT_TRUE(fx::write_heic(in, {}));
  const Bytes data = fx::read_file(in);
  const vardel_convert_options png = convert_options(VARDEL_FORMAT_PNG);
  const vardel_convert_options autodetect = convert_options(VARDEL_FORMAT_AUTO);
  vardel_convert_options bad_depth = convert_options(VARDEL_FORMAT_PNG, 12);
  Collected c;
  struct Case {
    const char *name;
    const void *data;
    size_t size;
    vardel_write_fn write;
    const vardel_convert_options *options;
    const char *message;
  };
  const Case cases[] = {
      {"no callback", data.data(), data.size(), nullptr, &png, "Invalid arguments to vardel_convert_memory"},
      {"null data with a size", nullptr, 10, collect, &png, "Invalid arguments to vardel_convert_memory"},
      {"null data, size 0", nullptr, 0, collect, &png, "Failed to read HEIC data: the input is empty"},
      {"empty", data.data(), 0, collect, &png, "Failed to read HEIC data: the input is empty"},
      {"no options", data.data(), data.size(), collect, nullptr,
       "vardel_convert_memory needs options that name the output format"},
      {"format by extension", data.data(), data.size(), collect, &autodetect,
       "vardel_convert_memory needs the output format named (JPEG, PNG or BMP): there is no file name "
       "to take it from"},
      {"depth 12", data.data(), data.size(), collect, &bad_depth, "Invalid arguments to vardel_convert_memory"},
      // Refused from the size alone: not one byte past the buffer is read.
      {"over the limit", data.data(), size_t{VARDEL_MAX_MEMORY_INPUT} + 1, collect, &png,
       "Input of 536870913 bytes exceeds the limit of 536870912 bytes"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    c = {};
    EXPECT_EQ(vardel_convert_memory(k.data, k.size, k.write, &c, k.options), 0);
    EXPECT_STREQ(vardel_thread_error(), k.message);
    EXPECT_TRUE(c.pieces.empty());
  }
}

// Hostile HEIC buffers: nothing but a message, and nothing handed out.
// Each lives in a heap block of its own size, so that the sanitizers see a
// read past its end.
TEST(MemoryConvert, HostileBuffersFailCleanly) {
  fx::TempDir dir;
  const std::string in = dir / "a.heic";
  ASSERT_TRUE(fx::write_heic(in, {.width = 96, .height = 64}));
  const Bytes whole = fx::read_file(in);
  std::vector<Bytes> inputs = {Bytes{0x00}, Bytes(8, 0xFF)};
  for (int i = 1; i <= 16; ++i) inputs.emplace_back(whole.begin(), whole.begin() + whole.size() * i / 17);
  // The image's size box made to say 100000 x 100000: libheif's own limit.
  Bytes absurd = whole;
  const uint8_t ispe[] = {'i', 's', 'p', 'e'};
  auto at = std::search(absurd.begin(), absurd.end(), std::begin(ispe), std::end(ispe));
  ASSERT_NE(at, absurd.end());
  const size_t off = static_cast<size_t>(at - absurd.begin()) + 8;  // past the type, version and flags
  for (int k = 0; k < 2; ++k) {
    const uint32_t v = 100000;
    for (int b = 0; b < 4; ++b) absurd[off + 4 * k + b] = static_cast<uint8_t>(v >> (24 - 8 * b));
  }
  inputs.push_back(absurd);
  for (const int format : {VARDEL_FORMAT_PNG, VARDEL_FORMAT_JPEG}) {
    for (size_t i = 0; i < inputs.size(); ++i) {
      SCOPED_TRACE("input " + std::to_string(i) + " of " + std::to_string(inputs[i].size()) + " bytes");
      std::unique_ptr<uint8_t[]> exact(new uint8_t[inputs[i].size()]);
      memcpy(exact.get(), inputs[i].data(), inputs[i].size());
      Collected c;
      const vardel_convert_options o = convert_options(format);
      EXPECT_EQ(vardel_convert_memory(exact.get(), inputs[i].size(), collect, &c, &o), 0);
      const std::string message = vardel_thread_error();
      EXPECT_FALSE(message.empty());
      EXPECT_LT(message.size(), 256u);
      EXPECT_TRUE(c.pieces.empty()) << message;
      if (i == inputs.size() - 1) EXPECT_NE(message.find("limit"), std::string::npos) << message;
    }
  }
}

// ---------------------------------------------------------------------------
// vardel_encode_memory.

Bytes png_file(int w, int h, int channels, int seed) {
  return tk::source_image(fx::pattern(w, h, channels, seed), fx::SourceFormat::png);
}

Bytes jpeg_file(int w, int h, int seed) {
  return tk::source_image(fx::pattern(w, h, 3, seed), fx::SourceFormat::jpeg);
}

TEST(MemoryEncode, GivesThePathFormsBytes) {
  fx::TempDir dir;
  struct Source {
    const char *name;
    Bytes bytes;
  };
  const Source sources[] = {
      {"rgb.png", png_file(200, 170, 3, 1)},  // gets a thumbnail
      {"grey-alpha.png", png_file(24, 16, 2, 2)},
      {"photo.jpg", jpeg_file(320, 240, 3)},
  };
  for (const Source &s : sources) {
    SCOPED_TRACE(s.name);
    const std::string in = dir / s.name, out = dir / (std::string(s.name) + ".heic");
    fx::write_file(in, s.bytes);
    ASSERT_EQ(vardel_encode(in.c_str(), out.c_str(), nullptr), 1) << vardel_thread_error();
    Collected c;
    ASSERT_EQ(vardel_encode_memory(s.bytes.data(), s.bytes.size(), collect, &c, nullptr), 1)
        << vardel_thread_error();
    EXPECT_STREQ(vardel_thread_error(), "");
    EXPECT_TRUE(c.bytes == fx::read_file(out));
    for (const size_t piece : c.pieces) EXPECT_LE(piece, size_t{64} << 10);
  }
}

TEST(MemoryEncode, RefusesHostileSourcesAndArgumentsWithMessages) {
  const Bytes png = png_file(64, 48, 3, 4);
  // PNG headers that claim absurd sizes (stb reads no CRC), both refused
  // before any pixel buffer exists: 100000 x 100000 by stb's own bound on
  // a buffer, 40000 x 10 by the pixel budget's bound on a side.
  const auto claiming = [&png](uint32_t w, uint32_t h) {
    Bytes b = png;
    for (int i = 0; i < 4; ++i) {
      b[16 + i] = static_cast<uint8_t>(w >> (24 - 8 * i));
      b[20 + i] = static_cast<uint8_t>(h >> (24 - 8 * i));
    }
    return b;
  };
  const Bytes huge = claiming(100000, 100000), wide = claiming(40000, 10);
  vardel_encode_options small;
  vardel_encode_options_init(&small);
  small.max_pixels = 1000;
  Collected c;
  struct Case {
    const char *name;
    const void *data;
    size_t size;
    vardel_write_fn write;
    const vardel_encode_options *options;
    const char *message;  // the whole message, or its start when it ends in "..."
  };
  const Case cases[] = {
      {"no callback", png.data(), png.size(), nullptr, nullptr, "Invalid arguments to vardel_encode_memory"},
      {"null data with a size", nullptr, 3, collect, nullptr, "Invalid arguments to vardel_encode_memory"},
      {"null data, size 0", nullptr, 0, collect, nullptr, "Failed loading source image: the input is empty"},
      {"one byte", png.data(), 1, collect, nullptr, "Failed loading source image: ..."},
      {"truncated", png.data(), png.size() / 2, collect, nullptr, "Failed loading source image: ..."},
      {"100000 x 100000", huge.data(), huge.size(), collect, nullptr, "Failed loading source image: too large"},
      {"40000 x 10", wide.data(), wide.size(), collect, nullptr,
       "Failed loading source image: image of 40000 x 10 pixels exceeds the limit of 32768 pixels on a side"},
      {"over max_pixels", png.data(), png.size(), collect, &small,
       "Failed loading source image: image of 64 x 48 pixels exceeds the limit of 1000 pixels"},
      {"over the limit", png.data(), size_t{VARDEL_MAX_MEMORY_INPUT} + 7, collect, nullptr,
       "Input of 536870919 bytes exceeds the limit of 536870912 bytes"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    c = {};
    EXPECT_EQ(vardel_encode_memory(k.data, k.size, k.write, &c, k.options), 0);
    const std::string want = k.message, got = vardel_thread_error();
    if (want.size() > 3 && want.compare(want.size() - 3, 3, "...") == 0)
      EXPECT_EQ(got.substr(0, want.size() - 3), want.substr(0, want.size() - 3)) << got;
    else
      EXPECT_EQ(got, want);
    EXPECT_GT(got.size(), want.size() - 3);
    EXPECT_TRUE(c.pieces.empty());
  }
  // Truncated at 16 points: each a clean failure or, where stb reads a
  // short file as a whole one, an image.
  for (int i = 1; i <= 16; ++i) {
    const size_t n = png.size() * i / 17;
    std::unique_ptr<uint8_t[]> exact(new uint8_t[n]);
    memcpy(exact.get(), png.data(), n);
    c = {};
    const int ok = vardel_encode_memory(exact.get(), n, collect, &c, nullptr);
    if (ok == 0) EXPECT_STRNE(vardel_thread_error(), "") << n;
    else EXPECT_FALSE(c.bytes.empty());
  }
}

TEST(MemoryEncode, ACallbackThatRefusesFailsTheCall) {
  const Bytes png = png_file(200, 170, 3, 5);
  Collected all;
  ASSERT_EQ(vardel_encode_memory(png.data(), png.size(), collect, &all, nullptr), 1);
  for (const size_t refuse_at : {size_t{1}, all.pieces.size()}) {
    Collected c;
    c.refuse_at = refuse_at;
    EXPECT_EQ(vardel_encode_memory(png.data(), png.size(), collect, &c, nullptr), 0);
    EXPECT_STREQ(vardel_thread_error(), "Failed writing HEIF output: the write callback refused it");
    EXPECT_EQ(c.pieces.size(), refuse_at);
  }
}

}  // namespace
