// Subgame scheduling and the per-thread scratch pools (see the header).
#include "solver/subgame_scheduling.h"

#include <numa.h>
#include <omp.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <exception>
#include <vector>

#include "game/runout_tree.h"
#include "base/settings.h"
#include "solver/cfr_traversal.h"
#include "solver/chance_nodes.h"
#include "solver/game_tree.h"
#include "solver/solver_hooks.h"
#include "storage/pooled_array.h"

std::mutex mergeMutex;

namespace {

// Frees the pool of its thread when the thread ends. Constructed on a
// thread's first RegisterScratchPool.
struct ScratchPoolOwner {
  ~ScratchPoolOwner() { ReleaseThreadScratchPool(); }
};

// Makes activeScratchPool the thread's own pool for the life of a task and
// null again afterwards, also when the task fails.
struct ActivePoolScope {
  ActivePoolScope() { activeScratchPool = ownScratchPool; }
  ~ActivePoolScope() { activeScratchPool = nullptr; }
};

// The first failure of a task inside a parallel region; rethrown by the
// thread that owns the pass once the region has ended, since nothing may
// leave an OpenMP region by an exception.
struct TaskFailure {
  std::mutex mutex;
  std::exception_ptr error;

  void Capture() {
    std::lock_guard<std::mutex> guard(mutex);
    if (!error) error = std::current_exception();
  }
  void Rethrow() {
    if (error) std::rethrow_exception(error);
  }
};

int32_t LoadEstimate(TreeNode* node, int player) {
  return std::atomic_ref<int32_t>(node->workEstimate[player]).load(std::memory_order_relaxed);
}

// One queued subgame of a pass: the task, its merge group, its queue
// position and the work it is expected to take.
struct QueuedTask {
  TraversalContext* task;
  SubgameMergeGroup* group;
  int32_t position;
  int32_t estimate;
};

// Runs a task; in CFR passes its time goes to the tree's per-position
// measures (each task writes its own element; read after the region).
void RunTaskCatching(const QueuedTask& item, TaskFailure& failure) {
  GameTree* tree = item.task->tree;
  std::vector<int32_t>& work = tree->subgameWork[tree->currentPlayer];
  const bool measure = tree->mode == 1 && static_cast<size_t>(item.position) < work.size();
  try {
    RunSubgameTask(item.task, item.group, measure ? &work[static_cast<size_t>(item.position)] : nullptr);
  } catch (...) {
    failure.Capture();
  }
}

// Longest expected first; equal estimates and unmeasured subgames (-1) keep
// queue order. A subgame's estimate is its own time in the player's last CFR
// pass when the queue has the length it had then, else its root's (the
// subgames of a root differ by their runout's hands and cards). Evaluation
// passes use the estimates of the CFR passes too: the order decides only
// which thread runs a subgame and when, never the results (merges follow the
// queue), and long subgames started last leave threads idle at the end of a
// pass.
void SortByWork(std::vector<QueuedTask>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const QueuedTask& a, const QueuedTask& b) { return a.estimate > b.estimate; });
}

// Carries a source array of the chance node into the turn runout's hand
// order through its first suit map; the memory comes from the general
// allocator. An absent source leaves the target absent with the runout's count.
void RemapTurnSource(PooledArray& target, const PooledArray* source, const RunoutRecord& record) {
  const int32_t count = static_cast<int32_t>(record.hands.size());
  if (source && source->data) {
    ResizePresent(target, count, false);
    RemapHandArray(target, *source, record.suitMaps[0].data());
  } else {
    target.Release();
    target.count = count;
  }
}

}  // namespace

struct SubgameMergeGroup {
  std::vector<TraversalContext*> tasks;  // queue order
  std::atomic<int32_t> remaining{0};
};

