// SPDX-License-Identifier: MIT
// batch_test.cpp: directory walks, output names, counts and the emptied slot of batches.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fifo_guard.h"
#include "fixtures.h"
#include "vardel.h"

namespace {

namespace fs = std::filesystem;
using fx::Bytes;
using Names = std::set<std::string>;

// Two small HEIC files of different sizes, made once per process.
struct Heics {
  fx::TempDir dir;
  std::string a = dir / "a.heic";  // 64 x 48
  std::string b = dir / "b.heic";  // 48 x 32
  Bytes a_bytes, b_bytes;
  Heics() {
    fx::HeicRecipe recipe;
    if (!fx::write_heic(a, recipe)) ADD_FAILURE() << "fixture a";
    recipe.width = 48;
    recipe.height = 32;
    recipe.seed = 3;
    if (!fx::write_heic(b, recipe)) ADD_FAILURE() << "fixture b";
    a_bytes = fx::read_file(a);
    b_bytes = fx::read_file(b);
  }
};
const Heics &heics() {
  static const Heics made;
  return made;
}

Names names_in(const std::string &dir) {
  Names names;
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(dir, ec)) names.insert(entry.path().filename());
  return names;
}

// Name, kind and size of every entry, links not followed.
std::map<std::string, std::string> snapshot(const std::string &dir) {
  std::map<std::string, std::string> shot;
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(dir, ec)) {
    const fs::file_status st = entry.symlink_status(ec);
    std::string what = std::to_string(static_cast<int>(st.type()));
    if (st.type() == fs::file_type::regular) what += ":" + std::to_string(entry.file_size(ec));
    if (st.type() == fs::file_type::symlink)
      what += ":" + fs::read_symlink(entry.path(), ec).string();
    shot[entry.path().filename()] = what;
  }
  return shot;
}

// Nested directories under 'base' whose path is exactly 'length' bytes.
std::string deep_dir(const std::string &base, size_t length) {
  std::string path = base;
  while (path.size() < length) {
    const size_t need = length - path.size();  // a slash and a name
    const size_t name = need - 1 > 200 ? 100 : need - 1;
    path += "/" + std::string(name, 'd');
    if (mkdir(path.c_str(), 0700) != 0) ADD_FAILURE() << "mkdir " << path;
  }
  return path;
}

// The entry of 'names' that the directory stream of 'dir' delivers last.
std::string delivered_last(const std::string &dir, const Names &names) {
  std::string last;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return last;
  while (const dirent *e = readdir(d))
    if (names.count(e->d_name)) last = e->d_name;
  closedir(d);
  return last;
}

const std::string kPng("\x89PNG", 4);
const std::string kJpeg("\xFF\xD8\xFF", 3);

class BatchTest : public ::testing::Test {
 protected:
  // An input directory holding the two HEIC files under these names.
  std::string input(const std::string &name, const std::vector<std::string> &heic_names) {
    const std::string dir = tmp_ / name;
    EXPECT_EQ(mkdir(dir.c_str(), 0700), 0);
    for (const std::string &n : heic_names) fx::write_file(dir + "/" + n, heics().a_bytes);
    return dir;
  }
  std::string make_dir(const std::string &name) {
    const std::string dir = tmp_ / name;
    EXPECT_EQ(mkdir(dir.c_str(), 0700), 0);
    return dir;
  }
  fx::TempDir tmp_;
};

// ---------------------------------------------------------------------------
// The walk over a directory of every kind of entry.

