/*
 * Sends settings commands through the shell dispatcher one line at a time, then checks both the
 * printed answer and the global or solver setting it writes. The settings are shared by the whole
 * process, so each test ends by resetting what it changed (low card 2, simd level 8, precision 0,
 * info frequency 25, recalc accuracy 0 0 0) for later tests.
 */
#include "shell/settings_commands.h"

#include <gtest/gtest.h>
#include <omp.h>

#include "game/spot.h"
#include "shell/commands.h"
#include "base/settings.h"
#include "solver/forgotten_streets.h"
#include "solver/solver_settings.h"

namespace {

// Runs one line through the dispatcher and returns its output.
std::string RunLine(const std::string& line) {
  // Drains output left by earlier commands, so the returned text holds only this line's answer.
  TakeOutput();
  ExecuteCommand(SplitCommandLine(line));
  return TakeOutput();
}

TEST(SettingsCommands, StoredValues) {
  // 6 is stored as 4 and 2 as 0 below, so the stored value counts ranks up from 2.
  EXPECT_EQ(RunLine("set_low_card 6"), "set_low_card ok!\n");
  EXPECT_EQ(lowCard.load(), 4);
  EXPECT_EQ(RunLine("set_low_card 7"), "ERROR: set_low_card incorrect or missing argument\n");
  EXPECT_EQ(lowCard.load(), 4);  // a failed command changes nothing
  RunLine("set_low_card 2");
  EXPECT_EQ(lowCard.load(), 0);

  // Trailing text after the digit is accepted: "3x" stores 3.
  RunLine("set_simd_level 3x");
  EXPECT_EQ(simdLevel.load(), 3);
  RunLine("set_simd_level 8");

  RunLine("enable_numa fake");
  EXPECT_EQ(numaMode.load(), 2);
  RunLine("enable_numa 0");
  EXPECT_EQ(numaMode.load(), 0);

  RunLine("set_precision -1.5");
  EXPECT_DOUBLE_EQ(precision.load(), -1.5);
  RunLine("set_precision 0");

  RunLine("enable_avx512 1");
  EXPECT_TRUE(avx512Enabled.load());
  RunLine("enable_avx512 true");
  EXPECT_TRUE(avx512Enabled.load());
  RunLine("enable_avx512 0");
  EXPECT_FALSE(avx512Enabled.load());
}

TEST(SettingsCommands, SolverSettings) {
  RunLine("set_threads 6");
  EXPECT_EQ(GetThreadCount(), 6);
  // A negative count falls back to omp_get_max_threads().
  RunLine("set_threads -3");
  EXPECT_EQ(GetThreadCount(), omp_get_max_threads());
  RunLine("set_info_freq 10");
  EXPECT_EQ(GetInfoFrequency(), 10);
  // 0 is ignored and the previous 10 stays.
  RunLine("set_info_freq 0");
  EXPECT_EQ(GetInfoFrequency(), 10);
  RunLine("set_info_freq 25");
}

// A refused target leaves all three as they were (the refusals themselves
// are in the forget transcripts).
TEST(SettingsCommands, RefusedRecalcAccuracyChangesNothing) {
  ASSERT_EQ(RunLine("set_recalc_accuracy 0.5 0.25 0.125"), "set_recalc_accuracy ok!\n");
  // Stored accuracies are the given numbers times potValues[2]; for example, 0.5 is kept as 0.5 *
  // scale.
  const double scale = potValues[2];
  for (const char* line : {"set_recalc_accuracy 1 1 nan", "set_recalc_accuracy 1 inf 1", "set_recalc_accuracy -1 1 1"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(RunLine(line), "ERROR: set_recalc_accuracy incorrect or missing argument\n");
    EXPECT_EQ(recalcAccuracy[0], 0.5 * scale);
    EXPECT_EQ(recalcAccuracy[1], 0.25 * scale);
    EXPECT_EQ(recalcAccuracy[2], 0.125 * scale);
  }
  RunLine("set_recalc_accuracy 0 0 0");
}

TEST(SettingsCommands, SolverTime) {
  std::string out = RunLine("solver_time");
  double seconds = -1;
  char end = 0;
  ASSERT_EQ(sscanf(out.c_str(), "%lf%c", &seconds, &end), 2) << out;
  EXPECT_EQ(end, '\n');
  // The '.' sits eight characters from the end, followed by six digits and the newline.
  EXPECT_EQ(out.find('.'), out.size() - 8) << out;  // six decimals
}

}  // namespace
