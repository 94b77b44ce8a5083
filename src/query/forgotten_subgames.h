// The query side of re-solving forgotten subgames: the entry the queries call
// before they read a node, and the river block walks that a river re-solve
// opens and closes its blocks with.
#pragma once

#include <cstdint>

struct GameTree;
struct TreeNode;

// Makes sure the block walks are connected to the re-solver, then solves the
// forgotten subgame that holds the node for these runout indexes when it is
// not solved yet (EnsureSubgameSolved, not forced). Call without treeMutex.
void EnsureQuerySubgame(GameTree* tree, TreeNode* node, int32_t turn, int32_t river);
// Connects the river block walks to the re-solver (idempotent).
void InstallRiverBlockSwitchHook();
