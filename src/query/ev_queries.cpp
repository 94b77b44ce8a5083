// Expected-value queries (see ev_queries.h). A query holds treeMutex through
// all its steps, so that the stored values and the strategies it walks come
// from one iteration of a running solve. Step by step:
//   1. Refresh the cached results when iterations were run since the last
//      measurement: the evaluation passes also store the subgame-root values
//      that the query walk takes instead of walking earlier streets' chance
//      nodes.
//   2. Turn and river runout of the cards (canonical suits with isomorphism).
//   3. Open the river blocks of the node's subgame when the river is dealt,
//      carry both reaches from the root to the node, run the
//      traversal from the node in mode 2 (phase 0 queues subgames, phase 1
//      runs them, phase 2 takes their results; the collection step fills the
//      query's values and weights at the node), close the blocks.
//   4. Expand to 1326 combos, map back to real suits and mark the combos
//      the player's range does not hold.
// On a coordinator, step 3 for a node inside a worker's turn subgame runs on
// that worker (see ev_queries.h); steps 1, 2 and 4 stay here.
#include "query/ev_queries.h"

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "game/node_path.h"
#include "game/number_list.h"
#include "game/runout_tree.h"
#include "game/spot.h"
#include "game/tree_building.h"
#include "query/equities.h"
#include "query/forgotten_subgames.h"
#include "query/node_display.h"
#include "query/node_reach.h"
#include "query/river_blocks.h"
#include "query/strategy_queries.h"
#include "query/worker_share.h"
#include "base/script_state.h"
#include "solver/cfr_traversal.h"
#include "solver/chance_nodes.h"
#include "solver/game_tree.h"
#include "solver/hand_vector_ops.h"
#include "solver/solve_driver.h"
#include "solver/solver_hooks.h"
#include "solver/subgame_scheduling.h"
#include "solver/terminal_kernels.h"

bool (*remoteEvReader)(int32_t, int32_t, int32_t, int32_t, PooledArray&, PooledArray&) = nullptr;

