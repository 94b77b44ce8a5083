#include "solver/game_tree.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>

#include "game/hand_lists.h"
#include "game/spot.h"
#include "base/output.h"
#include "base/settings.h"
#include "storage/solver_globals.h"
#include "storage/node_storage_factory.h"
#include "storage/river_storage.h"
#include "solver/solve_driver.h"
#include "solver/solver_hooks.h"
#include "solver/worker_passes.h"
#include "storage/storage_interface.h"

GameTree* gameTree = nullptr;
TreeMutex treeMutex;

int32_t iterationCap = 9000;
double averagingExponent = 1.5;
double averagingCap = 262143.0;

GameTree::~GameTree() { DestroyGameTree(this); }

void CreateGameTree(int32_t averagingMode, const SchematicNode* records, int32_t count, int flop0, int flop1,
                    int flop2, int turnCard, int riverCard, const double* range0, const double* range1,
                    bool isomorphism) {
  // The new tree is built beside the old one and installed only when
  // complete, so a failure while building (a hand list that cannot be made)
  // leaves the tree in use as it was. Freeing the old tree therefore comes
  // last.
  auto tree = std::make_unique<GameTree>();
  tree->averagingMode = averagingMode;
  // Nodes and storage layout.
  BuildTreeNodes(tree.get(), records, count);
  CardMask flop = CardBit(flop0) | CardBit(flop1) | CardBit(flop2);
  SetupTreeStorage(tree.get(), flop, turnCard, riverCard, range0, range1, isomorphism);
  const int32_t uncompressed[2] = {0, 0};
  SetSolverParameters(tree.get(), uncompressed);
  // Free the old tree, then install the new one.
  FreeGameTree();
  gameTree = tree.release();
  iterationCounter = 0;
  // Plan the work split of a distributed solve.
  gameTree->onWorkers = SolverHasWorkers();
  if (SolverIsWorker() || gameTree->onWorkers) PlanWorkSplits();
}

bool SubtreeStoragesReady(const GameTree* tree, int32_t node) {
  const TreeNode& current = tree->nodes[node];
  if (current.type == 0 && (!current.primaryStorage || !current.storageReady)) return false;
  for (int32_t child : current.children)
    if (!SubtreeStoragesReady(tree, child)) return false;
  return true;
}

bool TreeOnWorkers(const GameTree* tree) { return tree && tree->onWorkers && SolverHasWorkers(); }

void BuildTreeNodes(GameTree* tree, const SchematicNode* records, int32_t count) {
  // The vector never grows afterwards, so parent pointers stay valid.
  tree->nodes.clear();
  tree->nodes.reserve(count);
  // One node per schematic record.
  for (int32_t i = 0; i < count; ++i) {
    const SchematicNode& record = records[i];
    tree->nodes.emplace_back();
    TreeNode& node = tree->nodes.back();
    node.type = record.type;
    node.parentIndex = record.parent;
    node.player = record.player;
    node.street = record.street;
    node.amount = record.amount;
    if (record.type != 0 && record.parent >= 0) {
      node.player = records[record.parent].player;
      node.street = record.type == 1 ? 3 : records[record.parent].street;
    } else if (record.type == 1) {
      node.street = 3;
    }
    if (record.type >= 0 && record.type < 3) tree->nodeCounts[record.type]++;
  }
  if (verbosity >= 1)
    OutPrintf("[nodes decision %d showdown %d wwosd %d]\n", tree->nodeCounts[0], tree->nodeCounts[1],
              tree->nodeCounts[2]);
  // The largest amount of any node.
  tree->maxAmount = 0.0;
  for (int32_t i = 0; i < count; ++i) {
    TreeNode& node = tree->nodes[i];
    if (node.parentIndex >= 0) {
      tree->nodes[node.parentIndex].children.push_back(i);
      node.parent = &tree->nodes[node.parentIndex];
    }
    if (node.type != 0) tree->maxAmount = std::max(tree->maxAmount, std::fabs(node.amount));
  }
  // Child counts.
  int64_t totalChildren = 0;
  int32_t withChildren = 0;
  tree->maxChildCount = 0;
  for (TreeNode& node : tree->nodes) {
    bool streetStart = node.parent == nullptr || node.parent->street < node.street;
    if (node.street == 2 && streetStart) {
      node.turnMutexes = std::make_unique<std::mutex[]>(kTurnRunoutSlots);
      if (node.type == 0) {
        node.subgameRoots = std::make_unique<SubgameRoot[]>(1);
        node.subgameRootCount = 1;
      }
    } else if (node.street == 3 && node.type == 0 && streetStart) {
      node.subgameRoots = std::make_unique<SubgameRoot[]>(kTurnRunoutSlots);
      node.subgameRootCount = kTurnRunoutSlots;
    }
    node.ownsResources = true;
    if (!node.children.empty()) {
      tree->maxChildCount = std::max(tree->maxChildCount, int32_t(node.children.size()));
      totalChildren += int64_t(node.children.size());
      ++withChildren;
    }
  }
  tree->meanChildCount = withChildren > 0 ? double(totalChildren) / withChildren : 0.0;
}

