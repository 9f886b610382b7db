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

// stb's PSD loader for 8 bits a channel (what stbi_load asks of it), step
// for step, with stb's own reader and RLE decoder, but for its last step:
// stb takes the colour of a pixel with partial alpha to be blended with
// white and undoes that as 255 - (255 - c) / alpha, which falls below zero
// for a colour sample c under 255 - alpha (255 x alpha on the 0..1 scale),
// and converts the negative float to unsigned char: undefined behaviour,
// garbage in practice.  Here such a sample becomes 0, which is what stb's
// conversion gives wherever it is defined (it truncates toward zero, so
// -0.9 is 0 there too); every other sample comes out as stb's.  Only
// sources of four channels or more, the ones that stb un-blends, come here
// (stb_source_refusal tells which).
uint8_t *psd_load_unblended(stbi__context *s, int *x, int *y, int *comp) {
  if (stbi__get32be(s) != 0x38425053) return stbi__errpuc("not PSD", "Corrupt PSD image");
  if (stbi__get16be(s) != 1)
    return stbi__errpuc("wrong version", "Unsupported version of PSD image");
  stbi__skip(s, 6);
  const int channel_count = stbi__get16be(s);
  if (channel_count < 0 || channel_count > 16)
    return stbi__errpuc("wrong channel count", "Unsupported number of channels in PSD image");
  const int h = static_cast<int>(stbi__get32be(s));
  const int w = static_cast<int>(stbi__get32be(s));
  if (h > STBI_MAX_DIMENSIONS) return stbi__errpuc("too large", "Very large image (corrupt?)");
  if (w > STBI_MAX_DIMENSIONS) return stbi__errpuc("too large", "Very large image (corrupt?)");
  const int bitdepth = stbi__get16be(s);
  if (bitdepth != 8 && bitdepth != 16)
    return stbi__errpuc("unsupported bit depth", "PSD bit depth is not 8 or 16 bit");
  if (stbi__get16be(s) != 3)
    return stbi__errpuc("wrong color format", "PSD is not in RGB color format");
  for (int section = 0; section < 3; ++section)  // mode data, image resources, reserved data
    stbi__skip(s, static_cast<int>(stbi__get32be(s)));
  const int compression = stbi__get16be(s);
  if (compression > 1)
    return stbi__errpuc("bad compression", "PSD has an unknown compression format");
  if (!stbi__mad3sizes_valid(4, w, h, 0)) return stbi__errpuc("too large", "Corrupt PSD");

  auto *out = static_cast<stbi_uc *>(stbi__malloc(static_cast<size_t>(4) * w * h));
  if (out == nullptr) return stbi__errpuc("outofmem", "Out of memory");
  const int pixel_count = w * h;
  if (compression) {
    stbi__skip(s, h * channel_count * 2);  // the row byte counts, unused
    for (int channel = 0; channel < 4; ++channel) {
      stbi_uc *p = out + channel;
      if (channel >= channel_count) {
        for (int i = 0; i < pixel_count; ++i, p += 4) *p = channel == 3 ? 255 : 0;
      } else if (!stbi__psd_decode_rle(s, p, pixel_count)) {
        STBI_FREE(out);
        return stbi__errpuc("corrupt", "bad RLE data");
      }
    }
  } else {
    for (int channel = 0; channel < 4; ++channel) {
      stbi_uc *p = out + channel;
      if (channel >= channel_count) {
        for (int i = 0; i < pixel_count; ++i, p += 4) *p = channel == 3 ? 255 : 0;
      } else if (bitdepth == 16) {
        for (int i = 0; i < pixel_count; ++i, p += 4)
          *p = static_cast<stbi_uc>(stbi__get16be(s) >> 8);
      } else {
        for (int i = 0; i < pixel_count; ++i, p += 4) *p = stbi__get8(s);
      }
    }
  }

  if (channel_count >= 4) {
    for (int i = 0; i < pixel_count; ++i) {
      stbi_uc *pixel = out + 4 * i;
      if (pixel[3] != 0 && pixel[3] != 255) {
        const float a = pixel[3] / 255.0f;
        const float ra = 1.0f / a;
        const float inv_a = 255.0f * (1 - ra);
        for (int c = 0; c < 3; ++c) {
          const float v = pixel[c] * ra + inv_a;
          pixel[c] = v < 0 ? 0 : static_cast<stbi_uc>(v);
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
  stbi__context s;
  stbi__start_mem(&s, data, len);
  return psd_load_unblended(&s, x, y, comp);
}

uint8_t *psd_load_unblended(const char *path, int *x, int *y, int *comp) {
  FILE *f = stbi__fopen(path, "rb");
  if (f == nullptr) return stbi__errpuc("can't fopen", "Unable to open file");
  stbi__context s;
  stbi__start_file(&s, f);
  uint8_t *pixels = psd_load_unblended(&s, x, y, comp);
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

int read_pnm_max_value(stbi__context *s) {
  if (stbi__get8(s) != 'P') return 0;
  const int type = stbi__get8(s);
  if (type != '5' && type != '6') return 0;
  char c = static_cast<char>(stbi__get8(s));
  int value = 0;
  for (int field = 0; field < 3; ++field) {  // width, height, maximum value
    stbi__pnm_skip_whitespace(s, &c);
    value = stbi__pnm_getinteger(s, &c);
  }
  return value;
}

int Source::pnm_max_value() const {
  stbi__context s;
  if (path == nullptr) {
    stbi__start_mem(&s, data, size);
    return read_pnm_max_value(&s);
  }
  FILE *f = stbi__fopen(path, "rb");
  if (f == nullptr) return 0;
  stbi__start_file(&s, f);
  const int value = read_pnm_max_value(&s);
  fclose(f);
  return value;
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
  if (refused != nullptr) {
    stbi__err(refused, refused);
    return nullptr;
  }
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
    if (const char *why = budget_refusal(budget, w, h)) {
      stbi__err(why, why);
      return nullptr;
    }
  }
  stbi__g_failure_reason = nullptr;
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
  // stb_image keeps its last reason until a failure sets another, and some
  // failures (an allocation in its zlib decoder) set none: start this load
  // without one, so that an earlier load's reason is never relayed for it.
  stbi__g_failure_reason = nullptr;
  SourcePlan plan = SourcePlan::stb;
  const char *refused = stb_source_refusal(path, &plan);
  return load_planned(Source{path, nullptr, 0}, refused, plan, width, height, channels, budget);
}

uint8_t *stb_load_memory(const uint8_t *data, size_t size, int *width, int *height, int *channels,
                         const PixelBudget &budget) {
  stbi__g_failure_reason = nullptr;  // as stb_load
  if (size > static_cast<size_t>(INT_MAX)) {
    stbi__err("too large", "too large");
    return nullptr;
  }
  SourcePlan plan = SourcePlan::stb;
  const char *refused = stb_source_refusal(data, size, &plan);
  return load_planned(Source{nullptr, data, static_cast<int>(size)}, refused, plan, width, height,
                      channels, budget);
}

uint8_t *stb_load_deep(const char *path, int *width, int *height, int *channels,
                       const PixelBudget &budget, const PixelBudget &deep_budget, int *bits) {
  stbi__g_failure_reason = nullptr;  // as stb_load
  *bits = 8;
  SourcePlan plan = SourcePlan::stb;
  const char *refused = stb_source_refusal(path, &plan);
  return load_planned(Source{path, nullptr, 0}, refused, plan, width, height, channels, budget,
                      Depth{&deep_budget, bits});
}

uint8_t *stb_load_deep_memory(const uint8_t *data, size_t size, int *width, int *height,
                              int *channels, const PixelBudget &budget,
                              const PixelBudget &deep_budget, int *bits) {
  stbi__g_failure_reason = nullptr;  // as stb_load
  *bits = 8;
  if (size > static_cast<size_t>(INT_MAX)) {
    stbi__err("too large", "too large");
    return nullptr;
  }
  SourcePlan plan = SourcePlan::stb;
  const char *refused = stb_source_refusal(data, size, &plan);
  return load_planned(Source{nullptr, data, static_cast<int>(size)}, refused, plan, width, height,
                      channels, budget, Depth{&deep_budget, bits});
}

void stb_free(void *pixels) { stbi_image_free(pixels); }

const char *stb_failure_reason() { return stbi_failure_reason(); }
