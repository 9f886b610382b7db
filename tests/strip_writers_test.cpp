// SPDX-License-Identifier: MIT
// strip_writers_test.cpp: the photo writers' strips: run in order on
// helper threads within their budget, and the files they make: PNG samples
// exact and JPEG the bytes of one encode with the same restarts, whatever
// the threads; BMP rows read in place, as stb writes them.
#include <gtest/gtest.h>

#include <atomic>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <jpeglib.h>
#include <spng.h>

#include "base/strips.h"
#include "codec/stb.h"
#include "codec/writers.h"
#include "fixtures.h"
#include "vardel.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends each write to one vector and always reports success, so 'bytes' ends as the file in the
// order it was written, and a failure a test sees cannot come from the sink.
struct MemorySink : Sink {
  Bytes bytes;
  bool write(const void *data, size_t size) override {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    bytes.insert(bytes.end(), p, p + size);
    return true;
  }
};

// Sets or unsets VARDEL_ENCODING_THREADS for one scope.
class EncodingThreads {
 public:
  // The old value is copied into a string before the variable changes, since the pointer getenv
  // returns may not outlive a setenv. A null value unsets the variable. The environment belongs to
  // the whole process, so make one of these while no other thread reads or changes it, and let
  // nested ones end in reverse order.
  explicit EncodingThreads(const char *value) {
    if (const char *old = getenv(kName)) saved_ = old, had_ = true;
    if (value != nullptr)
      setenv(kName, value, 1);
    else
      unsetenv(kName);
  }
  ~EncodingThreads() {
    if (had_)
      setenv(kName, saved_.c_str(), 1);
    else
      unsetenv(kName);
  }

 private:
  static constexpr const char *kName = "VARDEL_ENCODING_THREADS";
  std::string saved_;
  // Tells a variable that was set to nothing from one that was not set at all; the destructor must
  // restore the two differently.
  bool had_ = false;
};

// A photo-like picture: smooth light with edges and some noise, each row
// 'stride' bytes (the padding holds noise that must never show).
Bytes picture(int w, int h, int channels, int bytes_per_sample, size_t stride, uint32_t seed) {
  // The vector covers h whole strides, the padding after the last row included, so callers may
  // step or copy by full strides.
  Bytes px(stride * static_cast<size_t>(h));
  uint32_t r = seed;
  // The byte is taken from the top of the generator's state because the low bits of a generator
  // modulo a power of two repeat after very few steps.
  for (auto &b : px) b = static_cast<uint8_t>((r = r * 1103515245u + 12345u) >> 24);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c) {
        r = r * 1103515245u + 12345u;
        const int edge = (x / 13 + y / 9) % 2 ? 40 : 0;
        // At most 199 + 7 = 206, so the sample fits a byte without wrapping and edges stay edges.
        const uint32_t v = static_cast<uint32_t>((x * 3 + y * 2 + c * 50 + edge) % 200 +
                                                 static_cast<int>((r >> 28) & 7));
        uint8_t *p = &px[y * stride + (static_cast<size_t>(x) * channels + c) * bytes_per_sample];
        if (bytes_per_sample == 1) {
          p[0] = static_cast<uint8_t>(v);
        } else {
          // At most 206 * 257 + 255 = 53197, so it fits 16 bits. That is far above the top of a
          // 10-bit or 12-bit range, so pictures used with those source bits also exercise the
          // clamping in expected_png.
          const uint32_t wide = v * 257 + ((r >> 20) & 0xFF);  // big-endian
          p[0] = static_cast<uint8_t>(wide >> 8);
          p[1] = static_cast<uint8_t>(wide);
        }
      }
  return px;
}

// ---------------------------------------------------------------------------
// The strips themselves.

// Records the order of deliveries and the most strips begun but not yet
// delivered; fails work or delivery of one strip when asked.
struct Recorder : StripJob {
  // SIZE_MAX is the index of no strip, so a Recorder left as it is fails nothing.
  size_t fail_work = SIZE_MAX, fail_deliver = SIZE_MAX;
  // Guards the counters and both lists, which work() changes from several threads. The tests read
  // them without it, but only once run_strips has returned.
  std::mutex lock;
  std::vector<size_t> delivered;
  std::vector<size_t> worked;
  size_t begun = 0, most_waiting = 0;
  std::atomic<int> threads_seen{0};

  bool work(size_t i) override {
    {
      std::lock_guard<std::mutex> g(lock);
      ++begun;
      // The count includes the strip now beginning. A strip is counted in 'begun' before it can be
      // delivered, and both are read under the one lock, so the subtraction cannot go below zero.
      most_waiting = std::max(most_waiting, begun - delivered.size());
      worked.push_back(i);
    }
    // Sleeps of 0, 200 and 400 microseconds in turn make strips finish out of order: strip 3 can
    // be done before strip 2, and delivery must still wait for 2. The lock is released first, or
    // the sleeps would run one after another and hide this.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 3)));
    return i != fail_work;
  }
  bool deliver(size_t i) override {
    std::lock_guard<std::mutex> g(lock);
    // A refused strip is not recorded, so delivered.size() counts only the strips that were
    // accepted.
    if (i == fail_deliver) return false;
    delivered.push_back(i);
    return true;
  }
};

