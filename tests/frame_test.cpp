// SPDX-License-Identifier: MIT
// frame_test.cpp: the error slot, the report buffers and the message rules.
#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"
#include "vardel.h"
#include <cstring>
#include "base/messages.h"

namespace {

// Checks the error text callers see: the slot is empty at first and after vardel_init(), Reason()
// tidies system messages, and long messages are cut to fixed lengths. The slot outlives a single
// test, so a test that fills it can affect the next one.
TEST(Frame, SlotStartsEmptyAndNeverNull) {
  ASSERT_NE(vardel_last_error(), nullptr);
  EXPECT_STREQ(vardel_last_error(), "");
}

TEST(Frame, InitClearsAFailure) {
  EXPECT_EQ(vardel_to_png(nullptr, "x.png"), 0);
  EXPECT_STREQ(vardel_last_error(), "Invalid arguments to vardel_to_png");
  EXPECT_EQ(vardel_init(), 1);
  EXPECT_STREQ(vardel_last_error(), "");
}

TEST(Frame, ReasonDropsTrailingLineBreaksAndDefaultsToUnknown) {
  EXPECT_STREQ(Reason(static_cast<const char *>(nullptr)).c_str(), "unknown");
  EXPECT_STREQ(Reason("No such file\n").c_str(), "No such file");
  EXPECT_STREQ(Reason("two\r\n\n").c_str(), "two");
  // A trailing break is dropped, while one inside the text becomes a space.
  EXPECT_STREQ(Reason("inner\nbreak\r").c_str(), "inner break");
}

TEST(Frame, ComposedMessagesAreCutAt255Bytes) {
  const std::string path(300, 'p');
  EXPECT_EQ(vardel_to_png(path.c_str(), "out.png"), 0);
  const std::string msg = vardel_last_error();
  EXPECT_EQ(msg.size(), 255u);
  // The opening text with its quote is 26 bytes, leaving 229 of the 300 path bytes.
  EXPECT_EQ(msg, "Failed to read HEIC file '" + std::string(229, 'p'));
}

TEST(Frame, SetErrorCutsAt1023Bytes) {
  const std::string long_text(2000, 'x');
  set_error(long_text.c_str());
  EXPECT_EQ(std::string(vardel_last_error()).size(), 1023u);
  // Empties the slot again for whatever test runs next.
  vardel_init();
}

}  // namespace
