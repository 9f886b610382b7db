// SPDX-License-Identifier: MIT
// hostile_test.cpp: files and paths made to break the library: HEIC files
// cut short or claiming absurd sizes, a small file that decodes to a large
// image, paths at and past the system's limits, names that are not UTF-8,
// outputs that cannot be written, and directory entries that lead nowhere.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "vardel.h"

namespace {

namespace fs = std::filesystem;
using fx::Bytes;
using fx::HeicRecipe;

// A camera-like TIFF block behind the 4-byte offset field of a HEIF Exif
// item: IFD0 with Make "Cam" and Orientation 6.
Bytes exif_item() {
  return tk::heif_exif_item(
      fx::Block(false).layout({tk::ascii_entry(271, "Cam"), tk::short_entry(274, 6)}).bytes());
}

// The fixtures every case below starts from, made once.
struct Sources {
  std::string dir;
  std::vector<std::pair<std::string, std::string>> files;  // name, path
};

const Sources &sources() {
  static fx::TempDir dir;
  static Sources s = [] {
    Sources made{dir.path(), {}};
    HeicRecipe rgb;
    rgb.width = 40;
    rgb.height = 30;
    rgb.exif_blocks.push_back(exif_item());
    HeicRecipe alpha;
    alpha.width = 33;
    alpha.height = 17;
    alpha.alpha = true;
    HeicRecipe thumb;
    thumb.width = 200;
    thumb.height = 170;
    thumb.thumbnail_boxes.push_back(64);
    HeicRecipe grey;
    grey.width = 31;
    grey.height = 9;
    grey.grey = true;
    for (const auto &[name, recipe] : {std::pair<const char *, HeicRecipe>{"rgb_exif", rgb},
                                       {"alpha", alpha},
                                       {"thumbnail", thumb},
                                       {"grey", grey}}) {
      const std::string path = dir / (std::string(name) + ".heic");
      if (fx::write_heic(path, recipe)) made.files.emplace_back(name, path);
    }
    return made;
  }();
  return s;
}

// A failure leaves one short line in the slot; a success leaves it empty.
void expect_sound_message(int ok) {
  const std::string msg = vardel_last_error();
  if (ok) {
    EXPECT_EQ(msg, "");
  } else {
    EXPECT_FALSE(msg.empty());
    EXPECT_LE(msg.size(), 255u);
    EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
  }
}

// Every export that reads a HEIC file, run on 'in' with outputs in 'out_dir':
// each success leaves an output that stb reads back, each failure leaves
// none and a sound message.
void every_export(const std::string &in, const std::string &out_dir) {
  struct Writer {
    const char *name;
    std::function<int(const char *, const char *)> fn;
  };
  const Writer writers[] = {
      {"x.jpg", [](const char *i, const char *o) { return vardel_to_jpg(i, o, 90); }},
      {"x.png", vardel_to_png},
      {"x.bmp", vardel_to_bmp},
      {"image.png", vardel_to_image},
      {"thumb.png", vardel_thumbnail},
  };
  for (const Writer &w : writers) {
    SCOPED_TRACE(w.name);
    const std::string out = out_dir + "/" + w.name;
    const int ok = w.fn(in.c_str(), out.c_str());
    expect_sound_message(ok);
    if (ok) {
      const fx::Image back = fx::stb_read(out);
      EXPECT_GT(back.width, 0);
      EXPECT_GT(back.height, 0);
    } else {
      EXPECT_FALSE(fx::exists(out));
    }
    fs::remove(out);
  }
  for (const auto report : {vardel_info, vardel_exif}) {
    const char *json = report(in.c_str());
    expect_sound_message(json != nullptr);
    if (json != nullptr) {
      EXPECT_EQ(json[0], '{');
      EXPECT_EQ(std::string(json).find('\n'), std::string::npos);
    }
  }
  const int heic = vardel_is_heic(in.c_str());
  EXPECT_TRUE(heic == 0 || heic == 1);
}

TEST(HostileHeic, CutAtSixteenPointsEndsCleanlyInEveryExport) {
  ASSERT_EQ(sources().files.size(), 4u);
  fx::TempDir tmp;
  for (const auto &[name, path] : sources().files) {
    const Bytes whole = fx::read_file(path);
    for (int k = 0; k < 16; ++k) {
      const size_t cut = whole.size() * k / 16;  // k = 0: the empty file
      SCOPED_TRACE(name + " cut at " + std::to_string(cut) + " of " + std::to_string(whole.size()));
      const std::string in = tmp / "cut.heic";
      fx::write_file(in, Bytes(whole.begin(), whole.begin() + cut));
      every_export(in, tmp.path());
      if (cut < 16) {  // nothing of a HEIC file is left: every reader fails
        EXPECT_EQ(vardel_to_png(in.c_str(), (tmp / "x.png").c_str()), 0);
        EXPECT_EQ(vardel_info(in.c_str()), nullptr);
        EXPECT_EQ(vardel_is_heic(in.c_str()), 0);
      }
      // The batch counts only what it converted, and writes nothing else.
      const std::string dir = tmp / "batch_in", out = tmp / "batch_out";
      fs::create_directories(dir);
      fs::create_directories(out);
      fs::copy_file(in, dir + "/cut.heic", fs::copy_options::overwrite_existing);
      const int converted = vardel_batch(dir.c_str(), out.c_str(), 1, 90);
      EXPECT_TRUE(converted == 0 || converted == 1) << converted;
      EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), converted);
      fs::remove_all(out);
    }
  }
}