// Covers fewer strips than threads as well as many more. With 40 threads and 3 strips only 3
// threads count as used, so at most 2 * 3 = 6 strips may be waiting; with 5 threads and 64 strips
// the limit is 10.
TEST(Strips, DeliveredInOrderWithinTheWindowOnAnyNumberOfThreads) {
  for (const int threads : {1, 2, 5, 40}) {
    for (const size_t count : {size_t{1}, size_t{3}, size_t{64}}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(count) + " strips");
      Recorder job;
      ASSERT_TRUE(run_strips(job, count, 2, threads));
      // Must be an ASSERT: the loop below indexes 'delivered' up to count and would read past its
      // end if strips were missing.
      ASSERT_EQ(job.delivered.size(), count);
      for (size_t i = 0; i < count; ++i) EXPECT_EQ(job.delivered[i], i);
      EXPECT_EQ(job.worked.size(), count);  // each strip worked once
      const size_t used = std::min<size_t>(static_cast<size_t>(threads), count);
      EXPECT_LE(job.most_waiting, 2 * used);
    }
  }
  // Helpers are counted for the whole process, so one still held after the calls return would show
  // here and would shrink the budget of later calls.
  EXPECT_EQ(helpers_in_use(), 0);
}

TEST(Strips, AFailureStopsTheStripsAfterIt) {
  struct Case {
    const char *name;
    size_t fail_work, fail_deliver;
  };
  const Case cases[] = {{"first work", 0, SIZE_MAX},
                        {"middle work", 20, SIZE_MAX},
                        {"last work", 63, SIZE_MAX},
                        {"first delivery", SIZE_MAX, 0},
                        {"middle delivery", SIZE_MAX, 20}};
  for (const Case &c : cases)
    for (const int threads : {1, 4}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
      Recorder job;
      job.fail_work = c.fail_work;
      job.fail_deliver = c.fail_deliver;
      EXPECT_FALSE(run_strips(job, 64, 2, threads));
      // The field a case does not use is SIZE_MAX, so the smaller of the two is the strip that
      // fails. For "middle work" on 4 threads that is 20: at most 20 strips delivered, and at most
      // 20 + 1 + 2 * 4 = 29 begun. Both checks are upper bounds because how far the other threads
      // have got when the failure is noticed depends on timing.
      const size_t failed = std::min(c.fail_work, c.fail_deliver);
      // Nothing at or after the failed strip is delivered, and no more
      // strips begin than the window lets past it.
      EXPECT_LE(job.delivered.size(), failed);
      EXPECT_LE(job.begun, failed + 1 + 2 * static_cast<size_t>(threads));
    }
  EXPECT_EQ(helpers_in_use(), 0);
}

// Eight callers run five rounds each, and every strip samples the process-wide helper count while
// it works. The highest sample must stay within the CPUs less one; on a machine with a single CPU
// that means no helper at all.
TEST(Strips, TheProcessHoldsOneHelperPerCpuButOne) {
  // A value inherited from the environment would otherwise stand in for the CPU count that the
  // limit below is built on.
  EncodingThreads unset(nullptr);
  const int cpus = encoding_threads();
  // Calls that each want every CPU, from many threads at once, never hold
  // more helpers together than the budget.
  std::atomic<int> most{0};
  struct Watch : StripJob {
    // Each caller has a job of its own, but all of them point at the one shared maximum, which has
    // to outlive the joined threads.
    std::atomic<int> *most;
    bool work(size_t) override {
      int seen = helpers_in_use(), held = most->load();
      // Raises the shared maximum without a lock. When another thread changes it first, the failed
      // exchange reloads 'held', and the loop ends as soon as the stored value is at least what
      // was seen here. A plain load and store could overwrite a higher sample with a lower one.
      while (seen > held && !most->compare_exchange_weak(held, seen)) {
      }
      // Keeps each strip busy long enough for the calls of different threads to overlap; without
      // overlap the budget would hardly be tested.
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      return true;
    }
    bool deliver(size_t) override { return true; }
  };
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t)
    callers.emplace_back([&] {
      Watch job;
      job.most = &most;
      // The thread count is left to the default here, where the tests above pass it, so that every
      // call asks for as many as it may have.
      for (int round = 0; round < 5; ++round) EXPECT_TRUE(run_strips(job, 32, 2));
    });
  for (auto &t : callers) t.join();
  EXPECT_LE(most.load(), cpus - 1);
  EXPECT_EQ(helpers_in_use(), 0);
}

