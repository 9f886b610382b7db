// SPDX-License-Identifier: MIT
// png_writer.cpp: RGB(A) pixels of 8 or 16 bits and their metadata blocks to a PNG, through libspng.
#include <spng.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/writers.h"
#include "io/buffered_sink.h"

namespace {

constexpr char kXmpKeyword[] = "XML:com.adobe.xmp";
constexpr char kIccName[] = "ICC Profile";

// libspng allocates through these, so its context and zlib's state come from
// the same heap as the rest of the library's buffers.
void *png_malloc(size_t size) { return malloc(size); }
void *png_realloc(void *p, size_t size) { return realloc(p, size); }
void *png_calloc(size_t count, size_t size) { return calloc(count, size); }
void png_free(void *p) { free(p); }

struct Free {
  void operator()(void *p) const { free(p); }
};
struct CtxFree {
  void operator()(spng_ctx *ctx) const { spng_ctx_free(ctx); }
};

// libspng writes each chunk's length, type, data and CRC separately; a
// BufferedSink gathers them into writes of up to 64 KiB.
struct Output {
  explicit Output(Sink &sink) : buffered(sink) {}
  BufferedSink buffered;
  bool failed = false;

  bool put(const void *data, size_t size) {
    try {
      if (!failed && !buffered.write(data, size)) failed = true;
    } catch (...) {
      failed = true;
    }
    return !failed;
  }
  bool flush() {
    try {
      if (!failed && !buffered.flush()) failed = true;
    } catch (...) {
      failed = true;
    }
    return !failed;
  }
};

int write_fn(spng_ctx *, void *user, void *data, size_t size) {
  return static_cast<Output *>(user)->put(data, size) ? 0 : SPNG_IO_ERROR;
}

const char *reason(int ret, const Output &out) {
  if (out.failed) return "write failed";
  // zlib is set up with fixed, valid parameters: its setup fails only for
  // want of memory.
  if (ret == SPNG_EMEM || ret == SPNG_EZLIB_INIT) return "out of memory";
  return spng_strerror(ret);
}

// The texts of 'meta' as libspng takes them, pointing into 'meta'; false
// when one cannot be written whole (a keyword of 1..79 bytes, a text
// without NUL, which libspng measures with strlen).
bool text_chunks(const Metadata &meta, std::vector<spng_text> *chunks) {
  for (const auto &[keyword, text] : meta.texts) {
    if (keyword.empty() || keyword.size() > 79 || text.find('\0') != std::string::npos)
      return false;
    spng_text chunk = {};
    memcpy(chunk.keyword, keyword.c_str(), keyword.size() + 1);
    chunk.type = SPNG_ITXT;
    chunk.length = text.size();
    chunk.text = const_cast<char *>(text.c_str());
    chunk.language_tag = const_cast<char *>("");
    chunk.translated_keyword = const_cast<char *>("");
    chunks->push_back(chunk);
  }
  return true;
}

// The blocks are referenced, not copied, until the context is freed.
// libspng measures iTXt text with strlen, so the XMP goes through
// 'xmp_text', a terminated copy; libspng keeps one set of texts, so the
// XMP is the first of 'texts'.
int set_metadata(spng_ctx *ctx, const Metadata &meta, std::vector<spng_text> *texts,
                 char *xmp_text) {
  int ret = 0;
  if (!meta.exif.empty()) {
    spng_exif exif = {meta.exif.size(),
                      const_cast<char *>(reinterpret_cast<const char *>(meta.exif.data()))};
    if ((ret = spng_set_exif(ctx, &exif)) != 0) return ret;
  }
  // A NUL inside would end the text early: such a packet is left out whole.
  if (!meta.xmp.empty() && memchr(meta.xmp.data(), 0, meta.xmp.size()) == nullptr) {
    spng_text xmp = {};
    memcpy(xmp.keyword, kXmpKeyword, sizeof kXmpKeyword);
    xmp.type = SPNG_ITXT;
    memcpy(xmp_text, meta.xmp.data(), meta.xmp.size());
    xmp_text[meta.xmp.size()] = '\0';
    xmp.length = meta.xmp.size();
    xmp.text = xmp_text;
    xmp.compression_flag = 0;
    xmp.language_tag = const_cast<char *>("");
    xmp.translated_keyword = const_cast<char *>("");
    texts->insert(texts->begin(), xmp);
  }
  if (!texts->empty() &&
      (ret = spng_set_text(ctx, texts->data(), static_cast<uint32_t>(texts->size()))) != 0)
    return ret;
  if (!meta.icc.empty()) {
    spng_iccp iccp = {};
    memcpy(iccp.profile_name, kIccName, sizeof kIccName);
    iccp.profile_len = meta.icc.size();
    iccp.profile = const_cast<char *>(reinterpret_cast<const char *>(meta.icc.data()));
    if ((ret = spng_set_iccp(ctx, &iccp)) != 0) return ret;
  }
  return 0;
}

// Samples of 'bits' bits stretched to 16, rounded; those above the
// largest value count as it.  Up to 12 bits through a table, which turns
// the division into one load per sample.
class Widen {
 public:
  explicit Widen(int bits) : max_((1u << bits) - 1), table_(bits <= kTableBits) {
    if (table_)
      for (uint32_t v = 0; v <= max_; ++v) lut_[v] = stretch(v);
  }
  // 'count' big-endian samples from 'src' to 'dst', big-endian.
  void row(const unsigned char *src, unsigned char *dst, size_t count) const {
    for (size_t i = 0; i < count; ++i, src += 2, dst += 2) {
      uint32_t v = (static_cast<uint32_t>(src[0]) << 8) | src[1];
      if (v > max_) v = max_;
      const uint16_t w = table_ ? lut_[v] : stretch(v);
      dst[0] = static_cast<unsigned char>(w >> 8);
      dst[1] = static_cast<unsigned char>(w);
    }
  }

