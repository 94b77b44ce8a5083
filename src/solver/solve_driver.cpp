// The solve driver (see the header): solver thread lifecycle, iterations,
// measurements, stop rules and the traversal pass.
#include "solver/solve_driver.h"

#include <omp.h>
#include <sys/resource.h>

#include <chrono>
#include <future>
#include <new>
#include <stdexcept>
#include <thread>

#include "game/spot.h"
#include "base/output.h"
#include "base/settings.h"
#include "solver/cfr_traversal.h"
#include "solver/chance_nodes.h"
#include "solver/game_tree.h"
#include "storage/solver_globals.h"
#include "solver/solver_hooks.h"
#include "solver/solver_reports.h"
#include "solver/solver_settings.h"
#include "solver/subgame_scheduling.h"
#include "storage/storage_interface.h"

std::atomic<bool> stopRequested{false};
std::mutex waitMutex;
std::condition_variable solverDone;
std::atomic<bool> solverWaiting{false};
std::mutex historyMutex;
std::vector<IterationRecord> iterationHistory;
std::atomic<int32_t> solveLimit{0};
std::atomic<bool> stepMode{false};
std::atomic<double> cpuSeconds{0.0};
std::atomic<int32_t> reportedCount{0};

namespace {

// The running solver thread, guarded by waitMutex. solverRunning mirrors
// "solverThread is non-null" for lock-free reads by commands.
std::thread* solverThread = nullptr;
std::atomic<bool> solverRunning{false};
// True from the start of a threaded solve until its stop message has been
// posted; wait_for_solver waits on it so that it returns after the message.
bool solveActive = false;

double UserCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
}

// Dot product of the range weights with a value array in single precision:
// eight-lane partial sums, then the remainder.
double WeightedSum(const std::vector<float>& weights, const PooledArray& values) {
  if (!values.data) return 0.0;
  int32_t n = std::min<int32_t>(values.count, static_cast<int32_t>(weights.size()));
  float lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int k = 0; k < 8; ++k) lanes[k] += weights[i + k] * values.data[i + k];
  }
  float sum = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
  for (; i < n; ++i) sum += weights[i] * values.data[i];
  return static_cast<double>(sum);
}

void CopyToArray(PooledArray& target, const std::vector<float>& source) {
  ResizePresent(target, static_cast<int32_t>(source.size()), false);
  if (target.data && !source.empty()) std::copy(source.begin(), source.end(), target.data);
}

// Releases the queue of one pass: each context's arrays, then the context.
void ReleasePendingSubgames() {
  for (TraversalContext* context : pendingSubgames) {
    DestroyTraversalContext(*context);
    delete context;
  }
  pendingSubgames.clear();
}

int64_t MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// The iteration loop of a started solve; returns the stop reason.
std::string RunSolveLoop(GameTree* tree) {
  // Start counters and clocks.
  const int32_t startIteration = tree->iteration;
  const double cpuStart = UserCpuSeconds();
  cpuSeconds.store(0.0, std::memory_order_relaxed);
  const auto start = std::chrono::steady_clock::now();
  auto lastMeasurement = start;
  int64_t intervalMs = 0;

  // The iteration loop.
  for (;;) {
    if (solveStageHook) solveStageHook(SolveStage::betweenIterations);
    if (stopRequested.load(std::memory_order_relaxed) || tree->iteration >= iterationCap) return "requested";
    int threads = GetThreadCount();
    omp_set_num_threads(threads > 0 ? threads : 1);
    RunIteration(tree);
    const int32_t iteration = tree->iteration;
    if (uiNotifications.load(std::memory_order_relaxed)) LockedPrintf("#iterations %d\n", iteration);

    const int32_t frequency = GetInfoFrequency();
    if (frequency > 0 && iteration % frequency == 0) {
      auto now = std::chrono::steady_clock::now();
      int64_t sinceLast = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastMeasurement).count();
      if (sinceLast >= intervalMs) {
        intervalMs = iteration < 4 * static_cast<int64_t>(frequency) ? 250 : 500;
        lastMeasurement = now;
        PassValues p0, p1;
        double exploitability = ComputeExploitability(tree, p0, p1, 0);
        IterationRecord record;
        record.iteration = iteration;
        record.seconds = static_cast<double>(MillisecondsSince(start)) / 1000.0;
        record.ev0 = p0.expectedValue;
        record.ev1 = p1.expectedValue;
        record.br0 = p0.bestResponse;
        record.br1 = p1.bestResponse;
        record.exploitability = exploitability;
        {
          std::lock_guard<std::mutex> guard(historyMutex);
          iterationHistory.push_back(record);
        }
        cpuSeconds.store(UserCpuSeconds() - cpuStart, std::memory_order_relaxed);
        DrawProgressBar(-1, -1, frequency);
        PrintLatestResult();
        if (accuracyTarget.load(std::memory_order_relaxed) >= exploitability) return "required accuracy reached";
      }
    }

    if (stepMode.load(std::memory_order_relaxed)) {
      if (static_cast<int64_t>(iteration) >=
          static_cast<int64_t>(startIteration) + solveLimit.load(std::memory_order_relaxed)) {
        return "required number of steps done";
      }
    } else {
      int32_t limit = solveLimit.load(std::memory_order_relaxed);
      if (limit > 0 && MillisecondsSince(start) / 1000 >= limit) return "timeout reached";
    }
  }
}

