// Tree statistics (see tree_stats.h). The walk carries two reach pairs over
// the hands of the current runout: the range pair (each player's root reach,
// only re-indexed at each runout) and the own-reach pair (the same, times
// the player's probability of every action taken on the way). It visits
// every decision node once per canonical runout and reads its strategy once
// there, for the counts and for the children's reach. River strategies are
// read with the blocks of their turn runout open. Nodes without storages (a
// forgotten street) are not counted.
#include "query/tree_stats.h"

#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "game/runout_tree.h"
#include "game/node_path.h"
#include "game/spot.h"
#include "query/river_blocks.h"
#include "query/worker_share.h"
#include "base/arguments.h"
#include "base/script_state.h"
#include "solver/solver_hooks.h"
#include "solver/cfr_traversal.h"
#include "solver/chance_nodes.h"
#include "solver/game_tree.h"
#include "solver/hand_vector_ops.h"
#include "solver/solve_driver.h"
#include "storage/storage_interface.h"

namespace {

// Counters by street 1..3 (index 0 unused).
struct TreeCounters {
  int64_t canonicalDecisions[4] = {};
  int64_t decisionNodes[4] = {};
  int64_t infosets[4] = {};
  int64_t infosetActions[4] = {};
  int64_t reachableInfosets[4] = {};
  int64_t pureStrategies[4] = {};
  int64_t reachablePure[4] = {};
  double weightedReach[4] = {};
  double weightedPureReach[4] = {};
};

struct StatsWalk {
  GameTree* tree = nullptr;
  int player = -1;
  double epsilon = 0.0;
  TreeCounters counters;
};

float At(const PooledArray& a, int32_t h) { return a.data && h < a.count ? a.data[h] : 0.0f; }

void CountNode(StatsWalk& walk, TreeNode& node, int32_t turn, int32_t river, const PooledArray* own[2],
               const PooledArray* range[2], int64_t w);

// Runout expansion for one runout record: both pairs re-indexed into its hands.
template <typename Record>
void CountRunout(StatsWalk& walk, TreeNode& node, int32_t turn, int32_t river, const Record& record,
                 const PooledArray* own[2], const PooledArray* range[2], int64_t w) {
  PooledArray ownMapped[2], rangeMapped[2];
  const PooledArray* ownNext[2] = {&ownMapped[0], &ownMapped[1]};
  const PooledArray* rangeNext[2] = {&rangeMapped[0], &rangeMapped[1]};
  for (int p = 0; p < 2; ++p) {
    RemapToRunout(record, ownMapped[p], *own[p]);
    RemapToRunout(record, rangeMapped[p], *range[p]);
  }
  CountNode(walk, node, turn, river, ownNext, rangeNext, w * record.weight);
}

void CountNode(StatsWalk& walk, TreeNode& node, int32_t turn, int32_t river, const PooledArray* own[2],
               const PooledArray* range[2], int64_t w) {
  GameTree* tree = walk.tree;
  const RunoutTree& runouts = *tree->runoutTree;
  // Runout expansion.
  if (node.street >= 2 && turn < 0) {
    for (size_t i = 0; i < runouts.records.size(); ++i)
      CountRunout(walk, node, static_cast<int32_t>(i), -1, runouts.records[i], own, range, w);
    return;
  }
  if (node.street == 3 && river < 0) {
    RiverBlocksOpen blocks(tree, &node, turn, true);
    const RunoutRecord& record = runouts.records[turn];
    for (size_t j = 0; j < record.children.size(); ++j)
      CountRunout(walk, node, turn, static_cast<int32_t>(j), record.children[j], own, range, w);
    blocks.Close(false);
    return;
  }
  // Only a ready decision node counts.
  if (node.type != 0 || node.children.empty()) return;
  if (!node.primaryStorage) return;  // a forgotten street is not counted
  if (!node.storageReady) ThrowCommandError("out of memory");
  // Its strategy rows, averaged once averaging has begun.
  const int32_t n = static_cast<int32_t>(node.children.size());
  std::vector<PooledArray> rows(n);
  if (AveragingActive(tree) && node.secondStorage) {
    GetAverageStrategy(&node, rows.data(), turn, river);
  } else {
    std::vector<float> defaults(n, 1.0f / static_cast<float>(n));
    node.primaryStorage->GetStrategy(rows.data(), turn, river, defaults.data());
  }
  // Counters of the acting player.
  const int p = node.player == 1 ? 1 : 0;
  if (walk.player == -1 || walk.player == p) {
    TreeCounters& k = walk.counters;
    const int s = node.street >= 1 && node.street <= 3 ? node.street : 3;
    k.canonicalDecisions[s] += 1;
    k.decisionNodes[s] += w;
    const PooledArray& weights = *range[p];
    const PooledArray& reach = *own[p];
    int64_t live = 0;
    for (int32_t h = 0; h < weights.count; ++h)
      if (At(weights, h) > 0.0f) ++live;
    k.infosets[s] += w * live;
    k.infosetActions[s] += w * live * n;
    for (int32_t h = 0; h < reach.count; ++h) {
      if (At(weights, h) == 0.0f) continue;
      const float r = At(reach, h);
      const bool reachable = r > walk.epsilon;
      if (reachable) k.reachableInfosets[s] += w;
      const float weighted = static_cast<float>(w) * r;
      k.weightedReach[s] += weighted;
      int32_t above = 0;
      for (int32_t a = 0; a < n; ++a)
        if (At(rows[a], h) > walk.epsilon) ++above;
      if (above == 1) {
        k.pureStrategies[s] += w;
        if (reachable) k.reachablePure[s] += w;
        k.weightedPureReach[s] += weighted;
      }
    }
  }
  // Recurse into the children with the reach of each action.
  for (int32_t a = 0; a < n; ++a) {
    PooledArray childReach;
    MultiplyArrays(childReach, *own[p], rows[a]);
    const PooledArray* ownChild[2] = {own[0], own[1]};
    ownChild[p] = &childReach;
    CountNode(walk, tree->nodes[node.children[a]], turn, river, ownChild, range, w);
  }
}

void PrintCountRow(const char* name, const int64_t* values) {
  OutPrintf("%24s %12lld %12lld %12lld %12lld\n", name, static_cast<long long>(values[1]),
            static_cast<long long>(values[2]), static_cast<long long>(values[3]),
            static_cast<long long>(values[1] + values[2] + values[3]));
}

// 100 x numerator / denominator per street and for the sums.
template <typename N, typename D>
void PrintPercentRow(const char* name, const N* numerator, const D* denominator) {
  double q[4];
  for (int s = 1; s <= 3; ++s) q[s] = 100.0 * static_cast<double>(numerator[s]) / static_cast<double>(denominator[s]);
  const double total = 100.0 * static_cast<double>(numerator[1] + numerator[2] + numerator[3]) /
                       static_cast<double>(denominator[1] + denominator[2] + denominator[3]);
  OutPrintf("%24s %11.1f%% %11.1f%% %11.1f%% %11.1f%%\n", name, q[1], q[2], q[3], total);
}

}  // namespace

