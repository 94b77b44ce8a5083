// Decision-node and terminal steps of a walk, the strategy operations and
// the dispatch of TraverseNode (see cfr_traversal.h).
//
// The CFR variant:
//   current strategy  regret matching per hand, default row 0.9 on the first
//                     action (the largest bet or raise) where the regrets sum
//                     to less than FLT_MIN; evaluation walks use 1/n instead;
//   regret update     R += sign(d) |d|^0.75 with d = action value - node value,
//                     results below FLT_MIN stored as 0 (in the storages);
//   average strategy  accumulated at the opponent's nodes during the
//                     traverser's pass, weight min(max(t - delay, 0)^exp, cap);
//   EV boost          CFR passes only: a fold child's values x (1 - b); a
//                     showdown or next-street child's positive values x (1 + b)
//                     and negative ones / (1 + b); a same-street decision
//                     child's positive values x (1 + b).
#include "solver/cfr_traversal.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>

#include "game/runout_tree.h"
#include "base/output.h"
#include "base/settings.h"
#include "solver/batched_river.h"
#include "solver/chance_nodes.h"
#include "solver/game_tree.h"
#include "solver/hand_vector_ops.h"
#include "solver/solve_driver.h"
#include "storage/solver_globals.h"
#include "solver/solver_settings.h"
#include "solver/terminal_kernels.h"
#include "storage/storage_interface.h"

void (*collectNodeEvHook)(TraversalContext& c) = nullptr;

namespace {

// Strategy rows and action values of one node step: up to 6 on the stack.
class RowSet {
 public:
  explicit RowSet(int32_t n) : n_(n) {
    if (n > kStackRows) heap_ = std::make_unique<PooledArray[]>(n);
  }
  PooledArray* data() { return heap_ ? heap_.get() : stack_; }
  PooledArray& operator[](int32_t i) { return data()[i]; }
  int32_t size() const { return n_; }

 private:
  static constexpr int32_t kStackRows = 6;
  int32_t n_;
  PooledArray stack_[kStackRows];
  std::unique_ptr<PooledArray[]> heap_;
};

bool AveragingApplies(const GameTree* tree) {
  if (tree->averagingMode == 0) return false;
  return !(tree->averagingMode == 1 && tree->iteration <= tree->averagingDelay);
}

const RiverRecord& RiverOf(const TraversalContext& c) {
  return c.tree->runoutTree->records[c.turn].children[c.river];
}

LockRecord* LockOf(TreeNode* node, int32_t turn, int32_t river) {
  return node->primaryStorage ? node->primaryStorage->GetLockRecord(turn, river) : nullptr;
}

void TerminalValue(TraversalContext& c) {
  GameTree* tree = c.tree;
  const TreeNode& node = *c.node;
  // Stake and rake of the terminal.
  const double stake = TerminalStake(tree, node);
  const float rake = RakeFor(stake);
  if (c.river >= 0) {
    // A river terminal: showdown or fold over the river's hands.
    HandListView list = HandListOf(RiverOf(c));
    if (node.type == 1)
      ShowdownValue(list, c.value, c.reach, stake, rake);
    else
      FoldValue(list, c.value, c.reach, stake, rake);
  } else {
    // A fold before the river, over the turn runout or the root.
    const RunoutTree& runouts = *tree->runoutTree;
    HandListView list = c.turn >= 0 ? HandListOf(runouts.records[c.turn])
                                    : HandListView{static_cast<int32_t>(runouts.hands.size()),
                                                   reinterpret_cast<const uint16_t*>(runouts.packedHands.data()),
                                                   nullptr};
    if (c.value.count != list.handCount || !c.value.data) ResizePresent(c.value, list.handCount, false);
    if (rake != 0.0f)
      FoldKernelRake(c.value.data, c.reach.data, list.handCount, list.packedHands, static_cast<float>(stake), rake);
    else
      FoldKernel(c.value.data, c.reach.data, list.handCount, list.packedHands, static_cast<float>(stake));
  }
  // In evaluation the best response of a terminal is its value.
  if (tree->mode == 0) {
    if (c.bestResponse.data) FatalError(nullptr);
    CopyArray(c.bestResponse, c.value);
  }
}

// Whether the walk may hand river subtrees to the batched evaluation: CFR
// passes, and evaluation passes of complete trees (a tree with forgotten
// streets takes stored values at its chance steps, which only the per-node
// steps do); never expected-value query walks.
bool PassTakesBatches(const GameTree* tree) {
  if (!batchedEvaluationEnabled.load(std::memory_order_relaxed)) return false;
  return tree->mode == 1 || (tree->mode == 0 && !(tree->flags & INCOMPLETE_TREE));
}

// True when the paired showdown-and-fold kernel evaluates the node's last two
// children (river, CFR pass, no rake, both terminal).
bool PairedTerminals(const TraversalContext& c) {
  const TreeNode& node = *c.node;
  const int32_t n = static_cast<int32_t>(node.children.size());
  if (node.street != 3 || n < 2 || c.tree->mode != 1 || rakeEnabled.load(std::memory_order_relaxed)) return false;
  if (c.river < 0) return false;
  const TreeNode& a = c.tree->nodes[node.children[n - 2]];
  const TreeNode& b = c.tree->nodes[node.children[n - 1]];
  return a.type == 1 && b.type == 2;
}

}  // namespace