TEST(Strips, TheVariableSetsTheThreads) {
  struct Case {
    const char *value;
    int want;  // 0: the CPUs
  };
  // A plain positive number is taken as it is, up to a ceiling of 256, which 999 runs into. Zero,
  // a negative number, a word or a number with trailing letters falls back to the CPU count rather
  // than to part of the text: "4x" does not mean 4.
  const Case cases[] = {{"1", 1}, {"3", 3}, {"999", 256}, {"0", 0},
                        {"-2", 0}, {"two", 0}, {"", 0},   {"4x", 0}};
  int cpus;
  {
    // The inner scope ends the unset state before the cases run, so the fallback is measured once,
    // free of any inherited value.
    EncodingThreads unset(nullptr);
    cpus = encoding_threads();
  }
  ASSERT_GE(cpus, 1);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("VARDEL_ENCODING_THREADS=") + c.value);
    EncodingThreads set(c.value);
    EXPECT_EQ(encoding_threads(), c.want != 0 ? c.want : cpus);
  }
}

// ---------------------------------------------------------------------------
// PNG.

struct Png {
  bool ok = false;
  spng_ihdr ihdr = {};
  Bytes pixels;
  int idat = 0;
  Bytes sbit;
};

// Walks the chunks by hand to count the IDATs, because the decoder joins them and would not tell
// how many there were, then has libspng decode the file. 'ok' is true only if every decoder step
// succeeded; the IDAT count is filled in either way.
Png read_png(const Bytes &file) {
  Png out;
  // Starts after the 8-byte signature. A chunk is a 4-byte big-endian length, a 4-byte type, the
  // data and a 4-byte checksum, 12 bytes besides the data, so the condition keeps the length and
  // type readable even in a truncated file.
  for (size_t p = 8; p + 12 <= file.size();) {
    const size_t len = (size_t(file[p]) << 24) | (file[p + 1] << 16) | (file[p + 2] << 8) |
                       file[p + 3];
    if (memcmp(&file[p + 4], "IDAT", 4) == 0) ++out.idat;
    p += 12 + len;
  }
  spng_ctx *ctx = spng_ctx_new(0);
  size_t size = 0;
  // The raw format gives samples as the file stores them, 16-bit ones big-endian, so they compare
  // byte for byte with expected_png on any machine.
  bool ok = spng_set_png_buffer(ctx, file.data(), file.size()) == 0 &&
            spng_get_ihdr(ctx, &out.ihdr) == 0 &&
            spng_decoded_image_size(ctx, SPNG_FMT_RAW, &size) == 0;
  if (ok) {
    out.pixels.resize(size);
    ok = spng_decode_image(ctx, out.pixels.data(), size, SPNG_FMT_RAW, 0) == 0;
  }
  spng_ctx_free(ctx);
  out.ok = ok;
  return out;
}

// The samples the PNG must hold: the rows packed, 16-bit ones of
// 'source_bits' stretched to the full range.
Bytes expected_png(const Bytes &px, size_t stride, int w, int h, int channels, int depth,
                   int source_bits) {
  const size_t row = static_cast<size_t>(w) * channels * (depth / 8);
  Bytes out;
  for (int y = 0; y < h; ++y) {
    const uint8_t *p = &px[y * stride];
    if (depth == 8 || source_bits == 16) {
      out.insert(out.end(), p, p + row);
      continue;
    }
    // Values above the source range are held at its top, then scaled with rounding. For 10 bits,
    // max is 1023 and 512 becomes (512 * 65535 + 511) / 1023 = 32800, while 1023 becomes exactly
    // 65535. The product stays within 32 bits: for 12 bits it is at most 4095 * 65535, about 268
    // million.
    const uint32_t max = (1u << source_bits) - 1;
    for (size_t i = 0; i < row; i += 2) {
      uint32_t v = (uint32_t(p[i]) << 8) | p[i + 1];
      if (v > max) v = max;
      const uint32_t s = (v * 65535u + max / 2) / max;
      out.push_back(static_cast<uint8_t>(s >> 8));
      out.push_back(static_cast<uint8_t>(s));
    }
  }
  return out;
}

