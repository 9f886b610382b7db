// SPDX-License-Identifier: MIT
// report_test.cpp: vardel_info and vardel_exif on HEIC files made here and on the corpus.
#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fifo_guard.h"
#include "fixtures.h"
#include "vardel.h"
#include <cstring>
#include "base/messages.h"
#include "ops/report.h"

namespace {

using fx::Bytes;

// Checks the path reports against files built here with known contents, then against a corpus
// whose facts are listed in tab-separated tables. For the built files info_json and exif_json
// spell out the whole expected text, so key order and number format are tested as well. The
// fixture keeps one temporary directory for its tests and reuses a file by name alone, so a name
// must stand for one recipe throughout the suite. Reports come back as pointers to fixed buffers,
// and failures go to the process-wide message, so a test copies whatever it needs before the next
// call.
const std::string kNoExif = "{\"ExifPresent\":false}";

// The colour space is not a parameter: every file compared through this function, the grey one
// included, must report YCbCr.
std::string info_json(int width, int height, int bit_depth, bool alpha, bool thumbnail, bool exif,
                      int image_count) {
  // Spells the JSON words, where the stream would by default print 1 or 0.
  auto b = [](bool v) { return v ? "true" : "false"; };
  std::ostringstream s;
  s << "{\"width\":" << width << ",\"height\":" << height << ",\"bit_depth\":" << bit_depth
    << ",\"has_alpha\":" << b(alpha) << ",\"has_thumbnail\":" << b(thumbnail)
    << ",\"color_space\":\"YCbCr\",\"exif\":" << b(exif) << ",\"image_count\":" << image_count
    << "}";
  return s.str();
}

// The EXIF report with Make and Orientation set, every other field at its
// default.
std::string exif_json(const std::string &make, int orientation) {
  // Make goes in without escaping, so it must hold no quote or backslash. The zeros show the
  // number formats: two decimals for FNumber, one for FocalLength.
  return "{\"Make\":\"" + make +
         "\",\"Model\":\"\",\"Orientation\":" + std::to_string(orientation) +
         ",\"Software\":\"\",\"DateTime\":\"\",\"ExposureTime\":\"\",\"FNumber\":0.00,"
         "\"ISOSpeedRatings\":0,\"FocalLength\":0.0,\"ExifPresent\":true}";
}

// A HEIF Exif item: the 4-byte header-offset field (0), then a TIFF
// structure whose IFD0 holds an inline Make of up to 3 characters and
// Orientation 6.
Bytes exif_item(bool big_endian, const std::string &make) {
  Bytes b;
  // The casts keep the low eight bits. Tag 274 is 0x0112, written as 01 12 in big-endian order and
  // as 12 01 in little-endian order.
  auto u16 = [&](int v) {
    b.push_back(uint8_t(big_endian ? v >> 8 : v));
    b.push_back(uint8_t(big_endian ? v : v >> 8));
  };
  // Orders the two halves and leaves the bytes within each to u16, so 8 becomes 00 00 00 08 or 08
  // 00 00 00.
  auto u32 = [&](uint32_t v) {
    u16(int(big_endian ? v >> 16 : v & 0xFFFF));
    u16(int(big_endian ? v & 0xFFFF : v >> 16));
  };
  // Writes the first 8 bytes of a 12-byte IFD entry. The caller must add exactly 4 bytes of value,
  // or whatever follows is misplaced.
  auto entry = [&](int tag, int type, uint32_t count) {
    u16(tag);
    u16(type);
    u32(count);
  };
  u32(0);                                   /* header-offset field */
  // Both bytes of either mark are equal, so it reads the same whichever order u16 uses.
  u16(big_endian ? 0x4D4D : 0x4949);        /* byte-order mark */
  u16(42);                                  /* 42 */
  u32(8);                                   /* IFD0 at 8 */
  u16(2);                                   /* IFD0: 2 entries */
  // The count includes the closing zero: 3 for "LE", 4 for "1st". A longer Make would need an
  // offset in the value field instead of the text.
  entry(271, 2, uint32_t(make.size() + 1)); /* Make, ASCII, inline: */
  // Pads with zeros to the full four bytes, which also terminates the text.
  for (size_t i = 0; i < 4; ++i) b.push_back(i < make.size() ? uint8_t(make[i]) : 0);
  entry(274, 3, 1); /* Orientation, SHORT, inline: */
  // A SHORT fills the first two bytes of the value field in either byte order; the zero after it
  // is padding.
  u16(6);           /*   6 */
  u16(0);
  u32(0); /* no IFD1 */
  return b;
}

// The files made here are small: x265 is slow.
fx::HeicRecipe small() {
  fx::HeicRecipe s;
  s.width = 32;
  s.height = 32;
  return s;
}

fx::HeicRecipe with_exif(std::vector<Bytes> blocks) {
  fx::HeicRecipe s = small();
  s.exif_blocks = std::move(blocks);
  return s;
}

// Each HEIC file is encoded once per suite.
class Reports : public testing::Test {
 protected:
  // The directory outlives the single tests, so a file encoded by one can serve another, as
  // little_endian.heic does for the cleanup test.
  static void SetUpTestSuite() { dir_ = new fx::TempDir(); }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string heic(const std::string &name, const fx::HeicRecipe &recipe) {
    const std::string path = *dir_ / name;
    // The recipe is not looked at when the file exists. EXPECT is used because ASSERT cannot
    // return from a function with a result; a failed write still fails the test.
    if (!fx::exists(path)) EXPECT_TRUE(fx::write_heic(path, recipe));
    return path;
  }
  static std::string plain() { return heic("plain.heic", small()); }
  static const fx::TempDir &dir() { return *dir_; }

