// Opening and closing the river blocks of one turn runout around a read or an
// edit of river storages.
//
// A storage that keeps its river blocks encoded must have a block opened
// (decoded into a work buffer) before it is read and closed (optionally
// re-encoded) afterwards. The walks below visit the river decision nodes of
// one river subgame in pre-order, children in order, and thread one stream
// per player through them: every river node of player p decodes from (or
// encodes into) the stream the previous node of player p returned, so the
// blocks of one player sit in one stream in walk order. Opening and closing
// therefore always walk the same nodes in the same order.
#pragma once

#include <cstdint>

class StorageStreamInterface;
struct GameTree;
struct TreeNode;
struct TraversalContext;

// The storage a walk works on.
constexpr int kPrimaryStorage = 0;
constexpr int kAverageStorage = 1;

// True while strategy sums are being accumulated: averaging is on and, in
// delayed mode (1), the tree's iteration is past the averaging delay.
bool AveragingActive(const GameTree* tree);

// Adds, per acting player, the value count of block ctx.turn of the chosen
// storage of every river decision node at or below ctx.node.
void SumRiverStorageSizes(const TraversalContext& ctx, int which, int64_t sizes[2]);

// Opens (open) or closes the block ctx.turn of the chosen storage of every
// river decision node at or below ctx.node, threading streams[player].
// Opening: sizes (from SumRiverStorageSizes) reserve the streams; without
// force the average storage is opened only when averaging is active and the
// pass may read it. Closing: with force every block is written back;
// without force the primary storage is written back at the traversing
// player's nodes of a CFR pass and the average storage at the opponent's
// while averaging is active.
void SwitchRiverStorages(bool open, const TraversalContext& ctx, StorageStreamInterface* streams[2], int which,
                         const int64_t sizes[2], bool force);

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