TEST_F(BatchTest, ConvertsTheHeicFilesOfADirectoryAndNothingElse) {
  const Heics &h = heics();
  const std::string in = make_dir("in");
  const std::string elsewhere = make_dir("elsewhere");
  for (const char *name : {"a.heic", "b.HEIF", ".hidden.heic", "photo", "holiday.final.heic"})
    fx::write_file(in + "/" + name, h.a_bytes);
  fx::write_file(in + "/a.heif", h.b_bytes);
  fx::write_file(in + "/notes.txt", std::string("heic mif1\n"));
  ASSERT_EQ(mkdir((in + "/sub.heic").c_str(), 0700), 0);
  fx::write_file(in + "/sub.heic/inner.heic", h.a_bytes);
  ASSERT_EQ(vardel_to_jpg(h.a.c_str(), (in + "/fake.heic").c_str(), 90), 1);
  fx::write_file(elsewhere + "/target.heic", h.a_bytes);
  ASSERT_EQ(symlink((elsewhere + "/target.heic").c_str(), (in + "/link.heic").c_str()), 0);
  ASSERT_EQ(symlink((in + "/sub.heic").c_str(), (in + "/dirlink.heic").c_str()), 0);
  ASSERT_EQ(symlink((in + "/gone.heic").c_str(), (in + "/broken.heic").c_str()), 0);
  // A reader of the pipe would be handed a HEIC file: converting it would show.
  fx::FifoGuard pipe(in + "/pipe.heic", h.a_bytes);
  ASSERT_TRUE(pipe.made());

  // Output directories of 1800 bytes: "<out>/" and a base name of 242 bytes
  // and ".png" or ".jpg" just fit the 2047 bytes of a path, 243 do not.
  const std::string fits(242, 'y'), too_long(243, 'x');
  fx::write_file(in + "/" + fits + ".heic", h.a_bytes);
  fx::write_file(in + "/" + too_long + ".heic", h.a_bytes);

  const auto in_before = snapshot(in);
  const auto sub_before = snapshot(in + "/sub.heic");
  // Of a.heic and a.heif, whichever the directory stream delivers later leaves a.<ext>.
  const bool heif_last = delivered_last(in, {"a.heic", "a.heif"}) == "a.heif";
  const fx::Image a_source = fx::libheif_decode(heif_last ? h.b : h.a);

  for (const int format : {1, 2, 0, -1}) {
    SCOPED_TRACE("format " + std::to_string(format));
    const std::string ext = format == 1 ? "png" : "jpg";
    const std::string out = deep_dir(make_dir("out" + std::to_string(format + 1)), 1800);
    ASSERT_EQ(vardel_to_png(nullptr, nullptr), 0);  // a message for the batch to wipe

    EXPECT_EQ(vardel_batch(in.c_str(), out.c_str(), format, format == 1 ? 1 : 75), 7);
    EXPECT_STREQ(vardel_last_error(), "");

    const Names expected = {"a." + ext,    "b." + ext,      "photo." + ext, "holiday.final." + ext,
                            "link." + ext, fits + "." + ext};
    EXPECT_EQ(names_in(out), expected);
    for (const std::string &name : expected) {
      SCOPED_TRACE(name);
      EXPECT_EQ(fx::head(out + "/" + name, 4).substr(0, ext == "png" ? 4 : 3),
                ext == "png" ? kPng : kJpeg);
    }
    const fx::Image a_out = fx::stb_read(out + "/a." + ext);
    EXPECT_EQ(a_out.width, a_source.width);
    EXPECT_EQ(a_out.height, a_source.height);
    // PNG is lossless, and a low quality must not reach it.
    if (format == 1) EXPECT_EQ(fx::max_abs_diff(a_out, a_source), 0);
  }
  EXPECT_EQ(pipe.opens(), 0) << "the named pipe was opened";
  EXPECT_EQ(snapshot(in), in_before);
  EXPECT_EQ(snapshot(in + "/sub.heic"), sub_before);
  EXPECT_EQ(names_in(elsewhere), Names{"target.heic"});
}

