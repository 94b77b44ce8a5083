// Line frequencies (see line_frequencies.h).
#include "query/line_frequencies.h"

#include <cmath>
#include <exception>
#include <mutex>
#include <new>

#include "game/node_path.h"
#include "game/runout_tree.h"
#include "game/spot.h"
#include "game/tree_building.h"
#include "game/tree_state.h"
#include "query/ev_queries.h"
#include "query/forgotten_subgames.h"
#include "query/node_reach.h"
#include "query/river_blocks.h"
#include "query/strategy_queries.h"
#include "base/settings.h"
#include "solver/game_tree.h"
#include "solver/solve_driver.h"

namespace {

// The reach walks run on several threads at once, so no node may get its
// memory during them: the whole tree gets it first, or the command fails.
void AllocateIfNeeded(GameTree* tree) {
  if (tree->storageAllocated) return;
  std::lock_guard<TreeMutex> guard(treeMutex);
  RequireTreeStorages(tree);
}

// The runout of the cards for a node of this street: cards of streets the
// node has not reached are dropped; false when a card has no runout.
bool NodeEntry(const GameTree* tree, const TreeNode& node, int32_t turnCard, int32_t riverCard,
               RunoutEntry& entry) {
  entry = RunoutEntryOfCards(tree, turnCard, riverCard);
  return !((turnCard >= 0 && entry.turn < 0) || (riverCard >= 0 && entry.river < 0));
}

double NonNanSum(const double* values) {
  double sum = 0.0;
  for (int c = 0; c < kComboCount; ++c)
    if (!std::isnan(values[c])) sum += values[c];
  return sum;
}

double NodeMass(int32_t nodeIndex, int32_t turnCard, int32_t riverCard) {
  std::vector<double> out(kComboCount, 0.0);
  ComputeLineFrequency(0, nodeIndex, turnCard, riverCard, out.data());
  return NonNanSum(out.data());
}

// Tree board cards that can be dealt: not on the board, rank not below the
// deck's lowest rank.
bool Dealable(int card) {
  const CardMask board = treeBoard.flop | treeBoard.turn | treeBoard.river;
  return !(board & CardBit(card)) && CardRank(card) >= lowCard.load(std::memory_order_relaxed);
}

int MaskCard(CardMask mask) { return mask ? LowestCard(mask) : -1; }

std::string RootAsFirstNode(const std::string& text) { return text == "r" ? "r:0" : text; }

// The sum of player 0's masses at a river node over the card pairs, each
// read from the worker that holds its turn subgame; false (nothing asked)
// when the node's subgames are local.
bool RemoteRiverLineMass(int32_t nodeIndex, const std::vector<std::vector<uint16_t>>& pairs, double& total) {
  if (!remoteEvReader) return false;
  bool first = true;
  for (const std::vector<uint16_t>& group : pairs) {
    for (uint16_t value : group) {
      RunoutEntry entry;
      if (!NodeEntry(gameTree, gameTree->nodes[nodeIndex], value >> 8, value & 0xFF, entry) || entry.river < 0)
        continue;
      PooledArray values, masses;
      if (!remoteEvReader(0, nodeIndex, value >> 8, value & 0xFF, values, masses)) {
        // Every turn subgame of a node is held by some worker, or none is.
        if (first) return false;
        ThrowCommandError("subgame not held by any worker");
      }
      first = false;
      for (int32_t h = 0; h < masses.count; ++h) total += masses.data[h];
    }
  }
  return !first;
}

double BaseMass() { return NodeMass(0, MaskCard(treeBoard.turn), MaskCard(treeBoard.river)); }

}  // namespace

int32_t GetFirstForgottenStreet() { return gameTree ? gameTree->firstForgottenStreet : -1; }

