// What a worker can answer (see worker_share.h).
#include "query/worker_share.h"

#include "base/output.h"
#include "solver/solver_hooks.h"
#include "storage/solver_globals.h"

bool TrainedHere(int32_t nodeIndex, int32_t turn) {
  if (!SolverIsWorker()) return true;
  if (turn < 0 || workerIndex < 0 || static_cast<size_t>(workerIndex) >= assignedSubgames.size()) return false;
  // Every decision node of a turn subgame maps to the subgame's chance node;
  // flop nodes map to nothing. find, not [], leaves the map as it is.
  const auto found = subgameRootOf.find(nodeIndex);
  if (found == subgameRootOf.end()) return false;
  return assignedSubgames[static_cast<size_t>(workerIndex)].count({found->second, turn}) != 0;
}

void RequireTrainedHere(int32_t nodeIndex, int32_t turn) {
  if (!TrainedHere(nodeIndex, turn)) ThrowCommandError("needs strategies this worker does not train");
}

void RefuseOnAWorker() {
  if (SolverIsWorker()) ThrowCommandError("needs strategies this worker does not train");
}