namespace {

void ReleaseQueuedSubgames() {
  for (TraversalContext* context : pendingSubgames) {
    DestroyTraversalContext(*context);
    delete context;
  }
  pendingSubgames.clear();
}

void ReleasePerRunout(EvQuery& query) {
  for (auto& entry : query.perRunout) {
    delete entry.second.first;
    delete entry.second.second;
  }
  query.perRunout.clear();
}

// The walk's context at the query node: the opponent's reach in `reach`,
// the player's own reach in `otherReach`.
void StartContext(TraversalContext& ctx, const PooledArray pair[2], int32_t player) {
  ctx.reach.Release();
  ctx.otherReach.Release();
  ctx.value.Release();
  ctx.bestResponse.Release();
  CopyArray(ctx.reach, pair[1 - player]);
  CopyArray(ctx.otherReach, pair[player]);
}

void PrintEnd() {
  if (endString.empty()) OutPrintf("END\n");
}

std::string RootAsFirstNode(const std::string& text) { return text == "r" ? "r:0" : text; }

// calc_ev's lists: the EV and weight lists in display order.
void DisplayEv(const Tokens& tokens, std::vector<double>& ev, std::vector<double>& weights) {
  if (tokens.size() < 3) ThrowArgumentError(tokens);
  const int player = ParsePlayer(tokens[1]);
  NodePath path = ParseQueryPath(RootAsFirstNode(tokens[2]));
  if (!path.node) ThrowIncorrectPath();
  std::vector<double> values(kComboCount, 0.0), masses(kComboCount, 0.0);
  ComputeNodeEv(player, path.node->schematicIndex, path.turn, path.river, values.data(), masses.data());
  const double halfPot = potValues[2] / 2;
  for (double& v : values)
    if (!std::isnan(v)) v = headerFlag ? 0.0 : v + halfPot;
  PermuteToDisplayOrder(ev, comboDisplayOrder, values);
  PermuteToDisplayOrder(weights, comboDisplayOrder, masses);
}

// Both reaches at the target, carried from the given reaches at a subgame
// root (turn runout `turn` dealt there) instead of from the tree's root.
void ReachFromSubgameRoot(GameTree* tree, TreeNode* root, const PooledArray rootReach[2], const TreeNode* target,
                          int32_t turn, int32_t river, PooledArray out[2]) {
  std::vector<int32_t> path = PathVector(tree, target);
  const size_t above = PathVector(tree, root).size();
  if (path.size() < above) ThrowIncorrectPath();
  path.resize(path.size() - above);
  TraversalContext ctx;
  ctx.tree = tree;
  ctx.node = root;
  ctx.turn = turn;
  ctx.river = -1;
  CopyArray(ctx.otherReach, rootReach[0]);
  CopyArray(ctx.reach, rootReach[1]);
  try {
    ReachAlongPath(ctx, target, turn, river, path, out);
  } catch (...) {
    DestroyTraversalContext(ctx);
    throw;
  }
  DestroyTraversalContext(ctx);
}

// The query walk; the reaches come from the tree's root, or from
// `startReach` at subgame root `start` when one is given.
void RunQueryWalk(GameTree* tree, int32_t player, TreeNode* start, const PooledArray* startReach) {
  EvQuery& query = *static_cast<EvQuery*>(tree->queryFocus);
  // Pass state of a node query.
  tree->mode = 2;
  tree->currentPlayer = player;
  RegisterScratchPool(tree);
  // The river blocks of the node's subgame (nothing off the river).
  RiverBlocksOpen blocks(tree, query.node, query.turn, true);
  TraversalContext ctx;
  ctx.tree = tree;
  ctx.node = query.node;
  ctx.turn = query.turn;
  ctx.river = query.river;
  try {
    // Both players' reach at the node.
    PooledArray pair[2];
    if (start) {
      ReachFromSubgameRoot(tree, start, startReach, query.node, query.turn, query.river, pair);
      // A request whose path the reach walk cannot follow is refused.
      if (!pair[0].count || !pair[1].count) ThrowIncorrectPath();
    } else {
      NodeReach(tree, pair, query.node, query.turn, query.river);
    }
    StartContext(ctx, pair, player);
    // The showdown masks of this thread for a node inside a river
    // subgame (a river root computes them itself).
    const TreeNode* parent = query.node->parentIndex >= 0 ? &tree->nodes[query.node->parentIndex] : nullptr;
    if (query.turn >= 0 && query.river >= 0 && (RootStreet(tree) == 3 || (parent && parent->street == 3)))
      ComputeReachMasks(ThreadReachMaskTable(), ctx.reach.data,
                        tree->runoutTree->records[query.turn].children[query.river]);
    // Walk the node, then its subgames.
    tree->phase = 0;
    TraverseNode(ctx);
    tree->phase = 1;
    TraverseSubgames();
    tree->phase = 2;
    StartContext(ctx, pair, player);
    pendingMergeCursor = 0;
    TraverseNode(ctx);
  } catch (...) {
    DestroyTraversalContext(ctx);
    ReleaseQueuedSubgames();
    throw;
  }
  // Clean up the pass state and close the blocks.
  DestroyTraversalContext(ctx);
  ReleaseQueuedSubgames();
  blocks.Close(false);
}

// The walk of a query under treeMutex, with the query as the
// tree's focus. The pass state is put back afterwards, so nothing outside a
// pass sees the query's mode. Leaves the results in query.values and
// query.weights.
void WalkQuery(GameTree* tree, EvQuery& query, int32_t player, TreeNode* start, const PooledArray* startReach) {
  std::lock_guard<TreeMutex> guard(treeMutex);
  InstallQueryHooks();
  const int32_t savedMode = tree->mode, savedPlayer = tree->currentPlayer, savedPhase = tree->phase;
  auto restore = [&] {
    tree->queryFocus = nullptr;
    tree->mode = savedMode;
    tree->currentPlayer = savedPlayer;
    tree->phase = savedPhase;
    ReleasePerRunout(query);
  };
  tree->queryFocus = &query;
  try {
    RunQueryWalk(tree, player, start, startReach);
  } catch (...) {
    restore();
    throw;
  }
  restore();
}

}  // namespace

void RunNodeQuery(GameTree* tree, int32_t player) { RunQueryWalk(tree, player, nullptr, nullptr); }

void SubgameRootReach(int32_t rootIndex, int32_t turn, PooledArray out[2]) {
  GameTree* tree = gameTree;
  if (!tree || rootIndex < 0 || rootIndex >= static_cast<int32_t>(tree->nodes.size())) ThrowIncorrectPath();
  std::lock_guard<TreeMutex> guard(treeMutex);
  NodeReach(tree, out, &tree->nodes[rootIndex], turn, -1);
}