// Every split must decode to the same samples, and two runs that differ only in threads must give
// identical files. Files of different strip sizes are not compared with each other, since where
// the strips are cut shows in the bytes.
TEST(StripWriters, PngSamplesExactAndBytesTheSameOnAnyThreads) {
  struct Case {
    int channels, depth, source_bits, level;
  };
  const Case cases[] = {{3, 8, 8, 6},   {4, 8, 8, 1},    {1, 8, 8, 9},   {3, 16, 10, 6},
                        {4, 16, 16, 1}, {1, 16, 12, 6}, {3, 8, 8, 0},   {3, 16, 16, 9}};
  const int w = 61, h = 47;
  for (const Case &c : cases) {
    const size_t row = size_t(w) * c.channels * (c.depth / 8);
    // Seven bytes of noise follow each row, so a writer that took the rows for packed would put
    // wrong samples in the file.
    const size_t stride = row + 7;
    const Bytes px = picture(w, h, c.channels, c.depth / 8, stride, 5 + c.channels);
    const Bytes want = expected_png(px, stride, w, h, c.channels, c.depth, c.source_bits);
    Bytes first;
    // One strip; strips of one row; of a few rows, the last one short; on
    // one thread and on several.
    const WriterSplit splits[] = {{1, 0}, {1, 1}, {4, 1}, {1, (row + 1) * 5}, {3, (row + 1) * 5}};
    for (const WriterSplit &split : splits) {
      SCOPED_TRACE(std::to_string(c.channels) + " channels, " + std::to_string(c.depth) + "/" +
                   std::to_string(c.source_bits) + " bits, level " + std::to_string(c.level) +
                   ", " + std::to_string(split.threads) + " threads, strips of " +
                   std::to_string(split.strip_bytes) + " bytes");
      MemorySink sink;
      const char *why = nullptr;
      ASSERT_TRUE(write_photo_png(sink, px.data(), stride, w, h, c.channels, c.depth, Metadata{},
                                  &why, c.source_bits, c.level, split))
          << why;
      const Png got = read_png(sink.bytes);
      ASSERT_TRUE(got.ok);
      EXPECT_EQ(got.ihdr.width, uint32_t(w));
      EXPECT_EQ(got.ihdr.height, uint32_t(h));
      EXPECT_EQ(got.ihdr.bit_depth, c.depth);
      EXPECT_TRUE(got.pixels == want);
      // One IDAT per strip. A strip size of 1 byte is less than a row, and a strip is never less
      // than a row, so it gives 47 strips. For (row + 1) * 5, where the 1 is the filter byte
      // before each PNG row, it is (47 + 4) / 5 = 10, the last strip holding 2 rows.
      const int strips = split.strip_bytes == 0 ? 1 : split.strip_bytes == 1 ? h : (h + 4) / 5;
      EXPECT_EQ(got.idat, strips);
      if (split.strip_bytes == (row + 1) * 5) {
        // The strips are cut by size, never by threads.
        if (first.empty())
          first = sink.bytes;
        else
          EXPECT_TRUE(sink.bytes == first);
      }
    }
  }
}

// Level 1 is the fast setting; the default deflates more.
TEST(StripWriters, PngDefaultLevelIsSmallerThanLevelOne) {
  const int w = 400, h = 300;
  const Bytes px = picture(w, h, 3, 1, w * 3, 11);
  size_t sizes[2];
  int i = 0;
  // Level 0 asks for the default here, not for stored data, so sizes[0] is level 1 and sizes[1]
  // the default.
  for (const int level : {1, 0}) {
    MemorySink sink;
    ASSERT_TRUE(write_photo_png(sink, px.data(), w * 3, w, h, 3, 8, Metadata{}, nullptr, 8, level));
    sizes[i++] = sink.bytes.size();
  }
  EXPECT_LT(sizes[1], sizes[0]);
}

// ---------------------------------------------------------------------------
// JPEG.

struct Decoded {
  bool ok = false;
  int width = 0, height = 0;
  unsigned restart_interval = 0;
  Bytes pixels;
  int exif_segments = 0;
};

// 'cinfo' must stay the first member: libjpeg hands the callbacks a pointer to it, and they cast
// that pointer back to the Reader to reach 'jump'.
struct Reader {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  jmp_buf jump;
};

// libjpeg requires that error_exit does not return, and its stock handler ends the process.
// Jumping back to decode_into turns the error into a failed read instead.
void on_error(j_common_ptr cinfo) { longjmp(reinterpret_cast<Reader *>(cinfo)->jump, 1); }

// libjpeg warns of a corrupt stream (a restart marker out of sequence) and
// goes on: every warning fails the read here.
void on_warning(j_common_ptr cinfo, int level) {
  // libjpeg passes a negative level for a warning; zero and up are trace messages, which are
  // dropped.
  if (level < 0) longjmp(reinterpret_cast<Reader *>(cinfo)->jump, 1);
}

