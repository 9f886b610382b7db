// SPDX-License-Identifier: MIT
// stb_image.cpp: stb_image compiled once, all static, with the loads the
// library makes through it: a pixel budget from the header on, and a PSD
// un-blending that stays defined.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/messages.h"
#include "codec/stb.h"

namespace {

// stb_image 2.27 can hand out bytes it never wrote (its TGA loader among
// them); every allocation it makes starts zero-filled, so none of those
// bytes can carry old heap contents into an output file.
void *stb_zero_realloc(void *p, size_t old_size, size_t new_size) {
  void *q = realloc(p, new_size);
  if (q != nullptr && new_size > old_size)
    memset(static_cast<unsigned char *>(q) + old_size, 0, new_size - old_size);
  return q;
}

}  // namespace

#define STBI_MALLOC(sz) calloc(1, (sz))
#define STBI_REALLOC_SIZED(p, oldsz, newsz) stb_zero_realloc((p), (oldsz), (newsz))
#define STBI_FREE(p) free(p)
#define STBI_NO_HDR
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

// Its failure reason is a global that every load writes: with
// STBI_THREAD_LOCAL (set for C++11 unless STBI_NO_THREAD_LOCALS) each
// thread has its own, and a reason never crosses to another thread's call.
// stb's other globals are settings that nothing here changes.
#if !defined(STBI_THREAD_LOCAL) || defined(STBI_NO_THREAD_LOCALS)
#error "stb_image must keep its failure reason per thread"
#endif

namespace {

// The failure reason of the current load: stb's, read through
// stbi_failure_reason(), or one of the library's own refusals.  stb keeps
// its reason until a failure sets another, and some failures (an
// allocation in its zlib decoder) set none, so each load begins by making
// stb's reason one that no image load gives (see forget_stb_reason), which
// then reads as none.
thread_local const char *t_refusal;    // the library's own, or null
thread_local const char *t_forgotten;  // stb's reason as forget_stb_reason left it

// stb has no call that clears its reason.  A stored zlib block of 2 bytes
// decoded into a buffer of 1 fails with "output buffer limit", which only
// stb's fixed-buffer zlib calls give, never an image load (those grow their
// buffer); it allocates nothing.
void forget_stb_reason() {
  // The last block, stored; LEN 2 and its complement NLEN, little-endian.
  static const char kStoredBlock[] =
      "\x01\x02\x00\xFD\xFF"
      "ab";
  char out[1];
  t_refusal = nullptr;
  stbi_zlib_decode_noheader_buffer(out, sizeof out, kStoredBlock, sizeof kStoredBlock - 1);
  t_forgotten = stbi_failure_reason();
}

// A refusal by the library, relayed as the load's reason; null pixels.
uint8_t *refuse(const char *reason) {
  t_refusal = reason;
  return nullptr;
}

// The bytes of a PSD file as stb's PSD loader reads them: big-endian
// numbers, and 0 for every byte past the end (a cut file reads as zeros);
// a skip by a negative count goes to the end.
class PsdReader {
 public:
  PsdReader(const uint8_t *data, size_t size) : data_(data), end_(size) {}
  explicit PsdReader(FILE *file) : file_(file) {}

  uint8_t u8() {
    if (file_ != nullptr) {
      const int c = at_end_ ? EOF : getc_unlocked(file_);
      if (c == EOF) at_end_ = true;
      return c == EOF ? 0 : static_cast<uint8_t>(c);
    }
    return pos_ < end_ ? data_[pos_++] : 0;
  }
  unsigned u16() {
    const unsigned high = u8();
    return high << 8 | u8();
  }
  uint32_t u32() {
    const uint32_t high = u16();
    return high << 16 | u16();
  }
  void skip(int n) {
    if (n < 0) {
      at_end_ = true;
      pos_ = end_;
    } else if (file_ != nullptr) {
      if (!at_end_ && fseek(file_, n, SEEK_CUR) != 0) at_end_ = true;
    } else {
      pos_ = static_cast<size_t>(n) < end_ - pos_ ? pos_ + n : end_;
    }
  }

