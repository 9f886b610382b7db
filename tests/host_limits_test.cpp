// SPDX-License-Identifier: MIT
// host_limits_test.cpp: what a host cannot be made to suffer: every export
// on 12- and 200-megapixel photos (single and grid images) under
// address-space limits from 60 MB to 2 GB ends normally, and a path swapped
// for a named pipe mid-call never hangs one.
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

// The photos, each in a folder of its own, and the encoder's source, made
// once: a 12 MP encode takes seconds.  A 12 MP single image with a
// thumbnail and EXIF, a 12 MP grid of 512 x 512 tiles as phones store
// photos, and a 200 MP grid whose decode needs more than a gigabyte.
enum PhotoKind : size_t { kSingle12, kGrid12, kGrid200, kPhotoKinds };
const char *const kPhotoNames[kPhotoKinds] = {"single_12mp", "grid_12mp", "grid_200mp"};

// Each made on first use (a test process runs one export on one photo).
class MemoryLimits : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // The folder of the photo of 'kind' (its in/photo.heic and an out/), or
  // "" when it could not be made.
  static std::string photo_folder(size_t kind) {
    if (!dir_) dir_ = new fx::TempDir;
    const std::string folder = *dir_ / kPhotoNames[kind];
    if (fx::exists(folder + "/in/photo.heic")) return folder;
    for (const char *sub : {"", "/in", "/out"}) mkdir((folder + sub).c_str(), 0700);
    const std::string path = folder + "/in/photo.heic";
    std::string error;
    bool made = false;
    if (kind == kSingle12) {
      fx::HeicRecipe recipe;
      recipe.width = 4032;
      recipe.height = 3024;
      recipe.quality = 20;
      recipe.preset = "ultrafast";
      recipe.thumbnail_boxes = {320};
      recipe.exif_blocks = {tk::heif_exif_item(fx::Block(true).layout({}).bytes())};
      made = fx::write_heic(path, recipe);
    } else {
      tk::GridRecipe grid;  // 4032 x 3024 in 8 x 6 tiles of 512
      if (kind == kGrid200) {
        grid.tile_width = grid.tile_height = 1024;
        grid.columns = grid.rows = 14;
        grid.width = grid.height = 14336;
      }
      made = tk::write_grid_heic(path, grid, &error);
      EXPECT_EQ(error, "");
    }
    return made ? folder : "";
  }
  // The encoders' source image.
  static std::string source() {
    if (!dir_) dir_ = new fx::TempDir;
    const std::string path = *dir_ / "source.jpg";
    if (!fx::exists(path) &&
        !fx::write_source(path, fx::pattern(4032, 3024, 3, 7), fx::SourceFormat::jpeg, 60))
      return "";
    return path;
  }
  static fx::TempDir *dir_;
};
fx::TempDir *MemoryLimits::dir_ = nullptr;

int discard(void *, const void *, size_t) { return 1; }

// Every export that reads a file, on one photo (and, for the encoders, the
// suite's source), writing into the photo's folder.
std::vector<Export> exports_on(const std::string &dir, const std::string &source) {
  const std::string folder = dir + "/in", outs = dir + "/out";
  const std::string in = folder + "/photo.heic";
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
      {"vardel_convert", [=] { return vardel_convert(in.c_str(), at("c.jpg").c_str(), nullptr); }},
      {"vardel_convert_memory",
       [=] {
         const fx::Bytes bytes = fx::read_file(in);
         vardel_convert_options options;
         vardel_convert_options_init(&options);
         options.format = VARDEL_FORMAT_PNG;
         return vardel_convert_memory(bytes.data(), bytes.size(), discard, nullptr, &options);
       }},
      {"vardel_from_image", [=] { return vardel_from_image(source.c_str(), at("e.heic").c_str(), 50); }},
      {"vardel_encode", [=] { return vardel_encode(source.c_str(), at("f.heic").c_str(), nullptr); }},
  };
}

constexpr size_t kExportCount = 12;
constexpr size_t kPhotoCall = 8;      // vardel_convert
constexpr size_t kFirstEncoder = 10;  // the encoders read the source, not the photo

// The headrooms swept: for a grid 60 MB, then 10 % more each step, to
// 2 GB; for the single image (which shares the grids' decode path) a few
// steps to 600 MB; then none.
std::vector<long> swept_limits_mb(size_t kind) {
  if (kind == kSingle12) return {60, 90, 135, 200, 300, 450, 600, 0};
  std::vector<long> limits;
  for (double mb = 60; mb <= 2048; mb *= 1.1) limits.push_back(static_cast<long>(mb));
  limits.push_back(0);
  return limits;
}

// One export on one photo a test, so that the sweeps run beside each other.
// The 200 MP photo's decode takes some 15 s on one core under a limit, so
// by default only the photo family's call and one of the thirteen sweep it;
// VARDEL_LONG_TESTS=1 sweeps every export over it.
class MemoryLimitsOf : public MemoryLimits,
                       public ::testing::WithParamInterface<std::tuple<size_t, size_t>> {};

