// Tree statistics: per street, the decision nodes, information sets (a
// player's hand at a node on one runout) and their actions, and the shares
// of information sets that are reached and that play a single action, each
// judged against a probability threshold epsilon, for one player or both.
//
// Counts are weighted by the number of cards each runout stands for (suit
// isomorphism), except "canonical decisions", which counts the visits of
// the walk itself.
#pragma once

#include "base/output.h"

// Walks the tree under treeMutex and prints the table; player -1 counts
// both players' nodes.
void PrintTreeStats(int player, double epsilon);

void ShowStatsCommand(const Tokens& tokens);
