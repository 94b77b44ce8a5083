// Reach along a path, card-removal sums and the query collection step (see
// node_reach.h).
#include "query/node_reach.h"

#include <algorithm>
#include <mutex>

#include "game/runout_tree.h"
#include "query/river_blocks.h"
#include "query/worker_share.h"
#include "base/output.h"
#include "solver/cfr_traversal.h"
#include "solver/chance_nodes.h"
#include "solver/game_tree.h"
#include "solver/hand_vector_ops.h"
#include "solver/solve_driver.h"
#include "storage/storage_interface.h"

namespace {

// Opponent reach that each hand can meet, in double.
void CompatibleSums(std::vector<double>& sums, const PooledArray& reach, const RunoutView& hands) {
  // Every hand starts at 0, so an absent reach yields a full-length list of zeros rather than an
  // empty one.
  sums.assign(hands.handCount, 0.0);
  if (!reach.data) return;
  double total = 0.0;
  // The first pass gathers T, the opponent's total reach, and C[c], the reach of the hands holding
  // card c, with one slot for each of the 52 cards.
  double perCard[52] = {};
  for (int32_t h = 0; h < hands.handCount; ++h) {
    const double r = reach.data[h];
    // The packed hand keeps the lower card in the low byte and the higher card in the high byte.
    const uint16_t packed = static_cast<uint16_t>(hands.packedHands[h]);
    total += r;
    perCard[packed & 0xFF] += r;
    perCard[packed >> 8] += r;
  }
  for (int32_t h = 0; h < hands.handCount; ++h) {
    const uint16_t packed = static_cast<uint16_t>(hands.packedHands[h]);
    // Example: T = 10, C[lo] = 3, C[hi] = 2 and the hand's own opponent reach 1 give s = 10 - 3 -
    // 2 + 1 = 6, because the hand was counted in both card sums.
    const double s = total - perCard[packed & 0xFF] - perCard[packed >> 8] + reach.data[h];
    // Rounding may leave a tiny negative residue where nothing can be met.
    sums[h] = s > 0.0 ? s : 0.0;
  }
}

// Release drops earlier contents; with n = 0 nothing is allocated, and the callers' loops, bounded
// by the hand count, never touch data.
void SizedZeros(PooledArray& a, int32_t n) {
  a.Release();
  a.count = n;
  if (n > 0) AllocatePooledArray(a, true);
}

// The strategy a reach walk plays at a decision node: the average strategy
// while averaging is active, else the current one with a uniform default.
// A node of a tree never solved gets its memory here, alone (multi-threaded
// walks make sure beforehand that the whole tree has it). A worker carries a
// reach only through the decisions it trains.
void PathStrategy(GameTree* tree, TreeNode* node, PooledArray* rows, int32_t turn, int32_t river) {
  // This check comes before any storage is tested or allocated.
  RequireTrainedHere(static_cast<int32_t>(node - tree->nodes.data()), turn);
  if (!node->primaryStorage) ThrowCommandError("strategy not available (street forgotten)");
  // Memory is given to this node alone; a failed allocation becomes a command error instead of
  // reading rows that do not exist.
  if (!node->storageReady && !AllocateNodeStorages(tree, static_cast<int32_t>(node - tree->nodes.data())))
    ThrowCommandError("out of memory");
  const int32_t n = static_cast<int32_t>(node->children.size());
  if (AveragingActive(tree) && node->secondStorage) {
    GetAverageStrategy(node, rows, turn, river);
  } else {
    // One default per action, each 1/n: with three children, 1/3 each.
    std::vector<float> defaults(n, 1.0f / static_cast<float>(n));
    node->primaryStorage->GetStrategy(rows, turn, river, defaults.data());
  }
}

}  // namespace

// The list is chosen by which index is negative: turn < 0 selects the root whatever river holds,
// and river is looked at only once turn is set. Neither index is range-checked here.
RunoutView RunoutOf(const RunoutTree& runouts, int32_t turn, int32_t river) {
  RunoutView view;
  if (turn < 0) {
    view.handCount = static_cast<int32_t>(runouts.hands.size());
    view.packedHands = runouts.packedHands.data();
    view.comboToHand = runouts.comboToHand.data();
  } else if (river < 0) {
    const RunoutRecord& record = runouts.records[turn];
    view.handCount = static_cast<int32_t>(record.hands.size());
    view.packedHands = record.packedHands.data();
    view.comboToHand = record.comboToHand.data();
  } else {
    const RiverRecord& record = runouts.records[turn].children[river];
    view.handCount = static_cast<int32_t>(record.hands.size());
    view.packedHands = record.packedHands.data();
    view.comboToHand = record.comboToHand.data();
  }
  return view;
}

