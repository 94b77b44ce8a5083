// Forgetting and re-solving streets (see forgotten_streets.h).
#include "solver/forgotten_streets.h"

#include <omp.h>

#include <exception>
#include <mutex>
#include <new>

#include "game/runout_tree.h"
#include "base/output.h"
#include "base/settings.h"
#include "solver/cfr_traversal.h"
#include "solver/chance_nodes.h"
#include "solver/game_tree.h"
#include "solver/hand_vector_ops.h"
#include "solver/solve_driver.h"
#include "solver/solver_settings.h"
#include "solver/subgame_collection.h"
#include "solver/subgame_scheduling.h"
#include "storage/node_storage_factory.h"
#include "storage/storage_interface.h"

double recalcAccuracy[3] = {0.0, 0.0, 0.0};
void (*riverBlockSwitchHook)(bool open, GameTree* tree, TreeNode* riverRoot, int32_t turn) = nullptr;

namespace {

constexpr int32_t kMaxResolveIterations = 1000;
constexpr int32_t kFirstCheck = 50;
constexpr int32_t kCheckInterval = 25;

int32_t NodeIndex(const GameTree* tree, const TreeNode* node) {
  return static_cast<int32_t>(node - tree->nodes.data());
}

// A node's storages made anew for the tree's current settings, as the
// storage estimate makes them (the street totals grow by their value counts).
void RecreateNodeStorage(GameTree* tree, TreeNode& node) {
  const size_t actions = node.children.size();
  RiverLayout* layout = actions < tree->riverLayouts.size() ? tree->riverLayouts[actions] : nullptr;
  CreateNodeStorage(node, *tree->runoutTree, layout, tree->storageValueCounts, tree->averagingMode != 0,
                    RootStreet(tree), tree->riverStorageKinds, tree->formatVersion >= 5, tree->formatVersion >= 10);
}

// Allocates both storages; the node is ready when both succeed, and keeps
// no memory when they do not.
bool AllocateNode(GameTree* tree, TreeNode& node) {
  return AllocateNodeStorages(tree, static_cast<int32_t>(NodeIndex(tree, &node)));
}

void RecomputeStorageTotals(GameTree* tree) {
  for (int64_t& count : tree->storageValueCounts) count = 0;
  for (TreeNode& node : tree->nodes)
    if (node.type == 0 && node.primaryStorage && node.street >= 0 && node.street < 4)
      tree->storageValueCounts[node.street] += node.primaryStorage->GetValueCount(-1);
  for (int s = 0; s < 4; ++s) tree->storageBytes[s] = tree->storageValueCounts[s] * 6;
  if (!riverStrategyEnabled.load(std::memory_order_relaxed)) tree->storageBytes[3] = tree->storageValueCounts[3] * 2;
}

void RequireIdleTree() {
  if (!gameTree) ThrowCommandError("missing/incorrect tree");
  if (IsSolverRunning()) ThrowCommandError("Can't do that when solver is running");
}

// The first failure inside a parallel region, rethrown after it.
struct RegionFailure {
  std::mutex mutex;
  std::exception_ptr error;
  void Capture() {
    std::lock_guard<std::mutex> guard(mutex);
    if (!error) error = std::current_exception();
  }
};

void ReleaseQueue() {
  for (TraversalContext* context : pendingSubgames) {
    DestroyTraversalContext(*context);
    delete context;
  }
  pendingSubgames.clear();
}

// Player k's stored reach of a listed subgame (collection layout).
const PooledArray& StoredReach(const TraversalContext& c, int32_t player) {
  return player == 0 ? c.otherReach : c.reach;
}

// One CFR walk of a river subgame list entry for the current player: in a
// flop tree the river chance node walks every river card in place; in a turn
// tree that chance node only queues, so the river cards are walked here.
void ResolveRiverEntry(GameTree* tree, const TraversalContext& listed, int32_t player) {
  TraversalContext c;
  c.tree = tree;
  c.node = listed.node;
  c.turn = listed.turn;
  CopyArray(c.reach, StoredReach(listed, 1 - player));
  if (RootStreet(tree) == 1) {
    TraverseNode(c);
  } else if (c.reach.data) {
    const RunoutRecord& turn = tree->runoutTree->records[c.turn];
    for (int32_t j = 0; j < static_cast<int32_t>(turn.children.size()); ++j) {
      TraversalContext d;
      d.tree = tree;
      d.node = listed.node;
      d.turn = c.turn;
      d.river = j;
      RemapToRunout(turn.children[j], d.reach, c.reach);
      TraverseNode(d);
      DestroyTraversalContext(d);
    }
  }
  DestroyTraversalContext(c);
}

void ResolveRivers(GameTree* tree, std::vector<TraversalContext*>& list, int32_t n) {
  tree->phase = 1;
  const int64_t count = static_cast<int64_t>(list.size());
  for (int32_t r = 1; r <= n; ++r) {
    if (verbosity >= 1) LockedPrintf("[resolve river iteration %d/%d]\n", r, n);
    for (int32_t p = 1; p >= 0; --p) {
      tree->currentPlayer = p;
      RegionFailure failure;
#pragma omp parallel for schedule(guided, 1)
      for (int64_t i = 0; i < count; ++i) {
        try {
          RegisterScratchPool(tree);
          ResolveRiverEntry(tree, *list[i], p);
        } catch (...) {
          failure.Capture();
        }
      }
      if (failure.error) std::rethrow_exception(failure.error);
    }
    if (r < n) tree->iteration += 1;
  }
}

void ResolveTurns(GameTree* tree, std::vector<TraversalContext*>& list, int32_t n) {
  for (int32_t r = 1; r <= n; ++r) {
    if (verbosity >= 1) LockedPrintf("[resolve turn iteration %d/%d]\n", r, n);
    for (int32_t p = 1; p >= 0; --p) {
      tree->currentPlayer = p;
      tree->phase = 0;
      for (TraversalContext* listed : list) {
        TraversalContext c;
        c.tree = tree;
        c.node = listed->node;
        CopyArray(c.reach, StoredReach(*listed, 1 - p));
        TraverseNode(c);
        DestroyTraversalContext(c);
      }
      tree->phase = 1;
      TraverseSubgames();
      ReleaseQueue();
    }
    if (r < n) tree->iteration += 1;
  }
}

// The iteration state of a re-solve, for the guard's lifetime: the count
// starts again at 0 and the river strategy sums are accumulated in every
// iteration (a solve skips most iterations only to spare rewriting its
// compressed river sums, and a re-solve must not inherit whichever choice
// the solve's last iteration left in the flag); both come back as they were
// on every way out.
class ResolveIterations {
 public:
  explicit ResolveIterations(GameTree* tree)
      : tree(tree), savedIteration(tree->iteration), savedAveraging(tree->averageThisIteration) {
    tree->iteration = 0;
    tree->averageThisIteration = true;
  }
  ~ResolveIterations() {
    tree->iteration = savedIteration;
    tree->averageThisIteration = savedAveraging;
  }
  ResolveIterations(const ResolveIterations&) = delete;
  ResolveIterations& operator=(const ResolveIterations&) = delete;

