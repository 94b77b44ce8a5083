// What a worker can answer about its own tree. A worker trains only the turn
// subgames of its share of the split: the coordinator trains the flop, and
// each other worker its own turn cards. Every other storage of the worker's
// tree keeps the values it started with, so a query that would read one of
// them is refused with one error line instead of printing numbers that no
// solve produced. On an instance that is not a worker every node counts as
// trained and nothing is refused.
//
// The strategy readers of the queries apply the check to each decision node
// they read (the node's own strategy, and every decision on the path when a
// reach is carried down from the root); commands that read the whole tree
// refuse on every worker.
#pragma once

#include <cstdint>

// True unless this instance is a worker and decision node `nodeIndex`, for
// turn runout `turn` (-1 before the turn card), lies outside the turn
// subgames of its share. Reads the split tables without changing them, so
// it may run on several threads at once.
bool TrainedHere(int32_t nodeIndex, int32_t turn);
// Command error "needs strategies this worker does not train" unless
// TrainedHere.
void RequireTrainedHere(int32_t nodeIndex, int32_t turn);
// The same error on every worker: for commands that read or measure the
// whole tree.
void RefuseOnAWorker();
