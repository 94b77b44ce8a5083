// Batched river evaluation (see batched_river.h).
#include "solver/batched_river.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "game/runout_tree.h"
#include "base/output.h"
#include "base/settings.h"
#include "solver/chance_nodes.h"
#include "solver/game_tree.h"
#include "solver/river_block_walks.h"
#include "solver/hand_vector_ops.h"
#include "solver/solve_driver.h"
#include "storage/solver_globals.h"
#include "solver/solver_settings.h"
#include "storage/storage_interface.h"

std::atomic<bool> batchedEvaluationEnabled{true};

namespace {

// Per-action arrays of one node step: up to 8 in place, only the n used
// constructed (and destroyed), more from the heap.
class ArraySet {
 public:
  explicit ArraySet(int32_t n) : n_(n) {
    if (n > kStackArrays) {
      heap_ = std::make_unique<PooledArray[]>(n);
    } else {
      for (int32_t i = 0; i < n; ++i) new (&slots_[i]) PooledArray;
    }
  }
  ~ArraySet() {
    if (heap_) return;
    for (int32_t i = 0; i < n_; ++i) slots_[i].array.~PooledArray();
  }
  ArraySet(const ArraySet&) = delete;
  ArraySet& operator=(const ArraySet&) = delete;
  PooledArray* data() { return heap_ ? heap_.get() : &slots_[0].array; }
  PooledArray& operator[](int32_t i) { return data()[i]; }

 private:
  static constexpr int32_t kStackArrays = 8;
  union Slot {
    Slot() {}
    ~Slot() {}
    PooledArray array;
  };
  int32_t n_;
  Slot slots_[kStackArrays];
  std::unique_ptr<PooledArray[]> heap_;
};

// Default rows of up to 64 actions on the stack.
class DefaultRow {
 public:
  explicit DefaultRow(int32_t n) {
    if (n > 64) heap_ = std::make_unique<float[]>(n);
    CfrDefaultRow(n, data());
  }
  float* data() { return heap_ ? heap_.get() : stack_; }