void ComputeLineFrequency(int32_t player, int32_t nodeIndex, int32_t turnCard, int32_t riverCard,
                          double out[1326]) {
  GameTree* tree = gameTree;
  if (!tree) return;
  if (nodeIndex < 0 || nodeIndex >= static_cast<int32_t>(tree->nodes.size())) ThrowIncorrectPath();
  TreeNode& node = tree->nodes[nodeIndex];
  // Runout of the cards, storages allocated on first use.
  AllocateIfNeeded(tree);
  RunoutEntry entry;
  if (!NodeEntry(tree, node, turnCard, riverCard, entry)) ThrowIncorrectPath();
  const RunoutView view = RunoutOf(*tree->runoutTree, entry.turn, entry.river);
  PooledArray perHand, values;
  // A node inside a worker's subgame: the weights of the worker's query walk
  // are exactly these masses (m x own reach x the opponent reach it meets).
  const bool remote = remoteEvReader && remoteEvReader(player, nodeIndex, turnCard, riverCard, values, perHand);
  if (!remote) {
    // A forgotten street's subgame of these cards is solved first.
    EnsureQuerySubgame(tree, &node, entry.turn, entry.river);
    std::lock_guard<TreeMutex> guard(treeMutex);
    // Both reaches at the node; nothing is opened off the river.
    RiverBlocksOpen blocks(tree, &node, entry.turn, true);
    PooledArray pair[2];
    NodeReach(tree, pair, &node, entry.turn, entry.river);
    blocks.Close(false);
    // Reach of the opponent's compatible hands per hand.
    CompatibleReachPerHand(perHand, pair[1 - player], pair[player], view,
                           RunoutFactor(*tree->runoutTree, entry.turn, entry.river));
  }
  // Back to combos.
  std::vector<float> zeros(kComboCount, 0.0f);
  float grid[kComboCount];
  ExpandToComboGrid(grid, perHand.data ? perHand.data : zeros.data(), view.comboToHand, true);
  if (tree->flags & ISOMORPHISM_ON) {
    CanonicalToRealCombos(tree->flopMask, turnCard >= 0 ? CardBit(turnCard) : 0,
                          riverCard >= 0 ? CardBit(riverCard) : 0, out, grid);
  } else {
    for (int c = 0; c < kComboCount; ++c) out[c] = grid[c];
  }
  // Combos outside the player's range are NaN.
  const std::vector<double>& range = tree->comboRanges[player == 1 ? 1 : 0];
  for (int c = 0; c < kComboCount; ++c)
    if (range[c] == 0.0) out[c] = NAN;
}