 private:
  FILE *file_ = nullptr;
  bool at_end_ = false;
  const uint8_t *data_ = nullptr;
  size_t pos_ = 0, end_ = 0;
};

// One channel of PackBits runs into every fourth byte from 'p': a count
// byte n, then n + 1 bytes as they are (n < 128), one byte 257 - n times
// (n > 128), or nothing (128).  False when a run would pass the end.
bool psd_unpack_channel(PsdReader &in, uint8_t *p, int pixel_count) {
  for (int count = 0; count < pixel_count;) {
    const int n = in.u8();
    if (n == 128) continue;
    const int run = n < 128 ? n + 1 : 257 - n;
    if (run > pixel_count - count) return false;
    count += run;
    if (n < 128) {
      for (int i = 0; i < run; ++i, p += 4) *p = in.u8();
    } else {
      const uint8_t value = in.u8();
      for (int i = 0; i < run; ++i, p += 4) *p = value;
    }
  }
  return true;
}

// The largest side stb_image reads (its STBI_MAX_DIMENSIONS).
constexpr int kPsdMaxSide = 1 << 24;

// A PSD of RGB colour read as stb reads one for 8 bits a channel (what
// stbi_load asks of it): the same checks, the same reasons and the same
// pixels, but for its last step: stb takes the colour of a pixel with
// partial alpha to be blended with white and undoes that as
// 255 - (255 - c) / alpha, which falls below zero for a colour sample c
// under 255 - alpha (255 x alpha on the 0..1 scale), and converts the
// negative float to unsigned char: undefined behaviour, garbage in
// practice.  Here such a sample becomes 0, which is what stb's conversion
// gives wherever it is defined (it truncates toward zero, so -0.9 is 0
// there too); every other sample comes out as stb's.  Only sources of four
// channels or more, the ones that stb un-blends, come here
// (stb_source_refusal tells which).
uint8_t *psd_load_unblended(PsdReader &in, int *x, int *y, int *comp) {
  if (in.u32() != 0x38425053) return refuse("not PSD");
  if (in.u16() != 1) return refuse("wrong version");
  in.skip(6);
  const int channel_count = static_cast<int>(in.u16());
  if (channel_count > 16) return refuse("wrong channel count");
  const int h = static_cast<int>(in.u32());
  const int w = static_cast<int>(in.u32());
  if (h > kPsdMaxSide || w > kPsdMaxSide) return refuse("too large");
  const unsigned bitdepth = in.u16();
  if (bitdepth != 8 && bitdepth != 16) return refuse("unsupported bit depth");
  if (in.u16() != 3) return refuse("wrong color format");
  for (int section = 0; section < 3; ++section)  // mode data, image resources, reserved data
    in.skip(static_cast<int>(in.u32()));
  const unsigned compression = in.u16();
  if (compression > 1) return refuse("bad compression");
  // Four bytes a pixel must be countable in an int, as stb counts them.
  const auto product_fits = [](int a, int b) {
    return a >= 0 && b >= 0 && (b == 0 || a <= INT_MAX / b);
  };
  if (!product_fits(4, w) || !product_fits(4 * w, h)) return refuse("too large");

  // As stb allocates, so that stb_free releases it.
  auto *out = static_cast<uint8_t *>(calloc(1, static_cast<size_t>(4) * w * h));
  if (out == nullptr) return refuse("outofmem");
  const int pixel_count = w * h;
  if (compression != 0) in.skip(h * channel_count * 2);  // the row byte counts, unused
  for (int channel = 0; channel < 4; ++channel) {
    uint8_t *p = out + channel;
    if (channel >= channel_count) {
      for (int i = 0; i < pixel_count; ++i, p += 4) *p = channel == 3 ? 255 : 0;
    } else if (compression != 0) {
      if (!psd_unpack_channel(in, p, pixel_count)) {
        free(out);
        return refuse("corrupt");
      }
    } else if (bitdepth == 16) {
      for (int i = 0; i < pixel_count; ++i, p += 4) *p = static_cast<uint8_t>(in.u16() >> 8);
    } else {
      for (int i = 0; i < pixel_count; ++i, p += 4) *p = in.u8();
    }
  }

  if (channel_count >= 4) {
    for (int i = 0; i < pixel_count; ++i) {
      uint8_t *pixel = out + 4 * i;
      if (pixel[3] != 0 && pixel[3] != 255) {
        const float a = pixel[3] / 255.0f;
        const float ra = 1.0f / a;
        const float inv_a = 255.0f * (1 - ra);
        for (int c = 0; c < 3; ++c) {
          const float v = pixel[c] * ra + inv_a;
          pixel[c] = v < 0 ? 0 : static_cast<uint8_t>(v);
        }
      }
    }
  }
  *x = w;
  *y = h;
  *comp = 4;
  return out;
}

uint8_t *psd_load_unblended(const uint8_t *data, int len, int *x, int *y, int *comp) {
  PsdReader in(data, static_cast<size_t>(len));
  return psd_load_unblended(in, x, y, comp);
}

uint8_t *psd_load_unblended(const char *path, int *x, int *y, int *comp) {
  FILE *f = fopen(path, "rb");
  if (f == nullptr) return refuse("can't fopen");
  PsdReader in(f);
  uint8_t *pixels = psd_load_unblended(in, x, y, comp);
  fclose(f);
  return pixels;
}

// The reason of the last refusal by the pixel budget, relayed through stb's
// failure reason, which keeps only a pointer.
thread_local char t_budget_reason[kStagingSize];

// Why an image of w x h pixels is over 'budget', or null.  A size that stb
// itself would refuse (not positive) is left to stb.
const char *budget_refusal(const PixelBudget &budget, int w, int h) {
  if (w <= 0 || h <= 0) return nullptr;
  const int64_t pixels = int64_t{w} * h;
  if (w > budget.max_side || h > budget.max_side)
    snprintf(t_budget_reason, sizeof t_budget_reason,
             "image of %d x %d pixels exceeds the limit of %lld pixels on a side", w, h,
             static_cast<long long>(budget.max_side));
  else if (pixels > budget.max_pixels)
    snprintf(t_budget_reason, sizeof t_budget_reason,
             "image of %d x %d pixels exceeds the limit of %lld pixels", w, h,
             static_cast<long long>(budget.max_pixels));
  else
    return nullptr;
  return t_budget_reason;
}

// The sides' limit, and at most as many pixels as half the physical memory
// holds at 'bytes_per_pixel'.
PixelBudget budget_of_memory(int64_t bytes_per_pixel) {
  int64_t pixels = kMaxSourceSide * kMaxSourceSide;
  const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && page_size > 0) {
    const int64_t affordable = int64_t{pages} * page_size / 2 / bytes_per_pixel;
    if (affordable < pixels) pixels = affordable;
  }
  return PixelBudget{kMaxSourceSide, pixels};
}

}  // namespace

