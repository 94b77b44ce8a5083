#include "shell/loops.h"

#include <deque>
#include <mutex>
#include <new>
#include <stdexcept>

#include "remote/coordinator_commands.h"
#include "remote/game_fingerprint.h"
#include "remote/worker_lists.h"
#include "shell/commands.h"
#include "solver/game_tree.h"
#include "solver/solver_hooks.h"

// The expected-value and line-frequency queries ask the workers themselves
// (a worker refuses calc_ev and calc_ev_pp: it never trains the flop).
// load_tree sends its file to the workers itself: a worker reads only an
// uploaded tree. The other queries and the script variables read only this
// instance's tree and state: a worker holds no flop strategies and none of
// the variables, so it could only refuse them, and a worker's refusal of a
// forwarded line is printed here.
const std::unordered_set<std::string> localOnlyCommands = {
    "connect_to_workers", "disconnect", "calc_results", "load_script", "ping", "wait_for_solver", "exit",
    "dump_tree", "load_tree", "show_strategy", "show_strategy_pp", "show_range", "calc_ev", "calc_ev_pp",
    "calc_line_freq", "calc_global_freq", "calc_ev_line", "calc_eq", "calc_eq_pp", "calc_eq_node", "show_probs",
    "show_node", "show_children", "show_all_lines", "show_locked_combos", "show_range_grid", "show_stats",
    "show_tree_info", "show_metadata", "node_count", "get_value", "get_all_values", "verify_value"};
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

// While a threaded solve runs, the solver thread holds the workers for its
// passes, and a worker that stops answering (a stopped process) holds them
// as long as it stays so. A line for the workers then waits here instead,
// and the console goes on at once (stop in particular): the solver thread
// sends the held lines in order between its iterations and, all that are
// left, at the end of the solve, before the solve counts as stopped. A line
// after that goes out directly, so the workers get every line in the order
// of the console.
//
// Each held line keeps the token of this instance's game as it ran here
// (the console runs lines one at a time, in order): once the solver thread
// has sent the line, the workers hold that game, and the passes and queries
// check it (WorkersGame). So a line that has run here and waits changes no
// check, whichever thread comes first.
//
// A query or measurement that asks the workers for numbers during the solve
// has the held lines sent first (SendHeldLinesBeforeAsking), so that the
// workers hold the game this instance's side of the answer is of: it takes
// the tree, so the lines reach the workers between two iterations as they
// would from the solver thread, and the query reads before the next one.
// Lines are taken and sent under one more lock, by one thread at a time,
// so they reach the workers in order, whichever thread sends them. Lock
// order: treeMutex, heldLinesSendMutex, WorkersGame, heldLinesMutex.
namespace {
struct HeldLine {
  std::string line;
  std::string token;  // this instance's game after the line
};
std::mutex heldLinesMutex;
std::deque<HeldLine> heldLines;  // under heldLinesMutex
bool holdingLines = false;       // under heldLinesMutex: a solve runs
std::mutex heldLinesSendMutex;   // held by the thread that takes and sends held lines
}  // namespace

// Sends a raw line to every worker; returns the error lines of a lost
// worker and of each worker that refused the line, or empty. While this
// instance holds its tree itself (a street of it was forgotten) the workers
// hold none, and their refusals of lines about a tree say nothing.
//
// A line that builds a tree here (build_tree, cut_line) reaches the workers
// as the whole game: this instance's game settings, its tree's board and
// ranges, the pot and every betting line, then build_tree; then each worker
// is asked whether it holds this game. So the workers build the same tree
// whatever edits of the lines they missed or refused (a cut while they held
// no tree, a load of a tree with forgotten streets). Such lines never run
// during a solve, so only the console thread reads the tree here.
static std::string SendLineToWorkers(const std::string& line) {
  std::string report;
  try {
    const Tokens tokens = SplitCommandLine(line);
    const std::string command = tokens.empty() ? std::string() : tokens[0];
    const bool builds = (command == "build_tree" || command == "cut_line") && gameTree;
    std::vector<std::string> lines = builds ? SpotSyncLines() : std::vector<std::string>();
    lines.push_back(builds ? "build_tree" : line);
    const bool reportRefusals = !gameTree || TreeOnWorkers(gameTree);
    for (const std::string& each : lines) {
      if (reportRefusals)
        report += RequestWorkersForRefusals(each, command);
      else
        RequestAllWorkers(workerClients, each, nullptr);
    }
    if (builds && TreeOnWorkers(gameTree)) report += RequestWorkersForRefusals("check_game " + GameFingerprint(), command);
  } catch (const std::exception& error) {
    report += std::string("ERROR: lost worker: ") + error.what() + "\n";
  }
  return report;
}

