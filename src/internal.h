// internal.h: what the library's source files share; never installed.
#ifndef VARDEL_INTERNAL_H
#define VARDEL_INTERNAL_H

#include <libheif/heif.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "heif_source.h"

// ---------------------------------------------------------------------------
// The error slot and the report buffers (error.cpp).

constexpr size_t kErrorSlotSize = 1024;
constexpr size_t kInfoJsonSize = 1024;
constexpr size_t kExifJsonSize = 8192;
constexpr size_t kStagingSize = 256;  // composed messages are cut to 255 bytes

extern char g_last_error[kErrorSlotSize];
extern char g_info_json[kInfoJsonSize];
extern char g_exif_json[kExifJsonSize];

// Copies 'message' into the error slot, cut at 1023 bytes.
void set_error(const char *message);

// Empties the error slot.  Successful calls do this last, after every
// handle and buffer of theirs has been released.
void clear_error();

// Records a fixed message; returns 0 so that a failing path can say
// `return fail("...");`.
int fail(const char *message);

// Formats into the 256-byte staging buffer, records it, returns 0.
int failf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The reason of a libheif result: its message without trailing line breaks,
// or "unknown" when it has none.  Lives on the caller's stack; copy it out
// before the object that owns the message is released, which formatting the
// message in a `return failf(...)` expression does.
class Reason {
 public:
  explicit Reason(const heif_error &err) : Reason(err.message) {}
  explicit Reason(const char *text);
  const char *c_str() const { return text_; }

 private:
  char text_[kStagingSize];
};

// True when 'path' names something that exists but is not a regular file
// (after following links): a directory, a named pipe, a socket, a device.
// libheif takes a directory's size for 2^63 - 1 and blocks on a pipe, so
// every export that reads a path asks this first.  A path that does not
// exist answers false, so that the reader's own reason is kept.
bool is_existing_non_regular(const char *path);
constexpr const char *kNotRegularReason = "not a regular file";

// Runs 'body' and turns anything it throws into a failure of 'export_name',
// so that no exception ever reaches the host.  'failure' is the export's
// failure value.
template <typename T, typename F>
T guard_export(const char *export_name, T failure, F &&body) noexcept;

// ---------------------------------------------------------------------------
// RAII guards for libheif objects, heap blocks and streams.  Declare them in
// the order the objects are obtained: they release in reverse (image,
// handle, context).

struct HeifContextFree {
  void operator()(heif_context *c) const { heif_context_free(c); }
};
struct HeifHandleRelease {
  void operator()(heif_image_handle *h) const { heif_image_handle_release(h); }
};
struct HeifImageRelease {
  void operator()(heif_image *i) const { heif_image_release(i); }
};
struct HeifEncoderRelease {
  void operator()(heif_encoder *e) const { heif_encoder_release(e); }
};
struct FreeDeleter {
  void operator()(void *p) const;  // free()
};

// A stdio stream, closed on every way out.  Its close is not checked: only
// streams that are read use it (OutputFile checks its own).
struct FileClose {
  void operator()(FILE *f) const { fclose(f); }
};

using ContextPtr = std::unique_ptr<heif_context, HeifContextFree>;
using HandlePtr = std::unique_ptr<heif_image_handle, HeifHandleRelease>;
using ImagePtr = std::unique_ptr<heif_image, HeifImageRelease>;
using EncoderPtr = std::unique_ptr<heif_encoder, HeifEncoderRelease>;
using BufferPtr = std::unique_ptr<uint8_t, FreeDeleter>;
using FilePtr = std::unique_ptr<FILE, FileClose>;

// Takes the object out of a libheif out-parameter into its guard.
template <typename Ptr>
class OutParam {
 public:
  explicit OutParam(Ptr &owner) : owner_(owner) {}
  ~OutParam() { owner_.reset(raw_); }
  OutParam(const OutParam &) = delete;
  OutParam &operator=(const OutParam &) = delete;
  operator typename Ptr::pointer *() { return &raw_; }