 private:
  static fx::TempDir *dir_;
};
fx::TempDir *Reports::dir_ = nullptr;

TEST_F(Reports, ExifOfFilesMadeHere) {
  const Bytes garbage = {0, 0, 0, 0, 'n', 'o', ' ', 't', 'i', 'f', 'f', ' ', 'h', 'e', 'r', 'e'};
  // The two blocks of the last case differ in byte order and in Make, so the expected "1st" shows
  // that the report takes the first one.
  struct Case {
    const char *name;
    fx::HeicRecipe recipe;
    std::string json;
  } cases[] = {
      {"none", small(), kNoExif},
      {"four_bytes", with_exif({{0, 0, 0, 0}}), kNoExif},
      // 5 to 7 bytes reach the parser, which finds no 8-byte header.
      {"five_bytes", with_exif({{0x49, 0x49, 0x2A, 0, 8}}), kNoExif},
      {"seven_bytes", with_exif({{0, 0, 0, 0, 0x4D, 0x4D, 0}}), kNoExif},
      {"no_tiff", with_exif({garbage}), kNoExif},
      {"little_endian", with_exif({exif_item(false, "LE")}), exif_json("LE", 6)},
      {"big_endian", with_exif({exif_item(true, "BE")}), exif_json("BE", 6)},
      {"two_blocks", with_exif({exif_item(true, "1st"), exif_item(false, "2nd")}),
       exif_json("1st", 6)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = heic(std::string(c.name) + ".heic", c.recipe);
    // Plants a message, so the empty one expected after the call proves that success clears it.
    set_error("stale");
    const char *json = vardel_exif(path.c_str());
    ASSERT_NE(json, nullptr) << vardel_last_error();
    // Compares addresses, not text: the report must lie in the library's own buffer. The next line
    // compares the text.
    EXPECT_EQ(json, g_exif_json);
    EXPECT_EQ(std::string(json), c.json);
    EXPECT_STREQ(vardel_last_error(), "");
  }
}

TEST_F(Reports, InfoOfFilesMadeHere) {
  // Each recipe departs from the small one in a single feature, so a mismatch points to the field
  // concerned.
  fx::HeicRecipe alpha = small(), grey = small(), thumb = small(), exif = small(), images = small();
  alpha.alpha = true;
  grey.grey = true;
  thumb.thumbnail_boxes = {16};
  exif.exif_blocks = {{0, 0, 0, 0}};  // unusable for the EXIF report, still an Exif block
  // Two more beside the primary image, so image_count must be 3. The thumbnail case expects 1, as
  // thumbnails are not counted.
  images.extra_top_level_images = 2;
  struct Case {
    const char *name;
    fx::HeicRecipe recipe;
    std::string json;
  } cases[] = {
      {"plain", small(), info_json(32, 32, 8, false, false, false, 1)},
      {"alpha", alpha, info_json(32, 32, 8, true, false, false, 1)},
      {"grey", grey, info_json(32, 32, 8, false, false, false, 1)},
      {"thumb", thumb, info_json(32, 32, 8, false, true, false, 1)},
      {"exif4", exif, info_json(32, 32, 8, false, false, true, 1)},
      {"images", images, info_json(32, 32, 8, false, false, false, 3)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = heic(std::string(c.name) + ".heic", c.recipe);
    set_error("stale");
    const char *json = vardel_info(path.c_str());
    ASSERT_NE(json, nullptr) << vardel_last_error();
    EXPECT_EQ(json, g_info_json);
    EXPECT_EQ(std::string(json), c.json);
    EXPECT_STREQ(vardel_last_error(), "");
  }
}

// What libheif says when it cannot read 'path', as the info message relays it.
std::string libheif_reason(const std::string &path) {
  heif_context *ctx = heif_context_alloc();
  const heif_error err = heif_context_read_from_file(ctx, path.c_str(), nullptr);
  // The parenthesised text stands for success, and BrokenFilesFailCleanly compares against it. The
  // reason is copied into a string before the context, which may own the message, is freed.
  std::string reason = err.code == heif_error_Ok ? "(read fine)" : Reason(err).c_str();
  heif_context_free(ctx);
  return reason;
}

TEST_F(Reports, FailuresKeepTheEarlierReports) {
  const std::string good = plain();
  const std::string missing = dir() / "missing.heic";
  const std::string garbage = dir() / "garbage.heic";
  fx::write_file(garbage, std::string(200, 'x'));
  const std::string truncated = dir() / "truncated.heic";
  const Bytes whole = fx::read_file(good);
  // Keeps the first third of a good file, so the data ends early.
  fx::write_file(truncated, Bytes(whole.begin(), whole.begin() + whole.size() / 3));
  const std::string subdir = dir() / "a_directory.heic";
  mkdir(subdir.c_str(), 0700);
  // libheif would wait on a named pipe for a writer; the guard's writer
  // ends such a wait, and tells whether anyone opened the pipe.
  const std::string fifo = dir() / "pipe.heic";
  fx::FifoGuard pipe(fifo, Bytes(16, 'x'));
  ASSERT_TRUE(pipe.made());
  // The name has 305 characters, more than the 255 that common Linux file systems allow, so the
  // file cannot exist.
  const std::string long_missing = dir() / (std::string(300, 'p') + ".heic");

  // Both reports must succeed first, to fill the buffers that the failures below may not touch.
  const char *info = vardel_info(good.c_str());
  const char *exif = vardel_exif(good.c_str());
  ASSERT_NE(info, nullptr);
  ASSERT_NE(exif, nullptr);
  // Copies of the text, since info and exif point into the buffers under test and would change
  // along with them.
  const std::string info_before = info, exif_before = exif;

  const std::string info_read = "Failed reading HEIC file for info: ";
  // No colon and no reason: the EXIF report gives this same message for each unreadable file,
  // while the info report adds the cause.
  const std::string exif_read = "Failed reading HEIC file for EXIF";
  // An empty path is treated as a null one. The reasons for the directory and the pipe are written
  // out and not asked from libheif_reason, whose read of the pipe would spoil the count of reads
  // checked at the end.
  struct Case {
    const char *name;
    const char *path;
    std::string info_message, exif_message;
  } cases[] = {
      {"null", nullptr, "Invalid null file path for vardel_info",
       "Invalid null file path for vardel_exif"},
      {"empty", "", "Invalid null file path for vardel_info",
       "Invalid null file path for vardel_exif"},
      {"missing", missing.c_str(), info_read + libheif_reason(missing), exif_read},
      {"garbage", garbage.c_str(), info_read + libheif_reason(garbage), exif_read},
      {"truncated", truncated.c_str(), info_read + libheif_reason(truncated), exif_read},
      {"directory", subdir.c_str(), info_read + "not a regular file", exif_read},
      {"pipe", fifo.c_str(), info_read + "not a regular file", exif_read},
      {"long_path", long_missing.c_str(), info_read + libheif_reason(long_missing), exif_read},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vardel_info(c.path), nullptr);
    // Copied at once, because the vardel_exif call below replaces the message.
    const std::string info_message = vardel_last_error();
    // The message slot holds at most 255 characters, so the expected text is cut at the same
    // length.
    EXPECT_EQ(info_message, c.info_message.substr(0, 255));
    EXPECT_LE(info_message.size(), 255u);
    EXPECT_EQ(vardel_exif(c.path), nullptr);
    EXPECT_EQ(std::string(vardel_last_error()), c.exif_message);
    // Read through the old pointers, so this catches a failed call that clears or partly
    // overwrites the earlier report.
    EXPECT_EQ(std::string(info), info_before);
    EXPECT_EQ(std::string(exif), exif_before);
  }
  // A report may open the pipe without waiting to learn what it is, but
  // never takes a byte from it.
  EXPECT_EQ(pipe.reads(), 0) << "a report read the named pipe";
}

TEST_F(Reports, CleanupEmptiesTheReportsBehindTheSamePointers) {
  const std::string path = heic("little_endian.heic", with_exif({exif_item(false, "LE")}));
  const char *info = vardel_info(path.c_str());
  const char *exif = vardel_exif(path.c_str());
  ASSERT_NE(info, nullptr);
  ASSERT_NE(exif, nullptr);
  // Cleanup empties the text but must leave the memory valid, since callers may still hold the
  // pointers.
  vardel_cleanup();
  EXPECT_STREQ(info, "");
  EXPECT_STREQ(exif, "");
  // New reports must land at the old addresses, so the pointer taken before the cleanup shows the
  // new text in the last check.
  EXPECT_EQ(vardel_info(path.c_str()), info);
  EXPECT_EQ(vardel_exif(path.c_str()), exif);
  EXPECT_EQ(std::string(exif), exif_json("LE", 6));
}

// ---------------------------------------------------------------------------
// The corpus: libheif's facts and an independent EXIF reader's.

using Row = std::map<std::string, std::string>;

// The first line names the columns, and each later line becomes a map from those names to its
// cells. A file that cannot be opened gives no rows, which is why callers assert that the main
// table is not empty.
std::vector<Row> read_tsv(const std::string &path) {
  std::ifstream in(path);
  std::vector<Row> rows;
  std::string line;
  std::vector<std::string> keys;
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::stringstream s(line);
    for (std::string cell; std::getline(s, cell, '\t');) cells.push_back(cell);
    if (keys.empty()) {
      keys = cells;
      continue;
    }
    Row row;
    // A short line leaves its last columns out of the row. Reading one of them with at() then
    // throws and fails the test instead of passing with an empty value.
    for (size_t i = 0; i < keys.size() && i < cells.size(); ++i) row[keys[i]] = cells[i];
    rows.push_back(row);
  }
  return rows;
}

// The raw value of 'key' in a report of fixed format: the text of a string
// (escapes kept) or of a number.
std::string field(const std::string &json, const std::string &key) {
  // With its quotes and colon the tag matches a key only; the same words inside a string value
  // would have their quotes escaped.
  const std::string tag = "\"" + key + "\":";
  const size_t at = json.find(tag);
  if (at == std::string::npos) return "(absent)";
  size_t from = at + tag.size();
  if (json[from] == '"') {
    // A backslash skips the character after it, so an escaped quote does not end the text: the
    // value "A\"B" comes back as A\"B.
    size_t end = from + 1;
    while (end < json.size() && json[end] != '"') end += json[end] == '\\' ? 2 : 1;
    return json.substr(from + 1, end - from - 1);
  }
  // A number runs to the next comma or closing brace, so "FNumber":2.80, gives 2.80.
  return json.substr(from, json.find_first_of(",}", from) - from);
}

// The tables write "-" for a tag the file lacks, where the report has an empty string.
std::string text_fact(const std::string &fact) { return fact == "-" ? "" : fact; }

TEST(ReportsCorpus, InfoAgreesWithLibheifFacts) {
  const std::string corpus = fx::corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "no ../shared/corpus next to the source tree";
  const auto rows = read_tsv(corpus + "/heic-facts.tsv");
  ASSERT_FALSE(rows.empty());
  for (const Row &r : rows) {
    SCOPED_TRACE(r.at("file"));
    const char *json = vardel_info((corpus + "/" + r.at("file")).c_str());
    ASSERT_NE(json, nullptr) << vardel_last_error();
    // The tables count thumbnails and Exif blocks, while the report only says whether there are
    // some, hence the comparisons with 0.
    EXPECT_EQ(
        std::string(json),
        info_json(std::stoi(r.at("width")), std::stoi(r.at("height")), std::stoi(r.at("bit_depth")),
                  r.at("has_alpha") == "1", std::stoi(r.at("thumbnails")) > 0,
                  std::stoi(r.at("exif_blocks")) > 0, std::stoi(r.at("image_count"))));
  }
}

// Decimal facts are rounded by the reader that made them, our report by its
// own format: agree within both roundings.
void expect_near_fact(const std::string &ours, const std::string &fact, double tolerance) {
  // Without a fact the report must show its default of zero.
  if (fact == "-") {
    EXPECT_EQ(std::stod(ours), 0.0);
    return;
  }
  // If the field is missing, field() returns "(absent)", on which stod throws, so the test fails.
  EXPECT_NEAR(std::stod(ours), std::stod(fact), tolerance) << "ours " << ours << ", fact " << fact;
}

TEST(ReportsCorpus, ExifAgreesWithExifFacts) {
  const std::string corpus = fx::corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "no ../shared/corpus next to the source tree";
  std::map<std::string, int> exif_blocks;
  // Block counts come from the libheif table, the tag values from the EXIF table; the file name
  // joins the two.
  for (const Row &r : read_tsv(corpus + "/heic-facts.tsv"))
    exif_blocks[r.at("file")] = std::stoi(r.at("exif_blocks"));
  const auto rows = read_tsv(corpus + "/exif-facts.tsv");
  ASSERT_FALSE(rows.empty());
  int with_exif = 0;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.at("file"));
    const char *report = vardel_exif((corpus + "/" + r.at("file")).c_str());
    ASSERT_NE(report, nullptr) << vardel_last_error();
    const std::string json = report;
    // Indexing the map gives 0 for a file missing from the libheif table, so such a file is also
    // expected to have no EXIF.
    if (exif_blocks[r.at("file")] == 0) {
      EXPECT_EQ(json, kNoExif);
      continue;
    }
    ++with_exif;
    EXPECT_EQ(field(json, "Make"), text_fact(r.at("Make")));
    EXPECT_EQ(field(json, "Model"), text_fact(r.at("Model")));
    EXPECT_EQ(field(json, "Software"), text_fact(r.at("Software")));
    EXPECT_EQ(field(json, "DateTime"), text_fact(r.at("DateTime")));
    EXPECT_EQ(field(json, "Orientation"), r.at("Orientation") == "-" ? "0" : r.at("Orientation"));
    EXPECT_EQ(field(json, "ISOSpeedRatings"), r.at("ISO") == "-" ? "0" : r.at("ISO"));
    const std::string exposure = field(json, "ExposureTime");
    if (r.at("ExposureTime") == "-") {
      EXPECT_EQ(exposure, "");
    } else {
      const size_t slash = exposure.find('/');
      // The report gives the exposure as a fraction, the table as a decimal: "1/100" is divided
      // out to 0.01 before the comparison.
      ASSERT_NE(slash, std::string::npos) << exposure;
      const double ratio =
          std::stod(exposure.substr(0, slash)) / std::stod(exposure.substr(slash + 1));
      const double fact = std::stod(r.at("ExposureTime"));
      // The tolerance is relative because exposure times span orders of magnitude; for 0.01 it is
      // 0.00000001.
      EXPECT_NEAR(ratio, fact, fact * 1e-6) << exposure;
    }
    // Allows for a fact rounded to one decimal: 1.78 in the report agrees with 1.8 in the table.
    expect_near_fact(field(json, "FNumber"), r.at("FNumber"), 0.051);
    expect_near_fact(field(json, "FocalLength"), r.at("FocalLength"), 0.051);
  }
  // If every file took the early continue above, no tag would have been compared, so at least one
  // must get past it.
  EXPECT_GT(with_exif, 0) << "the corpus has no file with EXIF";
}

// Whatever a broken file does to libheif, both reports agree on it and a
// failure reads as the read message.
TEST(ReportsCorpus, BrokenFilesFailCleanly) {
  const std::string corpus = fx::corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "no ../shared/corpus next to the source tree";
  for (const char *name : {"corrupted.heic", "empty.heic", "truncated.heic"}) {
    SCOPED_TRACE(name);
    const std::string path = corpus + "/broken/" + name;
    // libheif itself is asked whether the file can be read, so the test does not fix in advance
    // which of these files it accepts.
    const bool readable = libheif_reason(path) == "(read fine)";
    const char *info = vardel_info(path.c_str());
    if (readable) {
      EXPECT_NE(info, nullptr) << vardel_last_error();
    } else {
      EXPECT_EQ(info, nullptr);
      // Cut to the 255 characters the message slot can hold, as in FailuresKeepTheEarlierReports.
      EXPECT_EQ(std::string(vardel_last_error()),
                ("Failed reading HEIC file for info: " + libheif_reason(path)).substr(0, 255));
      EXPECT_EQ(vardel_exif(path.c_str()), nullptr);
      EXPECT_STREQ(vardel_last_error(), "Failed reading HEIC file for EXIF");
    }
  }
}

}  // namespace