// Every 'ispe' (image size) property of the file set to w x h.
Bytes with_claimed_size(Bytes file, uint32_t w, uint32_t h) {
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) file[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  for (size_t i = 4; i + 16 <= file.size(); ++i) {
    if (memcmp(&file[i], "ispe", 4) != 0) continue;
    put(i + 8, w);   // behind the type: version and flags, then width
    put(i + 12, h);  // and height
  }
  return file;
}

TEST(HostileHeic, HeadersClaimingAbsurdSizes) {
  fx::TempDir tmp;
  const struct {
    uint32_t w, h;
  } claims[] = {{65535, 65535},   {65536, 65536},   {0xFFFFFFFFu, 0xFFFFFFFFu},
                {1, 0xFFFFFFFFu}, {0xFFFFFFFFu, 1}, {0, 0},
                {40000, 40000}};
  for (const auto &[name, path] : sources().files) {
    for (const auto &c : claims) {
      SCOPED_TRACE(name + " claiming " + std::to_string(c.w) + " x " + std::to_string(c.h));
      const std::string in = tmp / "claim.heic";
      fx::write_file(in, with_claimed_size(fx::read_file(path), c.w, c.h));
      every_export(in, tmp.path());
      // Past libheif's 32768 x 32768 the file is refused as it is read.
      if (c.w > 32768 || c.h > 32768) {
        EXPECT_EQ(vardel_info(in.c_str()), nullptr);
        EXPECT_NE(std::string(vardel_last_error()).find("Security limit exceeded"),
                  std::string::npos)
            << vardel_last_error();
        EXPECT_EQ(vardel_to_png(in.c_str(), (tmp / "claim.png").c_str()), 0);
        EXPECT_EQ(vardel_thumbnail(in.c_str(), (tmp / "claim.png").c_str()), 0);
      }
    }
  }
}

bool under_memory_tool() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
  return true;
#endif
#endif
  const char *preload = getenv("LD_PRELOAD");
  return preload != nullptr && strstr(preload, "vgpreload") != nullptr;
}

// A file of some hundred kilobytes that decodes to 16 million pixels: the
// conversion adds one packed copy (48 MiB) to what libheif's decode needs by
// itself, and nothing more.
TEST(HostileHeic, SmallFileDecodingToALargeImageAddsOneCopyToTheDecode) {
  if (under_memory_tool())
    GTEST_SKIP() << "resident memory is not the program's own under a memory tool";
  fx::TempDir tmp;
  const std::string in = tmp / "bomb.heic", out = tmp / "bomb.bmp";
  HeicRecipe recipe;
  recipe.width = 4096;
  recipe.height = 4096;
  recipe.quality = 0;
  ASSERT_TRUE(fx::write_heic(in, recipe));
  ASSERT_LT(fs::file_size(in), 1024u * 1024)
      << "not a bomb: 48 MiB of pixels should pack far smaller";

  // libheif and the library's pages are in before the children fork.
  vardel_init();
  ASSERT_EQ(vardel_to_bmp(in.c_str(), out.c_str()), 1);
  ASSERT_TRUE(fx::libheif_decodes(in));
  // The peak resident set that each call adds, measured in a child process.
  const fx::ChildEnd decoded = fx::in_child([&] { return fx::libheif_decodes(in) ? 1 : 0; });
  ASSERT_EQ(decoded.result, 1);
  const fx::ChildEnd converted =
      fx::in_child([&] { return vardel_to_bmp(in.c_str(), out.c_str()); });
  ASSERT_EQ(converted.result, 1);
  const double decode = decoded.added_peak_mib, convert = converted.added_peak_mib;
  const double copy_mib = 4096.0 * 4096 * 3 / 1048576;
  EXPECT_GT(decode, copy_mib) << "the decode itself was not measured";
  EXPECT_LT(convert, decode + copy_mib + 4)
      << "decode alone " << decode << " MiB, conversion " << convert;
  EXPECT_EQ(fs::file_size(out), 54u + 4096u * 4096 * 3);
}

