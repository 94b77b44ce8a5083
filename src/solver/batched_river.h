// Batched evaluation of the river part of a CFR pass.
//
// Below every turn node hang up to 48 river cards, each with a copy of the
// river betting tree, and every terminal of every copy needs a kernel call.
// Instead of visiting them one by one, the terminals of one river subtree
// (or of all river subtrees of a turn subtree, for one river card) are first
// collected into the thread's RiverBatchCache, then evaluated together by the
// multi-node terminal kernels, which share one walk over the runout's runs of
// equal hands among up to 8 terminals; finally the decision nodes are visited
// again and take their children's values from the batch in collection order.
//
// Entry points, chosen by TraverseNode in CFR passes and in evaluation passes
// of complete trees (never in expected-value query walks):
//   RiverBatch       at a river root (a river node whose parent is not on the
//                    river) with the river dealt, when simdLevel > 1;
//   BatchedTurnRoot  at the root of a turn subgame of a flop tree; it walks the
//                    turn part, computes turn-level folds at once, and stops
//                    at river-level nodes (street 3 with no river dealt),
//                    which it evaluates either per river card over all of them
//                    or over groups of them (RiverCardsInGroups, BatchRiverCard)
//                    or per node over all river cards (RiverRootAllCards).
//
// The collection walk and the value walk make the same decisions in the same
// order, so every output is consumed exactly once by the terminal that made
// its entry: cursor in RiverBatchCache runs over the entries, cursor in
// TurnBatchCache over the collected turn-level nodes. A mismatch is an
// internal inconsistency and ends the process (FatalError without text).
//
// Decision rules are those of the per-node traversal (cfr_traversal.h). In
// CFR passes the differences are: the opponent's average strategy is
// accumulated during the collection walk; the traverser's update first tries
// the storage's fused operation. The batched steps update in every walk that
// reaches them, so a river batch reached by the phase-0 walk of a pass (only
// a river-rooted tree's root is) does nothing: the phase-2 walk updates once
// per pass, as the per-node steps do.
//
// Evaluation passes play the evaluation strategies and form best responses
// as the per-node steps do: a terminal's best response is its value, the
// traverser's nodes take the maximum over their actions (strategy-weighted
// where locked), the opponent's nodes the sum; a river-level node's value and
// best response are averaged over the river cards and stored at its subgame
// root, as the river chance step does. The values may differ from the
// per-node traversal's in the last bits (the multi-node kernels round
// differently where rake applies), never between thread counts or runs.
//
// Both caches are per thread (thread-local), created on first use and freed
// when the thread ends; they take no locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "solver/cfr_traversal.h"
#include "solver/terminal_kernels.h"
#include "storage/pooled_array.h"

struct RiverRecord;

// One collected river terminal.
struct BatchEntry {
  double stake = 0.0;    // for the traverser: showdown amount; fold amount, negated when the traverser folded
  int32_t rootSlot = 0;  // index of the river-level node being collected (BatchRiverCard only)
  int32_t kind = 1;      // 1 showdown, 2 fold, 3 paired (a showdown entry followed by its fold entry)
};

struct RiverBatchCache {
  std::vector<BatchEntry> entries;
  // Opponent reach arrays of the collected terminals; a showdown and a fold
  // child of one node facing a bet share one array.
  std::vector<PooledArray> reachCopies;
  std::vector<int32_t> entryReach;  // per entry: index into reachCopies
  std::vector<PooledArray> outputs;  // per entry after evaluation
  // While BatchRiverCard runs (rootMasksInUse): the reach masks of every
  // node of the TurnBatchCache (slot k = node k), written for the nodes it
  // walks; the slots of the others may hold older tables and are never read.
  // The tables keep their memory between river cards.
  std::vector<ReachMaskTable> rootMaskTables;
  bool rootMasksInUse = false;
  int32_t cursor = 0;    // next output a value step consumes
  int32_t rootSlot = 0;  // written into each new entry
};

struct TurnBatchCache {
  std::vector<TreeNode*> turnNodes;      // turn-level folds and river-level nodes, walk order
  std::vector<PooledArray> turnReaches;  // opponent reach at each (turn order; absent for folds)
  std::vector<PooledArray> turnValues;   // value of each (turn order)
  // Best response of each river-level node in evaluation passes; absent
  // otherwise (a turn-level fold's best response is its value).
  std::vector<PooledArray> turnBestResponses;
  int32_t cursor = 0;                    // next value a value step consumes
};