// Kept apart from decode() so that no C++ object with a destructor lives in the frames a longjmp
// skips: the results belong to the caller and are reached by pointer. On an error 'out' may be
// partly filled, but its 'ok' stays false.
void decode_into(const Bytes *file, Decoded *out) {
  // Zeroed because the jump can come before the decompressor is set up, and
  // jpeg_destroy_decompress leaves a struct with a null memory manager alone. The pointer is set
  // before setjmp and never changed after it, so it still holds its value after the jump.
  Reader *r = static_cast<Reader *>(calloc(1, sizeof(Reader)));
  r->cinfo.err = jpeg_std_error(&r->err);
  r->err.error_exit = on_error;
  r->err.emit_message = on_warning;
  if (setjmp(r->jump) != 0) {
    jpeg_destroy_decompress(&r->cinfo);
    free(r);
    return;
  }
  jpeg_create_decompress(&r->cinfo);
  jpeg_mem_src(&r->cinfo, file->data(), static_cast<unsigned long>(file->size()));
  // Has to come before the header is read, as libjpeg skips application markers it was not told to
  // keep. 0xFFFF is long enough for any segment.
  jpeg_save_markers(&r->cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&r->cinfo, TRUE);
  for (jpeg_saved_marker_ptr m = r->cinfo.marker_list; m != nullptr; m = m->next)
    if (m->data_length >= 6 && memcmp(m->data, "Exif\0\0", 6) == 0) ++out->exif_segments;
  r->cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&r->cinfo);
  out->width = static_cast<int>(r->cinfo.output_width);
  out->height = static_cast<int>(r->cinfo.output_height);
  // Taken from the stream, counted in MCUs; it is 0 when the file declares no restarts.
  out->restart_interval = r->cinfo.restart_interval;
  out->pixels.resize(static_cast<size_t>(out->width) * out->height * 3);
  while (r->cinfo.output_scanline < r->cinfo.output_height) {
    JSAMPROW row =
        out->pixels.data() + static_cast<size_t>(r->cinfo.output_scanline) * out->width * 3;
    jpeg_read_scanlines(&r->cinfo, &row, 1);
  }
  jpeg_finish_decompress(&r->cinfo);
  jpeg_destroy_decompress(&r->cinfo);
  free(r);
  out->ok = true;
}

Decoded decode(const Bytes &file) {
  Decoded out;
  decode_into(&file, &out);
  return out;
}

// libjpeg's own encode of the whole image with a restart marker after each
// MCU row, set up as the writer sets it up: what stitched strips must equal.
Bytes reference_jpeg(const Bytes &px, size_t stride, int w, int h, int channels, int quality) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char *out = nullptr;
  unsigned long size = 0;
  // With a null buffer and zero size libjpeg allocates the memory and replaces it as it grows.
  // 'out' and 'size' are final only after jpeg_finish_compress, and the buffer is the caller's to
  // free.
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = static_cast<JDIMENSION>(w);
  cinfo.image_height = static_cast<JDIMENSION>(h);
  cinfo.input_components = channels;
  cinfo.in_color_space = channels == 4 ? JCS_EXT_RGBA : JCS_EXT_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  // Optimised tables would be computed from the whole picture, so strips encoded apart could not
  // arrive at them; the fixed tables are the same for every strip.
  cinfo.optimize_coding = FALSE;
  cinfo.restart_in_rows = 1;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(&px[cinfo.next_scanline * stride]);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  Bytes file(out, out + size);
  jpeg_destroy_compress(&cinfo);
  free(out);
  return file;
}

// A restart follows every MCU row wherever the strips are cut, so a single reference file serves
// all the splits. The exception is the one-strip file, which has no restarts and gives the pixels
// to compare with.
TEST(StripWriters, JpegStripsAreOneEncodeWithRestartsAndTheSamePixels) {
  struct Case {
    int w, h, channels, quality;
  };
  // Heights of whole and partial MCU rows; more than 8 strips, so that the
  // restart numbers wrap.
  const Case cases[] = {{64, 16 * 20, 3, 90}, {77, 16 * 13 + 5, 4, 75}, {33, 16 * 3 + 1, 3, 100}};
  for (const Case &c : cases) {
    const size_t stride = size_t(c.w) * c.channels + 3;
    const Bytes px = picture(c.w, c.h, c.channels, 1, stride, 3);
    const Bytes want = reference_jpeg(px, stride, c.w, c.h, c.channels, c.quality);
    // One strip: no restarts, the pixels all the same.
    MemorySink whole;
    ASSERT_TRUE(write_photo_jpeg(whole, px.data(), stride, c.w, c.h, c.channels, c.quality,
                                 Metadata{}, nullptr, {1, 0}));
    const Decoded plain = decode(whole.bytes);
    ASSERT_TRUE(plain.ok);
    EXPECT_EQ(plain.restart_interval, 0u);
    // Counted from the samples alone, without the 3 bytes of padding in the stride.
    const size_t mcu_row = size_t(c.w) * c.channels * 16;
    const WriterSplit splits[] = {{1, 1}, {4, 1}, {3, mcu_row * 3}, {16, mcu_row * 2}};
    for (const WriterSplit &split : splits) {
      SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + ", " +
                   std::to_string(split.threads) + " threads, strips of " +
                   std::to_string(split.strip_bytes) + " bytes");
      MemorySink sink;
      const char *why = nullptr;
      ASSERT_TRUE(write_photo_jpeg(sink, px.data(), stride, c.w, c.h, c.channels, c.quality,
                                   Metadata{}, &why, split))
          << why;
      EXPECT_TRUE(sink.bytes == want) << sink.bytes.size() << " bytes against " << want.size();
      const Decoded got = decode(sink.bytes);
      ASSERT_TRUE(got.ok) << "the stitched stream does not decode cleanly";
      EXPECT_EQ(got.width, c.w);
      EXPECT_EQ(got.height, c.h);
      // One MCU row, in MCUs 16 pixels wide: a width of 77 gives (77 + 15) / 16 = 5, the last one
      // partly filled.
      EXPECT_EQ(got.restart_interval, unsigned((c.w + 15) / 16));
      // Restarts change how the coefficients are coded, not their values, so the pixels must match
      // exactly and need no tolerance.
      EXPECT_TRUE(got.pixels == plain.pixels);
    }
  }
}

