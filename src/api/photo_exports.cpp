// SPDX-License-Identifier: MIT
// photo_exports.cpp: the photo family's exports: check the arguments, take
// the options a caller's header knows, run the job, and keep the message in
// the calling thread's slot.
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/files.h"
#include "ops/convert.h"
#include "ops/encode.h"
#include "ops/report.h"
#include "vardel.h"

namespace {

// The largest input of the memory forms; stb takes a length in an int, and
// this keeps well inside it.
constexpr size_t kMaxMemoryInput = size_t{512} << 20;  // 512 MiB

}  // namespace

// The memory reports in report_exports.cpp compare against the header's macro and the functions
// here against the constant. Unequal values would let one export accept an input that another
// refuses.
static_assert(kMaxMemoryInput == VARDEL_MAX_MEMORY_INPUT,
              "one input limit for the header and the library");
// Keep bits go from the caller's options into the jobs without translation, after a mask with
// VARDEL_KEEP_ALL. A differing bit would keep the wrong block, and one absent from the mask would
// be dropped silently.
static_assert(kKeepExif == VARDEL_KEEP_EXIF && kKeepXmp == VARDEL_KEEP_XMP &&
                  kKeepIcc == VARDEL_KEEP_ICC &&
                  VARDEL_KEEP_ALL == (kKeepExif | kKeepXmp | kKeepIcc),
              "one set of keep flags for the header and the conversions");

