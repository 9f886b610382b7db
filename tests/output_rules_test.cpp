// SPDX-License-Identifier: MIT
// output_rules_test.cpp: what no export writes over: its own input under
// any name, and for the photo family a HEIF file or a special file unless
// the caller's flags allow it.  Every refusal leaves the file at the output
// path byte for byte as it was and no temporary beside it.
#include <gtest/gtest.h>
#include <stb/stb_image_write.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "vardel.h"

namespace {

using Call = std::function<int(const char *in, const char *out)>;

vardel_convert_options convert_with(int replace) {
  vardel_convert_options o;
  vardel_convert_options_init(&o);
  o.format = VARDEL_FORMAT_JPEG;
  o.replace = replace;
  return o;
}

Call convert(int replace = VARDEL_REPLACE_FILE) {
  return [replace](const char *in, const char *out) {
    const vardel_convert_options o = convert_with(replace);
    return vardel_convert(in, out, &o);
  };
}

// vardel_convert through a descriptor of 'in', opened here.
Call convert_fd(int replace = VARDEL_REPLACE_FILE) {
  return [replace](const char *in, const char *out) {
    const vardel_convert_options o = convert_with(replace);
    const int fd = open(in, O_RDONLY | O_CLOEXEC);
    const int result = vardel_convert_fd(fd, in, out, &o);
    if (fd >= 0) close(fd);
    return result;
  };
}

Call encode(int replace = VARDEL_REPLACE_FILE) {
  return [replace](const char *in, const char *out) {
    vardel_encode_options o;
    vardel_encode_options_init(&o);
    o.replace = replace;
    o.thumbnail = 0;
    return vardel_encode(in, out, &o);
  };
}

class OutputRules : public ::testing::Test {
 protected:
  void SetUp() override {
    heic_ = dir_ / "IMG_0001.jpg";  // a HEIC under a JPEG name, as phones export them
    ASSERT_TRUE(fx::write_heic(heic_, fx::HeicRecipe{}));
    other_heic_ = dir_ / "other.jpg";
    fx::HeicRecipe second;
    second.seed = 3;
    ASSERT_TRUE(fx::write_heic(other_heic_, second));
    png_ = dir_ / "source.png";
    const fx::Image img = fx::pattern(40, 30, 3);
    ASSERT_NE(stbi_write_png(png_.c_str(), img.width, img.height, 3, img.pixels.data(), img.width * 3), 0);
    ASSERT_EQ(symlink(heic_.c_str(), (dir_ / "link.jpg").c_str()), 0);
    ASSERT_EQ(link(heic_.c_str(), (dir_ / "hard.jpg").c_str()), 0);
    ASSERT_EQ(symlink(png_.c_str(), (dir_ / "png-link.heic").c_str()), 0);
    ASSERT_EQ(mkfifo((dir_ / "fifo.jpg").c_str(), 0600), 0);
  }

