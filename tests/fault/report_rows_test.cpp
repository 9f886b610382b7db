// SPDX-License-Identifier: MIT
// report_rows_test.cpp: every failure of the info and EXIF reports, and the
// EXIF block that cannot be fetched, which is no failure at all.
#include <gtest/gtest.h>

#include <cstdio>

#include "rows.h"
#include "vardel.h"
#include "ops/report.h"

namespace {

using fault::Call;
using fault::Mode;
using rows::Output;

// Builds tables of rows for vardel_info, vardel_exif and vardel_exif_all and hands them to
// rows::walk, which arms each row's faults, makes the call and compares the answer. The first two
// exports answer with a pointer and use the process-wide error slot; the third fills a caller's
// buffer and uses the thread's slot, so it has a wrapper of its own. For the first two, the
// wrapper plants kEarlier in the export's global buffer just before the call, and the failing rows
// then check that this text is still there.
constexpr const char *kEarlier = "an earlier report";
// Expected as the whole report, with result 1 and an empty message, by the three rows where the
// short report finds no usable EXIF block.
constexpr const char *kNoExif = "{\"ExifPresent\":false}";

// Runs a report with an earlier report in its buffer, so that a failure can
// be seen to leave it alone.
std::function<rows::Outcome(const std::string &)> report(const char *(*call)(const char *), char *buffer,
                                                          size_t size, const std::string &in) {
  // The closure ignores the output path that walk passes in. It captures by value, so it holds its
  // own copy of the input path and does not depend on the argument still existing when the row
  // runs.
  return [=](const std::string &) {
    // Planted inside the closure, at run time: a successful row before this one leaves its own
    // report in the same buffer, and text planted while the table was being built would be
    // overwritten by then.
    snprintf(buffer, size, "%s", kEarlier);
    return rows::report(call(in.c_str()));
  };
}

// sizeof has to be applied here, where the buffer is still an array; inside report() it is a plain
// pointer, and sizeof would give the pointer's size.
auto info(const std::string &in) { return report(vardel_info, g_info_json, sizeof g_info_json, in); }
auto exif(const std::string &in) { return report(vardel_exif, g_exif_json, sizeof g_exif_json, in); }

// Has the signature of Row::check, hence the path it does not use. walk calls it after the export
// has returned and the faults are disarmed.
void info_kept(const std::string &) { EXPECT_STREQ(g_info_json, kEarlier); }
void exif_kept(const std::string &) { EXPECT_STREQ(g_exif_json, kEarlier); }

// The name "unused" still matters: these rows expect Output::none, so walk also checks that no
// file of that name has appeared.
TEST(ReportRows, InfoFailures) {
  const std::string in = rows::heic_plain();
  // Shared start of the messages for a refused read. The reason follows it: "injected fault" from
  // the armed error, "unknown" when the error carries no text, or the library's own words for a
  // file that does not exist.
  const std::string read = "Failed reading HEIC file for info: ";
  rows::walk({
      {"success", {}, "unused", info(in), 1, "", Output::none,
       "{\"width\":64,\"height\":48,\"bit_depth\":8,\"has_alpha\":false,\"has_thumbnail\":false,"
       "\"color_space\":\"YCbCr\",\"exif\":false,\"image_count\":1}"},
      {"no context", {{Call::context_alloc}}, "unused", info(in), 0, "Failed allocating heif context",
       Output::none, {}, info_kept},
      {"read refused", {{Call::read_from_file}}, "unused", info(in), 0, read + "injected fault", Output::none,
       {}, info_kept},
      {"read refused without a reason", {{Call::read_from_file, 1, Mode::unnamed}}, "unused", info(in), 0,
       read + "unknown", Output::none, {}, info_kept},
      {"missing file", {}, "unused", info(rows::missing()), 0,
       read + "Input file does not exist: Unspecified: Error opening file: No such file or directory (2)",
       Output::none, {}, info_kept},
      {"no handle", {{Call::primary_handle}}, "unused", info(in), 0, "Failed getting primary image handle",
       Output::none, {}, info_kept},
      {"code 0 but no handle", {{Call::primary_handle, 1, Mode::silent}}, "unused", info(in), 0,
       "Failed getting primary image handle", Output::none, {}, info_kept},
      {"read throws", {{Call::read_from_file, 1, Mode::bad_alloc}}, "unused", info(in), 0,
       "Out of memory in vardel_info", Output::none, {}, info_kept},
  });
}

// A metadata fetch that returns an error counts as no EXIF and answers 1, while one that throws
// answers 0 and leaves the buffer alone. In the successful row only Make is in the input, so the
// other text fields come out empty and the numbers as zero.
TEST(ReportRows, ExifFailures) {
  const std::string in = rows::heic_exif();
  rows::walk({
      {"success", {}, "unused", exif(in), 1, "", Output::none,
       "{\"Make\":\"Fault\",\"Model\":\"\",\"Orientation\":0,\"Software\":\"\",\"DateTime\":\"\","
       "\"ExposureTime\":\"\",\"FNumber\":0.00,\"ISOSpeedRatings\":0,\"FocalLength\":0.0,"
       "\"ExifPresent\":true}"},
      {"no context", {{Call::context_alloc}}, "unused", exif(in), 0, "Failed allocating heif context",
       Output::none, {}, exif_kept},
      {"read refused", {{Call::read_from_file}}, "unused", exif(in), 0, "Failed reading HEIC file for EXIF",
       Output::none, {}, exif_kept},
      {"missing file", {}, "unused", exif(rows::missing()), 0, "Failed reading HEIC file for EXIF",
       Output::none, {}, exif_kept},
      {"no handle", {{Call::primary_handle}}, "unused", exif(in), 0, "Failed getting primary image handle",
       Output::none, {}, exif_kept},
      {"code 0 but no handle", {{Call::primary_handle, 1, Mode::silent}}, "unused", exif(in), 0,
       "Failed getting primary image handle", Output::none, {}, exif_kept},
      {"no metadata buffer", {{Call::malloc}}, "unused", exif(in), 0, "Out of memory allocating metadata buffer",
       Output::none, {}, exif_kept},
      {"block fetch refused: no EXIF", {{Call::get_metadata}}, "unused", exif(in), 1, "", Output::none,
       kNoExif},
      {"no block at all: no EXIF", {}, "unused", exif(rows::heic_plain()), 1, "", Output::none, kNoExif},
      {"a block without a TIFF header: no EXIF", {}, "unused", exif(rows::heic_exif_junk()), 1, "",
       Output::none, kNoExif},
      {"metadata fetch throws", {{Call::get_metadata, 1, Mode::bad_alloc}}, "unused", exif(in), 0,
       "Out of memory in vardel_exif", Output::none, {}, exif_kept},
  });
}

// The full report answers in the thread's slot, into the caller's buffer.
auto exif_all(const std::string &in) {
  return [=](const std::string &) {
    // Starts as an empty string and lives only for this call, so the text has to be copied into
    // the outcome before the closure returns.
    char out[4096] = "";
    // The export answers with a size, where 0 means failure; the next line reduces it to the 1 or
    // 0 that the rows compare.
    const size_t n = vardel_exif_all(in.c_str(), out, sizeof out);
    // photo() also copies the thread's message, so it comes directly after the export, before
    // another call can change that slot.
    rows::Outcome outcome = rows::photo(n != 0 ? 1 : 0);
    // After a failure the report stays empty. The failing rows leave their expected report empty
    // too, and walk then skips the comparison.
    if (n != 0) outcome.report = out;
    return outcome;
  };
}

// An EXIF block that cannot be fetched gives "{}" with result 1, since this report lists only the
// fields it found. Rows that stop after the message take the defaults of Row: no output file, no
// report and no further check.
TEST(ReportRows, FullExifFailures) {
  const std::string in = rows::heic_exif();
  const char *read = "Failed reading HEIC file for EXIF";
  rows::walk({
      {"success", {}, "unused", exif_all(in), 1, "", Output::none, "{\"Make\":\"Fault\"}"},
      {"no context", {{Call::context_alloc}}, "unused", exif_all(in), 0,
       "Failed allocating heif context"},
      {"read refused", {{Call::read_from_file}}, "unused", exif_all(in), 0, read},
      {"missing file", {}, "unused", exif_all(rows::missing()), 0, read},
      {"no handle", {{Call::primary_handle}}, "unused", exif_all(in), 0,
       "Failed getting primary image handle"},
      // A block libheif will not hand over is no EXIF, as in the short report.
      {"block fetch refused: no EXIF", {{Call::get_metadata}}, "unused", exif_all(in), 1, "",
       Output::none, "{}"},
      {"metadata fetch throws", {{Call::get_metadata, 1, Mode::bad_alloc}}, "unused", exif_all(in),
       0, "Out of memory in vardel_exif_all"},
      {"no room for the file's head", {{Call::read_from_file, 1, Mode::bad_alloc}}, "unused",
       exif_all(in), 0, "Out of memory in vardel_exif_all"},
  });
}

}  // namespace
