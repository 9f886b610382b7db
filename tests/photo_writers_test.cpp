// SPDX-License-Identifier: MIT
// photo_writers_test.cpp: the JPEG and PNG writers, read back through the
// libraries' own decoders: pixels, the metadata blocks and their placement,
// the limits of a JPEG segment, and a sink that fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <spng.h>
#include "codec/writers.h"


namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Sinks.

struct MemorySink : Sink {
  Bytes bytes;
  // Counts calls, not bytes. The failure test takes this count from an undisturbed run to choose
  // which write should fail.
  int writes = 0;
  bool write(const void *data, size_t size) override {
    ++writes;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // The data is copied at once, so the sink keeps nothing that points into the writer's buffer.
    bytes.insert(bytes.end(), p, p + size);
    return true;
  }
};

// Fails from its 'fail_at'-th write on (first = 1); or throws instead.
struct FailingSink : Sink {
  int fail_at;
  bool throws = false;
  int writes = 0;
  bool failed = false;
  explicit FailingSink(int n, bool t = false) : fail_at(n), throws(t) {}
  bool write(const void *, size_t) override {
    // Counted before the check, so a write that fails or throws is included. That lets a test
    // compare the count with fail_at itself.
    ++writes;
    // At or past the mark, not just on it: with fail_at 2 the first write succeeds, and the second
    // and any later one fail, so a writer that retries gains nothing.
    if (writes >= fail_at) {
      failed = true;
      if (throws) throw std::runtime_error("sink gone");
    }
    return !failed;
  }
};

// ---------------------------------------------------------------------------
// Fixtures.

// A smooth pattern (what JPEG is for), 'stride' bytes per row; padding bytes
// and alpha are noise so that a writer reading them shows.
Bytes smooth_rgb(int w, int h, int channels, size_t stride) {
  // The last row has its padding too, so a whole stride is allotted to each of the h rows.
  Bytes px(stride * h);
  uint32_t seed = 12345;
  // The whole buffer is filled with noise first and the colours are written over it, which leaves
  // the noise in alpha and padding. The top byte is taken because the low bits of such a generator
  // repeat after a short period.
  for (auto &b : px) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t *p = &px[y * stride + x * channels];
      // The ramp runs from 0 in the first column to 255 in the last. The division needs w, and h
      // below, to be at least 2.
      p[0] = static_cast<uint8_t>(x * 255 / (w - 1));
      p[1] = static_cast<uint8_t>(y * 255 / (h - 1));
      // A triangle wave along the diagonals with a period of 64. The middle term climbs from 0 to
      // 31 and falls back, so blue runs between 128 + 0 - 50 = 78 and 128 + 100 - 50 = 178 without
      // a sharp edge.
      p[2] = static_cast<uint8_t>(128 + 100 * ((x + y) % 64 < 32 ? (x + y) % 32 : 31 - (x + y) % 32) / 31 - 50);
    }
  return px;
}

// Noise: a JPEG of it is large enough for many sink writes.
Bytes noise(size_t size, uint32_t seed) {
  Bytes b(size);
  // The seed is a by-value parameter, so the same size and seed give the same bytes on each call.
  for (auto &v : b) v = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
  return b;
}

// 16-bit samples whose two bytes differ, host-endian, with a padded stride.
Bytes pattern16(int w, int h, int channels, size_t stride) {
  // Noise first, so the padding at the end of a row holds values that a writer must not pass on.
  Bytes px = noise(stride * h, 77);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c) {
        // The cast keeps the low 16 bits. For x = 1, y = 0, c = 0 the product is 2011 * 37 =
        // 74407, which wraps to 8871 = 0x22A7 and is stored as 0x22, 0xA7. Swapped bytes would
        // read as a different sample.
        const uint16_t v = static_cast<uint16_t>((x * 2011 + y * 421 + c * 9973) * 37);
        px[y * stride + (x * channels + c) * 2] = static_cast<uint8_t>(v >> 8);  // big-endian
        px[y * stride + (x * channels + c) * 2 + 1] = static_cast<uint8_t>(v);
      }
  return px;
}

// EXIF: a little-endian TIFF header, IFD0 at 8, then filler.
Bytes exif_block(size_t size) {
  // An empty vector stands for "no such block", and the copy below needs at least one byte to
  // write to.
  if (size == 0) return {};
  Bytes b = noise(size, 1);
  const uint8_t head[8] = {'I', 'I', 0x2A, 0, 8, 0, 0, 0};
  // A block shorter than the header gets just the part that fits.
  memcpy(b.data(), head, size < 8 ? size : 8);
  return b;
}

