// heif_read.cpp: the one way into a HEIC file: its context and primary
// handle, a handle decoded to 8-bit RGB or RGBA, and a plane packed.
#include "internal.h"
#include "heif_refs.h"

#include <sched.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The decoding threads that libheif may use for one image: the host's
// VARDEL_DECODING_THREADS (0: libheif's own default), else the CPUs this
// process may run on.  A host that runs one conversion per CPU already keeps
// them busy, and more threads would only contend there.
int decoding_threads() {
  if (const char *setting = getenv("VARDEL_DECODING_THREADS")) {
    char *end = nullptr;
    const long n = strtol(setting, &end, 10);
    if (end != setting && *end == '\0' && n >= 0) return n > 256 ? 256 : static_cast<int>(n);
  }
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

ReadStatus open_heic(const char *heic_path, HeifFile *file, heif_error *reason) {
  *reason = {heif_error_Ok, heif_suberror_Unspecified, nullptr};
  file->ctx.reset(heif_context_alloc());
  if (!file->ctx) return ReadStatus::no_context;
  if (const int threads = decoding_threads()) heif_context_set_max_decoding_threads(file->ctx.get(), threads);

  // One descriptor, opened without waiting and kept only for a regular
  // file: libheif takes a directory's size for 2^63 - 1 and blocks on a
  // named pipe, and a path checked first and opened later can be swapped
  // for either in between.
  if (!file->source.open(heic_path)) {
    if (file->source.not_regular()) return ReadStatus::not_regular;
    // Worded as libheif words a file it cannot open, so that the message
    // does not depend on who opened it.
    snprintf(file->reason, sizeof file->reason,
             "Input file does not exist: Unspecified: Error opening file: %s (%d)",
             file->source.reason(), file->source.open_errno());
    *reason = {heif_error_Input_does_not_exist, heif_suberror_Unspecified, file->reason};
    return ReadStatus::read_failed;
  }
  // Item references libheif cannot survive are refused before it parses.
  if (!file->source.check()) {
    *reason = {heif_error_Invalid_input, heif_suberror_Unspecified, file->source.reason()};
    return ReadStatus::read_failed;
  }
  *reason = file->source.read_into(file->ctx.get());
  if (reason->code != heif_error_Ok) return ReadStatus::read_failed;

  *reason = heif_context_get_primary_image_handle(file->ctx.get(), out(file->primary));
  if (reason->code != heif_error_Ok || !file->primary) return ReadStatus::no_primary;
  return ReadStatus::ok;
}

bool has_stated_size(const heif_image_handle *handle, int width, int height) {
  return width == heif_image_handle_get_width(handle) && height == heif_image_handle_get_height(handle);
}

DecodeStatus decode_rgb(heif_image_handle *handle, RgbImage *image, heif_error *reason) {
  const bool alpha = heif_image_handle_has_alpha_channel(handle) != 0;
  image->channels = alpha ? 4 : 3;
  const heif_chroma chroma = alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB;

  *reason = heif_decode_image(handle, out(image->image), heif_colorspace_RGB, chroma, nullptr);
  if (reason->code != heif_error_Ok || !image->image) return DecodeStatus::decode_failed;

  int stride = 0;
  image->plane = heif_image_get_plane_readonly(image->image.get(), heif_channel_interleaved, &stride);
  image->width = heif_image_get_primary_width(image->image.get());
  image->height = heif_image_get_primary_height(image->image.get());
  if (image->plane == nullptr || image->width <= 0 || image->height <= 0 || stride < 0)
    return DecodeStatus::no_plane;
  if (!has_stated_size(handle, image->width, image->height)) {
    *reason = kUnstatedSize;
    return DecodeStatus::decode_failed;
  }
  image->stride = static_cast<size_t>(stride);
  // A plane narrower than a packed row cannot be copied row by row.
  if (image->stride < image->row_size()) return DecodeStatus::no_plane;
  return DecodeStatus::ok;
}

BufferPtr pack_rows(const RgbImage &image) {
  const size_t row_size = image.row_size();
  BufferPtr pixels(static_cast<uint8_t *>(malloc(row_size * static_cast<size_t>(image.height))));
  if (!pixels) return pixels;
  // libheif pads rows to its stride; copy row by row.
  for (int y = 0; y < image.height; ++y)
    memcpy(pixels.get() + static_cast<size_t>(y) * row_size,
           image.plane + static_cast<size_t>(y) * image.stride, row_size);
  return pixels;
}

ReadStatus open_heic_memory(const uint8_t *data, size_t size, HeifFile *file, heif_error *reason,
                            char *why, size_t why_size) {
  *reason = {heif_error_Ok, heif_suberror_Unspecified, nullptr};
  file->ctx.reset(heif_context_alloc());
  if (!file->ctx) return ReadStatus::no_context;
  if (const int threads = decoding_threads()) heif_context_set_max_decoding_threads(file->ctx.get(), threads);

  // libheif 1.15 aborts on some references that name no image; they are
  // looked for in the caller's bytes before libheif parses them.
  if (!check_item_references(data, size, why, why_size)) {
    *reason = {heif_error_Invalid_input, heif_suberror_Unspecified, why};
    return ReadStatus::read_failed;
  }
  *reason = heif_context_read_from_memory_without_copy(file->ctx.get(), data, size, nullptr);
  if (reason->code != heif_error_Ok) return ReadStatus::read_failed;

  *reason = heif_context_get_primary_image_handle(file->ctx.get(), out(file->primary));
  if (reason->code != heif_error_Ok || !file->primary) return ReadStatus::no_primary;
  return ReadStatus::ok;
}

namespace {

// A message cut at 255 bytes, as failf cuts it.
__attribute__((format(printf, 2, 3))) void stage(char (&message)[kStagingSize], const char *format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
}

}  // namespace

void read_failure_message(ReadStatus status, const char *heic_path, const heif_error &reason,
                          char (&message)[kStagingSize]) {
  switch (status) {
    case ReadStatus::ok:
      message[0] = '\0';
      break;
    case ReadStatus::no_context:
      stage(message, "Failed to allocate heif context");
      break;
    case ReadStatus::not_regular:
      stage(message, "Failed to read HEIC file '%s': %s", heic_path, kNotRegularReason);
      break;
    case ReadStatus::read_failed:
      stage(message, "Failed to read HEIC file '%s': %s", heic_path,
               Reason(reason).c_str());
      break;
    case ReadStatus::no_primary:
      stage(message, "Failed to get primary image handle: %s", Reason(reason).c_str());
      break;
  }
}

void decode_failure_message(DecodeStatus status, const heif_error &reason, char (&message)[kStagingSize]) {
  switch (status) {
    case DecodeStatus::ok:
      message[0] = '\0';
      break;
    case DecodeStatus::decode_failed:
      stage(message, "Failed to decode HEIC image: %s", Reason(reason).c_str());
      break;
    case DecodeStatus::no_plane:
      stage(message, "Failed to retrieve decoded image plane");
      break;
  }
}
