// Showdown equities (see equities.h). The runout walk deals every turn card
// still to come and every river card below it, evaluates one showdown per
// river runout with stake 1 against the opponent's reach (each hand gets
// the opponent reach it beats minus the reach it loses to), adds the river
// results into the turn's hand order through each suit variant's hand map
// and averages them over the river cards, then likewise over the turn cards.
// Every hand list leaves out the hands that hold the dealt card, so each pair
// of hands is averaged over exactly its own runouts.
#include "query/equities.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <new>

#include "game/hand_lists.h"
#include "game/node_path.h"
#include "game/number_list.h"
#include "game/runout_tree.h"
#include "game/spot.h"
#include "game/tree_building.h"
#include "query/node_reach.h"
#include "query/range_queries.h"
#include "query/strategy_queries.h"
#include "solver/chance_nodes.h"
#include "solver/game_tree.h"
#include "solver/hand_vector_ops.h"
#include "solver/solve_driver.h"
#include "base/script_state.h"
#include "solver/terminal_kernels.h"

namespace {

// Real-suit deck weights of a runout tree built without isomorphism, or
// null: the tree's own merge (canonical deck weights when they are on).
struct EquityWalk {
  const RunoutTree* runouts = nullptr;
  const double* realDeckWeights = nullptr;
};

// Weight of each sibling record under real deck weights: N / W x weight of
// its card, N the number of siblings and W the sum of their cards' weights.
template <typename Record>
std::vector<double> RealDealWeights(const std::vector<Record>& siblings, const double* deck) {
  std::vector<double> weights(siblings.size(), 1.0);
  if (!deck) return weights;
  double total = 0.0;
  for (const Record& record : siblings) total += deck[record.card];
  const double scale = total > 0.0 ? static_cast<double>(siblings.size()) / total : 0.0;
  for (size_t i = 0; i < siblings.size(); ++i) weights[i] = scale * deck[siblings[i].card];
  return weights;
}

void ZerosOf(PooledArray& a, int32_t n) {
  a.Release();
  a.count = n;
  if (n > 0) AllocatePooledArray(a, true);
}

void EquityRunoutWalk(const EquityWalk& walk, int32_t turn, int32_t river, const PooledArray& opponent,
                      PooledArray& values) {
  const RunoutTree& runouts = *walk.runouts;
  if (turn >= 0 && river >= 0) {
    // A river runout: one showdown with stake 1.
    const RiverRecord& record = runouts.records[turn].children[river];
    ComputeReachMasks(ThreadReachMaskTable(), opponent.data, record);
    values.Release();
    ShowdownValue(HandListOf(record), values, opponent, 1.0, 0.0f);
    return;
  }
  if (turn >= 0) {
    // A turn runout: the average over its river cards.
    const RunoutRecord& record = runouts.records[turn];
    ZerosOf(values, static_cast<int32_t>(record.hands.size()));
    const std::vector<double> weights = RealDealWeights(record.children, walk.realDeckWeights);
    for (size_t j = 0; j < record.children.size(); ++j) {
      const RiverRecord& child = record.children[j];
      PooledArray childOpponent, childValues;
      RemapToRunout(child, childOpponent, opponent);
      EquityRunoutWalk(walk, turn, static_cast<int32_t>(j), childOpponent, childValues);
      if (walk.realDeckWeights)
        AccumulateMapped(values, childValues, child.suitMaps[0].data(), weights[j]);
      else
        AccumulateChildRunouts(child, values, childValues, 1.0);
    }
    ScaleArray(values, 1.0f / static_cast<float>(RunoutRiverCards(runouts, turn)));
    return;
  }
  // The flop: the average over the turn cards.
  ZerosOf(values, static_cast<int32_t>(runouts.hands.size()));
  const std::vector<double> weights = RealDealWeights(runouts.records, walk.realDeckWeights);
  for (size_t i = 0; i < runouts.records.size(); ++i) {
    const RunoutRecord& record = runouts.records[i];
    PooledArray childOpponent, childValues;
    RemapToRunout(record, childOpponent, opponent);
    EquityRunoutWalk(walk, static_cast<int32_t>(i), -1, childOpponent, childValues);
    if (walk.realDeckWeights)
      AccumulateMapped(values, childValues, record.suitMaps[0].data(), weights[i]);
    else
      AccumulateChildRunouts(record, values, childValues, 1.0);
  }
  ScaleArray(values, 1.0f / static_cast<float>(RunoutTurnCards(runouts)));
}

// A range as floats over a runout's hands; NaN weights count as 0.
void RangeOverHands(PooledArray& out, const double* range, const RunoutView& view) {
  ZerosOf(out, view.handCount);
  if (!out.data) return;
  std::vector<double> clean(range, range + kComboCount);
  for (double& v : clean)
    if (std::isnan(v)) v = 0.0;
  RangeToHandArray(out.data, clean.data(), view.comboToHand);
}

// Equities on one runout of a runout tree:
// raw equities A and weights B over the runout's hands.
void RunoutEquities(const EquityWalk& walk, int32_t turn, int32_t river, const double* own,
                    const double* opponent, PooledArray& a, PooledArray& b) {
  const RunoutView view = RunoutOf(*walk.runouts, turn, river);
  PooledArray opponentReach, ownReach, values;
  RangeOverHands(opponentReach, opponent, view);
  EquityRunoutWalk(walk, turn, river, opponentReach, values);
  RangeOverHands(ownReach, own, view);
  SumCompatibleWeights(a, b, values, opponentReach, ownReach, view, RunoutFactor(*walk.runouts, turn, river));
}

void ExpandToDoubles(std::vector<double>& out, const PooledArray& array, const int16_t* map) {
  std::vector<float> zeros;
  const float* source = array.data;
  if (!source) {
    zeros.assign(kComboCount, 0.0f);
    source = zeros.data();
  }
  float grid[kComboCount];
  ExpandToComboGrid(grid, source, map, true);
  out.assign(grid, grid + kComboCount);
}

int MaskCard(CardMask mask) { return mask ? LowestCard(mask) : -1; }

void PrintEnd() {
  if (endString.empty()) OutPrintf("END\n");
}

}  // namespace