const std::vector<CardMask>& RootHands(const GameTree* tree) {
  const RunoutTree& runouts = *tree->runoutTree;
  if (tree->turnRunout < 0) return runouts.hands;
  const RunoutRecord& turn = runouts.records[tree->turnRunout];
  if (tree->riverRunout < 0) return turn.hands;
  return turn.children[tree->riverRunout].hands;
}

namespace {

ComboIndex ComboOfMask(CardMask hand) { return MakeComboIndex(LowestCard(hand), HighestCard(hand)); }

}  // namespace

void SetupTreeStorage(GameTree* tree, CardMask flop, int turnCard, int riverCard, const double* range0,
                      const double* range1, bool isomorphism) {
  if (isomorphism) tree->flags |= ISOMORPHISM_ON;
  // The dealt cards of the root street only.
  const int32_t rootStreet = RootStreet(tree);
  if (rootStreet < 3) riverCard = -1;
  if (rootStreet < 2) turnCard = -1;
  // Board masks.
  const CardMask turnMask = turnCard >= 0 ? CardBit(turnCard) : 0;
  const CardMask riverMask = riverCard >= 0 ? CardBit(riverCard) : 0;
  tree->flopMask = flop;
  tree->boardMask = flop | turnMask | riverMask;
  tree->comboRanges[0].assign(range0, range0 + kComboCount);
  tree->comboRanges[1].assign(range1, range1 + kComboCount);
  // One suit map for board, deck weights and ranges.
  SuitMap map = {0, 1, 2, 3};
  CardMask canonicalFlop = flop, canonicalTurn = turnMask, canonicalRiver = riverMask;
  if (isomorphism) CanonicalSuitMap(map, canonicalFlop, canonicalTurn, canonicalRiver);
  if (deckWeights.size() == size_t(kCardCount)) {
    for (Card c = 0; c < kCardCount; ++c) {
      Card target = isomorphism ? MakeCard(CardRank(c), map[CardSuit(c)]) : c;
      canonicalDeckWeights[target] = deckWeights[c];
    }
  }
  // Ranges under the suit map.
  std::vector<double> work[2];
  const double* ranges[2] = {range0, range1};
  for (int p = 0; p < 2; ++p) {
    work[p].resize(kComboCount);
    if (isomorphism)
      BoardSuitIsomorphism(flop, turnMask, riverMask, work[p].data(), ranges[p]);
    else
      work[p].assign(ranges[p], ranges[p] + kComboCount);
  }
  // The largest weight of each range.
  for (int p = 0; p < 2; ++p) {
    double best = 0.0;
    for (double w : work[p])
      if (w > best) best = w;
    tree->maxRangeWeight[p] = best;
  }
  // Runout tree of the canonical board.
  const int canonicalTurnCard = canonicalTurn ? LowestCard(canonicalTurn) : -1;
  const int canonicalRiverCard = canonicalRiver ? LowestCard(canonicalRiver) : -1;
  tree->runoutTree = new RunoutTree();
  BuildRunoutTree(*tree->runoutTree, canonicalFlop, canonicalTurnCard, canonicalRiverCard, isomorphism);
  SetHoles(*tree->runoutTree, work[0].data(), work[1].data());
  if (canonicalTurnCard >= 0) {
    tree->turnRunout = tree->runoutTree->cardToRecord[canonicalTurnCard];
    if (canonicalRiverCard >= 0)
      tree->riverRunout = tree->runoutTree->records[tree->turnRunout].cardToChild[canonicalRiverCard];
  }
  // Root reach in the runout tree's hand order.
  const std::vector<CardMask>& hands = RootHands(tree);
  for (int p = 0; p < 2; ++p) {
    tree->rootReach[p].resize(hands.size());
    for (size_t i = 0; i < hands.size(); ++i) tree->rootReach[p][i] = float(work[p][ComboOfMask(hands[i])]);
  }
  for (int p = 0; p < 2; ++p) NormalizeReach(tree->rootReach, tree->rangeWeights[p], p, hands);
  // River layouts, one per action count.
  for (size_t n = tree->maxChildCount + 1; n < tree->riverLayouts.size(); ++n) delete tree->riverLayouts[n];
  tree->riverLayouts.resize(tree->maxChildCount + 1, nullptr);
  for (int32_t n = 1; n <= tree->maxChildCount; ++n) {
    delete tree->riverLayouts[n];
    tree->riverLayouts[n] = BuildRiverLayout(n, tree->runoutTree->childHandCounts).release();
  }
  // The work copies go out of scope.
}