double libsubgame_calc_river_line_freq(int32_t nodeIndex, const std::vector<std::vector<uint16_t>>& pairs) {
  GameTree* tree = gameTree;
  if (!tree) return 0.0;
  if (nodeIndex < 0 || nodeIndex >= static_cast<int32_t>(tree->nodes.size())) ThrowIncorrectPath();
  TreeNode* node = &tree->nodes[nodeIndex];
  // Storages are allocated on first use.
  AllocateIfNeeded(tree);
  // A node inside the workers' turn subgames: every pair is asked of the
  // worker that holds its turn card (before the lock: the reader takes it).
  double remoteTotal = 0.0;
  if (RemoteRiverLineMass(nodeIndex, pairs, remoteTotal)) return remoteTotal;
  // The forgotten subgames of every pair are solved before the lock is
  // taken: a re-solve takes treeMutex itself.
  if (tree->firstForgottenStreet >= 0) {
    for (const std::vector<uint16_t>& group : pairs) {
      for (uint16_t value : group) {
        RunoutEntry entry;
        if (NodeEntry(tree, *node, value >> 8, value & 0xFF, entry) && entry.river >= 0)
          EnsureQuerySubgame(tree, node, entry.turn, entry.river);
      }
    }
  }
  std::lock_guard<TreeMutex> guard(treeMutex);
  double total = 0.0;
  // Sum the mass over the runout groups.
  for (const std::vector<uint16_t>& group : pairs) {
    if (group.empty()) continue;
    // a. Runouts of the group; a pair without one adds nothing.
    std::vector<RunoutEntry> entries(group.size());
    std::vector<char> valid(group.size(), 0);
    for (size_t k = 0; k < group.size(); ++k)
      valid[k] = NodeEntry(tree, *node, group[k] >> 8, group[k] & 0xFF, entries[k]) && entries[k].river >= 0;
    const int32_t turnIndex = entries[0].turn;
    if (turnIndex < 0) continue;
    RiverBlocksOpen blocks(tree, node, turnIndex, true);
    // b, c. One double per river, filled on the OpenMP threads; an error
    // inside the loop is carried out of it and rethrown here.
    std::vector<double> sums(group.size(), 0.0);
    std::exception_ptr failure;
    std::mutex failureMutex;
    const int64_t count = static_cast<int64_t>(group.size());
#pragma omp parallel for schedule(dynamic, 1)
    for (int64_t k = 0; k < count; ++k) {
      if (!valid[k]) continue;
      try {
        PooledArray pair[2];
        NodeReach(tree, pair, node, entries[k].turn, entries[k].river);
        sums[k] = CompatibleReachTotal(pair[1], pair[0], RunoutOf(*tree->runoutTree, entries[k].turn,
                                                                   entries[k].river), 1.0);
      } catch (...) {
        std::lock_guard<std::mutex> lock(failureMutex);
        if (!failure) failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
    // d.
    for (double sum : sums) total += sum;
    blocks.Close(false);
  }
  return total;
}

void CalcLineFreqCommand(const Tokens& tokens) {
  // A tree with a forgotten street is answered like any
  // other (a node whose storages are gone fails with an error line).
  const std::string pathText = RootAsFirstNode(tokens[1]);
  NodePath path = ParseQueryPath(pathText);
  if (!path.node) ThrowIncorrectPath();
  // The base and every mass of the sum from the same iteration of a running
  // solve.
  std::lock_guard<TreeMutex> hold(treeMutex);
  const double base = BaseMass();
  const int32_t nodeIndex = path.node->schematicIndex;
  double numerator = 0.0;
  if (treeStreet == 1 && path.river >= 0) {
    // Every turn and river card pair.
    std::vector<std::vector<uint16_t>> pairs;
    for (int t = 0; t < kCardCount; ++t) {
      if (!Dealable(t)) continue;
      std::vector<uint16_t> group;
      for (int r = 0; r < kCardCount; ++r)
        if (r != t && Dealable(r)) group.push_back(static_cast<uint16_t>(r | (t << 8)));
      if (!group.empty()) pairs.push_back(std::move(group));
    }
    numerator = libsubgame_calc_river_line_freq(nodeIndex, pairs);
  } else {
    // Mass of the node, by street.
    const int street = path.river >= 0 ? 3 : path.turn >= 0 ? 2 : 1;
    if (treeStreet == street) {
      numerator = NodeMass(nodeIndex, path.turn, path.river);
    } else if (treeStreet == 1 && street == 2) {
      for (int t = 0; t < kCardCount; ++t)
        if (Dealable(t)) numerator += NodeMass(nodeIndex, t, -1);
    } else if (treeStreet == 2 && street == 3) {
      for (int r = 0; r < kCardCount; ++r)
        if (Dealable(r)) numerator += NodeMass(nodeIndex, path.turn, r);
    }
  }
  OutPrintf("%.9g\n", numerator / base);
}

void CalcGlobalFreqCommand(const Tokens& tokens) {
  const std::string pathText = RootAsFirstNode(tokens[1]);
  NodePath path = ParseQueryPath(pathText);
  if (!path.node) ThrowIncorrectPath();
  // The base and the node's mass from the same iteration of a running solve.
  std::lock_guard<TreeMutex> hold(treeMutex);
  const double base = BaseMass();
  const double numerator = NodeMass(path.node->schematicIndex, path.turn, path.river);
  OutPrintf("%.9g\n", numerator / base);
}
