// Fuzz target: one command line, dispatched through the real dispatcher,
// against a small river spot that is built and solved at start-up.
//
// Input: the bytes up to the first line end are one command line, as the
// console loop would read it (split by SplitCommandLine, then ExecuteCommand).
//
// Each input must start from the same state, or a crash found after many
// inputs would not reproduce from its one saved input. So after every command
// that may change anything (all but the read-only queries of
// fuzzReadOnlyCommands) the session is put back: the solver is stopped, the
// settings get their start-up values, the spot is set up again, built and
// solved by the same few steps. Script state (variables, end string, skip
// label) is put back after every input, since queries write variables too.
//
// The commands that would take the fuzzer out of its process, its time
// budget or its folder are refused (fuzz_support.h). dump_tree writes to a
// scratch file (removed after the input), load_tree and show_metadata read
// the tree file dumped from the solved spot at start-up. A watchdog asks a
// running solve to stop once an input has run for half a second.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

std::string treeFile;  // the solved spot, dumped once
std::string dumpFile;  // where dump_tree inputs write
FuzzSettings startup;

// The spot: a river with a check line, a bet and a raise for either player,
// and ranges of a few dozen combos each, so that a solve takes milliseconds.
std::vector<std::string> spotScript;

void SetUpSpot() {
  for (const std::string& line : spotScript) FuzzRunLine(line);
}

void RestoreSession() {
  FuzzStopSolver();
  startup.Restore();
  startup.RestoreScript();
  SetUpSpot();
}

void Initialize() {
  FuzzStartLibrary();
  const std::string scratch = FuzzScratchFolder("command");
  treeFile = scratch + "/spot.tree";
  dumpFile = scratch + "/dump.tree";
  SetThreadCount(2);
  spotScript = {
      "free_tree",
      "clear_lines",
      "set_board Kh Qd 7c 4s 2h",
      "set_pot 0 0 100",
      FuzzRangeLine("OOP", 0),
      FuzzRangeLine("IP", 3),
      "add_line 0 0",
      "add_line 0 50",
      "add_line 0 50 150",
      "add_line 50",
      "add_line 50 150",
      "build_tree",
      "go 30 steps block",
  };
  SetUpSpot();
  FuzzRunLine("dump_tree " + treeFile);
  struct stat info;
  if (stat(treeFile.c_str(), &info) != 0) {
    fprintf(stderr, "fuzz_command: the start-up spot did not dump\n");
    abort();
  }
  startup = FuzzSettings::Capture();
  FuzzStartWatchdog(500);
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
  std::string word;
  if (FuzzRefused(tokens, word)) return -1;
  FuzzFileCommand(tokens, dumpFile, treeFile);
  FuzzInputStarted();
  ExecuteCommand(tokens);
  FuzzInputEnded();
  EndCommandOutput();
  if (word == "dump_tree") unlink(dumpFile.c_str());
  if (!FuzzKnownCommand(word) || fuzzReadOnlyCommands.count(word)) {
    FuzzStopSolver();
    startup.RestoreScript();
  } else {
    RestoreSession();
  }
  return 0;
}