// The opening tag is 36 characters. A shorter size cuts it, and a longer one goes on with letters
// chosen by position, the first being 36 % 26 = 10, a 'k'. No byte is NUL, which the PNG tests
// rely on.
Bytes xmp_block(size_t size) {
  const std::string head = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">";
  Bytes b;
  for (size_t i = 0; i < size; ++i)
    b.push_back(i < head.size() ? static_cast<uint8_t>(head[i]) : static_cast<uint8_t>('a' + i % 26));
  return b;
}

// An ICC stand-in whose bytes differ from one APP2 chunk to the next, so a
// reassembly in the wrong order shows.
Bytes icc_block(size_t size) {
  Bytes b(size);
  // i * 7 alone repeats every 256 bytes, so blocks could be swapped unnoticed. The second term
  // adds one every 4096 bytes: byte 0 is 0, and byte 4096 is 0 + 1 = 1.
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
  return b;
}

// ---------------------------------------------------------------------------
// JPEG reader.  libjpeg leaves a failure by longjmp; this frame holds only
// trivially destructible locals and writes its results through 'out'.

struct JpegRead {
  // Set as the very last step of a read. While it is false the other fields may hold the results
  // of a read that stopped halfway.
  bool ok = false;
  int width = 0, height = 0, components = 0;
  int h_samp = 0, v_samp = 0;
  Bytes pixels;
  Bytes exif, xmp, icc;
  // Segments in file order. A run of ICC segments makes a single entry, so the list has the same
  // length whatever the size of the profile.
  std::vector<std::string> order;  // "JFIF", "EXIF", "XMP", "ICC", "other"
  int icc_chunks = 0;
  // Stays true for a file without a profile, so tests can require it in each case.
  bool icc_sequence_ok = true;
};

struct JpegReader {
  // Must stay the first member: the error handler receives a pointer to it and casts that to the
  // whole JpegReader.
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  jmp_buf jump;
};

// libjpeg requires that error_exit does not return. The jump lands in read_jpeg_into, which must
// still be active at that moment.
void on_read_error(j_common_ptr cinfo) {
  longjmp(reinterpret_cast<JpegReader *>(cinfo)->jump, 1);
}

// The length is compared first, so a segment shorter than the identifier is not read past its end.
// The size is passed in because the identifiers contain NULs, where strlen would stop.
bool starts_with(const jpeg_saved_marker_ptr m, const char *id, size_t size) {
  return m->data_length >= size && memcmp(m->data, id, size) == 0;
}

// Sorts the saved segments by their identifier and strips it from the payload. It needs
// jpeg_read_header to have run, since that is what fills marker_list.
void collect_markers(jpeg_decompress_struct *cinfo, JpegRead *out) {
  // Keyed by sequence number, so the profile is joined in the order the chunks claim, whatever
  // their order in the file.
  std::map<int, Bytes> chunks;
  int count = 0;
  for (jpeg_saved_marker_ptr m = cinfo->marker_list; m != nullptr; m = m->next) {
    if (m->marker == JPEG_APP0 && starts_with(m, "JFIF\0", 5)) {
      out->order.push_back("JFIF");
    } else if (m->marker == JPEG_APP0 + 1 && starts_with(m, "Exif\0\0", 6)) {
      out->order.push_back("EXIF");
      // The payload starts after the six identifier bytes, at the TIFF header, which is where the
      // block given to the writer starts.
      out->exif.assign(m->data + 6, m->data + m->data_length);
    } else if (m->marker == JPEG_APP0 + 1 && starts_with(m, "http://ns.adobe.com/xap/1.0/\0", 29)) {
      out->order.push_back("XMP");
      // The identifier is 28 characters and its NUL, so the packet starts at byte 29.
      out->xmp.assign(m->data + 29, m->data + m->data_length);
    } else if (m->marker == JPEG_APP0 + 2 && starts_with(m, "ICC_PROFILE\0", 12) &&
               m->data_length >= 14) {
      // An ICC segment that follows another one adds no entry, but one separated from the rest by
      // some other segment does, and the order comparison then fails.
      if (out->order.empty() || out->order.back() != "ICC") out->order.push_back("ICC");
      const int seq = m->data[12];
      // Byte 12 is the chunk's number and byte 13 the total. Each chunk has to repeat the same
      // total; a count of 0 means no chunk has been seen yet.
      if (count != 0 && count != m->data[13]) out->icc_sequence_ok = false;
      count = m->data[13];
      // Numbers must arrive as 1, 2, 3. After two chunks the next has to be 3, so a gap, a swap or
      // a repeated 2 clears the flag.
      if (seq != static_cast<int>(chunks.size()) + 1) out->icc_sequence_ok = false;
      chunks[seq].assign(m->data + 14, m->data + m->data_length);
    } else {
      out->order.push_back("other");
    }
  }
  out->icc_chunks = static_cast<int>(chunks.size());
  // Catches a profile whose last chunks are absent, which the checks inside the loop cannot see.
  // Without a profile both sides are 0.
  if (count != out->icc_chunks) out->icc_sequence_ok = false;
  for (auto &c : chunks) out->icc.insert(out->icc.end(), c.second.begin(), c.second.end());
}

