// Reach of both players at a node, carried down the path from the tree's
// root, and the per-hand card-removal sums that turn reach and values into
// expected values, weights and line masses. Also the collection step of the
// expected-value query walk (CollectNodeEv), which the traversal calls
// through collectNodeEvHook.
//
// Card removal: S(h), the opponent reach that hand h can meet, is
//   T - C[lo(h)] - C[hi(h)] + opp[h]
// with T the opponent's total reach and C[c] the opponent reach of the hands
// holding card c, all summed in double (h itself is subtracted twice and
// added back once).
//
// Runout factor m: the number of runouts a pair of disjoint hands still
// leaves: 1 after the river card, the river cards (44 with a full deck)
// between turn and river card, turn cards x river cards (45 x 44) before the
// turn card. It makes masses of different runouts of one line comparable.
#pragma once

#include <cstdint>
#include <vector>

#include "storage/pooled_array.h"

struct GameTree;
struct TreeNode;
struct RunoutTree;
struct TraversalContext;

// The hand list of one runout of a runout tree: the root (turn < 0), a turn
// record (river < 0) or a river record.
struct RunoutView {
  int32_t handCount = 0;
  const int16_t* packedHands = nullptr;  // lower card | higher card << 8
  const int16_t* comboToHand = nullptr;  // ComboIndex -> hand position, -1 absent
};
RunoutView RunoutOf(const RunoutTree& runouts, int32_t turn, int32_t river);

// Cards that can come for a pair of hands, from the runout tree: turn cards
// and river cards below turn record `turn` (both as counts minus the four
// cards two hands hold).
int32_t RunoutTurnCards(const RunoutTree& runouts);
int32_t RunoutRiverCards(const RunoutTree& runouts, int32_t turn);
// m of the runout (see above).
double RunoutFactor(const RunoutTree& runouts, int32_t turn, int32_t river);

// Per hand of the list: values[h] = value[h] / S(h) (0 when S(h) is not
// above 0 or value is absent), weights[h] = m x own[h] x S(h) (0 when own is
// absent). Both are resized to the hand count.
void SumCompatibleWeights(PooledArray& values, PooledArray& weights, const PooledArray& value,
                          const PooledArray& reach, const PooledArray& own, const RunoutView& hands, double m);
// out[h] = m x own[h] x S(h) (float); absent own or reach give zeros.
void CompatibleReachPerHand(PooledArray& out, const PooledArray& opponent, const PooledArray& own,
                            const RunoutView& hands, double m);
// The sum over h of m x own[h] x S(h), in double.
double CompatibleReachTotal(const PooledArray& opponent, const PooledArray& own, const RunoutView& hands,
                            double m);

// Child positions from the node up to the root: element 0 is the node's
// position among its parent's children, the last element the root's child
// taken first.
std::vector<int32_t> PathVector(const GameTree* tree, const TreeNode* node);

// Carries both reaches from ctx down the path to target: ctx.reach is
// player 1's reach, ctx.otherReach player 0's. Turn and river steps only
// re-index the hands; at each decision node on the way the acting player's
// reach is multiplied by the probability of the action taken. Fills out[0]
// and out[1] (player 0, player 1) at the target; consumes the path vector.
// A decision node without storages (a forgotten street) is a command error.
// River blocks on the path must be open.
void ReachAlongPath(TraversalContext& ctx, const TreeNode* target, int32_t turn, int32_t river,
                    std::vector<int32_t>& path, PooledArray out[2]);
// Both reaches at the target from the tree's root reach.
void NodeReach(GameTree* tree, PooledArray out[2], const TreeNode* target, int32_t turn, int32_t river);

// The collection step of the expected-value query walk (see ev_queries.h).
void CollectNodeEv(TraversalContext& c);
// Points the traversal's collection hook at CollectNodeEv.
void InstallQueryHooks();
