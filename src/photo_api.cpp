// photo_api.cpp: the photo family's exports: check the arguments, take the
// options a caller's header knows, delegate, and keep the message in the
// calling thread's slot.
#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "photo.h"
#include "vardel.h"

namespace {

// Each thread's own: the photo family never writes g_last_error, so hosts
// need not serialise these calls.
thread_local char t_thread_error[kThreadErrorSize];

}  // namespace

// The pointer is to the calling thread's own buffer, is never null, and shows whatever that thread
// records next; a caller that wants to keep the text must copy it before its next call.
const char *thread_error() { return t_thread_error; }

// Ending the string at its first byte is enough, as the slot is only read as a C string.
void thread_clear_error() { t_thread_error[0] = '\0'; }

// The message goes through "%s", so a percent sign in it is plain text. The constant 0 lets a
// caller record and fail in one return statement.
int thread_fail(const char *message) {
  snprintf(t_thread_error, sizeof t_thread_error, "%s", message);
  return 0;
}

// The text is built in 'staging' before the slot is touched, so an argument may itself point into
// thread_error()'s text.
int thread_failf(const char *format, ...) {
  char staging[kStagingSize];
  va_list args;
  va_start(args, format);
  vsnprintf(staging, sizeof staging, format, args);
  va_end(args);
  return thread_fail(staging);
}

// Filled by position: fail, failf, clear. Code that takes a Messages picks its slot by which of
// these two it is given.
const Messages kProcessMessages = {fail, failf, clear_error};
const Messages kThreadMessages = {thread_fail, thread_failf, thread_clear_error};

static_assert(kMaxMemoryInput == VARDEL_MAX_MEMORY_INPUT, "one input limit for the header and the library");
// convert_request and encode_request pass the caller's keep bits on without translating them, so
// the two sets must have the same values.
static_assert(kKeepExif == VARDEL_KEEP_EXIF && kKeepXmp == VARDEL_KEEP_XMP &&
                  kKeepIcc == VARDEL_KEEP_ICC && VARDEL_KEEP_ALL == (kKeepExif | kKeepXmp | kKeepIcc),
              "one set of keep flags for the header and the conversions");