// A strip size of 1 asks for the smallest strips, so the 9 MCU rows are encoded apart on 4
// threads. If each strip brought its own header along, the Exif segment would be counted more than
// once.
TEST(StripWriters, JpegMetadataOnceBeforeTheStrips) {
  const int w = 48, h = 16 * 9;
  const Bytes px = picture(w, h, 3, 1, w * 3, 8);
  Metadata meta;
  meta.exif = {'I', 'I', 0x2A, 0, 8, 0, 0, 0, 0, 0};
  MemorySink sink;
  ASSERT_TRUE(write_photo_jpeg(sink, px.data(), w * 3, w, h, 3, 90, meta, nullptr, {4, 1}));
  const Decoded got = decode(sink.bytes);
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.exif_segments, 1);
  EXPECT_EQ(got.height, h);
}

// Whatever the threads, the default split gives the same bytes.
TEST(StripWriters, DefaultSplitGivesTheSameBytesOnOneThreadAsOnMany) {
  const int w = 1024, h = 700;  // some 2 MiB of RGB: several strips
  const Bytes px = picture(w, h, 3, 1, w * 3, 21);
  for (const Format format : {Format::jpeg, Format::png}) {
    SCOPED_TRACE(format_name(format));
    Bytes files[2];
    int i = 0;
    for (const char *threads : {"1", "6"}) {
      // Scoped to one pass, so the variable is back to its old value before the next. The writers
      // below get no split, which leaves the thread count to the variable.
      EncodingThreads set(threads);
      MemorySink sink;
      const bool ok =
          format == Format::jpeg
              ? write_photo_jpeg(sink, px.data(), w * 3, w, h, 3, 90, Metadata{}, nullptr)
              : write_photo_png(sink, px.data(), w * 3, w, h, 3, 8, Metadata{}, nullptr, 8);
      ASSERT_TRUE(ok);
      files[i++] = sink.bytes;
    }
    EXPECT_TRUE(files[0] == files[1]);
  }
}

// ---------------------------------------------------------------------------
// BMP.

TEST(StripWriters, BmpFromRowsInPlaceIsStbsFileOfThePackedRows) {
  // BMP rows are padded to 4 bytes. With 3 channels these widths make rows of 3, 6, 9, 12 and 51
  // bytes, which need 1, 2, 3, 0 and 1 bytes of padding, so every amount occurs.
  for (const int channels : {1, 3, 4})
    for (const int w : {1, 2, 3, 4, 17}) {
      SCOPED_TRACE(std::to_string(channels) + " channels, width " + std::to_string(w));
      const int h = 5;
      const size_t row = size_t(w) * channels, stride = row + 9;
      const Bytes px = picture(w, h, channels, 1, stride, 2);
      Bytes packed;
      // stb takes rows without gaps, so the reference gets a packed copy while the writer under
      // test reads the same rows through the stride.
      for (int y = 0; y < h; ++y) packed.insert(packed.end(), &px[y * stride], &px[y * stride] + row);
      MemorySink want, got;
      ASSERT_TRUE(stb_encode(want, Format::bmp, w, h, channels, packed.data(), 0));
      const char *why = nullptr;
      ASSERT_TRUE(write_photo_bmp(got, px.data(), stride, w, h, channels, &why)) << why;
      EXPECT_TRUE(got.bytes == want.bytes);
    }
  const uint8_t one[4] = {};
  MemorySink sink;
  const char *why = nullptr;
  // The claimed picture is 3 * 2^20 * 2^12 bytes, 12 GiB, beyond the 32-bit sizes of a BMP header.
  // Only 4 bytes back it, so the size has to be refused before any pixel is read.
  EXPECT_FALSE(write_photo_bmp(sink, one, size_t(3) << 20, 1 << 20, 1 << 12, 3, &why));
  EXPECT_STREQ(why, "image too large for BMP");
}

