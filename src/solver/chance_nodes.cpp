// Chance steps of a walk: turn and river dealing, the queue of next-street
// subgames and the phase-2 merge, root-reach accumulation and the stored
// subgame-root values (see chance_nodes.h).
#include "solver/chance_nodes.h"

#include <cmath>

#include "game/runout_tree.h"
#include "game/spot.h"
#include "base/output.h"
#include "base/settings.h"
#include "solver/game_tree.h"
#include "solver/river_block_walks.h"
#include "solver/hand_vector_ops.h"
#include "solver/solve_driver.h"

std::vector<TraversalContext*> pendingSubgames;
int32_t pendingMergeCursor = 0;

namespace {

bool IsDecision(const TreeNode& node) { return node.type == 0; }

SubgameRoot* RootRecord(TreeNode& node, int32_t index) {
  if (!IsDecision(node) || !node.subgameRoots || index < 0 || index >= node.subgameRootCount) return nullptr;
  return &node.subgameRoots[index];
}

// Phase 0: the shared arrays of the chance node and one queued context per runout.
void QueueSubgames(TraversalContext& c, int32_t turn, int32_t first, int32_t count, bool byTurn) {
  auto* sourceReach = new PooledArray;
  CopyArray(*sourceReach, c.reach);
  auto* targetValue = new PooledArray;
  ZeroArray(*targetValue, c.value.count);
  PooledArray* sourceOtherReach = nullptr;
  if (c.otherReach.data) {
    sourceOtherReach = new PooledArray;
    CopyArray(*sourceOtherReach, c.otherReach);
  }
  PooledArray* targetBestResponse = nullptr;
  if (c.bestResponse.data) {
    targetBestResponse = new PooledArray;
    ZeroArray(*targetBestResponse, c.bestResponse.count);
  }
  for (int32_t k = 0; k < count; ++k) {
    auto* task = new TraversalContext;
    task->tree = c.tree;
    task->node = c.node;
    task->turn = byTurn ? first + k : turn;
    task->river = byTurn ? -1 : first + k;
    task->sourceReach = sourceReach;
    task->targetValue = targetValue;
    task->sourceOtherReach = sourceOtherReach;
    task->targetBestResponse = targetBestResponse;
    task->ownsSharedArrays = k == 0;
    pendingSubgames.push_back(task);
  }
}

// Phase 2: the merged results of this chance node's subgames, found by
// position; a queue that does not line up with the walk is an internal error.
void TakeMergedResults(TraversalContext& c, int32_t count) {
  if (pendingMergeCursor < 0 || pendingMergeCursor + count > static_cast<int32_t>(pendingSubgames.size()))
    FatalError(nullptr);
  TraversalContext* first = pendingSubgames[pendingMergeCursor];
  if (first->node != c.node || !first->ownsSharedArrays || !first->targetValue) FatalError(nullptr);
  CopyArray(c.value, *first->targetValue);
  if (first->targetBestResponse) CopyArray(c.bestResponse, *first->targetBestResponse);
  delete first->sourceReach;
  delete first->targetValue;
  delete first->sourceOtherReach;
  delete first->targetBestResponse;
  // No queued context keeps a pointer to the deleted arrays.
  for (int32_t k = 0; k < count; ++k) {
    TraversalContext* task = pendingSubgames[pendingMergeCursor + k];
    task->sourceReach = task->targetValue = task->sourceOtherReach = task->targetBestResponse = nullptr;
    task->ownsSharedArrays = false;
  }
  pendingMergeCursor += count;
}

void ScaleResults(TraversalContext& c, int32_t factor) {
  const float inverse = 1.0f / static_cast<float>(factor);
  ScaleArray(c.value, inverse);
  if (c.bestResponse.data) ScaleArray(c.bestResponse, inverse);
}

template <typename Record>
void RemapInto(const Record& record, PooledArray& destination, const PooledArray& source) {
  const int32_t count = static_cast<int32_t>(record.hands.size());
  if (!source.data) {
    destination.Release();
    destination.count = count;
    return;
  }
  ResizePresent(destination, count, true);
  // Plain loads rather than the AVX2 gather: the walks remap a reach for
  // every river card of every river-level node, and on the processors
  // measured (AMD Zen 5) one scalar load per hand runs faster than
  // vgatherdps. The values are the same either way.
  GatherHandArrayScalar(destination.data, source.data, record.suitMaps[0].data(), count);
}

template <typename Record>
void AccumulateVariants(const Record& record, PooledArray& parent, const PooledArray& child, double x) {
  if (!child.data) return;
  // The weighting the runout tree was built with: a deck distribution given
  // after the build leaves the tree unweighted.
  const bool weighted = record.dealWeighted;
  const int32_t rank = record.card % 13, suit = record.card / 13;
  for (int32_t i = 0; i < record.weight; ++i) {
    double w = x;
    if (weighted) w = x * record.dealScale * canonicalDeckWeights[((suit + i) % 4) * 13 + rank];
    AccumulateMapped(parent, child, record.suitMaps[i].data(), w);
  }
}

// Both pairs per suit variant: each parent takes the same additions in the
// same order as with AccumulateVariants of each pair in turn.
template <typename Record>
void AccumulateVariantPairs(const Record& record, PooledArray& parentA, const PooledArray& childA,
                            PooledArray& parentB, const PooledArray& childB) {
  const bool weighted = record.dealWeighted;
  const int32_t rank = record.card % 13, suit = record.card / 13;
  const bool together = &parentA != &parentB && childA.data && childB.data && childA.count == childB.count;
  for (int32_t i = 0; i < record.weight; ++i) {
    double w = 1.0;
    if (weighted) w = record.dealScale * canonicalDeckWeights[((suit + i) % 4) * 13 + rank];
    const int16_t* map = record.suitMaps[i].data();
    if (!together || w != 1.0) {
      AccumulateMapped(parentA, childA, map, w);
      AccumulateMapped(parentB, childB, map, w);
      continue;
    }
    if (!parentA.data) AllocatePooledArray(parentA, true);
    if (!parentB.data) AllocatePooledArray(parentB, true);
    float* a = parentA.data;
    float* b = parentB.data;
    const float* x = childA.data;
    const float* y = childB.data;
    for (int32_t h = 0; h < childA.count; ++h) {
      a[map[h]] += x[h];
      b[map[h]] += y[h];
    }
  }
}

// The stored values replace the walk (a forgotten street in an evaluation
// pass, or an expected-value query about an earlier street).
bool UsesStoredValues(const TraversalContext& c, bool turnStep) {
  const GameTree* tree = c.tree;
  if (!IsDecision(*c.node)) return false;
  if (tree->mode == 0) return (tree->flags & INCOMPLETE_TREE) != 0;
  if (tree->mode != 2 || !tree->queryFocus) return false;
  const EvQuery& q = *static_cast<const EvQuery*>(tree->queryFocus);
  const int32_t street = q.node ? q.node->street : 1;
  if (street == 1) return true;
  if (!turnStep) return street == 2 && q.turn < 0;
  if (!QueriesTakeStoredRiverValues(tree)) return false;
  return street == 2 || (street == 3 && q.river < 0);
}

}  // namespace