 private:
  float stack_[64];
  std::unique_ptr<float[]> heap_;
};

const RiverRecord& RiverOf(const GameTree* tree, int32_t turn, int32_t river) {
  return tree->runoutTree->records[turn].children[river];
}

// A node that the turn part of a batch stops at: a fold on the turn, or any
// node of the river street while no river card is dealt.
bool IsTurnLevel(const TreeNode& node, int32_t river) {
  return (node.street == 2 && node.type != 0) || (node.street == 3 && river < 0);
}

bool AveragingApplies(const GameTree* tree) {
  if (tree->averagingMode == 0) return false;
  return !(tree->averagingMode == 1 && tree->iteration <= tree->averagingDelay);
}

SubgameRoot* SubgameRootOf(TreeNode& node, int32_t turn) {
  if (node.type != 0 || !node.subgameRoots || turn < 0 || turn >= node.subgameRootCount) return nullptr;
  return &node.subgameRoots[turn];
}

bool IsLocked(TreeNode& node, int32_t turn, int32_t river) {
  LockRecord* lock = node.primaryStorage ? node.primaryStorage->GetLockRecord(turn, river) : nullptr;
  return lock && (lock->flags & LOCKED);
}

TraversalContext ChildContext(const TraversalContext& c, TreeNode* node) {
  TraversalContext d;
  d.tree = c.tree;
  d.node = node;
  d.turn = c.turn;
  d.river = c.river;
  return d;
}

// Appends the reach of an entry: the array itself with move, else a copy
// from the scratch pool. Returns its index in reachCopies.
int32_t AddReach(RiverBatchCache& cache, PooledArray& reach, bool move) {
  if (move) {
    cache.reachCopies.push_back(std::move(reach));
  } else {
    PooledArray copy;
    if (reach.data) {
      ResizePresent(copy, reach.count, true);
      std::memcpy(copy.data, reach.data, sizeof(float) * reach.count);
    } else {
      copy.count = reach.count;
    }
    cache.reachCopies.push_back(std::move(copy));
  }
  return static_cast<int32_t>(cache.reachCopies.size() - 1);
}

void AddEntry(RiverBatchCache& cache, const GameTree* tree, const TreeNode& terminal, int32_t reachIndex) {
  BatchEntry entry;
  entry.stake = TerminalStake(tree, terminal);
  entry.rootSlot = cache.rootSlot;
  entry.kind = terminal.type;
  cache.entries.push_back(entry);
  cache.entryReach.push_back(reachIndex);
}

// The next collected turn-level node's value and, when asked, its best
// response (held for river-level nodes only; a turn-level fold's best
// response is its value).
PooledArray TakeTurnValue(PooledArray* best) {
  TurnBatchCache& turn = ThreadTurnBatchCache();
  if (turn.cursor >= static_cast<int32_t>(turn.turnValues.size())) FatalError(nullptr);
  if (best) *best = std::move(turn.turnBestResponses[turn.cursor]);
  return std::move(turn.turnValues[turn.cursor++]);
}

PooledArray TakeRiverOutput() {
  RiverBatchCache& cache = ThreadRiverBatchCache();
  if (cache.cursor >= static_cast<int32_t>(cache.outputs.size())) FatalError(nullptr);
  return std::move(cache.outputs[cache.cursor++]);
}

void EvaluationOwnDecision(TraversalContext& c);
void EvaluationOpponentDecision(TraversalContext& c);

// Value step of a decision node reached by a value walk.
void DecisionValue(TraversalContext& d) {
  const bool own = d.node->player == d.tree->currentPlayer;
  if (d.tree->mode == 0) {
    if (own)
      EvaluationOwnDecision(d);
    else
      EvaluationOpponentDecision(d);
  } else if (own) {
    BatchedOwnDecision(d);
  } else {
    BatchedOpponentDecision(d);
  }
}

// Whether the best response of a child in a value walk is its value: a
// terminal on the river or a fold on the turn (a river-level node stands for
// its river subtrees and has a best response of its own).
bool BestResponseIsValue(const TreeNode& child, int32_t river) {
  return child.type != 0 && !(child.street == 3 && river < 0);
}

// The value of child `child` of the context's node, from the caches or by
// recursion; with `best` (evaluation passes) also its best response, left
// absent where it is the value (BestResponseIsValue).
void ChildValue(const TraversalContext& c, TreeNode& child, PooledArray& out, PooledArray* best = nullptr) {
  if (IsTurnLevel(child, c.river)) {
    out = TakeTurnValue(best);
  } else if (child.type == 0) {
    TraversalContext d = ChildContext(c, &child);
    DecisionValue(d);
    out = std::move(d.value);
    if (best) *best = std::move(d.bestResponse);
    DestroyTraversalContext(d);
  } else {
    out = TakeRiverOutput();
  }
}

// Evaluation value step of the traverser's node: the evaluated strategy's
// value and the best response over the actions, in the per-node step's
// operations (OwnDecisionNode): the value is the strategy-weighted sum; the
// best response the maximum, the strategy-weighted sum at a locked node, and
// at a combo-locked node the weighted sum on the locked hands and the
// maximum on the others.
void EvaluationOwnDecision(TraversalContext& c) {
  GameTree* tree = c.tree;
  TreeNode& node = *c.node;
  const int32_t n = static_cast<int32_t>(node.children.size());
  ArraySet rows(n), values(n), bests(n);
  LockRecord* lock = node.primaryStorage ? node.primaryStorage->GetLockRecord(c.turn, c.river) : nullptr;
  const bool locked = lock && (lock->flags & LOCKED);
  const uint8_t* mask = lock && (lock->flags & COMBO_LOCKED) ? lock->mask : nullptr;
  EvaluationStrategy(tree, &node, rows.data(), c.turn, c.river);
  for (int32_t j = 0; j < n; ++j) ChildValue(c, tree->nodes[node.children[j]], values[j], &bests[j]);
  const int32_t hands = values[0].count;
  for (int32_t j = 0; j < n; ++j) {
    if (j == 0)
      MultiplyArrays(c.value, values[0], rows[0]);
    else
      FmaInto(c.value, values[j], rows[j]);
    // The action value is not read again: where it is the best response it
    // may be moved in.
    const bool same = BestResponseIsValue(tree->nodes[node.children[j]], c.river);
    CombineOwnBestResponse(c.bestResponse, same ? values[j] : bests[j], rows[j], j, locked, mask);
  }
  // Absent when every action value is (the opponent never reaches the node).
  if (!c.value.data) c.value.count = hands;
}

// Evaluation value step of the opponent's node: values and best responses
// summed over the actions.
void EvaluationOpponentDecision(TraversalContext& c) {
  GameTree* tree = c.tree;
  TreeNode& node = *c.node;
  const int32_t n = static_cast<int32_t>(node.children.size());
  for (int32_t j = 0; j < n; ++j) {
    TreeNode& child = tree->nodes[node.children[j]];
    const bool same = BestResponseIsValue(child, c.river);
    PooledArray value, best;
    ChildValue(c, child, value, &best);
    if (j == 0) {
      if (same)
        CopyArray(c.bestResponse, value);
      else
        c.bestResponse = std::move(best);
      c.value = std::move(value);
    } else {
      AddArray(c.value, value);
      AddArray(c.bestResponse, same ? value : best);
    }
  }
}

// In evaluation passes the value walk of a river-level node (or a river
// root) ends with its best response: a terminal's is its value.
void TerminalBestResponse(TraversalContext& d) {
  if (d.tree->mode == 0) CopyArray(d.bestResponse, d.value);
}

// Evaluation: the averaged value and best response of a river-level node
// go to its subgame root record, as the river chance step stores them.
void StoreRiverLevelValues(const GameTree* tree, TreeNode& node, int32_t turn, const PooledArray& value,
                           const PooledArray& bestResponse) {
  StoreRootValues(SubgameRootOf(node, turn), tree->currentPlayer, value, bestResponse);
}

// Node value of an own node from its current strategy: the strategy-weighted
// sum of the action values (absent with the first action's count when every
// action value is absent).
void StrategyWeightedValue(TraversalContext& c, PooledArray* values, int32_t n) {
  ArraySet rows(n);
  RegretMatchingStrategy(c.node, rows.data(), c.turn, c.river, nullptr);
  MultiplyArrays(c.value, values[0], rows[0]);
  for (int32_t a = 1; a < n; ++a) FmaInto(c.value, values[a], rows[a]);
  if (!c.value.data) c.value.count = values[0].count;
}

// Kernel group size for the next group of a kind, greedy over 8, 7, 6, 4,
// 3, 2, 1 for showdowns and 4, 3, 2, 1 for folds.
int32_t NextGroupSize(int32_t remaining, int32_t lanes, bool showdown) {
  static constexpr int32_t kShowdownSizes[] = {8, 7, 6, 4, 3, 2, 1};
  static constexpr int32_t kFoldSizes[] = {4, 3, 2, 1};
  const int32_t* sizes = showdown ? kShowdownSizes : kFoldSizes;
  const int32_t count = showdown ? 7 : 4;
  for (int32_t i = 0; i < count; ++i)
    if (sizes[i] <= lanes && sizes[i] <= remaining) return sizes[i];
  return 1;
}

// Fold groups: the greedy groups of at most 4, then neighbouring groups of
// two or more joined while the joined group has at most `lanes` (up to 8)
// nodes. A lane of the multi-node fold kernel gives the same bits whatever
// the group size, and single nodes stay with the single-node kernel, so the
// values are those of the groups of 4 in half as many walks.
std::vector<int32_t> FoldGroupSizes(int32_t items, int32_t lanes) {
  std::vector<int32_t> sizes;
  for (int32_t remaining = items; remaining > 0;) {
    const int32_t k = NextGroupSize(remaining, lanes, false);
    if (k > 1 && !sizes.empty() && sizes.back() > 1 && sizes.back() + k <= lanes)
      sizes.back() += k;
    else
      sizes.push_back(k);
    remaining -= k;
  }
  return sizes;
}

int32_t LaneLimit() { return std::clamp(simdLevel.load(std::memory_order_relaxed), 1, kMaxKernelLanes); }

// Empties the cache's lists (the vectors keep their capacity between batches;
// entries refer to reach arrays by index, so growth never invalidates them).
void ClearBatch(RiverBatchCache& cache) {
  cache.entries.clear();
  cache.reachCopies.clear();
  cache.entryReach.clear();
  cache.outputs.clear();
  cache.cursor = 0;
  cache.rootSlot = 0;
}

}  // namespace