void BoardSuitIsomorphism(CardMask flop, CardMask turn, CardMask river, double* destination, const double* source) {
  // The canonical suit of every suit.
  SuitMap map;
  CardMask f = flop, t = turn, r = river;
  CanonicalSuitMap(map, f, t, r);
  // The map is a permutation of suits, so every destination is written.
  for (ComboIndex c = 0; c < kComboCount; ++c) {
    Card lo = comboCards[c].lo, hi = comboCards[c].hi;
    Card a = MakeCard(CardRank(lo), map[CardSuit(lo)]);
    Card b = MakeCard(CardRank(hi), map[CardSuit(hi)]);
    destination[MakeComboIndex(a, b)] = source[c];
  }
}

void SetSolverParameters(GameTree* tree, const int32_t pair[2]) {
  // Iteration cap of the level.
  iterationCap = pair[1] == 3 ? 2200 : 9000;
  // River storage kinds by root street.
  const int32_t rootStreet = RootStreet(tree);
  if (rootStreet == 1) {
    tree->riverStorageKinds[0] = pair[0];
    tree->riverStorageKinds[1] = pair[1];
  } else {
    tree->riverStorageKinds[0] = 0;
    tree->riverStorageKinds[1] = 0;
  }
  averagingExponent = rootStreet == 3 ? 4.0 : 1.5;
  averagingCap = rootStreet == 3 ? DBL_MAX : 262143.0;
  // How many first iterations average over tie runs.
  runAveragingIterations = pair[0] == 2 ? 30 : 0;
  // A tree whose every stake is 0 scales as if the largest were 1,
  // rather than handing an infinite scale to the storages.
  const double largest = tree->maxAmount > 0.0 ? tree->maxAmount : 1.0;
  tree->valueScale = 125.0 / largest * std::pow(2.0, precision.load(std::memory_order_relaxed));
}

void EstimateStorage(GameTree* tree) {
  // New storages for every node, in two passes: all are made aside first, so
  // that a failure (memory short, a refused mode) leaves every node with the
  // storages it had; then they replace the old ones, which cannot fail.
  const int32_t rootStreet = RootStreet(tree);
  struct NewStorages {
    std::unique_ptr<StorageInterface> primary, second;
    bool made = false;
  };
  std::vector<NewStorages> made(tree->nodes.size());
  int64_t totals[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < tree->nodes.size(); ++i) {
    const TreeNode& node = tree->nodes[i];
    if (node.type != 0) continue;
    if (tree->firstForgottenStreet != -1 && node.street >= tree->firstForgottenStreet) continue;
    const size_t actions = node.children.size();
    RiverLayout* layout = actions < tree->riverLayouts.size() ? tree->riverLayouts[actions] : nullptr;
    MakeStoragesFor(node, *tree->runoutTree, layout, tree->averagingMode != 0, rootStreet, tree->riverStorageKinds,
                    tree->formatVersion >= 5, tree->formatVersion >= 10, made[i].primary, made[i].second);
    made[i].made = true;
    if (made[i].primary && node.street >= 0 && node.street < 4)
      totals[node.street] += made[i].primary->GetValueCount(-1);
  }
  for (size_t i = 0; i < tree->nodes.size(); ++i) {
    if (!made[i].made) continue;
    TreeNode& node = tree->nodes[i];
    delete node.primaryStorage;
    delete node.secondStorage;
    node.primaryStorage = made[i].primary.release();
    node.secondStorage = made[i].second.release();
    node.storageReady = false;
  }
  // The value counts, stored only now that nothing can fail.
  for (int s = 0; s < 4; ++s) tree->storageValueCounts[s] = totals[s];
  // A fresh tree.
  tree->iteration = 0;
  tree->storageAllocated = false;
  iterationCounter = 0;
  // Storage bytes per street.
  for (int s = 0; s < 4; ++s) tree->storageBytes[s] = tree->storageValueCounts[s] * 6;
  if (!riverStrategyEnabled.load(std::memory_order_relaxed)) tree->storageBytes[3] = tree->storageValueCounts[3] * 2;
}

