// Fuzz target: one command line, dispatched through the real dispatcher,
// against a small river spot that is built and solved at start-up.
//
// Input: the bytes up to the first line end are one command line, as the
// console loop would read it (split by SplitCommandLine, then ExecuteCommand).
//
// Each input must start from the same state, or a crash found after many
// inputs would not reproduce from its one saved input. So after every command
// that may change anything (all but the read-only queries listed below) the
// session is put back: the solver is stopped, the settings get their start-up
// values, the spot is set up again, built and solved by the same few steps.
// Script state (variables, end string, skip label) is put back after every
// input, since queries write variables too.
//
// Some commands would take the fuzzer out of its process or its time budget
// and are refused (not run) here; everything else runs unchanged:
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
// File names are replaced, so no input writes or reads a path of its choice:
// dump_tree writes to a scratch file (removed after the input), load_tree and
// show_metadata read the tree file dumped from the solved spot at start-up.
// Solving commands are bounded instead of refused: a watchdog asks a running
// solve to stop once an input has run for half a second (so `go`, also with
// `block` and no limit, returns), and a solve still running when the command
// returns is stopped before the next input.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "base/output.h"
#include "base/script_state.h"
#include "base/settings.h"
#include "fuzz_support.h"
#include "game/cards.h"
#include "game/evaluator.h"
#include "game/spot.h"
#include "shell/commands.h"
#include "shell/solver_commands.h"
#include "solver/compression_levels.h"
#include "solver/forgotten_streets.h"
#include "solver/library_init.h"
#include "solver/solve_driver.h"
#include "solver/solver_settings.h"
#include "game/lines.h"

namespace {

const std::set<std::string> refusedCommands = {
    "exit",          "stdoutredi",      "stdoutredi_append",   "stdoutback",        "load_script",
    "spawn",         "connect_to_workers", "disconnect",       "ping",              "init_worker",
    "get_worker_data", "get_worker_strategy", "traverse_subgames", "sleep",          "take_a_break",
};

// Commands that only read the session (they may write variables, which are
// put back after every input). Any other command of the table is followed by
// a full restore; a word that names no command changes nothing.
const std::set<std::string> readOnlyCommands = {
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

std::string scratch;
std::string treeFile;  // the solved spot, dumped once
std::string dumpFile;  // where dump_tree inputs write

// The spot: a river with a check line, a bet and a raise for either player,
// and ranges of a few dozen combos each, so that a solve takes milliseconds.
std::string RangeLine(const char* player, int seed) {
  std::string line = std::string("set_range ") + player;
  for (int i = 0; i < kComboCount; ++i) {
    int k = (i * 7 + seed) % 41;
    line += k == 0 ? " 1" : k == 1 ? " 0.5" : " 0";
  }
  return line;
}

std::vector<std::string> spotScript;

void RunLine(const std::string& line) {
  ExecuteCommand(SplitCommandLine(line));
  EndCommandOutput();
}

void StopSolver() {
  if (IsSolverRunning()) RequestStop();
  WaitForSolver();
}

// Start-up values of everything a command may change outside the tree.
struct Settings {
  int simd, prefetch, holeCards, low, numa, scheduler, threads, infoFrequency;
  double precisionValue, accuracy, recalc[3];
  bool adaptive, avx512, riverStrategy, ui, progress, accuracyFraction, deckOn, isomorphism[3];
  int32_t compression;
  int stack;
  std::vector<double> deck;
  HandTypeOrder order;
  std::map<std::string, std::string> vars;
};
Settings startup;

Settings Capture() {
  Settings s;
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
  s.vars = variables;
  return s;
}

void RestoreSettings(const Settings& s) {
  simdLevel = s.simd;
  prefetchMode = s.prefetch;
  mustUseHoleCards = s.holeCards;
  lowCard = s.low;
  numaMode = s.numa;
  schedulerMode = s.scheduler;
  SetThreadCount(s.threads);
  SetInfoFrequency(s.infoFrequency);
  precision = s.precisionValue;
  accuracyValue = s.accuracy;
  accuracyIsFraction = s.accuracyFraction;
  ApplyAccuracy();
  memcpy(recalcAccuracy, s.recalc, sizeof s.recalc);
  adaptivePrecision = s.adaptive;
  avx512Enabled = s.avx512;
  riverStrategyEnabled = s.riverStrategy;
  uiNotifications = s.ui;
  progressBarEnabled = s.progress;
  deckWeightsOn = s.deckOn;
  deckWeights = s.deck;
  memcpy(isomorphismFlags, s.isomorphism, sizeof s.isomorphism);
  compressionSetting = s.compression;
  effectiveStack = s.stack;
  handTypeOrder = s.order;
}

void RestoreScriptState() {
  std::lock_guard<std::mutex> lock(variablesMutex);
  variables = startup.vars;
  endString.clear();
  skipLabel.clear();
}

void SetUpSpot() {
  for (const std::string& line : spotScript) RunLine(line);
}

void RestoreSession() {
  StopSolver();
  RestoreSettings(startup);
  RestoreScriptState();
  SetUpSpot();
}

// Asks a running solve to stop once the current input has run for 500 ms.
std::atomic<int64_t> inputStart{0};  // steady-clock milliseconds, 0: idle
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
void Watchdog() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int64_t start = inputStart.load();
    if (start != 0 && NowMs() - start > 500 && IsSolverRunning()) RequestStop();
  }
}

