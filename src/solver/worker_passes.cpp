// Work splits and the worker's side of a subgame pass (see worker_passes.h).
#include "solver/worker_passes.h"

#include <omp.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "codec/binary_stream.h"
#include "codec/blob_compression.h"
#include "base/output.h"
#include "solver/cfr_traversal.h"
#include "solver/chance_nodes.h"
#include "solver/game_tree.h"
#include "solver/hand_vector_ops.h"
#include "solver/solve_driver.h"
#include "storage/solver_globals.h"
#include "solver/solver_reports.h"
#include "solver/solver_settings.h"
#include "solver/subgame_scheduling.h"
#include "storage/node_storage_factory.h"

std::vector<double> workerWeights;
std::vector<std::string> workerNames;
std::vector<std::vector<WorkerTask>> workerTasks;
std::vector<std::set<std::pair<int32_t, int32_t>>> assignedRiverRoots;
std::vector<int32_t> recordChanceNodes;

namespace {

// Worker clocks: set at the first pass ever and at the first pass of every solve.
bool workerClocksStarted = false;
std::chrono::steady_clock::time_point workerPassStart;
double workerCpuStart = 0.0;
int64_t workerTraversalTime = 0;  // nanoseconds inside TraverseSubgames

// The index, weights and worker names the current split was planned with; a
// later init_worker or connect_to_workers makes the split stale until the
// next tree is built.
int32_t plannedWorkerIndex = -1;
std::vector<double> plannedWeights;
std::vector<std::string> plannedNames;

double UserCpuSeconds() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0.0;
  return static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
}

void StartWorkerClocks() {
  workerPassStart = std::chrono::steady_clock::now();
  workerCpuStart = UserCpuSeconds();
}

// Every decision node of the subtree below a chance node maps to it.
void MapDecisionNodes(const GameTree* tree, int32_t node, int32_t root) {
  const TreeNode& current = tree->nodes[node];
  if (current.type == 0) subgameRootOf[node] = root;
  for (int32_t child : current.children) MapDecisionNodes(tree, child, root);
}

void VisitForRunoutWork(WorkItems& items, int32_t node) {
  if (!CountRunoutWork(items, node)) return;
  for (int32_t child : items.tree->nodes[node].children) VisitForRunoutWork(items, child);
}

bool IsRiverRoot(const GameTree* tree, int32_t node) {
  const TreeNode& current = tree->nodes[node];
  return current.type == 0 && current.street == 3 &&
         (current.parentIndex < 0 || tree->nodes[current.parentIndex].street < 3);
}

void AddRiverRoot(const GameTree* tree, int32_t node) {
  const int32_t runouts = static_cast<int32_t>(tree->runoutTree->records.size());
  for (int32_t i = 0; i < runouts; ++i) {
    for (size_t w = 0; w < assignedRiverRoots.size(); ++w) {
      if (IsAssignedToWorker(static_cast<int32_t>(w), node, i)) assignedRiverRoots[w].insert({node, i});
    }
  }
}

void AssignRiverRoots(const GameTree* tree, int32_t node) {
  if (IsRiverRoot(tree, node)) AddRiverRoot(tree, node);
  for (int32_t child : tree->nodes[node].children) AssignRiverRoots(tree, child);
}

[[noreturn]] void MalformedRequest() { ThrowCommandError("malformed request"); }

// The split tables describe this tree: every record names a chance node of
// it (the first node of street 2 or later on its path, as CountRunoutWork
// finds them) and every task a record and a turn runout of it. Holds after
// every build; checked so that no request reaches a node through a table
// of another tree.
bool SplitFitsTree(const GameTree* tree) {
  const int32_t nodes = static_cast<int32_t>(tree->nodes.size());
  for (int32_t node : recordChanceNodes) {
    if (node < 0 || node >= nodes) return false;
    const TreeNode& current = tree->nodes[node];
    if (current.street < 2 || (current.parentIndex >= 0 && tree->nodes[current.parentIndex].street >= 2))
      return false;
  }
  const size_t turns = tree->runoutTree->records.size();
  for (const WorkerTask& task : workerTasks[workerIndex]) {
    if (task.recordIndex < 0 || static_cast<size_t>(task.recordIndex) >= recordChanceNodes.size() ||
        task.turn >= turns)
      return false;
  }
  return true;
}

