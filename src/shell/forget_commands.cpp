// Forget and re-solve command handlers (see the header).
#include "shell/forget_commands.h"

#include <cmath>

#include "game/node_path.h"
#include "game/spot.h"
#include "query/forgotten_subgames.h"
#include "query/node_display.h"
#include "base/arguments.h"
#include "solver/forgotten_streets.h"
#include "solver/game_tree.h"
#include "solver/solve_driver.h"

namespace {

// "rivers" 3, "turns" 2; anything else, or a street the tree's root has
// dealt already, is an argument error.
int32_t StreetArgument(const Tokens& tokens) {
  int32_t street = 0;
  if (tokens[1] == "rivers")
    street = 3;
  else if (tokens[1] == "turns")
    street = 2;
  else
    ThrowArgumentError(tokens);
  if (gameTree && street <= RootStreet(gameTree)) ThrowArgumentError(tokens);
  return street;
}

// The tree commands' guards: a tree, and no solve running.
void RequireIdleTree() {
  RequireTree();
  if (!gameTree) ThrowCommandError("missing/incorrect tree");
  if (IsSolverRunning()) ThrowCommandError("Can't do that when solver is running");
}

double SolvePartial(const Tokens& tokens) {
  NodePath path = ParseQueryPath(tokens[1]);
  if (!IsDecisionNode(path)) ThrowIncorrectPath();
  RequireIdleTree();
  InstallRiverBlockSwitchHook();
  return SolveSubgameAtNode(path.node->schematicIndex, path.turn, path.river);
}

}  // namespace

void ForgetCommand(const Tokens& tokens) {
  const int32_t street = StreetArgument(tokens);
  RequireIdleTree();
  ForgetStreets(street);
  PrintOk(tokens);
}

void RebuildForgottenStreetsCommand(const Tokens& tokens) {
  RequireIdleTree();
  RebuildForgottenStreets();
  PrintOk(tokens);
}

void RebuildAllCommand(const Tokens& tokens) { RebuildForgottenStreetsCommand(tokens); }

void SolveAllSplitsCommand(const Tokens& tokens) {
  const int32_t street = StreetArgument(tokens);
  RequireIdleTree();
  // Re-solving a whole street walks every strategy of it; while the workers
  // hold the tree only they have them (forget brings the tree here).
  if (TreeOnWorkers(gameTree)) ThrowCommandError("turn and river strategies are held by the workers");
  InstallRiverBlockSwitchHook();
  SolveAllSplits(street);
  PrintOk(tokens);
}

void SolvePartialCommand(const Tokens& tokens) {
  SolvePartial(tokens);
  PrintOk(tokens);
}

void ExploPartialCommand(const Tokens& tokens) { OutPrintf("%.6g\n", SolvePartial(tokens)); }

void SetRecalcAccuracyCommand(const Tokens& tokens) {
  const double pot = potValues[2];
  const double flop = ParseDouble(tokens[1]);
  const double turn = ParseDouble(tokens[2]);
  const double river = ParseDouble(tokens[3]);
  // A target is a distance in chips: finite and at least 0, also once
  // scaled by the pot (written so that NaN fails too).
  for (double value : {flop, turn, river})
    if (!(value >= 0.0 && std::isfinite(value) && std::isfinite(value * pot))) ThrowArgumentError(tokens);
  SetRecalcAccuracy(flop * pot, turn * pot, river * pot);
  PrintOk(tokens);
}

void SetAlwaysRecalcCommand(const Tokens& tokens) { PrintOk(tokens); }
