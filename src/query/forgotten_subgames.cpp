// Query-side entry of on-demand re-solves (see forgotten_subgames.h).
#include "query/forgotten_subgames.h"

#include "query/river_blocks.h"
#include "solver/cfr_traversal.h"
#include "solver/forgotten_streets.h"
#include "solver/game_tree.h"
#include "storage/storage_stream.h"

namespace {

// Both storages of every river node below the river root, forced: a re-solve
// reads and writes both, so every block is opened and written back.
void SwitchBothStorages(bool open, GameTree* tree, TreeNode* riverRoot, int32_t turn) {
  TraversalContext ctx;
  ctx.tree = tree;
  ctx.node = riverRoot;
  ctx.turn = turn;
  for (int which : {kPrimaryStorage, kAverageStorage}) {
    StorageStreamInterface* streams[2] = {nullptr, nullptr};
    if (open) {
      int64_t sizes[2] = {0, 0};
      SumRiverStorageSizes(ctx, which, sizes);
      SwitchRiverStorages(true, ctx, streams, which, sizes, true);
      for (StorageStreamInterface* stream : streams)
        if (stream) stream->EndRead();
    } else {
      SwitchRiverStorages(false, ctx, streams, which, nullptr, true);
      for (StorageStreamInterface* stream : streams)
        if (stream) stream->EndWrite();
    }
  }
}

}  // namespace

void InstallRiverBlockSwitchHook() { riverBlockSwitchHook = SwitchBothStorages; }

void EnsureQuerySubgame(GameTree* tree, TreeNode* node, int32_t turn, int32_t river) {
  InstallRiverBlockSwitchHook();
  EnsureSubgameSolved(tree, node, turn, river, false);
}
