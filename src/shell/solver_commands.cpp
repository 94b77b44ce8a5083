// Solver control command handlers (see the header).
#include "shell/solver_commands.h"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

#include "game/node_path.h"
#include "game/spot.h"
#include "query/ev_queries.h"
#include "query/strategy_queries.h"
#include "query/worker_share.h"
#include "remote/command_server.h"
#include "remote/coordinator_commands.h"
#include "remote/worker_lists.h"
#include "shell/commands.h"
#include "shell/loops.h"
#include "base/settings.h"
#include "solver/game_tree.h"
#include "solver/solve_driver.h"
#include "solver/solver_hooks.h"
#include "solver/solver_reports.h"
#include "solver/solver_settings.h"

void InstallSolverHooks() {
  solverMessageHook = PushSolverMessage;
  isWorkerHook = IsWorker;
  workersConnectedHook = WorkersConnected;
  treeOnWorkersHook = [] { return TreeOnWorkers(gameTree); };
  traverseSubgamesRemoteHook = TraverseSubgamesRemote;
  takeTreeHomeHook = TakeTreeHome;
  solveStageHook = SolveStageLines;
  sendHeldLinesHook = SendHeldLinesBeforeAsking;
  remoteStrategyReader = ReadRemoteStrategy;
  remoteEvReader = ReadRemoteEv;
}

namespace {

std::string DoubleText(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%f", value);
  return buffer;
}

}  // namespace

void GoCommand(const Tokens& tokens) {
  RequireTree();
  if (IsSolverRunning()) ThrowCommandError("Can't do that when solver is running");
  if (!gameTree || (gameTree->flags & INCOMPLETE_TREE)) ThrowCommandError("incomplete tree");
  // The form, by the token count and the words after the count.
  const size_t n = tokens.size();
  int32_t limit = 0;
  bool steps = false;
  bool block = false;
  if (n == 1) {
    // Time mode without a limit.
  } else if (n >= 3 && tokens[2] == "block") {
    block = true;  // the count is not read
  } else if (n >= 4 && (tokens[2] == "seconds" || tokens[2] == "steps") && tokens[3] == "block") {
    limit = ParseInt(tokens[1]);
    steps = tokens[2] == "steps";
    block = true;
  } else if (n >= 3 && (tokens[2] == "seconds" || tokens[2] == "steps")) {
    limit = ParseInt(tokens[1]);
    steps = tokens[2] == "steps";
  } else {
    ThrowArgumentError(tokens);
  }
  // A stale split, or a worker that holds another game, is found before any
  // pass runs, so no worker's storages move on for a solve that cannot go on.
  RequireCurrentWorkSplit();
  if (TreeOnWorkers(gameTree)) RequireWorkersHoldTheGame();
  // After the arguments, so that a failing go changes nothing.
  reportedCount.store(0);
  if (!StartSolver(limit, steps, block)) ThrowCommandError("out of memory");
  // A blocking solve that a worker ended did not run: no ok line.
  if (block && !LastSolveError().empty()) ThrowCommandError(LastSolveError());
  if (verbosity >= 1) OutPrintf("[go %d threads]\n", GetThreadCount());
  PrintOk(tokens);
}

void StopCommand(const Tokens& tokens) {
  if (IsSolverRunning()) RequestStop();
  PrintOk(tokens);
}

void WaitForSolverCommand(const Tokens& tokens) {
  WaitForSolver();
  if (!endString.empty()) PrintOk(tokens);
}

void TakeABreakCommand(const Tokens& tokens) {
  int seconds = ParseInt(tokens[1]);
  if (seconds < 0) ThrowArgumentError(tokens);
  if (IsSolverRunning()) RequestStop();
  // A pause is at most what a 32-bit count of microseconds holds.
  std::this_thread::sleep_for(std::chrono::seconds(std::min(seconds, 4294)));
  PrintOk(tokens);
}

void CalcResultsCommand(const Tokens& tokens) {
  (void)tokens;
  RequireTree();
  // A worker would measure a tree it trains only a part of, and overwrite the
  // subgame values its coordinator's queries read.
  RefuseOnAWorker();
  RequireCurrentWorkSplit();
  IterationRecord record;
  if (!GetResults(record)) ThrowCommandError("out of memory");
  const double h = potValues[2] / 2;
  SetVariable("solver_ev_oop", DoubleText(h + record.ev0));
  SetVariable("solver_ev_ip", DoubleText(h + record.ev1));
  SetVariable("solver_mes_oop", DoubleText(h + record.br0));
  SetVariable("solver_mes_ip", DoubleText(h + record.br1));
  SetVariable("solver_exploitability", DoubleText(record.exploitability));
  SetVariable("solver_iterations", std::to_string(record.iteration));
  PrintResults(record, false);
}

void SetRakeCommand(const Tokens& tokens) {
  RequireTree();
  const double fraction = ParseDouble(tokens[1]);
  // Written so that NaN fails the checks too.
  if (!(fraction >= 0.0 && fraction <= 1.0)) ThrowArgumentError(tokens);
  const double cap = ParseDouble(tokens[2]);
  // The cap is kept, and saved with the tree, as a float: a cap beyond the
  // float range would become infinite and the saved tree would not load.
  if (!(cap >= 0.0) || !std::isfinite(static_cast<float>(cap))) ThrowArgumentError(tokens);
  SetRake(fraction, cap);
  PrintOk(tokens);
}

void SetEvBoostCommand(const Tokens& tokens) {
  RequireTree();
  NodePath path = ParseNodePath(tokens[1]);
  if (!path.node || !path.node->parent) ThrowArgumentError(tokens);
  NodePath parent = NormalizeNodePath(path);
  if (!parent.node || parent.node->children.empty() || parent.atSplit || parent.node->player < 0) {
    ThrowArgumentError(tokens);
  }
  const double boost = ParseDouble(tokens[2]);
  if (!(boost >= -0.99 && boost <= 1.0)) ThrowArgumentError(tokens);
  const int32_t index = path.node->schematicIndex;
  // A running pass reads the boosts of the nodes it walks: the write waits
  // for the pass to end.
  std::lock_guard<TreeMutex> guard(treeMutex);
  if (gameTree && index >= 0 && index < static_cast<int32_t>(gameTree->nodes.size())) {
    gameTree->nodes[index].evBoost = static_cast<float>(boost);
  }
  PrintOk(tokens);
}