RiverBatchCache& ThreadRiverBatchCache() {
  thread_local RiverBatchCache cache;
  return cache;
}

TurnBatchCache& ThreadTurnBatchCache() {
  thread_local TurnBatchCache cache;
  return cache;
}

std::vector<int32_t> KernelGroupSizes(int32_t items, int32_t lanes, bool showdown) {
  if (!showdown) return FoldGroupSizes(items, std::clamp(lanes, 1, kMaxKernelLanes));
  std::vector<int32_t> sizes;
  for (int32_t remaining = items; remaining > 0;) {
    const int32_t k = NextGroupSize(remaining, std::clamp(lanes, 1, kMaxKernelLanes), showdown);
    sizes.push_back(k);
    remaining -= k;
  }
  return sizes;
}

void ResetRiverBatch(RiverBatchCache& cache, const TraversalContext& c, bool computeMasks) {
  // Reach masks of the root.
  if (computeMasks) ComputeReachMasks(ThreadReachMaskTable(), c.reach.data, RiverOf(c.tree, c.turn, c.river));
  // Clear the batch (capacity is kept, see ClearBatch).
  ClearBatch(cache);
}

void CollectBatchNode(TraversalContext& c, bool move) {
  GameTree* tree = c.tree;
  TreeNode& node = *c.node;
  if (IsTurnLevel(node, c.river)) {
    // Turn-level folds are evaluated now; river-level nodes keep their reach.
    TurnBatchCache& turn = ThreadTurnBatchCache();
    const RunoutRecord& record = tree->runoutTree->records[c.turn];
    const int32_t hands = static_cast<int32_t>(record.hands.size());
    PooledArray reach;
    if (node.type == 2) {
      const double stake = TerminalStake(tree, node);
      const float rake = RakeFor(stake);
      if (c.reach.data) {
        ResizePresent(c.value, hands, false);
        const uint16_t* packed = reinterpret_cast<const uint16_t*>(record.packedHands.data());
        if (rake != 0.0f)
          FoldKernelRake(c.value.data, c.reach.data, hands, packed, static_cast<float>(stake), rake);
        else
          FoldKernel(c.value.data, c.reach.data, hands, packed, static_cast<float>(stake));
      } else {
        c.value.Release();
        c.value.count = hands;
      }
      reach.count = hands;
    } else {
      CopyArray(reach, c.reach);
    }
    turn.turnReaches.push_back(std::move(reach));
    turn.turnValues.push_back(std::move(c.value));
    turn.turnBestResponses.emplace_back();
    turn.turnNodes.push_back(&node);
  } else if (node.type != 0) {
    // A river terminal becomes an entry.
    RiverBatchCache& cache = ThreadRiverBatchCache();
    AddEntry(cache, tree, node, AddReach(cache, c.reach, move));
  } else if (node.player == tree->currentPlayer) {
    CollectOwnDecision(c, move);
  } else {
    CollectOpponentDecision(c);
  }
}

