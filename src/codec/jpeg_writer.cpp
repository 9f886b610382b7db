// SPDX-License-Identifier: MIT
// jpeg_writer.cpp: interleaved RGB pixels and their metadata blocks to a
// JPEG, through libjpeg: a large image in strips encoded on several threads
// and stitched at restart markers.
#include <atomic>
#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <jerror.h>
#include <jpeglib.h>

#include "base/strips.h"
#include "codec/writers.h"

namespace {

constexpr size_t kOutBufferSize = 64 * 1024;
constexpr size_t kMaxMarker = 65533;  // a segment's data after its length field
constexpr int kRowBatch = 16;
constexpr int kMcuRows = 16;  // 4:2:0: an MCU is 16 rows high

constexpr char kExifId[6] = {'E', 'x', 'i', 'f', 0, 0};
constexpr char kXmpId[] = "http://ns.adobe.com/xap/1.0/";  // written with its NUL
constexpr char kIccId[] = "ICC_PROFILE";                   // written with its NUL

// A strip's bytes, from the library's heap.
struct Encoded {
  uint8_t *data = nullptr;
  size_t size = 0, capacity = 0;
};

// Everything the encoder touches lives here, and it is trivially
// destructible: libjpeg leaves by longjmp, which runs no destructors, so
// nothing between the setjmp and a failure may need one.  'rows' rows from
// 'first_row' are encoded as an image of their own, into the sink or (with
// 'memory') into memory; with 'restart' a restart marker follows each MCU
// row, and only 'with_metadata' writes the blocks.
struct Job {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  jpeg_destination_mgr dest;
  jmp_buf jump;
  const char *why;
  Sink *sink;
  JOCTET *out;      // kOutBufferSize bytes from libjpeg's image pool
  JOCTET *segment;  // kMaxMarker bytes, where each marker is assembled
  const uint8_t *pixels;
  size_t stride;
  int width, height, channels, quality;
  const Metadata *meta;
  int first_row, rows;
  bool restart, with_metadata;
  Encoded *memory;
};

Job *job_of(j_common_ptr cinfo) { return static_cast<Job *>(cinfo->client_data); }

[[noreturn]] void fail(Job *job, const char *why) {
  job->why = why;
  longjmp(job->jump, 1);
}

// libjpeg's own messages are formatted into a per-call buffer; the caller
// gets a static reason instead, and nothing is ever printed.
[[noreturn]] void on_error(j_common_ptr cinfo) {
  fail(job_of(cinfo),
       cinfo->err->msg_code == JERR_OUT_OF_MEMORY ? "out of memory" : "JPEG encoder error");
}
void on_output_message(j_common_ptr) {}

// A sink that throws is treated as one that failed; the exception must not
// travel through libjpeg's C frames.
bool sink_write(Sink *sink, const void *data, size_t size) {
  try {
    return sink->write(data, size);
  } catch (...) {
    return false;
  }
}

// Appends to the strip's bytes; false when they cannot grow.
bool append(Encoded *e, const void *data, size_t size) {
  if (e->capacity - e->size < size) {
    size_t capacity = e->capacity > 0 ? e->capacity * 2 : 4 * kOutBufferSize;
    while (capacity - e->size < size) capacity *= 2;
    void *bigger = realloc(e->data, capacity);
    if (bigger == nullptr) return false;
    e->data = static_cast<uint8_t *>(bigger);
    e->capacity = capacity;
  }
  memcpy(e->data + e->size, data, size);
  e->size += size;
  return true;
}

void put(Job *job, const void *data, size_t size) {
  if (job->memory != nullptr) {
    if (!append(job->memory, data, size)) fail(job, "out of memory");
  } else if (!sink_write(job->sink, data, size)) {
    fail(job, "write failed");
  }
}

void init_destination(j_compress_ptr cinfo) {
  Job *job = job_of(reinterpret_cast<j_common_ptr>(cinfo));
  job->out = static_cast<JOCTET *>((*cinfo->mem->alloc_large)(reinterpret_cast<j_common_ptr>(cinfo),
                                                              JPOOL_IMAGE, kOutBufferSize));
  cinfo->dest->next_output_byte = job->out;
  cinfo->dest->free_in_buffer = kOutBufferSize;
}

// libjpeg hands over the whole buffer, whatever free_in_buffer says.
boolean empty_output_buffer(j_compress_ptr cinfo) {
  Job *job = job_of(reinterpret_cast<j_common_ptr>(cinfo));
  put(job, job->out, kOutBufferSize);
  cinfo->dest->next_output_byte = job->out;
  cinfo->dest->free_in_buffer = kOutBufferSize;
  return TRUE;
}

void term_destination(j_compress_ptr cinfo) {
  Job *job = job_of(reinterpret_cast<j_common_ptr>(cinfo));
  const size_t used = kOutBufferSize - cinfo->dest->free_in_buffer;
  if (used > 0) put(job, job->out, used);
}

// One marker: 'id' (with its terminator when 'id_size' counts it), the
// optional two ICC chunk bytes, then 'size' bytes of 'data'.
void write_segment(Job *job, int marker, const void *id, size_t id_size, const JOCTET *seq,
                   const uint8_t *data, size_t size) {
  JOCTET *p = job->segment;
  if (id_size > 0) memcpy(p, id, id_size);
  p += id_size;
  if (seq != nullptr) {
    *p++ = seq[0]; /* chunk number, from 1 */
    *p++ = seq[1]; /* chunk count */
  }
  if (size > 0) memcpy(p, data, size);
  p += size;
  jpeg_write_marker(&job->cinfo, marker, job->segment, static_cast<unsigned>(p - job->segment));
}

void write_metadata(Job *job) {
  const Metadata &meta = *job->meta;
  job->segment = static_cast<JOCTET *>((*job->cinfo.mem->alloc_large)(
      reinterpret_cast<j_common_ptr>(&job->cinfo), JPOOL_IMAGE, kMaxMarker));
  if (!meta.exif.empty() && meta.exif.size() <= kJpegMaxExif)
    write_segment(job, JPEG_APP0 + 1, kExifId, sizeof kExifId, nullptr, meta.exif.data(),
                  meta.exif.size());
  if (!meta.xmp.empty() && meta.xmp.size() <= kJpegMaxXmp)
    write_segment(job, JPEG_APP0 + 1, kXmpId, sizeof kXmpId, nullptr, meta.xmp.data(),
                  meta.xmp.size());
  if (!meta.icc.empty() && meta.icc.size() <= kJpegMaxIcc) {
    const size_t count = (meta.icc.size() + kJpegIccChunk - 1) / kJpegIccChunk;
    for (size_t i = 0; i < count; ++i) {
      const size_t offset = i * kJpegIccChunk;
      const size_t size =
          meta.icc.size() - offset < kJpegIccChunk ? meta.icc.size() - offset : kJpegIccChunk;
      const JOCTET seq[2] = {static_cast<JOCTET>(i + 1), static_cast<JOCTET>(count)};
      write_segment(job, JPEG_APP0 + 2, kIccId, sizeof kIccId, seq, meta.icc.data() + offset, size);
    }
  }
  for (const auto &[marker, payload] : meta.segments)
    if (payload.size() <= kMaxMarker)
      write_segment(job, marker, nullptr, 0, nullptr, payload.data(), payload.size());
}

// The only frame between setjmp and libjpeg.  'job' is never reassigned, so
// it is still valid when longjmp returns here.
bool run(Job *job) {
  if (setjmp(job->jump) != 0) {
    jpeg_destroy_compress(&job->cinfo);
    return false;
  }
  // jpeg_create_compress clears the struct but keeps 'err' and
  // 'client_data', so a failure inside it already finds the job.
  jpeg_create_compress(&job->cinfo);
  jpeg_compress_struct &cinfo = job->cinfo;
  cinfo.dest = &job->dest;
  cinfo.image_width = static_cast<JDIMENSION>(job->width);
  cinfo.image_height = static_cast<JDIMENSION>(job->rows);
  cinfo.input_components = job->channels;
  // jpeg_set_defaults picks YCbCr with 2x2 luma sampling (4:2:0) from the
  // input colour space, so that goes first.
  cinfo.in_color_space = job->channels == 4   ? JCS_EXT_RGBA
                         : job->channels == 3 ? JCS_EXT_RGB
                                              : JCS_GRAYSCALE;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, job->quality, TRUE);
  cinfo.optimize_coding = FALSE;  // a second pass over every block costs more than it saves
  if (job->restart) cinfo.restart_in_rows = 1;
  jpeg_start_compress(&cinfo, TRUE);
  if (job->with_metadata) write_metadata(job);
  const uint8_t *pixels = job->pixels + static_cast<size_t>(job->first_row) * job->stride;
  JSAMPROW rows[kRowBatch];
  while (cinfo.next_scanline < cinfo.image_height) {
    const JDIMENSION first = cinfo.next_scanline;
    JDIMENSION n = cinfo.image_height - first;
    if (n > kRowBatch) n = kRowBatch;
    for (JDIMENSION i = 0; i < n; ++i)
      rows[i] = const_cast<JSAMPROW>(pixels + (first + i) * job->stride);
    jpeg_write_scanlines(&cinfo, rows, n);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// A job for 'rows' rows from 'first_row', all else as the call gives it.
void prepare(Job *job, Sink *sink, const uint8_t *pixels, size_t stride, int width, int height,
             int channels, int quality, const Metadata &meta) {
  memset(job, 0, sizeof *job);
  job->cinfo.err = jpeg_std_error(&job->err);
  job->cinfo.client_data = job;
  job->err.error_exit = on_error;
  job->err.output_message = on_output_message;
  job->dest.init_destination = init_destination;
  job->dest.empty_output_buffer = empty_output_buffer;
  job->dest.term_destination = term_destination;
  job->sink = sink;
  job->pixels = pixels;
  job->stride = stride;
  job->width = width;
  job->height = height;
  job->channels = channels;
  job->quality = quality;
  job->meta = &meta;
  job->first_row = 0;
  job->rows = height;
  job->with_metadata = true;
}

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Strips of whole MCU rows, each encoded as a JPEG of its own with a
// restart marker after every MCU row, then stitched into one: the first
// strip's headers (its frame's height set to the image's) and each strip's
// entropy-coded data, a restart marker between strips and the markers
// renumbered to run on across them.  A restart resets everything the
// entropy coder carries from one MCU to the next, and 4:2:0 subsampling
// reads no row outside its MCU row, so the file is the one a single
// encode with the same restart interval writes.
class JpegStrips : public StripJob {
 public:
  JpegStrips(Sink &sink, const Job &base, int mcu_rows_per_strip)
      : sink_(sink), base_(base), per_strip_(mcu_rows_per_strip) {}
  ~JpegStrips() override {
    if (strips_)
      for (size_t i = 0; i < band_count_; ++i) free(strips_[i].bytes.data);
  }

  // The strips of the whole image.
  size_t count() const {
    const int mcu_rows = (base_.height + kMcuRows - 1) / kMcuRows;
    return static_cast<size_t>((mcu_rows + per_strip_ - 1) / per_strip_);
  }
  int strip_rows() const { return per_strip_ * kMcuRows; }
  // The strips of the band of rows 'band' (whole strips from the image's
  // row 'first_row', the last perhaps shorter), numbered from 0 for work()
  // and deliver().
  bool begin_band(const Rows &band, int first_row) {
    band_ = band;
    first_strip_ = static_cast<size_t>(first_row / strip_rows());
    const size_t n = static_cast<size_t>((band.height + strip_rows() - 1) / strip_rows());
    if (n > capacity_) {
      strips_.reset(new (std::nothrow) Strip[n]());
      if (!strips_) return false;
      capacity_ = n;
    }
    band_count_ = n;
    return true;
  }
  size_t band_count() const { return band_count_; }
  const char *why() const {
    const char *why = why_.load();
    return why != nullptr ? why : "write failed";
  }

  bool work(size_t i) override {
    Strip &s = strips_[i];
    std::unique_ptr<Job> job(new (std::nothrow) Job);
    if (!job) return failed("out of memory");
    *job = base_;
    job->cinfo.err = jpeg_std_error(&job->err);
    job->err.error_exit = on_error;
    job->err.output_message = on_output_message;
    job->cinfo.client_data = job.get();
    job->pixels = static_cast<const uint8_t *>(band_.pixels);
    job->stride = band_.stride;
    job->first_row = static_cast<int>(i) * strip_rows();
    job->rows = band_.height - job->first_row < strip_rows() ? band_.height - job->first_row
                                                              : strip_rows();
    job->restart = true;
    job->with_metadata = first_strip_ + i == 0;
    job->memory = &s.bytes;
    if (!run(job.get())) return failed(job->why);
    return stitchable(i) || failed("JPEG encoder error");
  }

  bool deliver(size_t local) override {
    Strip &s = strips_[local];
    const size_t i = first_strip_ + local;
    bool ok = true;
    if (i > 0) {
      // The restart that ends the strip before: its last interval's number.
      const uint8_t rst[2] = {0xFF, static_cast<uint8_t>(0xD0 + ((first_mcu_row(i) - 1) & 7))};
      ok = sink_write(&sink_, rst, 2);
    }
    ok = ok && sink_write(&sink_, s.bytes.data + s.begin, s.end - s.begin);
    free(s.bytes.data);
    s.bytes = Encoded();
    if (ok && i + 1 == count()) {
      const uint8_t eoi[2] = {0xFF, 0xD9};
      ok = sink_write(&sink_, eoi, 2);
    }
    return ok || failed("write failed");
  }

 private:
  struct Strip {
    Encoded bytes;
    size_t begin = 0, end = 0;  // what goes into the file
  };

  size_t first_mcu_row(size_t i) const { return i * static_cast<size_t>(per_strip_); }

  // The first reason stands; strips fail on several threads at once.
  bool failed(const char *why) {
    const char *none = nullptr;
    why_.compare_exchange_strong(none, why);
    return false;
  }

  // Finds the entropy-coded data of the band's strip 'local', sets the
  // first strip's frame height to the image's and renumbers the restart
  // markers of the others.
  bool stitchable(size_t local) {
    Strip &s = strips_[local];
    const size_t i = first_strip_ + local;
    const uint8_t *b = s.bytes.data;
    const size_t size = s.bytes.size;
    if (size < 4 || b[0] != 0xFF || b[1] != 0xD8 || b[size - 2] != 0xFF || b[size - 1] != 0xD9)
      return false;
    size_t pos = 2;
    for (;;) {
      if (pos + 4 > size || b[pos] != 0xFF) return false;
      const uint8_t marker = b[pos + 1];
      const size_t length = be16(b + pos + 2);
      if (length < 2 || pos + 2 + length > size) return false;
      if (marker == 0xC0 && length >= 8) {
        s.bytes.data[pos + 5] = static_cast<uint8_t>(base_.height >> 8);
        s.bytes.data[pos + 6] = static_cast<uint8_t>(base_.height);
      }
      pos += 2 + length;
      if (marker == 0xDA) break;
    }
    s.begin = i == 0 ? 0 : pos;
    s.end = size - 2;
    const unsigned shift = static_cast<unsigned>(first_mcu_row(i) & 7);
    if (shift != 0) {
      // Entropy-coded data stuffs every 0xFF data byte with a 0x00: a
      // marker is the only 0xFF followed by anything else.
      uint8_t *p = s.bytes.data + pos, *const end = s.bytes.data + s.end;
      while ((p = static_cast<uint8_t *>(memchr(p, 0xFF, static_cast<size_t>(end - p)))) !=
                 nullptr &&
             p + 1 < end) {
        if (p[1] >= 0xD0 && p[1] <= 0xD7)
          p[1] = static_cast<uint8_t>(0xD0 + ((p[1] - 0xD0 + shift) & 7));
        p += 2;
      }
    }
    return true;
  }

  Sink &sink_;
  const Job &base_;
  int per_strip_;
  Rows band_;
  size_t first_strip_ = 0, band_count_ = 0, capacity_ = 0;
  std::unique_ptr<Strip[]> strips_;
  std::atomic<const char *> why_{nullptr};
};

}  // namespace

bool write_photo_jpeg(Sink &sink, const uint8_t *pixels, size_t stride, int width, int height,
                      int channels, int quality, const Metadata &meta, const char **why,
                      const WriterSplit &split) {
  WholeRows whole(pixels, stride, width, height, channels);
  return write_photo_jpeg_bands(sink, whole, width, height, channels, quality, meta, why, split);
}

bool write_photo_jpeg_bands(Sink &sink, BandSource &bands, int width, int height, int channels,
                            int quality, const Metadata &meta, const char **why,
                            const WriterSplit &split) {
  const char *unused;
  if (why == nullptr) why = &unused;
  if (width <= 0 || height <= 0 || (channels != 1 && channels != 3 && channels != 4)) {
    *why = "invalid image";
    return false;
  }
  if (width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) {
    *why = "image too large for JPEG";
    return false;
  }
  if (quality < 1) quality = 1;
  if (quality > 100) quality = 100;

  std::unique_ptr<Job> job(new (std::nothrow) Job);
  if (!job) {
    *why = "out of memory";
    return false;
  }
  prepare(job.get(), &sink, nullptr, 0, width, height, channels, quality, meta);
  // The strips' size follows from the image alone, so that the file does not
  // depend on the threads at hand; an image of one strip has no restarts.
  const size_t strip_bytes = split.strip_bytes > 0 ? split.strip_bytes : kJpegStripBytes;
  const size_t mcu_row_bytes =
      static_cast<size_t>(width) * static_cast<size_t>(channels) * kMcuRows;
  const int per_strip =
      strip_bytes / mcu_row_bytes > 0 ? static_cast<int>(strip_bytes / mcu_row_bytes) : 1;
  // Whether a band is rows of this image, and as many as the quantum asks.
  int done = 0;
  const auto take = [&](int quantum, Rows *band) {
    if (!bands.next(quantum, band, why)) return false;
    const bool fits = band->pixels != nullptr && band->width == width &&
                      band->channels == channels && band->bit_depth == 8 &&
                      band->stride >= band->row_size() && band->height > 0 &&
                      band->height <= height - done &&
                      (band->height % quantum == 0 || band->height == height - done);
    if (!fits) *why = "invalid image";
    return fits;
  };
  Rows band;
  // A grey image (a gain map, a quarter of a photo's size) has MCUs of 8
  // rows, which the strips do not cut at: it is one strip.
  if (height <= per_strip * kMcuRows || channels == 1) {
    if (!take(height, &band)) return false;
    job->pixels = static_cast<const uint8_t *>(band.pixels);
    job->stride = band.stride;
    if (!run(job.get())) {
      *why = job->why;
      return false;
    }
    return true;
  }
  JpegStrips strips(sink, *job, per_strip);
  while (done < height) {
    if (!take(strips.strip_rows(), &band)) return false;
    if (!strips.begin_band(band, done)) {
      *why = "out of memory";
      return false;
    }
    if (!run_strips(strips, strips.band_count(), kStripsHeld, split.threads)) {
      *why = strips.why();
      return false;
    }
    done += band.height;
  }
  return true;
}