int32_t RunoutTurnCards(const RunoutTree& runouts) {
  int32_t cards = 0;
  // The turn records' weights add up to the cards that can come on the turn, so 49 after a flop
  // with a full deck leaves 45.
  for (const RunoutRecord& record : runouts.records) cards += record.weight;
  return cards - 4;
}

int32_t RunoutRiverCards(const RunoutTree& runouts, int32_t turn) {
  // A turn index outside the records gives 0 river cards, so any factor built on it is 0.
  if (turn < 0 || turn >= static_cast<int32_t>(runouts.records.size())) return 0;
  int32_t cards = 0;
  for (const RiverRecord& record : runouts.records[turn].children) cards += record.weight;
  return cards - 4;
}

double RunoutFactor(const RunoutTree& runouts, int32_t turn, int32_t river) {
  if (river >= 0) return 1.0;
  if (turn >= 0) return RunoutRiverCards(runouts, turn);
  // Before the turn card, the river count is taken under turn record 0 for every turn: with a full
  // deck 45 x 44 = 1980.
  return static_cast<double>(RunoutTurnCards(runouts)) * static_cast<double>(RunoutRiverCards(runouts, 0));
}

void SumCompatibleWeights(PooledArray& values, PooledArray& weights, const PooledArray& value,
                          const PooledArray& reach, const PooledArray& own, const RunoutView& hands, double m) {
  std::vector<double> sums;
  CompatibleSums(sums, reach, hands);
  const int32_t n = hands.handCount;
  SizedZeros(values, n);
  SizedZeros(weights, n);
  for (int32_t h = 0; h < n; ++h) {
    const double s = sums[h];
    // The s > 0 test keeps a hand that can meet no opponent reach at 0 instead of infinity or NaN;
    // the quotient is taken in double and only then stored as float.
    if (value.data && h < value.count && s > 0.0) values.data[h] = static_cast<float>(value.data[h] / s);
    if (own.data && h < own.count) weights.data[h] = static_cast<float>(m * own.data[h] * s);
  }
}

void CompatibleReachPerHand(PooledArray& out, const PooledArray& opponent, const PooledArray& own,
                            const RunoutView& hands, double m) {
  std::vector<double> sums;
  CompatibleSums(sums, opponent, hands);
  SizedZeros(out, hands.handCount);
  // Without own, out keeps the zeros SizedZeros wrote.
  if (!own.data) return;
  for (int32_t h = 0; h < hands.handCount && h < own.count; ++h)
    out.data[h] = static_cast<float>(m * own.data[h] * sums[h]);
}

double CompatibleReachTotal(const PooledArray& opponent, const PooledArray& own, const RunoutView& hands,
                            double m) {
  if (!own.data) return 0.0;
  std::vector<double> sums;
  CompatibleSums(sums, opponent, hands);
  double total = 0.0;
  // Terms are summed in double, without the float rounding of each term that
  // CompatibleReachPerHand stores.
  for (int32_t h = 0; h < hands.handCount && h < own.count; ++h) total += m * own.data[h] * sums[h];
  return total;
}

std::vector<int32_t> PathVector(const GameTree* tree, const TreeNode* node) {
  std::vector<int32_t> path;
  // Parent links are followed up to the root, whose parentIndex is negative. A node missing from
  // its parent's child list is recorded as -1, and ReachAlongPath stops at that step.
  while (node->parentIndex >= 0) {
    const TreeNode& parent = tree->nodes[node->parentIndex];
    const int32_t self = static_cast<int32_t>(node - tree->nodes.data());
    auto it = std::find(parent.children.begin(), parent.children.end(), self);
    path.push_back(it == parent.children.end() ? -1 : static_cast<int32_t>(it - parent.children.begin()));
    node = &parent;
  }
  return path;
}