void CollectOwnDecision(TraversalContext& c, bool move) {
  GameTree* tree = c.tree;
  TreeNode& node = *c.node;
  const int32_t n = static_cast<int32_t>(node.children.size());
  // A node facing a bet on the river: its call and fold share one reach.
  bool paired = false;
  if (c.river >= 0 && n > 1) {
    const TreeNode& last = tree->nodes[node.children[n - 1]];
    const TreeNode& before = tree->nodes[node.children[n - 2]];
    paired = last.type == 2 && before.type == 1;
  }
  const int32_t visited = paired ? n - 2 : n;
  // The reach is lent to every child; only the last one may keep it,
  // and only when this node may give it away.
  for (int32_t j = 0; j < visited; ++j) {
    TraversalContext d = ChildContext(c, &tree->nodes[node.children[j]]);
    d.reach = std::move(c.reach);
    CollectBatchNode(d, move && !paired && j == n - 1);
    c.reach = std::move(d.reach);
    DestroyTraversalContext(d);
  }
  if (paired) {
    RiverBatchCache& cache = ThreadRiverBatchCache();
    const int32_t index = AddReach(cache, c.reach, move);
    AddEntry(cache, tree, tree->nodes[node.children[n - 2]], index);
    AddEntry(cache, tree, tree->nodes[node.children[n - 1]], index);
  }
}

void CollectOpponentDecision(TraversalContext& c) {
  GameTree* tree = c.tree;
  TreeNode& node = *c.node;
  const int32_t n = static_cast<int32_t>(node.children.size());
  // The opponent's reach of every action.
  ArraySet rows(n);
  if (!c.reach.data) {
    for (int32_t a = 0; a < n; ++a) rows[a].count = c.reach.count;
  } else if (tree->mode == 0) {
    // Evaluation: the evaluated strategy, weighted as by the per-node step.
    EvaluationStrategy(tree, &node, rows.data(), c.turn, c.river);
    for (int32_t a = 0; a < n; ++a) WeightByReach(rows[a], c.reach);
  } else if (!RegretMatchingStrategy(&node, rows.data(), c.turn, c.river, &c.reach)) {
    RegretMatchingStrategy(&node, rows.data(), c.turn, c.river, nullptr);
    for (int32_t a = 0; a < n; ++a) WeightByReach(rows[a], c.reach);
  }
  // Average-strategy accumulation.
  if (tree->mode == 1 && AveragingApplies(tree) && node.secondStorage &&
      (node.street < 3 || (tree->averageThisIteration && riverStrategyEnabled.load(std::memory_order_relaxed)))) {
    const double w = tree->averagingMode == 1 ? AveragingWeight(tree->iteration, tree->averagingDelay) : 1.0;
    if (!IsLocked(node, c.turn, c.river) && w > 0.0)
      node.secondStorage->AccumulateStrategy(c.turn, c.river, rows.data(), static_cast<float>(w));
  }
  // Collect every child with the reach of its action.
  for (int32_t a = 0; a < n; ++a) {
    TraversalContext d = ChildContext(c, &tree->nodes[node.children[a]]);
    d.reach = std::move(rows[a]);
    CollectBatchNode(d, true);
    DestroyTraversalContext(d);
  }
}

void BatchedOwnDecision(TraversalContext& c) {
  GameTree* tree = c.tree;
  TreeNode& node = *c.node;
  const int32_t n = static_cast<int32_t>(node.children.size());
  ArraySet values(n);
  // The lock record is read after the children; its cache line is fetched
  // while they are taken.
  LockRecord* lock = node.primaryStorage ? node.primaryStorage->GetLockRecord(c.turn, c.river) : nullptr;
  if (lock) __builtin_prefetch(lock);
  // Child values.
  for (int32_t j = 0; j < n; ++j) {
    TreeNode& child = tree->nodes[node.children[j]];
    ChildValue(c, child, values[j]);
    ApplyEvBoost(node, child, values[j]);
  }
  // Tie runs and value scale of the regret update.
  const std::vector<int16_t>* runs = nullptr;
  if (node.street == 3 && c.river >= 0 && tree->iteration <= runAveragingIterations)
    runs = &RiverOf(tree, c.turn, c.river).tieRuns;
  double scale = tree->valueScale;
  if (node.street == 3) scale = tree->valueScale / tree->maxRangeWeight[node.player ^ 1];
  // Regrets and the node value, unless the node is locked.
  const bool locked = lock && (lock->flags & LOCKED);
  if (!locked) {
    DefaultRow defaults(n);
    if (node.primaryStorage->UpdateRegretsFused(c.turn, c.river, c.value, values.data(), runs, scale,
                                                defaults.data()))
      return;
  }
  StrategyWeightedValue(c, values.data(), n);
  if (!locked && c.value.data)
    node.primaryStorage->UpdateRegrets(c.turn, c.river, c.value, values.data(), runs, scale);
}

