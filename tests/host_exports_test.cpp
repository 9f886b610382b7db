// SPDX-License-Identifier: MIT
// host_exports_test.cpp: the rules the library lends its hosts: the format
// a name asks for, and the sweep of the temporaries a killed writer left.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures.h"
#include "vardel.h"

namespace {

TEST(FormatOfName, BothRulesAgreeWithTheirExports) {
  struct Case {
    const char *path;
    int convert_rule, to_image_rule;
  };
  constexpr int kAuto = VARDEL_FORMAT_AUTO, kJpeg = VARDEL_FORMAT_JPEG, kPng = VARDEL_FORMAT_PNG,
                kBmp = VARDEL_FORMAT_BMP;
  const Case cases[] = {
      {"a.jpg", kJpeg, kJpeg},    {"a.JPEG", kJpeg, kJpeg},   {"dir/a.Png", kPng, kPng},
      {"a.bmp", kBmp, kBmp},      {"a.tif", kAuto, kAuto},    {"a", kAuto, kAuto},
      {"a.jpg.x", kAuto, kAuto},  {"a.x.jpg", kJpeg, kJpeg},  {"", kAuto, kAuto},
      // The two rules part on a name that starts with its only dot, and on
      // a dot in a folder's name.
      {"d/.jpg", kAuto, kJpeg},   {".jpg", kAuto, kAuto},     {"x.jpg/out", kAuto, kAuto},
      {"x.d/out", kAuto, kAuto},  {"x.d/.bmp", kAuto, kBmp},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(vardel_format_of_name(c.path, VARDEL_NAME_RULE_CONVERT), c.convert_rule);
    EXPECT_EQ(vardel_format_of_name(c.path, VARDEL_NAME_RULE_TO_IMAGE), c.to_image_rule);
  }
  EXPECT_EQ(vardel_format_of_name(nullptr, VARDEL_NAME_RULE_CONVERT), kAuto);
  EXPECT_EQ(vardel_format_of_name("a.jpg", 2), kAuto);
  EXPECT_EQ(vardel_format_of_name("a.jpg", -1), kAuto);
}

// The pid of a child that has ended and been reaped: no process has it
// (until the kernel hands it out again, which a test cannot wait for).
long ended_pid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return child;
}

std::vector<std::string> names_in(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RemoveTemporaries, TakesOnlyTheTemporariesOfThatOutput) {
  fx::TempDir dir;
  const std::string live = std::to_string(getpid()), dead = std::to_string(ended_pid());
  const std::vector<std::string> of_output = {".x.jpg.vardel-" + live + "-0123abcd.tmp",
                                              ".x.jpg.vardel-" + dead + "-ffffffff.tmp"};
  const std::vector<std::string> others = {
      "x.jpg",                                     // the output itself
      ".y.jpg.vardel-" + dead + "-0123abcd.tmp",   // another output's
      ".x.jpg.vardel-" + dead + "-0123abc.tmp",    // seven hex digits
      ".x.jpg.vardel-" + dead + "-0123abcx.tmp",   // not hex
      ".x.jpg.vardel-" + dead + "-0123abcd.tmpx",  // another ending
      ".x.jpg.vardel--0123abcd.tmp",               // no pid
      "x.jpg.vardel-" + dead + "-0123abcd.tmp",    // not hidden
      ".x.jpg.vardel-part",
  };
  for (const std::string &n : of_output) fx::write_file(dir / n, fx::Bytes{1});
  for (const std::string &n : others) fx::write_file(dir / n, fx::Bytes{2});
  const std::string out = dir / "x.jpg";

  // A live writer's temporary stays under DEAD_ONLY; without it, it goes too.
  EXPECT_EQ(vardel_remove_temporaries(out.c_str(), VARDEL_TEMPORARIES_DEAD_ONLY), 1);
  EXPECT_STREQ(vardel_thread_error(), "");
  std::vector<std::string> want = others;
  want.push_back(of_output[0]);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names_in(dir.path()), want);
  EXPECT_EQ(vardel_remove_temporaries(out.c_str(), 0), 1);
  want = others;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names_in(dir.path()), want);
  EXPECT_EQ(vardel_remove_temporaries(out.c_str(), 0), 0);
}

// A writer killed by the system in the middle of its write (the file size
// limit's SIGXFSZ, as deterministic as a kill mid-write gets) leaves the
// library's temporary, which the sweep then finds by the dead pid.
TEST(RemoveTemporaries, TheTemporaryOfAKilledWriterIsSwept) {
  fx::TempDir dir;
  const std::string out = dir / "photo.png", heic = dir / "in.heic";
  fx::HeicRecipe recipe;
  recipe.width = 256;
  recipe.height = 256;
  ASSERT_TRUE(fx::write_heic(heic, recipe));
  const pid_t child = fork();
  if (child == 0) {
    const rlimit no_core = {0, 0}, small = {4096, 4096};
    setrlimit(RLIMIT_CORE, &no_core);
    setrlimit(RLIMIT_FSIZE, &small);
    vardel_convert(heic.c_str(), out.c_str(), nullptr);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  std::vector<std::string> names = names_in(dir.path());
  ASSERT_EQ(names.size(), 2u);  // in.heic and the temporary, no photo.png
  EXPECT_EQ(names[0].rfind(".photo.png.vardel-" + std::to_string(child) + "-", 0), 0u) << names[0];
  EXPECT_EQ(vardel_remove_temporaries(out.c_str(), VARDEL_TEMPORARIES_DEAD_ONLY), 1);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"in.heic"});
}

TEST(RemoveTemporaries, RefusalsAndFolders) {
  fx::TempDir dir;
  EXPECT_EQ(vardel_remove_temporaries((dir / "missing/x.jpg").c_str(), 0), 0);
  EXPECT_STREQ(vardel_thread_error(), "");
  struct Case {
    const char *path;
    unsigned flags;
  };
  const Case invalid[] = {{nullptr, 0}, {"", 0}, {"x.jpg", 2}, {"x.jpg", ~0u}};
  for (const Case &c : invalid) {
    EXPECT_EQ(vardel_remove_temporaries(c.path, c.flags), -1);
    EXPECT_STREQ(vardel_thread_error(), "Invalid arguments to vardel_remove_temporaries");
  }
  fx::write_file(dir / "file", fx::Bytes{1});
  const std::string under_file = dir / "file/x.jpg";
  EXPECT_EQ(vardel_remove_temporaries(under_file.c_str(), 0), -1);
  EXPECT_EQ(std::string(vardel_thread_error()),
            "Failed reading the folder of '" + under_file + "': Not a directory");
  // A bare name sweeps the working directory.
  EXPECT_EQ(vardel_remove_temporaries("no-such-output-here.jpg", 0), 0);
}

}  // namespace
