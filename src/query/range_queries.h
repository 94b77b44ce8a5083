// Ranges and reach: a player's reach range at a node (his tree range times
// the probabilities of his own actions on the path to the node), its share
// of his whole range, and the commands show_range, show_range_grid and
// show_probs.
#pragma once

#include <string>

#include "game/cards.h"
#include "base/output.h"

struct ReachResult {
  double probability = 0.0;  // mass / the tree-range weight of the same combos
  double mass = 0.0;         // sum of the reach range over its live combos
};

// The reach range (ComboIndex order, values above 1 cut to 1, NaN where one
// of the player's own earlier actions is not live). The empty path text
// stands for the root (the plain tree range).
ComboVector RangeAtNode(int player, const std::string& pathText);
// Probability 0 when no live combo of the range carries weight.
ReachResult ReachProbability(int player, const std::string& pathText);

void ShowRangeCommand(const Tokens& tokens);
void ShowRangeGridCommand(const Tokens& tokens);
// Both players' reach probabilities (ReachProbability), then, where the
// actor reaches the node, each action's share of his reach (not cut at 1)
// over the combos live at the node's decision; the shares sum to 1.
void ShowProbsCommand(const Tokens& tokens);
