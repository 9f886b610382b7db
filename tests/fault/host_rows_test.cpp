// SPDX-License-Identifier: MIT
// host_rows_test.cpp: the sweep of a killed writer's temporaries under
// faults: a folder that does not open fails the call in the calling
// thread's slot, and nothing the sweep opened stays open.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "fixtures.h"
#include "rows.h"
#include "vardel.h"

namespace {

using fault::Call;
using fault::Mode;
using rows::Output;

// The sweep of 'out' with the temporary of an ended writer planted beside
// it first (no process has a pid above the kernel's limit), planted with
// calls that no fault counts.
std::function<rows::Outcome(const std::string &)> sweep(unsigned flags, bool plant = true) {
  return [flags, plant](const std::string &out) {
    if (!plant) return rows::photo(vardel_remove_temporaries(out.c_str(), flags));
    char temp[4096];
    const size_t slash = out.rfind('/');
    snprintf(temp, sizeof temp, "%.*s.%s.vardel-4999999-0000abcd.tmp", static_cast<int>(slash + 1),
             out.c_str(), out.c_str() + slash + 1);
    const int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << temp;
    if (fd >= 0) close(fd);
    return rows::photo(vardel_remove_temporaries(out.c_str(), flags));
  };
}

TEST(HostRows, SweepFailures) {
  rows::walk({
      {"a dead writer's temporary", {}, "x.jpg", sweep(VARDEL_TEMPORARIES_DEAD_ONLY), 1, ""},
      {"every temporary", {}, "x.jpg", sweep(0), 1, ""},
      // Nothing planted: the walk wants no temporary left after any row.
      {"the folder does not open", {{Call::opendir}}, "x.jpg", sweep(0, false), -1,
       "Failed reading the folder of '{out}': Permission denied"},
  });
}

}  // namespace
