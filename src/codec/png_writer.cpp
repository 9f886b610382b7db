// SPDX-License-Identifier: MIT
// png_writer.cpp: grey and RGB(A) pixels of 8 or 16 bits and their metadata
// blocks to a PNG: the chunks before the image data through libspng, the
// image data deflated in strips on several threads.
#include <spng.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "base/strips.h"
#include "codec/stretch.h"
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

  // A strip's data goes on in pieces of a block, as the rest does.
  static constexpr size_t kPiece = BufferedSink::kDefaultCapacity;
  bool put(const void *data, size_t size) {
    const auto *bytes = static_cast<const uint8_t *>(data);
    try {
      while (!failed && size > 0) {
        const size_t n = size < kPiece ? size : kPiece;
        if (!buffered.write(bytes, n)) failed = true;
        bytes += n;
        size -= n;
      }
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
                 char *xmp_text, spng_unknown_chunk *cicp) {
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
  if (meta.cicp.size() == 4) {
    // libspng 0.7 knows no cICP: it goes as a chunk of its own before the data.
    memcpy(cicp->type, "cICP", 4);
    cicp->length = 4;
    cicp->data = const_cast<uint8_t *>(meta.cicp.data());
    cicp->location = SPNG_AFTER_IHDR;
    if ((ret = spng_set_unknown_chunks(ctx, cicp, 1)) != 0) return ret;
  }
  if (!meta.icc.empty()) {
    spng_iccp iccp = {};
    memcpy(iccp.profile_name, kIccName, sizeof kIccName);
    iccp.profile_len = meta.icc.size();
    iccp.profile = const_cast<char *>(reinterpret_cast<const char *>(meta.icc.data()));
    if ((ret = spng_set_iccp(ctx, &iccp)) != 0) return ret;
  }
  return 0;
}

// 'count' big-endian samples of fewer than 16 bits from 'src' to 'dst',
// stretched, big-endian.
class Widen {
 public:
  explicit Widen(int bits) : stretch_(bits) {}
  void row(const unsigned char *src, unsigned char *dst, size_t count) const {
    for (size_t i = 0; i < count; ++i, src += 2, dst += 2) {
      const uint16_t w = stretch_(src);
      dst[0] = static_cast<unsigned char>(w >> 8);
      dst[1] = static_cast<unsigned char>(w);
    }
  }

 private:
  Stretch stretch_;
};

// zlib allocates through these, so that its state comes from the library's
// heap (and a refusal there is seen as one).
voidpf z_alloc(voidpf, uInt items, uInt size) { return calloc(items, size); }
void z_free(voidpf, voidpf p) { free(p); }

constexpr uint8_t kIend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};

void put_be32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The two bytes before a zlib stream of 'level' with a 32 KiB window, as
// zlib itself writes them.
void zlib_header(int level, uint8_t out[2]) {
  const unsigned flags = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
  unsigned header = (Z_DEFLATED + ((15 - 8) << 4)) << 8 | flags << 6;
  header += 31 - header % 31;
  out[0] = static_cast<uint8_t>(header >> 8);
  out[1] = static_cast<uint8_t>(header);
}

inline unsigned cost(uint8_t v) { return v < 128 ? v : 256u - v; }

