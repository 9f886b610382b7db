// SPDX-License-Identifier: MIT
// convert_test.cpp: HEIC to JPEG, PNG and BMP, the writer choice, and every
// failure of the conversions.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <stb/stb_image_write.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "fixtures.h"
#include "vardel.h"
#include "base/formats.h"
#include "codec/stb.h"
#include "ops/report.h"

namespace {

// Fixtures shared by the whole file: made once, removed at the end.
class ConvertTest : public ::testing::Test {
 protected:
  // Runs once before the first test. Each fixture covers a different decode shape: three channels,
  // alpha, a single pixel, and grey.
  static void SetUpTestSuite() {
    dir_ = new fx::TempDir;
    // Odd widths make libheif's row stride larger than width x channels.
    ASSERT_TRUE(fx::write_heic(path("rgb"), {.width = 37, .height = 21}));
    ASSERT_TRUE(fx::write_heic(path("rgba"), {.width = 33, .height = 17, .alpha = true}));
    ASSERT_TRUE(fx::write_heic(path("one"), {.width = 1, .height = 1}));
    ASSERT_TRUE(fx::write_heic(path("grey"), {.width = 31, .height = 9, .grey = true}));
  }
  // Deleting here, not at static destruction, removes the shared folder while the test program is
  // still fully alive.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // This runs before each test, so vardel_init is called many times in one process, including
  // after SlotRules has called vardel_cleanup.
  void SetUp() override { vardel_init(); }

  static std::string path(const std::string &name) { return *dir_ / (name + ".heic"); }
  std::string out(const std::string &name) const { return tmp_ / name; }