PixelBudget default_pixel_budget() {
  static const PixelBudget budget = budget_of_memory(kSourceBytesPerPixel);
  return budget;
}

PixelBudget default_deep_pixel_budget() {
  static const PixelBudget budget = budget_of_memory(2 * kSourceBytesPerPixel);
  return budget;
}

namespace {

// A source that stb reads by its plan; the file and the memory form differ
// only in where stb's context reads from.
struct Source {
  const char *path;  // null: the bytes below
  const uint8_t *data;
  int size;
  int info(int *w, int *h, int *c) const {
    return path != nullptr ? stbi_info(path, w, h, c) : stbi_info_from_memory(data, size, w, h, c);
  }
  uint8_t *load(int *w, int *h, int *c, int wanted) const {
    return path != nullptr ? stbi_load(path, w, h, c, wanted)
                           : stbi_load_from_memory(data, size, w, h, c, wanted);
  }
  uint8_t *psd(int *w, int *h, int *c) const {
    return path != nullptr ? psd_load_unblended(path, w, h, c)
                           : psd_load_unblended(data, size, w, h, c);
  }
  bool is_16_bit() const {
    return (path != nullptr ? stbi_is_16_bit(path) : stbi_is_16_bit_from_memory(data, size)) != 0;
  }
  uint8_t *load_16(int *w, int *h, int *c) const {
    stbi_us *pixels = path != nullptr ? stbi_load_16(path, w, h, c, 0)
                                      : stbi_load_16_from_memory(data, size, w, h, c, 0);
    return reinterpret_cast<uint8_t *>(pixels);
  }
  // A binary PNM's maximum sample value, or 0 for any other source.
  int pnm_max_value() const;
};

// A binary PNM's maximum sample value from its header ("P5" or "P6", then
// the width, height and maximum value, white space and # comments between
// them, as stb reads them), or 0 for any other source or a value past 65535.
int pnm_max_value_of(const uint8_t *p, size_t n) {
  if (n < 2 || p[0] != 'P' || (p[1] != '5' && p[1] != '6')) return 0;
  size_t i = 2;
  uint32_t value = 0;
  for (int field = 0; field < 3; ++field) {  // width, height, maximum value
    for (;;) {
      while (i < n && (p[i] == ' ' || (p[i] >= '\t' && p[i] <= '\r'))) ++i;
      if (i >= n || p[i] != '#') break;
      while (i < n && p[i] != '\n' && p[i] != '\r') ++i;
    }
    if (i >= n || p[i] < '0' || p[i] > '9') return 0;
    value = 0;
    for (; i < n && p[i] >= '0' && p[i] <= '9'; ++i) {
      value = value * 10 + static_cast<uint32_t>(p[i] - '0');
      if (value > 0xFFFFFF) return 0;
    }
  }
  return value <= 65535 ? static_cast<int>(value) : 0;
}

int Source::pnm_max_value() const {
  // A header with its comments fits the first few kilobytes.
  constexpr size_t kHeader = 4096;
  if (path == nullptr) return pnm_max_value_of(data, std::min(static_cast<size_t>(size), kHeader));
  FILE *f = fopen(path, "rb");
  if (f == nullptr) return 0;
  uint8_t head[kHeader];
  const size_t n = fread(head, 1, sizeof head, f);
  fclose(f);
  return pnm_max_value_of(head, n);
}

// stb 2.27 hands a 16-bit PNM's samples out as they are stored, big-endian
// and up to the file's maximum value: here they become host-order samples
// of the full 16-bit range, as stb's 16-bit PNG and PSD samples are.
void widen_pnm_samples(uint16_t *samples, size_t count, int max_value) {
  const uint32_t max = max_value > 0 && max_value <= 65535 ? uint32_t(max_value) : 65535;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t *b = reinterpret_cast<const uint8_t *>(samples + i);
    const uint32_t v = std::min<uint32_t>((uint32_t{b[0]} << 8) | b[1], max);
    samples[i] = static_cast<uint16_t>((v * 65535 + max / 2) / max);
  }
}

