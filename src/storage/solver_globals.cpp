/*
 * Defines the solver globals with their new-tree starting values, and the per-hand regret-matching
 * normalization that the storages call.
 */
#include "storage/solver_globals.h"

#include <algorithm>
#include <cfloat>

int32_t iterationCounter = 0;
int32_t runAveragingIterations = 0;
int32_t workerIndex = -1;
std::map<int32_t, int32_t> subgameRootOf;
std::vector<std::set<std::pair<int32_t, int32_t>>> assignedSubgames;

void NormalizeStrategyN(PooledArray& out, const float* row, int32_t n, const float* sum,
                        float defaultProbability) {
  ResizePresent(out, n, false);
  for (int32_t h = 0; h < n; ++h) {
    // A sum below FLT_MIN takes the default, and so does a NaN sum, because the comparison fails;
    // zero and negative sums therefore never reach the division.
    out.data[h] = sum[h] >= FLT_MIN ? std::min(1.0f, row[h] / sum[h]) : defaultProbability;
  }
}