void BatchedOpponentDecision(TraversalContext& c) {
  GameTree* tree = c.tree;
  TreeNode& node = *c.node;
  const int32_t n = static_cast<int32_t>(node.children.size());
  for (int32_t j = 0; j < n; ++j) {
    TreeNode& child = tree->nodes[node.children[j]];
    if (j == 0) {
      ChildValue(c, child, c.value);
    } else {
      PooledArray value;
      ChildValue(c, child, value);
      AddArray(c.value, value);
    }
  }
}

static_assert(kMaxRuns % 4 == 0, "MergeReachMasks works on whole 64-bit words of masks");

void MergeReachMasks(int32_t a, int32_t b) {
  RiverBatchCache& cache = ThreadRiverBatchCache();
  // A single river root: the thread's table already holds its masks.
  if (!cache.rootMasksInUse) return;
  // Merge the reach masks of the entries.
  ReachMaskTable& table = ThreadReachMaskTable();
  int32_t previous = -1;
  bool first = true;
  for (int32_t e = a; e <= b; ++e) {
    const int32_t slot = cache.entries[e].rootSlot;
    if (slot == previous) continue;
    previous = slot;
    const ReachMaskTable& source = cache.rootMaskTables[slot];
    // Four masks per 64-bit word; masks past runCount are never read, so the
    // last word may carry whatever lies there.
    const size_t words = (static_cast<size_t>(source.runCount) + 3) / 4;
    if (first) {
      table.runCount = source.runCount;
      std::memcpy(table.masks, source.masks, 8 * words);
      first = false;
    } else {
      for (size_t w = 0; w < words; ++w) {
        uint64_t a, b;
        std::memcpy(&a, table.masks + 4 * w, 8);
        std::memcpy(&b, source.masks + 4 * w, 8);
        a |= b;
        std::memcpy(table.masks + 4 * w, &a, 8);
      }
    }
  }
}

void EvaluateShowdownBatch(const RiverRecord& record, const std::vector<int32_t>& list) {
  RiverBatchCache& cache = ThreadRiverBatchCache();
  const bool rakeOn = rakeEnabled.load(std::memory_order_relaxed);
  const int32_t lanes = rakeOn ? std::min(LaneLimit(), 4) : LaneLimit();
  const int32_t hands = static_cast<int32_t>(record.hands.size());
  const int16_t* runLengths = record.tieRuns.data();
  const uint16_t* packed = reinterpret_cast<const uint16_t*>(record.packedHands.data());
  const int32_t items = static_cast<int32_t>(list.size());
  for (int32_t i = 0; i < items;) {
    const int32_t k = NextGroupSize(items - i, lanes, true);
    MergeReachMasks(list[i], list[i + k - 1]);
    // Kernel lanes.
    float* outs[kMaxKernelLanes];
    const float* reaches[kMaxKernelLanes];
    float stakes[kMaxKernelLanes], rakes[kMaxKernelLanes];
    for (int32_t l = 0; l < k; ++l) {
      const int32_t e = list[i + l];
      PooledArray& out = cache.outputs[e];
      ResizePresent(out, hands, true);
      outs[l] = out.data;
      reaches[l] = cache.reachCopies[cache.entryReach[e]].data;
      stakes[l] = static_cast<float>(cache.entries[e].stake);
      rakes[l] = rakeOn ? RakeFor(cache.entries[e].stake) : 0.0f;
    }
    // Run the kernel, with rake or without.
    const uint16_t* masks = ThreadReachMaskTable().masks;
    if (rakeOn) {
      if (k == 1)
        ShowdownKernelRake(outs[0], reaches[0], hands, runLengths, packed, stakes[0], rakes[0], masks);
      else
        ShowdownKernelRakeMulti(k, outs, reaches, hands, runLengths, packed, stakes, rakes, masks);
    } else {
      if (k == 1)
        ShowdownKernel(outs[0], reaches[0], hands, runLengths, packed, stakes[0], masks);
      else
        ShowdownKernelMulti(k, outs, reaches, hands, runLengths, packed, stakes, masks);
    }
    i += k;
  }
}

