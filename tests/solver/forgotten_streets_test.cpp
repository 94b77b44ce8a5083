// Forgetting streets of solved trees and solving them again on demand.
#include "solver/forgotten_streets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <set>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

#include "game/cards.h"
#include "game/evaluator.h"
#include "game/node_path.h"
#include "query/ev_queries.h"
#include "query/strategy_queries.h"
#include "shell/commands.h"
#include "base/output.h"
#include "solver/game_tree.h"
#include "solver/solve_driver.h"
#include "suite_setup.h"

namespace {

ComboIndex Combo(const char* text) {
  CardMask mask = ParseCardText(text);
  return MakeComboIndex(LowestCard(mask), HighestCard(mask));
}

class ForgottenStreets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suiteSetUp.Run([] {
      ASSERT_TRUE(InitEvaluatorTables());
      InitComboTables();
    });
  }
  void SetUp() override {
    suiteSetUp.Check();
    Output("free_tree");
  }
  static inline SuiteSetUp suiteSetUp;
  void TearDown() override {
    if (IsSolverRunning()) {
      RequestStop();
      WaitForSolver();
    }
    verbosity = 0;
    Output("free_tree");
    Output("set_threads 0");
    Output("set_isomorphism 1 1");
    SetRecalcAccuracy(0, 0, 0);
  }

  static std::string Output(const std::string& line) {
    ExecuteCommand(SplitCommandLine(line));
    return TakeOutput();
  }
  static void Run(const std::string& line) {
    const std::string output = Output(line);
    ASSERT_EQ(output.find("ERROR"), std::string::npos) << line << " -> " << output;
  }

  // A set_range line in display order (card k = 4 x rank + suit, entries
  // (hi, lo) for hi = 1..51, lo < hi) holding the named combos.
  static std::string RangeLine(const char* player, const std::set<std::string>& combos) {
    const char* ranks = "23456789TJQKA";
    const char* suits = "cdhs";
    std::string line = std::string("set_range ") + player;
    for (int hi = 1; hi < 52; ++hi)
      for (int lo = 0; lo < hi; ++lo) {
        const std::string name = {ranks[hi / 4], suits[hi % 4], ranks[lo / 4], suits[lo % 4]};
        line += combos.count(name) ? " 1" : " 0";
      }
    return line;
  }

  // The polarised river game: OOP holds the nuts and air, IP a bluff
  // catcher; the turn and, on a flop board, the flop are checked through.
  static void BuildPolarised(const char* board, bool flop) {
    Run("set_threads 1");
    Run("set_isomorphism 0 0");
    Run(std::string("set_board ") + board);
    Run("set_pot 0 0 100");
    Run(RangeLine("OOP", {"KdKc", "5d3c"}));
    Run(RangeLine("IP", {"QcJc"}));
    Run("clear_lines");
    Run(flop ? "add_line 0 0 0 0 0 0" : "add_line 0 0 0");
    Run(flop ? "add_line 0 0 0 0 100" : "add_line 0 0 100");
    Run("build_tree");
  }

  static std::vector<double> Strategy(const char* pathText, int action) {
    NodePath path = ParseNodePath(pathText);
    std::vector<double> out(kComboCount, 0.0);
    GetNodeStrategy(path.node->schematicIndex, action, path.turn, path.river, out.data());
    return out;
  }
  static double Ev(const char* pathText, const char* combo) {
    NodePath path = ParseNodePath(pathText);
    std::vector<double> ev(kComboCount), weights(kComboCount);
    ComputeNodeEv(0, path.node->schematicIndex, path.turn, path.river, ev.data(), weights.data());
    return ev[Combo(combo)];
  }
  static int Count(const std::string& text, const std::string& piece) {
    int n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
  }
  static bool StreetHasStorage(int street) {
    for (const TreeNode& node : gameTree->nodes)
      if (node.type == 0 && node.street == street && node.primaryStorage) return true;
    return false;
  }
};