double TerminalStake(const GameTree* tree, const TreeNode& node) {
  if (node.type == 2 && node.player == tree->currentPlayer) return -node.amount;
  return node.amount;
}

float RakeFor(double stake) {
  return RakeFractionForStake(stake, rakeEnabled.load(std::memory_order_relaxed),
                              rakeFraction.load(std::memory_order_relaxed),
                              rakeCap.load(std::memory_order_relaxed));
}

void ApplyEvBoost(const TreeNode& parent, const TreeNode& child, PooledArray& value) {
  const float b = child.evBoost;
  if (b == 0.0f) return;  // NaN counts as non-zero
  if (child.type == 2) {
    ScaleArray(value, 1.0f - b);
  } else if (child.type == 1 || child.street > parent.street) {
    ScaleSigned(value, 1.0f + b, static_cast<float>(1.0 / (1.0 + static_cast<double>(b))));
  } else {
    ScalePositives(value, 1.0f + b);
  }
}

void CfrDefaultRow(int32_t n, float* row) {
  if (n <= 0) return;
  const double first = std::max(1.0 / n, 0.9);
  row[0] = static_cast<float>(first);
  for (int32_t a = 1; a < n; ++a) row[a] = static_cast<float>((1.0 - first) / (n - 1));
}

int32_t RegretMatchingStrategy(TreeNode* node, PooledArray* rows, int32_t turn, int32_t river,
                               const PooledArray* reach) {
  const int32_t n = static_cast<int32_t>(node->children.size());
  float defaults[64];
  std::unique_ptr<float[]> heap;
  float* row = defaults;
  if (n > 64) {
    heap = std::make_unique<float[]>(n);
    row = heap.get();
  }
  CfrDefaultRow(n, row);
  if (reach) return node->primaryStorage->GetWeightedStrategy(rows, *reach, turn, river, row);
  node->primaryStorage->GetStrategy(rows, turn, river, row);
  return 1;
}

namespace {

// A row of n equal floats: up to 64 on the stack, more from the heap.
class ConstantRow {
 public:
  ConstantRow(int32_t n, float value) {
    if (n > 64) heap_ = std::make_unique<float[]>(n);
    std::fill(data(), data() + std::max(n, 0), value);
  }
  float* data() { return heap_ ? heap_.get() : stack_; }

