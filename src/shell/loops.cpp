#include "shell/loops.h"

#include <new>
#include <stdexcept>

#include "remote/coordinator_commands.h"
#include "remote/game_fingerprint.h"
#include "remote/worker_lists.h"
#include "shell/commands.h"
#include "solver/game_tree.h"

// The expected-value and line-frequency queries ask the workers themselves
// (a worker refuses calc_ev and calc_ev_pp: it never trains the flop).
// load_tree sends its file to the workers itself: a worker reads only an
// uploaded tree.
const std::unordered_set<std::string> localOnlyCommands = {
    "connect_to_workers", "disconnect", "calc_results", "load_script", "ping", "wait_for_solver",
    "exit", "dump_tree", "load_tree", "show_strategy", "show_strategy_pp", "show_range", "calc_ev", "calc_ev_pp",
    "calc_line_freq", "calc_global_freq"};
const std::unordered_set<std::string> quietServerCommands = {"ping", "traverse_subgames", "check_game"};

// A script that loads itself would recurse without end.
static const int maxScriptDepth = 64;
static int scriptDepth = 0;

bool ReadLine(FILE* stream, std::string& line) {
  line.clear();
  bool readAny = false;
  for (;;) {
    int c = getc(stream);
    if (c == EOF) return readAny;
    readAny = true;
    if (c == '\n') return true;
    if (c == '\r') {
      int next = getc(stream);
      if (next != '\n' && next != EOF) ungetc(next, stream);
      return true;
    }
    line += static_cast<char>(c);
  }
}

bool WorkersConnected() { return !workerEntries.empty(); }

// Sends a raw line to every worker. A lost worker, and each worker that
// refuses the line, is reported as an error line after the line's own output
// (it has run locally already). While this instance holds its tree itself
// (a street of it was forgotten) the workers hold none, and their refusals
// of lines about a tree say nothing.
//
// A line that builds a tree here (build_tree, cut_line) reaches the workers
// as the whole game: this instance's game settings, its tree's board and
// ranges, the pot and every betting line, then build_tree. So the workers
// build the same tree whatever edits of the lines they missed or refused
// (a cut while they held no tree, a load of a tree with forgotten streets).
static void RequestWorkers(const std::string& line) {
  try {
    const Tokens tokens = SplitCommandLine(line);
    const bool builds = !tokens.empty() && (tokens[0] == "build_tree" || tokens[0] == "cut_line") && gameTree;
    std::vector<std::string> lines = builds ? SpotSyncLines() : std::vector<std::string>();
    lines.push_back(builds ? "build_tree" : line);
    const bool reportRefusals = !gameTree || TreeOnWorkers(gameTree);
    for (const std::string& each : lines) {
      if (reportRefusals)
        RequestWorkersAndReport(each);
      else
        RequestAllWorkers(workerClients, each, nullptr);
    }
    if (builds && TreeOnWorkers(gameTree)) ReportWorkersOfAnotherGame(false);
  } catch (const std::exception& error) {
    SetTerminalColour(1);
    const bool lineOpen = !outputBuffer.empty() && outputBuffer.back() != '\n';
    OutText(std::string(lineOpen ? "\n" : "") + "ERROR: lost worker: " + error.what() + "\n");
  }
}

// Lines go to the workers only once they have run here without an error: a
// line the coordinator refuses must not change the workers' trees, and a
// coordinator's forget needs the workers' trees as they were.
void ForwardToWorkers(const std::string& line) {
  if (!WorkersConnected()) return;
  Tokens tokens = SplitCommandLine(line);
  if (tokens.empty() || localOnlyCommands.count(tokens[0])) return;
  RequestWorkers(line);
}

void LoadScript(const Tokens& tokens) {
  const std::string& name = tokens[1];
  if (verbosity >= 1) OutPrintf("[load_script %s]\n", name.c_str());
  if (scriptDepth >= maxScriptDepth) ThrowCommandError("script nesting too deep");
  FILE* file = fopen(name.c_str(), "rb");
  if (!file) ThrowCommandError("can't open file");
  ++scriptDepth;
  struct Closer {
    FILE* file;
    ~Closer() {
      fclose(file);
      --scriptDepth;
    }
  } closer{file};
  std::string line;
  while (ReadLine(file, line)) {
    if (line.empty()) continue;
    Tokens lineTokens = SplitCommandLine(line);
    if (lineTokens.empty()) continue;
    bool forward = WorkersConnected();
    const bool succeeded = ExecuteCommand(lineTokens);
    if (forward && succeeded && !localOnlyCommands.count(lineTokens[0]) && line[0] != '#') RequestWorkers(line);
    FlushOutput();
    CheckStandardOutput();
  }
}

int RunConsoleLoop() {
  std::string line;
  for (;;) {
    // Memory that runs out while a line is read or split costs that line,
    // with an error line, not the process.
    try {
      if (!ReadLine(stdin, line)) break;
      if (line.empty()) continue;
      Tokens tokens = SplitCommandLine(line);
      if (tokens.empty()) continue;
      const bool forward = WorkersConnected();
      if (ExecuteCommand(tokens) && forward) ForwardToWorkers(line);
    } catch (const std::bad_alloc&) {
      line.clear();
      line.shrink_to_fit();
      SetTerminalColour(1);
      LockedPrintf("ERROR: out of memory\n");
    }
    FlushOutput();
    CheckStandardOutput();
    ResetTerminalColour();
  }
  return 0;
}