 private:
  Ptr &owner_;
  typename Ptr::pointer raw_ = nullptr;
};
template <typename Ptr>
OutParam<Ptr> out(Ptr &owner) {
  return OutParam<Ptr>(owner);
}

// ---------------------------------------------------------------------------
// Reading HEIC files (heif_read.cpp).  Each step answers a status and, where
// libheif gave one, its heif_error, so that every caller words its own
// message; the error slot is never touched here.

// An open HEIC file.  The members release in reverse: primary, context,
// then the source, which libheif reads through for as long as the context
// lives (image data is read on decode).
struct HeifFile {
  HeifSource source;
  ContextPtr ctx;
  HandlePtr primary;
  char reason[kStagingSize] = "";  // a reason worded here rather than by libheif
};

enum class ReadStatus {
  ok,
  no_context,   // heif_context_alloc gave nothing
  not_regular,  // the path names a directory, pipe, device or socket
  read_failed,  // the file did not open, its item references were refused
                // before libheif saw them, or libheif refused it; 'reason' says why
  no_primary,   // no primary image handle; 'reason' holds libheif's answer
};

// The decoding threads open_heic gives libheif: VARDEL_DECODING_THREADS
// when it holds a number of 0 or more (0 leaves libheif's default), else
// the CPUs the process may run on (0 when they cannot be told).
int decoding_threads();

// Allocates the context, opens the path once (a regular file only), checks
// its item references, lets libheif read it through that one descriptor
// and takes its primary handle, in that order.  'reason' stays valid while
// 'file' lives.
ReadStatus open_heic(const char *heic_path, HeifFile *file, heif_error *reason);

// A handle decoded to interleaved 8-bit RGB (or RGBA when it has alpha),
// its plane checked to hold 'height' rows of 'width' pixels of 'channels'
// bytes, 'stride' bytes apart.
struct RgbImage {
  ImagePtr image;  // owns the plane
  const uint8_t *plane = nullptr;
  size_t stride = 0;
  int width = 0;
  int height = 0;
  int channels = 0;
  size_t row_size() const { return static_cast<size_t>(width) * static_cast<size_t>(channels); }
};

enum class DecodeStatus {
  ok,
  decode_failed,  // heif_decode_image refused or gave no image; 'reason' says why
  no_plane,       // no plane, an empty size, or a stride shorter than a packed row
};

DecodeStatus decode_rgb(heif_image_handle *handle, RgbImage *image, heif_error *reason);

// libheif 1.15 decodes a grid or an overlay to the canvas that its own data
// names and leaves what its tiles do not cover as the heap handed it out: an
// image decoded to another size than the file states for it would carry
// those bytes into an output, so it fails as a decode.
bool has_stated_size(const heif_image_handle *handle, int width, int height);
constexpr heif_error kUnstatedSize = {heif_error_Invalid_input, heif_suberror_Unspecified,
                                      "decoded to another size than the image states"};

// The plane of 'image' packed without row gaps (rows of row_size() bytes),
// or null when the buffer cannot be had.
BufferPtr pack_rows(const RgbImage &image);

// The conversions' messages for a failed open_heic or decode_rgb ("Failed to
// read HEIC file '%s': %s" and the others), cut at 255 bytes as failf cuts
// them, for whichever slot the caller records in.  Formatted while 'reason'
// and its owner still live.
void read_failure_message(ReadStatus status, const char *heic_path, const heif_error &reason,
                          char (&message)[kStagingSize]);
void decode_failure_message(DecodeStatus status, const heif_error &reason, char (&message)[kStagingSize]);

// open_heic for a file held in memory ('size' bytes at 'data', not 0), read
// by libheif where it lies: it must outlive 'file'.  The item references
// are checked first (check_item_references); a refusal answers read_failed
// with 'reason' pointing to the text in 'why'.  Never answers not_regular.
ReadStatus open_heic_memory(const uint8_t *data, size_t size, HeifFile *file, heif_error *reason,
                            char *why, size_t why_size);