void ApplyCompression(const int32_t pair[2]) {
  GameTree* tree = gameTree;
  if (tree == nullptr) return;
  // The parameters that SetSolverParameters changes, given back when the
  // storages cannot be made: the tree then keeps its level, storages and solve.
  const int32_t savedCap = iterationCap;
  const double savedExponent = averagingExponent;
  const double savedAveragingCap = averagingCap;
  const int32_t savedRunIterations = runAveragingIterations;
  const int32_t savedKinds[2] = {tree->riverStorageKinds[0], tree->riverStorageKinds[1]};
  const double savedScale = tree->valueScale;
  SetSolverParameters(tree, pair);
  try {
    EstimateStorage(tree);
  } catch (...) {
    iterationCap = savedCap;
    averagingExponent = savedExponent;
    averagingCap = savedAveragingCap;
    runAveragingIterations = savedRunIterations;
    tree->riverStorageKinds[0] = savedKinds[0];
    tree->riverStorageKinds[1] = savedKinds[1];
    tree->valueScale = savedScale;
    throw;
  }
  ClearIterationHistory();
}

void DestroyGameTree(GameTree* tree) {
  if (tree->runoutTree != nullptr) {
    delete tree->runoutTree;
    tree->runoutTree = nullptr;
  }
  for (int p = 0; p < 2; ++p) {
    tree->rangeWeights[p].clear();
    tree->rootReach[p].clear();
    tree->comboRanges[p].clear();
  }
  for (TreeNode& node : tree->nodes) {
    if (node.ownsResources) {
      delete node.primaryStorage;
      delete node.secondStorage;
      node.turnMutexes.reset();
      node.subgameRoots.reset();  // each record releases its pooled arrays
      node.subgameRootCount = 0;
    }
    node.primaryStorage = nullptr;
    node.secondStorage = nullptr;
    node.children.clear();
  }
  tree->nodes.clear();
  // River storages point into the layouts: the layouts go after them.
  for (RiverLayout*& layout : tree->riverLayouts) {
    delete layout;
    layout = nullptr;
  }
  tree->riverLayouts.clear();
}

void FreeGameTree() {
  if (gameTree == nullptr) return;
  GameTree* tree = gameTree;
  gameTree = nullptr;
  delete tree;  // the destructor runs DestroyGameTree
  FreeScratchPools();
}

std::string TreeFlagsText() {
  if (gameTree == nullptr) return "";
  static const char* const kNames[3] = {"INCOMPLETE_TREE", "ISOMORPHISM_ON", "NEW_TREE"};
  std::string text;
  for (int bit = 0; bit < 3; ++bit) {
    if (!(gameTree->flags & (1 << bit))) continue;
    if (!text.empty()) text += ' ';
    text += kNames[bit];
  }
  return text;
}

StorageEstimate* GetStorageEstimate() {
  if (gameTree == nullptr) return nullptr;
  auto* estimate = static_cast<StorageEstimate*>(std::malloc(sizeof(StorageEstimate)));
  if (estimate == nullptr) return nullptr;
  for (int s = 0; s < 4; ++s) {
    estimate->storageValueCounts[s] = gameTree->storageValueCounts[s];
    estimate->storageBytes[s] = gameTree->storageBytes[s];
  }
  estimate->meanChildCount = gameTree->meanChildCount;
  estimate->maxChildCount = gameTree->maxChildCount;
  return estimate;
}

int64_t EstimatedStorageBytes() {
  StorageEstimate* estimate = GetStorageEstimate();
  if (estimate == nullptr) return 0;
  int64_t total = estimate->storageBytes[1] + estimate->storageBytes[2] + estimate->storageBytes[3];
  std::free(estimate);
  return total;
}

int32_t CountTerminalNodes(const GameTree* tree, int32_t node) {
  int32_t count = 0;
  std::vector<int32_t> pending{node};
  while (!pending.empty()) {
    const TreeNode& current = tree->nodes[pending.back()];
    pending.pop_back();
    if (current.type != 0) ++count;
    for (int32_t child : current.children) pending.push_back(child);
  }
  return count;
}