void StoreRootValues(SubgameRoot* root, int32_t p, const PooledArray& value, const PooledArray& bestResponse) {
  if (!root) return;
  CopyArray(root->reach[2 + p], value);
  CopyArray(root->reach[4 + p], bestResponse);
}

bool QueriesTakeStoredRiverValues(const GameTree* tree) {
  // A forgotten turn street: the river values stored at a river root came
  // from the re-solve of its turn subgame, whose evaluation passes ran on the
  // subgame's normalised root reach (or from the solve before the forget,
  // whose strategies are gone), not from the reach a query carries down.
  return !(tree->firstForgottenStreet >= 0 && tree->firstForgottenStreet <= 2);
}

int32_t TurnFactor(const GameTree* tree) {
  int32_t cards = 0;
  for (const RunoutRecord& record : tree->runoutTree->records) cards += record.weight;
  return cards - 4;
}

int32_t RiverFactor(const GameTree* tree, int32_t turn) {
  int32_t cards = 0;
  for (const RiverRecord& record : tree->runoutTree->records[turn].children) cards += record.weight;
  return cards - 4;
}

void RemapToRunout(const RunoutRecord& record, PooledArray& destination, const PooledArray& source) {
  RemapInto(record, destination, source);
}

void RemapToRunout(const RiverRecord& record, PooledArray& destination, const PooledArray& source) {
  RemapInto(record, destination, source);
}

void AccumulateMapped(PooledArray& parent, const PooledArray& child, const int16_t* map, double w) {
  if (!child.data) return;
  if (!parent.data) AllocatePooledArray(parent, true);
  if (w == 1.0) {
    for (int32_t h = 0; h < child.count; ++h) parent.data[map[h]] += child.data[h];
  } else {
    for (int32_t h = 0; h < child.count; ++h)
      parent.data[map[h]] = static_cast<float>(std::fma(w, static_cast<double>(child.data[h]),
                                                        static_cast<double>(parent.data[map[h]])));
  }
}

void AccumulateChildRunouts(const RunoutRecord& record, PooledArray& parent, const PooledArray& child, double x) {
  AccumulateVariants(record, parent, child, x);
}

void AccumulateChildRunouts(const RiverRecord& record, PooledArray& parent, const PooledArray& child, double x) {
  AccumulateVariants(record, parent, child, x);
}

void AccumulateChildRunoutPairs(const RunoutRecord& record, PooledArray& parentA, const PooledArray& childA,
                                PooledArray& parentB, const PooledArray& childB) {
  AccumulateVariantPairs(record, parentA, childA, parentB, childB);
}

void AccumulateChildRunoutPairs(const RiverRecord& record, PooledArray& parentA, const PooledArray& childA,
                                PooledArray& parentB, const PooledArray& childB) {
  AccumulateVariantPairs(record, parentA, childA, parentB, childB);
}

