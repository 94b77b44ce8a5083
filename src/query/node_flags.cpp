// Node flags text. The lock record is read without a lock, like the solver's
// own reads of it between passes; a record changed during a solve shows from
// the next query on.
#include "query/node_flags.h"

#include "query/strategy_queries.h"
#include "solver/game_tree.h"
#include "storage/storage_interface.h"

std::string NodeFlagsText(int32_t nodeIndex, int32_t turnCard, int32_t riverCard) {
  GameTree* tree = gameTree;
  if (!tree || nodeIndex < 0 || nodeIndex >= static_cast<int32_t>(tree->nodes.size())) return "";
  TreeNode& node = tree->nodes[nodeIndex];
  if (!node.primaryStorage || !tree->runoutTree) return "";
  RunoutEntry entry = RunoutEntryOfCards(tree, turnCard, riverCard);
  if (node.street < 3) entry.river = -1;
  if (node.street < 2) entry.turn = -1;
  if ((node.street >= 2 && entry.turn < 0) || (node.street >= 3 && entry.river < 0)) return "";
  const LockRecord* record = node.primaryStorage->GetLockRecord(entry.turn, entry.river);
  if (!record) return "";
  std::string text;
  if (record->flags & LOCKED) text = "LOCKED";
  if (record->flags & COMBO_LOCKED) text += text.empty() ? "COMBO_LOCKED" : " COMBO_LOCKED";
  return text;
}
