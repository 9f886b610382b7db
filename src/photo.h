// photo.h: the photo family's conversions (photo_convert.cpp, photo_encode.cpp)
// and the calling thread's message slot they report into (photo_api.cpp).
#ifndef VARDEL_PHOTO_H
#define VARDEL_PHOTO_H

#include <cstddef>
#include <exception>
#include <new>

#include "internal.h"

// ---------------------------------------------------------------------------
// The thread's message slot.  Nothing of the photo family writes
// g_last_error: hosts may call it from many threads at once.

constexpr size_t kThreadErrorSize = 1024;

// The slot's text: "" after a success.
const char *thread_error();
void thread_clear_error();
// Records a fixed message; returns 0.
int thread_fail(const char *message);
// Formats (cut at 255 bytes, as failf), records, returns 0.
int thread_failf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// guard_export's counterpart that reports into the thread's slot.
template <typename F>
int guard_photo(const char *export_name, F &&body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc &) {
    thread_failf("Out of memory in %s", export_name);
  } catch (const std::exception &e) {
    thread_failf("Unexpected failure in %s: %s", export_name, Reason(e.what()).c_str());
  } catch (...) {
    thread_failf("Unexpected failure in %s: unknown", export_name);
  }
  return 0;
}

// How a body records its messages: into the process-wide slot for the
// thirteen exports, into the thread's for the photo family.  The texts are
// the same either way.
struct Messages {
  int (*fail)(const char *message);
  int (*failf)(const char *format, ...) __attribute__((format(printf, 1, 2)));
  void (*clear)();
};
extern const Messages kProcessMessages;  // fail, failf, clear_error
extern const Messages kThreadMessages;   // thread_fail, thread_failf, thread_clear_error

// ---------------------------------------------------------------------------
// The requests, with the options already checked and defaulted.

enum class PhotoFormat { jpeg, png, bmp };

constexpr unsigned kKeepExif = 1u;  // VARDEL_KEEP_EXIF
constexpr unsigned kKeepXmp = 2u;   // VARDEL_KEEP_XMP
constexpr unsigned kKeepIcc = 4u;   // VARDEL_KEEP_ICC

struct ConvertRequest {
  PhotoFormat format = PhotoFormat::png;
  int jpeg_quality = kJpegDefaultQuality;  // 1..100
  unsigned keep = kKeepExif | kKeepXmp | kKeepIcc;
  bool eight_bit = false;  // depth 8: never 16-bit samples
  bool replace = true;     // false: an existing output stays and the call fails
};

// The format the extension of 'out_path' names (.jpg, .jpeg, .png, .bmp, any
// case); false for anything else.
bool photo_format_for_path(const char *out_path, PhotoFormat *format);

// The body of vardel_convert; messages go to the thread's slot, which a
// success clears last.
int convert_photo(const char *heic_path, const char *out_path, const ConvertRequest &request);

struct EncodeRequest {
  int quality = kHeifDefaultQuality;  // 1..100
  unsigned keep = kKeepExif | kKeepXmp | kKeepIcc;
  bool thumbnail = true;
  unsigned long long max_pixels = 0;  // 0: stb's own limits
  bool replace = true;
};

// The body of vardel_encode; as convert_photo.
int encode_photo(const char *in_path, const char *out_path, const EncodeRequest &request);

// The memory forms: the input as the caller holds it, the output through
// its callback, in pieces of at most 64 KiB (CallbackSink).
struct MemoryOutput {
  int (*write)(void *user, const void *data, size_t size);
  void *user;
};

// The largest input of the memory forms (VARDEL_MAX_MEMORY_INPUT); stb
// takes a length in an int, and this keeps well inside it.
constexpr size_t kMaxMemoryInput = size_t{512} << 20;  // 512 MiB

// The bodies of vardel_convert_memory and vardel_encode_memory, with the
// arguments checked (data not null when size is not 0, a callback, size
// within kMaxMemoryInput); messages and clearing as convert_photo.
int convert_photo_memory(const uint8_t *data, size_t size, const MemoryOutput &output,
                         const ConvertRequest &request);
int encode_photo_memory(const uint8_t *data, size_t size, const MemoryOutput &output,
                        const EncodeRequest &request);

// The source's bytes are read for its metadata only up to this size; a
// larger source is encoded without any.
constexpr size_t kMaxMetadataSource = size_t{256} << 20;  // 256 MiB

#endif  // VARDEL_PHOTO_H
