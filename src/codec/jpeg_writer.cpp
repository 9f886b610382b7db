// SPDX-License-Identifier: MIT
// jpeg_writer.cpp: interleaved RGB pixels and their metadata blocks to a
// JPEG, through libjpeg.
#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE
#include <cstring>

#include <jerror.h>
#include <jpeglib.h>

#include "codec/writers.h"

namespace {

constexpr size_t kOutBufferSize = 64 * 1024;
constexpr size_t kMaxMarker = 65533;  // a segment's data after its length field
constexpr int kRowBatch = 16;

constexpr char kExifId[6] = {'E', 'x', 'i', 'f', 0, 0};
constexpr char kXmpId[] = "http://ns.adobe.com/xap/1.0/";  // written with its NUL
constexpr char kIccId[] = "ICC_PROFILE";                   // written with its NUL

// Everything the encoder touches lives here, and it is trivially
// destructible: libjpeg leaves by longjmp, which runs no destructors, so
// nothing between the setjmp and a failure may need one.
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
bool sink_write(Job *job, const void *data, size_t size) {
  try {
    return job->sink->write(data, size);
  } catch (...) {
    return false;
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
  if (!sink_write(job, job->out, kOutBufferSize)) fail(job, "write failed");
  cinfo->dest->next_output_byte = job->out;
  cinfo->dest->free_in_buffer = kOutBufferSize;
  return TRUE;
}

void term_destination(j_compress_ptr cinfo) {
  Job *job = job_of(reinterpret_cast<j_common_ptr>(cinfo));
  const size_t used = kOutBufferSize - cinfo->dest->free_in_buffer;
  if (used > 0 && !sink_write(job, job->out, used)) fail(job, "write failed");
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
  cinfo.image_height = static_cast<JDIMENSION>(job->height);
  cinfo.input_components = job->channels;
  // jpeg_set_defaults picks YCbCr with 2x2 luma sampling (4:2:0) from the
  // input colour space, so that goes first.
  cinfo.in_color_space = job->channels == 4   ? JCS_EXT_RGBA
                         : job->channels == 3 ? JCS_EXT_RGB
                                              : JCS_GRAYSCALE;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, job->quality, TRUE);
  cinfo.optimize_coding = FALSE;  // a second pass over every block costs more than it saves
  jpeg_start_compress(&cinfo, TRUE);
  write_metadata(job);
  JSAMPROW rows[kRowBatch];
  while (cinfo.next_scanline < cinfo.image_height) {
    const JDIMENSION first = cinfo.next_scanline;
    JDIMENSION n = cinfo.image_height - first;
    if (n > kRowBatch) n = kRowBatch;
    for (JDIMENSION i = 0; i < n; ++i)
      rows[i] = const_cast<JSAMPROW>(job->pixels + (first + i) * job->stride);
    jpeg_write_scanlines(&cinfo, rows, n);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

bool write_photo_jpeg(Sink &sink, const uint8_t *pixels, size_t stride, int width, int height,
                      int channels, int quality, const Metadata &meta, const char **why) {
  const char *unused;
  if (why == nullptr) why = &unused;
  if (pixels == nullptr || width <= 0 || height <= 0 || (channels != 1 && channels != 3 && channels != 4) ||
      stride < static_cast<size_t>(width) * static_cast<size_t>(channels)) {
    *why = "invalid image";
    return false;
  }
  if (width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) {
    *why = "image too large for JPEG";
    return false;
  }
  if (quality < 1) quality = 1;
  if (quality > 100) quality = 100;

  Job job;
  memset(&job, 0, sizeof job);
  job.cinfo.err = jpeg_std_error(&job.err);
  job.cinfo.client_data = &job;
  job.err.error_exit = on_error;
  job.err.output_message = on_output_message;
  job.dest.init_destination = init_destination;
  job.dest.empty_output_buffer = empty_output_buffer;
  job.dest.term_destination = term_destination;
  job.sink = &sink;
  job.pixels = pixels;
  job.stride = stride;
  job.width = width;
  job.height = height;
  job.channels = channels;
  job.quality = quality;
  job.meta = &meta;
  if (!run(&job)) {
    *why = job.why;
    return false;
  }
  return true;
}