void ComputeEquity(CardMask flop, int turnCard, int riverCard, const double* own, const double* opponent,
                   std::vector<double>& equity, std::vector<double>& weights) {
  // Runout tree of the board, with the hole cards set.
  RunoutTree runouts;
  BuildRunoutTree(runouts, flop, turnCard, riverCard, false);
  SetHoles(runouts, own, opponent);
  const int32_t turn = turnCard >= 0 ? runouts.cardToRecord[turnCard] : -1;
  const int32_t river = turn >= 0 && riverCard >= 0 ? runouts.records[turn].cardToChild[riverCard] : -1;
  // Without isomorphism the runouts are real cards, so the
  // set-up deck weights apply directly.
  EquityWalk walk;
  walk.runouts = &runouts;
  if (deckWeightsOn.load(std::memory_order_relaxed) && deckWeights.size() == size_t(kCardCount))
    walk.realDeckWeights = deckWeights.data();
  PooledArray a, b;
  RunoutEquities(walk, turn, river, own, opponent, a, b);
  // Back to combos; combos without weight are NaN.
  const int16_t* map = RunoutOf(runouts, turn, river).comboToHand;
  ExpandToDoubles(equity, a, map);
  ExpandToDoubles(weights, b, map);
  for (int c = 0; c < kComboCount; ++c)
    if (own[c] == 0.0) equity[c] = weights[c] = NAN;
}

void ComputeNodeEquity(int32_t player, int turnCard, int riverCard, const double* own, const double* opponent,
                       double equity[1326], double weights[1326]) {
  GameTree* tree = gameTree;
  if (!tree) return;
  // No storage is read here (the reach the caller passes in was read node
  // by node, each node getting its own memory), so none is allocated.
  // Runout of the cards.
  const RunoutEntry entry = RunoutEntryOfCards(tree, turnCard, riverCard);
  if ((turnCard >= 0 && entry.turn < 0) || (riverCard >= 0 && entry.river < 0)) ThrowIncorrectPath();
  // Ranges into canonical suits.
  std::vector<double> ownCanonical(own, own + kComboCount), opponentCanonical(opponent, opponent + kComboCount);
  const bool isomorphic = (tree->flags & ISOMORPHISM_ON) != 0;
  const CardMask turnMask = turnCard >= 0 ? CardBit(turnCard) : 0;
  const CardMask riverMask = riverCard >= 0 ? CardBit(riverCard) : 0;
  if (isomorphic) {
    BoardSuitIsomorphism(tree->flopMask, turnMask, riverMask, ownCanonical.data(), own);
    BoardSuitIsomorphism(tree->flopMask, turnMask, riverMask, opponentCanonical.data(), opponent);
  }
  // Equities on the runout.
  EquityWalk walk;
  walk.runouts = tree->runoutTree;
  PooledArray a, b;
  RunoutEquities(walk, entry.turn, entry.river, ownCanonical.data(), opponentCanonical.data(), a, b);
  // Back to real combos.
  const int16_t* map = RunoutOf(*tree->runoutTree, entry.turn, entry.river).comboToHand;
  std::vector<float> zeros(kComboCount, 0.0f);
  float grid[kComboCount];
  PooledArray* arrays[2] = {&a, &b};
  double* outs[2] = {equity, weights};
  for (int k = 0; k < 2; ++k) {
    ExpandToComboGrid(grid, arrays[k]->data ? arrays[k]->data : zeros.data(), map, true);
    if (isomorphic) {
      CanonicalToRealCombos(tree->flopMask, turnMask, riverMask, outs[k], grid);
    } else {
      for (int c = 0; c < kComboCount; ++c) outs[k][c] = grid[c];
    }
  }
  // Combos outside the player's range are NaN.
  const std::vector<double>& range = tree->comboRanges[player == 1 ? 1 : 0];
  for (int c = 0; c < kComboCount; ++c)
    if (range[c] == 0.0) equity[c] = weights[c] = NAN;
}

