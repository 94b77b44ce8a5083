// River block walks. See river_blocks.h for the stream threading; the lock
// order is treeMutex, then one turn runout's mutex.
#include "query/river_blocks.h"

#include <mutex>

#include "base/settings.h"
#include "solver/cfr_traversal.h"
#include "solver/game_tree.h"
#include "solver/solve_driver.h"
#include "storage/storage_interface.h"

namespace {

// The node that begins the turn street above node (the tree root in a turn
// tree, the river root in a river tree).
TreeNode* TurnStart(TreeNode* node) {
  while (node->parent && node->parent->street >= 2) node = node->parent;
  return node;
}

TreeNode* RiverRoot(TreeNode* node) {
  while (node->parent && node->parent->street >= 3) node = node->parent;
  return node;
}

// The lock a river read of this turn runout takes: the runout's own mutex
// when the turn root has them, else treeMutex unless the caller holds it
// already (then nothing).
struct RiverLockRef {
  std::mutex* turn = nullptr;
  TreeMutex* tree = nullptr;
  void lock() const {
    if (turn) turn->lock();
    if (tree) tree->lock();
  }
  void unlock() const {
    if (turn) turn->unlock();
    if (tree) tree->unlock();
  }
};

RiverLockRef RiverLock(TreeNode* node, int32_t turnIndex, bool treeMutexHeld) {
  TreeNode* start = TurnStart(node);
  if (start->turnMutexes && turnIndex >= 0 && turnIndex < kTurnRunoutSlots)
    return {&start->turnMutexes[turnIndex], nullptr};
  return {nullptr, treeMutexHeld ? nullptr : &treeMutex};
}

TraversalContext RiverContext(GameTree* tree, TreeNode* riverRoot, int32_t turnIndex) {
  TraversalContext ctx;
  ctx.tree = tree;
  ctx.node = riverRoot;
  ctx.turn = turnIndex;
  return ctx;
}

// A query reads whichever storage it needs, so both are opened in full
// (corrupt stream data leaves nothing open).
void OpenStorage(GameTree* tree, TreeNode* riverRoot, int32_t turnIndex, int which) {
  OpenRiverBlocks(RiverContext(tree, riverRoot, turnIndex), which, true);
}

void CloseStorage(GameTree* tree, TreeNode* riverRoot, int32_t turnIndex, int which, bool modified) {
  CloseRiverBlocks(RiverContext(tree, riverRoot, turnIndex), which, modified);
}

}  // namespace

void OpenRiverStorages(GameTree* tree, TreeNode* node, int32_t turnIndex, bool treeMutexHeld) {
  if (node->street != 3) return;
  const RiverLockRef lock = RiverLock(node, turnIndex, treeMutexHeld);
  lock.lock();
  try {
    TreeNode* root = RiverRoot(node);
    OpenStorage(tree, root, turnIndex, kPrimaryStorage);
    try {
      OpenStorage(tree, root, turnIndex, kAverageStorage);
    } catch (...) {
      DiscardRiverBlocks(RiverContext(tree, root, turnIndex), kPrimaryStorage);
      throw;
    }
  } catch (...) {
    lock.unlock();
    throw;
  }
}

void CloseRiverStorages(GameTree* tree, TreeNode* node, int32_t turnIndex, bool modified, bool treeMutexHeld) {
  if (node->street != 3) return;
  const RiverLockRef lock = RiverLock(node, turnIndex, treeMutexHeld);
  try {
    TreeNode* root = RiverRoot(node);
    CloseStorage(tree, root, turnIndex, kPrimaryStorage, modified);
    // The average storage's blocks are closed at once as well, so that no
    // work buffer outlives the read; they are written back only when the
    // caller changed them.
    CloseStorage(tree, root, turnIndex, kAverageStorage, modified);
  } catch (...) {
    lock.unlock();
    throw;
  }
  lock.unlock();
}

RiverBlocksOpen::RiverBlocksOpen(GameTree* tree, TreeNode* node, int32_t turnIndex, bool treeMutexHeld)
    : tree(tree), node(node), turnIndex(turnIndex), treeMutexHeld(treeMutexHeld) {
  OpenRiverStorages(tree, node, turnIndex, treeMutexHeld);
}

RiverBlocksOpen::~RiverBlocksOpen() {
  if (!isOpen) return;
  try {
    CloseRiverStorages(tree, node, turnIndex, false, treeMutexHeld);
  } catch (...) {
    // A failed close of an unmodified block loses nothing.
  }
}

void RiverBlocksOpen::Close(bool modified) {
  if (!isOpen) return;
  isOpen = false;
  CloseRiverStorages(tree, node, turnIndex, modified, treeMutexHeld);
}
