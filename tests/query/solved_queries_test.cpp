// Strategy and reach queries on solved trees and beside a running solve.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "game/evaluator.h"
#include "game/node_path.h"
#include "game/spot.h"
#include "game/tree_building.h"
#include "query/node_display.h"
#include "query/range_queries.h"
#include "query/strategy_queries.h"
#include "query_spot_fixture.h"
#include "shell/commands.h"
#include "base/settings.h"
#include "shell/solver_commands.h"
#include "solver/compression_levels.h"
#include "solver/game_tree.h"
#include "solver/solve_driver.h"
#include "solver/solver_settings.h"
#include "solver/tree_builder.h"

namespace {

struct SolvedQueryTest : QuerySpotTest {
  static void Run(const Tokens& tokens, void (*handler)(const Tokens&)) {
    currentCommand = tokens[0];
    handler(tokens);
  }
};

// The polarised river game: OOP holds the nuts (KdKc) and air (5d3c), IP a
// bluff catcher (QcJc); a pot-sized bet. At the equilibrium OOP always bets
// the nuts and bluffs half his air, and IP calls half the time.
TEST_F(SolvedQueryTest, PolarisedRiverShowsTheMixedEquilibrium) {
  setupRanges[0][Combo("KdKc")] = 1.0;
  setupRanges[0][Combo("5d3c")] = 1.0;
  setupRanges[1][Combo("QcJc")] = 1.0;
  AddLine({"0"});
  AddLine({"100"});
  Build("Kh Qd 7c", "4s", "2h");
  Run({"set_accuracy", "0.05"}, SetAccuracyCommand);
  Run({"go", "0", "seconds", "block"}, GoCommand);
  outputBuffer.clear();
  ASSERT_GT(gameTree->iteration, gameTree->averagingDelay + 2);

  std::vector<double> bet = Strategy("r:0", 0), check = Strategy("r:0", 1);
  EXPECT_NEAR(bet[Combo("KdKc")], 1.0, 0.02);
  EXPECT_NEAR(bet[Combo("5d3c")], 0.5, 0.05);
  EXPECT_NEAR(check[Combo("5d3c")], 0.5, 0.05);
  EXPECT_EQ(bet[Combo("QcJc")], 0.0);  // not in OOP's range
  EXPECT_TRUE(std::isnan(Strategy("r:0", 0)[Combo("KhKc")]) || bet[Combo("KhKc")] == 0.0);
  std::vector<double> call = Strategy("r:0:b100", 0);
  EXPECT_NEAR(call[Combo("QcJc")], 0.5, 0.05);

  // Reach: OOP arrives after his bet with the nuts and half his air.
  ComboVector range = RangeAtNode(0, "r:0:b100");
  EXPECT_NEAR(range[Combo("KdKc")], 1.0, 0.02);
  EXPECT_NEAR(range[Combo("5d3c")], 0.5, 0.05);
  EXPECT_NEAR(ReachProbability(0, "r:0:b100").probability, 0.75, 0.03);
  EXPECT_DOUBLE_EQ(ReachProbability(1, "r:0:b100").probability, 1.0);
}

// Queries beside a running solve wait for the pass in progress and read
// whole nodes: the printed action rows of a node add up to 1 per live combo.
TEST_F(SolvedQueryTest, QueriesRunBesideASolve) {
  isomorphismFlags[0] = false;
  for (const char* combo : {"AsAh", "KsKh", "JdTd", "9c8c", "6s5s", "AdKd", "QhJh", "4d4c"}) {
    setupRanges[0][Combo(combo)] = 1.0;
    setupRanges[1][Combo(combo)] = 0.5;
  }
  AddLine({"0", "0", "0", "0", "0", "0"});
  AddLine({"0", "0", "30", "30", "60", "60"});
  AddLine({"0", "0", "30", "30", "30", "30"});
  AddLine({"40", "40", "40", "40"});
  AddLine({"40", "40", "60"});
  Build("Qs 7h 2c", nullptr, nullptr);
  Run({"go"}, GoCommand);
  outputBuffer.clear();
  const std::vector<std::string> nodes = {"r:0", "r:0:c:c:Kh", "r:0:c:c:Kh:b30:c:3d", "r:0:b40:c:9s"};
  for (int round = 0; round < 20; ++round) {
    for (const std::string& text : nodes) {
      outputBuffer.clear();
      currentCommand = "show_strategy";
      ShowStrategyCommand({"show_strategy", text});
      std::istringstream lines(outputBuffer);
      std::vector<std::vector<double>> rows;
      std::string line;
      while (std::getline(lines, line) && line != "END") {
        std::istringstream values(line);
        rows.emplace_back();
        double v;
        while (values >> v) rows.back().push_back(v);
        ASSERT_EQ(rows.back().size(), size_t(kComboCount)) << text;
      }
      ASSERT_GE(rows.size(), 2u) << text;
      for (int p = 0; p < kComboCount; ++p) {
        double sum = 0;
        for (const auto& row : rows) sum += row[p];
        if (sum != 0.0) EXPECT_NEAR(sum, 1.0, 1e-4) << text << " position " << p;
      }
    }
    ComboVector range = RangeAtNode(1, "r:0:c:c:Kh:b30");
    for (double v : range) EXPECT_TRUE(std::isnan(v) || (v >= 0.0 && v <= 1.0));
  }
  RequestStop();
  WaitForSolver();
  EXPECT_FALSE(IsSolverRunning());
}

}  // namespace