// ---------------------------------------------------------------------------
// Decoding and writing (decode.cpp, convert.cpp).

// Packed RGB or RGBA pixels: rows of width x channels bytes, no gaps.
struct Pixels {
  BufferPtr data;
  int width = 0;
  int height = 0;
  int channels = 0;
};

// Decodes the primary image of 'heic_path' into 'pixels'.  1 with the error
// slot empty, or 0 with the message recorded and 'pixels' untouched.
int decode_heic_pixels(const char *heic_path, Pixels *pixels);

// 1 when 'text' ends with 'suffix', comparing bytes through tolower().
int str_ends_with_nocase(const char *text, const char *suffix);

enum class Writer { jpeg, png, bmp };

// The writer that the extension of 'out_path' chooses: the text from its
// last '.', empty when there is none or when that '.' starts the path.
Writer writer_for_path(const char *out_path);

// One stb_image_write call with its default settings; non-zero on success.
// 'jpeg_quality' is used by the JPEG writer only and must be 1..100.
int write_pixels(Writer writer, const char *out_path, int width, int height, int channels,
                 const uint8_t *pixels, int jpeg_quality);

// Writes the primary image of 'heic_path' with 'writer'; the body of
// vardel_to_jpg, vardel_to_png, vardel_to_bmp and vardel_to_image.
// 'jpeg_quality' as for write_pixels.
int convert_heic(Writer writer, const char *heic_path, const char *out_path, int jpeg_quality);

// Quality 0 or less means 'fallback', above 100 means 100 (vardel.cpp).
int clamp_quality(int quality, int fallback);
constexpr int kJpegDefaultQuality = 90;
constexpr int kHeifDefaultQuality = 85;

// ---------------------------------------------------------------------------
// stb, compiled once and privately (stb_impl.cpp).

// The largest source image that is loaded: at most max_side pixels on
// either side and max_pixels in all.  A larger one is refused from its
// header, before any pixel buffer is allocated.
struct PixelBudget {
  int64_t max_side;
  int64_t max_pixels;
};
// libheif 1.15 reads back no image wider or higher than 32768 pixels.
constexpr int64_t kMaxSourceSide = 32768;
// What one source pixel costs at the peak of vardel_from_image: stb's
// buffer, libheif's RGB plane and its YCbCr copy, and x265's pictures and
// analysis (measured: 24 to 27 bytes a pixel for 3 to 12 Mpx images, and
// some 70 for a strip 22 pixels high), rounded up.
constexpr int64_t kSourceBytesPerPixel = 64;
// 32768 pixels on a side, and at most 32768 x 32768 pixels in all or as many
// as half the physical memory holds at kSourceBytesPerPixel, whichever is
// fewer (on a machine of 16 GiB, 134 million pixels).
PixelBudget default_pixel_budget();

// Loads the source at 'path' with stb_image.  Null with stb's reason (see
// stb_failure_reason) on failure, a refusal by 'budget' among them.
uint8_t *stb_load(const char *path, int *width, int *height, int *channels,
                  const PixelBudget &budget = default_pixel_budget());

// How stb_load must load a source that stb_source_refusal passes.
enum class SourcePlan {
  stb,            // stbi_load as it is
  stb_as_rgba,    // stbi_load asked for four channels (stb_guard.cpp says why)
  psd_unblended,  // a PSD of four channels or more: see psd_load_unblended
};
// Why the source at 'path' must not reach stb_image, or null; sets *plan
// (stb_guard.cpp).
const char *stb_source_refusal(const char *path, SourcePlan *plan);
// The same checks on a source held in memory.
const char *stb_source_refusal(const uint8_t *data, size_t size, SourcePlan *plan);
// stb_load for a source held in memory ('size' at most INT_MAX).
uint8_t *stb_load_memory(const uint8_t *data, size_t size, int *width, int *height, int *channels,
                         const PixelBudget &budget);
