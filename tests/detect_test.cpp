// SPDX-License-Identifier: MIT
// detect_test.cpp: HEIC files told by their first 64 bytes, with and without libheif's word.
#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fifo_guard.h"
#include "fixtures.h"
#include "vardel.h"

namespace {

using fx::Bytes;

// The bytes of a literal, embedded zero bytes included.
template <size_t N>
std::string raw(const char (&text)[N]) {
  return std::string(text, N - 1);
}
Bytes bytes(const std::string &text) { return Bytes(text.begin(), text.end()); }

// A file-type box of 'size' bytes: major brand, minor version 0, then the
// compatible brands as one string of four-letter groups.
Bytes ftyp(const std::string &major, const std::string &compatible = "") {
  const size_t size = 16 + compatible.size();
  Bytes b = {0, 0, 0, static_cast<uint8_t>(size)};
  for (const std::string &part : {std::string("ftyp"), major, std::string(4, '\0'), compatible})
    b.insert(b.end(), part.begin(), part.end());
  return b;
}

Bytes cut(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

// 'b' padded with zero bytes to 'at', then 'text' written there.
Bytes with_at(Bytes b, size_t at, const std::string &text) {
  if (b.size() < at + text.size()) b.resize(at + text.size(), 0);
  std::copy(text.begin(), text.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
  return b;
}

// What libheif alone says of the probe; the rows below state it so that the
// brand test is seen to decide where libheif does not.
enum class Libheif { yes, no_or_maybe, any };

struct Case {
  const char *name;
  Bytes content;
  Libheif libheif;
  int expected;
};

std::vector<Case> cases() {
  const Bytes heic_box = ftyp("heic", "mif1heic");
  // A file-type box of 24 bytes that ends well before the probe does.
  const Bytes short_box = ftyp("isom", "mp41isom");
  const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F',
                      0,    1,    1,    0,    0, 1,  0,   1,   0,   0};
  const Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0,
                     0,    13,  'I', 'H', 'D',  'R',  0,    0,    0, 1};
  return {
      {"eleven_bytes_of_a_heic_box", cut(heic_box, 11), Libheif::any, 0},
      {"twelve_bytes_of_a_heic_box", cut(heic_box, 12), Libheif::yes, 1},
      // The first compatible group would need bytes 16..19.
      {"eighteen_bytes_foreign_major", with_at(cut(ftyp("isom"), 16), 16, "mi"),
       Libheif::no_or_maybe, 0},
      {"mif1_major", ftyp("mif1", "isom"), Libheif::no_or_maybe, 1},
      {"msf1_major", ftyp("msf1", "isom"), Libheif::any, 1},
      {"mif1_compatible", ftyp("isom", "mp41mif1"), Libheif::no_or_maybe, 1},
      {"msf1_compatible", ftyp("mp41", "isommsf1"), Libheif::no_or_maybe, 1},
      {"hevc_compatible", ftyp("isom", "hevc"), Libheif::no_or_maybe, 1},
      {"only_isom_and_mp41", ftyp("isom", "isommp41"), Libheif::no_or_maybe, 0},
      {"upper_case_brands", ftyp("HEIC", "MIF1HEIC"), Libheif::no_or_maybe, 0},
      // A 'free' box of 20 bytes at 24 whose payload ends with "heic" at 40.
      {"brand_beyond_the_box_at_40",
       with_at(with_at(short_box, 24, raw("\0\0\0\024free")), 40, "heic"), Libheif::no_or_maybe, 1},
      {"brand_off_the_four_byte_grid", with_at(short_box, 41, "heic"), Libheif::no_or_maybe, 0},
      {"brand_in_the_last_group_60", with_at(short_box, 60, "heic"), Libheif::no_or_maybe, 1},
      {"brand_past_the_probe_at_64", with_at(short_box, 64, "heic"), Libheif::no_or_maybe, 0},
      {"brand_cut_by_the_file_end", cut(with_at(short_box, 60, "heic"), 62), Libheif::no_or_maybe,
       0},
      {"brand_without_ftyp", with_at(bytes(raw("\0\0\0\030moov")), 8, "heicmif1"),
       Libheif::no_or_maybe, 0},
      {"jpeg", jpeg, Libheif::no_or_maybe, 0},
      {"png", png, Libheif::no_or_maybe, 0},
      {"text", bytes("heic mif1 ftyp: a text file that names brands\n"), Libheif::no_or_maybe, 0},
      {"empty_file", Bytes(), Libheif::any, 0},
  };
}

class DetectTest : public ::testing::Test {
 protected:
  fx::TempDir dir_;
};

TEST_F(DetectTest, JudgesFilesByTheirFirstBytes) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ / c.name;
    fx::write_file(path, c.content);
    if (c.libheif != Libheif::any) {
      const size_t n = std::min<size_t>(c.content.size(), 64);
      const heif_filetype_result r = heif_check_filetype(c.content.data(), static_cast<int>(n));
      const bool yes = r == heif_filetype_yes_supported || r == heif_filetype_yes_unsupported;
      ASSERT_EQ(yes, c.libheif == Libheif::yes) << "libheif's verdict " << r;
    }
    EXPECT_EQ(vardel_is_heic(path.c_str()), c.expected);
  }
}

