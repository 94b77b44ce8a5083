// River block walks (stream threading in the header).
#include "solver/river_block_walks.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "codec/binary_stream.h"
#include "game/runout_tree.h"
#include "base/settings.h"
#include "solver/cfr_traversal.h"
#include "solver/game_tree.h"
#include "solver/solve_driver.h"
#include "storage/compressed_river_storage.h"
#include "storage/storage_interface.h"
#include "storage/storage_stream.h"

namespace {

bool IsRiverDecision(const TreeNode& node) { return node.type == 0 && node.street == 3; }

StorageInterface* Chosen(const TreeNode& node, int which) {
  return which == kPrimaryStorage ? node.primaryStorage : node.secondStorage;
}

// The child context carries over only the tree, the node, the turn and the river, so its arrays
// start empty.
TraversalContext ChildAt(const TraversalContext& ctx, int32_t child) {
  TraversalContext next;
  next.tree = ctx.tree;
  next.node = &ctx.tree->nodes[child];
  next.turn = ctx.turn;
  next.river = ctx.river;
  return next;
}

// A total of 3,000,000,000 values reserves INT32_MAX.
int32_t Reservation(int64_t size) { return size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size); }

// A player with no river node keeps a null stream and is skipped.
void EndReads(StorageStreamInterface* streams[2]) {
  for (int p = 0; p < 2; ++p)
    if (streams[p]) streams[p]->EndRead();
}

void EndWrites(StorageStreamInterface* streams[2]) {
  for (int p = 0; p < 2; ++p)
    if (streams[p]) streams[p]->EndWrite();
}

}  // namespace

// On an error, every block of the chosen storage below ctx.node is closed without write-back
// before the error is rethrown.
void OpenRiverBlocks(const TraversalContext& ctx, int which, bool force) {
  int64_t sizes[2] = {0, 0};
  SumRiverStorageSizes(ctx, which, sizes);
  StorageStreamInterface* streams[2] = {nullptr, nullptr};
  try {
    SwitchRiverStorages(true, ctx, streams, which, sizes, force);
  } catch (...) {
    EndReads(streams);
    DiscardRiverBlocks(ctx, which);
    throw;
  }
  EndReads(streams);
}

void CloseRiverBlocks(const TraversalContext& ctx, int which, bool force) {
  StorageStreamInterface* streams[2] = {nullptr, nullptr};
  SwitchRiverStorages(false, ctx, streams, which, nullptr, force);
  EndWrites(streams);
}

// Mode 0 means averaging is off. In delayed mode 1 with a delay of 60, averaging becomes active at
// iteration 61. Any other nonzero mode is always active.
bool AveragingActive(const GameTree* tree) {
  if (tree->averagingMode == 0) return false;
  return tree->averagingMode != 1 || tree->iteration > tree->averagingDelay;
}

bool PassUsesRiverAverages(const GameTree* tree) {
  return AveragingActive(tree) && riverStrategyEnabled.load(std::memory_order_relaxed) &&
         (tree->mode != 1 || tree->averageThisIteration);
}

bool TreeHasStreamStorages(const GameTree* tree) {
  for (int32_t mode : tree->riverStorageKinds)
    if (mode == 1 || mode == 2) return true;
  return false;
}

// The walk stops at any node whose type is not 0, so nothing below such a node is counted. Nodes
// whose player is outside 0 and 1 add nothing.
void SumRiverStorageSizes(const TraversalContext& ctx, int which, int64_t sizes[2]) {
  TreeNode& node = *ctx.node;
  if (node.type != 0) return;
  if (IsRiverDecision(node)) {
    StorageInterface* storage = Chosen(node, which);
    if (storage && node.player >= 0 && node.player < 2) sizes[node.player] += storage->GetValueCount(ctx.turn);
  }
  for (int32_t child : node.children) SumRiverStorageSizes(ChildAt(ctx, child), which, sizes);
}

void SwitchRiverStorages(bool open, const TraversalContext& ctx, StorageStreamInterface* streams[2], int which,
                         const int64_t sizes[2], bool force) {
  TreeNode& node = *ctx.node;
  GameTree* tree = ctx.tree;
  if (node.type != 0) return;
  StorageInterface* storage = Chosen(node, which);
  // Only a river decision node of player 0 or 1 with the chosen storage takes part. The walk still
  // descends through every type-0 node.
  if (IsRiverDecision(node) && storage && node.player >= 0 && node.player < 2) {
    const int p = node.player;
    const bool opponent = p != tree->currentPlayer;
    if (open) {
      bool wanted = true;
      if (which == kAverageStorage && !force)
        wanted = AveragingActive(tree) && (tree->mode == 0 || tree->mode == 2 || opponent);
      // OpenBlock receives this player's current stream and returns the stream for the next node
      // of the same player. This threading ties the block order to the walk order.
      if (wanted) streams[p] = storage->OpenBlock(streams[p], ctx.turn, Reservation(sizes[p]));
    } else {
      // For example, a CFR pass of player 0 writes back player 0's primary blocks and player 1's
      // average blocks; every other block closes unchanged.
      bool rewrite = force;
      if (!force) {
        if (which == kPrimaryStorage)
          rewrite = tree->mode == 1 && !opponent;
        else
          rewrite = tree->mode == 1 && AveragingActive(tree) && opponent;
      }
      streams[p] = storage->CloseBlock(streams[p], ctx.turn, rewrite);
    }
  }
  // The recursion order matches the one in SumRiverStorageSizes and the opening walk, so each node
  // meets its own place in the stream.
  for (int32_t child : node.children) SwitchRiverStorages(open, ChildAt(ctx, child), streams, which, sizes, force);
}