void ComputeSubgameEv(int32_t player, int32_t nodeIndex, int32_t turn, int32_t river, int32_t rootIndex,
                      const PooledArray rootReach[2], PooledArray& values, PooledArray& weights) {
  GameTree* tree = gameTree;
  if (!tree) ThrowCommandError("no tree");
  const int32_t count = static_cast<int32_t>(tree->nodes.size());
  if (nodeIndex < 0 || nodeIndex >= count || rootIndex < 0 || rootIndex >= count) ThrowIncorrectPath();
  TreeNode& node = tree->nodes[nodeIndex];
  if (!tree->storageAllocated) ThrowCommandError("out of memory");
  if (node.type == 0 && !node.primaryStorage) ThrowCommandError("strategy not available (street forgotten)");
  EvQuery query;
  std::mutex perRunoutMutex;
  query.node = &node;
  query.turn = turn;
  query.river = river;
  query.perRunoutMutex = &perRunoutMutex;
  WalkQuery(tree, query, player, &tree->nodes[rootIndex], rootReach);
  values = std::move(query.values);
  weights = std::move(query.weights);
}

void ComputeNodeEv(int32_t player, int32_t nodeIndex, int32_t turnCard, int32_t riverCard, double ev[1326],
                   double weights[1326]) {
  GameTree* tree = gameTree;
  if (!tree) return;
  // A worker never trains the flop, which the reach from the root crosses,
  // and a measurement of its own would overwrite the subgame values its
  // coordinator's queries read.
  RefuseOnAWorker();
  if (nodeIndex < 0 || nodeIndex >= static_cast<int32_t>(tree->nodes.size())) ThrowIncorrectPath();
  TreeNode& node = tree->nodes[nodeIndex];
  // The tree is held for the whole query: the walk takes the subgame-root
  // values that the results refresh stored, and both must come from the
  // strategies of one iteration of a running solve. The refresh, a re-solve
  // and the walk take the lock again inside this hold.
  std::lock_guard<TreeMutex> hold(treeMutex);
  // Allocation happens here too; a tree whose storages do not fit
  // is not walked.
  const bool stale = tree->cachedIteration != tree->iteration || !tree->storageAllocated;
  if (stale) {
    IterationRecord record;
    GetResults(record);
  }
  if (!tree->storageAllocated) ThrowCommandError("out of memory");
  // Runout of the cards.
  const RunoutEntry entry = RunoutEntryOfCards(tree, turnCard, riverCard);
  if ((turnCard >= 0 && entry.turn < 0) || (riverCard >= 0 && entry.river < 0)) ThrowIncorrectPath();
  PooledArray values, masses;
  // A node inside a worker's subgame is walked by that worker: the storages
  // here were never trained.
  if (!remoteEvReader || !remoteEvReader(player, nodeIndex, turnCard, riverCard, values, masses)) {
    // A forgotten street's subgame of these cards is solved first.
    EnsureQuerySubgame(tree, &node, entry.turn, entry.river);
    // A node before the card of its street is its own chance step: where that
    // step takes the stored subgame-root values, the walk reads none of the
    // node's storages, so a forgotten node can be asked about there.
    const bool beforeRiverCard = node.street == 3 && entry.turn >= 0 && entry.river < 0;
    const bool takesStored =
        (node.street == 2 && entry.turn < 0) || (beforeRiverCard && QueriesTakeStoredRiverValues(tree));
    if (node.type == 0 && !node.primaryStorage && !takesStored)
      ThrowCommandError("strategy not available (street forgotten)");
    EvQuery query;
    std::mutex perRunoutMutex;
    query.node = &node;
    query.turn = entry.turn;
    query.river = entry.river;
    query.perRunoutMutex = &perRunoutMutex;
    WalkQuery(tree, query, player, nullptr, nullptr);
    values = std::move(query.values);
    masses = std::move(query.weights);
  }
  // Values back to combos.
  const RunoutView view = RunoutOf(*tree->runoutTree, entry.turn, entry.river);
  std::vector<float> zeros(kComboCount, 0.0f);
  std::vector<float> valueGrid = BuildComboVector(*tree->runoutTree, values.data ? values.data : zeros.data(),
                                                  entry.turn, entry.river, true);
  float weightGrid[kComboCount];
  ExpandToComboGrid(weightGrid, masses.data ? masses.data : zeros.data(), view.comboToHand, true);
  // Back to real combos.
  if (tree->flags & ISOMORPHISM_ON) {
    const CardMask turnMask = turnCard >= 0 ? CardBit(turnCard) : 0;
    const CardMask riverMask = riverCard >= 0 ? CardBit(riverCard) : 0;
    CanonicalToRealCombos(tree->flopMask, turnMask, riverMask, ev, valueGrid.data());
    CanonicalToRealCombos(tree->flopMask, turnMask, riverMask, weights, weightGrid);
  } else {
    for (int c = 0; c < kComboCount; ++c) {
      ev[c] = valueGrid[c];
      weights[c] = weightGrid[c];
    }
  }
  // Combos outside the player's range are NaN.
  const std::vector<double>& range = tree->comboRanges[player == 1 ? 1 : 0];
  for (int c = 0; c < kComboCount; ++c)
    if (range[c] == 0.0) ev[c] = weights[c] = NAN;
}