// Every subgame this worker walks has its storages in memory: after a
// forget of the turn or river street they are gone until rebuilt.
void RequireTaskStorages(const GameTree* tree) {
  std::vector<char> checked(recordChanceNodes.size(), 0);
  for (const WorkerTask& task : workerTasks[workerIndex]) {
    char& seen = checked[static_cast<size_t>(task.recordIndex)];
    if (seen) continue;
    seen = 1;
    if (!SubtreeStoragesReady(tree, recordChanceNodes[static_cast<size_t>(task.recordIndex)]))
      ThrowCommandError("subgame storages not in memory (street forgotten)");
  }
}

// Holds the queue of one worker pass and the arrays it points to; releases
// everything however the pass ends.
struct WorkerPassState {
  std::vector<PooledArray> reaches, values, bestResponses;
  ~WorkerPassState() {
    for (TraversalContext* context : pendingSubgames) {
      context->sourceReach = context->targetValue = context->sourceOtherReach = context->targetBestResponse =
          nullptr;
      context->ownsSharedArrays = false;
      DestroyTraversalContext(*context);
      delete context;
    }
    pendingSubgames.clear();
  }
};

void WriteBlock(MemoryWriter& writer, const PooledArray& array) {
  const int32_t count = array.data ? array.count : -array.count;
  WriteValue(writer, count);
  if (array.data && array.count > 0) writer.Write(array.data, static_cast<size_t>(array.count) * 4);
}

}  // namespace

void SetWorkerWeights(int32_t index, const std::vector<double>& weights) {
  workerIndex = index;
  workerWeights = weights;
}

const std::vector<double>& PlannedWorkerWeights() { return plannedWeights; }

bool WorkSplitCurrent() {
  return workerIndex == plannedWorkerIndex && workerWeights == plannedWeights && workerNames == plannedNames;
}

bool CountRunoutWork(WorkItems& items, int32_t node) {
  const GameTree* tree = items.tree;
  const TreeNode& current = tree->nodes[node];
  // Work above the turn is not split.
  if (current.street < 2) return true;
  const int32_t terminals = CountTerminalNodes(tree, node);
  // One work item per turn record, weighted by its river cards.
  if (items.recordCounter > 32767) throw std::runtime_error("ERROR: too many subgames to split among workers\n");
  const auto& records = tree->runoutTree->records;
  for (size_t i = 0; i < records.size(); ++i) {
    items.work.push_back(terminals * static_cast<int32_t>(records[i].children.size()));
    items.order.push_back(static_cast<int32_t>(items.order.size()));
    items.turn.push_back(static_cast<uint8_t>(i));
    items.chanceNode.push_back(node);
    items.recordIndex.push_back(static_cast<int16_t>(items.recordCounter));
  }
  // Every decision node maps to its subgame root.
  if (current.type == 0) {
    subgameRootOf[node] = node;
    for (int32_t child : current.children) MapDecisionNodes(tree, child, node);
  }
  recordChanceNodes.push_back(node);
  items.recordCounter += 1;
  return false;
}

std::vector<int32_t> SortedWorkOrder(const std::vector<int32_t>& work) {
  std::vector<int32_t> order(work.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = static_cast<int32_t>(k);
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return work[a] > work[b]; });
  return order;
}

std::vector<int32_t> DealWorkItems(const std::vector<int32_t>& work, const std::vector<double>& weights) {
  std::vector<int32_t> owners(work.size(), -1);
  if (weights.empty()) return owners;
  std::vector<double> load(weights.size(), 0.0);
  for (int32_t k : SortedWorkOrder(work)) {
    size_t best = 0;
    for (size_t i = 1; i < weights.size(); ++i)
      if (load[i] < load[best]) best = i;
    owners[k] = static_cast<int32_t>(best);
    load[best] += 1.0 / weights[best];
  }
  return owners;
}