// The body of a solve. The promise receives the result of the storage
// allocation. Nothing is thrown out of here: an unexpected failure stops the
// solve with its text as the reason.
// Written by the solve's own thread before it publishes its end.
std::string lastSolveError;

void SolverThreadMain(std::promise<bool>* promise) {
  lastSolveError.clear();
  GameTree* tree = gameTree;
  // Storages are allocated on first use.
  bool allocated = false;
  try {
    allocated = tree->storageAllocated || AllocateTreeStorages(tree);
  } catch (...) {
    allocated = false;
  }
  if (!allocated) {
    promise->set_value(false);
    return;
  }
  // Before go returns, so that every line after it finds the solve started.
  if (solveStageHook) solveStageHook(SolveStage::started);
  // The promise lives on the caller's stack: do not touch it after this.
  promise->set_value(true);

  // The reasons that a failure gives fit a string without allocating.
  std::string reason;
  try {
    PostSolverMessage("SOLVER: started\n");
    reason = RunSolveLoop(tree);
  } catch (const std::bad_alloc&) {
    reason = "out of memory";
  } catch (const std::exception& e) {
    try {
      lastSolveError = e.what();
      reason = std::string("error: ") + e.what();
    } catch (...) {
      reason = "error";
    }
  } catch (...) {
    reason = "error";
  }

  // While the solve still counts as running, so that a command that finds
  // it stopped finds this done too.
  if (solveStageHook) solveStageHook(SolveStage::ending);
  // stopRequested is cleared under the same lock that ends the
  // thread's publication, so a stop of the next solve cannot be lost.
  {
    std::lock_guard<std::mutex> guard(waitMutex);
    stopRequested.store(false, std::memory_order_relaxed);
    if (solverThread) {
      solverThread->detach();
      delete solverThread;
      solverThread = nullptr;
      solverRunning.store(false);
    }
  }
  DrawProgressBar(-1, -1, GetInfoFrequency());
  try {
    PostSolverMessage("SOLVER: stopped (" + reason + ")\n");
  } catch (...) {
    // Memory still short after the solve gave its arrays back: the console
    // learns of the stop all the same.
    LockedPrintf("SOLVER: stopped (%s)\n", reason.c_str());
  }
  {
    std::lock_guard<std::mutex> guard(waitMutex);
    solveActive = false;
    solverDone.notify_all();
  }
}

// Both storages of one node that has them and is not ready; on failure the
// part that was obtained is given back, so the node stays as it was.
void ReleaseNode(TreeNode& node) noexcept {
  node.primaryStorage->Release();
  if (node.secondStorage) node.secondStorage->Release();
}

// Both storages of the node, or neither.
bool AllocateNode(TreeNode& node, uint32_t index) {
  bool ok;
  try {
    ok = node.primaryStorage->Allocate(index);
    if (ok && node.secondStorage) ok = node.secondStorage->Allocate(index);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (!ok) ReleaseNode(node);
  return ok;
}

}  // namespace

int32_t AveragingDelayRule(const GameTree* tree) {
  const double target = accuracyTarget.load(std::memory_order_relaxed);
  const double fraction = accuracyFraction.load(std::memory_order_relaxed);
  if (target > 0 && tree->nodeCounts[0] >= 1000) {
    if (fraction <= 0.0015001) return 360;
    if (fraction <= 0.0025001) return 260;
  }
  return 60;
}

void ChooseAveragingDelay(GameTree* tree, bool report) {
  if (tree->iteration != 0) return;
  tree->averagingDelay = AveragingDelayRule(tree);
  if (report && verbosity >= 1) OutPrintf("[avg delay %d]\n", tree->averagingDelay);
}