void ComputeDisplayEquities(const CardMask& flop, const CardMask& turn, const CardMask& river, const double* own,
                            const double* opponent, std::vector<double>& equity, std::vector<double>& weights) {
  std::vector<double> e, w;
  ComputeEquity(flop, MaskCard(turn), MaskCard(river), own, opponent, e, w);
  for (double& v : e)
    if (!std::isnan(v)) v = 0.5 * v + 0.5;
  PermuteToDisplayOrder(equity, comboDisplayOrder, e);
  PermuteToDisplayOrder(weights, comboDisplayOrder, w);
}

void PrintEquityList(const std::vector<double>& values, CardMask board, const char* format) {
  std::string line;
  line.reserve(values.size() * 12);
  char buffer[64];
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) line += ' ';
    if (std::isnan(values[i])) {
      line += (i < size_t(kComboCount) && (displayComboMasks[i] & board)) ? "nan" : "inf";
    } else {
      snprintf(buffer, sizeof(buffer), format, values[i]);
      line += buffer;
    }
  }
  line += '\n';
  OutText(line);
}

std::vector<int32_t> SortByDecreasingValue(const std::vector<double>& displayValues) {
  const double lowest = -DBL_MAX;
  std::vector<double> keys(displayValues);
  for (double& v : keys)
    if (std::isnan(v)) v = lowest;
  std::vector<int32_t> table(keys.size());
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<int32_t>(i);
  std::stable_sort(table.begin(), table.end(), [&](int32_t x, int32_t y) { return keys[x] > keys[y]; });
  size_t cut = 0;
  while (cut < table.size() && keys[table[cut]] != lowest) ++cut;
  table.resize(cut);
  return table;
}

void CalcEqCommand(const Tokens& tokens) {
  RequireBoard();
  RequireRanges();
  if (tokens.size() < 2) ThrowArgumentError(tokens);
  const int player = ParsePlayer(tokens[1]);
  std::vector<double> equity, weights;
  ComputeDisplayEquities(setupBoard.flop, setupBoard.turn, setupBoard.river, setupRanges[player].data(),
                         setupRanges[1 - player].data(), equity, weights);
  PrintEquityList(equity, setupBoard.flop | setupBoard.turn | setupBoard.river, "%.9g");
  PrintNumberList(weights, "%.9g", "0");
  PrintEnd();
}

void CalcEqPpCommand(const Tokens& tokens) {
  RequireBoard();
  RequireRanges();
  if (tokens.size() < 2) ThrowArgumentError(tokens);
  const int player = ParsePlayer(tokens[1]);
  std::vector<double> equity, weights;
  ComputeDisplayEquities(setupBoard.flop, setupBoard.turn, setupBoard.river, setupRanges[player].data(),
                         setupRanges[1 - player].data(), equity, weights);
  for (int32_t p : SortByDecreasingValue(equity))
    OutPrintf("%s: %.2f; %.2f\n", ComboName(p).c_str(), 100.0 * equity[p], weights[p]);
  PrintEnd();
}

void CalcEqNodeCommand(const Tokens& tokens) {
  if (tokens.size() < 3) ThrowArgumentError(tokens);
  const int player = ParsePlayer(tokens[1]);
  const std::string pathText = tokens[2] == "r" ? "r:0" : tokens[2];
  NodePath path = ParseQueryPath(pathText);
  // Ranges of both players at the node, from the same iteration of a running
  // solve.
  std::lock_guard<TreeMutex> hold(treeMutex);
  ComboVector own = RangeAtNode(player, pathText);
  ComboVector opponent = RangeAtNode(1 - player, pathText);
  std::vector<double> equity(kComboCount, 0.0), weights(kComboCount, 0.0);
  ComputeNodeEquity(player, path.turn, path.river, own.data(), opponent.data(), equity.data(), weights.data());
  // Equity to share of the pot: a tie is worth half.
  for (double& v : equity)
    if (!std::isnan(v)) v = 0.5 * v + 0.5;
  // Weighted mean over the combos.
  double numerator = 0.0, denominator = 0.0;
  for (int c = 0; c < kComboCount; ++c) {
    if (!std::isnan(equity[c])) numerator += weights[c] * equity[c];
    if (!std::isnan(weights[c])) denominator += weights[c];
  }
  // Display order.
  std::vector<double> displayEquity, displayWeights;
  PermuteToDisplayOrder(displayEquity, comboDisplayOrder, equity);
  PermuteToDisplayOrder(displayWeights, comboDisplayOrder, weights);
  PrintNumberList(displayEquity, "%.9g", "nan");
  PrintNumberList(displayWeights, "%.9g", "0");
  OutPrintf("%.9g\n", numerator / denominator);
  PrintEnd();
}