void PlanWorkSplits() { PlanWorkSplitsFor(gameTree); }

void PlanWorkSplitsFor(const GameTree* tree) {
  // Clear the previous plan.
  const size_t w = workerWeights.size();
  workerTasks.assign(w, {});
  assignedSubgames.assign(w, {});
  subgameRootOf.clear();
  assignedRiverRoots.assign(w, {});
  recordChanceNodes.clear();
  plannedWorkerIndex = workerIndex;
  plannedWeights = workerWeights;
  plannedNames = workerNames;
  if (!tree || tree->nodes.empty() || w == 0) return;
  // Collect the work items.
  WorkItems items;
  items.tree = tree;
  if (CountRunoutWork(items, 0)) {
    for (int32_t child : tree->nodes[0].children) VisitForRunoutWork(items, child);
  }
  // Deal the items to the workers by weight, largest first.
  const std::vector<int32_t> owners = DealWorkItems(items.work, workerWeights);
  for (int32_t k : SortedWorkOrder(items.work)) {
    const size_t owner = static_cast<size_t>(owners[k]);
    workerTasks[owner].push_back({items.recordIndex[k], items.turn[k]});
    assignedSubgames[owner].insert({items.chanceNode[k], static_cast<int32_t>(items.turn[k])});
  }
  // River roots.
  if (IsRiverRoot(tree, 0)) AddRiverRoot(tree, 0);
  for (int32_t child : tree->nodes[0].children) AssignRiverRoots(tree, child);
}

std::vector<uint8_t> RunWorkerPass(bool evaluation, int32_t player, const std::vector<uint8_t>& request,
                                   int32_t coordinatorDelay) {
  GameTree* tree = gameTree;
  if (!tree) return {};
  if (workerIndex < 0 || static_cast<size_t>(workerIndex) >= workerTasks.size()) MalformedRequest();
  // The worker clocks start with the first pass.
  if (!workerClocksStarted) {
    workerClocksStarted = true;
    StartWorkerClocks();
  }
  const int threads = GetThreadCount();
  omp_set_num_threads(threads > 0 ? threads : 1);
  if (!evaluation) {
    // Timers of the first pass of a solve.
    if (tree->iteration == 0 && player == 1) {
      StartWorkerClocks();
      workerTraversalTime = 0;
    }
    // The delay of a solve from iteration 0 is the coordinator's, which it
    // chose when its go ran: neither the rule applied here (a setting typed
    // after that go may reach this worker before the first pass) nor a delay
    // an earlier solve left.
    if (tree->iteration == 0) {
      if (coordinatorDelay >= 0)
        tree->averagingDelay = coordinatorDelay;
      else
        ChooseAveragingDelay(tree, false);
    }
    SetRiverAveragingFlag(tree);
  }
  std::vector<uint8_t> reply;
  {
    std::lock_guard<TreeMutex> guard(treeMutex);
    if (!tree->storageAllocated && !AllocateTreeStorages(tree)) ThrowCommandError("out of memory");
    tree->mode = evaluation ? 0 : 1;
    tree->queryFocus = nullptr;
    tree->currentPlayer = player;
    RegisterScratchPool(tree);
    tree->phase = 1;
    // Walk the subgames (the queue goes with the pass state).
    reply = TraverseWorkerSubgames(request);
    // After the last pass of an iteration the iteration count moves on.
    if (!evaluation && player == 0) {
      tree->flags &= ~NEW_TREE;
      tree->iteration += 1;
      iterationCounter = tree->iteration;
    }
  }
  // After an evaluation the results are recorded.
  if (evaluation && player == 0) {
    cpuSeconds.store(UserCpuSeconds() - workerCpuStart, std::memory_order_relaxed);
    IterationRecord record;
    record.iteration = iterationCounter;
    {
      std::lock_guard<std::mutex> guard(historyMutex);
      iterationHistory.push_back(record);
    }
    const int64_t traversalMs = workerTraversalTime / 1000000;
    const int64_t sinceStart = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - workerPassStart)
                                   .count();
    PrintProgressReport(sinceStart > 0 ? static_cast<double>(traversalMs) / static_cast<double>(sinceStart) : 0.0);
  }
  return reply;
}