namespace {

// A caller built against an older header passes a smaller struct_size: the
// fields it does not know keep their defaults.  A larger one (a newer
// header) is read up to the fields known here.
#define VARDEL_TAKE(given, into, field)                                            \
  do {                                                                             \
    if ((given).struct_size >= offsetof(decltype(into), field) + sizeof((into).field)) \
      (into).field = (given).field;                                                \
  } while (0)

// Starts from the defaults and overwrites a field only when struct_size reaches that field's last
// byte, so nothing beyond the caller's struct is read. A struct_size equal to depth's offset
// leaves depth at 0, and a struct_size of 0 leaves every field at its default. A new option needs
// its own line here, or it is silently ignored.
vardel_convert_options convert_options(const vardel_convert_options *given) {
  vardel_convert_options o;
  vardel_convert_options_init(&o);
  if (given == nullptr) return o;
  VARDEL_TAKE(*given, o, format);
  VARDEL_TAKE(*given, o, quality);
  VARDEL_TAKE(*given, o, keep);
  VARDEL_TAKE(*given, o, depth);
  VARDEL_TAKE(*given, o, replace);
  return o;
}

// The same rule as convert_options: a struct_size that ends inside max_pixels leaves it at 0, as
// if the field were absent.
vardel_encode_options encode_options(const vardel_encode_options *given) {
  vardel_encode_options o;
  vardel_encode_options_init(&o);
  if (given == nullptr) return o;
  VARDEL_TAKE(*given, o, quality);
  VARDEL_TAKE(*given, o, keep);
  VARDEL_TAKE(*given, o, thumbnail);
  VARDEL_TAKE(*given, o, max_pixels);
  VARDEL_TAKE(*given, o, replace);
  return o;
}

#undef VARDEL_TAKE

// The request of 'o', or false for options out of range.  The format
// VARDEL_FORMAT_AUTO is taken from 'out_path'; the caller refuses it when
// there is none.
bool convert_request(const vardel_convert_options &o, ConvertRequest *request) {
  // The format test is a range, so it relies on AUTO being the lowest value and BMP the highest; a
  // format added outside them needs a new bound as well as a case below. A depth of 16 is refused,
  // not rounded to 8.
  if (o.format < VARDEL_FORMAT_AUTO || o.format > VARDEL_FORMAT_BMP || (o.depth != 0 && o.depth != 8))
    return false;
  switch (o.format) {
    case VARDEL_FORMAT_JPEG:
      request->format = PhotoFormat::jpeg;
      break;
    case VARDEL_FORMAT_PNG:
      request->format = PhotoFormat::png;
      break;
    case VARDEL_FORMAT_BMP:
      request->format = PhotoFormat::bmp;
      break;
    // AUTO leaves the request at its PNG default, so the caller must settle or refuse AUTO before
    // it converts.
    default:
      break;
  }
  // Quality does not fail the call as format and depth do; clamp_quality settles it, given the
  // default.
  request->jpeg_quality = clamp_quality(o.quality, kJpegDefaultQuality);
  // Unknown bits are dropped without an error: a keep of 9 becomes 1, as the three flags together
  // make 7.
  request->keep = o.keep & VARDEL_KEEP_ALL;
  request->eight_bit = o.depth == 8;
  request->replace = o.replace != 0;
  return true;
}

// Null paths are refused first because the extension lookup and the message below read out_path.
// Null options are allowed and mean the defaults, with the format taken from the extension. Every
// refusal returns before convert_photo starts.
int convert_export(const char *heic_path, const char *out_path, const vardel_convert_options *given) {
  constexpr const char *kInvalid = "Invalid arguments to vardel_convert";
  if (heic_path == nullptr || out_path == nullptr) return thread_fail(kInvalid);
  const vardel_convert_options o = convert_options(given);
  ConvertRequest request;
  if (!convert_request(o, &request)) return thread_fail(kInvalid);
  // The extension counts only for AUTO; a named format wins, so PNG with "a.jpg" writes PNG data
  // under that name.
  switch (o.format) {
    case VARDEL_FORMAT_AUTO:
      if (!photo_format_for_path(out_path, &request.format))
        return thread_failf(
            "Unknown output format for '%s' (use .jpg, .jpeg, .png or .bmp, or name the format)",
            out_path);
      break;
    default:
      break;
  }
  return convert_photo(heic_path, out_path, request);
}

// The checks both memory forms make before anything is read: null only
// with nothing to read, a callback, and an input within the limit.
int memory_refusal(const char *export_name, const void *data, size_t size, vardel_write_fn write) {
  // Null data with size 0 passes, so an empty input is left to the conversion to judge.
  if ((data == nullptr && size != 0) || write == nullptr)
    return thread_failf("Invalid arguments to %s", export_name);
  // The limit itself is allowed: 536870912 bytes pass, one more is refused.
  if (size > kMaxMemoryInput)
    return thread_failf("Input of %zu bytes exceeds the limit of %zu bytes", size, kMaxMemoryInput);
  // Despite the name, 1 means go on; 0 means refused, with the message already recorded.
  return 1;
}

int convert_memory_export(const void *data, size_t size, vardel_write_fn write, void *user,
                          const vardel_convert_options *given) {
  if (!memory_refusal("vardel_convert_memory", data, size, write)) return 0;
  // The defaults would name AUTO, which has no file name to go by here.
  if (given == nullptr)
    return thread_fail("vardel_convert_memory needs options that name the output format");
  const vardel_convert_options o = convert_options(given);
  ConvertRequest request;
  if (!convert_request(o, &request)) return thread_fail("Invalid arguments to vardel_convert_memory");
  // convert_request accepts AUTO, so without this test the request's PNG default would be used
  // silently. It also catches options whose struct_size stops short of the format field.
  if (o.format == VARDEL_FORMAT_AUTO)
    return thread_fail(
        "vardel_convert_memory needs the output format named (JPEG, PNG or BMP): there is no file "
        "name to take it from");
  return convert_photo_memory(static_cast<const uint8_t *>(data), size, MemoryOutput{write, user},
                              request);
}

// Cannot refuse anything: null options give the defaults, and stray keep bits are masked off.
EncodeRequest encode_request(const vardel_encode_options *given) {
  const vardel_encode_options o = encode_options(given);
  EncodeRequest request;
  request.quality = clamp_quality(o.quality, kHeifDefaultQuality);
  request.keep = o.keep & VARDEL_KEEP_ALL;
  request.thumbnail = o.thumbnail != 0;
  request.max_pixels = o.max_pixels;
  request.replace = o.replace != 0;
  return request;
}

int encode_export(const char *in_path, const char *out_path, const vardel_encode_options *given) {
  if (in_path == nullptr || out_path == nullptr) return thread_fail("Invalid arguments to vardel_encode");
  return encode_photo(in_path, out_path, encode_request(given));
}

// Null options are fine here, unlike in convert_memory_export, since the encode options have no
// format to name.
int encode_memory_export(const void *data, size_t size, vardel_write_fn write, void *user,
                         const vardel_encode_options *given) {
  if (!memory_refusal("vardel_encode_memory", data, size, write)) return 0;
  return encode_photo_memory(static_cast<const uint8_t *>(data), size, MemoryOutput{write, user},
                             encode_request(given));
}

}  // namespace

