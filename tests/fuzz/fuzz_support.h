// Shared pieces of the libFuzzer targets: start-up of the library as the
// program's main does it, a private scratch folder, the guard that turns
// any end of the process through _exit into a crash report, and for the
// targets that run command lines (fuzz_command, fuzz_command_sequence) the
// commands they refuse, the session state they put back between inputs and
// the watchdog that bounds a solve.
//
// The program ends itself only through ExitProgram, which calls _exit. A fuzz
// target links with -Wl,--wrap=_exit, so such a call lands in __wrap__exit
// below and aborts with a stack trace: decoding or running untrusted input
// must give an error, never end the process. (libFuzzer itself leaves through
// exit and _Exit, which the wrap does not touch.)
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/output.h"
#include "base/script_state.h"
#include "base/settings.h"
#include "game/cards.h"
#include "game/evaluator.h"
#include "game/spot.h"
#include "game/lines.h"
#include "game/tree_building.h"
#include "shell/commands.h"
#include "shell/solver_commands.h"
#include "solver/compression_levels.h"
#include "solver/forgotten_streets.h"
#include "solver/library_init.h"
#include "solver/solve_driver.h"
#include "solver/solver_settings.h"

// Defined here, not inline: every target is one translation unit.
extern "C" [[noreturn]] void __wrap__exit(int code) {
  fprintf(stderr, "==fuzz== the program ended itself through _exit(%d)\n", code);
  fflush(stderr);
  abort();
}

// A fresh folder under $TMPDIR (or /tmp) for the files a target must write.
// A normal end of the run removes it; after a crash it stays for a look.
inline std::string FuzzScratchFolder(const char* target) {
  static std::string folder;
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/quandrel_fuzz_" + target + "_XXXXXX";
  char* made = mkdtemp(pattern.data());
  if (!made) {
    perror("mkdtemp");
    abort();
  }
  folder = made;
  atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });
  return folder;
}

// Standard output carries the program's command output and solver reports;
// a fuzz run only needs libFuzzer's lines on standard error. Set
// QUANDREL_FUZZ_STDOUT=1 to keep the output while looking at one input.
inline void SilenceStandardOutput() {
  if (getenv("QUANDREL_FUZZ_STDOUT")) return;
  if (!freopen("/dev/null", "w", stdout)) abort();
}

// Ends a command's output: written out when standard output is kept, else
// dropped (formatting it for /dev/null would only cost time).
inline void EndCommandOutput() {
  if (getenv("QUANDREL_FUZZ_STDOUT")) {
    FlushOutput();
    fflush(stdout);
  }
  outputBuffer.clear();
  hashLinesOnce = false;
}

// ---------------------------------------------------------------------------
// Command targets.
//
// Some commands would take the fuzzer out of its process or its time budget
// and are refused (not run); everything else runs unchanged:
//   exit                      ends the process.
//   stdoutredi, stdoutredi_append, stdoutback
//                             move the process's standard output to any file
//                             named by the input.
//   load_script               runs any file named by the input as a script (a
//                             device such as /dev/stdin blocks, a script may
//                             hold any other command).
//   spawn                     starts processes.
//   connect_to_workers, disconnect, ping, init_worker, get_worker_data,
//   get_worker_strategy, traverse_subgames
//                             open connections to worker processes or serve
//                             the coordinator's protocol on the network.
//   sleep, take_a_break       pause for up to 71 minutes.
// File names are replaced by the target, so no input writes or reads a path
// of its choice (see FuzzFileCommand). Solving commands are bounded instead
// of refused: the watchdog asks a running solve to stop once an input has run
// for its budget (so `go`, also with `block` and no limit, returns), and a
// solve still running at the end of an input is stopped before the next.
inline const std::set<std::string> fuzzRefusedCommands = {
    "exit",          "stdoutredi",      "stdoutredi_append",   "stdoutback",        "load_script",
    "spawn",         "connect_to_workers", "disconnect",       "ping",              "init_worker",
    "get_worker_data", "get_worker_strategy", "traverse_subgames", "sleep",          "take_a_break",
};