// How deep a load may go: 'deep' is null for the 8-bit loads, else the
// budget that a 16-bit load is held to, and *bits learns which was made.
struct Depth {
  const PixelBudget *deep = nullptr;
  int *bits = nullptr;
};

uint8_t *load_planned(const Source &source, const char *refused, SourcePlan plan, int *width,
                      int *height, int *channels, PixelBudget budget, const Depth &depth = {}) {
  // A file that stb would misread never reaches it; the refusal becomes
  // this load's reason, as stb's own refusals do.
  if (refused != nullptr) return refuse(refused);
  // The depth is read from the header after the checks above, which keep
  // stb's PNM header reader inside its int.  A PSD that stb would un-blend
  // loads at 8 bits through its own loader.
  const bool sixteen = depth.deep != nullptr && plan == SourcePlan::stb && source.is_16_bit();
  if (depth.bits != nullptr) *depth.bits = sixteen ? 16 : 8;
  if (sixteen) budget = *depth.deep;
  // stb's info functions read the header alone, allocating nothing in
  // proportion to the image, so the budget is applied before any pixel
  // buffer exists.  Where they find no image stb's loader finds none either
  // (each format's test accepts no less than its info function), and the
  // loader then gives its own reason.
  int w = 0, h = 0, info_channels = 0;
  if (source.info(&w, &h, &info_channels)) {
    if (const char *why = budget_refusal(budget, w, h)) return refuse(why);
  }
  forget_stb_reason();  // the info call above may have left one
  if (plan == SourcePlan::psd_unblended) return source.psd(width, height, channels);
  if (sixteen) {
    uint8_t *pixels = source.load_16(width, height, channels);
    if (const int max_value = pixels != nullptr ? source.pnm_max_value() : 0)
      widen_pnm_samples(reinterpret_cast<uint16_t *>(pixels),
                        size_t(*width) * size_t(*height) * size_t(*channels), max_value);
    return pixels;
  }
  if (plan == SourcePlan::stb) return source.load(width, height, channels, 0);
  // Loaded as RGBA; *channels still gets the file's own count, and an RGB
  // file loses the alpha that stb filled in, in place, pixel after pixel.
  uint8_t *pixels = source.load(width, height, channels, 4);
  if (pixels != nullptr && *channels == 3) {
    const size_t count = static_cast<size_t>(*width) * static_cast<size_t>(*height);
    for (size_t i = 0; i < count; ++i) memmove(pixels + 3 * i, pixels + 4 * i, 3);
  }
  return pixels;
}

}  // namespace