void DiscardRiverBlocks(const TraversalContext& ctx, int which) {
  TreeNode& node = *ctx.node;
  if (node.type != 0) return;
  StorageInterface* storage = Chosen(node, which);
  // Unlike SwitchRiverStorages, this does not check the player. Each block is closed with a null
  // stream and is not rewritten.
  if (IsRiverDecision(node) && storage) storage->CloseBlock(nullptr, ctx.turn, false);
  for (int32_t child : node.children) DiscardRiverBlocks(ChildAt(ctx, child), which);
}

RiverPassBlocks::RiverPassBlocks(const TraversalContext& ctx)
    : tree(ctx.tree), node(ctx.node), turn(ctx.turn), withAverage(false), active(TreeHasStreamStorages(ctx.tree)) {
  // Without stream storages, isOpen stays false, so Close and the destructor do nothing.
  if (!active) return;
  // The choice is fixed here, so Close and the destructor treat the same storages that were
  // opened.
  withAverage = PassUsesRiverAverages(tree);
  TraversalContext at;
  at.tree = tree;
  at.node = node;
  at.turn = turn;
  OpenRiverBlocks(at, kPrimaryStorage, false);
  // If opening the primary storage throws, OpenRiverBlocks has already discarded it and isOpen is
  // still false.
  isOpen = true;
  if (withAverage) {
    try {
      OpenRiverBlocks(at, kAverageStorage, false);
    } catch (...) {
      // The failed average open was already discarded inside OpenRiverBlocks. Clearing isOpen
      // stops the destructor from discarding the primary blocks a second time.
      DiscardRiverBlocks(at, kPrimaryStorage);
      isOpen = false;
      throw;
    }
  }
}

void RiverPassBlocks::Close() {
  if (!isOpen) return;
  TraversalContext at;
  at.tree = tree;
  at.node = node;
  at.turn = turn;
  // An error here leaves isOpen set: the destructor discards what is left.
  CloseRiverBlocks(at, kPrimaryStorage, false);
  if (withAverage) CloseRiverBlocks(at, kAverageStorage, false);
  isOpen = false;
}

RiverPassBlocks::~RiverPassBlocks() {
  if (!isOpen) return;
  TraversalContext at;
  at.tree = tree;
  at.node = node;
  at.turn = turn;
  DiscardRiverBlocks(at, kPrimaryStorage);
  if (withAverage) DiscardRiverBlocks(at, kAverageStorage);
}

namespace {

// The compressed storages at or below ctx.node whose block ctx.turn has no
// stream yet. Opening such a block creates its stream; a walk that must
// leave the storages as they were drops those streams again.
void CollectStreamlessBlocks(const TraversalContext& ctx, int which, std::vector<CompressedRiverStorage*>& out) {
  TreeNode& node = *ctx.node;
  if (node.type != 0) return;
  if (IsRiverDecision(node)) {
    auto* storage = dynamic_cast<CompressedRiverStorage*>(Chosen(node, which));
    // streams is indexed by turn, and a null entry means the block has no stream yet.
    if (storage && !storage->streams[static_cast<size_t>(ctx.turn)]) out.push_back(storage);
  }
  for (int32_t child : node.children) CollectStreamlessBlocks(ChildAt(ctx, child), which, out);
}

}  // namespace

void CheckRiverStreams(GameTree* tree) {
  if (!tree || !TreeHasStreamStorages(tree) || !tree->runoutTree) return;
  // There is one turn runout per record of the runout tree.
  const int32_t turns = static_cast<int32_t>(tree->runoutTree->records.size());
  for (TreeNode& node : tree->nodes) {
    // River roots: the river decision nodes whose parent is not on the river.
    if (!IsRiverDecision(node)) continue;
    // A node with no parent (a negative index) counts as a river root.
    if (node.parentIndex >= 0 && tree->nodes[node.parentIndex].street >= 3) continue;
    for (int32_t t = 0; t < turns; ++t) {
      TraversalContext ctx;
      ctx.tree = tree;
      ctx.node = &node;
      ctx.turn = t;
      for (int which : {kPrimaryStorage, kAverageStorage}) {
        int64_t sizes[2] = {0, 0};
        SumRiverStorageSizes(ctx, which, sizes);
        std::vector<CompressedRiverStorage*> streamless;
        // The streamless blocks are collected before opening, because opening creates their
        // streams.
        CollectStreamlessBlocks(ctx, which, streamless);
        StorageStreamInterface* streams[2] = {nullptr, nullptr};
        bool failed = false;
        try {
          // Force opens every block of both players, whatever the averaging state.
          SwitchRiverStorages(true, ctx, streams, which, sizes, true);
        } catch (const IOException&) {
          failed = true;
        } catch (const std::runtime_error&) {
          failed = true;
        }
        EndReads(streams);
        // The blocks are closed without write-back, so the stored data stays unchanged.
        DiscardRiverBlocks(ctx, which);
        for (CompressedRiverStorage* storage : streamless) storage->streams[static_cast<size_t>(t)].reset();
        // The first storage that fails to decode ends the check for the whole tree.
        if (failed) throw std::runtime_error("ERROR: incompatible data");
      }
    }
  }
}