void ReachAlongPath(TraversalContext& ctx, const TreeNode* target, int32_t turn, int32_t river,
                    std::vector<int32_t>& path, PooledArray out[2]) {
  GameTree* tree = ctx.tree;
  TreeNode& node = *ctx.node;
  // At the target (a split point stops here, before its card).
  if (&node == target && ctx.turn == turn && ctx.river == river) {
    CopyArray(out[0], ctx.otherReach);
    CopyArray(out[1], ctx.reach);
    return;
  }
  const RunoutTree& runouts = *tree->runoutTree;
  TraversalContext next;
  next.tree = tree;
  // A turn or river node reached before its card first takes a chance step back into the same node
  // with the card set, and only then counts as a decision.
  if (node.street >= 2 && ctx.turn < 0) {
    // Through the turn card of a chance node.
    if (turn < 0 || turn >= static_cast<int32_t>(runouts.records.size())) return;
    const RunoutRecord& record = runouts.records[turn];
    next.node = &node;
    next.turn = turn;
    RemapToRunout(record, next.reach, ctx.reach);
    RemapToRunout(record, next.otherReach, ctx.otherReach);
  } else if (node.street == 3 && ctx.river < 0) {
    // Through the river card of a chance node.
    if (river < 0 || ctx.turn < 0 || river >= static_cast<int32_t>(runouts.records[ctx.turn].children.size()))
      return;
    const RiverRecord& record = runouts.records[ctx.turn].children[river];
    next.node = &node;
    next.turn = ctx.turn;
    next.river = river;
    RemapToRunout(record, next.reach, ctx.reach);
    RemapToRunout(record, next.otherReach, ctx.otherReach);
  } else {
    // A decision node on the path.
    if (node.type != 0 || path.empty()) return;
    const int32_t position = path.back();
    path.pop_back();
    const int32_t n = static_cast<int32_t>(node.children.size());
    if (position < 0 || position >= n) return;
    std::vector<PooledArray> rows(n);
    PathStrategy(tree, &node, rows.data(), ctx.turn, ctx.river);
    next.node = &tree->nodes[node.children[position]];
    next.turn = ctx.turn;
    next.river = ctx.river;
    // Player 0's reach is otherReach, so his action scales otherReach and leaves the other reach
    // unchanged; player 1's action scales reach.
    if (node.player == 0) {
      MultiplyArrays(next.otherReach, ctx.otherReach, rows[position]);
      CopyArray(next.reach, ctx.reach);
    } else {
      MultiplyArrays(next.reach, ctx.reach, rows[position]);
      CopyArray(next.otherReach, ctx.otherReach);
    }
  }
  // The arrays of next are released on both exits, so an error deeper on the path, such as a
  // forgotten street, does not leave them allocated.
  try {
    ReachAlongPath(next, target, turn, river, path, out);
  } catch (...) {
    DestroyTraversalContext(next);
    throw;
  }
  DestroyTraversalContext(next);
}

void NodeReach(GameTree* tree, PooledArray out[2], const TreeNode* target, int32_t turn, int32_t river) {
  TraversalContext ctx;
  ctx.tree = tree;
  ctx.node = &tree->nodes[0];
  // The walk starts at the tree's own runout, so a tree built on a dealt turn or river is already
  // past those chance steps.
  ctx.turn = tree->turnRunout;
  ctx.river = tree->riverRunout;
  for (int p = 0; p < 2; ++p) {
    // Player 0's root reach goes to otherReach and player 1's to reach, the convention
    // ReachAlongPath expects.
    PooledArray& array = p == 0 ? ctx.otherReach : ctx.reach;
    const std::vector<float>& source = tree->rootReach[p];
    array.count = static_cast<int32_t>(source.size());
    AllocatePooledArray(array, false);
    if (array.data) std::copy(source.begin(), source.end(), array.data);
  }
  std::vector<int32_t> path = PathVector(tree, target);
  try {
    ReachAlongPath(ctx, target, turn, river, path, out);
  } catch (...) {
    DestroyTraversalContext(ctx);
    throw;
  }
  DestroyTraversalContext(ctx);
}

void CollectNodeEv(TraversalContext& c) {
  GameTree* tree = c.tree;
  // queryFocus is taken to be an EvQuery without any check.
  EvQuery& query = *static_cast<EvQuery*>(tree->queryFocus);
  const RunoutTree& runouts = *tree->runoutTree;
  if (c.node != query.node) return;
  if (query.allRunouts) {
    // Every dealt runout of the node, under the map's mutex.
    const int32_t street = c.node->street;
    // Only visits with the node's own card dealt count; the visit before that card (the split
    // point) is skipped.
    const bool dealt = (street == 3 && c.river >= 0) || (street == 2 && c.turn >= 0);
    if (!dealt) return;
    // Both arrays are filled before the mutex is taken, so the lock covers only the map update.
    auto* values = new PooledArray;
    auto* weights = new PooledArray;
    SumCompatibleWeights(*values, *weights, c.value, c.reach, c.otherReach, RunoutOf(runouts, c.turn, c.river),
                         RunoutFactor(runouts, c.turn, c.river));
    std::unique_lock<std::mutex> guard;
    // With no mutex set, the map is updated without a lock.
    if (query.perRunoutMutex) guard = std::unique_lock<std::mutex>(*query.perRunoutMutex);
    auto& entry = query.perRunout[{c.turn, c.river}];
    // A runout visited again replaces its earlier pair, and the map entry frees the pair it held
    // before taking the new one.
    delete entry.first;
    delete entry.second;
    entry = {values, weights};
    return;
  }
  // Only the query's own runout.
  if (c.turn != query.turn || c.river != query.river) return;
  SumCompatibleWeights(query.values, query.weights, c.value, c.reach, c.otherReach,
                       RunoutOf(runouts, c.turn, c.river), RunoutFactor(runouts, c.turn, c.river));
}

// Stores a plain function pointer; calling it again has no further effect.
void InstallQueryHooks() { collectNodeEvHook = CollectNodeEv; }
