// Phase 1 of a traversal pass: runs every subgame that the chance nodes
// queued in pendingSubgames and adds each one's results into the target
// arrays of the chance node that queued it. Back ends, in the order tried:
// remote workers, the NUMA scheduler (two task lists with work stealing),
// the OpenMP loop (longest measured first, dynamic schedule, chunk 1).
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

void TraverseSubgames();
void TraverseSubgamesNUMA();
void RunSubgameTask(TraversalContext* task);

// Makes sure the calling thread owns a pool sized for the tree
// (4 x the root hand count of its runout tree).
void RegisterScratchPool(const GameTree* tree);
// Frees the calling thread's pool (its blocks) and takes it out of the
// registry; runs by itself when the thread ends.
void ReleaseThreadScratchPool();
// True when the NUMA scheduler is chosen by the current setting.
bool UseNumaScheduler();
