// Fuzz target: a short sequence of command lines against a small river, turn
// or flop spot, so that the faults that need two or more commands (an edit
// then build_tree, a solve then a query, forget then a re-solve, dump_tree
// then load_tree) are reached.
//
// Input: lines, split at "\n" (a "\r" before it is dropped).
//   line 1       the spot: "turn" or "flop" picks that spot, anything else
//                the river spot.
//   lines 2..9   command lines, run in order through the real dispatcher as
//                the console loop would read them; later lines are ignored.
//
// Every input starts from the same state, so that a crash reproduces from
// its one saved input: the settings and the script state get their start-up
// values, and the spot is loaded from its tree file, built and solved for a
// few iterations and dumped at start-up (a load is cheaper than the build and
// the solve, and it sets board, pot, ranges and lines too). The load is left
// out when the input before ran only read-only commands on the same spot,
// since the session still holds it as loaded.
//
// Each spot is small: a few hand classes per player (whole classes, so that
// the flop and the turn build with isomorphism), two to five lines, and a
// monotone flop, whose runouts fold the most. The solver has one thread: it
// still runs beside the commands of the input (`go` without `block`), and on
// a loaded machine a solve's budget is not spent waiting between threads.
//
// The commands that would take the fuzzer out of its process, its time
// budget or its folder are refused (fuzz_support.h): an input holding one
// stops there and is not kept. dump_tree writes a scratch file; load_tree and
// show_metadata read that file when the input has dumped one, else the
// spot's solved file; the scratch file is removed after the input. A
// watchdog asks a running solve to stop once the input has run for 100 ms,
// so the solves of one input share that budget (`go` with `block` and no
// limit returns too); a solve still running at the end of the input is
// stopped before the next one.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"

namespace {

constexpr int kMaxCommands = 8;

struct Spot {
  const char* name;
  std::vector<std::string> script;  // sets up and builds the spot (start-up only)
  std::string treeFile;             // the spot solved, dumped at start-up
};

std::vector<Spot> spots;
// The spot the session holds exactly as loaded (only read-only commands ran
// since), or null.
const Spot* cleanSpot = nullptr;
std::string dumpFile;
FuzzSettings startup;

bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// The spot as each input finds it: loaded from its solved file (the load
// frees the tree and the lines, then sets board, pot, ranges and lines from
// the file).
void LoadSpot(const Spot& spot) { FuzzRunLine("load_tree " + spot.treeFile); }

void Initialize() {
  FuzzStartLibrary();
  const std::string scratch = FuzzScratchFolder("command_sequence");
  dumpFile = scratch + "/dump.tree";
  SetThreadCount(1);
  startup = FuzzSettings::Capture();
  const std::vector<std::string> start = {"free_tree", "clear_lines", "set_pot 0 0 100"};
  auto script = [&](std::vector<std::string> lines) {
    std::vector<std::string> all = start;
    all.insert(all.end(), lines.begin(), lines.end());
    all.push_back("build_tree");
    return all;
  };
  spots = {
      {"river",
       script({"set_board Kh Qd 7c 4s 2h", FuzzRangeLine("OOP", 0), FuzzRangeLine("IP", 3), "add_line 0 0",
               "add_line 0 50", "add_line 0 50 150", "add_line 50", "add_line 50 150"}),
       scratch + "/river.tree"},
      {"turn",
       script({"set_board Kh Qd 7c 4s", FuzzClassRange("OOP", {"AA", "KQs", "77", "65s", "J9s"}),
               FuzzClassRange("IP", {"QQ", "AKs", "T9s", "44", "A5s"}), "add_line 0 0 0 0", "add_line 0 0 50",
               "add_line 50 50 50 50", "add_line 50 150"}),
       scratch + "/turn.tree"},
      {"flop", script(FuzzFlopSpotLines()), scratch + "/flop.tree"},
  };
  for (const Spot& spot : spots) {
    for (const std::string& line : spot.script) FuzzRunLine(line);
    FuzzRunLine("go 20 steps block");
    FuzzRunLine("dump_tree " + spot.treeFile);
    if (!Exists(spot.treeFile)) {
      fprintf(stderr, "fuzz_command_sequence: the %s spot did not dump\n", spot.name);
      abort();
    }
  }
  FuzzRunLine("free_tree");
  FuzzRunLine("clear_lines");
  FuzzStartWatchdog(100);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (Initialize(), true);
  (void)ready;
  // The lines of the input.
  std::vector<std::string> lines;
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (size_t begin = 0; begin <= text.size() && lines.size() < 1 + kMaxCommands;) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    begin = end + 1;
  }
  const Spot* spot = &spots[0];
  for (const Spot& s : spots)
    if (lines[0] == s.name) spot = &s;
  // The start state. The script state and the settings are put back every
  // time; the spot is loaded again unless the last input left it as loaded.
  startup.Restore();
  startup.RestoreScript();
  if (cleanSpot != spot) LoadSpot(*spot);
  cleanSpot = spot;
  // The commands.
  int result = 0;
  FuzzInputStarted();
  for (size_t i = 1; i < lines.size(); ++i) {
    Tokens tokens = SplitCommandLine(lines[i]);
    if (tokens.empty()) continue;
    std::string word;
    if (FuzzRefused(tokens, word)) {
      result = -1;
      break;
    }
    if (FuzzKnownCommand(word) && !fuzzReadOnlyCommands.count(word)) cleanSpot = nullptr;
    FuzzFileCommand(tokens, dumpFile, Exists(dumpFile) ? dumpFile : spot->treeFile);
    ExecuteCommand(tokens);
    EndCommandOutput();
  }
  FuzzInputEnded();
  FuzzStopSolver();
  unlink(dumpFile.c_str());
  return result;
}
