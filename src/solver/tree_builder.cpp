#include "solver/tree_builder.h"

#include <cmath>
#include <new>
#include <string>

#include "game/tree_building.h"
#include "game/tree_state.h"
#include "base/output.h"
#include "solver/compression_levels.h"
#include "solver/game_tree.h"
#include "solver/solver_hooks.h"
#include "solver/solver_settings.h"

namespace {

// Total weight of the hand pairs of the two ranges that share no card with
// each other or the board: sum over h of w0[h] x (W1 - W1[first card of h] -
// W1[second card of h] + w1[h]).
double CompatiblePairTotal(const ComboVector ranges[2], CardMask board) {
  double total1 = 0.0;
  double perCard1[kCardCount] = {};
  for (ComboIndex c = 0; c < kComboCount; ++c) {
    if (comboMasks[c] & board) continue;
    double w = ranges[1][c];
    total1 += w;
    perCard1[comboCards[c].lo] += w;
    perCard1[comboCards[c].hi] += w;
  }
  double total = 0.0;
  for (ComboIndex c = 0; c < kComboCount; ++c) {
    if (comboMasks[c] & board) continue;
    double w = ranges[0][c];
    if (w == 0.0) continue;
    total += w * (total1 - perCard1[comboCards[c].lo] - perCard1[comboCards[c].hi] + ranges[1][c]);
  }
  return total;
}

}  // namespace

void BuildTree(const BuildTreeRequest& request) {
  RequireSolverIdle();
  // Board and ranges, into temporaries.
  const BoardMasks board = *request.board;
  ComboVector ranges[2] = {request.ranges[0], request.ranges[1]};
  const int street = BoardStreet(board);
  if (ranges[0].size() != size_t(kComboCount) || ranges[1].size() != size_t(kComboCount))
    ThrowCommandError("ranges not set");
  // Weights past the limit would overflow the solver's float arrays and give
  // wrong results without an error.
  if (!RangeWeightsWithinLimit(ranges[0]) || !RangeWeightsWithinLimit(ranges[1]))
    ThrowCommandError("range weight above " + std::to_string(static_cast<int64_t>(kMaxRangeWeight)));
  // Workers split flop trees only.
  if (SolverHasWorkers() && street != 1) ThrowCommandError("only flop trees supported");
  // Effective stack: the largest amount of any line.
  const int stack = int(std::trunc(MaxLineAmount(lineTreeRoot.get(), 0.0)));
  // A flop tree with isomorphism needs suit-symmetric ranges (the rake is switched off at the commit).
  if (street == 1 && isomorphismFlags[0]) CheckRangeSymmetry(ranges, board.flop);
  // Lines.
  if (lineTreeRoot->children.empty()) ThrowCommandError("lines not set");
  FlatLineTree flat = FlattenLineTree(lineTreeRoot.get(), street, potValues[2]);
  if (HasLinePastRiver(flat)) ThrowCommandError("invalid line");
  // The lines' own commands and the tree file reader keep to the depth
  // limit already; a tree past it is never built.
  if (DeepestLine(flat) > kMaxLineDepth) ThrowCommandError("line too long");
  // Ranges that leave no pair of hands would make every normalised weight
  // infinite.
  if (!(CompatiblePairTotal(ranges, board.flop | board.turn | board.river) > 0.0))
    ThrowCommandError("ranges have no compatible hands");

  // CreateGameTree installs the new tree only when it is complete.
  Card flopCards[3];
  CardMask rest = board.flop;
  for (Card& card : flopCards) {
    card = LowestCard(rest);
    rest &= rest - 1;
  }
  const int turnCard = street > 1 ? SingleCard(board.turn) : -1;
  const int riverCard = street > 2 ? SingleCard(board.river) : -1;
  const bool isomorphism = street < 3 && isomorphismFlags[street - 1];
  CreateGameTree(1, flat.records.data(), int32_t(flat.records.size()), flopCards[0], flopCards[1], flopCards[2],
                 turnCard, riverCard, ranges[0].data(), ranges[1].data(), isomorphism);

  // Commit.
  treeBoard = board;
  treeRanges[0] = std::move(ranges[0]);
  treeRanges[1] = std::move(ranges[1]);
  treeStreet = street;
  effectiveStack = stack;
  SetRake(0.0, 0.0);
  CommitSchematicIndexes(flat);
  headerFlag = false;
  if (request.clearInfoLines) treeInfoLines.clear();
  if (request.committed != nullptr) *request.committed = true;
  // The new tree is in place even when applying the level fails,
  // unless memory ran out: a tree without storages could not be solved or
  // read, so it is freed and its memory given back.
  if (request.applyCompression != nullptr) {
    try {
      request.applyCompression();
    } catch (const std::bad_alloc&) {
      FreeTree();
      throw;
    } catch (...) {
      treePresent = true;
      throw;
    }
  }
  treePresent = true;
}

void FreeTree() {
  FreeGameTree();
  treePresent = false;
  headerFlag = false;
}