std::vector<int32_t> BuildHandStrengthTable(const std::string& pathText) {
  NodePath path = ParseQueryPath(RootAsFirstNode(pathText));
  if (!path.node) ThrowIncorrectPath();
  const int player = path.node->player == 1 ? 1 : 0;
  // Equity against the opponent at the node.
  std::vector<double> ones(kComboCount, 1.0), equity(kComboCount, 0.0), weights(kComboCount, 0.0);
  ComputeNodeEquity(player, path.turn, path.river, ones.data(), ones.data(), equity.data(), weights.data());
  // Display order, sorted by decreasing equity.
  std::vector<double> display;
  PermuteToDisplayOrder(display, comboDisplayOrder, equity);
  return SortByDecreasingValue(display);
}

void CalcEvCommand(const Tokens& tokens) {
  std::vector<double> ev, weights;
  DisplayEv(tokens, ev, weights);
  PrintNumberList(ev, "%.9g", "nan");
  PrintNumberList(weights, "%.9g", "0");
  PrintEnd();
}

void CalcEvPpCommand(const Tokens& tokens) {
  std::vector<double> ev, weights;
  DisplayEv(tokens, ev, weights);
  for (int32_t p : BuildHandStrengthTable(tokens[2]))
    OutPrintf("%s: %.2f; %.2f\n", ComboName(p).c_str(), ev[p], weights[p]);
  PrintEnd();
}

void CalcEvLineCommand(const Tokens& tokens) {
  if (tokens.size() < 3) ThrowArgumentError(tokens);
  ParsePlayer(tokens[1]);
  ParseQueryPath(RootAsFirstNode(tokens[2]));
  PrintNumberList(std::vector<double>(kComboCount, 0.0), "%.9g", "nan");
  PrintNumberList(std::vector<double>(kComboCount, 1.0), "%.9g", "0");
  PrintEnd();
}

void ShowStrategyPpCommand(const Tokens& tokens) {
  NodePath path = ParseQueryPath(tokens[1]);
  if (!IsDecisionNode(path)) ThrowIncorrectPath();
  // Every action's row from the same iteration of a running solve.
  std::lock_guard<TreeMutex> hold(treeMutex);
  // One EV row per action.
  const int32_t n = static_cast<int32_t>(path.node->children.size());
  std::vector<std::vector<double>> rows(n);
  for (int32_t a = 0; a < n; ++a) {
    std::vector<double> row(kComboCount, 0.0);
    GetNodeStrategy(path.node->schematicIndex, a, path.turn, path.river, row.data());
    PermuteToDisplayOrder(rows[a], comboDisplayOrder, row);
  }
  // Print the table, strongest hand first.
  std::string text;
  char buffer[64];
  for (int32_t p : BuildHandStrengthTable(tokens[1])) {
    text += ComboName(p);
    text += ": ";
    for (int32_t a = 0; a < n; ++a) {
      snprintf(buffer, sizeof(buffer), "  %.6f", rows[a][p]);
      text += buffer;
    }
    text += '\n';
  }
  OutText(text);
  PrintEnd();
}
