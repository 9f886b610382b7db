// internal.h: what the library's source files share; never installed.
#ifndef VARDEL_INTERNAL_H
#define VARDEL_INTERNAL_H

#include <libheif/heif.h>

#include <cstddef>
#include <cstdint>
#include <memory>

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
// RAII guards for libheif objects.  Declare them in the order the objects
// are obtained: they release in reverse (image, handle, context).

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

using ContextPtr = std::unique_ptr<heif_context, HeifContextFree>;
using HandlePtr = std::unique_ptr<heif_image_handle, HeifHandleRelease>;
using ImagePtr = std::unique_ptr<heif_image, HeifImageRelease>;
using EncoderPtr = std::unique_ptr<heif_encoder, HeifEncoderRelease>;
using BufferPtr = std::unique_ptr<uint8_t, FreeDeleter>;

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
// Decoding and writing (decode.cpp, write.cpp).

// Decodes the primary image of 'heic_path' into a packed RGB or RGBA buffer
// (rows of width x channels bytes, no gaps) that the caller frees.  1 with
// the error slot empty, or 0 with the message recorded and the out-params
// untouched.
int decode_heic_pixels(const char *heic_path, uint8_t **out_pixels, int *out_width,
                       int *out_height, int *out_channels);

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
// vardel_to_jpg, vardel_to_png and vardel_to_bmp.
int convert_heic(Writer writer, const char *heic_path, const char *out_path, int jpeg_quality);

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
void stb_free(void *pixels);
const char *stb_failure_reason();
// The writers return 0, opening nothing, for an image that stb's int
// arithmetic cannot address (see stb_can_write in stb_impl.cpp).
bool stb_can_write(int w, int h, int comp);
int stb_write_jpg(const char *path, int w, int h, int comp, const void *data, int quality);
int stb_write_png(const char *path, int w, int h, int comp, const void *data, int stride);
int stb_write_bmp(const char *path, int w, int h, int comp, const void *data);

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

int is_heic_file(const char *in_path);                                      // detect.cpp
int thumbnail_heic(const char *heic_path, const char *out_path);            // thumbnail.cpp
int batch_convert(const char *in_dir, const char *out_dir, int format, int quality);  // batch.cpp
int encode_heif(const char *in_path, const char *out_path, int quality);    // encode.cpp
// Attaches the EXIF block of the JPEG file at 'in_path' to 'primary', if it
// has one; silent and best-effort.
void carry_over_exif(const char *in_path, heif_context *ctx, heif_image_handle *primary);  // jpeg_exif.cpp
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
