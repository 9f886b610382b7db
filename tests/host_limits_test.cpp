// host_limits_test.cpp: what a host cannot be made to suffer: every export
// on a 12-megapixel photo under address-space limits from 60 to 600 MB ends
// normally, and a path swapped for a named pipe mid-call never hangs one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "vardel.h"

namespace {

bool under_memory_tool() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#endif
#endif
  const char *preload = getenv("LD_PRELOAD");
  return preload != nullptr && strstr(preload, "vgpreload") != nullptr;
}

struct Export {
  const char *name;
  std::function<int()> call;
  bool counts = false;  // answers a count: -1 with a message, else the slot is empty
  // The least headroom the call is run with, should a dependency ever fail
  // to cope with a refused allocation.
  long least_mb = 0;
};

// The photo and its source, made once: a 12 MP encode takes seconds.
class MemoryLimits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fx::TempDir;
    const std::string folder = *dir_ / "in";
    mkdir(folder.c_str(), 0700);
    fx::HeicRecipe recipe;
    recipe.width = 4032;
    recipe.height = 3024;
    recipe.quality = 20;
    recipe.preset = "ultrafast";
    recipe.thumbnail_boxes = {320};
    recipe.exif_blocks = {tk::heif_exif_item(fx::Block(true).layout({}).bytes())};
    made_ = fx::write_heic(folder + "/photo.heic", recipe);
    made_ = made_ && fx::write_source(*dir_ / "source.jpg", fx::pattern(4032, 3024, 3, 7),
                                      fx::SourceFormat::jpeg, 60);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fx::TempDir *dir_;
  static bool made_;
};
fx::TempDir *MemoryLimits::dir_ = nullptr;
bool MemoryLimits::made_ = false;

// Every export that reads a file, by name, on the suite's photo and source.
std::vector<Export> exports_on(const fx::TempDir &tmp) {
  const std::string dir = tmp.path();
  const std::string folder = dir + "/in", outs = dir + "/out";
  mkdir(outs.c_str(), 0700);
  const std::string in = folder + "/photo.heic", src = dir + "/source.jpg";
  const auto at = [dir](const char *name) { return dir + "/" + name; };
  return {
      {"vardel_to_jpg", [=] { return vardel_to_jpg(in.c_str(), at("a.jpg").c_str(), 90); }},
      {"vardel_to_png", [=] { return vardel_to_png(in.c_str(), at("a.png").c_str()); }},
      {"vardel_to_bmp", [=] { return vardel_to_bmp(in.c_str(), at("a.bmp").c_str()); }},
      {"vardel_to_image", [=] { return vardel_to_image(in.c_str(), at("b.png").c_str()); }},
      {"vardel_thumbnail", [=] { return vardel_thumbnail(in.c_str(), at("t.jpg").c_str()); }},
      {"vardel_info", [=] { return vardel_info(in.c_str()) != nullptr ? 1 : 0; }},
      {"vardel_exif", [=] { return vardel_exif(in.c_str()) != nullptr ? 1 : 0; }},
      {"vardel_batch", [=] { return vardel_batch(folder.c_str(), outs.c_str(), VARDEL_BATCH_PNG, 0); },
       true},
      {"vardel_from_image", [=] { return vardel_from_image(src.c_str(), at("e.heic").c_str(), 50); }},
  };
}

constexpr size_t kExportCount = 9;

// One export a test, so that the sweep of each runs beside the others'.
class MemoryLimitsOf : public MemoryLimits, public ::testing::WithParamInterface<size_t> {};

TEST_P(MemoryLimitsOf, EndsNormallyOnATwelveMegapixelPhoto) {
  if (under_memory_tool())
    GTEST_SKIP() << "an address-space limit breaks the memory tool's own shadow mappings";
  ASSERT_TRUE(made_);
  const std::vector<Export> exports = exports_on(*dir_);
  ASSERT_EQ(exports.size(), kExportCount);
  const Export &e = exports[GetParam()];
  // Then without a limit, where every call must succeed.
  const long limits_mb[] = {60, 90, 135, 200, 300, 450, 600, 0};
  for (const long limit : limits_mb) {
    if (limit != 0 && limit < e.least_mb) continue;
    SCOPED_TRACE(std::string(e.name) + " under " + std::to_string(limit) + " MB");
    const fx::ChildEnd got =
        fx::in_child(e.call, {.address_space_mb = limit, .alarm_seconds = 120});
    EXPECT_TRUE(got.exited) << (got.signal == SIGALRM ? "the call hung" : "ended by a signal: ")
                            << got.signal;
    if (!got.exited) continue;
    if (limit == 0) {
      EXPECT_EQ(got.result, 1) << got.message;
      EXPECT_EQ(got.message, "");
    } else if (e.counts) {
      EXPECT_TRUE((got.result >= 0 && got.message.empty()) ||
                  (got.result == -1 && !got.message.empty()))
          << got.result << " '" << got.message << "'";
    } else {
      EXPECT_TRUE((got.result == 1 && got.message.empty()) ||
                  (got.result == 0 && !got.message.empty()))
          << got.result << " '" << got.message << "'";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Exports, MemoryLimitsOf, ::testing::Range<size_t>(0, kExportCount));

// A small file at the path, then a named pipe renamed over it while the
// call runs: wherever the swap falls, the call returns.
TEST(PathSwaps, APipeRenamedOverTheInputNeverHangsACall) {
  fx::TempDir dir;
  const std::string good = dir / "good.heic", path = dir / "photo.heic", fifo = dir / "pipe";
  ASSERT_TRUE(fx::write_heic(good, fx::HeicRecipe{}));
  const Export exports[] = {
      {"vardel_to_png", [&] { return vardel_to_png(path.c_str(), (dir / "a.png").c_str()); }},
      {"vardel_info", [&] { return vardel_info(path.c_str()) != nullptr ? 1 : 0; }},
      {"vardel_thumbnail", [&] { return vardel_thumbnail(path.c_str(), (dir / "t.png").c_str()); }},
  };
  const fx::Bytes bytes = fx::read_file(good);
  for (int round = 0; round < 200; ++round) {
    const Export &e = exports[round % 3];
    SCOPED_TRACE(std::string(e.name) + " round " + std::to_string(round));
    fx::write_file(path, bytes);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fflush(nullptr);
    const pid_t swapper = fork();
    if (swapper == 0) {
      // Spread the swap over the first milliseconds of the call.
      usleep(useconds_t((round * 37) % 3000));
      _exit(rename(fifo.c_str(), path.c_str()) == 0 ? 0 : 1);
    }
    const fx::ChildEnd got = fx::in_child(e.call, {.alarm_seconds = 10});
    int status = 0;
    waitpid(swapper, &status, 0);
    ASSERT_TRUE(got.exited) << (got.signal == SIGALRM ? "the call hung" : "ended by a signal");
    EXPECT_TRUE((got.result == 1 && got.message.empty()) || (got.result == 0 && !got.message.empty()))
        << got.result << " '" << got.message << "'";
    unlink(path.c_str());
    unlink(fifo.c_str());
  }
}

}  // namespace