// Sends a raw line to every worker, or holds it while a solve runs. A lost
// worker is reported as an error line after the line's own output (it has
// run locally already); for a held line, when it is sent. A strategy or lock
// edit moves the edits part of this instance's game first, so a held line's
// token has it.
static void RequestWorkers(const std::string& line, const Tokens& tokens) {
  NoteLineForWorkers(tokens);
  {
    std::lock_guard<std::mutex> lock(heldLinesMutex);
    if (holdingLines) {
      heldLines.push_back({line, HeldLineFingerprint()});
      return;
    }
  }
  const std::string report = SendLineToWorkers(line);
  if (report.empty()) return;
  SetTerminalColour(1);
  const bool lineOpen = !outputBuffer.empty() && outputBuffer.back() != '\n';
  OutText(std::string(lineOpen ? "\n" : "") + report);
}

// Sends the held lines, oldest first, each with the game it leaves the
// workers; at the end of the solve, stops holding once none is left, and the
// workers hold this instance's game again. Called by the solver thread
// between iterations and at the end, and before a query asks the workers.
static void SendHeldLines(bool ending) {
  std::lock_guard<std::mutex> sending(heldLinesSendMutex);
  for (;;) {
    WorkersGame game;
    HeldLine held;
    {
      std::lock_guard<std::mutex> lock(heldLinesMutex);
      if (heldLines.empty()) {
        if (!ending) return;
        holdingLines = false;
        game.Track("");
        return;
      }
      held = std::move(heldLines.front());
      heldLines.pop_front();
    }
    const std::string report = SendLineToWorkers(held.line);
    game.Track(held.token);
    if (!report.empty()) LockedPrintf("%s", report.c_str());
  }
}

void SolveStageLines(SolveStage stage) {
  if (stage == SolveStage::started) {
    // The console waits for the solve to start: the game here is the one
    // every line so far gave the workers. Without the memory for the token
    // none is tracked, and the checks take this instance's game.
    WorkersGame game;
    try {
      if (WorkersConnected()) game.Track(GameFingerprint());
    } catch (const std::bad_alloc&) {
    }
    std::lock_guard<std::mutex> lock(heldLinesMutex);
    holdingLines = true;
    return;
  }
  try {
    SendHeldLines(stage == SolveStage::ending);
  } catch (...) {
    // Memory ran out. Between iterations the lines wait for the next try;
    // at the end they are lost, as the console must not hold lines for a
    // solve that has ended.
    if (stage != SolveStage::ending) return;
    LockedPrintf("ERROR: lost worker: lines held during the solve were not sent\n");
    WorkersGame game;
    std::lock_guard<std::mutex> lock(heldLinesMutex);
    heldLines.clear();
    holdingLines = false;
    game.Track("");
  }
}

// Memory that runs out leaves the lines for the solver thread to send.
void SendHeldLinesBeforeAsking() {
  {
    std::lock_guard<std::mutex> lock(heldLinesMutex);
    if (heldLines.empty()) return;
  }
  try {
    std::lock_guard<TreeMutex> tree(treeMutex);
    SendHeldLines(false);
  } catch (...) {
  }
}

// Lines go to the workers only once they have run here without an error: a
// line the coordinator refuses must not change the workers' trees, and a
// coordinator's forget needs the workers' trees as they were.
void ForwardToWorkers(const std::string& line) {
  if (!WorkersConnected()) return;
  Tokens tokens = SplitCommandLine(line);
  if (tokens.empty() || localOnlyCommands.count(tokens[0])) return;
  RequestWorkers(line, tokens);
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
    if (forward && succeeded && !localOnlyCommands.count(lineTokens[0]) && line[0] != '#')
      RequestWorkers(line, lineTokens);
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