  // The inputs in dir_ are shared by the whole suite, so tests must only read them. gtest builds a
  // new fixture object per test, which gives each test its own empty tmp_ for outputs.
  static fx::TempDir *dir_;
  fx::TempDir tmp_;
};
fx::TempDir *ConvertTest::dir_ = nullptr;

// Tells the format from the leading magic bytes, not the name, so a PNG written to "x.gif" is
// reported as "png". A file that yields no bytes counts as "missing".
std::string kind_of(const std::string &file) {
  const std::string h = fx::head(file, 8);
  if (h.compare(0, 3, "\xFF\xD8\xFF") == 0) return "jpeg";
  if (h == "\x89PNG\r\n\x1A\n") return "png";
  if (h.compare(0, 2, "BM") == 0) return "bmp";
  return h.empty() ? "missing" : "other";
}

// The bytes of every DQT segment of a JPEG file, in order: they depend only
// on the quality the writer was given.
fx::Bytes quant_tables(const fx::Bytes &jpeg) {
  fx::Bytes tables;
  // Skips the two-byte start-of-image marker, which has no length field.
  size_t p = 2;
  // Stops at the start-of-scan marker (0xDA), because the entropy-coded data after it is not a
  // chain of segments with lengths.
  while (p + 4 <= jpeg.size() && jpeg[p] == 0xFF && jpeg[p + 1] != 0xDA) {
    // The length is big-endian and counts its own two bytes but not the marker. Bytes 00 84 give
    // 132: the payload is the 130 bytes from p + 4 up to p + 134, and the next marker is at p +
    // 134.
    const size_t len = (jpeg[p + 2] << 8) | jpeg[p + 3];
    if (jpeg[p + 1] == 0xDB) tables.insert(tables.end(), jpeg.begin() + p + 4, jpeg.begin() + p + 2 + len);
    p += 2 + len;
  }
  return tables;
}

// Gets the reference tables by encoding a tiny image with stb directly. The pixels don't matter,
// since only the quality shapes the tables.
fx::Bytes stb_quant_tables(int quality) {
  const fx::Image img = fx::pattern(8, 8, 3);
  fx::Bytes jpeg;
  stbi_write_jpg_to_func(
      [](void *ctx, void *data, int size) {
        // stb calls this repeatedly with pieces of the file, so each piece must be appended rather
        // than replace the last.
        auto *b = static_cast<fx::Bytes *>(ctx);
        b->insert(b->end(), static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
      },
      &jpeg, img.width, img.height, 3, img.pixels.data(), quality);
  return quant_tables(jpeg);
}

// JPEG's error is spread thin: a few large errors at edges, small on average.
double mean_abs_diff(const fx::Image &a, const fx::Image &b) {
  // A size mismatch returns a value far above any tolerance, so the caller's upper bound fails.
  // The empty case also avoids dividing by zero.
  if (a.pixels.size() != b.pixels.size() || a.pixels.empty()) return 1e9;
  double sum = 0;
  // Byte operands are promoted to int before subtracting, so 3 - 5 gives -2 and adds 2, with no
  // wrap to 254.
  for (size_t i = 0; i < a.pixels.size(); ++i) sum += std::abs(a.pixels[i] - b.pixels[i]);
  return sum / static_cast<double>(a.pixels.size());
}

TEST_F(ConvertTest, PngAndBmpArePixelIdenticalToLibheifsDecode) {
  struct Case {
    const char *fixture;
    int channels;
  };
  // The grey image is expected with three channels: it is compared in the form libheif's decode
  // gives, not as a single channel.
  for (const Case c : {Case{"rgb", 3}, Case{"rgba", 4}, Case{"one", 3}, Case{"grey", 3}}) {
    SCOPED_TRACE(c.fixture);
    const fx::Image want = fx::libheif_decode(path(c.fixture));
    ASSERT_GT(want.width, 0);
    // Checks the reference itself first. Otherwise an alpha channel lost in both decodes would go
    // unnoticed.
    ASSERT_EQ(want.channels, c.channels);

    ASSERT_EQ(vardel_to_png(path(c.fixture).c_str(), out("a.png").c_str()), 1) << vardel_last_error();
    EXPECT_STREQ(vardel_last_error(), "");
    const fx::Image png = fx::stb_read(out("a.png"));
    EXPECT_EQ(png.channels, c.channels);
    // PNG and BMP are lossless here, so the tolerance is zero, for the alpha channel too.
    EXPECT_EQ(fx::max_abs_diff(png, want), 0);

    ASSERT_EQ(vardel_to_bmp(path(c.fixture).c_str(), out("a.bmp").c_str()), 1) << vardel_last_error();
    const fx::Image bmp = fx::stb_read(out("a.bmp"));
    EXPECT_EQ(bmp.channels, c.channels);
    EXPECT_EQ(fx::max_abs_diff(bmp, want), 0);
  }
}

TEST_F(ConvertTest, JpegIsCloseAndUsesTheMappedQuality) {
  const fx::Image want = fx::libheif_decode(path("rgb"));
  struct Case {
    int quality, mapped;
  };
  // Zero and below map to 90, and anything above 100 maps to 100. The -5 row shows the mapping
  // happens before stb, whose own clamp would turn -5 into 1.
  for (const Case c : {Case{-5, 90}, Case{0, 90}, Case{1, 1}, Case{50, 50}, Case{100, 100},
                       Case{101, 100}, Case{INT_MAX, 100}}) {
    SCOPED_TRACE(c.quality);
    ASSERT_EQ(vardel_to_jpg(path("rgb").c_str(), out("a.jpg").c_str(), c.quality), 1);
    // Equal tables prove which quality reached the writer, which the decoded pixels could only
    // suggest.
    EXPECT_EQ(quant_tables(fx::read_file(out("a.jpg"))), stb_quant_tables(c.mapped));
    const fx::Image jpg = fx::stb_read(out("a.jpg"));
    ASSERT_EQ(jpg.width, want.width);
    ASSERT_EQ(jpg.height, want.height);
    // The pixel tolerance is tied to high quality; at quality 1 the loss is far larger, so only
    // the size is checked there.
    if (c.mapped >= 90) EXPECT_LE(mean_abs_diff(jpg, want), 4.0);
  }
}

// JPEG has no alpha channel, so there is no exact reference to compare with; the test settles for
// success and unchanged dimensions.
TEST_F(ConvertTest, JpegOfAnImageWithAlphaKeepsItsSize) {
  ASSERT_EQ(vardel_to_jpg(path("rgba").c_str(), out("a.jpg").c_str(), 90), 1) << vardel_last_error();
  const fx::Image jpg = fx::stb_read(out("a.jpg"));
  EXPECT_EQ(jpg.width, 33);
  EXPECT_EQ(jpg.height, 17);
}

TEST_F(ConvertTest, ToImageChoosesTheWriterByExtension) {
  // A folder with a dot in its name checks that "album.old/x" is not given an extension taken from
  // the folder.
  ASSERT_EQ(mkdir(out("album.old").c_str(), 0755), 0);
  struct Case {
    const char *name, *kind;
  };
  // Case is ignored, and anything that is not exactly .jpg, .jpeg, .png or .bmp falls back to PNG.
  // "x.jpg." ends in a bare dot and "x.jpg2" has a longer extension, so neither is a JPEG.
  const Case cases[] = {
      {"OUT.JPEG", "jpeg"}, {"a.jpg", "jpeg"}, {"a.JpG", "jpeg"},  {"x.Png", "png"},
      {"x.bMp", "bmp"},     {"x.gif", "png"},  {"x", "png"},       {"x.jpg.", "png"},
      {"x.jpe", "png"},     {"x.jpg2", "png"}, {"album.old/x", "png"}, {"./.jpg", "jpeg"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(vardel_to_image(path("rgb").c_str(), out(c.name).c_str()), 1) << vardel_last_error();
    EXPECT_EQ(kind_of(out(c.name)), c.kind);
  }
  // The rule looks at the first character of the whole path, so a bare
  // ".jpg" has no extension; it is tried relative to the working directory.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(tmp_.path().c_str()), 0);
  // The result is kept and checked only after the working directory is restored. A fatal assertion
  // in between would leave later tests running inside a folder that is about to be deleted.
  const int ok = vardel_to_image(path("rgb").c_str(), ".jpg");
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_EQ(ok, 1);
  EXPECT_EQ(kind_of(out(".jpg")), "png");
}

TEST(WriterChoice, SuffixTestFoldsCase) {
  struct Case {
    const char *text, *suffix;
    int want;
  };
  // An empty suffix matches any text, even an empty one. A suffix longer than the text must give 0
  // without reading before its start, as in "jpg" against ".jpg".
  const Case cases[] = {{"", "", 1},          {"abc", "", 1},         {"", ".jpg", 0},
                        {".JPG", ".jpg", 1},  {"a.jpg", ".jpeg", 0},  {"a.JPEG", ".jpeg", 1},
                        {"a.jpgx", ".jpg", 0}, {"jpg", ".jpg", 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.suffix);
    EXPECT_EQ(str_ends_with_nocase(c.text, c.suffix), c.want);
  }
}

// Opens the named pipe for writing after a while, so that a reader that
// should never have opened it gets end-of-file instead of blocking forever.
class PipeUnblocker {
 public:
  // Waits up to 100 x 50 ms, about five seconds, checking done_ between sleeps so that a normal
  // run ends early.
  explicit PipeUnblocker(std::string path)
      : thread_([this, path] {
          for (int i = 0; i < 100 && !done_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
          if (done_) return;
          // With O_NONBLOCK, opening a pipe that has no reader fails at once, so this thread can't
          // get stuck itself. If a reader is blocked in open, this lets it through, and the close
          // then gives it end-of-file.
          const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
          if (fd >= 0) close(fd);
        }) {}
  // The flag must be set before the join, or each use would last the full five seconds. The join
  // also keeps the thread from outliving the members it reads.
  ~PipeUnblocker() {
    done_ = true;
    thread_.join();
  }

 private:
  // Declared before thread_ because members are initialised in that order: the thread starts
  // during construction and reads this flag straight away.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST_F(ConvertTest, FailuresRecordTheirMessageAndWriteNothing) {
  const std::string text = out("notes.txt");
  fx::write_file(text, std::string("this is not a HEIF file at all, just words\n"));
  const std::string fifo = out("pipe.heic");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string missing = out("missing.heic");

  using Fn = int (*)(const char *, const char *);
  // Fixes the quality so that the JPEG call fits the two-path signature. The lambda captures
  // nothing, which is what lets it convert to a function pointer.
  const Fn to_jpg90 = [](const char *in, const char *o) { return vardel_to_jpg(in, o, 90); };
  const std::map<std::string, Fn> fns = {{"vardel_to_jpg", to_jpg90},
                                         {"vardel_to_png", vardel_to_png},
                                         {"vardel_to_bmp", vardel_to_bmp},
                                         {"vardel_to_image", vardel_to_image}};
  for (const auto &[name, fn] : fns) {
    SCOPED_TRACE(name);
    const std::string target = out("result.png");
    EXPECT_EQ(fn(nullptr, target.c_str()), 0);
    EXPECT_EQ(vardel_last_error(), "Invalid arguments to " + name);
    EXPECT_EQ(fn(path("rgb").c_str(), nullptr), 0);
    EXPECT_EQ(vardel_last_error(), "Invalid arguments to " + name);

    // libheif's own reason follows the prefix; a non-regular file is ours.
    struct Row {
      std::string in;
      std::string message;
      bool exact;
    };
    const Row rows[] = {
        {missing, "Failed to read HEIC file '" + missing + "': ", false},
        {"", "Failed to read HEIC file '': ", false},
        {text, "Failed to read HEIC file '" + text + "': ", false},
        {tmp_.path(), "Failed to read HEIC file '" + tmp_.path() + "': not a regular file", true},
        {fifo, "Failed to read HEIC file '" + fifo + "': not a regular file", true},
    };
    for (const Row &row : rows) {
      SCOPED_TRACE(row.in);
      // Made afresh for each row, so the five-second wait starts with the call it guards and ends
      // with the row.
      PipeUnblocker unblock(fifo);
      EXPECT_EQ(fn(row.in.c_str(), target.c_str()), 0);
      const std::string msg = vardel_last_error();
      if (row.exact) {
        EXPECT_EQ(msg, row.message);
      } else {
        EXPECT_EQ(msg.compare(0, row.message.size(), row.message), 0) << msg;
        // A longer message than the prefix shows that some reason follows, without tying the test
        // to libheif's wording.
        EXPECT_GT(msg.size(), row.message.size()) << "no reason given";
      }
      EXPECT_EQ(msg.find('\n'), std::string::npos);
      EXPECT_FALSE(fx::exists(target));
    }
  }
}

TEST_F(ConvertTest, WriterFailuresNameTheFormat) {
  // Each message names the format, the output path and the system's reason.
  struct Case {
    std::string out;
    int (*fn)(const char *, const char *);
    const char *message;
    int err;
  };
  const std::string no_dir = out("no/such/dir/x.png");
  const auto jpg = [](const char *in, const char *out) { return vardel_to_jpg(in, out, 90); };
  // An empty path has no extension, so vardel_to_image reports PNG for it. /dev/full can be opened
  // but fails its writes with ENOSPC, which covers errors that come after a successful open.
  const Case cases[] = {
      {"", vardel_to_png, "Failed writing PNG output file", ENOENT},
      {"", vardel_to_bmp, "Failed writing BMP output file", ENOENT},
      {"", vardel_to_image, "Failed writing PNG output file", ENOENT},
      {"", jpg, "Failed writing JPEG output file", ENOENT},
      {no_dir, vardel_to_png, "Failed writing PNG output file", ENOENT},
      {out("no/x.jpg"), vardel_to_image, "Failed writing JPEG output file", ENOENT},
      {out("no/x.bmp"), vardel_to_image, "Failed writing BMP output file", ENOENT},
      {"/dev/full", vardel_to_png, "Failed writing PNG output file", ENOSPC},
      {"/dev/full", vardel_to_bmp, "Failed writing BMP output file", ENOSPC},
      {"/dev/full", jpg, "Failed writing JPEG output file", ENOSPC},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.out + " " + c.message);
    EXPECT_EQ(c.fn(path("rgb").c_str(), c.out.c_str()), 0);
    // For /dev/full and PNG this is "Failed writing PNG output file '/dev/full': " followed by the
    // system's text for ENOSPC.
    EXPECT_EQ(std::string(vardel_last_error()),
              std::string(c.message) + " '" + c.out + "': " + strerror(c.err));
  }
}

// A real full disk: a small tmpfs as the output folder.  The conversion that
// does not fit leaves no partial file, an existing file keeps its bytes, and
// the message names the reason.
TEST_F(ConvertTest, FullDiskLeavesNoPartialFile) {
  // Must be declared before the unmount guard below. Destructors run in reverse order, so the
  // tmpfs is detached before its folder is removed.
  fx::TempDir mount_point;
  // Mounting needs privileges that many test environments lack, hence a skip and not a failure.
  if (mount("tmpfs", mount_point.path().c_str(), "tmpfs", 0, "size=200k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
  struct Unmount {
    std::string dir;
    ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
  } unmount{mount_point.path()};
  // The input lives outside the small mount, so the whole 200k is left for the output. The raw
  // pixels are 640 x 480 x 3 = 921600 bytes.
  const std::string big = out("big.heic");
  ASSERT_TRUE(fx::write_heic(big, {.width = 640, .height = 480}));
  const std::string fresh = mount_point / "fresh.png", old = mount_point / "old.png";
  fx::write_file(old, std::string("old"));
  for (const std::string &target : {fresh, old}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(vardel_to_png(big.c_str(), target.c_str()), 0);
    EXPECT_EQ(std::string(vardel_last_error()),
              "Failed writing PNG output file '" + target + "': " + strerror(ENOSPC));
  }
  EXPECT_FALSE(fx::exists(fresh));
  EXPECT_EQ(fx::read_file(old), fx::Bytes({'o', 'l', 'd'}));
  // Checks for leftover temporary files as well, since one of those would keep the full disk full.
  EXPECT_EQ(fx::temporaries(mount_point.path()), "");
}

// libheif decodes canvases of up to 32768 x 32768 (an overlay of a few
// hundred bytes can ask for one); stb's writers would overflow their int
// offsets on them, the JPEG writer into reads before its buffer.  Such an
// image is refused as a failed write that opens nothing and reads no pixel
// (the one-byte buffer below would show any read under the sanitizers).
TEST_F(ConvertTest, ImagesPastTheWritersIntRangeAreRefusedUnread) {
  struct Dims {
    int w, h, c;
  };
  // The last row shows why the 4 extra bytes a row count: 23170 x 23170 x 4 is 2147395600, which
  // is within the bound, but (92680 + 4) x 23170 is 2147488280, which is past it.
  const Dims refused[] = {{26991, 30316, 3}, {32768, 32768, 4}, {32768, 16384, 4},
                          {INT_MAX, 1, 1}, {1, INT_MAX, 1}, {23170, 23170, 4}};
  const unsigned char one_byte = 0;
  for (const Dims &d : refused) {
    SCOPED_TRACE(std::to_string(d.w) + "x" + std::to_string(d.h) + "x" + std::to_string(d.c));
    EXPECT_FALSE(stb_can_write(d.w, d.h, d.c));
    const std::string jpg = out("big.jpg"), png = out("big.png"), bmp = out("big.bmp");
    EXPECT_EQ(stb_write_file(jpg.c_str(), Format::jpeg, d.w, d.h, d.c, &one_byte, 90), 0);
    EXPECT_EQ(stb_write_file(png.c_str(), Format::png, d.w, d.h, d.c, &one_byte, 0), 0);
    EXPECT_EQ(stb_write_file(bmp.c_str(), Format::bmp, d.w, d.h, d.c, &one_byte, 0), 0);
    EXPECT_FALSE(std::filesystem::exists(jpg) || std::filesystem::exists(png) || std::filesystem::exists(bmp));
  }
  // The bound: (w * c + 4) * h within INT_MAX less 1024.
  EXPECT_TRUE(stb_can_write(16384, 16384, 3));
  EXPECT_TRUE(stb_can_write(23170, 23170, 3));
  // One pixel of one channel costs 5 a row, and 2147482623 / 5 rounds down to 429496524 rows, or
  // 2147482620. One more row makes 2147482625, just over the bound.
  EXPECT_TRUE(stb_can_write(1, (INT_MAX - 1024) / 5, 1));
  EXPECT_FALSE(stb_can_write(1, (INT_MAX - 1024) / 5 + 1, 1));
  // An empty image is refused too, although its product is tiny.
  EXPECT_FALSE(stb_can_write(0, 10, 3));
}

TEST_F(ConvertTest, DecodingIsReportedBeforeABadOutput) {
  // Both paths are bad, so the message shows which step ran first.
  EXPECT_EQ(vardel_to_png(out("missing.heic").c_str(), ""), 0);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(std::string(vardel_last_error()).rfind("Failed to read HEIC file '", 0), 0u);
}

TEST_F(ConvertTest, SlotRules) {
  // A success clears an earlier message.
  EXPECT_EQ(vardel_to_png(nullptr, nullptr), 0);
  ASSERT_EQ(vardel_to_png(path("rgb").c_str(), out("a.png").c_str()), 1);
  EXPECT_STREQ(vardel_last_error(), "");

  // Detection leaves the message of an earlier failure alone, whatever it answers.
  EXPECT_EQ(vardel_to_png(out("missing.heic").c_str(), out("b.png").c_str()), 0);
  // Copied into a string because the pointer refers to a buffer that later calls may change.
  const std::string msg = vardel_last_error();
  vardel_is_heic(path("rgb").c_str());
  vardel_is_heic(out("missing.heic").c_str());
  EXPECT_EQ(vardel_last_error(), msg);

  // Cleanup empties all three buffers; pointers kept from before read "".
  snprintf(g_info_json, sizeof g_info_json, "{\"width\":1}");
  snprintf(g_exif_json, sizeof g_exif_json, "{\"ExifPresent\":false}");
  const char *info = g_info_json;
  const char *exif = g_exif_json;
  const char *slot = vardel_last_error();
  // Called twice to show that a repeated cleanup is harmless.
  vardel_cleanup();
  vardel_cleanup();
  EXPECT_STREQ(info, "");
  EXPECT_STREQ(exif, "");
  EXPECT_STREQ(slot, "");
  // Both sides are char pointers, so this compares addresses: the message buffer stays the same
  // one across a cleanup.
  EXPECT_EQ(vardel_last_error(), slot);
}

// The facts file: one row per file, columns named by the first line.
std::vector<std::map<std::string, std::string>> read_facts(const std::string &file) {
  std::ifstream in(file);
  std::string line;
  std::vector<std::string> names;
  std::vector<std::map<std::string, std::string>> rows;
  while (std::getline(in, line)) {
    std::vector<std::string> cols;
    std::stringstream ss(line);
    for (std::string col; std::getline(ss, col, '\t');) cols.push_back(col);
    if (names.empty()) {
      names = cols;
      continue;
    }
    std::map<std::string, std::string> row;
    // Stops at the shorter of the two lists, so a short line leaves its last columns out of the
    // map; at() then throws if a test asks for one.
    for (size_t i = 0; i < names.size() && i < cols.size(); ++i) row[names[i]] = cols[i];
    rows.push_back(row);
  }
  return rows;
}

TEST(ConvertCorpus, EveryHeicConvertsAtItsSize) {
  const std::string corpus = fx::corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "../shared/corpus is absent; real-file checks skipped";
  fx::TempDir tmp;
  for (const auto &row : read_facts(corpus + "/heic-facts.tsv")) {
    SCOPED_TRACE(row.at("file"));
    const std::string png = tmp / "out.png";
    // Every row reuses the same output path, so this must be fatal: going on would check the
    // previous row's image.
    ASSERT_EQ(vardel_to_png((corpus + "/" + row.at("file")).c_str(), png.c_str()), 1) << vardel_last_error();
    const fx::Image img = fx::stb_read(png);
    EXPECT_EQ(img.width, std::stoi(row.at("width")));
    EXPECT_EQ(img.height, std::stoi(row.at("height")));
    EXPECT_EQ(img.channels, row.at("has_alpha") == "1" ? 4 : 3);
  }
}

TEST(ConvertCorpus, EveryBrokenFileFailsToRead) {
  const std::string corpus = fx::corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "../shared/corpus is absent; real-file checks skipped";
  fx::TempDir tmp;
  const std::string png = tmp / "out.png";
  for (const auto &entry : std::filesystem::directory_iterator(corpus + "/broken")) {
    const std::string file = entry.path().string();
    SCOPED_TRACE(file);
    EXPECT_EQ(vardel_to_png(file.c_str(), png.c_str()), 0);
    EXPECT_EQ(std::string(vardel_last_error()).rfind("Failed to read HEIC file '", 0), 0u)
        << vardel_last_error();
    // The output path is shared by all the broken files and must stay absent after each one, so a
    // stray file is reported from the first input that leaves it.
    EXPECT_FALSE(fx::exists(png));
  }
}

}  // namespace