// Runs the libjpeg calls in the order the library demands: error manager, create, source, marker
// saving, header, start, rows, finish.
void read_jpeg_into(const Bytes *file, JpegRead *out) {
  // On the heap, with a pointer that does not change after setjmp, so it is still valid after the
  // jump. The zero fill matters too: should creation itself fail, destroy finds no memory manager
  // to release.
  JpegReader *r = static_cast<JpegReader *>(calloc(1, sizeof(JpegReader)));
  r->cinfo.err = jpeg_std_error(&r->err);
  // jpeg_std_error fills in the whole table, so the replacement has to follow it. The default
  // handler would end the test process.
  r->err.error_exit = on_read_error;
  // Placed before the first call that can fail, because jumping through an unset jump buffer is
  // undefined. An error in any call below comes back here with 1.
  if (setjmp(r->jump) != 0) {
    jpeg_destroy_decompress(&r->cinfo);
    free(r);
    return;
  }
  jpeg_create_decompress(&r->cinfo);
  jpeg_mem_src(&r->cinfo, file->data(), static_cast<unsigned long>(file->size()));
  // libjpeg discards APPn segments unless told otherwise before the header is read. The limit
  // 0xFFFF is above what a segment can hold, so no payload is cut.
  for (int m = JPEG_APP0; m <= JPEG_APP0 + 2; ++m) jpeg_save_markers(&r->cinfo, m, 0xFFFF);
  jpeg_read_header(&r->cinfo, TRUE);
  collect_markers(&r->cinfo, out);
  // Reading the header sets default output parameters, so this has to come after it, and before
  // the start, which fixes them. It ensures three bytes a pixel, as the buffer below assumes.
  r->cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&r->cinfo);
  out->width = static_cast<int>(r->cinfo.output_width);
  out->height = static_cast<int>(r->cinfo.output_height);
  // The number of components stored in the file, not of those handed out, so a greyscale file
  // would show as 1 even though the rows are RGB.
  out->components = r->cinfo.num_components;
  out->h_samp = r->cinfo.comp_info[0].h_samp_factor;
  out->v_samp = r->cinfo.comp_info[0].v_samp_factor;
  out->pixels.resize(static_cast<size_t>(out->width) * out->height * 3);
  // jpeg_read_scanlines advances output_scanline itself, so the row address is worked out again
  // for each call and nothing else moves the loop on.
  while (r->cinfo.output_scanline < r->cinfo.output_height) {
    JSAMPROW row = out->pixels.data() + static_cast<size_t>(r->cinfo.output_scanline) * out->width * 3;
    jpeg_read_scanlines(&r->cinfo, &row, 1);
  }
  jpeg_finish_decompress(&r->cinfo);
  jpeg_destroy_decompress(&r->cinfo);
  free(r);
  out->ok = true;
}

// Split from the function above so that the vectors live in a frame that longjmp does not leave.
JpegRead read_jpeg(const Bytes &file) {
  JpegRead out;
  read_jpeg_into(&file, &out);
  return out;
}

// Mean absolute difference of the RGB samples against the source.
double mean_abs_diff(const JpegRead &got, const Bytes &src, size_t stride, int channels) {
  // The decoded rows are packed while the source has its own stride and channel count, so the two
  // are indexed separately. Alpha is skipped, as c stops at 2.
  double sum = 0;
  for (int y = 0; y < got.height; ++y)
    for (int x = 0; x < got.width; ++x)
      for (int c = 0; c < 3; ++c)
        sum += std::abs(int(got.pixels[(static_cast<size_t>(y) * got.width + x) * 3 + c]) -
                        int(src[y * stride + x * channels + c]));
  return sum / (3.0 * got.width * got.height);
}

// ---------------------------------------------------------------------------
// PNG reader.

struct PngRead {
  bool ok = false;
  spng_ihdr ihdr = {};
  Bytes pixels;  // as stored: 16-bit samples big-endian
  Bytes exif, xmp, icc;
  std::string xmp_keyword, icc_name;
  // The value -1 means that no iTXt chunk was found; the flag itself is 0 or 1.
  int xmp_compression = -1;
  std::vector<std::string> chunks;  // chunk types in file order
};