namespace {

// Moves a pooled array's values into memory from the general allocator.
void KeepOutsidePool(PooledArray& array) {
  if (!array.data || !array.fromPool) return;
  PooledArray kept;
  ResizePresent(kept, array.count, false);
  std::memcpy(kept.data, array.data, sizeof(float) * static_cast<size_t>(array.count));
  array = std::move(kept);
}

// Adds one finished subgame's results into its chance node's targets and
// releases them.
void MergeTaskResults(TraversalContext* task) {
  const RunoutTree& runouts = *task->tree->runoutTree;
  if (task->river < 0) {
    const RunoutRecord& record = runouts.records[task->turn];
    AccumulateChildRunouts(record, *task->targetValue, task->value, 1.0);
    if (task->targetBestResponse) AccumulateChildRunouts(record, *task->targetBestResponse, task->bestResponse, 1.0);
  } else {
    const RiverRecord& record = runouts.records[task->turn].children[task->river];
    AccumulateChildRunouts(record, *task->targetValue, task->value, 1.0);
    if (task->targetBestResponse) AccumulateChildRunouts(record, *task->targetBestResponse, task->bestResponse, 1.0);
  }
  task->value.Release();
  task->bestResponse.Release();
}

// Counts a member of the group as finished; the last one merges the whole
// group in queue order. Groups have distinct targets, so no lock is needed.
void FinishGroupMember(SubgameMergeGroup& group) {
  if (group.remaining.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  for (TraversalContext* task : group.tasks) MergeTaskResults(task);
}

// The tasks of the queue with their merge groups: one group per pair of
// target arrays, members in queue order.
struct GroupedTasks {
  std::vector<std::unique_ptr<SubgameMergeGroup>> groups;
  std::vector<QueuedTask> tasks;  // queue order
};

// Groups the queue and gives each task its estimate. A CFR pass whose queue
// length differs from the measured one starts the measures afresh.
void GroupByTargets(const std::vector<TraversalContext*>& queue, GroupedTasks& out) {
  std::map<std::pair<const PooledArray*, const PooledArray*>, SubgameMergeGroup*> byTargets;
  out.tasks.reserve(queue.size());
  GameTree* tree = queue.empty() ? nullptr : queue.front()->tree;
  const int player = tree ? tree->currentPlayer : 0;
  std::vector<int32_t>* work = tree ? &tree->subgameWork[player] : nullptr;
  const bool measured = work && work->size() == queue.size();
  if (work && !measured && tree->mode == 1) work->assign(queue.size(), -1);
  for (TraversalContext* task : queue) {
    auto& group = byTargets[{task->targetValue, task->targetBestResponse}];
    if (!group) {
      out.groups.push_back(std::make_unique<SubgameMergeGroup>());
      group = out.groups.back().get();
    }
    group->tasks.push_back(task);
    group->remaining.fetch_add(1, std::memory_order_relaxed);
    const int32_t position = static_cast<int32_t>(out.tasks.size());
    int32_t estimate = measured ? (*work)[static_cast<size_t>(position)] : -1;
    if (estimate < 0) estimate = LoadEstimate(task->node, player);
    out.tasks.push_back({task, group, position, estimate});
  }
}

// The list a thread works on first: its NUMA node, or in fake mode its CPU
// pair, bit 0 either way.
int OwnListIndex() {
  int cpu = sched_getcpu();
  if (cpu < 0) cpu = omp_get_thread_num();
  if (numaMode.load(std::memory_order_relaxed) == 1) {
    int node = numa_node_of_cpu(cpu);
    return node < 0 ? 0 : (node & 1);
  }
  return (cpu / 2) & 1;
}

// Claims the next index of a list: the cursor's value after an atomic increment.
int32_t ClaimNext(std::atomic<int32_t>& cursor) {
  int32_t current = cursor.load(std::memory_order_relaxed);
  while (!cursor.compare_exchange_weak(current, current + 1, std::memory_order_relaxed)) {
  }
  return current + 1;
}

}  // namespace

bool UseNumaScheduler() {
  const int mode = numaMode.load(std::memory_order_relaxed);
  if (mode == 2) return true;
  return mode == 1 && numa_available() != -1 && numa_max_node() >= 1;
}

void RegisterScratchPool(const GameTree* tree) {
  thread_local ScratchPoolOwner owner;
  (void)owner;
  const int32_t hands = tree && tree->runoutTree ? static_cast<int32_t>(tree->runoutTree->hands.size()) : 0;
  RegisterScratchPool(static_cast<int64_t>(4 * hands));
}

void ReleaseThreadScratchPool() {
  ScratchPool* pool = ownScratchPool;
  if (!pool) return;
  {
    std::lock_guard<std::mutex> guard(scratchPoolsMutex);
    scratchPools.erase(std::remove(scratchPools.begin(), scratchPools.end(), pool), scratchPools.end());
    void* block = pool->freeList;
    while (block) {
      void* next = *static_cast<void**>(block);
      AlignedFree(block);
      block = next;
    }
    pool->freeList = nullptr;
  }
  if (activeScratchPool == pool) activeScratchPool = nullptr;
  ownScratchPool = nullptr;
  delete pool;
}

void RunSubgameTask(TraversalContext* task, SubgameMergeGroup* group, int32_t* microseconds) {
  const auto t0 = std::chrono::steady_clock::now();
  GameTree* tree = task->tree;
  // The thread's scratch pool serves the whole task.
  RegisterScratchPool(tree);
  ActivePoolScope scope;
  const RunoutTree& runouts = *tree->runoutTree;
  TreeNode* root = task->node;
  if (task->river < 0) {
    // A turn subgame.
    const RunoutRecord& record = runouts.records[task->turn];
    RemapTurnSource(task->reach, task->sourceReach, record);
    if (task->sourceOtherReach) RemapTurnSource(task->otherReach, task->sourceOtherReach, record);
    if (root->turnMutexes) {
      std::lock_guard<std::mutex> guard(root->turnMutexes[task->turn]);
      TraverseNode(*task);
    } else {
      TraverseNode(*task);
    }
  } else {
    // A river subgame.
    const RiverRecord& record = runouts.records[task->turn].children[task->river];
    RemapToRunout(record, task->reach, *task->sourceReach);
    if (task->sourceOtherReach) RemapToRunout(record, task->otherReach, *task->sourceOtherReach);
    TraverseNode(*task);
  }
  // The reaches go back now; the results wait for the merge in
  // general-allocator copies, so that every pooled block returns to the pool
  // of the thread that took it (a merge on another thread would move blocks
  // from pool to pool and make the pools grow pass by pass).
  task->reach.Release();
  task->otherReach.Release();
  KeepOutsidePool(task->value);
  KeepOutsidePool(task->bestResponse);
  // The subgames of one root share its estimate; the last write wins.
  if (tree->mode == 1) {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    std::atomic_ref<int32_t>(root->workEstimate[tree->currentPlayer])
        .store(static_cast<int32_t>(micros), std::memory_order_relaxed);
    if (microseconds) *microseconds = static_cast<int32_t>(micros);
  }
  // The merge: at once, or by the group's last finisher in queue order.
  if (!group) {
    std::lock_guard<std::mutex> guard(mergeMutex);
    MergeTaskResults(task);
  } else {
    FinishGroupMember(*group);
  }
  // The scope makes activeScratchPool null.
}

void TraverseSubgames() {
  if (pendingSubgames.empty()) return;
  // The workers take the subgames of a tree they hold.
  if (TreeOnWorkers(pendingSubgames.front()->tree) && traverseSubgamesRemoteHook) {
    traverseSubgamesRemoteHook();
    return;
  }
  // NUMA machines use their own scheduler.
  if (UseNumaScheduler()) {
    TraverseSubgamesNUMA();
    return;
  }
  // Group the subgames by merge target, the largest first.
  GroupedTasks grouped;
  GroupByTargets(pendingSubgames, grouped);
  auto& tasks = grouped.tasks;
  SortByWork(tasks);
  // Run them on the thread team.
  TaskFailure failure;
  const int64_t count = static_cast<int64_t>(tasks.size());
#pragma omp parallel for schedule(dynamic, 1)
  for (int64_t i = 0; i < count; ++i) RunTaskCatching(tasks[i], failure);
  failure.Rethrow();
}

void TraverseSubgamesNUMA() {
  if (pendingSubgames.empty()) return;
  // A turn runout's subgames land on the same list in every pass.
  GroupedTasks grouped;
  GroupByTargets(pendingSubgames, grouped);
  std::vector<QueuedTask> lists[2];
  const bool worker = SolverIsWorker();
  for (size_t k = 0; k < grouped.tasks.size(); ++k) {
    TraversalContext* task = grouped.tasks[k].task;
    const int list = worker ? static_cast<int>(k % 2) : (task->turn & 1);
    lists[list].push_back(grouped.tasks[k]);
  }
  // The largest subgames first.
  SortByWork(lists[0]);
  SortByWork(lists[1]);
  // One claim cursor per list.
  std::atomic<int32_t> cursors[2];
  cursors[0].store(-1);
  cursors[1].store(-1);
  // Each thread drains its own list, then steals from the other.
  TaskFailure failure;
#pragma omp parallel
  {
    const int own = OwnListIndex();
    for (int pass = 0; pass < 2; ++pass) {
      const int list = pass == 0 ? own : 1 - own;
      const int32_t size = static_cast<int32_t>(lists[list].size());
      for (int32_t k = ClaimNext(cursors[list]); k < size; k = ClaimNext(cursors[list])) {
        RunTaskCatching(lists[list][k], failure);
      }
    }
  }
  failure.Rethrow();
}
