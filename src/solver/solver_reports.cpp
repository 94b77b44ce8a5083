// Solver messages and results reports (see the header).
#include "solver/solver_reports.h"

#include <sys/resource.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "game/spot.h"
#include "base/script_state.h"
#include "base/output.h"
#include "solver/solve_driver.h"
#include "solver/solver_hooks.h"

namespace {

// Writes the text as a direct write, in cyan when colours are on.
void WriteColoured(const std::string& text) {
  // The DirectOutput object lives until the function returns, so the colour start, the text and
  // the reset all fall within its scope.
  DirectOutput out;
  if (colorEnabled) std::fprintf(stdout, "\033[0;%dm", 36);
  std::fputs(text.c_str(), stdout);
  // The reset is written only when the start code was, so output without colours carries no escape
  // codes.
  if (colorEnabled) std::fputs("\33[0m", stdout);
}

void PushToClient(const std::string& text) {
  // The hook is read once into a local before the test and the call; a null hook, as on a
  // stand-alone instance, simply drops the text.
  if (auto hook = solverMessageHook) hook(text);
}

// The format must consume exactly six doubles; snprintf cuts any text longer than 511 characters.
std::string Format(const char* format, double a, double b, double c, double d, double e, double f) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, format, a, b, c, d, e, f);
  return buffer;
}

std::string DoubleText(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%f", value);
  return buffer;
}

}  // namespace

int PeakWorkingSetMb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // On Linux ru_maxrss is in kilobytes, so 2097152 gives 2048 MB; the integer division drops any
  // remainder below a whole MB.
  return static_cast<int>(usage.ru_maxrss / 1024);
}

void PrintSolverMessage(const std::string& text) { WriteColoured(text); }

void PostSolverMessage(const std::string& text) {
  PrintSolverMessage(text);
  PushToClient(text);
}

void PrintResults(const IterationRecord& record, bool fromSolverThread) {
  // h is half of potValues[2]; it is added to the two EVs and the two best-response values, but
  // the exploitability is printed as it stands.
  const double h = potValues[2] / 2;
  if (!fromSolverThread) {
    OutPrintf("EV OOP: %.3f\nEV IP: %.3f\nOOP's MES: %.3f\nIP's MES: %.3f\nExploitable for: %.3f\n", h + record.ev0,
              h + record.ev1, h + record.br0, h + record.br1, record.exploitability);
    // END closes the five lines only when no endString is set.
    if (endString.empty()) OutPrintf("END\n");
    return;
  }
  // The compact form puts all six values on one line with no END; the block form ends with its own
  // END whatever endString holds.
  const char* format = compactMessages
                           ? "SOLVER: running time: %.3f EV OOP: %.3f EV IP: %.3f OOP's MES: %.3f IP's MES: %.3f "
                             "Exploitable for: %.3f\n"
                           : "SOLVER:\nrunning time: %.3f\nEV OOP: %.3f\nEV IP: %.3f\nOOP's MES: %.3f\nIP's MES: "
                             "%.3f\nExploitable for: %.3f\nEND\n";
  std::string text = Format(format, record.seconds, h + record.ev0, h + record.ev1, h + record.br0, h + record.br1,
                            record.exploitability);
  WriteColoured(text);
  PushToClient(text);
  // running_time is set by every solver-thread report; cpu_time and peak_working_set are set only
  // at verbosity 1 and up.
  SetVariable("running_time", DoubleText(record.seconds));
  if (verbosity >= 1) {
    const double cpu = cpuSeconds.load(std::memory_order_relaxed);
    const int peak = PeakWorkingSetMb();
    SetVariable("cpu_time", DoubleText(cpu));
    SetVariable("peak_working_set", std::to_string(peak));
    LockedPrintf("[%d iterations | cpu time %.1fs | peak working set %d MB]\n", record.iteration, cpu, peak);
  }
}

void PrintLatestResult() {
  std::vector<IterationRecord> history = CopyIterationHistory();
  // With 4 records and reportedCount 3, record 4 prints and the count becomes 4; with 5 records
  // and count 3, only record 5 prints, so record 4 is never shown.
  if (static_cast<int32_t>(history.size()) <= reportedCount.load(std::memory_order_relaxed)) return;
  reportedCount.store(static_cast<int32_t>(history.size()), std::memory_order_relaxed);
  PrintResults(history.back(), true);
  std::fflush(stdout);
  std::this_thread::yield();
}

void PrintProgressReport(double efficiency) {
  if (verbosity < 1) return;
  std::vector<IterationRecord> history = CopyIterationHistory();
  // Shares reportedCount with PrintLatestResult, so a record counted by either one is not reported
  // again by the other.
  if (static_cast<int32_t>(history.size()) <= reportedCount.load(std::memory_order_relaxed)) return;
  reportedCount.store(static_cast<int32_t>(history.size()), std::memory_order_relaxed);
  const double cpu = cpuSeconds.load(std::memory_order_relaxed);
  const int peak = PeakWorkingSetMb();
  SetVariable("cpu_time", DoubleText(cpu));
  SetVariable("peak_working_set", std::to_string(peak));
  // efficiency is a fraction: 0.873 prints as 87.3%.
  LockedPrintf("[%d iterations | cpu time %.1fs | peak working set %d MB | efficiency %.1f%%]\n",
               history.back().iteration, cpu, peak, efficiency * 100.0);
}