// The calling thread's caches.
RiverBatchCache& ThreadRiverBatchCache();
TurnBatchCache& ThreadTurnBatchCache();

// On by default. Switched off only by tests and benchmarks, to compare the
// batched paths with the per-node traversal.
extern std::atomic<bool> batchedEvaluationEnabled;

// River batch at a river root, river dealt: collect, evaluate, value walk;
// leaves the node's value in c.value and, in evaluation passes, its best
// response in c.bestResponse (c.reach is consumed).
void RiverBatch(TraversalContext& c);
// A turn subgame of a flop tree (turn dealt, river not): the whole subtree
// with its river subtrees; leaves the node's value (and best response) in c.
void BatchedTurnRoot(TraversalContext& c);
// Collects and evaluates every river-level node of the TurnBatchCache for
// river runout `river` and adds their values into turnValues (best responses
// into turnBestResponses in evaluation passes).
// Only the river-level nodes among nodes first..last-1 of the cache are
// walked; a caller runs every river card in order over one range before
// the next range.
void BatchRiverCard(TraversalContext& turnRoot, int32_t river, int32_t first, int32_t last);
// Every river card of the turn runout over the river-level nodes of the
// TurnBatchCache. Without stream storages in one range of all nodes. With
// them a node's river blocks must be open while a card walks it, and opening
// a whole turn subgame's blocks at once would hold all of them decoded: the
// nodes go in groups of neighbours (turn order) whose decoded blocks take at
// most riverGroupBudget bytes (a group holds at least one node), each
// group's blocks open (RiverPassBlocks) around all river cards of the
// group. The terminals of a group share the multi-node kernels; a node
// without reach is neither walked nor opened, as on the per-node path.
// Opening and closing per node keeps each node's stream chain as the
// per-node path leaves it, and no value depends on the grouping.
void RiverCardsInGroups(TraversalContext& turnRoot);
// Bytes of decoded river blocks one group may open at once (a tuning knob;
// tests change it to compare groupings).
extern std::atomic<int64_t> riverGroupBudget;
// Value (and in evaluation passes best response) of one river-level node
// (river -1, reach in turn order) over all river cards, in turn order.
void RiverRootAllCards(TraversalContext& c);

// Collection walk of one node. With move, a terminal may keep the context's
// reach array instead of a copy.
void CollectBatchNode(TraversalContext& c, bool move);
void CollectOwnDecision(TraversalContext& c, bool move);
void CollectOpponentDecision(TraversalContext& c);
// Value walk of decision nodes in CFR passes (evaluation passes take their
// own steps inside the value walk).
void BatchedOwnDecision(TraversalContext& c);
void BatchedOpponentDecision(TraversalContext& c);

// Empties the cache for one batch, reserving the terminal count below the
// context's node; with computeMasks fills the thread's reach masks from the
// context's reach over its river runout.
void ResetRiverBatch(RiverBatchCache& cache, const TraversalContext& c, bool computeMasks);
// Evaluates every entry of the thread's cache into outputs.
void EvaluateRiverBatch(const RiverRecord& record);
void EvaluateShowdownBatch(const RiverRecord& record, const std::vector<int32_t>& list);
void EvaluateFoldBatch(const RiverRecord& record, const std::vector<int32_t>& list);
void EvaluateShowdownPairs(const RiverRecord& record, const std::vector<int32_t>& list);
// Makes the thread's reach masks cover entries a..b (nothing outside BatchRiverCard).
void MergeReachMasks(int32_t a, int32_t b);

// The kernel group sizes for `items` terminals of one kind: greedy in the
// order 8, 7, 6, 4, 3, 2, 1 for showdowns (there is no 5-node kernel) and
// 4, 3, 2, 1 for folds, each size only when it is at most `lanes`; then
// neighbouring fold groups of two or more are joined up to `lanes` nodes (a
// fold lane's bits do not depend on the other lanes, so joining changes no
// value, only how many walks over the hands a batch takes).
std::vector<int32_t> KernelGroupSizes(int32_t items, int32_t lanes, bool showdown);