 private:
  GameTree* tree;
  const int32_t savedIteration;
  const bool savedAveraging;
};

}  // namespace

void ForgetStreets(int32_t street) {
  RequireIdleTree();
  GameTree* tree = gameTree;
  if (street < 2 || street > 3 || street <= RootStreet(tree)) ThrowCommandError("incorrect or missing argument");
  // With an earlier street forgotten, the nodes a later street's capture
  // walks through have no storages.
  if ((tree->flags & INCOMPLETE_TREE) && tree->firstForgottenStreet >= 0 && street > tree->firstForgottenStreet)
    ThrowCommandError("incomplete tree");
  if (!WalkRunoutsFromRoot(tree, street)) ThrowCommandError("out of memory");
}

void RebuildForgottenStreets() {
  RequireIdleTree();
  GameTree* tree = gameTree;
  const int32_t first = tree->firstForgottenStreet;
  if (first < 0) return;
  // Recreate the storages of every forgotten street.
  bool allocated = true;
  for (int32_t street = first; street <= 3; ++street) {
    for (TreeNode& node : tree->nodes)
      if (node.type == 0 && node.street == street && !node.storageReady) RecreateNodeStorage(tree, node);
    for (TreeNode& node : tree->nodes)
      if (node.type == 0 && node.street == street && node.primaryStorage && !node.storageReady)
        allocated = AllocateNode(tree, node) && allocated;
  }
  // The totals describe the whole tree, not only the last street rebuilt.
  RecomputeStorageTotals(tree);
  // A node left without memory must not be walked by a later solve.
  if (!allocated) ThrowCommandError("out of memory");
  tree->flags &= ~INCOMPLETE_TREE;
}