void EvaluateFoldBatch(const RiverRecord& record, const std::vector<int32_t>& list) {
  RiverBatchCache& cache = ThreadRiverBatchCache();
  const bool rakeOn = rakeEnabled.load(std::memory_order_relaxed);
  const int32_t lanes = LaneLimit();
  const int32_t hands = static_cast<int32_t>(record.hands.size());
  const uint16_t* packed = reinterpret_cast<const uint16_t*>(record.packedHands.data());
  const int32_t items = static_cast<int32_t>(list.size());
  thread_local std::vector<int32_t> groups;
  groups = FoldGroupSizes(items, lanes);
  for (int32_t i = 0, g = 0; i < items; ++g) {
    const int32_t k = groups[g];
    float* outs[kMaxKernelLanes];
    const float* reaches[kMaxKernelLanes];
    float stakes[kMaxKernelLanes], rakes[kMaxKernelLanes];
    for (int32_t l = 0; l < k; ++l) {
      const int32_t e = list[i + l];
      PooledArray& out = cache.outputs[e];
      ResizePresent(out, hands, true);
      outs[l] = out.data;
      reaches[l] = cache.reachCopies[cache.entryReach[e]].data;
      stakes[l] = static_cast<float>(cache.entries[e].stake);
      rakes[l] = rakeOn ? RakeFor(cache.entries[e].stake) : 0.0f;
    }
    if (k == 1) {
      if (rakes[0] != 0.0f)
        FoldKernelRake(outs[0], reaches[0], hands, packed, stakes[0], rakes[0]);
      else
        FoldKernel(outs[0], reaches[0], hands, packed, stakes[0]);
    } else if (rakeOn) {
      FoldKernelRakeMulti(k, outs, reaches, hands, packed, stakes, rakes);
    } else {
      FoldKernelMulti(k, outs, reaches, hands, packed, stakes);
    }
    i += k;
  }
}

void EvaluateShowdownPairs(const RiverRecord& record, const std::vector<int32_t>& list) {
  RiverBatchCache& cache = ThreadRiverBatchCache();
  const int32_t hands = static_cast<int32_t>(record.hands.size());
  const uint16_t* packed = reinterpret_cast<const uint16_t*>(record.packedHands.data());
  for (size_t i = 0; i + 1 < list.size(); i += 2) {
    const int32_t showdown = list[i], fold = list[i + 1];
    MergeReachMasks(showdown, fold);
    ResizePresent(cache.outputs[showdown], hands, true);
    ResizePresent(cache.outputs[fold], hands, true);
    PairedShowdownKernel(cache.outputs[showdown].data, cache.outputs[fold].data,
                         cache.reachCopies[cache.entryReach[showdown]].data, hands, record.tieRuns.data(), packed,
                         static_cast<float>(cache.entries[showdown].stake),
                         static_cast<float>(cache.entries[fold].stake), ThreadReachMaskTable().masks);
  }
}

void EvaluateRiverBatch(const RiverRecord& record) {
  RiverBatchCache& cache = ThreadRiverBatchCache();
  const int32_t count = static_cast<int32_t>(cache.entryReach.size());
  const int32_t hands = static_cast<int32_t>(record.hands.size());
  cache.outputs.clear();
  cache.outputs.resize(count);
  // Entries the opponent never reaches get absent outputs.
  thread_local std::vector<int32_t> lists[3];
  for (auto& list : lists) list.clear();
  for (int32_t e = 0; e < count; ++e) {
    if (!cache.reachCopies[cache.entryReach[e]].data) {
      cache.outputs[e].count = hands;
      continue;
    }
    lists[std::clamp(cache.entries[e].kind, 1, 3) - 1].push_back(e);
  }
  // Evaluate by kind.
  EvaluateShowdownBatch(record, lists[0]);
  EvaluateFoldBatch(record, lists[1]);
  EvaluateShowdownPairs(record, lists[2]);
  cache.entryReach.clear();
  cache.reachCopies.clear();
}

void RiverBatch(TraversalContext& c) {
  GameTree* tree = c.tree;
  const RiverRecord& record = RiverOf(tree, c.turn, c.river);
  // Only a river-rooted tree's phase-0 walk gets here in phase 0; nothing
  // there needs a value, and the phase-2 walk makes the pass's one update.
  if (tree->phase == 0) {
    c.value.Release();
    c.value.count = static_cast<int32_t>(record.hands.size());
    if (tree->mode == 0) {
      c.bestResponse.Release();
      c.bestResponse.count = c.value.count;
    }
    return;
  }
  RiverBatchCache& cache = ThreadRiverBatchCache();
  ResetRiverBatch(cache, c, true);
  cache.rootMasksInUse = false;
  // Collect the river-level nodes.
  CollectBatchNode(c, true);
  EvaluateRiverBatch(record);
  // The node's value.
  if (c.node->type == 0) {
    DecisionValue(c);
  } else {
    c.value = TakeRiverOutput();
    TerminalBestResponse(c);
  }
  if (cache.cursor != static_cast<int32_t>(cache.outputs.size())) FatalError(nullptr);
  cache.outputs.clear();
}

