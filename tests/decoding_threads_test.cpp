// SPDX-License-Identifier: MIT
// decoding_threads_test.cpp: how many decoding threads libheif is given, by
// the host's setting and by the CPUs the process may use.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "fixtures.h"
#include "heif/read.h"
#include "heif/tiles.h"
#include "vardel.h"

namespace {

// Sets or unsets VARDEL_DECODING_THREADS for one scope, then restores it.
class Setting {
 public:
  explicit Setting(const std::optional<std::string> &value) {
    if (const char *old = getenv(kName)) old_ = old;
    if (value) setenv(kName, value->c_str(), 1);
    else unsetenv(kName);
  }
  ~Setting() {
    if (old_) setenv(kName, old_->c_str(), 1);
    else unsetenv(kName);
  }

 private:
  static constexpr const char *kName = "VARDEL_DECODING_THREADS";
  std::optional<std::string> old_;
};

int usable_cpus() {
  cpu_set_t set;
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  return CPU_COUNT(&set);
}

TEST(DecodingThreads, FollowTheSettingElseTheUsableCpus) {
  const int cpus = usable_cpus();
  struct Case {
    std::optional<std::string> setting;
    int want;  // -1: the usable CPUs
  };
  const Case cases[] = {
      {std::nullopt, -1}, {"0", 0},    {"1", 1},    {"7", 7},       {"256", 256},
      {"100000", 256},    {"", -1},    {"-2", -1},  {"four", -1},   {"3x", -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.setting ? "'" + *c.setting + "'" : "unset");
    Setting s(c.setting);
    EXPECT_EQ(decoding_threads(), c.want < 0 ? cpus : c.want);
  }
}

// The count is the process's own CPUs (its affinity), not the machine's.
TEST(DecodingThreads, UnsetCountsOnlyTheCpusTheProcessMayUse) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  Setting s(std::nullopt);
  const int threads = decoding_threads();
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(threads, 1);
}

// A grid decoded tile by tile takes the threads the setting names, and
// libheif's own 4 where the setting leaves the count to libheif, as libheif
// decoding it whole would take; unset, one a CPU (at most two a tile row).
TEST(DecodingThreads, TilesTakeTheSettingOrLibheifsFour) {
  fx::TempDir dir;
  const std::string heic = dir / "grid.heic";
  ASSERT_TRUE(tk::write_grid_heic(heic, tk::GridRecipe{}));  // 8 x 6 tiles of 512
  struct Case {
    std::optional<std::string> setting;
    int want;
  };
  const Case cases[] = {{"0", 4}, {"1", 1}, {"7", 7}, {std::nullopt, std::min(usable_cpus(), 16)}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.setting ? "'" + *c.setting + "'" : "unset");
    Setting s(c.setting);
    HeifFile file;
    heif_error err;
    heif_item_id id = 0;
    ASSERT_EQ(open_heic(heic.c_str(), &file, &err), ReadStatus::ok);
    ASSERT_EQ(heif_context_get_primary_image_ID(file.ctx.get(), &id).code, heif_error_Ok);
    TileStream tiles;
    ASSERT_EQ(tiles.start(file, file.primary.get(), id, false, 0, &err), TileStream::Start::ok);
    EXPECT_EQ(tiles.threads(), c.want);
  }
}

// However many threads decode, the output is the same file.
TEST(DecodingThreads, EverySettingWritesTheSameBytes) {
  fx::TempDir dir;
  const std::string heic = dir / "in.heic";
  ASSERT_TRUE(fx::write_heic(heic, {.width = 97, .height = 61}));
  fx::Bytes first;
  for (const char *setting : {"1", "0", "4"}) {
    SCOPED_TRACE(setting);
    Setting s(std::string{setting});
    const std::string out = dir / (std::string(setting) + ".bmp");
    ASSERT_EQ(vardel_to_bmp(heic.c_str(), out.c_str()), 1) << vardel_last_error();
    const fx::Bytes bytes = fx::read_file(out);
    if (first.empty()) first = bytes;
    EXPECT_TRUE(bytes == first);
  }
}

}  // namespace
