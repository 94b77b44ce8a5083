// Chance steps of a walk. The game tree has no chance nodes of its own: a
// node whose street is ahead of the cards dealt in its context is its own
// chance node. FlopChanceNode deals the turn, TurnChanceNode the river; they
// split one context into one context per dealt runout, let those be walked
// now (river subgames of a flop tree, inside turn subgame tasks) or queue
// them (turn subgames of a flop tree, river subgames of a turn tree) in
// phase 0 of a pass, and in phase 2 take the merged results back, averaged
// over the dealt cards.
//
// Queued subgames of one chance node share four arrays: sourceReach (a copy
// of the chance node's reach), targetValue (zeros of its value count),
// sourceOtherReach (only when otherReach has data) and targetBestResponse
// (only in evaluation passes). Phase-1 tasks add their results into the
// targets in queue order (see subgame_scheduling.h); phase 2 finds each chance node's results by
// position in pendingSubgames (pendingMergeCursor), which holds because the
// phase-0 and phase-2 walks visit the same nodes in the same order.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "solver/cfr_traversal.h"

struct RunoutRecord;
struct RiverRecord;
struct SubgameRoot;

// The subgames queued in phase 0 of the running pass, owned by the list.
extern std::vector<TraversalContext*> pendingSubgames;
// Position of the next chance node's first queued context in phase 2.
extern int32_t pendingMergeCursor;

// The record queryFocus points to during an expected-value query walk.
struct EvQuery {
  TreeNode* node = nullptr;
  int32_t turn = -1;
  int32_t river = -1;
  PooledArray values;
  PooledArray weights;
  std::map<std::pair<int32_t, int32_t>, std::pair<PooledArray*, PooledArray*>> perRunout;
  std::mutex* perRunoutMutex = nullptr;
  bool allRunouts = false;
};

// Whether the river chance steps of an expected-value query walk about a turn
// node (or a river node before its card) take the values stored at the river
// roots by the last evaluation pass instead of walking the rivers. They walk
// when the turn street is forgotten: the rivers below a queried turn are then
// the ones its on-demand re-solve has just solved.
bool QueriesTakeStoredRiverValues(const GameTree* tree);

// In evaluation passes a subgame root keeps the values of its chance step
// for the traverser p: copies of value in reach[2 + p] and bestResponse in
// reach[4 + p]. Nothing for a null root.
void StoreRootValues(SubgameRoot* root, int32_t p, const PooledArray& value, const PooledArray& bestResponse);

void FlopChanceNode(TraversalContext& c);
void TurnChanceNode(TraversalContext& c);

// destination = source in the record's hand order (first hand map), memory
// from the active scratch pool when its block fits; absent source: absent
// destination with the record's hand count.
void RemapToRunout(const RunoutRecord& record, PooledArray& destination, const PooledArray& source);
void RemapToRunout(const RiverRecord& record, PooledArray& destination, const PooledArray& source);
// Adds the child array into the parent array once per suit variant of the
// record, through the variant's hand map, with weight x (times the deal
// weights when the deck distribution is on).
void AccumulateChildRunouts(const RunoutRecord& record, PooledArray& parent, const PooledArray& child, double x);
void AccumulateChildRunouts(const RiverRecord& record, PooledArray& parent, const PooledArray& child, double x);
// AccumulateChildRunouts with x = 1 of two pairs (a value and a best
// response) into two different parents: the same sums, with one walk over
// each hand map where both children are present.
void AccumulateChildRunoutPairs(const RunoutRecord& record, PooledArray& parentA, const PooledArray& childA,
                                PooledArray& parentB, const PooledArray& childB);
void AccumulateChildRunoutPairs(const RiverRecord& record, PooledArray& parentA, const PooledArray& childA,
                                PooledArray& parentB, const PooledArray& childB);
// parent[map[h]] += w x child[h]: plain float addition when w is exactly 1,
// a double fused multiply-add otherwise; nothing for an absent child.
void AccumulateMapped(PooledArray& parent, const PooledArray& child, const int16_t* map, double w);
// Unless frozen: root.reach[p] (zeroed first when absent) += w x reach.
void AccumulateRootReach(SubgameRoot& root, int32_t player, const PooledArray& reach, double w);

// Turn and river factors of the tree: the cards that can still come for a
// pair of hands (45 and 44 for a full deck), read from the runout tree built
// with the tree, not from the current deck setting.
int32_t TurnFactor(const GameTree* tree);
int32_t RiverFactor(const GameTree* tree, int32_t turn);
