/*
 * Tests DrawProgressBar by capturing stdout around each call, with progressBarEnabled switched
 * off, then on, and restored at the end.
 */
#include "base/output.h"
#include "base/settings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string DrawBar(int count, int style, int width) {
  testing::internal::CaptureStdout();
  DrawProgressBar(count, style, width);
  // Flushes so buffered output reaches the capture before it ends.
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

TEST(ProgressBar, LayoutOfMarksBlanksAndBlanking) {
  const bool saved = progressBarEnabled.load();
  progressBarEnabled = false;
  EXPECT_EQ(DrawBar(3, 1, 25), "");
  progressBarEnabled = true;
  EXPECT_EQ(DrawBar(3, 1, 25), "\r[===" + std::string(22, ' ') + "]");
  EXPECT_EQ(DrawBar(2, 0, 4), "\r[--  ]");
  EXPECT_EQ(DrawBar(5, 1, 3), "\r[=====]");
  // Count and style -1 blank the line: width 3 plus two brackets gives five spaces between
  // carriage returns.
  EXPECT_EQ(DrawBar(-1, -1, 3), "\r     \r");
  progressBarEnabled = saved;
}

}  // namespace
