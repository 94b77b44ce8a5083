// Locks and strategy edits (see node_locks.h).
#include "query/node_locks.h"

#include <cfloat>
#include <cmath>
#include <mutex>
#include <new>
#include <vector>

#include "game/node_path.h"
#include "game/number_list.h"
#include "game/runout_tree.h"
#include "query/node_display.h"
#include "query/node_reach.h"
#include "query/forgotten_subgames.h"
#include "query/river_blocks.h"
#include "query/strategy_queries.h"
#include "base/arguments.h"
#include "solver/game_tree.h"
#include "solver/hand_vector_ops.h"
#include "solver/solve_driver.h"
#include "storage/storage_interface.h"

namespace {

// The node and the entry the cards select, checked. The caller holds
// treeMutex. With needRows the storages must hold memory (they are
// allocated first when the tree has not been); a lock alone needs only the
// lock records, which every storage has from its creation.
struct EditTarget {
  GameTree* tree = nullptr;
  TreeNode* node = nullptr;
  RunoutEntry entry;
  int32_t turnCard = -1;
  int32_t riverCard = -1;
};

EditTarget FindEditTarget(int32_t nodeIndex, int32_t turnCard, int32_t riverCard, bool needRows) {
  EditTarget target;
  GameTree* tree = gameTree;
  if (!tree) RequireTree();
  if (!tree || nodeIndex < 0 || nodeIndex >= static_cast<int32_t>(tree->nodes.size())) ThrowIncorrectPath();
  TreeNode& node = tree->nodes[nodeIndex];
  if (node.type != 0 || node.children.empty()) ThrowIncorrectPath();
  if (!node.primaryStorage) ThrowCommandError("strategy not available (street forgotten)");
  // An edit of one node gives memory to that node only.
  if (needRows && !AllocateNodeStorages(tree, nodeIndex)) ThrowCommandError("out of memory");
  if (node.street < 3) riverCard = -1;
  if (node.street < 2) turnCard = -1;
  target.entry = RunoutEntryOfCards(tree, turnCard, riverCard);
  if ((node.street >= 2 && target.entry.turn < 0) || (node.street >= 3 && target.entry.river < 0))
    ThrowIncorrectPath();
  target.tree = tree;
  target.node = &node;
  target.turnCard = turnCard;
  target.riverCard = riverCard;
  return target;
}

// Largest magnitude of a set_strategy value at a node with the given number
// of children. Rows hold the values' thousandths as floats, and a combo's
// strategy divides each action's positive row by the sum over all actions:
// with every value's thousandths within FLT_MAX / (2 x children), that sum
// stays finite whichever rows were written, one action at a time or all at
// once, with room for rounding and the regret updates of a later solve.
double MaxStrategyValue(size_t children) { return FLT_MAX / (2000.0 * static_cast<double>(children)); }

// Values (ComboIndex order, real suits) as floats over the entry's hands.
void ToHandOrder(const EditTarget& target, const double* values, PooledArray& row) {
  std::vector<double> canonical(values, values + kComboCount);
  if (target.tree->flags & ISOMORPHISM_ON) {
    const CardMask turnMask = target.turnCard >= 0 ? CardBit(target.turnCard) : 0;
    const CardMask riverMask = target.riverCard >= 0 ? CardBit(target.riverCard) : 0;
    BoardSuitIsomorphism(target.tree->flopMask, turnMask, riverMask, canonical.data(), values);
  }
  const RunoutView view = RunoutOf(*target.tree->runoutTree, target.entry.turn, target.entry.river);
  row.Release();
  row.count = view.handCount;
  AllocatePooledArray(row, true);
  if (row.data) RangeToHandArray(row.data, canonical.data(), view.comboToHand);
}

void ForEachLockRecord(const EditTarget& target, void (*change)(LockRecord&, const std::vector<uint8_t>*),
                       const std::vector<uint8_t>* mask) {
  StorageInterface* storages[2] = {target.node->primaryStorage, target.node->secondStorage};
  for (StorageInterface* storage : storages) {
    if (!storage) continue;
    LockRecord* record = storage->GetLockRecord(target.entry.turn, target.entry.river);
    if (record) change(*record, mask);
  }
}

// Writes the rows of the given actions (values per action, ComboIndex order).
void WriteActionRows(const EditTarget& target, const std::vector<int32_t>& actions,
                     const std::vector<const double*>& values) {
  GameTree* tree = target.tree;
  TreeNode& node = *target.node;
  std::vector<PooledArray> rows(actions.size());
  for (size_t k = 0; k < actions.size(); ++k) {
    ToHandOrder(target, values[k], rows[k]);
    for (int32_t h = 0; h < rows[k].count && rows[k].data; ++h) rows[k].data[h] *= 1000.0f;
  }
  const bool averaging = AveragingActive(tree) && node.secondStorage;
  RiverBlocksOpen blocks(tree, &node, target.entry.turn, true);
  for (size_t k = 0; k < actions.size(); ++k) {
    node.primaryStorage->SetActionRow(target.entry.turn, target.entry.river, actions[k], rows[k]);
    if (averaging) {
      PooledArray zeros;
      zeros.count = rows[k].count;
      AllocatePooledArray(zeros, true);
      node.secondStorage->SetActionRow(target.entry.turn, target.entry.river, actions[k], zeros);
    }
  }
  // The edited blocks are always written back, also before averaging starts.
  blocks.Close(true);
  // The evaluation strategy changed: the next results or EV query measures again.
  tree->cachedIteration = -1;
}

NodePath DecisionPath(const std::string& text) {
  NodePath path = ParseQueryPath(text);
  if (!IsDecisionNode(path)) ThrowIncorrectPath();
  return path;
}

// A display-ordered list of 1326 values into ComboIndex order.
std::vector<double> ToComboOrder(const std::vector<double>& display) {
  std::vector<double> values;
  PermuteToDisplayOrder(values, comboDisplayPosition, display);
  return values;
}

}  // namespace