 private:
  static constexpr int kTableBits = 12;
  uint16_t stretch(uint32_t v) const {
    return static_cast<uint16_t>((v * 65535u + max_ / 2) / max_);
  }
  uint32_t max_;
  bool table_;
  uint16_t lut_[1u << kTableBits] = {};
};

}  // namespace

bool write_photo_png(Sink &sink, const void *pixels, size_t stride, int width, int height,
                     int channels, int bit_depth, const Metadata &meta, const char **why,
                     int source_bits) {
  const char *unused;
  if (why == nullptr) why = &unused;
  const size_t row_size = static_cast<size_t>(width > 0 ? width : 0) *
                          static_cast<size_t>(channels) * static_cast<size_t>(bit_depth / 8);
  if (pixels == nullptr || width <= 0 || height <= 0 || (channels != 1 && channels != 3 && channels != 4) ||
      (bit_depth != 8 && bit_depth != 16) || stride < row_size ||
      (bit_depth == 16 && (source_bits < 9 || source_bits > 16)) ||
      (channels == 1 && bit_depth == 8 && (source_bits < 1 || source_bits > 8))) {
    *why = "invalid image";
    return false;
  }

  spng_alloc alloc = {png_malloc, png_realloc, png_calloc, png_free};
  std::unique_ptr<spng_ctx, CtxFree> ctx(spng_ctx_new2(&alloc, SPNG_CTX_ENCODER));
  // The rows come big-endian, as PNG stores them, and libspng is told so
  // (SPNG_FMT_RAW); samples of fewer than 16 bits are widened through 'row'.
  const bool widen = bit_depth == 16 && source_bits < 16;
  std::unique_ptr<unsigned char, Free> row(widen ? static_cast<unsigned char *>(malloc(row_size))
                                                 : nullptr);
  std::unique_ptr<char, Free> xmp_text(
      meta.xmp.empty() ? nullptr : static_cast<char *>(malloc(meta.xmp.size() + 1)));
  std::vector<spng_text> texts;
  if (!ctx || (widen && !row) || (!meta.xmp.empty() && !xmp_text)) {
    *why = "out of memory";
    return false;
  }
  if (!text_chunks(meta, &texts)) {
    *why = "invalid text chunk";
    return false;
  }

  Output out(sink);
  spng_ihdr ihdr = {};
  ihdr.width = static_cast<uint32_t>(width);
  ihdr.height = static_cast<uint32_t>(height);
  ihdr.bit_depth = static_cast<uint8_t>(bit_depth);
  ihdr.color_type = channels == 4   ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA
                    : channels == 3 ? SPNG_COLOR_TYPE_TRUECOLOR
                                    : SPNG_COLOR_TYPE_GRAYSCALE;
  // A grey plane says how many of its bits are its own.
  spng_sbit sbit = {};
  sbit.grayscale_bits = static_cast<uint8_t>(source_bits);
  const bool significant = channels == 1 && source_bits != bit_depth;
  int ret;
  // Level 1 with the Up filter alone: on a 12 MP photo as small as level 1
  // with the adaptive filter choice, in less than half the time.
  if ((ret = spng_set_png_stream(ctx.get(), write_fn, &out)) != 0 ||
      (ret = spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 1)) != 0 ||
      (ret = spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_UP)) != 0 ||
      (ret = spng_set_ihdr(ctx.get(), &ihdr)) != 0 ||
      (significant && (ret = spng_set_sbit(ctx.get(), &sbit)) != 0) ||
      (ret = set_metadata(ctx.get(), meta, &texts, xmp_text.get())) != 0 ||
      (ret = spng_encode_image(ctx.get(), nullptr, 0, SPNG_FMT_RAW,
                               SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE)) != 0) {
    *why = reason(ret, out);
    return false;
  }

  const Widen widener(widen ? source_bits : 16);
  const unsigned char *src = static_cast<const unsigned char *>(pixels);
  for (int y = 0; y < height; ++y, src += stride) {
    const unsigned char *data = src;
    if (widen) {
      widener.row(src, row.get(), row_size / 2);
      data = row.get();
    }
    ret = spng_encode_row(ctx.get(), data, row_size);
    if (ret != 0 && !(ret == SPNG_EOI && y == height - 1)) {
      *why = reason(ret, out);
      return false;
    }
  }
  if (!out.flush()) {
    *why = "write failed";
    return false;
  }
  return true;
}