PngRead read_png(const Bytes &file) {
  PngRead out;
  // The walk starts after the 8-byte signature and needs eight readable bytes for a chunk's length
  // and type. It does not depend on libspng, so the order seen is that of the file itself.
  for (size_t p = 8; p + 8 <= file.size();) {
    const size_t len = (size_t(file[p]) << 24) | (file[p + 1] << 16) | (file[p + 2] << 8) | file[p + 3];
    out.chunks.emplace_back(reinterpret_cast<const char *>(&file[p + 4]), 4);
    // Length, type and CRC take 12 bytes besides the data. IHDR has 13 data bytes, so the chunk
    // after it begins at 8 + 12 + 13 = 33.
    p += 12 + len;
  }
  spng_ctx *ctx = spng_ctx_new(0);
  size_t size = 0;
  // The order matters: the buffer must be set before the header is read, and the size follows from
  // the header. The chain stops at the first call that fails.
  bool ok = spng_set_png_buffer(ctx, file.data(), file.size()) == 0 &&
            spng_get_ihdr(ctx, &out.ihdr) == 0 &&
            spng_decoded_image_size(ctx, SPNG_FMT_RAW, &size) == 0;
  if (ok) {
    // The raw format keeps the file's own depth and channels, so the size differs from case to
    // case and has to be asked for.
    out.pixels.resize(size);
    ok = spng_decode_image(ctx, out.pixels.data(), size, SPNG_FMT_RAW, 0) == 0;
  }
  if (ok) {
    spng_exif exif;
    // A chunk that is absent makes the getter return an error. That leaves the vector empty and
    // does not count as a failed read.
    if (spng_get_exif(ctx, &exif) == 0) out.exif.assign(exif.data, exif.data + exif.length);
    uint32_t n = 0;
    // Called twice: with a null array it reports how many texts there are, then it fills an array
    // of that size.
    if (spng_get_text(ctx, nullptr, &n) == 0 && n > 0) {
      std::vector<spng_text> text(n);
      spng_get_text(ctx, text.data(), &n);
      for (const spng_text &t : text)
        if (t.type == SPNG_ITXT) {
          out.xmp_keyword = t.keyword;
          out.xmp_compression = t.compression_flag;
          out.xmp.assign(t.text, t.text + t.length);
        }
    }
    spng_iccp iccp;
    if (spng_get_iccp(ctx, &iccp) == 0) {
      out.icc_name = iccp.profile_name;
      out.icc.assign(iccp.profile, iccp.profile + iccp.profile_len);
    }
  }
  // The text, EXIF and profile pointers lead into memory the context owns, so they were copied out
  // before this.
  spng_ctx_free(ctx);
  out.ok = ok;
  return out;
}

// Gives the first position, or v.size() when there is none. Callers use that end value as the sign
// of an absent chunk.
size_t index_of(const std::vector<std::string> &v, const std::string &s) {
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] == s) return i;
  return v.size();
}

// ---------------------------------------------------------------------------
// Pixels.

TEST(PhotoPng, PixelsRoundTripExactly) {
  struct Case {
    int channels, depth, pad;
  };
  // The padding includes odd sizes, so a 16-bit or four-channel writer cannot count on rows that
  // start at aligned addresses.
  const Case cases[] = {{3, 8, 0}, {4, 8, 5}, {3, 16, 6}, {4, 16, 0}, {3, 8, 3}};
  const int w = 37, h = 23;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + " channels, " + std::to_string(c.depth) +
                 " bits, pad " + std::to_string(c.pad));
    // Bytes of samples in a row without padding: 37 * 3 * 2 = 222 for 16-bit RGB, which with a pad
    // of 6 gives a stride of 228.
    const size_t row = size_t(w) * c.channels * (c.depth / 8);
    const size_t stride = row + c.pad;
    const Bytes px = c.depth == 8 ? smooth_rgb(w, h, c.channels, stride) : pattern16(w, h, c.channels, stride);
    MemorySink sink;
    const char *why = "unset";
    ASSERT_TRUE(write_photo_png(sink, px.data(), stride, w, h, c.channels, c.depth, {}, &why));
    const PngRead got = read_png(sink.bytes);
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.ihdr.width, uint32_t(w));
    EXPECT_EQ(got.ihdr.height, uint32_t(h));
    EXPECT_EQ(got.ihdr.bit_depth, c.depth);
    EXPECT_EQ(got.ihdr.color_type,
              c.channels == 4 ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR);
    // An assertion, not an expectation, because the loop below indexes the decoded pixels by this
    // size.
    ASSERT_EQ(got.pixels.size(), row * h);
    // Mismatches are counted and checked once, so a broken writer gives one failure a case and not
    // thousands.
    size_t wrong = 0;
    for (int y = 0; y < h; ++y)
      for (size_t i = 0; i < row; i += c.depth / 8) {
        const uint8_t *g = &got.pixels[y * row + i];
        const unsigned stored = c.depth == 8 ? g[0] : (unsigned(g[0]) << 8) | g[1];
        unsigned want = px[y * stride + i];
        // The source sample is put together high byte first, like the stored one, so both sides
        // compare as numbers.
        if (c.depth == 16) want = (want << 8) | px[y * stride + i + 1];
        wrong += stored != want;
      }
    EXPECT_EQ(wrong, 0u);
  }
}

