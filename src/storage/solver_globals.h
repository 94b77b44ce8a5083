// Solver-engine globals and helpers that the storages read or call: the
// iteration count of the current tree, the run-averaging parameter, the
// worker split of subgames, this instance's worker index and the generic
// regret-matching row. They sit in storage, below the solver, because the
// storages read them; the solver owns and writes them.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "storage/pooled_array.h"

// CFR iterations completed on the current tree (0 for a new tree). The 16-bit
// regret storages read it without a lock.
extern int32_t iterationCounter;
// 30 when the primary river storage mode is 2, otherwise 0.
extern int32_t runAveragingIterations;
// This instance's index among its coordinator's workers, -1 until init_worker.
extern int32_t workerIndex;

// The worker split: node index -> subgame key, and per worker the set of
// (subgame key, turn index) pairs assigned to it. Both are empty until the
// work planning fills them (this instance a worker or with workers).
extern std::map<int32_t, int32_t> subgameRootOf;
extern std::vector<std::set<std::pair<int32_t, int32_t>>> assignedSubgames;

// Resizes out to n (not from the pool) and writes, per hand,
// min(1, row[h] / sum[h]) when sum[h] >= FLT_MIN, else the default.
void NormalizeStrategyN(PooledArray& out, const float* row, int32_t n, const float* sum,
                        float defaultProbability);