// Commands that only read the session (they may write variables, which are
// put back after every input).
inline const std::set<std::string> fuzzReadOnlyCommands = {
    "is_ready", "solver_time", "show_hand_order", "show_settings", "show_tree_params",
    "is_tree_present", "show_node", "show_children", "show_all_lines", "show_strategy",
    "show_strategy_pp", "show_locked_combos", "show_range", "show_probs", "show_stats",
    "calc_results", "calc_ev", "calc_ev_pp", "calc_ev_line", "calc_line_freq", "calc_global_freq",
    "calc_eq", "calc_eq_pp", "calc_eq_node", "wait_for_solver", "show_memory",
    "estimate_schematic_tree", "node_count", "show_effective_stack", "show_category_names",
    "show_categories", "zk4_get_actual_compression", "get_actual_compression",
    "zk4_get_instruction_set", "get_instruction_set", "repeat", "echo", "show_cpu_info",
    "show_tree_info", "eval_hand", "get_value", "get_all_values", "verify_value",
    "show_range_grid", "list_algorithms", "get_curr_alg", "help", "stop", "skip_if_done",
};

// The library as the program's main starts it; standard output silenced.
inline void FuzzStartLibrary() {
  SilenceStandardOutput();
  if (!InitEvaluatorTables()) abort();
  InstallSolverHooks();
  libsubgame_init(0);
  InitComboTables();
  SetVariable("build", "1076");
}

// One command line through the real dispatcher, its output ended.
inline void FuzzRunLine(const std::string& line) {
  ExecuteCommand(SplitCommandLine(line));
  EndCommandOutput();
}

inline void FuzzStopSolver() {
  if (IsSolverRunning()) RequestStop();
  WaitForSolver();
}

// A range of about one combo in 20: 1 and 0.5 in turn at every step-th
// combo from `seed` on (41 keeps a solve of a river in milliseconds).
inline std::string FuzzRangeLine(const char* player, int seed, int step = 41) {
  std::string line = std::string("set_range ") + player;
  for (int i = 0; i < kComboCount; ++i) {
    int k = (i * 7 + seed) % step;
    line += k == 0 ? " 1" : k == 1 ? " 0.5" : " 0";
  }
  return line;
}

// A range of whole hand classes ("AA", "65s", "AKo"), weight 1 each: the
// same weight for every suit pattern, as a build with isomorphism needs.
inline std::string FuzzClassRange(const char* player, const std::vector<std::string>& classes) {
  std::string line = std::string("set_range ") + player;
  for (int p = 0; p < kComboCount; ++p) {
    const CardMask mask = displayComboMasks[p];
    const Card high = HighestCard(mask), low = LowestCard(mask);
    int a = CardRank(high), b = CardRank(low);
    if (a < b) std::swap(a, b);
    std::string name = {kRankLetters[a], kRankLetters[b]};
    if (a != b) name += CardSuit(high) == CardSuit(low) ? 's' : 'o';
    bool in = false;
    for (const std::string& c : classes) in = in || c == name;
    line += in ? " 1" : " 0";
  }
  return line;
}

// The flop spot of the sequence and worker targets (lines to run after
// free_tree, clear_lines and set_pot 0 0 100, before build_tree): a monotone
// flop, whose runouts fold the most, two hand classes per player and three
// lines.
inline std::vector<std::string> FuzzFlopSpotLines() {
  return {"set_board Qs 7s 2s", FuzzClassRange("OOP", {"AA", "65s"}), FuzzClassRange("IP", {"QQ", "AKs"}),
          "add_line 0 0 0 0 0 0", "add_line 0 0 0 0 50", "add_line 50 50 50 50 50 50"};
}

// Everything a command may change outside the tree and the lines.
struct FuzzSettings {
  int simd, prefetch, holeCards, low, numa, scheduler, threads, infoFrequency;
  double precisionValue, accuracy, recalc[3];
  bool adaptive, avx512, riverStrategy, ui, progress, accuracyFraction, deckOn, isomorphism[3];
  int32_t compression;
  int stack;
  std::vector<double> deck;
  HandTypeOrder order;
  std::vector<std::string> infoLines;
  std::map<std::string, std::string> vars;

  static FuzzSettings Capture() {
    FuzzSettings s;
    s.simd = simdLevel;
    s.prefetch = prefetchMode;
    s.holeCards = mustUseHoleCards;
    s.low = lowCard;
    s.numa = numaMode;
    s.scheduler = schedulerMode;
    s.threads = GetThreadCount();
    s.infoFrequency = GetInfoFrequency();
    s.precisionValue = precision;
    s.accuracy = accuracyValue;
    memcpy(s.recalc, recalcAccuracy, sizeof s.recalc);
    s.adaptive = adaptivePrecision;
    s.avx512 = avx512Enabled;
    s.riverStrategy = riverStrategyEnabled;
    s.ui = uiNotifications;
    s.progress = progressBarEnabled;
    s.accuracyFraction = accuracyIsFraction;
    s.deckOn = deckWeightsOn;
    memcpy(s.isomorphism, isomorphismFlags, sizeof s.isomorphism);
    s.compression = compressionSetting;
    s.stack = effectiveStack;
    s.deck = deckWeights;
    s.order = handTypeOrder;
    s.infoLines = treeInfoLines;
    {
      std::lock_guard<std::mutex> lock(variablesMutex);
      s.vars = variables;
    }
    return s;
  }

