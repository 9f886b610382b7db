// SPDX-License-Identifier: MIT
// rows.h: a failure row (one export call, the faults armed for it, what it
// must answer) and the walk that checks a table of them; the input files
// that the rows share.
#ifndef VARDEL_TESTS_FAULT_ROWS_H
#define VARDEL_TESTS_FAULT_ROWS_H

#include <functional>
#include <string>
#include <vector>

#include "fault.h"

namespace rows {

struct Fault {
  fault::Call call;
  int nth = 1;
  fault::Mode mode = fault::Mode::error;
};

// What may be at the output path after the call.
enum class Output { none, written, any };

struct Outcome {
  long value = 0;      // the export's result; 1 or 0 for a report's pointer
  std::string report;  // the report's text when the pointer was not null
  // The photo family answers in the calling thread's slot: its text, read
  // right after the call, is then the row's message, and the process-wide
  // slot must still hold its stale text.
  bool thread_slot = false;
  std::string thread_message;
};

struct Row {
  std::string name;
  std::vector<Fault> faults;
  std::string out_name;  // the output file inside a fresh directory
  std::function<Outcome(const std::string &out)> run;
  long result;
  std::string message;  // the whole error slot after the call
  Output output = Output::none;
  std::string report = {};  // checked when not empty
  // Further checks on the output, made after the faults are disarmed.
  std::function<void(const std::string &out)> check = {};
};

// Runs each row with both error slots holding kStale beforehand and checks
// its result, message (in the slot its call answers in; the other slot must
// keep kStale), report and output, that every armed fault fired, and that
// every object obtained during the call was released.
void walk(const std::vector<Row> &table);
constexpr const char *kStale = "stale message from an earlier call";

// How often one clean run of 'run' (nothing armed) makes 'call': the ordinal
// of a late call, such as the fopen of an output file, whatever comes before.
int clean_calls(fault::Call call, const std::function<void()> &run);

// Wraps an export that answers with a report pointer.
Outcome report(const char *text);

// Wraps a call of the photo family: its result and the thread's message.
Outcome photo(int value);

// Input files, made on first use and kept until the program ends.
const std::string &heic_plain();     // 64 x 48 RGB, no thumbnail, no Exif
const std::string &heic_thumb();     // 64 x 48 with an embedded 32 x 24 thumbnail
const std::string &heic_big();       // 400 x 300, no thumbnail: reduced on the way out
const std::string &heic_exif();      // 64 x 48 with one Exif block (Make "Fault")
const std::string &heic_exif_junk(); // 64 x 48 with an Exif block that holds no TIFF header
const std::string &png_rgb();        // 200 x 170 RGB: gets a HEIF thumbnail
const std::string &png_grey();       // 24 x 16 grey: converted to RGB
const std::string &jpeg_exif();      // 24 x 16 JPEG with an EXIF APP1 segment
const std::string &text_file();      // not an image at all
const std::string &missing();        // a path in an existing directory, no file
const std::string &heic_dir();       // a directory holding two HEIC files and a text file
// 64 x 48 with an Exif block (Make "Fault"), an XMP packet and a raw
// ICC profile (kPhotoIccSize bytes)
const std::string &heic_photo();
// 24 x 16 JPEG with EXIF (Make "Fault"), XMP and an ICC profile of
// kPhotoIccSize bytes in one APP2 chunk
const std::string &jpeg_photo();
constexpr size_t kPhotoIccSize = 300;

// Number of Exif blocks and of thumbnails of the primary image of a HEIF
// file; -1 if it cannot be read.
int exif_blocks(const std::string &heif_path);
int thumbnails(const std::string &heif_path);

// What a file carries: for HEIF the primary's Exif and XMP blocks and the
// size of its raw colour profile; for a JPEG or PNG whether each block is
// there (1 or 0) and the profile's size.  All -1 when it cannot be read.
struct Carried {
  int exif = -1, xmp = -1;
  long icc = -1;
};
Carried heif_carried(const std::string &heif_path);
Carried photo_carried(const std::string &jpeg_or_png_path);

}  // namespace rows

#endif  // VARDEL_TESTS_FAULT_ROWS_H
