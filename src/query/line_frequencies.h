// Line frequencies: the share of all pairs of hands (one per player,
// weighted by both ranges) that reach a node when both players follow the
// solved strategies.
//
// Frequency vector (ComboIndex order, real suits) of player 0 at one node
// and runout: m x reach0(h) x S1(h) (node_reach.h), NaN where the combo is
// not a live hand of the runout or player 0's tree range gives it weight 0.
// The sum of its non-NaN entries is the node's mass; calc_global_freq divides
// the mass for the path's cards by the mass at the tree's root, calc_line_freq
// the mass summed over every runout of the cards dealt up to the node's
// street.
#pragma once

#include <cstdint>
#include <vector>

#include "base/output.h"

// Writes the frequency vector of the player into out (callers pass a zeroed
// out); without a tree returns at once.
void ComputeLineFrequency(int32_t player, int32_t nodeIndex, int32_t turnCard, int32_t riverCard,
                          double out[1326]);
// The node's mass summed over a list of (turn, river) runouts, grouped by
// turn card: each value is river card | turn card << 8. The rivers of one
// turn card run on the OpenMP threads and share one open of that turn's
// river blocks. 0 without a tree.
double libsubgame_calc_river_line_freq(int32_t nodeIndex, const std::vector<std::vector<uint16_t>>& pairs);
// The tree's first forgotten street, -1 without a tree.
int32_t GetFirstForgottenStreet();

void CalcLineFreqCommand(const Tokens& tokens);
void CalcGlobalFreqCommand(const Tokens& tokens);
