// Strategy queries. A local read, step by step:
//   1. Give the node's storages their memory when no solve has done it yet
//      (that node's alone: a query of one node never takes the memory of the
//      whole tree; unread storages would read as zeros anyway).
//   2. Turn and river runout indexes of the cards, in canonical suits when
//      the tree was built with suit isomorphism.
//   3. Open the river blocks of the turn runout (river nodes only).
//   4. The average strategy once the tree is past the averaging delay plus
//      two iterations, otherwise the current regret-matching strategy with a
//      uniform default row.
//   5. Close the blocks, expand the runout's hand rows to the 1326 combos
//      (absent combos NaN), map canonical suits back to real suits and set
//      the combos that the acting player's range does not hold to 0.
// Every action of a node is read in one pass, so the rows printed together
// come from the same iteration even beside a running solve. A worker reads
// only the nodes of the turn subgames it trains (worker_share.h).
#include "query/strategy_queries.h"

#include <cmath>
#include <mutex>
#include <new>
#include <vector>

#include "game/node_path.h"
#include "game/number_list.h"
#include "game/runout_tree.h"
#include "query/forgotten_subgames.h"
#include "query/node_display.h"
#include "query/river_blocks.h"
#include "query/worker_share.h"
#include "base/script_state.h"
#include "solver/cfr_traversal.h"
#include "solver/game_tree.h"
#include "solver/solve_driver.h"
#include "storage/storage_interface.h"

bool (*remoteStrategyReader)(int32_t, int32_t, int32_t, int32_t, double*) = nullptr;

namespace {

// Reads the strategy of every action of the node into outs[a] (entries may
// be null to skip an action). The caller holds treeMutex.
void ReadLocalStrategies(GameTree* tree, int32_t nodeIndex, int32_t turnCard, int32_t riverCard,
                         double* const* outs) {
  if (nodeIndex < 0 || nodeIndex >= static_cast<int32_t>(tree->nodes.size())) ThrowIncorrectPath();
  TreeNode& node = tree->nodes[nodeIndex];
  const int32_t n = static_cast<int32_t>(node.children.size());
  if (node.type != 0 || n == 0) ThrowIncorrectPath();

  // The street of the node says which cards and indexes it needs.
  if (node.street < 3) riverCard = -1;
  if (node.street < 2) turnCard = -1;

  // A worker reads only what it trains.
  RequireTrainedHere(nodeIndex, RunoutEntryOfCards(tree, turnCard, -1).turn);

  // A node without memory cannot be read: it is refused.
  if (!node.primaryStorage) ThrowCommandError("strategy not available (street forgotten)");
  if (!AllocateNodeStorages(tree, nodeIndex)) ThrowCommandError("out of memory");

  const RunoutEntry entry = RunoutEntryOfCards(tree, turnCard, riverCard);
  if ((node.street >= 2 && entry.turn < 0) || (node.street >= 3 && entry.river < 0)) ThrowIncorrectPath();

  // Rows of the node, averaged once averaging has begun.
  std::vector<PooledArray> rows(n);
  {
    RiverBlocksOpen blocks(tree, &node, entry.turn, true);
    if (tree->iteration > tree->averagingDelay + 2 && node.secondStorage) {
      GetAverageStrategy(&node, rows.data(), entry.turn, entry.river);
    } else {
      std::vector<float> defaults(n, 1.0f / static_cast<float>(n));
      node.primaryStorage->GetStrategy(rows.data(), entry.turn, entry.river, defaults.data());
    }
    blocks.Close(false);
  }

  // Back to real combos.
  const int16_t* map = RunoutHandMap(tree, entry);
  const bool isomorphic = (tree->flags & ISOMORPHISM_ON) != 0;
  const CardMask turnMask = turnCard >= 0 ? CardBit(turnCard) : 0;
  const CardMask riverMask = riverCard >= 0 ? CardBit(riverCard) : 0;
  const std::vector<double>& range = tree->comboRanges[node.player == 1 ? 1 : 0];
  std::vector<float> zeros;
  float grid[kComboCount];
  for (int32_t a = 0; a < n; ++a) {
    double* out = outs[a];
    if (!out) continue;
    const float* source = rows[a].data;
    if (!source) {
      // An absent row stands for zeros; no hand list is longer than 1326.
      zeros.assign(kComboCount, 0.0f);
      source = zeros.data();
    }
    ExpandToComboGrid(grid, source, map, true);
    if (isomorphic) {
      CanonicalToRealCombos(tree->flopMask, turnMask, riverMask, out, grid);
    } else {
      for (int c = 0; c < kComboCount; ++c) out[c] = grid[c];
    }
    for (int c = 0; c < kComboCount; ++c)
      if (range[c] == 0.0) out[c] = 0.0;
  }
}

// A node of a forgotten street has its subgame for these cards solved again
// before it is read; this takes treeMutex itself, so it runs before the read
// locks it.
void EnsureNodeSolved(GameTree* tree, int32_t nodeIndex, int32_t turnCard, int32_t riverCard) {
  if (!tree || tree->firstForgottenStreet < 0) return;
  if (nodeIndex < 0 || nodeIndex >= static_cast<int32_t>(tree->nodes.size())) return;
  TreeNode& node = tree->nodes[nodeIndex];
  if (node.street < 3) riverCard = -1;
  if (node.street < 2) turnCard = -1;
  const RunoutEntry entry = RunoutEntryOfCards(tree, turnCard, riverCard);
  // A worker re-solves nothing it does not train: the read refuses the node.
  if (!TrainedHere(nodeIndex, entry.turn)) return;
  EnsureQuerySubgame(tree, &node, entry.turn, entry.river);
}

}  // namespace