void LockNode(int32_t nodeIndex, int32_t turnCard, int32_t riverCard, bool lock) {
  std::lock_guard<TreeMutex> guard(treeMutex);
  EditTarget target = FindEditTarget(nodeIndex, turnCard, riverCard, false);
  // The lock flags on the primary and the average storage's record.
  ForEachLockRecord(
      target,
      lock ? +[](LockRecord& record, const std::vector<uint8_t>*) {
        record.ClearMask();
        record.flags |= LOCKED;
      }
           : +[](LockRecord& record, const std::vector<uint8_t>*) {
               record.ClearMask();
               record.flags &= ~LOCKED;
             },
      nullptr);
  target.tree->cachedIteration = -1;
}

void SetNodeStrategy(int32_t nodeIndex, int32_t action, int32_t turnCard, int32_t riverCard, const double* values) {
  std::lock_guard<TreeMutex> guard(treeMutex);
  EditTarget target = FindEditTarget(nodeIndex, turnCard, riverCard, true);
  if (action < 0 || action >= static_cast<int32_t>(target.node->children.size()))
    ThrowCommandError("invalid child index");
  WriteActionRows(target, {action}, {values});
}

void ComboLockNode(int32_t nodeIndex, int32_t turnCard, int32_t riverCard, const double* values) {
  std::lock_guard<TreeMutex> guard(treeMutex);
  EditTarget target = FindEditTarget(nodeIndex, turnCard, riverCard, true);
  // Mask of the combos the values give a weight.
  PooledArray row;
  ToHandOrder(target, values, row);
  std::vector<uint8_t> mask(row.count, 0);
  for (int32_t h = 0; h < row.count && row.data; ++h) mask[h] = row.data[h] == 0.0f ? 0 : 1;  // NaN: 1
  // Write mask and values into the lock records.
  RiverBlocksOpen blocks(target.tree, target.node, target.entry.turn, true);
  ForEachLockRecord(
      target,
      [](LockRecord& record, const std::vector<uint8_t>* bytes) {
        record.flags &= ~LOCKED;
        record.SetMask(bytes->data(), static_cast<int32_t>(bytes->size()));
        record.flags |= COMBO_LOCKED;
      },
      &mask);
  blocks.Close(false);
  target.tree->cachedIteration = -1;
}

