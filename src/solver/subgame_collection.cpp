// Collection walks and the forget capture (see subgame_collection.h).
#include "solver/subgame_collection.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "game/runout_tree.h"
#include "solver/chance_nodes.h"
#include "solver/game_tree.h"
#include "solver/hand_vector_ops.h"
#include "solver/solve_driver.h"
#include "solver/solver_hooks.h"
#include "storage/storage_interface.h"

namespace {

// Reach sums below this count as nothing when a captured array is rescaled.
constexpr float kTinyReachSum = 1.0f / 8388608.0f;  // 2^-23
constexpr float kCapturedReachSum = 200.0f;

float ArraySum(const PooledArray& a) {
  if (!a.data) return 0.0f;
  float sum = 0.0f;
  for (int32_t h = 0; h < a.count; ++h) sum += a.data[h];
  return sum;
}

// A child context that deals a runout: both reach arrays re-indexed into the
// runout's hand order; absent arrays stay absent with its hand count.
template <typename Record>
void CollectThroughRunout(TraversalContext& c, const Record& record, int32_t turn, int32_t river, int32_t street,
                          std::vector<TraversalContext*>& list) {
  TraversalContext d;
  d.tree = c.tree;
  d.node = c.node;
  d.turn = turn;
  d.river = river;
  RemapToRunout(record, d.reach, c.reach);
  RemapToRunout(record, d.otherReach, c.otherReach);
  CollectSubgames(d, street, list);
  DestroyTraversalContext(d);
}

}  // namespace

void StartCollectionContext(GameTree* tree, TraversalContext& c) {
  c.tree = tree;
  c.node = &tree->nodes[0];
  c.turn = tree->turnRunout;
  c.river = tree->riverRunout;
  for (int p = 0; p < 2; ++p) {
    PooledArray& target = p == 1 ? c.reach : c.otherReach;
    const std::vector<float>& source = tree->rootReach[p];
    ResizePresent(target, static_cast<int32_t>(source.size()), false);
    if (target.data) std::copy(source.begin(), source.end(), target.data);
  }
}

void CollectSubgames(TraversalContext& c, int32_t street, std::vector<TraversalContext*>& list) {
  GameTree* tree = c.tree;
  TreeNode& node = *c.node;
  // Terminal nodes hold no subgame root and lead to none.
  if (node.type != 0) return;
  // A subgame root of the street, before its card is dealt.
  if (node.street == street) {
    auto* collected = new TraversalContext;
    collected->tree = tree;
    collected->node = &node;
    collected->turn = c.turn;
    collected->river = c.river;
    CopyArray(collected->reach, c.reach);
    CopyArray(collected->otherReach, c.otherReach);
    list.push_back(collected);
    return;
  }
  const RunoutTree& runouts = *tree->runoutTree;
  // Deal the turn.
  if (node.street > 1 && c.turn < 0) {
    for (int32_t i = 0; i < static_cast<int32_t>(runouts.records.size()); ++i)
      CollectThroughRunout(c, runouts.records[i], i, -1, street, list);
    return;
  }
  // Deal the river.
  if (node.street > 2 && c.river < 0) {
    const RunoutRecord& turn = runouts.records[c.turn];
    for (int32_t i = 0; i < static_cast<int32_t>(turn.children.size()); ++i)
      CollectThroughRunout(c, turn.children[i], c.turn, i, street, list);
    return;
  }
  // The acting player's reach follows each action.
  const int32_t n = static_cast<int32_t>(node.children.size());
  std::vector<PooledArray> rows(n);
  EvaluationStrategy(tree, &node, rows.data(), c.turn, c.river);
  for (int32_t j = 0; j < n; ++j) {
    TreeNode& child = tree->nodes[node.children[j]];
    if (child.type != 0) continue;
    TraversalContext d;
    d.tree = tree;
    d.node = &child;
    d.turn = c.turn;
    d.river = c.river;
    if (node.player == 1) {
      MultiplyArrays(d.reach, c.reach, rows[j]);
      d.otherReach = std::move(c.otherReach);
      CollectSubgames(d, street, list);
      c.otherReach = std::move(d.otherReach);
    } else {
      MultiplyArrays(d.otherReach, c.otherReach, rows[j]);
      d.reach = std::move(c.reach);
      CollectSubgames(d, street, list);
      c.reach = std::move(d.reach);
    }
    DestroyTraversalContext(d);
  }
  for (PooledArray& row : rows) row.Release();
}