inline uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
  return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Filters one row of 'size' bytes, 'bpp' bytes a pixel, against 'prev' (the
// row above, zeros for the first) into 'out' (the filter byte, then the
// row).  With 'adaptive' each of the five filters is tried into 'scratch'
// (4 rows) and the one whose bytes, read as signed, sum smallest in
// magnitude is kept, the earlier on a tie: libpng's own choice.  Else Up.
void filter_row(const uint8_t *cur, const uint8_t *prev, size_t size, size_t bpp, bool adaptive,
                uint8_t *out, uint8_t *scratch) {
  if (!adaptive) {
    out[0] = 2;
    for (size_t i = 0; i < size; ++i) out[1 + i] = static_cast<uint8_t>(cur[i] - prev[i]);
    return;
  }
  uint8_t *sub = scratch, *up = scratch + size, *avg = scratch + 2 * size,
          *pae = scratch + 3 * size;
  unsigned long sums[5] = {0, 0, 0, 0, 0};
  for (size_t i = 0; i < bpp && i < size; ++i) {
    sub[i] = cur[i];
    up[i] = static_cast<uint8_t>(cur[i] - prev[i]);
    avg[i] = static_cast<uint8_t>(cur[i] - (prev[i] >> 1));
    pae[i] = static_cast<uint8_t>(cur[i] - prev[i]);
  }
  for (size_t i = bpp; i < size; ++i) {
    sub[i] = static_cast<uint8_t>(cur[i] - cur[i - bpp]);
    up[i] = static_cast<uint8_t>(cur[i] - prev[i]);
    avg[i] = static_cast<uint8_t>(cur[i] - ((cur[i - bpp] + prev[i]) >> 1));
    pae[i] = static_cast<uint8_t>(cur[i] - paeth(cur[i - bpp], prev[i], prev[i - bpp]));
  }
  for (size_t i = 0; i < size; ++i) {
    sums[0] += cost(cur[i]);
    sums[1] += cost(sub[i]);
    sums[2] += cost(up[i]);
    sums[3] += cost(avg[i]);
    sums[4] += cost(pae[i]);
  }
  int best = 0;
  for (int f = 1; f < 5; ++f)
    if (sums[f] < sums[best]) best = f;
  const uint8_t *rows[5] = {cur, sub, up, avg, pae};
  out[0] = static_cast<uint8_t>(best);
  memcpy(out + 1, rows[best], size);
}

// A strip's deflated bytes, between work and delivery.
struct Strip {
  std::unique_ptr<uint8_t, Free> data;
  size_t size = 0;
  uLong adler = 1;    // of the strip's filtered bytes
  size_t raw = 0;     // their number
  uLong crc = 0;      // of "IDAT" and what the chunk holds before the checksum
};

// The image data: strips of rows, each filtered and deflated on its own and
// ended by a full flush (the last by the stream's end), so that each starts
// on a byte with nothing to refer back to; their checksums are combined.
// Each strip is one IDAT chunk; the first also holds the zlib header, the
// last the Adler-32 of the whole.
class ImageData : public StripJob {
 public:
  ImageData(Output &out, int height, size_t row_size, size_t bpp, int level, bool adaptive,
            const Widen *widen, size_t rows_per_strip)
      : out_(out), height_(height), row_size_(row_size), bpp_(bpp), level_(level),
        adaptive_(adaptive), widen_(widen), rows_(rows_per_strip) {}

  // The strips of the whole image.
  size_t count() const { return (static_cast<size_t>(height_) + rows_ - 1) / rows_; }
  int strip_rows() const { return static_cast<int>(rows_); }
  // The strips of the band 'band' (whole strips from the image's row
  // 'first_row', the last perhaps shorter), numbered from 0 for work() and
  // deliver().  The row above the band is kept from the band before.
  bool begin_band(const Rows &band, int first_row) {
    band_ = band;
    first_row_ = first_row;
    first_strip_ = static_cast<size_t>(first_row) / rows_;
    const size_t n = (static_cast<size_t>(band.height) + rows_ - 1) / rows_;
    if (n > capacity_) {
      strips_.reset(new (std::nothrow) Strip[n]);
      if (!strips_) return false;
      capacity_ = n;
    }
    for (size_t i = 0; i < n; ++i) strips_[i] = Strip();
    band_count_ = n;
    return true;
  }
  size_t band_count() const { return band_count_; }
  // Keeps the band's last row, the one above the next band, before the
  // source moves on.
  bool end_band() {
    if (!above_band_) above_band_.reset(static_cast<uint8_t *>(malloc(row_size_)));
    if (!above_band_) return false;
    memcpy(above_band_.get(), row(band_.height - 1), row_size_);
    return true;
  }
  bool out_of_memory() const { return no_memory_; }

  bool work(size_t i) override {
    if (!deflate_strip(i)) {
      no_memory_ = true;  // zlib fails with fixed, valid parameters only for want of memory
      return false;
    }
    return true;
  }

  bool deliver(size_t local) override {
    Strip &s = strips_[local];
    const size_t i = first_strip_ + local;
    adler_ = adler32_combine(adler_, s.adler, static_cast<z_off_t>(s.raw));
    const bool first = i == 0, last = i + 1 == count();
    uint8_t head[10];
    put_be32(head, static_cast<uint32_t>(s.size + (first ? 2 : 0) + (last ? 4 : 0)));
    memcpy(head + 4, "IDAT", 4);
    size_t head_size = 8;
    if (first) {
      zlib_header(level_, head + 8);
      head_size = 10;
    }
    uint8_t tail[8];
    size_t tail_size = 0;
    uLong crc = s.crc;
    if (last) {
      put_be32(tail, static_cast<uint32_t>(adler_));
      crc = crc32(crc, tail, 4);
      tail_size = 4;
    }
    put_be32(tail + tail_size, static_cast<uint32_t>(crc));
    tail_size += 4;
    const bool ok = out_.put(head, head_size) && out_.put(s.data.get(), s.size) &&
                    out_.put(tail, tail_size);
    s.data.reset();
    return ok && (!last || out_.put(kIend, sizeof kIend));
  }

 private:
  // Row 'y' of the band at hand.
  const uint8_t *row(int y) const {
    return static_cast<const uint8_t *>(band_.pixels) + static_cast<size_t>(y) * band_.stride;
  }

  bool deflate_strip(size_t local) {
    Strip &s = strips_[local];
    const size_t i = first_strip_ + local;
    const int y0 = static_cast<int>(local * rows_);
    const int y1 =
        y0 + static_cast<int>(rows_) < band_.height ? y0 + static_cast<int>(rows_) : band_.height;
    const bool last = first_row_ + y1 == height_;
    // The rows above and at hand (widened when they need it), the filtered
    // row, and the four candidates.
    const size_t n = row_size_;
    std::unique_ptr<uint8_t, Free> work(static_cast<uint8_t *>(calloc(7 * n + 1, 1)));
    if (!work) return false;
    uint8_t *above = work.get(), *wide = above + n, *filtered = wide + n,
            *scratch = filtered + n + 1;
    z_stream z = {};
    z.zalloc = z_alloc;
    z.zfree = z_free;
    if (deflateInit2(&z, level_, Z_DEFLATED, -15, 8, adaptive_ ? Z_FILTERED : Z_DEFAULT_STRATEGY) !=
        Z_OK)
      return false;
    struct End {
      z_stream *z;
      ~End() { deflateEnd(z); }
    } end{&z};
    s.raw = static_cast<size_t>(y1 - y0) * (n + 1);
    size_t capacity = deflateBound(&z, static_cast<uLong>(s.raw)) + 64;
    s.data.reset(static_cast<uint8_t *>(malloc(capacity)));
    if (!s.data) return false;
    if (first_row_ + y0 > 0) {
      const uint8_t *prev = y0 > 0 ? row(y0 - 1) : above_band_.get();
      if (widen_ != nullptr)
        widen_->row(prev, above, n / 2);
      else
        memcpy(above, prev, n);
    }
    z.next_out = s.data.get();
    z.avail_out = static_cast<uInt>(capacity);
    for (int y = y0; y < y1; ++y) {
      const uint8_t *cur = row(y);
      if (widen_ != nullptr) {
        widen_->row(cur, wide, n / 2);
        cur = wide;
      }
      filter_row(cur, above, n, bpp_, adaptive_, filtered, scratch);
      s.adler = adler32(s.adler, filtered, static_cast<uInt>(n + 1));
      z.next_in = filtered;
      z.avail_in = static_cast<uInt>(n + 1);
      const int flush = y + 1 < y1 ? Z_NO_FLUSH : last ? Z_FINISH : Z_FULL_FLUSH;
      for (;;) {
        if (z.avail_out == 0 && !grow(s, z, &capacity)) return false;
        const int ret = deflate(&z, flush);
        if (ret == Z_STREAM_END) break;
        if (ret != Z_OK && ret != Z_BUF_ERROR) return false;
        if (z.avail_in == 0 && z.avail_out != 0) break;
      }
      memcpy(above, cur, n);
    }
    s.size = capacity - z.avail_out;
    uLong crc = crc32(0, reinterpret_cast<const Bytef *>("IDAT"), 4);
    if (i == 0) {
      uint8_t header[2];
      zlib_header(level_, header);
      crc = crc32(crc, header, 2);
    }
    s.crc = crc32(crc, s.data.get(), static_cast<uInt>(s.size));
    return true;
  }

  // More room for a strip's output, which a full flush may take past
  // zlib's bound by a few bytes.
  static bool grow(Strip &s, z_stream &z, size_t *capacity) {
    const size_t used = *capacity - z.avail_out;
    const size_t more = *capacity / 2 + 64;
    void *bigger = realloc(s.data.get(), *capacity + more);
    if (bigger == nullptr) return false;
    s.data.release();
    s.data.reset(static_cast<uint8_t *>(bigger));
    *capacity += more;
    z.next_out = s.data.get() + used;
    z.avail_out = static_cast<uInt>(*capacity - used);
    return true;
  }

  Output &out_;
  Rows band_;
  int first_row_ = 0;
  size_t first_strip_ = 0, band_count_ = 0, capacity_ = 0;
  std::unique_ptr<uint8_t, Free> above_band_;  // the last row of the band before
  int height_;
  size_t row_size_, bpp_;
  int level_;
  bool adaptive_;
  const Widen *widen_;
  size_t rows_;
  std::unique_ptr<Strip[]> strips_;
  uLong adler_ = 1;
  std::atomic<bool> no_memory_{false};
};

}  // namespace