TEST_F(BatchTest, UndecodableHeicIsNotCounted) {
  const std::string in = input("in", {"good.heic"});
  // A file-type box that passes the probe, then nothing libheif can read.
  Bytes bad = {0, 0, 0, 24, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c',
               0, 0, 0, 0,  'm', 'i', 'f', '1', 'h', 'e', 'i', 'c'};
  bad.resize(200, 0xAB);
  fx::write_file(in + "/bad.heic", bad);
  ASSERT_EQ(vardel_is_heic((in + "/bad.heic").c_str()), 1);
  const std::string out = make_dir("out");

  EXPECT_EQ(vardel_batch(in.c_str(), out.c_str(), 2, 90), 1);
  EXPECT_STREQ(vardel_last_error(), "");
  EXPECT_EQ(names_in(out), Names{"good.jpg"});
}

// ---------------------------------------------------------------------------
// Directory arguments.

TEST_F(BatchTest, RefusedDirectoriesReturnMinusOneWithTheirMessage) {
  const std::string in = input("in", {"a.heic"});
  const std::string out = make_dir("out");
  const std::string file = tmp_ / "plain.txt";
  fx::write_file(file, std::string("x"));
  const std::string missing = tmp_ / "missing";
  const struct {
    const char *name;
    const char *in_dir;
    const char *out_dir;
    const char *message;
  } cases[] = {
      {"null_in", nullptr, out.c_str(), "Invalid directory paths for vardel_batch"},
      {"null_out", in.c_str(), nullptr, "Invalid directory paths for vardel_batch"},
      {"both_null", nullptr, nullptr, "Invalid directory paths for vardel_batch"},
      {"missing_in", missing.c_str(), out.c_str(), "Failed opening input directory"},
      {"file_as_in", file.c_str(), out.c_str(), "Failed opening input directory"},
      {"empty_in", "", out.c_str(), "Failed opening input directory"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vardel_batch(c.in_dir, c.out_dir, 1, 90), -1);
    EXPECT_STREQ(vardel_last_error(), c.message);
  }
  EXPECT_TRUE(names_in(out).empty());
}

TEST_F(BatchTest, EmptyInputDirectoryGivesZero) {
  const std::string in = make_dir("in");
  const std::string out = make_dir("out");
  ASSERT_EQ(vardel_to_png(nullptr, nullptr), 0);
  EXPECT_EQ(vardel_batch(in.c_str(), out.c_str(), 1, 90), 0);
  EXPECT_STREQ(vardel_last_error(), "");
}

TEST_F(BatchTest, MissingOutputDirectoryIsNotCreated) {
  const std::string in = input("in", {"a.heic", "b.heic"});
  const std::string out = tmp_ / "no_such_out";
  for (const int format : {1, 2}) {
    SCOPED_TRACE(format);
    ASSERT_EQ(vardel_to_png(nullptr, nullptr), 0);
    EXPECT_EQ(vardel_batch(in.c_str(), out.c_str(), format, 90), 0);
    EXPECT_STREQ(vardel_last_error(), "");
    EXPECT_FALSE(fx::exists(out));
  }
}

TEST_F(BatchTest, EmptyOutputDirectoryWritesNothing) {
  // "<empty>/<base>.<ext>" names a file in the root directory.
  const std::string base = "vardel-batch-empty-out-dir-" + std::to_string(getpid());
  const std::string in = input("in", {base + ".heic"});
  for (const int format : {1, 2}) {
    SCOPED_TRACE(format);
    const std::string in_root = "/" + base + (format == 1 ? ".png" : ".jpg");
    ASSERT_EQ(vardel_to_png(nullptr, nullptr), 0);
    EXPECT_EQ(vardel_batch(in.c_str(), "", format, 90), 0);
    EXPECT_STREQ(vardel_last_error(), "");
    EXPECT_FALSE(fx::exists(in_root)) << "written into the root directory";
    unlink(in_root.c_str());
  }
  EXPECT_EQ(names_in(in), Names{base + ".heic"});
}

