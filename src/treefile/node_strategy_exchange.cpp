/*
 * Walks the subtree under a node in pre-order and, for each turn decision node, streams its
 * primary and then its second storage's values through ExportValues or ImportValues, keyed by
 * worker and node index. Export and import share the same walk and filter, so the stream lines up
 * only when both sides see the same tree shape.
 */
#include "treefile/node_strategy_exchange.h"

#include <vector>

#include "solver/game_tree.h"
#include "storage/solver_globals.h"
#include "storage/storage_interface.h"

namespace {

// Pre-order walk over the subtree of root without recursion; visit(index).
template <typename Visit>
void WalkPreOrder(GameTree* tree, int32_t root, Visit visit) {
  if (tree == nullptr || root < 0 || root >= static_cast<int32_t>(tree->nodes.size())) return;
  std::vector<int32_t> stack{root};
  while (!stack.empty()) {
    const int32_t index = stack.back();
    stack.pop_back();
    visit(index);
    const std::vector<int32_t>& children = tree->nodes[index].children;
    // Children are pushed last-first so the first child is popped next, keeping the children-list
    // order that the stream layout requires.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
}

bool IsTurnDecision(const TreeNode& node) { return node.street == 2 && node.type == 0; }

}  // namespace

void ExportNodeStrategies(GameTree* tree, int32_t nodeIndex, BinaryWriter& writer) {
  const int32_t worker = workerIndex;
  WalkPreOrder(tree, nodeIndex, [&](int32_t index) {
    TreeNode& node = tree->nodes[index];
    if (!IsTurnDecision(node)) return;
    if (node.primaryStorage) node.primaryStorage->ExportValues(writer, worker, index);
    if (node.secondStorage) node.secondStorage->ExportValues(writer, worker, index);
  });
}

void ImportNodeStrategies(GameTree* tree, int32_t nodeIndex, BinaryReader& reader, int32_t worker) {
  WalkPreOrder(tree, nodeIndex, [&](int32_t index) {
    TreeNode& node = tree->nodes[index];
    if (!IsTurnDecision(node)) return;
    if (node.primaryStorage) node.primaryStorage->ImportValues(reader, worker, index);
    if (node.secondStorage) node.secondStorage->ImportValues(reader, worker, index);
  });
}