TEST_P(MemoryLimitsOf, EndsNormallyOrSaysWhy) {
  if (under_memory_tool())
    GTEST_SKIP() << "an address-space limit breaks the memory tool's own shadow mappings";
  const auto [kind, which] = GetParam();
  if (kind != kSingle12 && which >= kFirstEncoder) GTEST_SKIP() << "the encoders read no photo";
  const char *long_tests = getenv("VARDEL_LONG_TESTS");
  const bool all = long_tests != nullptr && strcmp(long_tests, "1") == 0;
  if (kind == kGrid200 && !all && which != kPhotoCall && which != 0)
    GTEST_SKIP() << "the 200 MP sweep of this export runs with VARDEL_LONG_TESTS=1";
  const std::string folder = photo_folder(kind);
  const std::string source_path = which >= kFirstEncoder ? source() : "";
  ASSERT_NE(folder, "");
  if (which >= kFirstEncoder) ASSERT_NE(source_path, "");
  const std::vector<Export> exports = exports_on(folder, source_path);
  ASSERT_EQ(exports.size(), kExportCount);
  const Export &e = exports[which];
  for (const long limit : swept_limits_mb(kind)) {
    if (limit != 0 && limit < e.least_mb) continue;
    SCOPED_TRACE(std::string(e.name) + " on " + kPhotoNames[kind] + " under " +
                 std::to_string(limit) + " MB");
    const fx::ChildEnd got =
        fx::in_child(e.call, {.address_space_mb = limit, .alarm_seconds = 300});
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
    // A photo that decodes without a limit is never blamed for one.
    EXPECT_EQ(got.message.find("Invalid input"), std::string::npos) << got.message;
    EXPECT_EQ(got.message.find("Decoder plugin"), std::string::npos) << got.message;
  }
}

INSTANTIATE_TEST_SUITE_P(Exports, MemoryLimitsOf,
                         ::testing::Combine(::testing::Range<size_t>(0, kPhotoKinds),
                                            ::testing::Range<size_t>(0, kExportCount)),
                         [](const auto &info) {
                           return std::string(kPhotoNames[std::get<0>(info.param)]) + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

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

namespace {

// The address space the photo family states it needs beyond what the
// process already maps (vardel.h): a grid of 512-pixel tiles 256 MiB
// whatever its size; a single picture 160 MiB and 8 bytes a pixel.
constexpr long kGridRoomMb = 256;
long single_room_mb(long pixels) { return 160 + (pixels * 8 >> 20); }

struct ContractPhoto {
  const char *name;
  bool grid;
  int width, height, tile_columns, tile_rows;
  bool turned;  // stored with a quarter turn, as cameras held upright store them
};
const ContractPhoto kContractPhotos[] = {
    {"grid_1mp", true, 1152, 864, 3, 2, false},
    {"grid_12mp_turned", true, 4032, 3024, 8, 6, true},
    {"grid_200mp_turned", true, 16320, 12240, 32, 24, true},
    {"single_12mp", false, 4032, 3024, 0, 0, false},
};

class MemoryContract : public ::testing::TestWithParam<ContractPhoto> {};

// Above the stated room the call converts; well below it, it fails saying
// it is out of memory, never by a signal or a hang.
TEST_P(MemoryContract, TheStatedRoomSufficesAndLessIsOutOfMemory) {
  if (under_memory_tool())
    GTEST_SKIP() << "an address-space limit breaks the memory tool's own shadow mappings";
  const ContractPhoto &photo = GetParam();
  fx::TempDir dir;
  const std::string in = dir / "photo.heic";
  if (photo.grid) {
    tk::GridRecipe grid;
    grid.columns = photo.tile_columns;
    grid.rows = photo.tile_rows;
    grid.width = photo.width;
    grid.height = photo.height;
    if (photo.turned) grid.steps = {{false, 3}};
    std::string error;
    ASSERT_TRUE(tk::write_grid_heic(in, grid, &error)) << error;
  } else {
    fx::HeicRecipe recipe;
    recipe.width = photo.width;
    recipe.height = photo.height;
    recipe.quality = 20;
    recipe.preset = "ultrafast";
    ASSERT_TRUE(fx::write_heic(in, recipe));
  }
  const long room = photo.grid ? kGridRoomMb : single_room_mb(long(photo.width) * photo.height);
  for (const char *ext : {".jpg", ".png"}) {
    const std::string out = dir / (std::string("out") + ext);
    const auto call = [&] { return vardel_convert(in.c_str(), out.c_str(), nullptr); };
    for (const long limit : {room, room * 2 / 5}) {
      SCOPED_TRACE(std::string(photo.name) + " to " + ext + " under " + std::to_string(limit) +
                   " MB");
      unlink(out.c_str());
      const fx::ChildEnd got = fx::in_child(call, {.address_space_mb = limit, .alarm_seconds = 300});
      ASSERT_TRUE(got.exited) << (got.signal == SIGALRM ? "the call hung" : "ended by a signal: ")
                              << got.signal;
      if (limit == room) {
        EXPECT_EQ(got.result, 1) << got.message;
        EXPECT_EQ(got.message, "");
      } else {
        EXPECT_EQ(got.result, 0);
        EXPECT_NE(got.message.find("Out of memory"), std::string::npos) << got.message;
        EXPECT_FALSE(fx::exists(out));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Photos, MemoryContract, ::testing::ValuesIn(kContractPhotos),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
