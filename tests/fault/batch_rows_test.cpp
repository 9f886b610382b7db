// SPDX-License-Identifier: MIT
// batch_rows_test.cpp: the failures of a directory batch, and single files
// that fail inside a walk that goes on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fixtures.h"
#include "rows.h"
#include "vardel.h"

namespace {

using fault::Call;
using fault::Mode;
using rows::Output;

// The output directory is made by the row itself, so that its presence
// afterwards says nothing; what counts is what is inside it.
std::function<rows::Outcome(const std::string &)> batch(const std::string &in, int format) {
  return [in, format](const std::string &out) {
    mkdir(out.c_str(), 0755);
    return rows::Outcome{vardel_batch(in.c_str(), out.c_str(), format, 80)};
  };
}

std::function<void(const std::string &)> holds(int files) {
  return [files](const std::string &out) {
    int n = 0;
    for (const char *name : {"a.png", "b.png", "a.jpg", "b.jpg"}) n += fx::exists(out + "/" + name);
    EXPECT_EQ(n, files);
  };
}

TEST(BatchRows, Failures) {
  const std::string in = rows::heic_dir();
  rows::walk({
      {"both converted", {}, "out", batch(in, 1), 2, "", Output::written, {}, holds(2)},
      {"input directory does not open", {{Call::opendir}}, "out", batch(in, 1), -1,
       "Failed opening input directory", Output::written, {}, holds(0)},
      {"missing input directory", {}, "out", batch(in + "/none", 2), -1, "Failed opening input directory",
       Output::written, {}, holds(0)},
      {"null directory", {}, "out",
       [](const std::string &out) { return rows::Outcome{vardel_batch(nullptr, out.c_str(), 1, 0)}; }, -1,
       "Invalid directory paths for vardel_batch", Output::none},
  });
}

// A file that fails is not counted, and its message does not outlive the walk.
TEST(BatchRows, FilesThatFailInsideTheWalk) {
  const std::string in = rows::heic_dir();
  rows::walk({
      {"one decode refused", {{Call::decode_image}}, "out", batch(in, 1), 1, "", Output::written, {}, holds(1)},
      {"one decode throws", {{Call::decode_image, 1, Mode::bad_alloc}}, "out", batch(in, 2), 1, "",
       Output::written, {}, holds(1)},
      {"one pixel buffer missing", {{Call::malloc, 1}}, "out", batch(in, 2), 1, "", Output::written, {},
       holds(1)},
      {"no file opens", {{Call::fopen, fault::kEvery}}, "out", batch(in, 1), 0, "", Output::written, {},
       holds(0)},
      {"every conversion refused", {{Call::read_from_file, fault::kEvery}}, "out", batch(in, 1), 0, "",
       Output::written, {}, holds(0)},
  });
}

}  // namespace
