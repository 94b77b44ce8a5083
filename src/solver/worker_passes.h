// Work splits among remote workers and a worker's side of one subgame pass.
//
// Work items. In a flop tree a chance node is the first node of street 2 or
// later on a path from the root (a turn-root decision node, or a showdown
// reached by an all-in on the flop); in a pass it queues one turn subgame per
// first-level runout. A work item is a pair (chance node, turn runout index).
// The chance nodes are numbered in pre-order (children in `children` order,
// the walk stopping at a chance node); that number is the record index, the
// position of the chance node's record in a traverse_subgames request.
//
// Every instance, coordinator and workers alike, computes the same split from
// the same tree and the same weights (PlanWorkSplits), so the split is never
// sent. Items are dealt largest first (stable by walk order) to the worker
// with the smallest load, the lowest index among equals; each item raises the
// receiver's load by 1 / its weight.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct GameTree;

struct WorkerTask {
  int16_t recordIndex;
  uint8_t turn;  // turn runout index
};

// One weight per worker; on a coordinator those of its workers, on a worker
// the coordinator's list (init_worker).
extern std::vector<double> workerWeights;
// On a coordinator one name per worker, in list order (its address as
// connected), so that a split planned for other workers in the same number
// and with the same weights is told apart; empty on a worker, which knows
// itself by its index.
extern std::vector<std::string> workerNames;
// Per worker its work items in dealing order.
extern std::vector<std::vector<WorkerTask>> workerTasks;
// Per worker the (river-root node index, turn runout index) pairs of the
// river roots inside its turn subgames.
extern std::vector<std::set<std::pair<int32_t, int32_t>>> assignedRiverRoots;
// The chance node index of each record index, in record order.
extern std::vector<int32_t> recordChanceNodes;
// (subgameRootOf and assignedSubgames live with the solver globals.)

// The planning record of one PlanWorkSplits run: parallel lists, one entry
// per work item in walk order.
struct WorkItems {
  const GameTree* tree = nullptr;
  std::vector<int32_t> work;
  std::vector<int32_t> order;
  std::vector<uint8_t> turn;
  std::vector<int32_t> chanceNode;
  std::vector<int16_t> recordIndex;
  int32_t recordCounter = 0;
};

// workerIndex := index, workerWeights := weights.
void SetWorkerWeights(int32_t index, const std::vector<double>& weights);
// Rebuilds the split tables for gameTree from workerWeights. Throws
// std::runtime_error when the tree has more chance nodes than a task can name.
void PlanWorkSplits();
void PlanWorkSplitsFor(const GameTree* tree);
// The weights the current split was planned with.
const std::vector<double>& PlannedWorkerWeights();
// Whether the current split was planned for this instance's worker index,
// weights and worker names (a later init_worker, or a connect_to_workers to
// other workers, another order or other weights, makes it stale until the
// next tree is built).
bool WorkSplitCurrent();
// The items' positions sorted by work, largest first, equal work in walk order.
std::vector<int32_t> SortedWorkOrder(const std::vector<int32_t>& work);
// The worker of each item (by walk position) for the given weights.
std::vector<int32_t> DealWorkItems(const std::vector<int32_t>& work, const std::vector<double>& weights);
// True when the node is before the turn (the walk goes on into its
// children); false for a chance node, whose items are recorded.
bool CountRunoutWork(WorkItems& items, int32_t node);

// The worker's side of one traverse_subgames pass: the reply payload for the
// request payload; an empty reply without a tree. Throws std::runtime_error
// (a full error line of the running command) before any work when the tree
// is not a flop tree, the split is not this tree's, the request does not
// carry exactly one record per chance node of the split, in record order,
// each with the flop's hand count, or a subgame's storages are not in memory
// (a forgotten street).
//
// coordinatorDelay: the coordinator's averaging delay, carried by the pass
// (-1: not carried). Until the tree's first iteration is complete, a CFR
// pass gives the tree that delay (without one, the delay of the rule); past
// it the tree keeps its own, which the caller has checked against the pass.
std::vector<uint8_t> RunWorkerPass(bool evaluation, int32_t player, const std::vector<uint8_t>& request,
                                   int32_t coordinatorDelay = -1);
std::vector<uint8_t> TraverseWorkerSubgames(const std::vector<uint8_t>& request);