void BatchRiverCard(TraversalContext& turnRoot, int32_t river, int32_t first, int32_t last) {
  GameTree* tree = turnRoot.tree;
  const int32_t player = tree->currentPlayer;
  const bool evaluation = tree->mode == 0;
  const RunoutRecord& turnRecord = tree->runoutTree->records[turnRoot.turn];
  const RiverRecord& record = turnRecord.children[river];
  const int32_t turnHands = static_cast<int32_t>(turnRecord.hands.size());
  TurnBatchCache& turn = ThreadTurnBatchCache();
  RiverBatchCache& cache = ThreadRiverBatchCache();
  const int32_t count = static_cast<int32_t>(turn.turnNodes.size());
  ClearBatch(cache);
  if (static_cast<int32_t>(cache.rootMaskTables.size()) < count) cache.rootMaskTables.resize(count);
  cache.rootMasksInUse = true;
  // The reach of every river-level node in this river's hand order,
  // and its masks. A node without reach is not walked (its value stays 0).
  thread_local std::vector<PooledArray> riverReaches;
  riverReaches.resize(count);
  for (int32_t k = first; k < last; ++k) {
    TreeNode& node = *turn.turnNodes[k];
    if (node.street != 3) continue;
    if (river == 0) {
      ZeroArray(turn.turnValues[k], turnHands);
      if (evaluation) ZeroArray(turn.turnBestResponses[k], turnHands);
      SubgameRoot* root = SubgameRootOf(node, turnRoot.turn);
      if (root && !evaluation)
        AccumulateRootReach(*root, player ^ 1, turn.turnReaches[k], std::pow(tree->iteration + 1, averagingExponent));
    }
    if (!turn.turnReaches[k].data) continue;
    RemapToRunout(record, riverReaches[k], turn.turnReaches[k]);
    ComputeReachMasks(cache.rootMaskTables[k], riverReaches[k].data, record);
  }
  // Collect below every river-level node.
  for (int32_t k = first; k < last; ++k) {
    TreeNode& node = *turn.turnNodes[k];
    if (node.street != 3 || !turn.turnReaches[k].data) continue;
    cache.rootSlot = k;
    TraversalContext d;
    d.tree = tree;
    d.node = &node;
    d.turn = turnRoot.turn;
    d.river = river;
    d.reach = std::move(riverReaches[k]);
    CollectBatchNode(d, true);
    DestroyTraversalContext(d);
  }
  // Evaluate the batch.
  EvaluateRiverBatch(record);
  cache.rootMasksInUse = false;
  // The values of the river-level nodes.
  for (int32_t k = first; k < last; ++k) {
    TreeNode& node = *turn.turnNodes[k];
    if (node.street != 3 || !turn.turnReaches[k].data) continue;
    TraversalContext d;
    d.tree = tree;
    d.node = &node;
    d.turn = turnRoot.turn;
    d.river = river;
    if (node.type == 0) {
      DecisionValue(d);
    } else {
      d.value = TakeRiverOutput();
      TerminalBestResponse(d);
    }
    if (evaluation)
      AccumulateChildRunoutPairs(record, turn.turnValues[k], d.value, turn.turnBestResponses[k], d.bestResponse);
    else
      AccumulateChildRunouts(record, turn.turnValues[k], d.value, 1.0);
    DestroyTraversalContext(d);
  }
  if (cache.cursor != static_cast<int32_t>(cache.outputs.size())) FatalError(nullptr);
  cache.outputs.clear();
  // The sum over the river cards becomes their average; in evaluation the
  // subgame roots keep it, as the river chance step leaves them.
  if (river == static_cast<int32_t>(turnRecord.children.size()) - 1) {
    const float inverse = 1.0f / static_cast<float>(RiverFactor(tree, turnRoot.turn));
    for (int32_t k = first; k < last; ++k) {
      TreeNode& node = *turn.turnNodes[k];
      if (node.street != 3) continue;
      ScaleArray(turn.turnValues[k], inverse);
      if (!evaluation) continue;
      ScaleArray(turn.turnBestResponses[k], inverse);
      StoreRiverLevelValues(tree, node, turnRoot.turn, turn.turnValues[k], turn.turnBestResponses[k]);
    }
  }
}

void RiverRootAllCards(TraversalContext& c) {
  GameTree* tree = c.tree;
  TreeNode& node = *c.node;
  const bool evaluation = tree->mode == 0;
  const RunoutRecord& turnRecord = tree->runoutTree->records[c.turn];
  const int32_t hands = static_cast<int32_t>(turnRecord.hands.size());
  ZeroArray(c.value, hands);
  if (evaluation) ZeroArray(c.bestResponse, hands);
  // Reach of the subgame root, accumulated for averaging.
  SubgameRoot* root = SubgameRootOf(node, c.turn);
  if (tree->mode == 1 && root)
    AccumulateRootReach(*root, tree->currentPlayer ^ 1, c.reach, std::pow(tree->iteration + 1, averagingExponent));
  // Every river card (nothing to walk without reach), with the river blocks
  // of this turn runout below the node open.
  if (c.reach.data) {
    RiverPassBlocks blocks(c);
    const int32_t rivers = static_cast<int32_t>(turnRecord.children.size());
    for (int32_t i = 0; i < rivers; ++i) {
      const RiverRecord& record = turnRecord.children[i];
      TraversalContext d = ChildContext(c, &node);
      d.river = i;
      RemapToRunout(record, d.reach, c.reach);
      TraverseNode(d);
      if (evaluation)
        AccumulateChildRunoutPairs(record, c.value, d.value, c.bestResponse, d.bestResponse);
      else
        AccumulateChildRunouts(record, c.value, d.value, 1.0);
      DestroyTraversalContext(d);
    }
    blocks.Close();
  }
  // The sum over the river cards becomes their average; in evaluation the
  // subgame root keeps it, as the river chance step leaves it.
  const float inverse = 1.0f / static_cast<float>(RiverFactor(tree, c.turn));
  ScaleArray(c.value, inverse);
  if (evaluation) {
    ScaleArray(c.bestResponse, inverse);
    StoreRiverLevelValues(tree, node, c.turn, c.value, c.bestResponse);
  }
}