 private:
  float stack_[64];
  std::unique_ptr<float[]> heap_;
};

// The current strategy: regret matching, uniform for a hand without a
// positive regret.
void CurrentStrategy(TreeNode* node, PooledArray* rows, int32_t turn, int32_t river) {
  const int32_t n = static_cast<int32_t>(node->children.size());
  ConstantRow row(n, 1.0f / static_cast<float>(n));
  node->primaryStorage->GetStrategy(rows, turn, river, row.data());
}

}  // namespace

void GetAverageStrategy(TreeNode* node, PooledArray* rows, int32_t turn, int32_t river) {
  const int32_t n = static_cast<int32_t>(node->children.size());
  // Normalised strategy sums, 0 where a hand has none.
  ConstantRow zeros(n, 0.0f);
  node->secondStorage->GetStrategy(rows, turn, river, zeros.data());
  // The current strategy.
  RowSet current(n);
  CurrentStrategy(node, current.data(), turn, river);
  // Hands without sums (their normalised rows add up to 0) play the current
  // strategy.
  CopyWhereRowSumZero(rows, current.data(), n);
}

void EvaluationStrategy(const GameTree* tree, TreeNode* node, PooledArray* rows, int32_t turn, int32_t river) {
  // A river node whose average storage is missing (the river strategy was
  // switched off when the storages were made) plays its current strategy.
  if (AveragingApplies(tree) && node->secondStorage &&
      (node->street < 3 || riverStrategyEnabled.load(std::memory_order_relaxed)))
    GetAverageStrategy(node, rows, turn, river);
  else
    CurrentStrategy(node, rows, turn, river);
}

double AveragingWeight(int32_t iteration, int32_t delay) {
  const double delayed = std::max(static_cast<double>(iteration - delay), 0.0);
  return std::min(std::pow(delayed, averagingExponent), averagingCap);
}

void DestroyTraversalContext(TraversalContext& c) {
  c.bestResponse.Release();
  c.otherReach.Release();
  c.value.Release();
  c.reach.Release();
  if (c.ownsSharedArrays) {
    delete c.sourceReach;
    delete c.targetValue;
    delete c.sourceOtherReach;
    delete c.targetBestResponse;
    c.ownsSharedArrays = false;
  }
  c.sourceReach = c.targetValue = c.sourceOtherReach = c.targetBestResponse = nullptr;
}

void TraverseNode(TraversalContext& c) {
  GameTree* tree = c.tree;
  TreeNode& node = *c.node;
  const int32_t s = node.street;
  const TreeNode* parent = node.parentIndex >= 0 ? &tree->nodes[node.parentIndex] : nullptr;
  // A turn subgame of a flop tree in a CFR or evaluation pass goes
  // to the batch evaluator whole.
  if (s >= 2 && c.turn >= 0 && c.river < 0 && (!parent || parent->street < 2) && RootStreet(tree) == 1 &&
      PassTakesBatches(tree)) {
    BatchedTurnRoot(c);
    return;
  }
  // A river root: the river batch in CFR and evaluation passes with
  // simd level above 1; otherwise the showdown masks of this thread for the
  // runout, then the per-node steps below.
  if (s == 3 && c.turn >= 0 && c.river >= 0 && (!parent || parent->street < 3)) {
    if (simdLevel.load(std::memory_order_relaxed) > 1 && PassTakesBatches(tree)) {
      RiverBatch(c);
      return;
    }
    ComputeReachMasks(ThreadReachMaskTable(), c.reach.data, RiverOf(c));
  }
  if (s >= 2 && c.turn < 0) {
    FlopChanceNode(c);
  } else if (s == 3 && c.river < 0) {
    TurnChanceNode(c);
  } else if (node.type == 0) {
    if (node.player == tree->currentPlayer)
      OwnDecisionNode(c);
    else
      OpponentDecisionNode(c);
  } else {
    TerminalValue(c);
  }
  // Query passes hand every node they reach to the EV collection.
  if (tree->mode == 2 && tree->queryFocus && tree->phase != 0 && collectNodeEvHook) collectNodeEvHook(c);
}