void stb_free(void *pixels);
const char *stb_failure_reason();
// The writers return 0, opening nothing, for an image that stb's int
// arithmetic cannot address (see stb_can_write in stb_impl.cpp).
bool stb_can_write(int w, int h, int comp);
int stb_write_jpg(const char *path, int w, int h, int comp, const void *data, int quality);
int stb_write_png(const char *path, int w, int h, int comp, const void *data, int stride);
int stb_write_bmp(const char *path, int w, int h, int comp, const void *data);
// The BMP writer into any sink; false when stb refuses the image (the sink
// tells its own failures).
class Sink;
bool stb_write_bmp_to(Sink &sink, int w, int h, int comp, const void *data);
// One stb writer's encoding of packed rows into 'sink', unchecked and
// unbuffered (the writers above wrap this in a BufferedSink and an
// OutputFile); non-zero when the encoder finished, whatever the sink made
// of the bytes.  'quality' is the JPEG writer's only.
int stb_encode_to(Sink &sink, Writer writer, int w, int h, int comp, const void *data, int quality);

// ---------------------------------------------------------------------------
// Pure readers of outside bytes, kept free of I/O so that they can be tested
// and fuzzed on their own.

// The first EXIF APP1 segment among the header segments of a JPEG image of
// 'n' bytes: on success the TIFF data's offset and length (L - 8).
bool find_jpeg_exif(const uint8_t *data, size_t n, size_t *tiff_offset, size_t *tiff_length);  // jpeg_exif.cpp

// The verdict on the first 'n' (at most 64) bytes of a file: 1 HEIF, else 0.
int probe_is_heif(const uint8_t *probe, size_t n);  // detect.cpp

// ---------------------------------------------------------------------------
// The other exports' bodies.  Each returns its export's result; the export
// itself only guards it.

// 1 when the file at 'in_path' (not null) shows HEIF in its first bytes,
// else 0, also when anything throws; never touches the error slot.
int is_heic_file(const char *in_path) noexcept;                             // detect.cpp
int thumbnail_heic(const char *heic_path, const char *out_path);            // thumbnail.cpp
// 'format' kBatchPng means PNG, anything else JPEG at 'jpeg_quality' (1..100).
constexpr int kBatchPng = 1;  // VARDEL_BATCH_PNG
int batch_convert(const char *in_dir, const char *out_dir, int format, int jpeg_quality);  // batch.cpp
// 'quality' must be 1..100.
int encode_heif(const char *in_path, const char *out_path, int quality);    // heif_encode.cpp
// The whole file at 'path' in one heap buffer, or null when it is not a
// regular file, cannot be opened or its size lies outside 32..'max_size'.
// 'n' is what the one read returned (jpeg_exif.cpp).
BufferPtr read_source(const char *path, size_t max_size, size_t *n);
// The TIFF data of the first EXIF segment of the JPEG file at 'in_path' (read
// when at most 20 MiB); false when there is none.
bool read_jpeg_exif_tiff(const char *in_path, std::vector<uint8_t> *tiff);
// Attaches 'tiff' to 'primary' as an Exif item; silent and
// best-effort.
void attach_exif(heif_context *ctx, heif_image_handle *primary, const std::vector<uint8_t> &tiff);
const char *info_report(const char *heic_path);                             // report.cpp
const char *exif_report(const char *heic_path);                             // report.cpp

// ---------------------------------------------------------------------------

#include <exception>
#include <new>

template <typename T, typename F>
T guard_export(const char *export_name, T failure, F &&body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc &) {
    failf("Out of memory in %s", export_name);
  } catch (const std::exception &e) {
    failf("Unexpected failure in %s: %s", export_name, Reason(e.what()).c_str());
  } catch (...) {
    failf("Unexpected failure in %s: unknown", export_name);
  }
  return failure;
}

#endif  // VARDEL_INTERNAL_H