  // Puts back all but the script state (see RestoreScript).
  void Restore() const {
    simdLevel = simd;
    prefetchMode = prefetch;
    mustUseHoleCards = holeCards;
    lowCard = low;
    numaMode = numa;
    schedulerMode = scheduler;
    SetThreadCount(threads);
    SetInfoFrequency(infoFrequency);
    precision = precisionValue;
    accuracyValue = accuracy;
    accuracyIsFraction = accuracyFraction;
    ApplyAccuracy();
    memcpy(recalcAccuracy, recalc, sizeof recalc);
    adaptivePrecision = adaptive;
    avx512Enabled = avx512;
    riverStrategyEnabled = riverStrategy;
    uiNotifications = ui;
    progressBarEnabled = progress;
    deckWeightsOn = deckOn;
    deckWeights = deck;
    memcpy(isomorphismFlags, isomorphism, sizeof isomorphism);
    compressionSetting = compression;
    effectiveStack = stack;
    handTypeOrder = order;
    treeInfoLines = infoLines;
  }

  // Variables, end string and skip label (queries write variables too).
  void RestoreScript() const {
    std::lock_guard<std::mutex> lock(variablesMutex);
    variables = vars;
    endString.clear();
    skipLabel.clear();
  }
};

// Asks a running solve to stop once the current input has run for its
// budget. Start it once; FuzzInputStarted / FuzzInputEnded mark each input.
// It sets the solver's stop flag itself rather than calling RequestStop: a
// blocking solve (`go ... block`) runs on the input's own thread and is not
// "running" in RequestStop's sense, so only the flag reaches it. The mutex
// keeps a late check from setting the flag after its input has ended, and
// both ends of an input clear the flag, so no stop carries over into the
// next input or into a restore between inputs.
inline std::mutex fuzzWatchdogMutex;
inline int64_t fuzzInputStart = 0;  // steady-clock milliseconds, 0: idle; under fuzzWatchdogMutex
inline int64_t fuzzInputBudgetMs = 500;
inline int64_t FuzzNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
inline void FuzzStartWatchdog(int64_t budgetMs) {
  fuzzInputBudgetMs = budgetMs;
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      std::lock_guard<std::mutex> lock(fuzzWatchdogMutex);
      if (fuzzInputStart != 0 && FuzzNowMs() - fuzzInputStart > fuzzInputBudgetMs) stopRequested.store(true);
    }
  }).detach();
}
inline void FuzzInputStarted() {
  std::lock_guard<std::mutex> lock(fuzzWatchdogMutex);
  stopRequested.store(false);
  fuzzInputStart = FuzzNowMs();
}
// A solve still running afterwards keeps running until FuzzStopSolver.
inline void FuzzInputEnded() {
  std::lock_guard<std::mutex> lock(fuzzWatchdogMutex);
  fuzzInputStart = 0;
  stopRequested.store(false);
}

// The command word and first argument as the dispatcher sees them: variables
// are substituted twice before the lookup.
inline Tokens FuzzResolved(const Tokens& tokens) { return SubstituteVariables(SubstituteVariables(tokens)); }

// True when the line's command must not run (see fuzzRefusedCommands; a
// target may refuse another set); the word after both substitutions in `word`.
inline bool FuzzRefused(const Tokens& tokens, std::string& word,
                        const std::set<std::string>& refused = fuzzRefusedCommands) {
  Tokens first = SubstituteVariables(tokens);
  Tokens args = SubstituteVariables(first);
  word = args[0];
  return refused.count(first[0]) || refused.count(args[0]);
}

// The tree-file commands get the target's files in place of the input's:
// dump_tree writes `dumpFile`, load_tree and show_metadata read `readFile`.
// Other lines are left as they are.
inline void FuzzFileCommand(Tokens& tokens, const std::string& dumpFile, const std::string& readFile) {
  Tokens args = FuzzResolved(tokens);
  const std::string& word = args[0];
  if ((word == "dump_tree" || word == "load_tree" || word == "show_metadata") && args.size() >= 2) {
    tokens = args;
    tokens[1] = word == "dump_tree" ? dumpFile : readFile;
  }
}

// True for a word of the command table.
inline bool FuzzKnownCommand(const std::string& word) {
  for (int i = 0; i < commandTableSize; ++i)
    if (word == commandTable[i].name) return true;
  return false;
}