void OwnDecisionNode(TraversalContext& c) {
  GameTree* tree = c.tree;
  TreeNode& node = *c.node;
  const int32_t n = static_cast<int32_t>(node.children.size());
  RowSet rows(n), actionValues(n);
  // The node's lock.
  LockRecord* lock = LockOf(&node, c.turn, c.river);
  const bool locked = lock && (lock->flags & LOCKED);
  const uint8_t* mask = lock && (lock->flags & COMBO_LOCKED) ? lock->mask : nullptr;
  // Strategy rows: regret matching while solving, the evaluated strategy otherwise.
  if (tree->mode == 1)
    RegretMatchingStrategy(&node, rows.data(), c.turn, c.river, nullptr);
  else
    EvaluationStrategy(tree, &node, rows.data(), c.turn, c.river);
  // The call and the fold at the end of a river node in one kernel call.
  PooledArray paired[2];
  bool havePaired = false;
  if (PairedTerminals(c)) {
    havePaired = true;
    const RiverRecord& record = RiverOf(c);
    const int32_t hands = static_cast<int32_t>(record.hands.size());
    if (c.reach.data) {
      ResizePresent(paired[0], hands, false);
      ResizePresent(paired[1], hands, false);
      PairedShowdownKernel(paired[0].data, paired[1].data, c.reach.data, hands, record.tieRuns.data(),
                           reinterpret_cast<const uint16_t*>(record.packedHands.data()),
                           static_cast<float>(TerminalStake(tree, tree->nodes[node.children[n - 2]])),
                           static_cast<float>(TerminalStake(tree, tree->nodes[node.children[n - 1]])),
                           GetReachMaskTable());
    } else {
      paired[0].count = paired[1].count = hands;
    }
  }
  // Walk every child with the reach of its action.
  for (int32_t j = 0; j < n; ++j) {
    TreeNode& child = tree->nodes[node.children[j]];
    TraversalContext d;
    d.tree = tree;
    d.node = &child;
    d.turn = c.turn;
    d.river = c.river;
    if (c.otherReach.count > 0) ReachTimesStrategy(d.otherReach, c.otherReach, rows[j]);
    const int32_t pairedSlot = havePaired ? j - (n - 2) : -1;
    if (pairedSlot >= 0 && paired[pairedSlot].data) {
      d.value = std::move(paired[pairedSlot]);
    } else {
      d.reach = std::move(c.reach);
      TraverseNode(d);
      c.reach = std::move(d.reach);
    }
    if (tree->mode == 1) ApplyEvBoost(node, child, d.value);
    if (c.reach.data) {
      if (j == 0)
        MultiplyArrays(c.value, d.value, rows[0]);
      else
        FmaInto(c.value, d.value, rows[j]);
    }
    if (tree->mode == 0) CombineOwnBestResponse(c.bestResponse, d.bestResponse, rows[j], j, locked, mask);
    actionValues[j] = std::move(d.value);
    DestroyTraversalContext(d);
  }
  // Regrets and the node value from the action values.
  if (c.reach.data && c.value.data) {
    if (tree->phase != 0 && tree->mode == 1) {
      const std::vector<int16_t>* runs = nullptr;
      if (node.street == 3 && tree->iteration <= runAveragingIterations && c.river >= 0) runs = &RiverOf(c).tieRuns;
      double scale = tree->valueScale;
      if (node.street == 3) scale = tree->valueScale / tree->maxRangeWeight[node.player ^ 1];
      LockRecord* again = LockOf(&node, c.turn, c.river);
      if (!(again && (again->flags & LOCKED)))
        node.primaryStorage->UpdateRegrets(c.turn, c.river, c.value, actionValues.data(), runs, scale);
    }
  } else {
    c.value.Release();
    c.value.count = actionValues[0].count;
  }
}