TEST(HostilePaths, LongAndNonUtf8PathsAndUnwritableOutputs) {
  ASSERT_FALSE(sources().files.empty());
  const std::string good = sources().files.front().second;
  fx::TempDir tmp;

  // Names that are not UTF-8 are bytes like any other.
  const std::string latin1 = tmp / "caf\xe9_\xff\xfe.heic";
  fs::copy_file(good, latin1);
  const std::string latin1_out = tmp / "\xe9t\xe9.png";
  EXPECT_EQ(vardel_to_png(latin1.c_str(), latin1_out.c_str()), 1);
  EXPECT_TRUE(fx::exists(latin1_out));
  EXPECT_NE(vardel_info(latin1.c_str()), nullptr);
  EXPECT_EQ(vardel_is_heic(latin1.c_str()), 1);

  // A path of 4096 bytes and one past PATH_MAX: every export fails with a
  // message and writes nothing.
  for (const size_t len : {size_t{4096}, size_t{PATH_MAX} + 100}) {
    SCOPED_TRACE("path of " + std::to_string(len) + " bytes");
    std::string long_path = tmp.path();
    while (long_path.size() + 256 < len) long_path += "/" + std::string(200, 'd');
    long_path += "/" + std::string(len - long_path.size() - 1, 'f');
    ASSERT_EQ(long_path.size(), len);
    every_export(long_path, tmp.path());
    EXPECT_EQ(vardel_to_png(good.c_str(), long_path.c_str()), 0);
    expect_sound_message(0);
    EXPECT_EQ(vardel_from_image(long_path.c_str(), (tmp / "from.heic").c_str(), 80), 0);
    expect_sound_message(0);
    EXPECT_FALSE(fx::exists(tmp / "from.heic"));
  }

  // A directory the process may not write to (root may, so only a process
  // without that right can see the refusal).
  const std::string ro = tmp / "ro";
  fs::create_directory(ro);
  chmod(ro.c_str(), 0500);
  const bool can_write = access(ro.c_str(), W_OK) == 0;
  for (const auto fn : {vardel_to_png, vardel_to_bmp, vardel_to_image, vardel_thumbnail}) {
    const std::string out = ro + "/x.png";
    const int ok = fn(good.c_str(), out.c_str());
    EXPECT_EQ(ok, can_write ? 1 : 0);
    expect_sound_message(ok);
    if (!ok) EXPECT_FALSE(fx::exists(out));
    fs::remove(out);
  }
  if (!can_write)
    EXPECT_LE(vardel_batch(fs::path(good).parent_path().c_str(), ro.c_str(), 1, 90), 0);
  chmod(ro.c_str(), 0700);
}

TEST(HostilePaths, BatchPassesOverLinkLoopsAndDanglingLinks) {
  ASSERT_FALSE(sources().files.empty());
  fx::TempDir tmp;
  const std::string in = tmp / "in", out = tmp / "out";
  fs::create_directories(in);
  fs::create_directories(out);
  fs::copy_file(sources().files.front().second, in + "/good.heic");
  // A link to itself, a pair that point at each other, and a directory link
  // that leads back into the directory.
  ASSERT_EQ(symlink("self.heic", (in + "/self.heic").c_str()), 0);
  ASSERT_EQ(symlink("pong.heic", (in + "/ping.heic").c_str()), 0);
  ASSERT_EQ(symlink("ping.heic", (in + "/pong.heic").c_str()), 0);
  ASSERT_EQ(symlink(".", (in + "/loop.heic").c_str()), 0);
  EXPECT_EQ(vardel_batch(in.c_str(), out.c_str(), 1, 90), 1);
  EXPECT_EQ(vardel_last_error(), std::string());
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"good.png"});
  for (const char *link : {"self.heic", "ping.heic", "loop.heic"}) {
    SCOPED_TRACE(link);
    every_export(in + "/" + link, tmp.path());
  }
}

}  // namespace