void LockedComboView(int32_t nodeIndex, int32_t turnCard, int32_t riverCard, double out[1326]) {
  // The subgame is solved before the lock: a re-solve takes treeMutex itself.
  GameTree* tree = gameTree;
  if (tree && tree->firstForgottenStreet >= 0 && nodeIndex >= 0 &&
      nodeIndex < static_cast<int32_t>(tree->nodes.size())) {
    TreeNode& node = tree->nodes[nodeIndex];
    const RunoutEntry entry =
        RunoutEntryOfCards(tree, node.street >= 2 ? turnCard : -1, node.street >= 3 ? riverCard : -1);
    EnsureQuerySubgame(tree, &node, entry.turn, entry.river);
  }
  std::lock_guard<TreeMutex> guard(treeMutex);
  EditTarget target = FindEditTarget(nodeIndex, turnCard, riverCard, true);
  const RunoutView view = RunoutOf(*target.tree->runoutTree, target.entry.turn, target.entry.river);
  // Read the lock record's values.
  std::vector<float> bytes(kComboCount, 0.0f);
  {
    RiverBlocksOpen blocks(target.tree, target.node, target.entry.turn, true);
    const LockRecord* record = target.node->primaryStorage->GetLockRecord(target.entry.turn, target.entry.river);
    if (record && record->mask) {
      const int32_t n = std::min(record->maskLength, view.handCount);
      for (int32_t h = 0; h < n; ++h) bytes[h] = record->mask[h];
    }
    blocks.Close(false);
  }
  // Back to real combos.
  float grid[kComboCount];
  ExpandToComboGrid(grid, bytes.data(), view.comboToHand, true);
  if (target.tree->flags & ISOMORPHISM_ON) {
    CanonicalToRealCombos(target.tree->flopMask, target.turnCard >= 0 ? CardBit(target.turnCard) : 0,
                          target.riverCard >= 0 ? CardBit(target.riverCard) : 0, out, grid);
  } else {
    for (int c = 0; c < kComboCount; ++c) out[c] = grid[c];
  }
}

void LockNodeCommand(const Tokens& tokens) {
  NodePath path = DecisionPath(tokens[1]);
  LockNode(path.node->schematicIndex, path.turn, path.river, true);
  PrintOk(tokens);
}

void UnlockNodeCommand(const Tokens& tokens) {
  NodePath path = DecisionPath(tokens[1]);
  LockNode(path.node->schematicIndex, path.turn, path.river, false);
  PrintOk(tokens);
}

void SetStrategyCommand(const Tokens& tokens) {
  if (tokens.size() < 2) ThrowArgumentError(tokens);
  NodePath path = DecisionPath(tokens[1]);
  const size_t children = path.node->children.size();
  // Every number is read before anything changes.
  std::vector<int32_t> actions;
  std::vector<std::vector<double>> lists;
  if (tokens.size() == 1329) {
    const int child = ParseInt(tokens[2]);
    if (child < 0 || static_cast<size_t>(child) >= children) ThrowCommandError("invalid child index");
    actions.push_back(child);
    lists.push_back(ToComboOrder(ParseNumberList(tokens, 3, 1329)));
  } else {
    if (tokens.size() != children * kComboCount + 2) ThrowArgumentError(tokens);
    for (size_t i = 0; i < children; ++i) {
      const int first = static_cast<int>(2 + kComboCount * i);
      actions.push_back(static_cast<int32_t>(i));
      lists.push_back(ToComboOrder(ParseNumberList(tokens, first, first + kComboCount)));
    }
  }
  // A value that is not finite, or one that would let a combo's sum over the
  // actions overflow, would make the node's strategy, and every result
  // through it, NaN or 0. A negative value would read back as a probability
  // below 0 (and push another action's above 1), and the node would play it.
  const double maxValue = MaxStrategyValue(children);
  for (const auto& list : lists)
    for (double v : list)
      if (!(v >= 0.0 && v <= maxValue)) ThrowArgumentError(tokens);
  std::vector<const double*> values;
  for (const auto& list : lists) values.push_back(list.data());
  {
    std::lock_guard<TreeMutex> guard(treeMutex);
    EditTarget target = FindEditTarget(path.node->schematicIndex, path.turn, path.river, true);
    WriteActionRows(target, actions, values);
  }
  PrintOk(tokens);
}

void ComboLockNodeCommand(const Tokens& tokens) {
  NodePath path = DecisionPath(tokens[1]);
  std::vector<double> values = ToComboOrder(ParseNumberList(tokens, 2));
  if (values.size() != size_t(kComboCount)) ThrowArgumentError(tokens);
  // Only whether a value is 0 counts; as set_strategy does, only finite
  // values of at least 0 are taken (a NaN would count as a lock).
  for (double v : values)
    if (!(v >= 0.0 && std::isfinite(v))) ThrowArgumentError(tokens);
  ComboLockNode(path.node->schematicIndex, path.turn, path.river, values.data());
  PrintOk(tokens);
}

void ShowLockedCombosCommand(const Tokens& tokens) {
  NodePath path = DecisionPath(tokens[1]);
  std::vector<double> view(kComboCount, 0.0);
  LockedComboView(path.node->schematicIndex, path.turn, path.river, view.data());
  std::vector<double> display;
  PermuteToDisplayOrder(display, comboDisplayOrder, view);
  for (double& v : display)
    if (std::isnan(v)) v = 0.0;
  PrintNumberList(display, "%.12g", "nan");
}