void CombineOwnBestResponse(PooledArray& bestResponse, PooledArray& child, const PooledArray& row, int32_t j,
                            bool locked, const uint8_t* mask) {
  if (j == 0) {
    if (locked)
      MultiplyArrays(bestResponse, child, row);
    else if (mask)
      MaskedProduct(bestResponse, child, row, mask);
    else
      bestResponse = std::move(child);
  } else if (locked) {
    FmaInto(bestResponse, child, row);
  } else if (mask) {
    MaskedBestResponse(bestResponse, child, row, mask);
  } else {
    MaxInto(bestResponse, child);
  }
}

void OpponentDecisionNode(TraversalContext& c) {
  GameTree* tree = c.tree;
  TreeNode& node = *c.node;
  const int32_t n = static_cast<int32_t>(node.children.size());
  // Strategy rows.
  RowSet rows(n);
  if (tree->mode == 1)
    RegretMatchingStrategy(&node, rows.data(), c.turn, c.river, nullptr);
  else
    EvaluationStrategy(tree, &node, rows.data(), c.turn, c.river);
  // Row j becomes the opponent's reach of child j.
  for (int32_t j = 0; j < n; ++j) WeightByReach(rows[j], c.reach);
  // Average-strategy accumulation.
  if (tree->phase != 0 && tree->mode == 1 && AveragingApplies(tree) &&
      (node.street < 3 || (tree->averageThisIteration && riverStrategyEnabled.load(std::memory_order_relaxed))) &&
      node.secondStorage) {
    const double w = tree->averagingMode == 1 ? AveragingWeight(tree->iteration, tree->averagingDelay) : 1.0;
    LockRecord* lock = LockOf(&node, c.turn, c.river);
    if (!(lock && (lock->flags & LOCKED)) && w > 0.0)
      node.secondStorage->AccumulateStrategy(c.turn, c.river, rows.data(), static_cast<float>(w));
  }
  // Call and fold of a river node with their own reaches.
  PooledArray paired[2];
  bool havePaired = false;
  if (PairedTerminals(c) && rows[n - 2].data && rows[n - 1].data) {
    havePaired = true;
    const RiverRecord& record = RiverOf(c);
    const int32_t hands = static_cast<int32_t>(record.hands.size());
    ResizePresent(paired[0], hands, false);
    ResizePresent(paired[1], hands, false);
    PairedShowdownKernel2(paired[0].data, paired[1].data, rows[n - 2].data, rows[n - 1].data, hands,
                          record.tieRuns.data(),
                          static_cast<float>(TerminalStake(tree, tree->nodes[node.children[n - 2]])),
                          static_cast<float>(TerminalStake(tree, tree->nodes[node.children[n - 1]])),
                          reinterpret_cast<const uint16_t*>(record.packedHands.data()), GetReachMaskTable());
    rows[n - 2].Release();
    rows[n - 1].Release();
  }
  // Walk every child with the opponent's reach of its action.
  for (int32_t j = 0; j < n; ++j) {
    TraversalContext d;
    d.tree = tree;
    d.node = &tree->nodes[node.children[j]];
    d.turn = c.turn;
    d.river = c.river;
    const int32_t pairedSlot = havePaired ? j - (n - 2) : -1;
    if (pairedSlot >= 0) {
      d.value = std::move(paired[pairedSlot]);
    } else {
      d.reach = std::move(rows[j]);
      d.otherReach = std::move(c.otherReach);
      TraverseNode(d);
      c.otherReach = std::move(d.otherReach);
    }
    if (j == 0) {
      c.value = std::move(d.value);
      if (tree->mode == 0) c.bestResponse = std::move(d.bestResponse);
    } else {
      AddArray(c.value, d.value);
      if (tree->mode == 0) AddArray(c.bestResponse, d.bestResponse);
    }
    DestroyTraversalContext(d);
  }
}
