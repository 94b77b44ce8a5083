// Phase 1 of a traversal pass: runs every subgame that the chance nodes
// queued in pendingSubgames and adds each one's results into the target
// arrays of the chance node that queued it. The additions into one target
// happen in queue order whatever order the subgames finish in, so a pass
// gives the same floats on any thread count: a subgame keeps its results
// until every subgame of its target has finished, and the thread that
// finishes the last one adds them all, first queued first. Back ends, in the
// order tried:
// remote workers, the NUMA scheduler (two task lists with work stealing),
// the OpenMP loop (longest measured first, dynamic schedule, chunk 1). The
// measure is each subgame's own time in the last CFR pass of the player
// (by queue position), else its root's.
//
// Also the per-thread scratch pools of subgame tasks: each thread owns its
// pool through a thread-local owner that frees the pool's blocks and takes it
// out of the registry when the thread ends, so the OpenMP teams that come and
// go with each solver thread leave nothing behind.
#pragma once

#include <cstdint>
#include <mutex>

struct GameTree;
struct TraversalContext;

// Every addition of a subgame's results into a chance node's targets happens under it.
extern std::mutex mergeMutex;

// The queued subgames that share one pair of target arrays, in queue order,
// and how many of them have not finished yet.
struct SubgameMergeGroup;

void TraverseSubgames();
void TraverseSubgamesNUMA();
// Runs one subgame. With a group, its results wait in the task until the
// group's last subgame has finished; without, they are added at once. With
// microseconds, the time of the walk (without the merge) goes there.
void RunSubgameTask(TraversalContext* task, SubgameMergeGroup* group = nullptr, int32_t* microseconds = nullptr);

// Makes sure the calling thread owns a pool sized for the tree
// (4 x the root hand count of its runout tree).
void RegisterScratchPool(const GameTree* tree);
// Frees the calling thread's pool (its blocks) and takes it out of the
// registry; runs by itself when the thread ends.
void ReleaseThreadScratchPool();
// True when the NUMA scheduler is chosen by the current setting.
bool UseNumaScheduler();