// Samples of fewer than 16 bits come stretched to the full range, rounded,
// whatever their row padding; values above the largest count as it.
TEST(PhotoPng, NarrowSamplesAreStretchedToSixteenBits) {
  struct Case {
    int bits, channels, pad;
  };
  const Case cases[] = {{9, 3, 0}, {10, 3, 6}, {10, 4, 2}, {12, 4, 0}, {13, 3, 4}, {15, 4, 0}, {16, 3, 2}};
  const int w = 300, h = 7;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.channels) + " channels");
    // The largest sample of that width, such as 1023 for 10 bits.
    const uint32_t max = (1u << c.bits) - 1;
    const size_t row = size_t(w) * c.channels * 2, stride = row + c.pad;
    // Every value up to the largest, then some above it.
    Bytes px = noise(stride * h, 5);
    std::vector<uint32_t> given;
    for (int y = 0; y < h; ++y)
      for (size_t i = 0; i < row; i += 2) {
        const size_t k = given.size();
        // One sample in nine lies above the maximum. With 10 bits, k = 8 gives 1024 + 1048 = 2072,
        // which must come out as if it were 1023. The others step by 7919, an odd number, so they
        // spread over the range.
        const uint32_t v = k % 9 == 8 ? max + 1 + uint32_t(k * 131) % (65536 - max)
                                      : uint32_t(k * 7919) % (max + 1);
        // With 16 bits nothing lies above the maximum: the formula gives 65536, which two bytes
        // cannot hold, so it is brought back to 65535.
        const uint32_t stored_v = v > 65535 ? 65535 : v;
        px[y * stride + i] = uint8_t(stored_v >> 8);
        px[y * stride + i + 1] = uint8_t(stored_v);
        given.push_back(stored_v);
      }
    // The first two samples are set to the ends of the range, in the list and in the pixels alike,
    // for the exact checks at the end.
    given[0] = 0;
    px[0] = px[1] = 0;
    given[1] = max;
    px[2] = uint8_t(max >> 8);
    px[3] = uint8_t(max);
    MemorySink sink;
    const char *why = "unset";
    ASSERT_TRUE(write_photo_png(sink, px.data(), stride, w, h, c.channels, 16, {}, &why, c.bits));
    const PngRead got = read_png(sink.bytes);
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.ihdr.bit_depth, 16);
    ASSERT_EQ(got.pixels.size(), row * h);
    size_t wrong = 0;
    for (size_t k = 0; k < given.size(); ++k) {
      const uint32_t v = std::min(given[k], max);
      // Adding half the divisor rounds to nearest. For 512 of 1023 the exact result is 32799.53,
      // so 32800 is wanted where truncation would give 32799. The largest sum, 65535 * 65535 +
      // 32767, still fits in 32 bits.
      const unsigned want = (v * 65535u + max / 2) / max;
      wrong += ((unsigned(got.pixels[2 * k]) << 8) | got.pixels[2 * k + 1]) != want;
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ((unsigned(got.pixels[0]) << 8) | got.pixels[1], 0u);
    EXPECT_EQ((unsigned(got.pixels[2]) << 8) | got.pixels[3], 65535u);
  }
}

TEST(PhotoJpeg, PixelsCloseToTheSourceWithAlphaIgnored) {
  const int w = 96, h = 64;
  for (int q : {75, 90, 100}) {
    SCOPED_TRACE("quality " + std::to_string(q));
    const Bytes rgb = smooth_rgb(w, h, 3, w * 3 + 4);
    Bytes rgba = smooth_rgb(w, h, 4, w * 4);
    // The colours are copied over, so the two inputs differ in alpha, padding and stride but not
    // in a visible sample.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c) rgba[y * w * 4 + x * 4 + c] = rgb[y * (w * 3 + 4) + x * 3 + c];
    MemorySink a, b;
    ASSERT_TRUE(write_photo_jpeg(a, rgb.data(), w * 3 + 4, w, h, 3, q, {}, nullptr));
    ASSERT_TRUE(write_photo_jpeg(b, rgba.data(), w * 4, w, h, 4, q, {}, nullptr));
    // The alpha bytes are noise: an encoder that read them would differ.
    EXPECT_EQ(a.bytes, b.bytes);
    const JpegRead got = read_jpeg(a.bytes);
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.width, w);
    EXPECT_EQ(got.height, h);
    EXPECT_EQ(got.components, 3);
    // The first component is luma. A factor of 2 both ways means it has twice the resolution of
    // chroma in width and height.
    EXPECT_EQ(got.h_samp, 2);  // 4:2:0 at every quality
    EXPECT_EQ(got.v_samp, 2);
    // Coarser quantisation at quality 75 loses more, so it is allowed a larger mean error.
    EXPECT_LT(mean_abs_diff(got, rgb, w * 3 + 4, 3), q == 75 ? 3.0 : 2.0);
    EXPECT_EQ(got.order, std::vector<std::string>{"JFIF"});
  }
}