extern "C" {

// convert_options also starts from these values, so a change here reaches callers who pass null or
// a shorter struct.
void vardel_convert_options_init(vardel_convert_options *options) {
  if (options == nullptr) return;
  *options = vardel_convert_options{};
  // Marks all fields as present; with a struct_size of 0, convert_options would ignore whatever
  // the caller set.
  options->struct_size = sizeof *options;
  options->format = VARDEL_FORMAT_AUTO;
  options->quality = kJpegDefaultQuality;
  options->keep = VARDEL_KEEP_ALL;
  options->depth = 0;
  options->replace = 1;
}

// guard_photo turns an exception into a recorded message and 0, so none crosses the C boundary.
int vardel_convert(const char *heic_path, const char *out_path, const vardel_convert_options *options) {
  return guard_photo("vardel_convert", [&] { return convert_export(heic_path, out_path, options); });
}

// The encode defaults, shared with encode_options in the same way.
void vardel_encode_options_init(vardel_encode_options *options) {
  if (options == nullptr) return;
  *options = vardel_encode_options{};
  options->struct_size = sizeof *options;
  options->quality = kHeifDefaultQuality;
  options->keep = VARDEL_KEEP_ALL;
  options->thumbnail = 1;
  options->max_pixels = 0;
  options->replace = 1;
}

int vardel_encode(const char *in_path, const char *out_path, const vardel_encode_options *options) {
  return guard_photo("vardel_encode", [&] { return encode_export(in_path, out_path, options); });
}

int vardel_convert_memory(const void *data, size_t size, vardel_write_fn write, void *user,
                          const vardel_convert_options *options) {
  return guard_photo("vardel_convert_memory",
                     [&] { return convert_memory_export(data, size, write, user, options); });
}

int vardel_encode_memory(const void *data, size_t size, vardel_write_fn write, void *user,
                         const vardel_encode_options *options) {
  return guard_photo("vardel_encode_memory",
                     [&] { return encode_memory_export(data, size, write, user, options); });
}

// Reading does not clear the slot, and a failure on another thread does not show here.
const char *vardel_thread_error(void) { return thread_error(); }

}  // extern "C"
