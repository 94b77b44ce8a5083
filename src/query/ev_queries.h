// Expected values: what each hand of one player is worth at a node of the
// built tree for given turn and river cards, with a weight per hand, and the
// hand-strength order in which calc_ev_pp and show_strategy_pp list hands.
//
// EV vector (ComboIndex order, real suits): NaN where the combo is not a
// live hand of the node's runout or the player's tree range gives it weight
// 0; otherwise the hand's counterfactual value at the node divided by the
// opponent reach it can meet (S(h), node_reach.h). Weight vector: NaN where
// the EV is NaN, else m x own reach x S(h).
//
// The values come from a query walk: the solver's traversal run from the
// node in mode 2 (evaluation strategies, no best response, no update) after
// both reaches were carried down the node's path; the traversal's collection
// step fills the EvQuery that the tree's queryFocus points to.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/output.h"
#include "storage/pooled_array.h"

struct GameTree;

// Fills ev and weights (callers zero them); without a tree leaves them as
// they are. Cards as a NodePath carries them.
void ComputeNodeEv(int32_t player, int32_t nodeIndex, int32_t turnCard, int32_t riverCard, double ev[1326],
                   double weights[1326]);
// The walk of the EvQuery that queryFocus points to; the caller holds treeMutex.
void RunNodeQuery(GameTree* tree, int32_t player);

// Subgames held by remote workers. On a coordinator the turn and river
// storages of every turn subgame stay untrained; the worker that holds the
// subgame runs the walk instead. The coordinator carries both reaches from
// the root down to the subgame root (flop nodes only, all trained here) and
// sends them; the worker carries them on to the node with its own
// strategies, walks, and sends back the walk's values and weights.
//
// Reader installed by the remote side: true when a worker answered
// (values and weights over the hands of the cards' runout, as the walk's
// collection step leaves them), false when the node's subgame is local.
// Fails with a command error when the worker cannot answer. Null until
// workers exist.
extern bool (*remoteEvReader)(int32_t player, int32_t nodeIndex, int32_t turnCard, int32_t riverCard,
                              PooledArray& values, PooledArray& weights);
// Both reaches (player 0, player 1) at subgame root `rootIndex` for turn
// runout `turn`, over that runout's hands. Takes treeMutex.
void SubgameRootReach(int32_t rootIndex, int32_t turn, PooledArray out[2]);
// The worker's walk: values and weights of `player` at the node for runout
// (turn, river), the reaches carried from `rootReach` at subgame root
// `rootIndex` (turn runout `turn`) instead of from the tree's root. Runs no
// measurement: the subgame values it reads are those of the coordinator's
// last evaluation passes. Takes treeMutex.
void ComputeSubgameEv(int32_t player, int32_t nodeIndex, int32_t turn, int32_t river, int32_t rootIndex,
                      const PooledArray rootReach[2], PooledArray& values, PooledArray& weights);
// Display positions of the live combos of the node's runout that the player
// to act holds, strongest against a uniform range first, ties in display
// order ("r" is read as "r:0").
std::vector<int32_t> BuildHandStrengthTable(const std::string& pathText);

void CalcEvCommand(const Tokens& tokens);
void CalcEvPpCommand(const Tokens& tokens);
void CalcEvLineCommand(const Tokens& tokens);
void ShowStrategyPpCommand(const Tokens& tokens);
