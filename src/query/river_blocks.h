// Opening and closing the river blocks of one turn runout around a query's
// read or edit of river storages, under the turn runout's lock. The walks
// themselves (stream threading, walk order) are the solver's
// (solver/river_block_walks.h).
#pragma once

#include <cstdint>

#include "solver/river_block_walks.h"

struct GameTree;
struct TreeNode;

// For a river node: locks the turn runout's mutex of the node that begins
// the turn street (treeMutex in a river tree, unless treeMutexHeld says the
// caller holds it already) and opens both storages of every river decision
// node of the node's river subgame for that turn runout. Nothing for a node
// of another street.
void OpenRiverStorages(GameTree* tree, TreeNode* node, int32_t turnIndex, bool treeMutexHeld);
// The counterpart: closes the blocks (written back when modified) and
// releases the lock OpenRiverStorages took.
void CloseRiverStorages(GameTree* tree, TreeNode* node, int32_t turnIndex, bool modified, bool treeMutexHeld);

// Opens the river blocks in its constructor and closes them (not modified)
// in its destructor, so an error between the two cannot leave a block open
// or a mutex locked.
class RiverBlocksOpen {
 public:
  RiverBlocksOpen(GameTree* tree, TreeNode* node, int32_t turnIndex, bool treeMutexHeld);
  ~RiverBlocksOpen();
  RiverBlocksOpen(const RiverBlocksOpen&) = delete;
  RiverBlocksOpen& operator=(const RiverBlocksOpen&) = delete;
  // Closes now with the given write-back flag (the destructor then does nothing).
  void Close(bool modified);

 private:
  GameTree* tree;
  TreeNode* node;
  int32_t turnIndex;
  bool treeMutexHeld;
  bool isOpen = true;
};