uint8_t *stb_load(const char *path, int *width, int *height, int *channels,
                  const PixelBudget &budget) {
  // No earlier load's reason is ever relayed for this one.
  forget_stb_reason();
  SourcePlan plan = SourcePlan::stb;
  const char *refused = stb_source_refusal(path, &plan);
  return load_planned(Source{path, nullptr, 0}, refused, plan, width, height, channels, budget);
}

uint8_t *stb_load_memory(const uint8_t *data, size_t size, int *width, int *height, int *channels,
                         const PixelBudget &budget) {
  forget_stb_reason();  // as stb_load
  if (size > static_cast<size_t>(INT_MAX)) return refuse("too large");
  SourcePlan plan = SourcePlan::stb;
  const char *refused = stb_source_refusal(data, size, &plan);
  return load_planned(Source{nullptr, data, static_cast<int>(size)}, refused, plan, width, height,
                      channels, budget);
}

uint8_t *stb_load_deep(const char *path, int *width, int *height, int *channels,
                       const PixelBudget &budget, const PixelBudget &deep_budget, int *bits) {
  forget_stb_reason();  // as stb_load
  *bits = 8;
  SourcePlan plan = SourcePlan::stb;
  const char *refused = stb_source_refusal(path, &plan);
  return load_planned(Source{path, nullptr, 0}, refused, plan, width, height, channels, budget,
                      Depth{&deep_budget, bits});
}

uint8_t *stb_load_deep_memory(const uint8_t *data, size_t size, int *width, int *height,
                              int *channels, const PixelBudget &budget,
                              const PixelBudget &deep_budget, int *bits) {
  forget_stb_reason();  // as stb_load
  *bits = 8;
  if (size > static_cast<size_t>(INT_MAX)) return refuse("too large");
  SourcePlan plan = SourcePlan::stb;
  const char *refused = stb_source_refusal(data, size, &plan);
  return load_planned(Source{nullptr, data, static_cast<int>(size)}, refused, plan, width, height,
                      channels, budget, Depth{&deep_budget, bits});
}

void stb_free(void *pixels) { stbi_image_free(pixels); }

const char *stb_failure_reason() {
  if (t_refusal != nullptr) return t_refusal;
  const char *reason = stbi_failure_reason();
  return reason == t_forgotten ? nullptr : reason;
}