void SetRecalcAccuracy(double flop, double turn, double river) {
  recalcAccuracy[0] = flop;
  recalcAccuracy[1] = turn;
  recalcAccuracy[2] = river;
}

void SolveAllSplits(int32_t street) {
  RequireIdleTree();
  if (street < 2 || street > 3 || street <= RootStreet(gameTree)) ThrowCommandError("incorrect or missing argument");
  // The re-solve walks every node of the street: forgotten nodes get their
  // storages back first.
  RebuildForgottenStreets();
  SolveSubgames(gameTree, street);
}

void SolveSubgames(GameTree* tree, int32_t street) {
  std::lock_guard<TreeMutex> guard(treeMutex);
  // Every storage must be in memory.
  RequireTreeStorages(tree);
  if (!SubtreeStoragesReady(tree, 0)) ThrowCommandError("out of memory");
  // Collect the street's subgames.
  std::vector<TraversalContext*> list;
  TraversalContext root;
  StartCollectionContext(tree, root);
  CollectSubgames(root, street, list);
  DestroyTraversalContext(root);
  tree->mode = 1;
  tree->queryFocus = nullptr;
  // Each subgame root takes its collected reach.
  for (TraversalContext* listed : list) {
    SubgameRoot* record = CollectedRecord(*listed, street);
    if (!record) continue;
    CopyArray(listed->otherReach, record->reach[0]);
    CopyArray(listed->reach, record->reach[1]);
  }
  // Re-solve with as many iterations as the tree had.
  const int32_t n = tree->iteration > 1 ? tree->iteration : 1;
  const ResolveIterations iterations(tree);
  const int threads = GetThreadCount();
  omp_set_num_threads(threads > 0 ? threads : 1);
  try {
    if (street == 3)
      ResolveRivers(tree, list, n);
    else
      ResolveTurns(tree, list, n);
  } catch (...) {
    ReleaseQueue();
    ReleaseCollectedSubgames(list);
    throw;
  }
  // Unfreeze the roots.
  for (TraversalContext* listed : list)
    if (SubgameRoot* record = CollectedRecord(*listed, street)) record->frozen = false;
  // The street is remembered again.
  tree->firstForgottenStreet = -1;
  // Every strategy of the street changed, and with them the values stored at
  // the subgame roots that queries on earlier streets read: the next results
  // or EV query measures again.
  tree->cachedIteration = -1;
  ReleaseCollectedSubgames(list);
}

