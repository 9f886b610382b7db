// photo_encode.cpp: an image file encoded into HEIF with the EXIF, XMP and
// ICC profile of its JPEG or PNG source, a JPEG's EXIF orientation turned
// into the file's rotation and mirror.
#include <cstring>

#include "heif_encode.h"
#include "photo_meta.h"

namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// The source is read once more, whole, for its blocks (stb has its pixels):
// by its magic number a JPEG or a PNG, any other source carries nothing.
// A source in memory is read where it lies, up to the same size as a file.
void gather_photo_blocks(const EncodeJob &job, CarriedBlocks *blocks) {
  const auto &request = *static_cast<const EncodeRequest *>(job.gather_data);
  size_t n = 0;
  BufferPtr read;
  const uint8_t *data = job.in_data;
  if (job.in_path != nullptr) {
    read = read_source(job.in_path, kMaxMetadataSource, &n);
    data = read.get();
  } else if (job.in_size <= kMaxMetadataSource) {
    n = job.in_size;
  } else {
    data = nullptr;
  }
  if (data == nullptr) return;
  Metadata meta;
  const bool jpeg = n >= 2 && data[0] == 0xFF && data[1] == 0xD8;
  if (jpeg) {
    read_jpeg_metadata(data, n, &meta);
  } else if (n >= sizeof kPngSignature && memcmp(data, kPngSignature, sizeof kPngSignature) == 0) {
    read_png_metadata(data, n, &meta);
  } else {
    return;
  }
  // The orientation is the picture's, kept even when its EXIF is not.
  const int orientation = jpeg ? exif_orientation(meta.exif) : 1;
  if (request.keep & kKeepExif) blocks->exif = std::move(meta.exif);
  blocks->exif_found = !blocks->exif.empty();
  if (request.keep & kKeepXmp) blocks->xmp = std::move(meta.xmp);
  if (request.keep & kKeepIcc) blocks->icc = std::move(meta.icc);
  move_orientation_out(blocks, orientation);
}

EncodeJob photo_job(const EncodeRequest &request) {
  EncodeJob job;
  job.quality = request.quality;
  job.thumbnail = request.thumbnail;
  job.max_pixels = request.max_pixels;
  job.replace = request.replace;
  job.gather = gather_photo_blocks;
  job.gather_data = &request;
  return job;
}

}  // namespace

int encode_photo_memory(const uint8_t *data, size_t size, const MemoryOutput &output,
                        const EncodeRequest &request) {
  if (size == 0) return thread_fail("Failed loading source image: the input is empty");
  EncodeJob job = photo_job(request);
  job.in_data = data;
  job.in_size = size;
  job.memory = &output;
  if (!encode_image_file(job, kThreadMessages)) return 0;
  thread_clear_error();  // as encode_photo
  return 1;
}

int encode_photo(const char *in_path, const char *out_path, const EncodeRequest &request) {
  // stb_image would block on a named pipe and read a directory as garbage.
  if (is_existing_non_regular(in_path))
    return thread_failf("Failed loading source image '%s': %s", in_path, kNotRegularReason);
  EncodeJob job = photo_job(request);
  job.in_path = in_path;
  job.out_path = out_path;
  if (!encode_image_file(job, kThreadMessages)) return 0;
  thread_clear_error();  // after every handle and buffer of the encode has been released
  return 1;
}
