// Opening and closing the river blocks of one turn runout.
//
// A storage that keeps its river blocks encoded must have a block opened
// (decoded into a work buffer) before it is read and closed (optionally
// re-encoded) afterwards. The walks below visit the river decision nodes of
// one river subgame in pre-order, children in order, and thread one stream
// per player through them: every river node of player p decodes from (or
// encodes into) the stream the previous node of player p returned, so the
// blocks of one player sit in one stream in walk order. Opening and closing
// therefore always walk the same nodes in the same order.
//
// The solver opens the blocks of a turn runout around the work on it (the
// turn chance step and the batched river step), the queries around a read
// or an edit (query/river_blocks.h).
#pragma once

#include <cstdint>

class StorageStreamInterface;
struct GameTree;
struct TraversalContext;
struct TreeNode;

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
// Opening: sizes (from SumRiverStorageSizes) reserve the streams (a total
// above the 32-bit range reserves the largest 32-bit count); without force
// the average storage is opened only when averaging is active and the pass
// may read it. Closing: with force every block is written back; without
// force the primary storage is written back at the traversing player's
// nodes of a CFR pass and the average storage at the opponent's while
// averaging is active.
void SwitchRiverStorages(bool open, const TraversalContext& ctx, StorageStreamInterface* streams[2], int which,
                         const int64_t sizes[2], bool force);

// SwitchRiverStorages with the streams handled: opening sums the sizes and
// ends the reads; on an error the reads are ended, the blocks opened so far
// closed again without writing back, and the error passed on. Closing ends
// the writes.
void OpenRiverBlocks(const TraversalContext& ctx, int which, bool force);
void CloseRiverBlocks(const TraversalContext& ctx, int which, bool force);

// Whether any river storage of the tree keeps its blocks in streams (the
// walks have nothing to do otherwise).
bool TreeHasStreamStorages(const GameTree* tree);

// Whether a pass step works on the average storages of river nodes:
// averaging active, riverStrategyEnabled on and, in a CFR pass, sums
// accumulated in this iteration (averageThisIteration).
bool PassUsesRiverAverages(const GameTree* tree);

// The blocks of turn runout ctx.turn below the river-street node ctx.node
// for one step of a pass: the constructor opens the primary storages and,
// when PassUsesRiverAverages, the average storages (each followed by EndRead
// on the returned streams); Close closes them as the pass requires
// (followed by EndWrite). When an error leaves the step early, the
// destructor closes whatever is still open without writing it back.
class RiverPassBlocks {
 public:
  explicit RiverPassBlocks(const TraversalContext& ctx);
  ~RiverPassBlocks();
  RiverPassBlocks(const RiverPassBlocks&) = delete;
  RiverPassBlocks& operator=(const RiverPassBlocks&) = delete;
  void Close();

 private:
  GameTree* tree;
  TreeNode* node;
  int32_t turn;
  bool withAverage;
  bool active;
  bool isOpen = false;
};

// Closes block `turn` of the chosen storage of every river decision node at
// or below ctx.node without writing it back (one close per node).
void DiscardRiverBlocks(const TraversalContext& ctx, int which);

// Decodes every river block of every river subgame of the tree once (both
// storages, every turn runout) and closes it again unchanged (a block that
// had no stream is left without one), so that a
// loaded tree whose stream data is corrupt fails at loading with
// std::runtime_error "ERROR: incompatible data" instead of failing in a
// later solve or query. Nothing for a tree without stream storages. Runs
// while no solve runs.
void CheckRiverStreams(GameTree* tree);
