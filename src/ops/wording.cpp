// SPDX-License-Identifier: MIT
// wording.cpp: the messages of every export that reads a HEIC file.
#include "ops/wording.h"

#include <string>

#include "base/files.h"
#include "io/output_file.h"

namespace {

// Turns the failure of a read, decode or write into the sentence an export's caller sees, and
// records it. A Wording table holds one Text per failure, filled by position in the order of
// Wording's fields. word_read_failure picks the Text for an open status and hands it to word,
// which gives failf the arguments that the Text's kind calls for. The formats reach failf as
// variables, so a text's conversions and its kind must change together.
constexpr Text kNoContext = {"Failed to allocate heif context", Text::none};
constexpr Text kNoContextShort = {"Failed allocating heif context", Text::none};
constexpr Text kReadFile = {"Failed to read HEIC file '%s': %s", Text::path_reason};
constexpr Text kNoPrimary = {"Failed to get primary image handle: %s", Text::reason};
constexpr Text kNoPrimaryShort = {"Failed getting primary image handle", Text::none};
constexpr Text kDecode = {"Failed to decode HEIC image: %s", Text::reason};
constexpr Text kNoPlane = {"Failed to retrieve decoded image plane", Text::none};
constexpr Text kNoPixels = {"Out of memory allocating pixel buffer", Text::none};
constexpr Text kThumbnailWrite = {"Failed writing thumbnail image output file %s", Text::quoted};
constexpr Text kThumbnailDecode = {"Failed decoding thumbnail image", Text::none};
// Fills the four fields from decode_failed on in the report tables; word_read_failure reads only
// the three before them.
constexpr Text kUnused = {"", Text::none};

}  // namespace

// The output path goes through quoted_output, which shortens a long path so that the reason after
// it still fits in the message.
const Wording kRasterWording = {kNoContext,
                                kReadFile,
                                kNoPrimary,
                                kDecode,
                                kNoPlane,
                                kNoPixels,
                                {"Failed writing %s output file %s", Text::name_quoted}};
// Coarser than the other conversions: a missing plane reads as a decode failure, and rows that
// could not be copied read as a write failure.
const Wording kThumbnailWording = {
    kNoContextShort,  {"Failed reading HEIC file for thumbnail", Text::none},
    kNoPrimaryShort,  kThumbnailDecode,
    kThumbnailDecode, kThumbnailWrite,
    kThumbnailWrite};
const Wording kPhotoWording = {kNoContext,
                               kReadFile,
                               kNoPrimary,
                               kDecode,
                               kNoPlane,
                               kNoPixels,
                               {"Failed writing %s output file '%s': %s", Text::name_path_reason}};
// There is no path to name here, so no text may be of a kind that prints one.
const Wording kPhotoMemoryWording = {
    kNoContext, {"Failed to read HEIC data: %s", Text::reason},     kNoPrimary, kDecode, kNoPlane,
    kNoPixels,  {"Failed writing %s output: %s", Text::name_reason}};
const Wording kInfoWording = {
    kNoContextShort, {"Failed reading HEIC file for info: %s", Text::reason},
    kNoPrimaryShort, kUnused,
    kUnused,         kUnused,
    kUnused};
const Wording kExifWording = {kNoContextShort, {"Failed reading HEIC file for EXIF", Text::none},
                              kNoPrimaryShort, kUnused,
                              kUnused,         kUnused,
                              kUnused};

// The memory reports pass a null path to word_read_failure, so these texts take a reason or
// nothing.
const Wording kInfoMemoryWording = {
    kNoContextShort, {"Failed reading HEIC data for info: %s", Text::reason},
    kNoPrimaryShort, kUnused,
    kUnused,         kUnused,
    kUnused};
const Wording kExifMemoryWording = {
    kNoContextShort, {"Failed reading HEIC data for EXIF: %s", Text::reason},
    kNoPrimaryShort, kUnused,
    kUnused,         kUnused,
    kUnused};

int word(const Messages &m, const Text &text, const char *path, Format format, const char *reason) {
  // Only for kinds that print the reason directly; the quoted kinds below pass the raw pointer,
  // because null tells quoted_output to leave out the ": REASON" part.
  const char *given = reason != nullptr ? reason : "unknown";
  switch (text.args) {
    case Text::none:
      return m.fail(text.format);
    case Text::reason:
      return m.failf(text.format, given);
    case Text::path_reason:
      return m.failf(text.format, path, given);
    case Text::name_quoted:
      // The temporary string lives until failf has returned, so its c_str() is valid while the
      // message is formatted.
      return m.failf(text.format, format_name(format), quoted_output(path, reason).c_str());
    case Text::name_path_reason:
      return m.failf(text.format, format_name(format), path, given);
    case Text::name_reason:
      return m.failf(text.format, format_name(format), given);
    case Text::quoted:
      return m.failf(text.format, quoted_output(path, reason).c_str());
  }
  return 0;
}

// Format::png is a mere filler, since none of the first three texts prints a format name. 'reason'
// is read only for read_failed and no_primary; for the other statuses a caller may pass an error
// that was never filled in.
int word_read_failure(const Messages &m, const Wording &w, ReadStatus status, const char *path,
                      const heif_error &reason) {
  switch (status) {
    case ReadStatus::ok:
      return 1;
    case ReadStatus::no_context:
      return word(m, w.no_context, path, Format::png, nullptr);
    case ReadStatus::not_regular:
      // Whether the reason shows depends on the table: kReadFile prints path and reason, while
      // kExifWording drops both.
      return word(m, w.unreadable, path, Format::png, kNotRegularReason);
    case ReadStatus::read_failed:
      return word(m, w.unreadable, path, Format::png, Reason(reason).c_str());
    case ReadStatus::no_primary:
      return word(m, w.no_primary, path, Format::png, Reason(reason).c_str());
  }
  return 0;
}