namespace {

// A caller built against an older header passes a smaller struct_size: the
// fields it does not know keep their defaults.  A larger one (a newer
// header) is read up to the fields known here.
#define VARDEL_TAKE(given, into, field)                                                \
  do {                                                                                 \
    if ((given).struct_size >= offsetof(decltype(into), field) + sizeof((into).field)) \
      (into).field = (given).field;                                                    \
  } while (0)

// Starts from the defaults and overwrites the fields that lie wholly within the caller's
// struct_size. With struct_size 32 the last field taken is 'strip', so index, aux, hdr and
// png_level keep their defaults. A new option needs its own line here, or the caller's value is
// ignored.
vardel_convert_options convert_options(const vardel_convert_options *given) {
  vardel_convert_options o;
  vardel_convert_options_init(&o);
  if (given == nullptr) return o;
  VARDEL_TAKE(*given, o, format);
  VARDEL_TAKE(*given, o, quality);
  VARDEL_TAKE(*given, o, keep);
  VARDEL_TAKE(*given, o, depth);
  VARDEL_TAKE(*given, o, replace);
  VARDEL_TAKE(*given, o, strip);
  VARDEL_TAKE(*given, o, index);
  VARDEL_TAKE(*given, o, aux);
  VARDEL_TAKE(*given, o, hdr);
  VARDEL_TAKE(*given, o, png_level);
  return o;
}

// Works as convert_options does: with struct_size 40 the fields up to 'strip' are taken and depth
// stays 0. A null 'given' means all defaults.
vardel_encode_options encode_options(const vardel_encode_options *given) {
  vardel_encode_options o;
  vardel_encode_options_init(&o);
  if (given == nullptr) return o;
  VARDEL_TAKE(*given, o, quality);
  VARDEL_TAKE(*given, o, keep);
  VARDEL_TAKE(*given, o, thumbnail);
  VARDEL_TAKE(*given, o, max_pixels);
  VARDEL_TAKE(*given, o, replace);
  VARDEL_TAKE(*given, o, strip);
  VARDEL_TAKE(*given, o, depth);
  return o;
}

#undef VARDEL_TAKE

// 'replace' holds no flag the library does not know (the memory forms
// ignore it).
bool known_replace(int replace) {
  // The cast makes a negative value a pattern with high bits set, so -1 is refused as unknown
  // flags, while 0 passes.
  return (static_cast<unsigned>(replace) & ~(VARDEL_REPLACE_FILE | VARDEL_REPLACE_HEIF | VARDEL_WRITE_SPECIAL)) == 0;
}

// The job of 'o', or false for options out of range.  The format
// VARDEL_FORMAT_AUTO is taken from 'out_path'; the caller refuses it when
// there is none.
bool convert_job(const vardel_convert_options &o, ConvertJob *job) {
  // Unlike quality and png_level, these fields are refused when out of range, not clamped.
  // VARDEL_FORMAT_AUTO passes, so success does not yet mean that a format has been chosen.
  if (o.format < VARDEL_FORMAT_AUTO || o.format > VARDEL_FORMAT_RAW ||
      (o.depth != 0 && o.depth != 8) || o.index < 0 || (o.aux != 0 && o.aux != 1))
    return false;
  switch (o.format) {
    case VARDEL_FORMAT_JPEG:
      job->format = Format::jpeg;
      break;
    case VARDEL_FORMAT_PNG:
      job->format = Format::png;
      break;
    case VARDEL_FORMAT_BMP:
      job->format = Format::bmp;
      break;
    case VARDEL_FORMAT_RAW:
      job->format = Format::raw;
      break;
    // Only VARDEL_FORMAT_AUTO gets here after the range check. job->format is left as it was, and
    // the caller has to set it or refuse before running the job.
    default:
      break;
  }
  job->writers = &kPhotoWriters;
  job->padded = PaddedPicture::crop;
  job->jpeg_quality = clamp_quality(o.quality, kJpegDefaultQuality);
  // Level 0 or below selects the default, so 0 cannot ask for an uncompressed PNG; 1 to 9 are kept
  // and 12 becomes 9.
  job->png_level = o.png_level < 1 ? kPngDefaultLevel : o.png_level > 9 ? 9 : o.png_level;
  // Unknown keep bits are dropped quietly, whereas the path forms refuse unknown replace bits
  // through known_replace.
  job->keep = o.keep & VARDEL_KEEP_ALL;
  job->strip_location = (o.strip & VARDEL_STRIP_LOCATION) != 0;
  // Depth 0, the default, leaves sixteen on; only an explicit 8 turns it off.
  job->sixteen = o.depth != 8;
  job->index = o.index;
  job->aux = o.aux == 1;
  job->hdr = o.hdr != 0;
  // One replace word feeds three separate switches: the first goes to the job itself, the other
  // two to its output rules.
  job->replace = (o.replace & VARDEL_REPLACE_FILE) != 0;
  job->rules.replace_heif = (o.replace & VARDEL_REPLACE_HEIF) != 0;
  job->rules.write_special = (o.replace & VARDEL_WRITE_SPECIAL) != 0;
  return true;
}

// The job's run and the slot's clearing, which comes last, after every
// guard of the job has released its object.
int run_photo(const ConvertJob &job) {
  // A failed run returns before the clearing, so the message it left in the thread's slot stays
  // for the caller to read.
  if (!run_convert(job, kThreadMessages)) return 0;
  thread_clear_error();
  return 1;
}

int run_photo(const EncodeJob &job) {
  if (!encode_image_file(job, kThreadMessages)) return 0;
  thread_clear_error();
  return 1;
}

// vardel_convert, and with 'fd' 0 or more vardel_convert_fd ('heic_path'
// then the name its messages give the input).
int convert_export(const char *heic_path, const char *out_path,
                   const vardel_convert_options *given, int fd = -1,
                   const char *kInvalid = "Invalid arguments to vardel_convert") {
  if (heic_path == nullptr || out_path == nullptr) return thread_fail(kInvalid);
  // Null options are allowed here: they give the defaults, whose format is AUTO, so the output
  // name then decides.
  const vardel_convert_options o = convert_options(given);
  ConvertJob job;
  if (!convert_job(o, &job) || !known_replace(o.replace)) return thread_fail(kInvalid);
  // Runs only for AUTO, so a named format wins over the extension. "out/IMG.JPG" gives JPEG.
  // "out/.jpg" is refused because the dot starts the file name, and "photos.v2/out" because its
  // last dot lies in a folder's name.
  if (o.format == VARDEL_FORMAT_AUTO && !photo_format_for_path(out_path, &job.format))
    return thread_failf(
        "Unknown output format for '%s' (use .jpg, .jpeg, .png or .bmp, or name the format)",
        out_path);
  job.in.path = heic_path;
  job.in.fd = fd;
  job.out.path = out_path;
  job.wording = &kPhotoWording;
  return run_photo(job);
}

int convert_fd_export(int fd, const char *name, const char *out_path,
                      const vardel_convert_options *given) {
  constexpr const char *kInvalid = "Invalid arguments to vardel_convert_fd";
  // A negative descriptor must stop here, because convert_export takes fd -1 as "no descriptor"
  // and would treat the name as a path to convert.
  if (fd < 0) return thread_fail(kInvalid);
  // The text needs at most 22 bytes: 11 for "descriptor ", 10 for the digits of 2147483647 and the
  // terminator. The buffer lives in this frame because 'name' points into it until convert_export
  // returns.
  char unnamed[32];
  if (name == nullptr) {
    snprintf(unnamed, sizeof unnamed, "descriptor %d", fd);
    name = unnamed;
  }
  return convert_export(name, out_path, given, fd, kInvalid);
}

// The checks both memory forms make before anything is read: null only
// with nothing to read, a callback, and an input within the limit.
int memory_refusal(const char *export_name, const void *data, size_t size, vardel_write_fn write) {
  // Despite the name, the result is 1 when the input is acceptable and 0 when it is refused. Null
  // data with size 0 passes; the callers refuse empty input later with a message of their own.
  if ((data == nullptr && size != 0) || write == nullptr)
    return thread_failf("Invalid arguments to %s", export_name);
  // The limit itself is allowed: 536870912 bytes pass, one more is refused.
  if (size > kMaxMemoryInput)
    return thread_failf("Input of %zu bytes exceeds the limit of %zu bytes", size, kMaxMemoryInput);
  return 1;
}

int convert_memory_export(const void *data, size_t size, vardel_write_fn write, void *user,
                          const vardel_convert_options *given) {
  if (!memory_refusal("vardel_convert_memory", data, size, write)) return 0;
  // Null options would mean format AUTO, which needs a file name, so they are refused here
  // although vardel_convert accepts them.
  if (given == nullptr)
    return thread_fail("vardel_convert_memory needs options that name the output format");
  const vardel_convert_options o = convert_options(given);
  ConvertJob job;
  // known_replace is not called, since this form writes through the callback and replaces no file.
  if (!convert_job(o, &job)) return thread_fail("Invalid arguments to vardel_convert_memory");
  if (o.format == VARDEL_FORMAT_AUTO)
    return thread_fail(
        "vardel_convert_memory needs the output format named (JPEG, PNG, BMP or raw): there is no "
        "file name to take it from");
  if (o.aux != 0)
    return thread_fail(
        "vardel_convert_memory writes one output: the auxiliary planes (aux) need an output path");
  // Tested after the options, so a call with both bad options and no data hears about the options.
  if (size == 0) return thread_fail("Failed to read HEIC data: the input is empty");
  // The job holds the caller's pointer, not a copy, so the bytes must stay valid and unchanged
  // until the call returns.
  job.in.data = static_cast<const uint8_t *>(data);
  job.in.size = size;
  job.out.write = write;
  job.out.user = user;
  job.wording = &kPhotoMemoryWording;
  return run_photo(job);
}

// 1 for a depth the encoder has a form for, else 0 with the message.
int depth_taken(const char *export_name, int depth) {
  // The encoder's set is wider than that of conversion, where convert_job accepts only 0 and 8.
  if (depth == 0 || depth == 8 || depth == 10 || depth == 12) return 1;
  return thread_failf("Invalid arguments to %s: depth %d is not 0, 8, 10 or 12", export_name,
                      depth);
}

// Resolves the options again from the caller's struct and copies depth unchecked, so depth_taken
// has to pass first, as both callers make sure.
EncodeJob encode_job(const vardel_encode_options *given) {
  const vardel_encode_options o = encode_options(given);
  EncodeJob job;
  job.photo_pixels = true;
  job.depth = o.depth;
  job.quality = clamp_quality(o.quality, kHeifDefaultQuality);
  job.carry = Carry::photo_blocks;
  job.keep = o.keep & VARDEL_KEEP_ALL;
  job.strip_location = (o.strip & VARDEL_STRIP_LOCATION) != 0;
  job.thumbnail = o.thumbnail != 0;
  job.max_pixels = o.max_pixels;
  job.replace = (o.replace & VARDEL_REPLACE_FILE) != 0;
  job.rules.replace_heif = true;  // a HEIF output replaces HEIF files by its nature
  job.rules.write_special = (o.replace & VARDEL_WRITE_SPECIAL) != 0;
  return job;
}

int encode_export(const char *in_path, const char *out_path, const vardel_encode_options *given) {
  if (in_path == nullptr || out_path == nullptr)
    return thread_fail("Invalid arguments to vardel_encode");
  const vardel_encode_options o = encode_options(given);
  // Options are resolved here just for the checks; nothing has touched the input or the output yet
  // when a bad flag or depth is refused.
  if (!known_replace(o.replace)) return thread_fail("Invalid arguments to vardel_encode");
  if (!depth_taken("vardel_encode", o.depth)) return 0;
  // stb_image would block on a named pipe and read a directory as garbage.
  if (is_existing_non_regular(in_path))
    return thread_failf("Failed loading source image '%s': %s", in_path, kNotRegularReason);
  EncodeJob job = encode_job(given);
  job.in.path = in_path;
  job.out.path = out_path;
  return run_photo(job);
}

int encode_memory_export(const void *data, size_t size, vardel_write_fn write, void *user,
                         const vardel_encode_options *given) {
  if (!memory_refusal("vardel_encode_memory", data, size, write)) return 0;
  // Only depth is checked. A bad replace value does not fail the call, because no output file
  // exists to replace.
  if (!depth_taken("vardel_encode_memory", encode_options(given).depth)) return 0;
  if (size == 0) return thread_fail("Failed loading source image: the input is empty");
  EncodeJob job = encode_job(given);
  job.in.data = static_cast<const uint8_t *>(data);
  job.in.size = size;
  job.out.write = write;
  job.out.user = user;
  return run_photo(job);
}

// The struct sizes of the headers whose programs call the unsized inits:
// the fields up to 'strip'.
constexpr size_t kFirstConvertOptionsSize = 32;
constexpr size_t kFirstEncodeOptionsSize = 40;
// Programs built with those headers own structs of exactly these sizes. Inserting or widening a
// field before 'strip' would move its end and stop the build here, before an unsized init could
// write past a caller's struct.
static_assert(offsetof(vardel_convert_options, strip) + sizeof(unsigned) == kFirstConvertOptionsSize &&
                  offsetof(vardel_encode_options, strip) + sizeof(unsigned) ==
                      kFirstEncodeOptionsSize,
              "the unsized inits fill what the headers before the sized ones declared");

// The defaults 'o' into the caller's struct of 'size' bytes: the fields it
// has (a newer header's struct is larger: its later fields get zeros), its
// struct_size saying how many were filled.
template <typename Options>
void fill_defaults(Options *options, Options o, size_t size) {
  // Takes the smaller of the two sizes. A 32-byte convert struct gets 32 bytes and struct_size 32,
  // so convert_options later leaves its missing fields at their defaults. A struct 8 bytes longer
  // than the library's gets the whole of 'o' and 8 zero bytes.
  const size_t n = size < sizeof o ? size : sizeof o;
  // Must precede the memcpy, because struct_size is among the bytes copied.
  o.struct_size = n;
  memcpy(options, &o, n);
  if (size > n) memset(reinterpret_cast<char *>(options) + n, 0, size - n);
}


}  // namespace

