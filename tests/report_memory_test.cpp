// SPDX-License-Identifier: MIT
// report_memory_test.cpp: vardel_info_memory and vardel_exif_memory give the
// path forms' reports for the same bytes, in the caller's buffer, with
// their messages in the thread's slot.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "vardel.h"

namespace {

using fx::Bytes;

using MemoryReport = size_t (*)(const void *, size_t, char *, size_t);
using PathReport = const char *(*)(const char *);

// Gives the same HEIF bytes to a report's memory form and its path form and requires equal text,
// then checks what the memory form does with the caller's buffer and with the two message slots.
// The table kForms lets one loop cover both pairs of functions; its names also build the expected
// argument messages. The memory forms return the report's length without the terminating zero, and
// 0 for a failure, which memory_report uses to size its buffer. Path reports are copied into
// strings wherever a later call could overwrite them.
struct ReportForm {
  const char *name;
  MemoryReport memory;
  PathReport path;
  const char *unreadable;  // the message of bytes that are no HEIF file, up to its reason
};
const ReportForm kForms[] = {
    {"vardel_info_memory", vardel_info_memory, vardel_info, "Failed reading HEIC data for info: "},
    {"vardel_exif_memory", vardel_exif_memory, vardel_exif, "Failed reading HEIC data for EXIF: "},
};

// The report of 'bytes' through the memory form, asked for its length first.
std::string memory_report(const ReportForm &form, const Bytes &bytes) {
  // A null buffer of size 0 asks only for the length. A return of 0 means failure, so the reason
  // goes into the returned text, where a comparison will show it.
  const size_t length = form.memory(bytes.data(), bytes.size(), nullptr, 0);
  if (length == 0) return "(failed: " + std::string(vardel_thread_error()) + ")";
  // One byte more for the terminator. The filler is not zero, so finding a zero at out[length]
  // proves that the call wrote it.
  std::string out(length + 1, '\x7f');
  EXPECT_EQ(form.memory(bytes.data(), bytes.size(), &out[0], out.size()), length);
  EXPECT_EQ(out[length], '\0');
  // Drops the terminator, which would otherwise count as a character when the string is compared
  // with the path form's text.
  out.resize(length);
  return out;
}

// An Exif item: the header-offset field, then a little-endian TIFF block
// whose IFD0 holds Make "Acm" inline.
Bytes exif_item() {
  // Offsets inside the TIFF block count from its first 'I', so IFD0 at 8 is the entry count.
  // Make's count of 4 includes the closing zero, and four bytes are the most an entry can hold
  // inline.
  return {0,    0,    0,  0,                               /* header offset */
          'I',  'I',  42, 0, 8, 0, 0, 0,                   /* TIFF header, IFD0 at 8 */
          1,    0,                                         /* one entry */
          0x0F, 0x01, 2,  0, 4, 0, 0, 0, 'A', 'c', 'm', 0, /* Make, ASCII, 4 */
          0,    0,    0,  0};                              /* no IFD1 */
}

TEST(MemoryReports, SameTextAsThePathForms) {
  fx::TempDir tmp;
  fx::HeicRecipe plain;
  fx::HeicRecipe rich;
  rich.width = 40;
  rich.height = 30;
  rich.alpha = true;
  rich.thumbnail_boxes = {16};
  rich.exif_blocks = {exif_item()};
  fx::HeicRecipe two_blocks;
  two_blocks.exif_blocks = {Bytes{0, 0, 0, 0}, exif_item()};  // the first, empty, counts
  const struct {
    const char *name;
    const fx::HeicRecipe &recipe;
  } cases[] = {{"plain", plain}, {"rich", rich}, {"two Exif blocks", two_blocks}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp / (std::string(c.name) + ".heic");
    ASSERT_TRUE(fx::write_heic(path, c.recipe));
    // Read back from the file, so both forms judge identical input.
    const Bytes bytes = fx::read_file(path);
    for (const ReportForm &form : kForms) {
      SCOPED_TRACE(form.name);
      const char *want = form.path(path.c_str());
      ASSERT_NE(want, nullptr) << vardel_last_error();
      EXPECT_EQ(memory_report(form, bytes), want);
      // The last memory call succeeded, and success must leave the thread's message empty.
      EXPECT_STREQ(vardel_thread_error(), "");
    }
  }
}

// A report of 100 characters fits a buffer of 101 bytes. With 100 or 1 the caller gets an empty
// string, yet the return value is still 100, so it can learn the size to ask for.
TEST(MemoryReports, TheBufferGetsTheWholeReportOrNothing) {
  fx::TempDir tmp;
  const std::string path = tmp / "in.heic";
  ASSERT_TRUE(fx::write_heic(path, {}));
  const Bytes bytes = fx::read_file(path);
  for (const ReportForm &form : kForms) {
    SCOPED_TRACE(form.name);
    const std::string want = form.path(path.c_str());
    // The check of out[size] reads one byte past the largest size tried, want.size() + 1, so this
    // array has room for reports of up to 8190 characters.
    char out[8192];
    for (const size_t size : {want.size() + 1, want.size(), size_t{1}}) {
      SCOPED_TRACE(size);
      // Refilled for each size, so that text or a terminator left by the round before cannot
      // satisfy the checks.
      memset(out, 'x', sizeof out);
      EXPECT_EQ(form.memory(bytes.data(), bytes.size(), out, size), want.size());
      EXPECT_EQ(std::string(out), size > want.size() ? want : "");
      EXPECT_EQ(out[size], 'x');  // nothing past the buffer it was given
    }
  }
}

TEST(MemoryReports, FailuresGoToTheThreadsSlotOnly) {
  const Bytes junk = {'n', 'o', 't', ' ', 'H', 'E', 'I', 'F'};
  char out[64];
  for (const ReportForm &form : kForms) {
    SCOPED_TRACE(form.name);
    vardel_info(nullptr);  // a message in the process-wide slot, which must stay
    const std::string process = vardel_last_error();
    const std::string invalid = std::string("Invalid arguments to ") + form.name;
    // Size 0 with a non-null pointer counts as unreadable data, not as a bad argument. A null
    // buffer is invalid here because its size is 4; with size 0 it would be a length query. The
    // last case declares far more bytes than junk holds, so the size has to be refused before the
    // data is read.
    const struct {
      const char *what;
      const void *data;
      size_t size;
      char *out;
      size_t out_size;
      std::string message;  // whole, or up to the reason when it ends in ": "
    } cases[] = {
        {"junk", junk.data(), junk.size(), out, sizeof out, form.unreadable},
        {"empty", "", 0, out, sizeof out, form.unreadable},
        {"null data", nullptr, 4, out, sizeof out, invalid},
        {"null out", junk.data(), junk.size(), nullptr, 4, invalid},
        {"over the limit", junk.data(), size_t{VARDEL_MAX_MEMORY_INPUT} + 1, out, sizeof out,
         "Input of 536870913 bytes exceeds the limit of 536870912 bytes"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      // Set before each call, to show that a failure does not write even a terminator.
      strcpy(out, "before");
      EXPECT_EQ(form.memory(c.data, c.size, c.out, c.out_size), 0u);
      const std::string said = vardel_thread_error();
      // A trailing space marks a message that continues with a reason. Only its beginning is
      // compared, and something must follow it.
      if (c.message.back() == ' ') {
        EXPECT_EQ(said.substr(0, c.message.size()), c.message) << said;
        EXPECT_GT(said.size(), c.message.size()) << "no reason given";
      } else {
        EXPECT_EQ(said, c.message);
      }
      EXPECT_STREQ(out, "before");
      EXPECT_EQ(vardel_last_error(), process);
    }
  }
}

TEST(MemoryReports, ThreadsAtOnceEachGetTheirOwn) {
  fx::TempDir tmp;
  std::vector<Bytes> files;
  std::vector<std::string> want;
  for (int i = 0; i < 4; ++i) {
    fx::HeicRecipe r;
    // Sizes and alpha differ per file, from 32 x 24 without alpha to 56 x 30 with it, so a report
    // that reached the wrong thread would not match.
    r.width = 32 + 8 * i;
    r.height = 24 + 2 * i;
    r.alpha = i % 2 == 1;
    const std::string path = tmp / ("in" + std::to_string(i) + ".heic");
    ASSERT_TRUE(fx::write_heic(path, r));
    files.push_back(fx::read_file(path));
    want.push_back(vardel_info(path.c_str()));
  }
  // Sized before the threads start and never resized while they run. Each thread writes its own
  // element only, so no lock is needed.
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        const Bytes &b = files[t % files.size()];
        char out[1024];
        // The EXIF report of these files, 21 characters, cannot fit 8 bytes; the call still
        // returns its length but empties the buffer.
        if (vardel_info_memory(b.data(), b.size(), out, sizeof out) == 0 ||
            vardel_exif_memory(b.data(), b.size(), out, 8) == 0) {
          // Read on the failing thread, since other threads have their own slot. The comparison
          // after the join then shows the message.
          got[t] = vardel_thread_error();
          return;
        }
        // Asked again because the EXIF call has overwritten the buffer.
        vardel_info_memory(b.data(), b.size(), out, sizeof out);
        got[t] = out;
      }
    });
  for (std::thread &t : threads) t.join();
  for (size_t t = 0; t < got.size(); ++t) EXPECT_EQ(got[t], want[t % want.size()]) << t;
}

TEST(MemoryReports, CorpusFilesGiveThePathFormsReports) {
  const std::string corpus = fx::corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "no ../shared/corpus next to the source tree";
  DIR *dir = opendir((corpus + "/heic").c_str());
  ASSERT_NE(dir, nullptr);
  std::vector<std::string> names;
  while (const dirent *e = readdir(dir))
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  closedir(dir);
  // Without a file name the loop below would pass having compared nothing.
  ASSERT_FALSE(names.empty());
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    const std::string path = corpus + "/heic/" + name;
    const Bytes bytes = fx::read_file(path);
    for (const ReportForm &form : kForms) {
      SCOPED_TRACE(form.name);
      const char *want = form.path(path.c_str());
      // A file that the path form refuses must be refused by the memory form too, already at the
      // length query.
      if (want == nullptr) {
        EXPECT_EQ(form.memory(bytes.data(), bytes.size(), nullptr, 0), 0u);
        continue;
      }
      EXPECT_EQ(memory_report(form, bytes), want);
    }
  }
}

}  // namespace