double SolveSubgameAtNode(int32_t nodeIndex, int32_t turnCard, int32_t riverCard) {
  RequireIdleTree();
  GameTree* tree = gameTree;
  if (nodeIndex < 0 || nodeIndex >= static_cast<int32_t>(tree->nodes.size())) ThrowCommandError("incorrect path");
  // Storages are allocated on first use.
  if (!tree->storageAllocated) {
    std::lock_guard<TreeMutex> guard(treeMutex);
    RequireTreeStorages(tree);
  }
  // The runout of the cards, in canonical suits with isomorphism.
  CardMask flop = tree->flopMask;
  CardMask turn = turnCard >= 0 ? CardBit(turnCard) : 0;
  CardMask river = riverCard >= 0 ? CardBit(riverCard) : 0;
  if (tree->flags & ISOMORPHISM_ON) {
    SuitMap map;
    CanonicalSuitMap(map, flop, turn, river);
  }
  // A tree dealt from the turn or river names its own runouts.
  const RunoutTree& runouts = *tree->runoutTree;
  int32_t turnIndex = turn ? runouts.cardToRecord[LowestCard(turn)] : -1;
  if (turnIndex < 0 && RootStreet(tree) >= 2) turnIndex = tree->turnRunout;
  int32_t riverIndex = river && turnIndex >= 0 ? runouts.records[turnIndex].cardToChild[LowestCard(river)] : -1;
  if (riverIndex < 0 && RootStreet(tree) == 3) riverIndex = tree->riverRunout;
  return EnsureSubgameSolved(tree, &tree->nodes[nodeIndex], turnIndex, riverIndex, true);
}

double EnsureSubgameSolved(GameTree* tree, TreeNode* node, int32_t turn, int32_t river, bool force) {
  // A running solve (on a rebuilt tree) owns every storage.
  if (!tree || !node) return 0.0;
  const int32_t first = tree->firstForgottenStreet;
  if (first < 0 || IsSolverRunning()) return 0.0;
  // Nothing to solve above the first forgotten street. A river node before
  // its card lies in the turn subgame when the turn is forgotten; only a
  // forgotten river needs the river card.
  if (node->street < first) return 0.0;
  if (node->street == 3 && river < 0 && first == 3) return 0.0;
  if (node->street >= 2 && turn < 0) return 0.0;
  // The subgame root: the topmost node of the node's street.
  TreeNode* root = node;
  while (root->parent && root->parent->street >= first) root = root->parent;
  // A subgame root must follow a dealt card: its stored reach belongs to the
  // chance node in front of it.
  if (!root->parent || root->type != 0) return 0.0;
  const RunoutTree& runouts = *tree->runoutTree;
  if (turn < 0 || turn >= static_cast<int32_t>(runouts.records.size())) return 0.0;
  if (root->street == 3 && (river < 0 || river >= static_cast<int32_t>(runouts.records[turn].children.size())))
    return 0.0;
  // Storages of the root, then of its subtree.
  if (!root->storageReady || force) {
    RecreateNodeStorage(tree, *root);
    AllocateNode(tree, *root);
  }
  for (int32_t child : root->children) CreateStoragesRecursive(*tree, child, force);
  if (!SubtreeStoragesReady(tree, NodeIndex(tree, root))) ThrowCommandError("out of memory");
  return SolveSubgame(tree, root, turn, river, force);
}