TEST(SubgameBestResponseGain, NormalisesByTheMassOfPairsThatCanMeet) {
  // Hands: AsAh, KsKh, AdKd; AsAh and KsKh share no card with each other,
  // AdKd shares none with either.
  const std::vector<CardMask> hands = {ParseCardText("As Ah"), ParseCardText("Ks Kh"), ParseCardText("Ad Kd")};
  PooledArray br, own, opponent, absent;
  br.Resize(3, false);
  own.Resize(3, false);
  opponent.Resize(3, false);
  const float b[3] = {2, 4, 6}, r[3] = {1, 0.5f, 0}, o[3] = {1, 1, 2};
  for (int i = 0; i < 3; ++i) br[i] = b[i], own[i] = r[i], opponent[i] = o[i];
  // Hand 0 meets the opponent's hands 1 and 2 (1 + 2), hand 1 meets 0 and 2.
  const double mass = 1.0 * 3 + 0.5 * 3;
  EXPECT_NEAR(SubgameBestResponseGain(br, own, opponent, hands), (2 * 1.0 + 4 * 0.5) / mass, 1e-12);
  // No pair can meet: nothing to gain (not a NaN).
  EXPECT_EQ(SubgameBestResponseGain(br, own, absent, hands), 0.0);
  EXPECT_EQ(SubgameBestResponseGain(br, own, opponent, {}), 0.0);
}

