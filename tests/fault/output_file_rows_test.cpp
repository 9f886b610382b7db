// SPDX-License-Identifier: MIT
// output_file_rows_test.cpp: the output file's last step, the rename, in
// each of its forms: replacing, refusing to replace, the hard-link fallback
// of a file system without RENAME_NOREPLACE, and links and devices.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fault.h"
#include "fixtures.h"
#include "io/output_file.h"

namespace {

using fault::Call;

std::string text_of(const std::string &path) {
  const fx::Bytes b = fx::read_file(path);
  return std::string(b.begin(), b.end());
}

// Writes "new" through an OutputFile; its commit's answer and reason.
struct Committed {
  bool ok;
  std::string reason;
};
Committed put(const std::string &path, bool replace) {
  OutputFile file(path.c_str(), replace);
  EXPECT_TRUE(file.write("new", 3));
  const bool ok = file.commit();
  return {ok, file.reason()};
}

TEST(OutputFileRows, FinalStep) {
  const struct {
    const char *name;
    bool old_file;
    bool replace;
    Call fails;  // count_: none
    int fired;
    bool ok;
    const char *reason;
    const char *content;  // what is at the destination afterwards, "" none
  } cases[] = {
      {"new file", false, true, Call::count_, 0, true, "unknown", "new"},
      {"replaced", true, true, Call::count_, 0, true, "unknown", "new"},
      {"new file, no replace", false, false, Call::count_, 0, true, "unknown", "new"},
      {"refused: the old file stays", true, false, Call::count_, 0, false, strerror(EEXIST), "old"},
      {"no renameat2: linked instead", false, false, Call::renameat2, 1, true, "unknown", "new"},
      {"no renameat2, old file: refused", true, false, Call::renameat2, 1, false, strerror(EEXIST),
       "old"},
      {"no renameat2 and the link fails", false, false, Call::link, 0, false, "unknown", ""},
      {"rename fails: the old file stays", true, true, Call::rename, 1, false, strerror(EIO), "old"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fx::TempDir dir;
    const std::string out = dir / "out.png";
    if (c.old_file) fx::write_file(out, std::string("old"));
    fault::reset();
    if (c.fails == Call::link) {
      // The fallback is only reached when renameat2 is refused first.
      fault::arm(Call::renameat2, 1);
      fault::arm(Call::link, 1);
    } else if (c.fails != Call::count_) {
      fault::arm(c.fails, 1);
    }
    const Committed got = put(out, c.replace);
    const int fired = fault::fired();
    fault::reset();
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(fired, c.fails == Call::link ? 2 : c.fired);
    EXPECT_EQ(got.reason, c.fails == Call::link ? strerror(EIO) : c.reason);
    if (c.content[0] == '\0')
      EXPECT_FALSE(fx::exists(out));
    else
      EXPECT_EQ(text_of(out), c.content);
    EXPECT_EQ(fx::temporaries(dir.path()), "");
  }
}

// A link is replaced as a link: its target keeps its bytes.
TEST(OutputFileRows, LinkIsReplacedNotWrittenThrough) {
  fx::TempDir dir;
  const std::string target = dir / "photo.heic", link = dir / "out.png";
  fx::write_file(target, std::string("original"));
  ASSERT_EQ(symlink("photo.heic", link.c_str()), 0);
  EXPECT_TRUE(put(link, true).ok);
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(text_of(link), "new");
  EXPECT_EQ(text_of(target), "original");
}

// A device is written straight: nothing can be renamed over it.
TEST(OutputFileRows, DeviceIsWrittenStraight) {
  EXPECT_TRUE(put("/dev/null", true).ok);
  const Committed full = put("/dev/full", true);
  EXPECT_FALSE(full.ok);
  EXPECT_EQ(full.reason, strerror(ENOSPC));
  struct stat st;
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// A long path loses its middle, never the reason, in the error slot.
TEST(OutputFileRows, LongPathKeepsTheReason) {
  const std::string path = "/" + std::string(300, 'd') + "/out.png";
  const std::string quoted = quoted_output(path.c_str(), "No space left on device");
  EXPECT_LE(quoted.size() + strlen("Failed writing thumbnail image output file "), 255u);
  EXPECT_NE(quoted.find("..."), std::string::npos) << quoted;
  const std::string tail = "d/out.png': No space left on device";
  EXPECT_EQ(quoted.compare(quoted.size() - tail.size(), tail.size(), tail), 0) << quoted;
  EXPECT_EQ(quoted_output("a.png", nullptr), "'a.png'");
}

}  // namespace
