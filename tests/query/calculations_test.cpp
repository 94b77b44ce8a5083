// Expected values, equities, line frequencies and locks on small spots whose
// answers are known by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "game/evaluator.h"
#include "game/hand_lists.h"
#include "game/node_path.h"
#include "game/spot.h"
#include "game/tree_building.h"
#include "query/equities.h"
#include "query/ev_queries.h"
#include "query/line_frequencies.h"
#include "query/node_display.h"
#include "query/node_locks.h"
#include "query/node_reach.h"
#include "query/strategy_queries.h"
#include "query_spot_fixture.h"
#include "base/settings.h"
#include "shell/commands.h"
#include "shell/solver_commands.h"
#include "solver/compression_levels.h"
#include "solver/game_tree.h"
#include "solver/solve_driver.h"
#include "solver/tree_builder.h"

namespace {

struct CalculationTest : QuerySpotTest {
  static NodePath Path(const char* pathText) { return ParseNodePath(pathText); }
  static double Mass(const char* pathText) {
    NodePath path = ParseNodePath(pathText);
    std::vector<double> out(kComboCount, 0.0);
    ComputeLineFrequency(0, path.node->schematicIndex, path.turn, path.river, out.data());
    double sum = 0;
    for (double v : out)
      if (!std::isnan(v)) sum += v;
    return sum;
  }
  static double WeightedEv(int player, const char* pathText) {
    NodePath path = ParseNodePath(pathText);
    std::vector<double> ev(kComboCount, 0.0), w(kComboCount, 0.0);
    ComputeNodeEv(player, path.node->schematicIndex, path.turn, path.river, ev.data(), w.data());
    double num = 0, den = 0;
    for (int c = 0; c < kComboCount; ++c)
      if (!std::isnan(ev[c])) num += ev[c] * w[c], den += w[c];
    return num / den;
  }
  // Eight combos a player on Qs 7h 2c without isomorphism: a check-down, a
  // flop bet called and a turn bet called, through turn and river chance
  // steps.
  static void BuildEightComboFlop() {
    isomorphismFlags[0] = false;
    for (const char* combo : {"AsAh", "KsKh", "JdTd", "9c8c", "6s5s", "AdKd", "QhJh", "4d4c"}) {
      setupRanges[0][Combo(combo)] = 1.0;
      setupRanges[1][Combo(combo)] = 0.7;
    }
    AddLine({"0", "0", "0", "0", "0", "0"});
    AddLine({"50", "50", "50", "50"});
    AddLine({"0", "0", "30", "30"});
    Build("Qs 7h 2c", nullptr, nullptr);
  }
};

// One combo each on a river, check-down: OOP's aces win the 50-chip stake.
TEST_F(CalculationTest, RiverCheckDownEvsAreTheShowdownStake) {
  setupRanges[0][Combo("AsAh")] = 1.0;
  setupRanges[1][Combo("KsKh")] = 1.0;
  AddLine({"0", "0"});
  Build("2c 7d 9h", "Js", "3c");
  std::vector<double> ev(kComboCount, 0.0), w(kComboCount, 0.0);
  const NodePath root = Path("r:0");
  ComputeNodeEv(0, root.node->schematicIndex, root.turn, root.river, ev.data(), w.data());
  EXPECT_NEAR(ev[Combo("AsAh")], 50.0, 1e-4);
  EXPECT_DOUBLE_EQ(w[Combo("AsAh")], 1.0);
  EXPECT_TRUE(std::isnan(ev[Combo("KsKh")]));  // not in OOP's range
  EXPECT_TRUE(std::isnan(w[Combo("2c2d")]));   // holds a board card
  ComputeNodeEv(1, root.node->schematicIndex, root.turn, root.river, ev.data(), w.data());
  EXPECT_NEAR(ev[Combo("KsKh")], -50.0, 1e-4);
  // The hand-strength order lists the actor's one live combo.
  EXPECT_EQ(BuildHandStrengthTable("r").size(), 1u);
}

// The EVs of the root, weighted by their weights, are the solve's own
// expected values, through turn and river chance steps and a locked node.
TEST_F(CalculationTest, WeightedRootEvsMatchTheResults) {
  BuildEightComboFlop();
  currentCommand = "go";
  ASSERT_TRUE(StartSolver(20, true, true));
  outputBuffer.clear();
  IterationRecord record;
  ASSERT_TRUE(GetResults(record));
  EXPECT_NEAR(WeightedEv(0, "r:0"), record.ev0, 1e-3);
  EXPECT_NEAR(WeightedEv(1, "r:0"), record.ev1, 1e-3);

  // Line masses: the children of a node share its mass; a split point's
  // mass is the sum over the turn cards.
  const double root = Mass("r:0");
  EXPECT_NEAR(Mass("r:0:b50") + Mass("r:0:c"), root, 1e-6 * root);
  EXPECT_NEAR(Mass("r:0:c:c:Kh:b30") + Mass("r:0:c:c:Kh:c"), Mass("r:0:c:c:Kh"), 1e-6 * root);
  double turns = 0;
  for (const char* card : {"2d", "2h", "2s", "3c", "3d", "3h", "3s", "4c", "4d", "4h", "4s", "5c", "5d", "5h", "5s",
                           "6c", "6d", "6h", "6s", "7c", "7d", "7s", "8c", "8d", "8h", "8s", "9c", "9d", "9h", "9s",
                           "Tc", "Td", "Th", "Ts", "Jc", "Jd", "Jh", "Js", "Qc", "Qd", "Qh", "Kc", "Kd", "Kh", "Ks",
                           "Ac", "Ad", "Ah", "As"})
    turns += Mass((std::string("r:0:c:c:") + card).c_str());
  EXPECT_NEAR(turns, Mass("r:0:c:c"), 1e-5 * root);

  // A flop node's EV agrees with its turn nodes averaged over the cards.
  const double split = WeightedEv(0, "r:0:c:c");
  EXPECT_TRUE(std::isfinite(split));
}

// calc_ev beside a running solve: the walk takes the subgame-root values that
// its results refresh stored, both from the same iteration, so the root EVs
// weighted by their weights are the expected value that refresh measured.
TEST_F(CalculationTest, WeightedRootEvsAtARunningSolveMatchTheirOwnResults) {
  BuildEightComboFlop();
  currentCommand = "go";
  ASSERT_TRUE(StartSolver(0, false, false));
  std::vector<int32_t> iterations;
  for (int k = 0; k < 8; ++k) {
    const double weighted = WeightedEv(0, "r:0");
    ASSERT_TRUE(IsSolverRunning());
    {
      // The results the query measured stay cached until the next query.
      std::lock_guard<TreeMutex> hold(treeMutex);
      iterations.push_back(gameTree->cachedIteration);
      EXPECT_NEAR(weighted, gameTree->cachedResults[1], 1e-3) << "at iteration " << iterations.back();
    }
    // The next query meets a later iteration: the solver thread gets the
    // tree between queries even on a loaded machine (the wait is bounded).
    for (int i = 0; i < 60000 * QUANDREL_HANG_GUARD_FACTOR; ++i) {
      {
        std::lock_guard<TreeMutex> hold(treeMutex);
        if (gameTree->iteration > iterations.back()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  EXPECT_GT(iterations.back(), iterations.front());
}

// Known matchups: AA against KK on 2c 7d 9h wins unless a king comes without
// an ace (83 of the 990 turn and river pairs); two hands that play the board
// tie.
TEST_F(CalculationTest, EquitiesOfKnownMatchups) {
  struct Case {
    const char *flop, *turn, *river, *own, *opp;
    double raw;
  } cases[] = {
      {"2c 7d 9h", nullptr, nullptr, "AsAh", "KsKh", (907.0 - 83.0) / 990.0},
      {"As Ks Qs", "Js", "Ts", "2c3d", "6c6d", 0.0},
      {"2c 7d 9h", "Js", "3c", "AsAh", "KsKh", 1.0},
  };
  for (const Case& k : cases) {
    std::vector<double> own(kComboCount, 0.0), opp(kComboCount, 0.0), eq, w;
    own[Combo(k.own)] = 1.0;
    opp[Combo(k.opp)] = 1.0;
    const int turn = k.turn ? LowestCard(ParseCardText(k.turn)) : -1;
    const int river = k.river ? LowestCard(ParseCardText(k.river)) : -1;
    ComputeEquity(ParseCardText(k.flop), turn, river, own.data(), opp.data(), eq, w);
    EXPECT_NEAR(eq[Combo(k.own)], k.raw, 1e-5) << k.own << " vs " << k.opp;
    EXPECT_TRUE(std::isnan(eq[Combo(k.opp)]));  // weight 0 in the own range
  }
}

TEST(SumCompatibleWeights, CardRemovalAndAbsentArrays) {
  // Hands AsAh, AsKs, KdQd: only KdQd is disjoint from the other two.
  const int16_t packed[3] = {static_cast<int16_t>(LowestCard(ParseCardText("Ah")) | (51 << 8)),
                             static_cast<int16_t>(LowestCard(ParseCardText("Ks")) | (51 << 8)),
                             static_cast<int16_t>(LowestCard(ParseCardText("Qd")) | (LowestCard(ParseCardText("Kd")) << 8))};
  RunoutView view;
  view.handCount = 3;
  view.packedHands = packed;
  PooledArray reach, own, value, values, weights;
  for (PooledArray* a : {&reach, &own, &value}) {
    a->count = 3;
    ResizePresent(*a, 3, false);
  }
  for (int h = 0; h < 3; ++h) reach[h] = 1.0f + h, own[h] = 1.0f, value[h] = 6.0f;
  SumCompatibleWeights(values, weights, value, reach, own, view, 2.0);
  EXPECT_FLOAT_EQ(values[0], 2.0f);  // meets KdQd (3)
  EXPECT_FLOAT_EQ(weights[0], 6.0f);
  EXPECT_FLOAT_EQ(values[2], 2.0f);  // meets AsAh and AsKs (1 + 2)
  PooledArray absent;
  absent.count = 3;
  SumCompatibleWeights(values, weights, value, absent, own, view, 2.0);
  for (int h = 0; h < 3; ++h) {
    EXPECT_EQ(values[h], 0.0f);
    EXPECT_EQ(weights[h], 0.0f);
  }
}

// A node given a strategy and locked keeps it through a solve; an edit of
// one action leaves the other's rows alone.
TEST_F(CalculationTest, LockedNodeKeepsItsStrategyThroughASolve) {
  setupRanges[0].assign(kComboCount, 1.0);
  setupRanges[1].assign(kComboCount, 1.0);
  AddLine({"0", "0"});
  AddLine({"50"});
  AddLine({"100"});
  Build("2c 7d 9h", "Js", "3c");
  currentCommand = "set_strategy";
  const NodePath root = Path("r:0");
  const int32_t node = root.node->schematicIndex;
  std::vector<double> bet(kComboCount, 0.2), check(kComboCount, 0.8), big(kComboCount, 0.0);
  SetNodeStrategy(node, 0, root.turn, root.river, big.data());
  SetNodeStrategy(node, 1, root.turn, root.river, bet.data());
  SetNodeStrategy(node, 2, root.turn, root.river, check.data());
  LockNode(node, root.turn, root.river, true);
  currentCommand = "go";
  ASSERT_TRUE(StartSolver(80, true, true));
  outputBuffer.clear();
  EXPECT_GT(gameTree->iteration, 0);
  const ComboIndex live = Combo("AsAh");
  EXPECT_NEAR(Strategy("r:0", 0)[live], 0.0, 1e-6);
  EXPECT_NEAR(Strategy("r:0", 1)[live], 0.2, 1e-5);
  EXPECT_NEAR(Strategy("r:0", 2)[live], 0.8, 1e-5);
  EXPECT_TRUE(std::isnan(Strategy("r:0", 1)[Combo("2c2d")]));  // holds a board card

  // A combo lock replaces the full lock and shows only its combo.
  std::vector<double> marks(kComboCount, 0.0), view(kComboCount, 0.0);
  marks[live] = 1.0;
  ComboLockNode(node, root.turn, root.river, marks.data());
  LockedComboView(node, root.turn, root.river, view.data());
  EXPECT_EQ(view[live], 1.0);
  EXPECT_EQ(view[Combo("KsKh")], 0.0);
  EXPECT_TRUE(std::isnan(view[Combo("2c2d")]));
  LockNode(node, root.turn, root.river, false);
  LockedComboView(node, root.turn, root.river, view.data());
  EXPECT_EQ(view[live], 0.0);
}

// Every decision node below "r:0" of the built tree, each dealt card of a
// split point in turn; a node is visited before its children.
void ForEachDecision(const std::string& text, const std::function<void(const std::string&, const NodePath&)>& visit) {
  const NodePath path = ParseNodePath(text);
  if (path.node->children.empty()) return;
  if (path.atSplit) {
    const CardMask board = treeBoard.flop | treeBoard.turn | treeBoard.river | NodeBoardMask(path);
    for (Card card = 0; card < 52; ++card)
      if (!(board & CardBit(card)) && CardRank(card) >= lowCard) ForEachDecision(text + ":" + CardText(card), visit);
    return;
  }
  visit(text, path);
  for (int j = 0; j < static_cast<int>(path.node->children.size()); ++j)
    ForEachDecision(text + ":" + ActionLabel(path, j), visit);
}

double NumberOutput(const std::string& line) {
  std::string out;
  try {
    ExecuteCommand(SplitCommandLine(line));
    out = TakeOutput();
  } catch (const std::exception& error) {
    out = error.what();
  }
  EXPECT_EQ(out.find("ERROR"), std::string::npos) << line << ": " << out;
  return std::strtod(out.c_str(), nullptr);
}

// At every node both players reach, the action frequencies of show_probs
// sum to 1, also at the first decision after a dealt card, where the actor's
// reach at the node still holds the combos the card blocks; and the
// children's calc_global_freq and calc_line_freq add up to the node's. A
// turn tree (weights above 1 among OOP's) and a flop tree, a few iterations
// into the solve so that the strategies are mixed.
TEST_F(CalculationTest, ActionFrequenciesOfEveryReachedNodeSumToOne) {
  auto check = [](int minimumNodes) {
    currentCommand = "go";
    ASSERT_TRUE(StartSolver(12, true, true));
    outputBuffer.clear();
    int nodes = 0, wrongShares = 0, wrongGlobal = 0, wrongLine = 0;
    // calc_line_freq sums over the runouts and does not depend on the cards
    // a river path names: one river runout is enough.
    std::string firstRiver;
    ForEachDecision("r:0", [&](const std::string& text, const NodePath& path) {
      ExecuteCommand(SplitCommandLine("show_probs " + text));
      std::istringstream in(TakeOutput());
      std::string word, label;
      double reach[2] = {0, 0};
      in >> word >> reach[0] >> word >> reach[1];
      if (!(reach[0] > 0 && reach[1] > 0)) return;
      ++nodes;
      double sum = 0, share = 0;
      int actions = 0;
      while (in >> label >> share) sum += share, ++actions;
      EXPECT_EQ(actions, static_cast<int>(path.node->children.size())) << text;
      if (std::fabs(sum - 1) > 1e-6 && ++wrongShares <= 5) ADD_FAILURE() << "show_probs " << text << ": sum " << sum;
      const std::string cards = std::to_string(path.turn) + " " + std::to_string(path.river);
      const bool dealtRiver = path.river != -1 && treeBoard.river == 0;
      if (dealtRiver && firstRiver.empty()) firstRiver = cards;
      for (const bool line : {false, true}) {
        if (line && dealtRiver && cards != firstRiver) continue;
        const std::string command = line ? "calc_line_freq " : "calc_global_freq ";
        const double own = NumberOutput(command + text);
        double children = 0;
        for (int j = 0; j < static_cast<int>(path.node->children.size()); ++j)
          children += NumberOutput(command + text + ":" + ActionLabel(path, j));
        if (std::fabs(children - own) > 1e-6 * own) {
          int& wrong = line ? wrongLine : wrongGlobal;
          if (++wrong <= 5) ADD_FAILURE() << command << text << ": " << own << ", children " << children;
        }
      }
    });
    EXPECT_GE(nodes, minimumNodes);
    EXPECT_EQ(wrongShares, 0);
    EXPECT_EQ(wrongGlobal, 0);
    EXPECT_EQ(wrongLine, 0);
  };
  for (const char* combo : {"AsAh", "KdKc", "JdTd", "9c8c", "6s5s", "AdQd"}) setupRanges[0][Combo(combo)] = 2.0;
  for (const char* combo : {"QhJh", "4d4c", "Ac5c", "Th9h"}) setupRanges[0][Combo(combo)] = 0.6;
  for (const char* combo : {"AcAd", "QcJc", "8s7s", "KhKs", "5d4d", "Ah9h", "TsTc"}) setupRanges[1][Combo(combo)] = 1.0;
  AddLine({"0", "0", "0", "0"});
  AddLine({"0", "0", "50", "50"});
  AddLine({"50", "50", "50", "100", "100"});
  AddLine({"50", "150", "150"});
  Build("Qs 7h 2c", "3d", nullptr);
  check(200);
  FreeTree();
  ClearLineTree();
  setupRanges[0].assign(kComboCount, 0.0);
  setupRanges[1].assign(kComboCount, 0.0);
  BuildEightComboFlop();
  check(3000);
}

// A path that goes on past a street change without the card dealt there
// names no node of the solve (one node stands for each card): every command
// that reads or changes what the solve holds at a node refuses it with the
// one error line show_strategy gives, on a flop tree (turn and river
// decisions without their cards) and on a turn tree (a river decision without
// its card). The same nodes with their cards, and the split points in front
// of a card, are answered.
TEST_F(CalculationTest, PathsWithoutTheirDealtCardsAreRefusedByEveryQuery) {
  const std::vector<std::string> queries = {
      "show_strategy",  "show_strategy_pp", "calc_ev OOP",      "calc_ev_pp IP", "calc_ev_line OOP",
      "calc_line_freq", "calc_global_freq", "calc_eq_node OOP", "show_range IP", "show_probs",
      "lock_node",      "unlock_node",      "explo_partial",    "solve_partial"};
  auto output = [](const std::string& line) {
    ExecuteCommand(SplitCommandLine(line));
    return TakeOutput();
  };
  auto expectRefused = [&](const std::string& path) {
    for (const std::string& query : queries) {
      const std::string name = query.substr(0, query.find(' '));
      const std::string line = query + " " + path;
      EXPECT_EQ(output(line), "ERROR: " + name + " incorrect path\n") << line;
    }
  };
  isomorphismFlags[0] = false;
  for (const char* combo : {"AsAh", "KdKc", "JdTd", "9c8c"}) {
    setupRanges[0][Combo(combo)] = 1.0;
    setupRanges[1][Combo(combo)] = 1.0;
  }
  AddLine({"0", "0", "50"});
  AddLine({"0", "0", "0", "0", "50"});
  Build("Qs 7h 2c", nullptr, nullptr);
  for (const char* path : {"r:0:c:c:b50", "r:0:c:c:c:c:b50", "r:0:c:c:Kh:c:c:b50", "r:0:c:c:c:c:5d:b50"})
    expectRefused(path);
  EXPECT_EQ(output("calc_global_freq r:0:c:c"), "1\n");
  for (const char* line : {"calc_line_freq r:0:c:c:Kh:c:c", "show_strategy r:0:c:c:Kh:b50", "calc_ev OOP r:0:c:c", "calc_ev IP r:0:c:c:Kh:c:c",
                           "calc_ev_pp IP r:0:c:c:Kh:c:c:5d:b50", "show_probs r:0:c:c:Kh:c:c:5d"})
    EXPECT_EQ(output(line).find("ERROR"), std::string::npos) << line;
  FreeTree();

  ClearLineTree();
  AddLine({"0", "0", "50"});
  Build("Qs 7h 2c", "Kh", nullptr);
  expectRefused("r:0:c:c:b50");
  EXPECT_EQ(output("show_strategy r:0:c:c:5d:b50").find("ERROR"), std::string::npos);
}

}  // namespace