TEST_F(BatchTest, InputDirectoryWithATrailingSlash) {
  const std::string in = input("in", {"a.heic", "b.heic"});
  const std::string out = make_dir("out");
  EXPECT_EQ(vardel_batch((in + "/").c_str(), out.c_str(), 1, 90), 2);
  EXPECT_EQ(names_in(out), (Names{"a.png", "b.png"}));
}

TEST_F(BatchTest, OutputIntoTheInputDirectory) {
  const std::string in = input("in", {"a.heic", "b.heic", "c.heic"});
  for (const int format : {1, 2}) {
    SCOPED_TRACE(format);
    const std::string ext = format == 1 ? ".png" : ".jpg";
    // Outputs that the stream delivers are not HEIC files and not counted.
    EXPECT_EQ(vardel_batch(in.c_str(), in.c_str(), format, 90), 3);
    EXPECT_STREQ(vardel_last_error(), "");
    for (const char *name : {"a", "b", "c"}) EXPECT_TRUE(fx::exists(in + "/" + name + ext)) << name;
  }
  EXPECT_EQ(names_in(in).size(), 9u);
}

// An output name taken by a HEIC file (a photo named x.jpg, or a link to an
// input) is never written over: that file fails, the others are converted.
TEST_F(BatchTest, NeverWritesOverAHeicFile) {
  const std::string in = input("over", {"x.jpg", "y.heic"});
  ASSERT_EQ(symlink("y.heic", (in + "/z.jpg").c_str()), 0);
  fx::write_file(in + "/z.heic", heics().b_bytes);
  // x.jpg -> x.jpg (itself), y.heic -> y.jpg (new), z.heic -> z.jpg (a link to y.heic).
  EXPECT_EQ(vardel_batch(in.c_str(), in.c_str(), VARDEL_BATCH_JPEG, 90), 1);
  EXPECT_EQ(fx::read_file(in + "/x.jpg"), heics().a_bytes);
  EXPECT_EQ(fx::read_file(in + "/y.heic"), heics().a_bytes);
  EXPECT_EQ(fx::head(in + "/y.jpg", 3), kJpeg);
  EXPECT_TRUE(fs::is_symlink(in + "/z.jpg"));
  EXPECT_EQ(fx::temporaries(in), "");
}

TEST_F(BatchTest, InputPathsBeyond2047BytesAreNeverOpened) {
  // "<in>/" and a name of 100 bytes fill the 2047 bytes exactly.  A longer
  // name cut to those bytes would name the shorter file and convert it again.
  const std::string in = deep_dir(make_dir("in"), 2047 - 101);
  const std::string fits(100, 'p');
  const std::string too_long = fits + "-longer.heic";
  for (const std::string &name : {std::string("short.heic"), fits, too_long})
    fx::write_file(in + "/" + name, heics().a_bytes);
  const std::string out = make_dir("out");

  EXPECT_EQ(vardel_batch(in.c_str(), out.c_str(), 1, 90), 2);
  EXPECT_EQ(names_in(out), (Names{"short.png", fits + ".png"}));
  EXPECT_STREQ(vardel_last_error(), "");
}

// ---------------------------------------------------------------------------
// The corpus.

TEST(BatchCorpus, ACopyOfTheHeicFolderConvertsEveryFile) {
  const std::string corpus = fx::corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "no corpus at ../shared/corpus";
  fx::TempDir tmp;
  const std::string in = tmp / "in", out = tmp / "out";
  fs::create_directory(in);
  fs::create_directory(out);
  int files = 0;
  Names expected;
  for (const auto &entry : fs::directory_iterator(corpus + "/heic")) {
    fs::copy_file(entry.path(), in + "/" + entry.path().filename().string());
    expected.insert(entry.path().stem().string() + ".jpg");
    ++files;
  }
  EXPECT_EQ(vardel_batch(in.c_str(), out.c_str(), 2, 80), files);
  EXPECT_STREQ(vardel_last_error(), "");
  EXPECT_EQ(names_in(out), expected);
}

}  // namespace