extern "C" {

void vardel_convert_options_init_size(vardel_convert_options *options, size_t size) {
  // A size too small for struct_size itself returns silently with the caller's memory untouched; a
  // partly written struct_size would mislead the later reads.
  if (options == nullptr || size < sizeof options->struct_size) return;
  // The empty braces zero the fields not assigned below, such as strip, index and aux.
  vardel_convert_options o{};
  o.struct_size = sizeof o;
  o.format = VARDEL_FORMAT_AUTO;
  o.quality = kJpegDefaultQuality;
  o.keep = VARDEL_KEEP_ALL;
  o.depth = 0;
  o.replace = 1;
  o.hdr = 1;
  o.png_level = kPngDefaultLevel;
  fill_defaults(options, o, size);
}

// The parentheses around the name keep a function-like macro of the same name from expanding in
// this definition. The fixed size makes the call write no more than the first 32 bytes.
void(vardel_convert_options_init)(vardel_convert_options *options) {
  vardel_convert_options_init_size(options, kFirstConvertOptionsSize);
}

int vardel_convert(const char *heic_path, const char *out_path,
                   const vardel_convert_options *options) {
  // Cleared before the guard and the argument checks, so even a refused call does not leave an
  // earlier call's warning for vardel_thread_warning to return.
  thread_clear_warning();
  return guard_export(kThreadMessages, "vardel_convert", 0,
                      [&] { return convert_export(heic_path, out_path, options); });
}

int vardel_convert_fd(int fd, const char *name, const char *out_path,
                      const vardel_convert_options *options) {
  thread_clear_warning();
  return guard_export(kThreadMessages, "vardel_convert_fd", 0,
                      [&] { return convert_fd_export(fd, name, out_path, options); });
}

size_t vardel_exif_all(const char *in_path, char *out, size_t out_size) {
  thread_clear_warning();
  // The lambda states its return type because its returns mix a plain 0 with sizes, which would
  // not deduce to one type.
  return guard_export(kThreadMessages, "vardel_exif_all", size_t{0}, [&]() -> size_t {
    // A null 'out' is accepted only with out_size 0, so no later step is given a null buffer with
    // a claimed length.
    if (in_path == nullptr || in_path[0] == '\0' || (out == nullptr && out_size != 0))
      return thread_fail("Invalid arguments to vardel_exif_all");
    std::string report;
    if (!full_exif_report(in_path, &report)) return 0;
    return copy_report(report, out, out_size);
  });
}

size_t vardel_info_all(const char *in_path, char *out, size_t out_size) {
  thread_clear_warning();
  return guard_export(kThreadMessages, "vardel_info_all", size_t{0}, [&]() -> size_t {
    if (in_path == nullptr || in_path[0] == '\0')
      return thread_fail("Invalid null file path for vardel_info_all");
    if (out == nullptr && out_size != 0) return thread_fail("Invalid arguments to vardel_info_all");
    std::string report;
    if (!full_info_report(in_path, &report)) return 0;
    return copy_report(report, out, out_size);
  });
}

size_t vardel_info_all_memory(const void *data, size_t size, char *out, size_t out_size) {
  thread_clear_warning();
  return guard_export(kThreadMessages, "vardel_info_all_memory", size_t{0}, [&]() -> size_t {
    if ((data == nullptr && size != 0) || (out == nullptr && out_size != 0))
      return thread_fail("Invalid arguments to vardel_info_all_memory");
    if (size > kMaxMemoryInput)
      return thread_failf("Input of %zu bytes exceeds the limit of %zu bytes", size,
                          kMaxMemoryInput);
    if (size == 0) return thread_fail("Failed reading HEIC data for info: the input is empty");
    std::string report;
    if (!full_info_report_memory(static_cast<const uint8_t *>(data), size, &report)) return 0;
    return copy_report(report, out, out_size);
  });
}

size_t vardel_metadata_memory(const void *data, size_t size, int index, unsigned block, void *out,
                              size_t out_size) {
  thread_clear_warning();
  return guard_export(kThreadMessages, "vardel_metadata_memory", size_t{0}, [&]() -> size_t {
    // Exactly one block must be named: EXIF and XMP together are refused, since the result is a
    // single run of bytes.
    if ((data == nullptr && size != 0) || (out == nullptr && out_size != 0) || index < 0 ||
        (block != VARDEL_KEEP_EXIF && block != VARDEL_KEEP_XMP && block != VARDEL_KEEP_ICC))
      return thread_fail("Invalid arguments to vardel_metadata_memory");
    if (size > kMaxMemoryInput)
      return thread_failf("Input of %zu bytes exceeds the limit of %zu bytes", size,
                          kMaxMemoryInput);
    if (size == 0) return thread_fail("Failed to read HEIC data: the input is empty");
    ConvertJob job;
    job.in.data = static_cast<const uint8_t *>(data);
    job.in.size = size;
    job.index = index;
    job.keep = block;
    job.wording = &kPhotoMemoryWording;
    std::vector<uint8_t> found;
    {
      // The inner scope ends the life of 'meta' before the error slot is cleared; the wanted block
      // is moved into 'found', so it outlives the scope without a copy.
      Metadata meta;
      if (!run_metadata(job, kThreadMessages, &meta)) return 0;
      found = std::move(block == VARDEL_KEEP_EXIF  ? meta.exif
                        : block == VARDEL_KEEP_XMP ? meta.xmp
                                                   : meta.icc);
    }
    // All or nothing: a 1200-byte block with out_size 1000 writes nothing and still returns 1200,
    // so the caller must compare the result with out_size. Null with 0 thus asks for the size. The
    // empty test keeps memcpy from getting a null 'out' when both sizes are 0.
    if (out_size >= found.size() && !found.empty()) memcpy(out, found.data(), found.size());
    thread_clear_error();  // after the file's handles and context are released
    // An empty block returns 0 just as a failure does, but only after the error slot has been
    // cleared, so vardel_thread_error can tell them apart.
    return found.size();
  });
}

void vardel_encode_options_init_size(vardel_encode_options *options, size_t size) {
  if (options == nullptr || size < sizeof options->struct_size) return;
  // Zeroes 'strip', which has no assignment below, so location data is not stripped unless the
  // caller asks.
  vardel_encode_options o{};
  o.struct_size = sizeof o;
  o.quality = kHeifDefaultQuality;
  o.keep = VARDEL_KEEP_ALL;
  o.thumbnail = 1;
  o.max_pixels = 0;
  o.replace = 1;
  o.depth = 0;
  fill_defaults(options, o, size);
}

void(vardel_encode_options_init)(vardel_encode_options *options) {
  vardel_encode_options_init_size(options, kFirstEncodeOptionsSize);
}

int vardel_encode(const char *in_path, const char *out_path, const vardel_encode_options *options) {
  thread_clear_warning();
  return guard_export(kThreadMessages, "vardel_encode", 0,
                      [&] { return encode_export(in_path, out_path, options); });
}

int vardel_convert_memory(const void *data, size_t size, vardel_write_fn write, void *user,
                          const vardel_convert_options *options) {
  thread_clear_warning();
  return guard_export(kThreadMessages, "vardel_convert_memory", 0,
                      [&] { return convert_memory_export(data, size, write, user, options); });
}

int vardel_encode_memory(const void *data, size_t size, vardel_write_fn write, void *user,
                         const vardel_encode_options *options) {
  thread_clear_warning();
  return guard_export(kThreadMessages, "vardel_encode_memory", 0,
                      [&] { return encode_memory_export(data, size, write, user, options); });
}

// The photo exports report through kThreadMessages, so their errors are read here and not through
// vardel_last_error.
const char *vardel_thread_error(void) { return thread_error(); }

const char *vardel_thread_warning(void) { return thread_warning(); }

}  // extern "C"