// The command word and first argument as the dispatcher sees them: variables
// are substituted twice before the lookup.
Tokens Resolved(const Tokens& tokens) { return SubstituteVariables(SubstituteVariables(tokens)); }

void Initialize() {
  SilenceStandardOutput();
  if (!InitEvaluatorTables()) abort();
  InstallSolverHooks();
  libsubgame_init(0);
  InitComboTables();
  SetVariable("build", "1076");
  scratch = FuzzScratchFolder("command");
  treeFile = scratch + "/spot.tree";
  dumpFile = scratch + "/dump.tree";
  SetThreadCount(2);
  spotScript = {
      "free_tree",
      "clear_lines",
      "set_board Kh Qd 7c 4s 2h",
      "set_pot 0 0 100",
      RangeLine("OOP", 0),
      RangeLine("IP", 3),
      "add_line 0 0",
      "add_line 0 50",
      "add_line 0 50 150",
      "add_line 50",
      "add_line 50 150",
      "build_tree",
      "go 30 steps block",
  };
  SetUpSpot();
  RunLine("dump_tree " + treeFile);
  struct stat info;
  if (stat(treeFile.c_str(), &info) != 0) {
    fprintf(stderr, "fuzz_command: the start-up spot did not dump\n");
    abort();
  }
  startup = Capture();
  std::thread(Watchdog).detach();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (Initialize(), true);
  (void)ready;
  std::string line(reinterpret_cast<const char*>(data), size);
  size_t end = line.find_first_of("\r\n");
  if (end != std::string::npos) line.resize(end);
  Tokens tokens = SplitCommandLine(line);
  if (tokens.empty()) return 0;
  Tokens first = SubstituteVariables(tokens);
  Tokens args = Resolved(tokens);
  if (refusedCommands.count(first[0]) || refusedCommands.count(args[0])) return -1;
  const std::string& word = args[0];
  if ((word == "dump_tree" || word == "load_tree" || word == "show_metadata") && args.size() >= 2) {
    tokens = args;
    tokens[1] = word == "dump_tree" ? dumpFile : treeFile;
  }
  inputStart = NowMs();
  ExecuteCommand(tokens);
  inputStart = 0;
  EndCommandOutput();
  if (word == "dump_tree") unlink(dumpFile.c_str());
  bool known = false;
  for (int i = 0; i < commandTableSize; ++i) known = known || word == commandTable[i].name;
  if (!known || readOnlyCommands.count(word)) {
    StopSolver();
    RestoreScriptState();
  } else {
    RestoreSession();
  }
  return 0;
}
