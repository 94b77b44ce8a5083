// Every setter parses its one argument, checks it against the accepted
// values and only then stores it, so a failed command changes nothing.
// Numbers go through ParseInt/ParseDouble (a token without a number is
// "ERROR: Invalid value"); a number outside the accepted values and a switch
// other than exactly "0" or "1" are the argument error of the command.
#include "shell/settings_commands.h"

#include <omp.h>

#include <chrono>

#include "shell/commands.h"
#include "base/settings.h"
#include "shell/main_body.h"
#include "solver/solver_settings.h"

namespace {

int ParseIntInRange(const Tokens& tokens, int low, int high) {
  int value = ParseInt(tokens[1]);
  if (value < low || value > high) ThrowArgumentError(tokens);
  return value;
}

bool ParseSwitch(const Tokens& tokens) {
  if (tokens[1] == "0") return false;
  if (tokens[1] == "1") return true;
  ThrowArgumentError(tokens);
}

void SetSwitch(const Tokens& tokens, std::atomic<bool>& target) {
  bool value = ParseSwitch(tokens);
  target.store(value, std::memory_order_relaxed);
  PrintOk(tokens);
}

void SetIntInRange(const Tokens& tokens, std::atomic<int>& target, int low, int high) {
  int value = ParseIntInRange(tokens, low, high);
  target.store(value, std::memory_order_relaxed);
  PrintOk(tokens);
}

}  // namespace

void IsReadyCommand(const Tokens& tokens) { PrintOk(tokens); }

void SolverTimeCommand(const Tokens& tokens) {
  auto elapsed = std::chrono::system_clock::now() - startTime;
  long long nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  OutPrintf("%f\n", nanoseconds / 1000000000.0);
}

// The solver has one algorithm; these answer front ends that ask for a list.
void ListAlgorithmsCommand(const Tokens& tokens) {
  OutPrintf("auto,Automatic selection (Kel CFR if enough RAM),Automatic selection\n");
  OutPrintf("kel_cfr,KEL_CFR,More volatile but faster and much better at low exploitabilities\n");
  OutPrintf("original_kel,Original Kel algorithm (about 2x faster than in 1.10),"
            "Uses less RAM; converges smoothly; less precise around 0\n");
}

void GetCurrentAlgorithmCommand(const Tokens& tokens) { OutPrintf("kel_cfr\n"); }

void SetAlgorithmCommand(const Tokens& tokens) { PrintOk(tokens); }

void SetSimdLevelCommand(const Tokens& tokens) { SetIntInRange(tokens, simdLevel, 1, 8); }

void SetPrefetchModeCommand(const Tokens& tokens) { SetIntInRange(tokens, prefetchMode, 0, 2); }

void SetPrecisionCommand(const Tokens& tokens) {
  double value = ParseDouble(tokens[1]);
  // Written so that NaN fails the check.
  if (!(value >= -2.0 && value <= 2.0)) ThrowArgumentError(tokens);
  precision.store(value, std::memory_order_relaxed);
  PrintOk(tokens);
}

void EnableAdaptivePrecisionCommand(const Tokens& tokens) { SetSwitch(tokens, adaptivePrecision); }

void SetMustUseHoleCardsCommand(const Tokens& tokens) { SetIntInRange(tokens, mustUseHoleCards, 0, 2); }

// lowCard holds the rank index of the lowest rank: 2 (deuce) is 0, 6 is 4.
void SetLowCardCommand(const Tokens& tokens) {
  int value = ParseIntInRange(tokens, 2, 6);
  lowCard.store(value - 2, std::memory_order_relaxed);
  PrintOk(tokens);
}

void SetInfoFreqCommand(const Tokens& tokens) {
  int value = ParseInt(tokens[1]);
  if (value < 1) ThrowArgumentError(tokens);
  SetInfoFrequency(value);
  PrintOk(tokens);
}

void SetThreadsCommand(const Tokens& tokens) {
  int value = ParseInt(tokens[1]);
  SetThreadCount(value >= 1 ? value : omp_get_max_threads());
  PrintOk(tokens);
}

void EnableAvx512Command(const Tokens& tokens) { SetSwitch(tokens, avx512Enabled); }

void EnableNumaCommand(const Tokens& tokens) {
  int mode;
  if (tokens[1] == "0")
    mode = 0;
  else if (tokens[1] == "1")
    mode = 1;
  else if (tokens[1] == "fake")
    mode = 2;
  else
    ThrowArgumentError(tokens);
  numaMode.store(mode, std::memory_order_relaxed);
  PrintOk(tokens);
}

void EnableRiverStrategyCommand(const Tokens& tokens) { SetSwitch(tokens, riverStrategyEnabled); }

void EnableUiNotificationsCommand(const Tokens& tokens) { SetSwitch(tokens, uiNotifications); }

void EnableProgressBarCommand(const Tokens& tokens) { SetSwitch(tokens, progressBarEnabled); }

void IgnoreMemCheckCommand(const Tokens& tokens) {
  if (tokens[1] != "on" && tokens[1] != "off") ThrowArgumentError(tokens);
  PrintOk(tokens);
}

void SetSchedulerCommand(const Tokens& tokens) { SetIntInRange(tokens, schedulerMode, 0, 1); }