std::vector<uint8_t> TraverseWorkerSubgames(const std::vector<uint8_t>& request) {
  GameTree* tree = gameTree;
  if (!tree || workerIndex < 0 || static_cast<size_t>(workerIndex) >= workerTasks.size()) MalformedRequest();
  // Workers walk the turn subgames of a flop tree; a tree dealt from a
  // later street has none to share.
  if (RootStreet(tree) != 1) ThrowCommandError("not a flop tree");
  if (!WorkSplitCurrent() || !SplitFitsTree(tree))
    ThrowCommandError("work split out of date (build the tree again)");
  const bool evaluation = tree->mode == 0;
  const int32_t hands = static_cast<int32_t>(tree->runoutTree->hands.size());
  WorkerPassState state;
  // Every record must be the chance node this worker expects at its
  // position, with the root's hand count; nothing else is used.
  std::vector<uint8_t> content;
  try {
    content = DecompressBlob(request);
  } catch (const BlobError&) {
    MalformedRequest();
  }
  MemoryReader reader(content);
  std::vector<int32_t> ids;
  for (;;) {
    if (reader.Remaining() < 4) MalformedRequest();
    const int32_t id = ReadValue<int32_t>(reader);
    if (id == -1) break;
    const size_t r = ids.size();
    if (r >= recordChanceNodes.size() || id != recordChanceNodes[r]) MalformedRequest();
    if (reader.Remaining() < 2) MalformedRequest();
    const int32_t count = ReadValue<int16_t>(reader);
    if (std::abs(count) != hands) MalformedRequest();
    ids.push_back(id);
    state.reaches.emplace_back();
    PooledArray& reach = state.reaches.back();
    if (count >= 0) {
      if (reader.Remaining() < static_cast<size_t>(count) * 2) MalformedRequest();
      std::vector<uint16_t> quantized(static_cast<size_t>(count));
      reader.Read(quantized.data(), quantized.size() * 2);
      ResizePresent(reach, count, false);
      for (int32_t h = 0; h < count; ++h) reach.data[h] = static_cast<float>(quantized[h]) / 65535.0f;
    } else {
      reach.count = hands;
    }
  }
  // One record per chance node of the split, none left out.
  if (reader.Remaining() != 0 || ids.size() != recordChanceNodes.size()) MalformedRequest();
  // Everything the walk reads is in memory.
  RequireTaskStorages(tree);
  const size_t records = ids.size();
  state.values.resize(records);
  state.bestResponses.resize(records);
  for (size_t r = 0; r < records; ++r) {
    ZeroArray(state.values[r], hands);
    if (evaluation) ZeroArray(state.bestResponses[r], hands);
  }
  pendingSubgames.clear();
  for (const WorkerTask& task : workerTasks[workerIndex]) {
    const size_t r = static_cast<size_t>(task.recordIndex);
    auto* context = new TraversalContext;
    context->tree = tree;
    context->node = &tree->nodes[ids[r]];
    context->turn = task.turn;
    context->river = -1;
    context->sourceReach = &state.reaches[r];
    context->targetValue = &state.values[r];
    context->targetBestResponse = evaluation ? &state.bestResponses[r] : nullptr;
    pendingSubgames.push_back(context);
  }
  // Walk the subgames.
  const auto t0 = std::chrono::steady_clock::now();
  TraverseSubgames();
  workerTraversalTime +=
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
  // Write the reply.
  MemoryWriter writer;
  for (size_t r = 0; r < records; ++r) {
    WriteBlock(writer, state.values[r]);
    if (evaluation) WriteBlock(writer, state.bestResponses[r]);
  }
  return CompressBlob(writer.TakeBuffer());
}