void PrintTreeStats(int player, double epsilon) {
  GameTree* tree = gameTree;
  if (!tree) RequireTree();
  std::lock_guard<TreeMutex> guard(treeMutex);
  // Figures of part of the tree would look complete: a tree whose
  // storages do not fit is an error, not a walk.
  RequireTreeStorages(tree);
  // Counters, then both pairs from the root reach.
  StatsWalk walk;
  walk.tree = tree;
  walk.player = player;
  walk.epsilon = epsilon;
  PooledArray rootReach[2], rootRange[2];
  for (int p = 0; p < 2; ++p) {
    for (PooledArray* array : {&rootReach[p], &rootRange[p]}) {
      array->count = static_cast<int32_t>(tree->rootReach[p].size());
      AllocatePooledArray(*array, false);
      for (int32_t h = 0; h < array->count; ++h) array->data[h] = tree->rootReach[p][h];
    }
  }
  const PooledArray* own[2] = {&rootReach[0], &rootReach[1]};
  const PooledArray* range[2] = {&rootRange[0], &rootRange[1]};
  // A river tree reads its one river runout's blocks throughout.
  {
    TreeNode& root = tree->nodes[0];
    RiverBlocksOpen blocks(tree, &root, RootStreet(tree) == 3 ? tree->turnRunout : -1, true);
    CountNode(walk, root, tree->turnRunout, tree->riverRunout, own, range, 1);
    blocks.Close(false);
  }
  // The table is printed after the walk so that an error leaves no partial table.
  const char* who = player == -1 ? "OOP+IP" : player == 0 ? "OOP" : "IP";
  OutPrintf("epsilon %g (%g%%) | %s\n", epsilon, 100 * epsilon, who);
  const TreeCounters& k = walk.counters;
  OutPrintf("%24s %12s %12s %12s %12s\n", "stat", "flop", "turn", "river", "total");
  PrintCountRow("decision nodes", k.decisionNodes);
  PrintCountRow("canonical decisions", k.canonicalDecisions);
  {
    double q[4];
    for (int s = 1; s <= 3; ++s)
      q[s] = static_cast<double>(k.infosets[s]) / static_cast<double>(k.decisionNodes[s]);
    const double total = static_cast<double>(k.infosets[1] + k.infosets[2] + k.infosets[3]) /
                         static_cast<double>(k.decisionNodes[1] + k.decisionNodes[2] + k.decisionNodes[3]);
    OutPrintf("%24s %12g %12g %12g %12g\n", "infosets/decision", q[1], q[2], q[3], total);
  }
  PrintCountRow("infosets", k.infosets);
  PrintCountRow("infoset-actions", k.infosetActions);
  PrintPercentRow("reachable infosets", k.reachableInfosets, k.infosets);
  PrintPercentRow("pure strategies", k.pureStrategies, k.infosets);
  PrintPercentRow("reachable pure strats", k.reachablePure, k.reachableInfosets);
  PrintPercentRow("weighted pure strats", k.weightedPureReach, k.weightedReach);
}

void ShowStatsCommand(const Tokens& tokens) {
  RequireTree();
  const double epsilon = tokens.size() >= 2 ? ParseDouble(tokens[1]) : 0.0;
  const int player = tokens.size() > 2 ? ParsePlayer(tokens[2]) : -1;
  // On a coordinator the turn and river storages here were never trained.
  if (TreeOnWorkers(gameTree)) ThrowCommandError("turn and river strategies are held by the workers");
  // On a worker only its own turn subgames were.
  RefuseOnAWorker();
  PrintTreeStats(player, epsilon);
  if (endString.empty()) OutPrintf("END\n");
}