void ReleaseCollectedSubgames(std::vector<TraversalContext*>& list) {
  for (TraversalContext* c : list) {
    DestroyTraversalContext(*c);
    delete c;
  }
  list.clear();
}

SubgameRoot* CollectedRecord(const TraversalContext& c, int32_t street) {
  TreeNode& node = *c.node;
  if (!node.subgameRoots) return nullptr;
  const int32_t index = street == 3 ? c.turn : 0;
  if (index < 0 || index >= node.subgameRootCount) return nullptr;
  return &node.subgameRoots[index];
}

bool WalkRunoutsFromRoot(GameTree* tree, int32_t street) {
  // The results of the complete tree are kept for calc_results.
  IterationRecord record;
  if (!GetResults(record)) return false;
  // Measured while the workers still held the tree; from here on it is held
  // here (the kept results are answered until the street is rebuilt).
  if (TreeOnWorkers(tree) && takeTreeHomeHook) takeTreeHomeHook(street);
  for (const TreeNode& node : tree->nodes)
    if (node.type == 0 && node.street < street && (!node.primaryStorage || !node.storageReady)) return false;

  std::lock_guard<TreeMutex> guard(treeMutex);
  // The storages of the street go.
  for (TreeNode& node : tree->nodes) {
    if (node.street < street) continue;
    delete node.primaryStorage;
    delete node.secondStorage;
    node.primaryStorage = nullptr;
    node.secondStorage = nullptr;
    node.storageReady = false;
  }
  // Collect the street's subgames.
  std::vector<TraversalContext*> list;
  TraversalContext root;
  StartCollectionContext(tree, root);
  CollectSubgames(root, street, list);
  DestroyTraversalContext(root);
  // Subgames with less than 1% of the largest reach are not kept.
  float largest = 0.0f;
  for (TraversalContext* c : list) largest = std::max({largest, ArraySum(c->otherReach), ArraySum(c->reach)});
  const float limit = 0.01f * largest;
  // Keep each subgame's reach in its root record.
  for (TraversalContext* c : list) {
    SubgameRoot* subgame = CollectedRecord(*c, street);
    if (!subgame) continue;
    for (int p = 0; p < 2; ++p) {
      const PooledArray& collected = p == 0 ? c->otherReach : c->reach;
      if (ArraySum(collected) > limit) {
        CopyArray(subgame->reach[p], collected);
        subgame->fillReach[p] = true;
      } else {
        subgame->fillReach[p] = false;
      }
      const float sum = ArraySum(subgame->reach[p]);
      if (subgame->reach[p].data && sum > kTinyReachSum) ScaleArray(subgame->reach[p], kCapturedReachSum / sum);
    }
    subgame->frozen = true;
  }
  // Mark the tree incomplete from this street on.
  tree->flags |= INCOMPLETE_TREE;
  tree->flags &= ~NEW_TREE;
  tree->firstForgottenStreet = street;
  ReleaseCollectedSubgames(list);
  return true;
}

void FillSubgameRootReach(GameTree* tree, int32_t street) {
  if (!tree || street < 2 || street > 3 || tree->nodes.empty()) return;
  std::vector<TraversalContext*> list;
  TraversalContext root;
  StartCollectionContext(tree, root);
  CollectSubgames(root, street, list);
  DestroyTraversalContext(root);
  for (TraversalContext* c : list) {
    SubgameRoot* subgame = CollectedRecord(*c, street);
    if (!subgame) continue;
    if (subgame->fillReach[0]) subgame->reach[0] = std::move(c->otherReach);
    if (subgame->fillReach[1]) subgame->reach[1] = std::move(c->reach);
  }
  ReleaseCollectedSubgames(list);
}