std::atomic<int64_t> riverGroupBudget{1024 * 1024};

namespace {

// Decoded bytes of the blocks that RiverPassBlocks opens below one
// river-level node: 2 per value (32-bit sums of older trees take 4, which
// only makes the groups smaller than the budget says).
int64_t OpenedBlockBytes(const TraversalContext& c) {
  int64_t sizes[2] = {0, 0};
  SumRiverStorageSizes(c, kPrimaryStorage, sizes);
  if (PassUsesRiverAverages(c.tree)) SumRiverStorageSizes(c, kAverageStorage, sizes);
  return 2 * (sizes[0] + sizes[1]);
}

}  // namespace

void RiverCardsInGroups(TraversalContext& c) {
  GameTree* tree = c.tree;
  TurnBatchCache& turn = ThreadTurnBatchCache();
  const int32_t count = static_cast<int32_t>(turn.turnNodes.size());
  const int32_t rivers = static_cast<int32_t>(tree->runoutTree->records[c.turn].children.size());
  if (!TreeHasStreamStorages(tree)) {
    for (int32_t i = 0; i < rivers; ++i) BatchRiverCard(c, i, 0, count);
    return;
  }
  const int64_t budget = riverGroupBudget.load(std::memory_order_relaxed);
  std::vector<std::unique_ptr<RiverPassBlocks>> open;
  for (int32_t first = 0; first < count;) {
    // The group: the walked nodes from `first` on while their blocks fit the
    // budget (at least one), opened in turn order.
    int64_t bytes = 0;
    int32_t last = first;
    open.clear();
    for (; last < count; ++last) {
      TreeNode& node = *turn.turnNodes[last];
      if (node.street != 3 || !turn.turnReaches[last].data) continue;
      TraversalContext d = ChildContext(c, &node);
      d.river = -1;
      const int64_t need = OpenedBlockBytes(d);
      if (!open.empty() && bytes + need > budget) break;
      bytes += need;
      open.push_back(std::make_unique<RiverPassBlocks>(d));
    }
    // Every river card over the group, then its blocks closed.
    for (int32_t i = 0; i < rivers; ++i) BatchRiverCard(c, i, first, last);
    for (auto& blocks : open) blocks->Close();
    first = last;
  }
}

void BatchedTurnRoot(TraversalContext& c) {
  GameTree* tree = c.tree;
  // Reset the turn cache.
  TurnBatchCache& turn = ThreadTurnBatchCache();
  turn.turnNodes.clear();
  turn.turnReaches.clear();
  turn.turnValues.clear();
  turn.turnBestResponses.clear();
  turn.cursor = 0;
  // Collect the turn-level nodes.
  CollectBatchNode(c, true);
  // Count river nodes and terminals.
  const int32_t count = static_cast<int32_t>(turn.turnNodes.size());
  int32_t riverNodes = 0, terminals = 0;
  for (TreeNode* node : turn.turnNodes) {
    if (node->street != 3) continue;
    ++riverNodes;
    terminals += CountTerminalNodes(tree, static_cast<int32_t>(node - tree->nodes.data()));
  }
  // Walk the river nodes per river card (in groups where the river blocks
  // are kept in streams), or per node over all river cards.
  if (riverNodes > 0) {
    const bool perCard = !rakeEnabled.load(std::memory_order_relaxed) && GetThreadCount() < 32 &&
                         static_cast<float>(terminals) / static_cast<float>(riverNodes) < 7.0f;
    if (perCard) {
      RiverCardsInGroups(c);
    } else {
      for (int32_t k = 0; k < count; ++k) {
        if (turn.turnNodes[k]->street != 3) continue;
        TraversalContext d = ChildContext(c, turn.turnNodes[k]);
        d.river = -1;
        d.reach = std::move(turn.turnReaches[k]);
        RiverRootAllCards(d);
        turn.turnValues[k] = std::move(d.value);
        turn.turnBestResponses[k] = std::move(d.bestResponse);
        DestroyTraversalContext(d);
      }
    }
  }
  // The node's value.
  if (IsTurnLevel(*c.node, c.river)) {
    const bool evaluation = tree->mode == 0;
    c.value = TakeTurnValue(evaluation ? &c.bestResponse : nullptr);
    if (evaluation && BestResponseIsValue(*c.node, c.river)) CopyArray(c.bestResponse, c.value);
  } else {
    DecisionValue(c);
  }
  // Every collected node must have been used.
  if (turn.cursor != count) FatalError(nullptr);
  turn.turnReaches.clear();
  turn.turnValues.clear();
  turn.turnBestResponses.clear();
  turn.turnNodes.clear();
}