RunoutEntry RunoutEntryOfCards(const GameTree* tree, int turnCard, int riverCard) {
  CardMask flop = tree->flopMask;
  CardMask turn = turnCard >= 0 ? CardBit(turnCard) : 0;
  CardMask river = riverCard >= 0 ? CardBit(riverCard) : 0;
  if (tree->flags & ISOMORPHISM_ON) {
    SuitMap map;
    CanonicalSuitMap(map, flop, turn, river);
  }
  RunoutEntry entry;
  const RunoutTree& runouts = *tree->runoutTree;
  if (turn) entry.turn = runouts.cardToRecord[LowestCard(turn)];
  if (river && entry.turn >= 0) entry.river = runouts.records[entry.turn].cardToChild[LowestCard(river)];
  return entry;
}

const int16_t* RunoutHandMap(const GameTree* tree, const RunoutEntry& entry) {
  const RunoutTree& runouts = *tree->runoutTree;
  if (entry.turn < 0) return runouts.comboToHand.data();
  const RunoutRecord& record = runouts.records[entry.turn];
  if (entry.river < 0) return record.comboToHand.data();
  return record.children[entry.river].comboToHand.data();
}

void CanonicalToRealCombos(CardMask flop, CardMask turn, CardMask river, double out[1326], const float in[1326]) {
  SuitMap map;
  CanonicalSuitMap(map, flop, turn, river);
  for (ComboIndex c = 0; c < kComboCount; ++c) {
    const Card lo = comboCards[c].lo, hi = comboCards[c].hi;
    const Card mappedLo = MakeCard(CardRank(lo), map[CardSuit(lo)]);
    const Card mappedHi = MakeCard(CardRank(hi), map[CardSuit(hi)]);
    out[c] = in[MakeComboIndex(mappedLo, mappedHi)];
  }
}

void GetNodeStrategyLocked(GameTree* tree, int32_t nodeIndex, int32_t action, int32_t turnCard,
                           int32_t riverCard, double out[1326]) {
  if (!tree) return;
  if (nodeIndex < 0 || nodeIndex >= static_cast<int32_t>(tree->nodes.size())) ThrowIncorrectPath();
  const int32_t n = static_cast<int32_t>(tree->nodes[nodeIndex].children.size());
  if (action < 0 || action >= n) ThrowIncorrectPath();
  std::vector<double*> outs(n, nullptr);
  outs[action] = out;
  ReadLocalStrategies(tree, nodeIndex, turnCard, riverCard, outs.data());
}

void GetNodeStrategy(int32_t nodeIndex, int32_t action, int32_t turnCard, int32_t riverCard, double out[1326]) {
  if (!gameTree) return;
  if (remoteStrategyReader && remoteStrategyReader(nodeIndex, action, turnCard, riverCard, out)) return;
  EnsureNodeSolved(gameTree, nodeIndex, turnCard, riverCard);
  std::lock_guard<TreeMutex> guard(treeMutex);
  GetNodeStrategyLocked(gameTree, nodeIndex, action, turnCard, riverCard, out);
}

void ShowStrategyCommand(const Tokens& tokens) {
  NodePath path = ParseQueryPath(tokens[1]);
  if (!IsDecisionNode(path)) ThrowIncorrectPath();
  const int32_t nodeIndex = path.node->schematicIndex;
  const int32_t n = static_cast<int32_t>(path.node->children.size());
  // Every row is computed before anything is printed.
  std::vector<std::vector<double>> rows(n, std::vector<double>(kComboCount, 0.0));
  bool remote = false;
  if (remoteStrategyReader && TreeOnWorkers(gameTree)) {
    // Every action's row from the same iteration of a running solve.
    std::lock_guard<TreeMutex> hold(treeMutex);
    remote = remoteStrategyReader(nodeIndex, 0, path.turn, path.river, rows[0].data());
    for (int32_t a = 1; remote && a < n; ++a)
      remoteStrategyReader(nodeIndex, a, path.turn, path.river, rows[a].data());
  }
  if (!remote && gameTree) {
    std::vector<double*> outs(n);
    for (int32_t a = 0; a < n; ++a) outs[a] = rows[a].data();
    EnsureNodeSolved(gameTree, nodeIndex, path.turn, path.river);
    std::lock_guard<TreeMutex> guard(treeMutex);
    if (nodeIndex >= static_cast<int32_t>(gameTree->nodes.size()) ||
        static_cast<int32_t>(gameTree->nodes[nodeIndex].children.size()) != n)
      ThrowIncorrectPath();
    ReadLocalStrategies(gameTree, nodeIndex, path.turn, path.river, outs.data());
  }
  for (int32_t a = 0; a < n; ++a) {
    std::vector<double> display;
    PermuteToDisplayOrder(display, comboDisplayOrder, rows[a]);
    PrintNumberList(display, "%.12g", "0");
  }
  if (endString.empty()) OutPrintf("END\n");
}