void AccumulateRootReach(SubgameRoot& root, int32_t player, const PooledArray& reach, double w) {
  if (root.frozen) return;
  PooledArray& target = root.reach[player];
  if (!target.data) ZeroArray(target, reach.count);
  if (!reach.data) return;
  const float weight = static_cast<float>(w);
  for (int32_t h = 0; h < reach.count; ++h) target.data[h] = std::fmaf(weight, reach.data[h], target.data[h]);
}

void FlopChanceNode(TraversalContext& c) {
  GameTree* tree = c.tree;
  TreeNode& node = *c.node;
  const int32_t p = tree->currentPlayer;
  SubgameRoot* root = RootRecord(node, 0);
  const int32_t hands = static_cast<int32_t>(tree->runoutTree->hands.size());
  // Stored values.
  if (UsesStoredValues(c, false)) {
    if (tree->phase == 2 && root) {
      CopyArray(c.value, root->reach[2 + p]);
      CopyArray(c.bestResponse, root->reach[4 + p]);
    } else {
      ZeroArray(c.value, hands);
      if (tree->mode == 0) ZeroArray(c.bestResponse, hands);
    }
    return;
  }
  // Walk the turn cards.
  ZeroArray(c.value, hands);
  if (tree->mode == 0) ZeroArray(c.bestResponse, hands);
  const int32_t runouts = static_cast<int32_t>(tree->runoutTree->records.size());
  int32_t first = 0, count = runouts;
  if (tree->mode == 2 && tree->queryFocus) {
    const EvQuery& q = *static_cast<const EvQuery*>(tree->queryFocus);
    if (q.turn >= 0 && !q.allRunouts) first = q.turn, count = 1;
  }
  if (tree->phase == 0) {
    // Phase 0 queues the turn subgames.
    if (tree->mode == 1 && root)
      AccumulateRootReach(*root, p ^ 1, c.reach, std::pow(tree->iteration + 1, averagingExponent));
    QueueSubgames(c, -1, first, count, true);
  } else if (tree->phase == 2) {
    // Phase 2 takes their merged results.
    TakeMergedResults(c, count);
  }
  // The sum over the dealt turn cards becomes their average.
  ScaleResults(c, TurnFactor(tree));
  // In evaluation the root record keeps the values.
  if (tree->mode == 0) StoreRootValues(root, p, c.value, c.bestResponse);
}

void TurnChanceNode(TraversalContext& c) {
  GameTree* tree = c.tree;
  TreeNode& node = *c.node;
  const int32_t p = tree->currentPlayer;
  const RunoutRecord& turnRecord = tree->runoutTree->records[c.turn];
  SubgameRoot* root = RootRecord(node, c.turn);
  // Stored values.
  if (UsesStoredValues(c, true)) {
    if (root) {
      CopyArray(c.value, root->reach[2 + p]);
      CopyArray(c.bestResponse, root->reach[4 + p]);
    } else {
      ZeroArray(c.value, static_cast<int32_t>(turnRecord.hands.size()));
    }
    return;
  }
  // Walk the river cards.
  const int32_t hands = static_cast<int32_t>(turnRecord.hands.size());
  ZeroArray(c.value, hands);
  if (tree->mode == 0) ZeroArray(c.bestResponse, hands);
  // Reach of the subgame root, accumulated for averaging.
  if (tree->mode == 1 && root)
    AccumulateRootReach(*root, p ^ 1, c.reach, std::pow(tree->iteration + 1, averagingExponent));
  const int32_t rivers = static_cast<int32_t>(turnRecord.children.size());
  if (RootStreet(tree) == 1) {
    // A flop tree walks its river subgames here, inside the turn
    // task, with the river blocks of this turn runout open around the walk.
    if (c.reach.data) {
      RiverPassBlocks blocks(c);
      for (int32_t j = 0; j < rivers; ++j) {
        const RiverRecord& record = turnRecord.children[j];
        TraversalContext d;
        d.tree = tree;
        d.node = &node;
        d.turn = c.turn;
        d.river = j;
        RemapToRunout(record, d.reach, c.reach);
        if (c.otherReach.data) RemapToRunout(record, d.otherReach, c.otherReach);
        TraverseNode(d);
        AccumulateChildRunouts(record, c.value, d.value, 1.0);
        if (c.bestResponse.data) AccumulateChildRunouts(record, c.bestResponse, d.bestResponse, 1.0);
        DestroyTraversalContext(d);
      }
      blocks.Close();
    }
  } else if (tree->phase == 0) {
    // A turn tree queues its river subgames.
    QueueSubgames(c, c.turn, 0, rivers, false);
  } else if (tree->phase == 2) {
    TakeMergedResults(c, rivers);
  }
  // The sum over the river cards becomes their average.
  ScaleResults(c, RiverFactor(tree, c.turn));
  // In evaluation the root record keeps the values.
  if (tree->mode == 0) StoreRootValues(root, p, c.value, c.bestResponse);
}
