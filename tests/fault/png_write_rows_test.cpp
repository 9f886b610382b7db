// SPDX-License-Identifier: MIT
// png_write_rows_test.cpp: stb_image_write's PNG writer when its buffers
// cannot grow.  It used to write on through a block too small for what it
// held; now every allocation it makes can fail, and the conversion then
// fails with the writer's message, leaves no file and holds nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fixtures.h"
#include "rows.h"
#include "vardel.h"

namespace {

using fault::Call;
using rows::Output;

// Each realloc or malloc of the writer made to fail in turn, from the
// conversion's last one back to the first that is not the writer's (one of
// the decode, which fails with its own message or is got around): every one
// fails the conversion with the writer's message, leaves no file and keeps
// no block.
void fail_each_of_the_writer(Call call, const std::string &in, const std::string &writer_message,
                             int (*convert)(const char *, const char *), const char *out_name) {
  fx::TempDir dir;
  const std::string out = dir / out_name;
  const int total = rows::clean_calls(call, [&] {
    convert(in.c_str(), out.c_str());
    std::remove(out.c_str());
  });
  int writer_failures = 0;
  for (int nth = total; nth >= 1; --nth) {
    SCOPED_TRACE("call " + std::to_string(nth) + " of " + std::to_string(total));
    fault::reset();
    fault::arm(call, nth);
    const int result = convert(in.c_str(), out.c_str());
    const std::string message = vardel_last_error();
    const std::string left = fault::unreleased();
    fault::reset();
    std::remove(out.c_str());
    // Out of memory there is no system reason to relay: the message ends
    // with the output's path.
    if (result == 1 || message != writer_message + " '" + out + "'") break;
    EXPECT_EQ(left, "") << "objects not released";
    EXPECT_FALSE(fx::exists(out));
    ++writer_failures;
  }
  EXPECT_GT(writer_failures, 2) << "the writer's allocations were not reached";
}

int to_png(const char *in, const char *out) { return vardel_to_png(in, out); }
int thumbnail(const char *in, const char *out) { return vardel_thumbnail(in, out); }

TEST(PngWriteRows, EachAllocationOfTheWriterFails) {
  const std::string in = rows::heic_plain();
  fail_each_of_the_writer(Call::realloc, in, "Failed writing PNG output file", to_png, "out.png");
  fail_each_of_the_writer(Call::malloc, in, "Failed writing PNG output file", to_png, "out.png");
  fail_each_of_the_writer(Call::realloc, in, "Failed writing thumbnail image output file", thumbnail,
                          "thumb.png");
}

// The last realloc of a conversion is the writer's: the first row is the
// overflow that is mended, the others what a failing writer must still do.
TEST(PngWriteRows, TheWritersLastGrowthFails) {
  const std::string in = rows::heic_big();
  fx::TempDir scratch;
  const int last = rows::clean_calls(Call::realloc, [&] { vardel_to_png(in.c_str(), (scratch / "x.png").c_str()); });
  const auto png = [&](const std::string &out) { return rows::Outcome{vardel_to_png(in.c_str(), out.c_str())}; };
  rows::walk({
      {"last growth of the PNG buffers", {{Call::realloc, last}}, "out.png", png, 0,
       "Failed writing PNG output file '{out}'", Output::none},
      {"every growth", {{Call::realloc, fault::kEvery}}, "out.png", png, 0,
       "Failed writing PNG output file '{out}'", Output::none},
      {"the same conversion afterwards", {}, "out.png", png, 1, "", Output::written},
  });
}

}  // namespace
