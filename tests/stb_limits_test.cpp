// SPDX-License-Identifier: MIT
// stb_limits_test.cpp: what stb_image is kept from: source headers that
// promise more pixels than the library will take (refused from the header,
// before any pixel buffer exists), and the alpha un-blending of its PSD
// loader, which must give defined samples for every input.  (The PNG
// writer's allocation failures are made in tests/fault.)
#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "codec/stb.h"
#include "fixtures.h"
#include "vardel.h"

namespace {

using fx::Bytes;

void put16be(Bytes &b, unsigned v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32be(Bytes &b, uint32_t v) {
  put16be(b, v >> 16);
  put16be(b, v & 0xFFFF);
}
void put16le(Bytes &b, unsigned v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32le(Bytes &b, uint32_t v) {
  put16le(b, v & 0xFFFF);
  put16le(b, v >> 16);
}
Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Headers of each format stb reads, declaring w x h and carrying no pixels.
Bytes tga_header(unsigned w, unsigned h) {
  Bytes b = {0, 0, 2};         // no ID, no colour map, uncompressed true colour
  b.resize(12, 0);             // colour map fields, x and y origin
  put16le(b, w);
  put16le(b, h);
  b.push_back(24);             // bits per pixel
  b.push_back(0);              // descriptor
  return b;                    // 18 bytes
}
Bytes pnm_header(unsigned w, unsigned h) {
  Bytes b = text("P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n");
  b.resize(b.size() + 2000, 0);  // a little data; stb reads zeros past it
  return b;
}
Bytes psd_header(uint32_t w, uint32_t h, unsigned channels = 3, unsigned depth = 8,
                 unsigned compression = 0) {
  Bytes b = text("8BPS");
  put16be(b, 1);                                  // version
  b.resize(b.size() + 6, 0);                      // reserved
  put16be(b, channels);
  put32be(b, h);
  put32be(b, w);
  put16be(b, depth);
  put16be(b, 3);                                  // RGB colour mode
  for (int section = 0; section < 3; ++section) put32be(b, 0);  // mode data, resources, layers
  put16be(b, compression);
  return b;
}
Bytes bmp_header(uint32_t w, uint32_t h) {
  Bytes b = text("BM");
  put32le(b, 54);              // file size (unchecked)
  put32le(b, 0);
  put32le(b, 54);              // pixel data offset
  put32le(b, 40);              // BITMAPINFOHEADER
  put32le(b, w);
  put32le(b, h);
  put16le(b, 1);               // planes
  put16le(b, 24);              // bits per pixel
  b.resize(54, 0);             // no compression, sizes, resolution, palette
  return b;
}
Bytes png_header(uint32_t w, uint32_t h) {
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  put32be(b, 13);
  const Bytes ihdr = text("IHDR");
  b.insert(b.end(), ihdr.begin(), ihdr.end());
  put32be(b, w);
  put32be(b, h);
  b.insert(b.end(), {8, 2, 0, 0, 0});  // 8-bit RGB, deflate, no filter method, no interlace
  put32be(b, 0);                       // CRC (stb does not check it)
  return b;
}
Bytes jpeg_header(unsigned w, unsigned h) {
  Bytes b = {0xFF, 0xD8, 0xFF, 0xC0};  // SOI, SOF0
  put16be(b, 17);
  b.push_back(8);                      // precision
  put16be(b, h);
  put16be(b, w);
  b.push_back(3);                      // components: id, sampling, table
  b.insert(b.end(), {1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0});
  return b;
}
Bytes gif_header(unsigned w, unsigned h) {
  Bytes b = text("GIF89a");
  put16le(b, w);
  put16le(b, h);
  b.insert(b.end(), {0, 0, 0});        // no colour table
  return b;
}
Bytes pic_header(unsigned w, unsigned h) {
  Bytes b = {0x53, 0x80, 0xF6, 0x34};
  b.resize(88, 0);
  const Bytes pict = text("PICT");
  b.insert(b.end(), pict.begin(), pict.end());  // at 88
  put16be(b, w);
  put16be(b, h);
  b.resize(b.size() + 8, 0);                    // ratio, fields, pad
  b.insert(b.end(), {0, 8, 0, 0xE0});           // one packet: 8 bits, uncompressed, RGB
  b.resize(b.size() + 64, 0);                   // the start of the pixel data
  return b;
}

std::string load_message(const std::string &path, const std::string &reason) {
  return "Failed loading source image '" + path + "': " + reason;
}

// Each of these used to make stb allocate and fill what the header
// promised (gigabytes, minutes) before x265 or libheif refused the result.
TEST(StbLimits, HeadersPromisingTooManyPixelsAreRefusedBeforeLoading) {
  const std::string side = " pixels exceeds the limit of 32768 pixels on a side";
  struct Case {
    const char *name;
    Bytes file;
    std::string reason;
  };
  const Case cases[] = {
      {"bomb.tga", tga_header(50686, 10387), "image of 50686 x 10387" + side},
      {"bomb.pnm", pnm_header(1, 16777216), "image of 1 x 16777216" + side},
      {"bomb.psd", psd_header(2621471, 22), "image of 2621471 x 22" + side},
      {"wide.bmp", bmp_header(40000, 2), "image of 40000 x 2" + side},
      {"one-over.png", png_header(32769, 1), "image of 32769 x 1" + side},
      {"high.png", png_header(16, 1000000), "image of 16 x 1000000" + side},
      {"wide.jpg", jpeg_header(40000, 16), "image of 40000 x 16" + side},
      {"wide.gif", gif_header(40000, 16), "image of 40000 x 16" + side},
      {"wide.pic", pic_header(40000, 16), "image of 40000 x 16" + side},
  };
  fx::TempDir tmp;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = tmp / c.name, out = tmp / "out.heic";
    fx::write_file(in, c.file);
    EXPECT_EQ(vardel_from_image(in.c_str(), out.c_str(), 50), 0);
    EXPECT_EQ(std::string(vardel_last_error()), load_message(in, c.reason));
    EXPECT_FALSE(fx::exists(out));
  }
}

// stb grows its IDAT buffer, cleared, to the length a chunk declares before
// it reads the chunk: 140 bytes used to cost 2 GiB.  A chunk that the file
// cannot hold is refused from the file and from memory; one that ends the
// file exactly, CRC and all, is still stb's to read.
TEST(StbLimits, PngIdatChunksLongerThanTheFileAreRefusedBeforeLoading) {
  const auto idat = [](Bytes b, uint32_t length, size_t present) {
    put32be(b, length);
    const Bytes type = text("IDAT");
    b.insert(b.end(), type.begin(), type.end());
    b.resize(b.size() + present, 0);
    return b;
  };
  struct Case {
    const char *name;
    Bytes file;
    const char *reason;  // null: the guard lets stb judge the file
  };
  const Bytes head = png_header(16, 6);
  const Case cases[] = {
      {"first chunk", idat(head, 0x40000000, 64), "IDAT chunk past the end of the file"},
      {"second chunk", idat(idat(head, 8, 12), 0x7fff0945, 16), "IDAT chunk past the end of the file"},
      {"one byte short", idat(head, 20, 19), "IDAT chunk past the end of the file"},
      {"exactly the file", idat(head, 20, 20), nullptr},
      {"empty first chunk", idat(head, 0, 4), "empty IDAT chunk before the image data"},
  };
  fx::TempDir tmp;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SourcePlan plan;
    const char *memory = stb_source_refusal(c.file.data(), c.file.size(), &plan);
    EXPECT_STREQ(memory, c.reason);
    const std::string in = tmp / "idat.png";
    fx::write_file(in, c.file);
    EXPECT_STREQ(stb_source_refusal(in.c_str(), &plan), c.reason);
    if (c.reason != nullptr) {
      const std::string out = tmp / "out.heic";
      EXPECT_EQ(vardel_from_image(in.c_str(), out.c_str(), 50), 0);
      EXPECT_EQ(std::string(vardel_last_error()), load_message(in, c.reason));
      EXPECT_FALSE(fx::exists(out));
    }
  }
}

// The default total: what the machine holds, never more than 32768^2.
TEST(StbLimits, TheDefaultBudgetFollowsLibheifAndTheMachine) {
  const PixelBudget budget = default_pixel_budget();
  EXPECT_EQ(budget.max_side, 32768);
  const int64_t memory = int64_t{sysconf(_SC_PHYS_PAGES)} * sysconf(_SC_PAGE_SIZE);
  EXPECT_EQ(budget.max_pixels, std::min<int64_t>(int64_t{32768} * 32768, memory / 2 / 64));
  if (budget.max_pixels >= int64_t{32768} * 30000)
    GTEST_SKIP() << "this machine affords " << budget.max_pixels << " pixels";
  fx::TempDir tmp;
  const std::string in = tmp / "square.tga";
  fx::write_file(in, tga_header(32768, 30000));  // 18 bytes
  EXPECT_EQ(vardel_from_image(in.c_str(), (tmp / "out.heic").c_str(), 50), 0);
  EXPECT_EQ(std::string(vardel_last_error()),
            load_message(in, "image of 32768 x 30000 pixels exceeds the limit of " +
                                 std::to_string(budget.max_pixels) + " pixels"));
}

// A budget given to the loader holds at its edges, for every format that
// stb_image_write can make and for the hand-made ones.
TEST(StbLimits, AGivenBudgetHoldsAtItsEdges) {
  const PixelBudget budget{40, 1000};
  fx::TempDir tmp;
  struct Case {
    int w, h;
    const char *reason;  // null: loads
  };
  const Case sizes[] = {
      {40, 25, nullptr},
      {25, 40, nullptr},
      {1, 1, nullptr},
      {41, 1, "image of 41 x 1 pixels exceeds the limit of 40 pixels on a side"},
      {1, 41, "image of 1 x 41 pixels exceeds the limit of 40 pixels on a side"},
      {40, 26, "image of 40 x 26 pixels exceeds the limit of 1000 pixels"},
  };
  using Kit = fx::SourceFormat;
  const struct {
    const char *name;
    std::optional<Kit> kit;  // none: a PSD, made here
  } formats[] = {{"png", Kit::png},  {"bmp", Kit::bmp}, {"tga", Kit::tga},
                 {"jpg", Kit::jpeg}, {"pnm", Kit::pnm}, {"psd", std::nullopt}};
  for (const auto &format : formats) {
    for (const Case &c : sizes) {
      SCOPED_TRACE(std::string(format.name) + " " + std::to_string(c.w) + " x " +
                   std::to_string(c.h));
      const std::string in = tmp / ("in." + std::string(format.name));
      const fx::Image im = fx::pattern(c.w, c.h, 3);
      if (format.kit) {
        ASSERT_TRUE(fx::write_source(in, im, *format.kit));
      } else {
        Bytes b = psd_header(c.w, c.h);
        b.resize(b.size() + static_cast<size_t>(c.w) * c.h * 3, 0x80);
        fx::write_file(in, b);
      }
      int w = 0, h = 0, channels = 0;
      uint8_t *pixels = stb_load(in.c_str(), &w, &h, &channels, budget);
      if (c.reason == nullptr) {
        EXPECT_NE(pixels, nullptr) << stb_failure_reason();
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
      } else {
        EXPECT_EQ(pixels, nullptr);
        EXPECT_STREQ(stb_failure_reason(), c.reason);
      }
      stb_free(pixels);
    }
  }
}

// --- PSD alpha ------------------------------------------------------------

// A PSD of 'channels' planes of w x 1 pixels, 8 or 16 bits, raw or with
// every row as literal runs (PackBits).
Bytes psd_with_planes(const std::vector<Bytes> &planes, unsigned depth, bool rle) {
  const unsigned w = static_cast<unsigned>(planes[0].size());
  Bytes b = psd_header(w, 1, static_cast<unsigned>(planes.size()), depth, rle ? 1 : 0);
  if (rle) {
    for (size_t c = 0; c < planes.size(); ++c) put16be(b, 1 + w);  // row byte counts
    for (const Bytes &plane : planes) {
      b.push_back(static_cast<uint8_t>(w - 1));  // one literal run of w bytes
      b.insert(b.end(), plane.begin(), plane.end());
    }
    return b;
  }
  for (const Bytes &plane : planes)
    for (uint8_t sample : plane) {
      b.push_back(sample);
      if (depth == 16) b.push_back(0x5A);  // low byte: dropped at 8 bits a channel
    }
  return b;
}

struct Loaded {
  int w = 0, h = 0, channels = 0;
  Bytes pixels;
};
Loaded load(const std::string &path) {
  Loaded l;
  uint8_t *p = stb_load(path.c_str(), &l.w, &l.h, &l.channels);
  if (p != nullptr) l.pixels.assign(p, p + static_cast<size_t>(l.w) * l.h * l.channels);
  stb_free(p);
  return l;
}

struct PsdForm {
  const char *name;
  unsigned depth;
  bool rle;
  bool extra_channel;  // a fifth plane, which stb passes over
};
const PsdForm kPsdForms[] = {
    {"8-bit raw", 8, false, false},
    {"8-bit RLE", 8, true, false},
    {"16-bit raw", 16, false, false},
    {"8-bit raw, five channels", 8, false, true},
};

// Where stb's un-blending is defined the loader gives stb's samples,
// byte for byte: the test's own copy of stb decodes the same file.
TEST(StbLimits, PsdAlphaComesOutAsStbsWhereStbIsDefined) {
  // Colour samples at or above 255 - alpha, and alphas of 0 and 255 (left
  // alone by stb) with any colour.
  const Bytes alpha = {1, 64, 128, 200, 254, 0, 255, 128, 77};
  const Bytes red = {255, 192, 128, 60, 2, 0, 13, 200, 255};
  const Bytes green = {254, 250, 255, 100, 1, 90, 255, 129, 178};
  const Bytes blue = {255, 191, 200, 55, 255, 255, 0, 254, 200};
  fx::TempDir tmp;
  for (const PsdForm &form : kPsdForms) {
    SCOPED_TRACE(form.name);
    std::vector<Bytes> planes = {red, green, blue, alpha};
    if (form.extra_channel) planes.push_back(Bytes(alpha.size(), 9));
    const std::string in = tmp / "defined.psd";
    const Bytes file = psd_with_planes(planes, form.depth, form.rle);
    fx::write_file(in, file);
    int w = 0, h = 0, channels = 0;
    uint8_t *expected = stbi_load_from_memory(file.data(), static_cast<int>(file.size()), &w, &h, &channels, 0);
    ASSERT_NE(expected, nullptr);
    const Loaded got = load(in);
    EXPECT_EQ(got.channels, 4);
    EXPECT_EQ(got.w, w);
    EXPECT_EQ(got.h, 1);
    EXPECT_EQ(got.pixels, Bytes(expected, expected + static_cast<size_t>(w) * 4));
    stbi_image_free(expected);
  }
}

// Colour samples under 255 - alpha un-blend to below zero, which stb
// converted to unsigned char (undefined, garbage in practice); they come
// out as 0, the alpha as it was.  Under UBSan the old loader stops here.
TEST(StbLimits, PsdAlphaBelowTheWhiteMatteComesOutBlack) {
  const Bytes alpha = {128, 128, 128, 200, 1, 254};
  const Bytes red = {0, 10, 126, 0, 253, 0};
  const Bytes green = {127, 100, 50, 54, 0, 0};
  const Bytes blue = {1, 0, 0, 20, 100, 0};
  fx::TempDir tmp;
  for (const PsdForm &form : kPsdForms) {
    SCOPED_TRACE(form.name);
    std::vector<Bytes> planes = {red, green, blue, alpha};
    if (form.extra_channel) planes.push_back(Bytes(alpha.size(), 9));
    const std::string in = tmp / "matte.psd";
    fx::write_file(in, psd_with_planes(planes, form.depth, form.rle));
    const Loaded got = load(in);
    ASSERT_EQ(got.pixels.size(), alpha.size() * 4);
    for (size_t i = 0; i < alpha.size(); ++i) {
      EXPECT_EQ(got.pixels[4 * i + 0], 0) << "pixel " << i;
      EXPECT_EQ(got.pixels[4 * i + 1], 0) << "pixel " << i;
      EXPECT_EQ(got.pixels[4 * i + 2], 0) << "pixel " << i;
      EXPECT_EQ(got.pixels[4 * i + 3], alpha[i]) << "pixel " << i;
    }
  }
  // The whole path: a 16 x 16 PSD with half-transparent dark pixels.
  const Bytes dark(256, 3), half(256, 128);
  const std::string in = tmp / "dark.psd", out = tmp / "dark.heic";
  Bytes file = psd_header(16, 16, 4);
  for (const Bytes *plane : {&dark, &dark, &dark, &half}) file.insert(file.end(), plane->begin(), plane->end());
  fx::write_file(in, file);
  EXPECT_EQ(vardel_from_image(in.c_str(), out.c_str(), 50), 1) << vardel_last_error();
}

// A PSD that stb would refuse is refused with stb's reason.
TEST(StbLimits, PsdRefusalsKeepStbsReasons) {
  struct Case {
    const char *name;
    Bytes file;
    const char *reason;
  };
  Bytes version = psd_header(4, 4, 4);
  version[5] = 2;
  Bytes mode = psd_header(4, 4, 4);
  mode[25] = 4;  // CMYK
  const Case cases[] = {
      {"version 2", version, "wrong version"},
      {"17 channels", psd_header(4, 4, 17), "wrong channel count"},
      {"depth 1", psd_header(4, 4, 4, 1), "unsupported bit depth"},
      {"CMYK", mode, "wrong color format"},
      {"compression 2", psd_header(4, 4, 4, 8, 2), "bad compression"},
      {"RLE run past the row", [] {
         Bytes b = psd_header(4, 1, 4, 8, 1);
         b.resize(b.size() + 8, 0);  // row byte counts
         b.push_back(9);             // a literal run of 10 bytes in a 4-pixel plane
         return b;
       }(), "corrupt"},
  };
  fx::TempDir tmp;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = tmp / "refused.psd";
    fx::write_file(in, c.file);
    int w = 0, h = 0, channels = 0;
    EXPECT_EQ(stb_load(in.c_str(), &w, &h, &channels), nullptr);
    EXPECT_STREQ(stb_failure_reason(), c.reason);
  }
}

}  // namespace
