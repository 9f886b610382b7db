// SPDX-License-Identifier: MIT
// detect_rows_test.cpp: the detection answers 0 for whatever goes wrong,
// closes what it opened, and never touches the error slot.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "rows.h"
#include "vardel.h"

namespace {

using fault::Call;
using fault::Mode;
using rows::Output;

std::function<rows::Outcome(const std::string &)> is_heic(const std::string &in) {
  return [in](const std::string &) { return rows::Outcome{vardel_is_heic(in.c_str())}; };
}

TEST(DetectRows, AnswersWithoutAMessage) {
  const std::string heic = rows::heic_plain();
  const std::string stale = rows::kStale;
  rows::walk({
      {"a HEIC file", {}, "unused", is_heic(heic), 1, stale},
      {"libheif says no: the brand list says yes", {{Call::check_filetype}}, "unused", is_heic(heic), 1, stale},
      {"libheif throws", {{Call::check_filetype, 1, Mode::bad_alloc}}, "unused", is_heic(heic), 0, stale},
      {"the file does not open", {{Call::fopen}}, "unused", is_heic(heic), 0, stale},
      {"missing file", {}, "unused", is_heic(rows::missing()), 0, stale},
      {"not HEIF", {}, "unused", is_heic(rows::text_file()), 0, stale},
      {"null path", {}, "unused", [](const std::string &) { return rows::Outcome{vardel_is_heic(nullptr)}; },
       0, stale},
  });
}

}  // namespace