TEST(PhotoJpeg, QualityOutsideTheRangeIsClamped) {
  const int w = 32, h = 32;
  const Bytes px = smooth_rgb(w, h, 3, w * 3);
  struct Case {
    int given, same_as;
  };
  for (const Case c : {Case{0, 1}, Case{-7, 1}, Case{101, 100}, Case{1000, 100}}) {
    SCOPED_TRACE(c.given);
    MemorySink got, want;
    ASSERT_TRUE(write_photo_jpeg(got, px.data(), w * 3, w, h, 3, c.given, {}, nullptr));
    ASSERT_TRUE(write_photo_jpeg(want, px.data(), w * 3, w, h, 3, c.same_as, {}, nullptr));
    // Whole files are compared, so a clamp to a neighbouring quality would show in the
    // quantisation tables even if the pixels looked alike.
    EXPECT_EQ(got.bytes, want.bytes);
  }
}

// ---------------------------------------------------------------------------
// Metadata.

struct MetaCase {
  const char *name;
  size_t exif, xmp, icc;
  bool jpeg_exif, jpeg_xmp, jpeg_icc;  // kept in the JPEG
  // The number of APP2 segments expected, 0 when the profile is absent or dropped.
  int icc_chunks;
};

// The sizes sit on both sides of each limit. After its length field a segment holds 65533 bytes,
// of which the ICC header takes 14, leaving 65519: 10,000,000 bytes need 152.6 of those, so 153.
// The chunk number is one byte, which caps the count at 255.
const MetaCase kMetaCases[] = {
    {"none", 0, 0, 0, false, false, false, 0},
    {"all small", 300, 500, 3000, true, true, true, 1},
    {"one-byte ICC", 0, 0, 1, false, false, true, 1},
    {"ICC of several chunks", 0, 0, 100000, false, false, true, 2},
    {"ICC filling its chunks exactly", 0, 0, 3 * kJpegIccChunk, false, false, true, 3},
    {"ICC of 10 MB", 40, 0, 10 * 1000 * 1000, true, false, true, 153},
    {"ICC of 255 chunks", 0, 0, kJpegMaxIcc, false, false, true, 255},
    {"ICC one byte over 255 chunks", 40, 0, kJpegMaxIcc + 1, true, false, false, 0},
    {"EXIF filling its segment", kJpegMaxExif, 20, 10, true, true, true, 1},
    {"EXIF over one segment", kJpegMaxExif + 1, 20, 10, false, true, true, 1},
    {"XMP filling its segment", 20, kJpegMaxXmp, 10, true, true, true, 1},
    {"XMP over one segment", 20, kJpegMaxXmp + 1, 10, true, false, true, 1},
};

// A size of 0 gives an empty vector, which the writers take as no block.
Metadata make_meta(const MetaCase &c) {
  Metadata m;
  m.exif = exif_block(c.exif);
  m.xmp = xmp_block(c.xmp);
  m.icc = icc_block(c.icc);
  return m;
}

TEST(PhotoJpeg, MetadataKeptWholeOrDropped) {
  const int w = 40, h = 30;
  const Bytes px = smooth_rgb(w, h, 3, w * 3);
  for (const MetaCase &c : kMetaCases) {
    SCOPED_TRACE(c.name);
    const Metadata meta = make_meta(c);
    MemorySink sink;
    const char *why = "unset";
    ASSERT_TRUE(write_photo_jpeg(sink, px.data(), w * 3, w, h, 3, 85, meta, &why));
    const JpegRead got = read_jpeg(sink.bytes);
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.width, w);
    // A block over its limit must read back as empty, not as its first part. The others are
    // compared in full, so dropping one must not disturb the rest.
    EXPECT_EQ(got.exif, c.jpeg_exif ? meta.exif : Bytes());
    EXPECT_EQ(got.xmp, c.jpeg_xmp ? meta.xmp : Bytes());
    EXPECT_EQ(got.icc, c.jpeg_icc ? meta.icc : Bytes());
    EXPECT_EQ(got.icc_chunks, c.icc_chunks);
    EXPECT_TRUE(got.icc_sequence_ok);
    std::vector<std::string> order = {"JFIF"};
    if (c.jpeg_exif) order.push_back("EXIF");
    if (c.jpeg_xmp) order.push_back("XMP");
    if (c.jpeg_icc) order.push_back("ICC");
    EXPECT_EQ(got.order, order);
  }
}