TEST_F(ForgottenStreets, CommandErrorsAndSettings) {
  struct Case {
    const char* line;
    const char* output;
  } cases[] = {
      {"forget rivers", "ERROR: forget missing/incorrect tree\n"},
      {"rebuild_forgotten_streets", "ERROR: rebuild_forgotten_streets missing/incorrect tree\n"},
      {"rebuild_all", "ERROR: rebuild_all missing/incorrect tree\n"},
      {"solve_all_splits turns", "ERROR: solve_all_splits missing/incorrect tree\n"},
      {"solve_partial r:0", "ERROR: solve_partial missing/incorrect tree\n"},
      {"explo_partial r:0", "ERROR: explo_partial missing/incorrect tree\n"},
      {"forget foo", "ERROR: forget incorrect or missing argument\n"},
      {"solve_all_splits x", "ERROR: solve_all_splits incorrect or missing argument\n"},
      {"set_always_recalc a b c", "set_always_recalc ok!\n"},
      {"set_recalc_accuracy 0 x 2", "ERROR: Invalid value\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Output(c.line), c.output) << c.line;
  Run("set_pot 0 0 100");
  EXPECT_EQ(Output("set_recalc_accuracy 0 1 2"), "set_recalc_accuracy ok!\n");
  EXPECT_EQ(recalcAccuracy[0], 0.0);
  EXPECT_EQ(recalcAccuracy[1], 100.0);
  EXPECT_EQ(recalcAccuracy[2], 200.0);
}

TEST_F(ForgottenStreets, TurnTreeRiverIsResolvedOnDemand) {
  BuildPolarised("Kh Qd 7c 4s", false);
  Run("go 400 steps block");
  const char* river = "r:0:c:c:2h";
  const char* facingBet = "r:0:c:c:2h:b100";
  const std::vector<double> bet = Strategy(river, 0), call = Strategy(facingBet, 0);
  const double evBefore = Ev(river, "5d3c");
  const std::string results = Output("calc_results");
  EXPECT_EQ(Output("explo_partial r:0"), "0\n");  // nothing forgotten

  EXPECT_EQ(Output("forget turns"), "ERROR: forget incorrect or missing argument\n");  // the root street
  EXPECT_EQ(Output("forget rivers"), "forget ok!\n");
  EXPECT_EQ(gameTree->firstForgottenStreet, 3);
  EXPECT_EQ(TreeFlagsText(), "INCOMPLETE_TREE");
  EXPECT_FALSE(StreetHasStorage(3));
  EXPECT_TRUE(StreetHasStorage(2));
  EXPECT_EQ(Output("go 5 steps block"), "ERROR: go incomplete tree\n");
  EXPECT_EQ(Output("calc_results"), results);  // the cached results of the solve

  // The re-solve from the stored reach finds the same mixed equilibrium.
  verbosity = 1;
  const std::vector<double> betAgain = Strategy(river, 0);
  EXPECT_EQ(Count(TakeOutput(), "[SolveSubgame: "), 1);
  EXPECT_NEAR(betAgain[Combo("5d3c")], bet[Combo("5d3c")], 0.05);
  EXPECT_NEAR(betAgain[Combo("KdKc")], 1.0, 0.02);
  EXPECT_NEAR(Strategy(facingBet, 0)[Combo("QcJc")], call[Combo("QcJc")], 0.05);
  EXPECT_NEAR(Ev(river, "5d3c"), evBefore, 1.0);
  EXPECT_EQ(Count(TakeOutput(), "[SolveSubgame: "), 0);  // solved once, then read
  EXPECT_EQ(TreeFlagsText(), "INCOMPLETE_TREE");

  // solve_partial always solves again; explo_partial reports the measure.
  EXPECT_EQ(Count(Output("solve_partial r:0:c:c:2h"), "[SolveSubgame: "), 1);
  verbosity = 0;
  Run("set_recalc_accuracy 0 0.001 0.001");
  const double measured = std::atof(Output("explo_partial r:0:c:c:2h").c_str());
  EXPECT_LE(measured, 0.1);
  EXPECT_EQ(Output("explo_partial r:0"), "0\n");  // before the forgotten street
  EXPECT_EQ(Output("explo_partial r:0:c:c:2h:c:c"), "ERROR: explo_partial incorrect path\n");

  // A rebuild gives every forgotten node zeroed storages; the tree can be
  // solved again and re-solves keep it complete.
  EXPECT_EQ(Output("rebuild_all"), "rebuild_all ok!\n");
  EXPECT_TRUE(StreetHasStorage(3));
  EXPECT_EQ(TreeFlagsText(), "");
  Strategy("r:0:c:c:5h", 0);
  EXPECT_EQ(TreeFlagsText(), "");
  Run("go 5 steps block");
}

TEST_F(ForgottenStreets, FlopTreeTurnsAndRivers) {
  BuildPolarised("Kh Qd 7c", true);
  Run("go 300 steps block");
  const char* river = "r:0:c:c:4s:c:c:2h";
  const double bluff = Strategy(river, 0)[Combo("5d3c")];

  // Forgetting the river, then the turn of the same tree.
  Run("forget rivers");
  EXPECT_EQ(Output("forget rivers"), "forget ok!\n");  // again: the same capture
  Run("forget turns");
  EXPECT_EQ(gameTree->firstForgottenStreet, 2);
  EXPECT_FALSE(StreetHasStorage(2));
  EXPECT_EQ(Output("forget rivers"), "ERROR: forget incomplete tree\n");
  // The turn subgame of the card holds the river node.
  EXPECT_NEAR(Strategy(river, 0)[Combo("5d3c")], bluff, 0.1);
  EXPECT_TRUE(gameTree->nodes[ParseNodePath("r:0:c:c:4s").node->schematicIndex].storageReady);

  // solve_all_splits rebuilds what is missing, re-solves every subgame of
  // the street and ends the on-demand re-solves.
  Run("solve_all_splits turns");
  EXPECT_EQ(gameTree->firstForgottenStreet, -1);
  EXPECT_EQ(TreeFlagsText(), "");
  EXPECT_TRUE(StreetHasStorage(2) && StreetHasStorage(3));
  EXPECT_NEAR(Strategy(river, 0)[Combo("5d3c")], bluff, 0.1);
  Run("go 5 steps block");

  // The river street of the same tree, all splits at once.
  Run("forget rivers");
  Run("solve_all_splits rivers");
  EXPECT_EQ(gameTree->firstForgottenStreet, -1);
  EXPECT_NEAR(Strategy(river, 0)[Combo("5d3c")], bluff, 0.1);
}

// A re-solve accumulates the river average in every iteration, whatever the
// solve's last iteration left in the river-averaging flag (with the default
// storages a solve averages the river only in some iterations), and gives
// the flag back as it was. The river is the polarised game with equal reach
// of the nuts and the air: against a pot-sized bet the air bets half as
// often as the nuts, exactly 0.5. The re-solves reach it either way (the
// 100 iterations of solve_all_splits come to 0.47); with the flag left clear
// they used to accumulate nothing and answer 0.616 and 0.609.
TEST_F(ForgottenStreets, ResolveAveragesTheRiverWhateverTheSolveLeft) {
  const char* river = "r:0:c:c:4s:c:c:2h";
  // A query's re-solve of one subgame, then solve_all_splits (as many
  // iterations as the solve had) on every river subgame.
  for (bool allSplits : {false, true}) {
    std::vector<double> answers[2];
    for (bool leftOver : {false, true}) {
      BuildPolarised("Kh Qd 7c", true);
      Run("set_recalc_accuracy 0 0 0");
      Run("go 100 steps block");
      Run("forget rivers");
      gameTree->averageThisIteration = leftOver;
      if (allSplits) Run("solve_all_splits rivers");
      answers[leftOver] = Strategy(river, 0);
      EXPECT_EQ(gameTree->averageThisIteration, leftOver);
      EXPECT_NEAR(answers[leftOver][Combo("KdKc")], 1.0, 1e-6);
      EXPECT_NEAR(answers[leftOver][Combo("5d3c")], 0.5, allSplits ? 0.05 : 0.01)
          << "flag left " << leftOver << (allSplits ? ", solve_all_splits" : "");
    }
    EXPECT_EQ(answers[0], answers[1]);
  }
}

// Range-weighted mean of a calc_ev answer: the EV list and the weight list.
double MeanOfEvLists(const std::string& text) {
  std::istringstream lines(text);
  std::string evLine, weightLine;
  std::getline(lines, evLine);
  std::getline(lines, weightLine);
  std::istringstream evs(evLine), weights(weightLine);
  std::string ev, weight;
  double sum = 0.0, mass = 0.0;
  int count = 0;
  while (evs >> ev && weights >> weight) {
    ++count;
    const double w = std::atof(weight.c_str());
    if (ev == "nan" || !(w > 0.0)) continue;
    sum += w * std::atof(ev.c_str());
    mass += w;
  }
  EXPECT_EQ(count, kComboCount) << text.substr(0, 200);
  return mass > 0.0 ? sum / mass : NAN;
}

// The combo names and the numbers of a calc_ev_pp or show_strategy_pp answer,
// one row per line ("AsAd: 1.00; 2.00" or "AsAd:  0.5  0.5").
std::vector<std::pair<std::string, std::vector<double>>> PerComboRows(const std::string& text) {
  std::vector<std::pair<std::string, std::vector<double>>> rows;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string rest = line.substr(colon + 1);
    for (char& ch : rest)
      if (ch == ';') ch = ' ';
    std::istringstream numbers(rest);
    std::vector<double> row;
    std::string number;
    while (numbers >> number) row.push_back(number == "nan" ? NAN : std::atof(number.c_str()));
    rows.emplace_back(line.substr(0, colon), row);
  }
  return rows;
}

// A small flop spot with bets on every street, ranges given by hand class
// (so the suit isomorphism of the two-tone flop holds: clubs and diamonds
// are interchangeable), solved to an exploitability of 0.1 chips of 100.
void BuildAndSolveFlopSpot() {
  const char* ranks = "23456789TJQKA";
  const char* suits = "cdhs";
  auto rangeLine = [&](const char* player, const std::set<std::string>& classes) {
    std::string line = std::string("set_range ") + player;
    for (int hi = 1; hi < 52; ++hi)
      for (int lo = 0; lo < hi; ++lo) {
        std::string name = {ranks[hi / 4], ranks[lo / 4]};
        if (hi / 4 != lo / 4) name += hi % 4 == lo % 4 ? "s" : "o";
        line += classes.count(name) ? " 1" : " 0";
      }
    return line;
  };
  for (const std::string& line :
       {std::string("set_threads 1"), std::string("set_board Qs 7h 2h"), std::string("set_pot 0 0 100"),
        rangeLine("OOP", {"AA", "QJs", "98s", "65s", "A5s"}), rangeLine("IP", {"QTs", "77", "AKs", "T9s", "KJs"}),
        std::string("clear_lines"), std::string("add_line 0 0 0 0 0 0"), std::string("add_line 0 0 0 0 100 100"),
        std::string("add_line 0 0 50 50 50 50"), std::string("add_line 0 0 50 50 150 150"),
        std::string("add_line 50 50 50 50 50 50"), std::string("add_line 50 50 100 100 100 100"),
        std::string("add_line 0 0 0 50 50 50 50"), std::string("build_tree"), std::string("set_accuracy 0.1"),
        std::string("go 0 seconds block")}) {
    const std::string output = [&] {
      ExecuteCommand(SplitCommandLine(line));
      return TakeOutput();
    }();
    ASSERT_EQ(output.find("ERROR"), std::string::npos) << line << " -> " << output;
  }
}

TEST_F(ForgottenStreets, ExpectedValuesAfterForgettingTurns) {
  BuildAndSolveFlopSpot();
  ASSERT_TRUE(gameTree->flags & ISOMORPHISM_ON);
  // Turn nodes (Kd and Kc are one canonical turn), river nodes, a river
  // node before its card and the turn node before its card. The first query
  // of each turn re-solves it; some subgames are first asked about by IP,
  // one first at the river before its card.
  struct Node {
    const char* path;
    bool ipFirst;
    double tolerance;  // against the unforgotten solve
  } nodes[] = {
      // After the checks through turn 9c OOP's value is not pinned down by
      // the solve's accuracy either: solves of this spot to 0.1 chips with
      // the different storage levels put it between 28.9 and 31.3 chips.
      {"r:0:c:c:9c:c:c", false, 2.5},
      {"r:0:c:c:9c:c:c:4s", false, 2.5},
      {"r:0:c:c:Kd", true, 1.0},
      {"r:0:c:c:Kc", false, 1.0},
      {"r:0:c:c:Kc:c", false, 1.0},
      {"r:0:c:c:Kc:c:c:4d", false, 1.0},
      {"r:0:b50:c:3d", true, 1.0},
      {"r:0:b50:c:3d:c", false, 1.0},
      {"r:0:b50:c:3d:b50:c:Ah", true, 1.0},
      {"r:0:b50:c", false, 0.01},
      // Where a bet is faced the node's value is not pinned down by the
      // accuracy: only zero-sum is required.
      {"r:0:c:c:Kc:c:c:4d:b100", false, 100.0},
  };
  auto means = [&](const Node& node) {
    double mean[2];
    for (int k = 0; k < 2; ++k) {
      const int player = node.ipFirst ? 1 - k : k;
      mean[player] = MeanOfEvLists(Output(std::string("calc_ev ") + (player ? "IP " : "OOP ") + node.path));
    }
    return std::make_pair(mean[0], mean[1]);
  };
  std::vector<std::pair<double, double>> before;
  for (const Node& node : nodes) {
    before.push_back(means(node));
    EXPECT_NEAR(before.back().first + before.back().second, 100.0, 0.01) << node.path;
  }
  const char* turnNode = "r:0:b50:c:3d";
  const std::string lineBefore = Output(std::string("calc_ev_line OOP ") + turnNode);
  const auto strategyBefore = PerComboRows(Output(std::string("show_strategy_pp ") + turnNode));

  Run("set_recalc_accuracy 0 0.001 0.001");
  Run("forget turns");
  ASSERT_FALSE(StreetHasStorage(2));
  for (size_t i = 0; i < std::size(nodes); ++i) {
    const auto after = means(nodes[i]);
    // Zero-sum: the two players' means add up to the starting pot.
    EXPECT_NEAR(after.first + after.second, 100.0, 0.01) << nodes[i].path;
    EXPECT_NEAR(after.first, before[i].first, nodes[i].tolerance) << nodes[i].path;
  }
  // The per-combo forms read the same re-solved subgame: calc_ev_pp's rows
  // (the acting player's combos) weigh up to calc_ev's mean, and
  // show_strategy_pp lists the same combos with strategies that sum to 1.
  double sum = 0.0, mass = 0.0;
  for (const auto& row : PerComboRows(Output(std::string("calc_ev_pp OOP ") + turnNode))) {
    ASSERT_EQ(row.second.size(), 2u) << row.first;
    if (std::isnan(row.second[0])) continue;
    sum += row.second[0] * row.second[1];
    mass += row.second[1];
  }
  ASSERT_GT(mass, 0.0);
  EXPECT_NEAR(sum / mass, MeanOfEvLists(Output(std::string("calc_ev OOP ") + turnNode)), 0.05);
  const auto strategyAfter = PerComboRows(Output(std::string("show_strategy_pp ") + turnNode));
  ASSERT_EQ(strategyAfter.size(), strategyBefore.size());
  ASSERT_FALSE(strategyAfter.empty());
  for (size_t i = 0; i < strategyAfter.size(); ++i) {
    EXPECT_EQ(strategyAfter[i].first, strategyBefore[i].first);
    double total = 0.0;
    for (double p : strategyAfter[i].second) total += p;
    EXPECT_NEAR(total, 1.0, 1e-4) << strategyAfter[i].first;
  }
  EXPECT_EQ(Output(std::string("calc_ev_line OOP ") + turnNode), lineBefore);

  // Solving every turn subgame again changes the strategies below the stored
  // subgame-root values: the next query measures again and stays zero-sum.
  Run("solve_all_splits turns");
  for (const char* path : {"r:0:c:c:Kd", "r:0:b50:c:3d:c", "r:0:c:c:Kc:c:c:4d", "r:0:b50:c"}) {
    const auto after = means(Node{path, false, 0.0});
    EXPECT_NEAR(after.first + after.second, 100.0, 0.01) << path;
  }
}

TEST_F(ForgottenStreets, RefusedWhileSolving) {
  BuildPolarised("Kh Qd 7c 4s", false);
  Run("go 1000000 steps");
  for (const char* line : {"forget rivers", "rebuild_forgotten_streets", "solve_all_splits rivers",
                           "solve_partial r:0:c:c:2h"})
    EXPECT_NE(Output(line).find("Can't do that when solver is running"), std::string::npos) << line;
  RequestStop();
  WaitForSolver();
  EXPECT_EQ(gameTree->firstForgottenStreet, -1);
  EXPECT_TRUE(StreetHasStorage(3));
}

}  // namespace