bool AllocateTreeStorages(GameTree* tree) {
  // One mark per node that this call makes ready, so that a failure undoes
  // exactly its own work: a node made ready earlier (by a query or an edit
  // of that node) keeps its values.
  std::vector<uint8_t> taken;
  try {
    taken.assign(tree->nodes.size(), 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (size_t i = 0; i < tree->nodes.size(); ++i) {
    TreeNode& node = tree->nodes[i];
    if (!node.primaryStorage || node.storageReady) continue;
    if (!AllocateNode(node, static_cast<uint32_t>(i))) {
      for (size_t k = 0; k < i; ++k) {
        if (!taken[k]) continue;
        ReleaseNode(tree->nodes[k]);
        tree->nodes[k].storageReady = false;
      }
      ReturnFreedMemory();
      return false;
    }
    node.storageReady = true;
    taken[i] = 1;
  }
  tree->storageAllocated = true;
  return true;
}

bool AllocateNodeStorages(GameTree* tree, int32_t nodeIndex) {
  if (nodeIndex < 0 || nodeIndex >= static_cast<int32_t>(tree->nodes.size())) return false;
  TreeNode& node = tree->nodes[static_cast<size_t>(nodeIndex)];
  if (!node.primaryStorage) return false;
  if (node.storageReady) return true;
  if (!AllocateNode(node, static_cast<uint32_t>(nodeIndex))) {
    ReturnFreedMemory();
    return false;
  }
  node.storageReady = true;
  return true;
}

void RequireTreeStorages(GameTree* tree) {
  if (!tree->storageAllocated && !AllocateTreeStorages(tree)) ThrowCommandError("out of memory");
}

std::string LastSolveError() { return lastSolveError; }

bool StartSolver(int32_t limit, bool stepModeArgument, bool block) {
  GameTree* tree = gameTree;
  if (!tree || solverRunning.load() || (tree->flags & INCOMPLETE_TREE)) return false;
  // Limits of this solve.
  solveLimit.store(limit, std::memory_order_relaxed);
  stepMode.store(stepModeArgument, std::memory_order_relaxed);
  ClearIterationHistory();
  // A worker only allocates; the coordinator drives its passes, which
  // carry the coordinator's averaging delay.
  if (SolverIsWorker()) {
    if (tree->storageAllocated) return true;
    try {
      return AllocateTreeStorages(tree);
    } catch (...) {
      return false;
    }
  }
  ChooseAveragingDelay(tree, true);
  // Start the solver thread, or run it here when blocking.
  std::promise<bool> promise;
  std::future<bool> future = promise.get_future();
  if (block) {
    SolverThreadMain(&promise);
    return future.get();
  }
  {
    // The thread is created under waitMutex, which its stop path takes, so
    // it cannot end before it is published.
    std::lock_guard<std::mutex> guard(waitMutex);
    solverThread = new std::thread(SolverThreadMain, &promise);
    solverRunning.store(true);
    solveActive = true;
  }
  if (future.get()) return true;
  std::thread* thread;
  {
    std::lock_guard<std::mutex> guard(waitMutex);
    thread = solverThread;
    solverThread = nullptr;
    solverRunning.store(false);
    solveActive = false;
  }
  if (thread) {
    thread->join();
    delete thread;
  }
  return false;
}

void SetRiverAveragingFlag(GameTree* tree) {
  if (tree->riverStorageKinds[1] > 0) {
    int32_t a = tree->iteration - tree->averagingDelay - 1;
    tree->averageThisIteration = a >= 0 && (a < 7 || a % 7 == 0);
  } else {
    tree->averageThisIteration = true;
  }
}

void RunIteration(GameTree* tree) {
  // The tree is held for the whole iteration: a query between player 1's and
  // player 0's pass would see one player's strategies updated and the
  // other's not, a profile that no iteration ever had.
  std::lock_guard<TreeMutex> guard(treeMutex);
  SetRiverAveragingFlag(tree);
  const int frequency = GetInfoFrequency();
  const int count = frequency > 0 ? tree->iteration % frequency + 1 : 1;
  // One pass per player.
  TraversePass(tree, 1, 1);
  DrawProgressBar(count, 0, frequency);
  TraversePass(tree, 0, 1);
  DrawProgressBar(count, 1, frequency);
  tree->iteration += 1;
  tree->flags &= ~NEW_TREE;
  iterationCounter = tree->iteration;
}

PassValues TraversePass(GameTree* tree, int32_t player, int32_t mode) {
  std::lock_guard<TreeMutex> guard(treeMutex);
  // Pass state.
  tree->mode = mode;
  tree->queryFocus = nullptr;
  tree->currentPlayer = player;
  TraversalContext context;
  context.tree = tree;
  context.node = &tree->nodes[0];
  context.turn = tree->turnRunout;
  context.river = tree->riverRunout;
  RegisterScratchPool(tree);
  const int opponent = 1 - player;
  PassValues result;
  try {
    // Phase 0 queues the subgames; its values are not used.
    tree->phase = 0;
    CopyToArray(context.reach, tree->rootReach[opponent]);
    TraverseNode(context);
    context.value.Release();
    context.bestResponse.Release();
    // Phase 1 walks the queued subgames.
    tree->phase = 1;
    TraverseSubgames();
    // Phase 2 walks the tree again with the subgame values merged in.
    tree->phase = 2;
    CopyToArray(context.reach, tree->rootReach[opponent]);
    pendingMergeCursor = 0;
    TraverseNode(context);
    // Expected value and best response, weighted by the ranges.
    result.expectedValue = WeightedSum(tree->rangeWeights[player], context.value);
    result.bestResponse = WeightedSum(tree->rangeWeights[player], context.bestResponse);
  } catch (...) {
    DestroyTraversalContext(context);
    ReleasePendingSubgames();
    throw;
  }
  DestroyTraversalContext(context);
  ReleasePendingSubgames();
  return result;
}

double ComputeExploitability(GameTree* tree, PassValues& p0, PassValues& p1, int32_t mode, double* meanValue) {
  // Both passes under one hold, so that both players are measured against
  // the same strategies. The workers first get every line held for them, so
  // that they measure the game this instance does (the solve's own
  // measurement too, which comes before the next iteration sends them).
  std::lock_guard<TreeMutex> guard(treeMutex);
  if (sendHeldLinesHook && TreeOnWorkers(tree)) sendHeldLinesHook();
  p1 = TraversePass(tree, 1, mode);
  p0 = TraversePass(tree, 0, mode);
  if (meanValue) *meanValue = (p0.expectedValue + p1.expectedValue) / 2;
  return (p0.bestResponse + p1.bestResponse - p0.expectedValue - p1.expectedValue) / 2;
}

bool GetResults(IterationRecord& record) {
  GameTree* tree = gameTree;
  if (!tree) return false;
  // The tree is held from the iteration count to the stored results: the
  // solver thread changes the count, the flags and the strategies under
  // treeMutex, and results filed under an iteration must be measured on
  // that iteration's strategies.
  std::lock_guard<TreeMutex> guard(treeMutex);
  // Unlike a silent failure, a tree whose storages do not fit is
  // never walked.
  if (!tree->storageAllocated) {
    bool ok;
    try {
      ok = AllocateTreeStorages(tree);
    } catch (...) {
      ok = false;
    }
    if (!ok) return false;
  }
  if (!(tree->flags & INCOMPLETE_TREE)) tree->cachedIteration = -1;
  const int32_t iteration = tree->iteration;
  // Recompute the results when the iteration has changed.
  if (iteration != tree->cachedIteration) {
    PassValues p0, p1;
    double mean = 0;
    double exploitability = ComputeExploitability(tree, p0, p1, 0, &mean);
    tree->cachedResults[0] = p0.bestResponse;
    tree->cachedResults[1] = p0.expectedValue;
    tree->cachedResults[2] = p1.bestResponse;
    tree->cachedResults[3] = p1.expectedValue;
    tree->cachedResults[4] = exploitability;
    tree->cachedResults[5] = mean;
    tree->cachedIteration = iteration;
  }
  record.iteration = iteration;
  record.seconds = 0;
  record.ev0 = tree->cachedResults[1];
  record.ev1 = tree->cachedResults[3];
  record.br0 = tree->cachedResults[0];
  record.br1 = tree->cachedResults[2];
  record.exploitability = tree->cachedResults[4];
  return true;
}

void WaitForSolver() {
  std::unique_lock<std::mutex> lock(waitMutex);
  if (!solveActive) return;
  solverWaiting.store(true, std::memory_order_relaxed);
  solverDone.wait(lock, [] { return !solveActive; });
  solverWaiting.store(false, std::memory_order_relaxed);
}

bool IsSolverRunning() { return solverRunning.load(); }

void RequestStop() {
  if (solverRunning.load()) stopRequested.store(true, std::memory_order_relaxed);
}

std::vector<IterationRecord> CopyIterationHistory() {
  std::lock_guard<std::mutex> guard(historyMutex);
  return iterationHistory;
}

void ClearIterationHistory() {
  std::lock_guard<std::mutex> guard(historyMutex);
  iterationHistory.clear();
}