TEST(PhotoPng, MetadataKeptWholeBeforeTheImageData) {
  const int w = 20, h = 10;
  const Bytes px = smooth_rgb(w, h, 4, w * 4);
  for (const MetaCase &c : kMetaCases) {
    SCOPED_TRACE(c.name);
    const Metadata meta = make_meta(c);
    MemorySink sink;
    const char *why = "unset";
    ASSERT_TRUE(write_photo_png(sink, px.data(), w * 4, w, h, 4, 8, meta, &why)) << why;
    const PngRead got = read_png(sink.bytes);
    ASSERT_TRUE(got.ok);
    // Compared with the input directly, not through the jpeg_ flags: blocks too large for a JPEG
    // still have to arrive whole here.
    EXPECT_EQ(got.exif, meta.exif);
    EXPECT_EQ(got.xmp, meta.xmp);
    EXPECT_EQ(got.icc, meta.icc);
    const size_t idat = index_of(got.chunks, "IDAT");
    // Without this check an absent IDAT would give the end index, and the comparisons with it
    // below would mean nothing.
    ASSERT_LT(idat, got.chunks.size());
    const std::pair<const char *, bool> blocks[] = {
        {"eXIf", c.exif > 0}, {"iTXt", c.xmp > 0}, {"iCCP", c.icc > 0}};
    for (const auto &b : blocks) {
      SCOPED_TRACE(b.first);
      const size_t at = index_of(got.chunks, b.first);
      if (b.second)
        EXPECT_LT(at, idat);
      else
        EXPECT_EQ(at, got.chunks.size());
    }
    // The reader sets the keyword and the flag when it finds an iTXt chunk, so they are checked
    // just in the cases that have one. The flag 0 means the packet is stored uncompressed.
    if (c.xmp > 0) {
      EXPECT_EQ(got.xmp_keyword, "XML:com.adobe.xmp");
      EXPECT_EQ(got.xmp_compression, 0);
    }
    if (c.icc > 0) EXPECT_EQ(got.icc_name, "ICC Profile");
  }
}

// libspng measures iTXt text up to its first NUL; a packet holding one is
// left out of the PNG rather than cut.  JPEG segments carry it as it is.
TEST(PhotoWriters, XmpHoldingANulIsLeftOutOfThePngOnly) {
  const int w = 8, h = 8;
  const Bytes px = smooth_rgb(w, h, 3, w * 3);
  Metadata meta;
  meta.xmp = xmp_block(100);
  // Byte 50 lies past the 36-byte opening tag, so the packet begins normally and has its NUL in
  // the middle.
  meta.xmp[50] = 0;
  // The profile is there to show that leaving out the XMP does not take the other blocks with it.
  meta.icc = icc_block(64);
  MemorySink png, jpeg;
  ASSERT_TRUE(write_photo_png(png, px.data(), w * 3, w, h, 3, 8, meta, nullptr));
  ASSERT_TRUE(write_photo_jpeg(jpeg, px.data(), w * 3, w, h, 3, 90, meta, nullptr));
  const PngRead got_png = read_png(png.bytes);
  ASSERT_TRUE(got_png.ok);
  EXPECT_TRUE(got_png.xmp.empty());
  // An iTXt chunk with empty text would also read back as empty, so the chunk list is checked too.
  EXPECT_EQ(index_of(got_png.chunks, "iTXt"), got_png.chunks.size());
  EXPECT_EQ(got_png.icc, meta.icc);
  const JpegRead got_jpeg = read_jpeg(jpeg.bytes);
  ASSERT_TRUE(got_jpeg.ok);
  EXPECT_EQ(got_jpeg.xmp, meta.xmp);
}

// ---------------------------------------------------------------------------
// Failures.