// ---------------------------------------------------------------------------
// The level through the options.

// The second byte of the zlib stream in the first IDAT chunk.
int zlib_flags(const Bytes &file) {
  // The same chunk walk as in read_png. The data begins 8 bytes into the chunk, so the second byte
  // of the stream is at p + 9. Returns -1 when there is no IDAT or the first one is too short to
  // hold it.
  for (size_t p = 8; p + 12 <= file.size();) {
    const size_t len = (size_t(file[p]) << 24) | (file[p + 1] << 16) | (file[p + 2] << 8) |
                       file[p + 3];
    if (memcmp(&file[p + 4], "IDAT", 4) == 0) return len >= 2 ? file[p + 9] : -1;
    p += 12 + len;
  }
  return -1;
}

// A plain function for the C interface, which cannot take a capturing lambda; 'user' carries the
// vector to append to.
int collect(void *user, const void *data, size_t size) {
  auto *out = static_cast<Bytes *>(user);
  const auto *p = static_cast<const uint8_t *>(data);
  out->insert(out->end(), p, p + size);
  return 1;
}

TEST(StripWriters, PngLevelOptionReachesTheFileAndOlderCallersGetTheDefault) {
  fx::TempDir dir;
  const std::string in = dir / "in.heic";
  // Two strips of PNG rows.
  ASSERT_TRUE(fx::write_heic(in, {.width = 1024, .height = 512, .seed = 4, .preset = "ultrafast"}));
  const Bytes data = fx::read_file(in);
  // Checks with EXPECT because an ASSERT returns without a value, which a lambda returning Bytes
  // does not allow. struct_size is set after the init call so that the init cannot overwrite it.
  const auto convert = [&](int level, size_t struct_size) {
    vardel_convert_options o;
    vardel_convert_options_init(&o);
    o.format = VARDEL_FORMAT_PNG;
    o.png_level = level;
    o.struct_size = struct_size;
    Bytes out;
    EXPECT_EQ(vardel_convert_memory(data.data(), data.size(), collect, &out, &o), 1)
        << vardel_thread_error();
    return out;
  };
  const size_t full = sizeof(vardel_convert_options);
  // A struct that ends where png_level begins, as a caller built before the field existed would
  // pass. The level is still filled in at its place in memory, so the last conversion shows that
  // the size alone decides whether it is read.
  const size_t before = offsetof(vardel_convert_options, png_level);
  const Bytes fast = convert(1, full), standard = convert(0, full), best = convert(9, full);
  // The zlib header names the level's class: fastest, default, best.
  EXPECT_EQ(zlib_flags(fast), 0x01);
  // The class is in the top two bits: 0x01 >> 6 is 0, 0x9C >> 6 is 2 and 0xDA >> 6 is 3.
  EXPECT_EQ(zlib_flags(standard), 0x9C);
  EXPECT_EQ(zlib_flags(best), 0xDA);
  EXPECT_TRUE(convert(6, full) == standard);
  EXPECT_TRUE(convert(-3, full) == standard);
  EXPECT_TRUE(convert(42, full) == best);
  EXPECT_TRUE(convert(1, before) == standard) << "a struct without the field gets the default";
  const Png a = read_png(fast), b = read_png(standard), c = read_png(best);
  ASSERT_TRUE(a.ok && b.ok && c.ok);
  EXPECT_TRUE(a.pixels == b.pixels);
  EXPECT_TRUE(c.pixels == b.pixels);
  // More than one IDAT shows that the picture really was cut, so the pixel comparisons above reach
  // across a join between strips.
  EXPECT_GT(b.idat, 1);
}

}  // namespace

namespace {

// Rows of one picture handed out a band at a time: each band 'multiples'
// quanta high in turn (0 asks for more than the quantum allows: a band of
// one row more), or failing with a reason at band 'fail_at'.
class Bands : public BandSource {
 public:
  // Keeps a reference to 'px', which must outlive this object. The default 'fail_at' of -1 never
  // equals the band count, so such a source does not fail.
  Bands(const Bytes &px, size_t stride, int w, int h, int channels, int depth, int bits,
        std::vector<int> multiples, int fail_at = -1)
      : px_(px), stride_(stride), multiples_(std::move(multiples)), fail_at_(fail_at) {
    rows_.width = w;
    rows_.height = h;
    rows_.channels = channels;
    rows_.bit_depth = depth;
    rows_.source_bits = bits;
    rows_.stride = stride;
  }
  bool next(int quantum, Rows *band, const char **why) override {
    // Counted in bands already handed out: a 'fail_at' of 2 delivers bands 0 and 1 and refuses the
    // third call.
    if (calls_ == fail_at_) {
      *why = "the rows ran out";
      return false;
    }
    const int m = multiples_[size_t(calls_++) % multiples_.size()];
    int n = m == 0 ? quantum + 1 : m * quantum;
    // The last band takes what is left and may be less than a quantum. With a multiple as large as
    // 1000 the first band is already the whole picture.
    if (n > rows_.height - done_) n = rows_.height - done_;
    // Each band from memory of its own, so that a writer that reads a band
    // after the next one was asked for reads freed memory.
    held_.assign(px_.begin() + long(size_t(done_) * stride_),
                 px_.begin() + long(size_t(done_ + n) * stride_));
    *band = rows_;
    // The band points into 'held_', so its pixels are good only until the next call. The other
    // fields still describe the whole picture, except the height, set below.
    band->pixels = held_.data();
    band->height = n;
    done_ += n;
    return true;
  }