TEST_F(DetectTest, EncodedHeicFileIsHeic) {
  fx::HeicRecipe recipe;
  recipe.width = 32;
  recipe.height = 32;
  const std::string path = dir_ / "small.bin";  // the name plays no part
  ASSERT_TRUE(fx::write_heic(path, recipe));
  EXPECT_EQ(vardel_is_heic(path.c_str()), 1);
}

TEST_F(DetectTest, PathsThatHoldNothingToJudge) {
  const std::string sub = dir_ / "sub.heic";
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  EXPECT_EQ(vardel_is_heic(sub.c_str()), 0);
  EXPECT_EQ(vardel_is_heic((dir_ / "missing.heic").c_str()), 0);
  EXPECT_EQ(vardel_is_heic(nullptr), 0);
  EXPECT_EQ(vardel_is_heic(""), 0);
}

TEST_F(DetectTest, NamedPipeIsNeverOpened) {
  // The pipe would deliver a HEIC box to a reader: a 1 means it was read.
  fx::FifoGuard pipe(dir_ / "pipe.heic", ftyp("heic", "mif1heic"));
  ASSERT_TRUE(pipe.made());
  EXPECT_EQ(vardel_is_heic((dir_ / "pipe.heic").c_str()), 0);
  EXPECT_EQ(pipe.opens(), 0);
}

TEST_F(DetectTest, LeavesTheErrorSlotAsItWas) {
  const std::string yes = dir_ / "yes.heic";
  const std::string no = dir_ / "no.txt";
  fx::write_file(yes, ftyp("heic", "mif1"));
  fx::write_file(no, std::string("plain text"));

  ASSERT_EQ(vardel_to_png(nullptr, "x.png"), 0);
  for (const std::string &path : {yes, no, dir_ / "missing", std::string()}) {
    SCOPED_TRACE(path);
    vardel_is_heic(path.c_str());
    EXPECT_STREQ(vardel_last_error(), "Invalid arguments to vardel_to_png");
  }
  vardel_is_heic(nullptr);
  EXPECT_STREQ(vardel_last_error(), "Invalid arguments to vardel_to_png");

  vardel_init();
  EXPECT_EQ(vardel_is_heic(no.c_str()), 0);
  EXPECT_STREQ(vardel_last_error(), "");
}

TEST(DetectCorpus, HeicFilesYesOtherImagesNo) {
  const std::string corpus = fx::corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "no corpus at ../shared/corpus";
  namespace fs = std::filesystem;
  for (const auto &entry : fs::directory_iterator(corpus + "/heic")) {
    SCOPED_TRACE(entry.path().string());
    EXPECT_EQ(vardel_is_heic(entry.path().c_str()), 1);
  }
  // sources/ holds no HEIF file; of broken/, the files not named .heic and
  // the empty one are not HEIF either.
  for (const char *sub : {"/sources", "/broken"}) {
    for (const auto &entry : fs::directory_iterator(corpus + sub)) {
      const bool heif_named = entry.path().extension() == ".heic";
      if (heif_named && fs::file_size(entry.path()) > 0) continue;
      SCOPED_TRACE(entry.path().string());
      EXPECT_EQ(vardel_is_heic(entry.path().c_str()), 0);
    }
  }
}

}  // namespace

// The pipe guard itself: a reader that only opens the pipe without waiting
// to learn what it is does not count as one that read it.
TEST(FifoGuardTest, TellsAReaderThatTookBytesFromOneThatOnlyLooked) {
  fx::TempDir dir;
  const std::string looked = dir / "looked", read = dir / "read";
  fx::FifoGuard look_pipe(looked, fx::Bytes(64, 'x'));
  fx::FifoGuard read_pipe(read, fx::Bytes(64, 'x'));
  ASSERT_TRUE(look_pipe.made() && read_pipe.made());
  const int a = open(looked.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(a, 0);
  close(a);
  const int b = open(read.c_str(), O_RDONLY);
  ASSERT_GE(b, 0);
  char byte = 0;
  EXPECT_EQ(::read(b, &byte, 1), 1);
  close(b);
  EXPECT_EQ(look_pipe.reads(), 0);
  EXPECT_EQ(read_pipe.reads(), 1);
}