  fx::TempDir dir_;
  std::string heic_, other_heic_, png_;
};

TEST_F(OutputRules, RefusalsLeaveTheFileAsItWas) {
  struct Case {
    const char *name;
    Call call;
    std::string in, out;
    std::string message;
    bool call_is_encode = false;  // the reason at the end of the message
  };
  const std::string self = "it is the input file itself";
  const std::string heif = "it is a HEIF file, which is not replaced (see VARDEL_REPLACE_HEIF)";
  const std::string special = "it is not a regular file (see VARDEL_WRITE_SPECIAL)";
  const std::vector<Case> cases = {
      {"convert onto its input", convert(), heic_, heic_, self},
      {"convert through a link", convert(), heic_, dir_ / "link.jpg", self},
      {"convert onto a hard link", convert(), heic_, dir_ / "hard.jpg", self},
      {"convert, every flag, onto its input", convert(7), heic_, heic_, self},
      {"convert over another photo", convert(), heic_, other_heic_, heif},
      {"convert into a pipe", convert(), heic_, dir_ / "fifo.jpg", special},
      {"convert into a device", convert(VARDEL_REPLACE_FILE | VARDEL_REPLACE_HEIF), heic_, "/dev/null",
       special},
      {"convert_fd onto its file", convert_fd(7), heic_, heic_, self},
      {"convert_fd onto a hard link", convert_fd(), heic_, dir_ / "hard.jpg", self},
      {"convert_fd over another photo", convert_fd(), heic_, other_heic_, heif},
      {"convert_fd into a pipe", convert_fd(), heic_, dir_ / "fifo.jpg", special},
      {"encode onto its input", encode(), png_, png_, self, true},
      {"encode through a link", encode(), png_, dir_ / "png-link.heic", self, true},
      {"encode into a pipe", encode(), png_, dir_ / "fifo.jpg", special, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st;
    const bool special = stat(c.out.c_str(), &st) == 0 && !S_ISREG(st.st_mode);  // reading would block
    const fx::Bytes before = special ? fx::Bytes() : fx::read_file(c.out);
    EXPECT_EQ(c.call(c.in.c_str(), c.out.c_str()), 0);
    const std::string message = vardel_thread_error();
    const std::string tail = "'" + c.out + (c.call_is_encode ? "' to disk: " : "': ") + c.message;
    EXPECT_EQ(message.substr(message.size() - std::min(message.size(), tail.size())), tail);
    if (!special) EXPECT_TRUE(fx::read_file(c.out) == before);
    EXPECT_EQ(fx::temporaries(dir_.path()), "");
  }
  struct stat st;
  ASSERT_EQ(lstat((dir_ / "fifo.jpg").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(OutputRules, FlagsAllowWhatTheyName) {
  EXPECT_EQ(convert(VARDEL_REPLACE_FILE | VARDEL_REPLACE_HEIF)(heic_.c_str(), other_heic_.c_str()), 1)
      << vardel_thread_error();
  EXPECT_EQ(fx::head(other_heic_, 2), std::string("\xFF\xD8"));
  EXPECT_EQ(convert(VARDEL_WRITE_SPECIAL)(heic_.c_str(), "/dev/null"), 1) << vardel_thread_error();
  EXPECT_EQ(encode(VARDEL_REPLACE_FILE | VARDEL_WRITE_SPECIAL)(png_.c_str(), "/dev/null"), 1)
      << vardel_thread_error();
  // A HEIF output replaces a HEIF file by its nature.
  EXPECT_EQ(encode()(png_.c_str(), other_heic_.c_str()), 1) << vardel_thread_error();
  // A flag the library does not know is refused as an invalid argument.
  EXPECT_EQ(convert(8)(heic_.c_str(), (dir_ / "new.jpg").c_str()), 0);
  EXPECT_STREQ(vardel_thread_error(), "Invalid arguments to vardel_convert");
  EXPECT_EQ(encode(16)(png_.c_str(), (dir_ / "new.heic").c_str()), 0);
  EXPECT_STREQ(vardel_thread_error(), "Invalid arguments to vardel_encode");
}

// The thirteen keep replacing what stands at the output, pipes and HEIF
// files among them, but never their own input.
TEST_F(OutputRules, TheOriginalExportsNeverWriteOverTheirInput) {
  struct Case {
    const char *name;
    std::function<int(const char *in, const char *out)> call;
    std::string in, out, message;
  };
  const std::string hard = dir_ / "hard.jpg", link = dir_ / "link.jpg";
  const std::vector<Case> cases = {
      {"to_jpg", [](const char *i, const char *o) { return vardel_to_jpg(i, o, 90); }, heic_, heic_,
       "Failed writing JPEG output file '" + heic_ + "': it is the input file itself"},
      {"to_png through a link", vardel_to_png, heic_, link,
       "Failed writing PNG output file '" + link + "': it is the input file itself"},
      {"to_image onto a hard link", vardel_to_image, heic_, hard,
       "Failed writing JPEG output file '" + hard + "': it is the input file itself"},
      {"thumbnail", vardel_thumbnail, heic_, heic_,
       "Failed writing thumbnail image output file '" + heic_ + "': it is the input file itself"},
      {"from_image", [](const char *i, const char *o) { return vardel_from_image(i, o, 80); }, png_, png_,
       "Failed writing HEIF file '" + png_ + "' to disk: it is the input file itself"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const fx::Bytes before = fx::read_file(c.in);
    EXPECT_EQ(c.call(c.in.c_str(), c.out.c_str()), 0);
    EXPECT_EQ(std::string(vardel_last_error()), c.message);
    EXPECT_TRUE(fx::read_file(c.in) == before);
    EXPECT_EQ(fx::temporaries(dir_.path()), "");
  }
  EXPECT_EQ(vardel_to_jpg(heic_.c_str(), other_heic_.c_str(), 90), 1) << vardel_last_error();
}

// An output grants no permission bit its source lacks: a private photo
// gives a private output, in the path forms of every export, and none has
// an execute bit.
TEST_F(OutputRules, OutputsAreNoWiderThanTheirSource) {
  const mode_t saved = umask(022);
  struct Case {
    const char *name;
    std::function<int(const char *in, const char *out)> call;
    std::string in;
  };
  const std::vector<Case> cases = {
      {"convert", convert(), heic_},
      {"to_png", vardel_to_png, heic_},
      {"thumbnail", vardel_thumbnail, heic_},
      {"encode", encode(), png_},
      {"from_image", [](const char *i, const char *o) { return vardel_from_image(i, o, 80); }, png_},
  };
  for (const mode_t source : {mode_t{0600}, mode_t{0640}, mode_t{0644}, mode_t{0755}}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + " of a source of mode " + std::to_string(source));
      ASSERT_EQ(chmod(c.in.c_str(), source), 0);
      const std::string out = dir_ / "narrow.out.png";
      unlink(out.c_str());
      ASSERT_EQ(c.call(c.in.c_str(), out.c_str()), 1) << vardel_thread_error() << vardel_last_error();
      struct stat st;
      ASSERT_EQ(stat(out.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, source & 0644);
    }
  }
  umask(saved);
}

// A descriptor is read as the file it was opened on: the name may lead
// elsewhere by the time of the call, and the caller's descriptor is left
// open where it was.
TEST_F(OutputRules, ADescriptorIsReadAsTheFileItWasOpenedOn) {
  const std::string moved = dir_ / "moved.jpg", out = dir_ / "fd.jpg", want = dir_ / "want.jpg";
  const vardel_convert_options o = convert_with(VARDEL_REPLACE_FILE);
  ASSERT_EQ(chmod(heic_.c_str(), 0600), 0);
  const int fd = open(heic_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lseek(fd, 5, SEEK_SET), 5);
  // The photo moves away, another takes its name.
  ASSERT_EQ(rename(heic_.c_str(), moved.c_str()), 0);
  ASSERT_EQ(rename(other_heic_.c_str(), heic_.c_str()), 0);
  ASSERT_EQ(vardel_convert_fd(fd, heic_.c_str(), out.c_str(), &o), 1) << vardel_thread_error();
  ASSERT_EQ(vardel_convert(moved.c_str(), want.c_str(), &o), 1) << vardel_thread_error();
  EXPECT_TRUE(fx::read_file(out) == fx::read_file(want));
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 5);
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "no wider than the file read, whatever the umask";
  EXPECT_EQ(close(fd), 0) << "the caller's descriptor stays open";

  // What a descriptor cannot be, and the name its messages give it.
  const int png = open(png_.c_str(), O_RDONLY | O_CLOEXEC);
  const int folder = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int pipe_end = open((dir_ / "fifo.jpg").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const std::string unnamed = "descriptor " + std::to_string(png);
  struct Case {
    const char *name;
    int fd;
    const char *label;
    std::string message;  // its start
  };
  const std::vector<Case> cases = {
      {"no descriptor", -1, "x", "Invalid arguments to vardel_convert_fd"},
      {"a closed descriptor", 1000, "x", "Failed to read HEIC file 'x': "},
      {"not a HEIC file", png, "pic.png", "Failed to read HEIC file 'pic.png': "},
      {"not a HEIC file, unnamed", png, nullptr, "Failed to read HEIC file '" + unnamed + "': "},
      {"a folder", folder, "folder", "Failed to read HEIC file 'folder': "},
      {"a pipe", pipe_end, "pipe", "Failed to read HEIC file 'pipe': "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vardel_convert_fd(c.fd, c.label, (dir_ / "never.jpg").c_str(), &o), 0);
    EXPECT_EQ(std::string(vardel_thread_error()).substr(0, c.message.size()), c.message)
        << vardel_thread_error();
    EXPECT_FALSE(fx::exists(dir_ / "never.jpg"));
  }
  for (const int f : {png, folder, pipe_end}) close(f);
}

}  // namespace