bool write_photo_png(Sink &sink, const void *pixels, size_t stride, int width, int height,
                     int channels, int bit_depth, const Metadata &meta, const char **why,
                     int source_bits, int level, const WriterSplit &split) {
  WholeRows whole(pixels, stride, width, height, channels, bit_depth, source_bits);
  if (pixels == nullptr || stride < whole.rows().row_size()) {
    if (why != nullptr) *why = "invalid image";
    return false;
  }
  return write_photo_png_bands(sink, whole, width, height, channels, bit_depth, meta, why,
                               source_bits, level, split);
}

bool write_photo_png_bands(Sink &sink, BandSource &bands, int width, int height, int channels,
                           int bit_depth, const Metadata &meta, const char **why, int source_bits,
                           int level, const WriterSplit &split) {
  const char *unused;
  if (why == nullptr) why = &unused;
  const size_t row_size = static_cast<size_t>(width > 0 ? width : 0) *
                          static_cast<size_t>(channels) * static_cast<size_t>(bit_depth / 8);
  if (width <= 0 || height <= 0 ||
      (channels != 1 && channels != 3 && channels != 4) || (bit_depth != 8 && bit_depth != 16) ||
      (bit_depth == 16 && (source_bits < 9 || source_bits > 16)) ||
      (channels == 1 && bit_depth == 8 && (source_bits < 1 || source_bits > 8))) {
    *why = "invalid image";
    return false;
  }
  if (level < 1 || level > 9) level = level > 9 ? 9 : kPngDefaultLevel;

  spng_alloc alloc = {png_malloc, png_realloc, png_calloc, png_free};
  std::unique_ptr<spng_ctx, CtxFree> ctx(spng_ctx_new2(&alloc, SPNG_CTX_ENCODER));
  std::unique_ptr<char, Free> xmp_text(
      meta.xmp.empty() ? nullptr : static_cast<char *>(malloc(meta.xmp.size() + 1)));
  std::vector<spng_text> texts;
  if (!ctx || (!meta.xmp.empty() && !xmp_text)) {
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
  spng_unknown_chunk cicp = {};  // referenced by the context until it is freed
  int ret;
  // libspng writes the signature and every chunk before the image data.
  if ((ret = spng_set_png_stream(ctx.get(), write_fn, &out)) != 0 ||
      (ret = spng_set_ihdr(ctx.get(), &ihdr)) != 0 ||
      (significant && (ret = spng_set_sbit(ctx.get(), &sbit)) != 0) ||
      (ret = set_metadata(ctx.get(), meta, &texts, xmp_text.get(), &cicp)) != 0 ||
      (ret = spng_encode_chunks(ctx.get())) != 0) {
    *why = reason(ret, out);
    return false;
  }
  ctx.reset();
  xmp_text.reset();

  // Level 1 filters every row with Up: on a 12 MP photo as small as level
  // 1 with the adaptive choice, in less than half the time.  Above it,
  // 8-bit rows take libpng's adaptive choice with zlib's strategy for
  // filtered data, as libpng does by default; 16-bit rows keep Up with the
  // default strategy, which on photos widened from 10 bits gives files a
  // quarter smaller than the adaptive choice (and smaller than libpng's).
  const bool adaptive = level > 1 && bit_depth == 8;
  const bool widen = bit_depth == 16 && source_bits < 16;
  const Widen widener(widen ? source_bits : 16);
  const size_t strip_bytes = split.strip_bytes > 0 ? split.strip_bytes : kPngStripBytes;
  const size_t rows = strip_bytes / (row_size + 1) > 0 ? strip_bytes / (row_size + 1) : 1;
  const size_t bpp = static_cast<size_t>(channels) * static_cast<size_t>(bit_depth / 8);
  ImageData data(out, height, row_size, bpp, level, adaptive, widen ? &widener : nullptr, rows);
  Rows band;
  for (int done = 0; done < height; done += band.height) {
    const int quantum = data.strip_rows();
    if (!bands.next(quantum, &band, why)) return false;
    if (band.pixels == nullptr || band.width != width || band.channels != channels ||
        band.bit_depth != bit_depth || band.stride < row_size || band.height <= 0 ||
        band.height > height - done ||
        (band.height % quantum != 0 && band.height != height - done)) {
      *why = "invalid image";
      return false;
    }
    if (!data.begin_band(band, done)) {
      *why = "out of memory";
      return false;
    }
    if (!run_strips(data, data.band_count(), kStripsHeld, split.threads)) {
      *why = data.out_of_memory() && !out.failed ? "out of memory" : "write failed";
      return false;
    }
    if (done + band.height < height && !data.end_band()) {
      *why = "out of memory";
      return false;
    }
  }
  if (!out.flush()) {
    *why = "write failed";
    return false;
  }
  return true;
}