TEST(PhotoWriters, InvalidImagesAreRefused) {
  // 32768 zero bytes, ample for the 10 x 10 cases, whose largest row is 60 bytes.
  const Bytes px(64 * 64 * 8);
  struct Case {
    const char *name;
    const void *pixels;
    size_t stride;
    int w, h, channels, depth;
  };
  const Case cases[] = {
      {"null pixels", nullptr, 30, 10, 10, 3, 8},
      {"no width", px.data(), 30, 0, 10, 3, 8},
      {"negative height", px.data(), 30, 10, -1, 3, 8},
      {"two channels", px.data(), 30, 10, 10, 2, 8},
      {"stride short of a row", px.data(), 29, 10, 10, 3, 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MemorySink sink;
    const char *why = nullptr;
    EXPECT_FALSE(write_photo_jpeg(sink, static_cast<const uint8_t *>(c.pixels), c.stride, c.w,
                                  c.h, c.channels, 90, {}, &why));
    EXPECT_STREQ(why, "invalid image");
    why = nullptr;
    EXPECT_FALSE(write_photo_png(sink, c.pixels, c.stride, c.w, c.h, c.channels, c.depth, {}, &why));
    EXPECT_STREQ(why, "invalid image");
    // One sink serves both writers and must still be empty: the refusal has to come before the
    // first byte is written.
    EXPECT_TRUE(sink.bytes.empty());
  }
  const char *why = nullptr;
  MemorySink sink;
  // The depth is that of the container, 8 or 16. Twelve-bit samples go in as depth 16 with a
  // separate bits argument.
  EXPECT_FALSE(write_photo_png(sink, px.data(), 30, 10, 10, 3, 12, {}, &why));
  EXPECT_STREQ(why, "invalid image");
  EXPECT_FALSE(write_photo_png(sink, px.data(), 59, 10, 10, 3, 16, {}, &why));  // 16-bit row is 60
  EXPECT_STREQ(why, "invalid image");
  // Just outside what the stretching test accepts: that one passes 9 to 16, so 8 and 17 are the
  // nearest refused values.
  for (const int bits : {0, 8, 17}) {
    why = nullptr;
    EXPECT_FALSE(write_photo_png(sink, px.data(), 60, 10, 10, 3, 16, {}, &why, bits)) << bits;
    EXPECT_STREQ(why, "invalid image");
  }
  EXPECT_TRUE(sink.bytes.empty());
  // libjpeg's limit is 65500 pixels a side. The row would be 196503 bytes, far more than px holds,
  // so the size must be refused before a pixel is read.
  EXPECT_FALSE(write_photo_jpeg(sink, px.data(), 3 * 65501, 65501, 1, 3, 90, {}, &why));
  EXPECT_STREQ(why, "image too large for JPEG");
}

// Both writers against a sink that fails at its first, a middle or its last
// write, or throws: false, "write failed", nothing leaked (the sanitizer
// build checks the last), and no write after the failure succeeds.
TEST(PhotoWriters, SinkFailureAtAnyWriteIsReported) {
  const int w = 300, h = 200;
  // Noise hardly compresses, so the encoded files are long enough to need several writes.
  const Bytes px = noise(size_t(w) * h * 4, 9);
  Metadata meta;
  meta.exif = exif_block(1000);
  meta.xmp = xmp_block(1000);
  meta.icc = icc_block(150000);
  struct Writer {
    const char *name;
    // A plain function pointer, so the lambdas below cannot capture. They may still use w and h,
    // which are constants known at compile time.
    bool (*run)(Sink &, const Bytes &, const Metadata &, const char **);
  };
  const Writer writers[] = {
      {"jpeg",
       [](Sink &s, const Bytes &p, const Metadata &m, const char **why) {
         return write_photo_jpeg(s, p.data(), w * 4, w, h, 4, 95, m, why);
       }},
      {"png 8",
       [](Sink &s, const Bytes &p, const Metadata &m, const char **why) {
         return write_photo_png(s, p.data(), w * 4, w, h, 4, 8, m, why);
       }},
      {"png 16",
       [](Sink &s, const Bytes &p, const Metadata &m, const char **why) {
         // A 16-bit RGBA pixel takes 8 bytes, so half the width fills the same row: 150 * 8 = 300
         // * 4 = 1200.
         return write_photo_png(s, p.data(), w * 4, w / 2, h, 4, 16, m, why);
       }},
  };
  for (const Writer &wr : writers) {
    SCOPED_TRACE(wr.name);
    // The undisturbed run tells how many writes there are. The encoding has to be repeatable, or
    // the last write of this run would not be the last of the next.
    MemorySink clean;
    ASSERT_TRUE(wr.run(clean, px, meta, nullptr));
    ASSERT_GE(clean.writes, 4) << "too few writes to fail in the middle";
    // Writes are gathered: none is small.
    EXPECT_LE(clean.writes, int(clean.bytes.size() / 32768) + 2);
    for (const int n : {1, 2, clean.writes / 2, clean.writes}) {
      for (const bool throws : {false, true}) {
        SCOPED_TRACE("fail at write " + std::to_string(n) + (throws ? ", throwing" : ""));
        FailingSink sink(n, throws);
        const char *why = nullptr;
        // For the throwing sink this also shows that the exception is caught inside the writer:
        // one that got out would end the test here.
        EXPECT_FALSE(wr.run(sink, px, meta, &why));
        EXPECT_STREQ(why, "write failed");
        EXPECT_EQ(sink.writes, n);  // nothing more is tried once a write failed
      }
    }
  }
}

}  // namespace
