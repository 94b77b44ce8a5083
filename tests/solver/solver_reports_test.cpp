/*
 * Checks the solver's result reports: PrintResults in its compact one-line and its multi-line form
 * on stdout, its calc_results form written into the command output, and PostSolverMessage sending
 * text both to stdout and to an installed hook. The tests change process globals (pot, compact
 * flag, verbosity, message hook) and set them back at the end.
 */
#include "solver/solver_reports.h"

#include <gtest/gtest.h>

#include "game/spot.h"
#include "shell/commands.h"
#include "base/output.h"
#include "solver/solve_driver.h"
#include "solver/solver_hooks.h"

namespace {

TEST(SolverReports, ResultsReportForms) {
  const double savedPot = potValues[2];
  const bool savedCompact = compactMessages;
  const int savedVerbosity = verbosity;
  // With a pot of 100 each shown value is half the pot plus the record's: ev0 10 gives EV OOP 60,
  // ev1 -10 gives 40, br0 12 gives OOP's MES 62 and br1 -9 gives 41.
  potValues[2] = 100;
  verbosity = 0;
  IterationRecord record;
  record.iteration = 50;
  record.seconds = 1.25;
  record.ev0 = 10;
  record.ev1 = -10;
  record.br0 = 12;
  record.br1 = -9;
  record.exploitability = 1.5;

  struct Case {
    bool compact;
    const char* expected;
  } cases[] = {
      {true,
       "SOLVER: running time: 1.250 EV OOP: 60.000 EV IP: 40.000 OOP's MES: 62.000 IP's MES: 41.000 "
       "Exploitable for: 1.500\n"},
      {false,
       "SOLVER:\nrunning time: 1.250\nEV OOP: 60.000\nEV IP: 40.000\nOOP's MES: 62.000\nIP's MES: 41.000\n"
       "Exploitable for: 1.500\nEND\n"},
  };
  for (const Case& c : cases) {
    compactMessages = c.compact;
    testing::internal::CaptureStdout();
    PrintResults(record, true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
  }
  // The stdout form also sets the running_time variable, with six decimals where the report shows
  // three.
  EXPECT_EQ(GetVariable("running_time"), "1.250000");

  // calc_results: into the command output, END only without an end string.
  TakeOutput();
  PrintResults(record, false);
  EXPECT_EQ(TakeOutput(),
            "EV OOP: 60.000\nEV IP: 40.000\nOOP's MES: 62.000\nIP's MES: 41.000\nExploitable for: 1.500\nEND\n");

  potValues[2] = savedPot;
  compactMessages = savedCompact;
  verbosity = savedVerbosity;
}

}  // namespace

namespace {

// Collects everything the hook receives across calls, so the test clears it before posting.
std::string pushed;
void CapturePush(const std::string& text) { pushed += text; }

// In server mode the start and stop messages also go to the client.
TEST(SolverReports, MessagesReachTheInstalledHook) {
  auto saved = solverMessageHook;
  solverMessageHook = CapturePush;
  pushed.clear();
  testing::internal::CaptureStdout();
  PostSolverMessage("SOLVER: started\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "SOLVER: started\n");
  EXPECT_EQ(pushed, "SOLVER: started\n");
  solverMessageHook = saved;
}

}  // namespace