 private:
  const Bytes &px_;
  size_t stride_;
  Rows rows_;
  std::vector<int> multiples_;
  int fail_at_, calls_ = 0, done_ = 0;
  Bytes held_;
};

}  // namespace

// Rows that come a band at a time make the file of the rows in one piece.
TEST(BandWriters, BandsOfAnyWholeQuantaMakeTheFileOfOnePiece) {
  struct Case {
    bool jpeg;
    int w, h, channels, depth, bits;
  };
  const Case cases[] = {{true, 64, 16 * 20 + 3, 3, 8, 8},
                        {false, 61, 97, 3, 8, 8},
                        {false, 33, 70, 4, 16, 10},
                        {false, 40, 51, 1, 16, 12}};
  for (const Case &c : cases) {
    const size_t row = size_t(c.w) * c.channels * (c.depth / 8);
    const size_t stride = row + 5;
    const Bytes px = picture(c.w, c.h, c.channels, c.depth / 8, stride, 9);
    // Strips of a few rows, so that every band holds several.
    const WriterSplit split = {3, c.jpeg ? size_t(c.w) * c.channels * 16 * 2 : (row + 1) * 4};
    // A null 'bands' picks the writer that takes the picture in one piece, otherwise the one that
    // asks for bands, with the same quality or level and split. 'out' is replaced even on failure,
    // so it may then hold part of a file.
    const auto write = [&](BandSource *bands, Bytes *out, const char **why) {
      MemorySink sink;
      bool ok;
      if (bands == nullptr)
        ok = c.jpeg ? write_photo_jpeg(sink, px.data(), stride, c.w, c.h, c.channels, 90,
                                       Metadata{}, why, split)
                    : write_photo_png(sink, px.data(), stride, c.w, c.h, c.channels, c.depth,
                                      Metadata{}, why, c.bits, 6, split);
      else
        ok = c.jpeg ? write_photo_jpeg_bands(sink, *bands, c.w, c.h, c.channels, 90, Metadata{},
                                             why, split)
                    : write_photo_png_bands(sink, *bands, c.w, c.h, c.channels, c.depth,
                                            Metadata{}, why, c.bits, 6, split);
      *out = sink.bytes;
      return ok;
    };
    SCOPED_TRACE(std::string(c.jpeg ? "JPEG " : "PNG ") + std::to_string(c.w) + "x" +
                 std::to_string(c.h) + ", " + std::to_string(c.channels) + " channels, " +
                 std::to_string(c.depth) + " bits");
    Bytes whole, banded;
    const char *why = nullptr;
    ASSERT_TRUE(write(nullptr, &whole, &why)) << why;
    // One quantum at a time, uneven runs of 2, 1 and 3 in turn, 5 at a time, and everything in a
    // single band.
    for (const std::vector<int> &multiples :
         std::vector<std::vector<int>>{{1}, {2, 1, 3}, {5}, {1000}}) {
      Bands bands(px, stride, c.w, c.h, c.channels, c.depth, c.bits, multiples);
      ASSERT_TRUE(write(&bands, &banded, &why)) << why;
      EXPECT_TRUE(banded == whole);
    }
    // A band that is no whole number of quanta, and a source that fails.
    Bands uneven(px, stride, c.w, c.h, c.channels, c.depth, c.bits, {0});
    // Works only while each picture is taller than a quantum and one row; otherwise the band would
    // be cut to the rows left and pass as a valid last one.
    EXPECT_FALSE(write(&uneven, &banded, &why));
    EXPECT_STREQ(why, "invalid image");
    // Two bands have been taken before the third fails, so the error arrives in the middle of the
    // file. 'why' still holds "invalid image" from the check above, so the match below proves that
    // the source's own reason was passed on.
    Bands failing(px, stride, c.w, c.h, c.channels, c.depth, c.bits, {1}, 2);
    EXPECT_FALSE(write(&failing, &banded, &why));
    EXPECT_STREQ(why, "the rows ran out");
  }
}