double SolveSubgame(GameTree* tree, TreeNode* root, int32_t turn, int32_t river, bool force) {
  // The record and card bit of the subgame.
  const bool riverSubgame = root->street == 3;
  const int32_t recordIndex = riverSubgame ? turn : 0;
  const int32_t bit = riverSubgame ? river : turn;
  if (!root->subgameRoots || recordIndex < 0 || recordIndex >= root->subgameRootCount || bit < 0 || bit >= 64)
    return 0.0;
  SubgameRoot& record = root->subgameRoots[recordIndex];
  if (!force && (record.solvedCards >> bit & 1)) return 0.0;
  // The timer prints when it goes, after the lock is released.
  ScopedTimer timer("SolveSubgame");
  double result = 0.0;
  {
    // The tree's incomplete flag comes back as it was: a rebuilt tree
    // stays complete, so go can solve it again.
    std::lock_guard<TreeMutex> guard(treeMutex);
    const ResolveIterations iterations(tree);
    const int32_t savedIncomplete = tree->flags & INCOMPLETE_TREE;
    tree->flags &= ~INCOMPLETE_TREE;
    tree->queryFocus = nullptr;
    // Context of the subgame root.
    const RunoutRecord& turnRecord = tree->runoutTree->records[turn];
    const std::vector<CardMask>& hands =
        riverSubgame ? turnRecord.children[river].hands : turnRecord.hands;
    TraversalContext c;
    c.tree = tree;
    c.node = root;
    c.turn = turn;
    c.river = riverSubgame ? river : -1;
    PooledArray reach[2];
    for (int p = 0; p < 2; ++p) {
      if (riverSubgame)
        RemapToRunout(turnRecord.children[river], reach[p], record.reach[p]);
      else
        RemapToRunout(turnRecord, reach[p], record.reach[p]);
    }
    bool blocksOpen = false;
    try {
      // The river blocks are opened around the solve.
      if (riverSubgame && riverBlockSwitchHook) {
        riverBlockSwitchHook(true, tree, root, turn);
        blocksOpen = true;
      }
      // Iterate until accurate enough or out of iterations.
      for (int32_t k = 0; k < kMaxResolveIterations; ++k) {
        tree->mode = 1;
        tree->phase = 1;
        for (int32_t p = 1; p >= 0; --p) {
          tree->currentPlayer = p;
          c.reach = std::move(reach[1 - p]);
          TraverseNode(c);
          reach[1 - p] = std::move(c.reach);
          c.value.Release();
          c.bestResponse.Release();
        }
        tree->iteration += 1;
        if (tree->iteration < kFirstCheck || tree->iteration % kCheckInterval != 0) continue;
        tree->mode = 0;
        double gain[2] = {0.0, 0.0};
        for (int32_t p = 1; p >= 0; --p) {
          tree->currentPlayer = p;
          c.reach = std::move(reach[1 - p]);
          TraverseNode(c);
          reach[1 - p] = std::move(c.reach);
          gain[p] = SubgameBestResponseGain(c.bestResponse, reach[p], reach[1 - p], hands);
          c.value.Release();
          c.bestResponse.Release();
        }
        result = 0.5 * (gain[0] + gain[1]);
        if (recalcAccuracy[root->street - 1] >= result) break;
      }
      if (blocksOpen) {
        blocksOpen = false;
        riverBlockSwitchHook(false, tree, root, turn);
      }
    } catch (...) {
      if (blocksOpen) {
        try {
          riverBlockSwitchHook(false, tree, root, turn);
        } catch (...) {
        }
      }
      DestroyTraversalContext(c);
      tree->flags |= savedIncomplete;
      throw;
    }
    // The subgame is solved; the pass state is put back.
    record.solvedCards |= uint64_t{1} << bit;
    tree->flags |= savedIncomplete;
    DestroyTraversalContext(c);
  }
  return result;
}

double SubgameBestResponseGain(const PooledArray& bestResponse, const PooledArray& ownReach,
                               const PooledArray& opponentReach, const std::vector<CardMask>& hands) {
  const int32_t n = static_cast<int32_t>(hands.size());
  if (n == 0 || !ownReach.data || !opponentReach.data || !bestResponse.data) return 0.0;
  // Compatible reach mass.
  double mass = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    if (ownReach.data[i] == 0.0f) continue;
    double compatible = 0.0;
    for (int32_t k = 0; k < n; ++k)
      if (!(hands[i] & hands[k])) compatible += opponentReach.data[k];
    mass += static_cast<double>(ownReach.data[i]) * compatible;
  }
  // No pair of hands can meet: nothing to gain.
  if (!(mass > 0.0)) return 0.0;
  // Best response per unit of reach.
  double sum = 0.0;
  for (int32_t i = 0; i < n; ++i)
    sum += static_cast<double>(bestResponse.data[i]) * static_cast<double>(ownReach.data[i]) / mass;
  return sum;
}
