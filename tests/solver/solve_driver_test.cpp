// End-to-end solves run in-process through the command dispatcher.
#include "solver/solve_driver.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "game/cards.h"
#include "game/evaluator.h"
#include "shell/commands.h"
#include "base/output.h"
#include "solver/game_tree.h"
#include "storage/adaptive_river_storage.h"
#include "storage/river16_blocks.h"
#include "storage/river_storage.h"
#include "storage/river_storage16.h"
#include "storage/turn_storage.h"
#include "large_tree_lines.h"
#include "suite_setup.h"

namespace {

// A flop storage whose memory can be made to run out.
class FailingUnit : public StorageUnit {
 public:
  using StorageUnit::StorageUnit;
  bool Allocate(uint32_t nodeIndex) override { return !failing && StorageUnit::Allocate(nodeIndex); }
  static inline bool failing = true;
};

class FlopSolve : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suiteSetUp.Run([] {
      ASSERT_TRUE(InitEvaluatorTables());
      InitComboTables();
    });
  }
  void SetUp() override { suiteSetUp.Check(); }
  static inline SuiteSetUp suiteSetUp;

  static void Run(const std::string& line) {
    ExecuteCommand(SplitCommandLine(line));
    std::string output = TakeOutput();
    ASSERT_EQ(output.find("ERROR"), std::string::npos) << line << " -> " << output;
  }

  // A set_range line in display order: card k = 4 x rank + suit, entries
  // (hi, lo) for hi = 1..51, lo < hi. The range holds the pairs, the
  // broadways and the suited aces that miss the board Qs 7h 2d.
  static std::string RangeLine(const char* player) {
    const std::string board[] = {"Qs", "7h", "2d"};
    const char* ranks = "23456789TJQKA";
    const char* suits = "cdhs";
    std::string line = std::string("set_range ") + player;
    for (int hi = 1; hi < 52; ++hi) {
      for (int lo = 0; lo < hi; ++lo) {
        int rh = hi / 4, rl = lo / 4;
        std::string a = {ranks[rh], suits[hi % 4]}, b = {ranks[rl], suits[lo % 4]};
        bool live = true;
        for (const std::string& card : board) live = live && card != a && card != b;
        bool in = rh == rl || (rl >= 8) || (rh == 12 && hi % 4 == lo % 4);
        line += live && in ? " 1" : " 0";
      }
    }
    return line;
  }

  static std::string Output(const std::string& line) {
    ExecuteCommand(SplitCommandLine(line));
    return TakeOutput();
  }

  struct Results {
    double evOop, evIp, mesOop, mesIp, exploitability;
  };

  static Results Calc() {
    Run("calc_results");
    auto value = [](const char* name) { return std::atof(GetVariable(name).c_str()); };
    return {value("solver_ev_oop"), value("solver_ev_ip"), value("solver_mes_oop"), value("solver_mes_ip"),
            value("solver_exploitability")};
  }

  static void Build(int threads) {
    for (const std::string& line :
         {std::string("set_board Qs 7h 2d"), std::string("set_pot 0 0 100"), RangeLine("OOP"), RangeLine("IP"),
          std::string("clear_lines"), std::string("add_line 0 0 0 0 0 0"), std::string("add_line 0 0 0 0 0 75 75"),
          std::string("add_line 50 50 50 50 50 50"), std::string("add_line 0 50 50 50 50 50 50"),
          std::string("build_tree"), "set_threads " + std::to_string(threads)}) {
      Run(line);
    }
  }
};

TEST_F(FlopSolve, ConvergesConsistentlyAtOneAndEightThreads) {
  compactMessages = true;
  Build(8);
  Run("go 24 steps block");
  Results early = Calc();
  Run("go 74 steps block");
  Results late = Calc();
  EXPECT_LT(late.exploitability, early.exploitability);
  for (const Results& r : {early, late}) {
    EXPECT_NEAR(r.evOop + r.evIp, 100.0, 0.002);
    EXPECT_GE(r.mesOop, r.evOop - 1e-4);
    EXPECT_GE(r.mesIp, r.evIp - 1e-4);
  }

  Build(1);
  Run("go 99 steps block");
  Results single = Calc();
  EXPECT_NEAR(single.evOop, late.evOop, 0.01);
  EXPECT_NEAR(single.evIp, late.evIp, 0.01);
  EXPECT_NEAR(single.exploitability, late.exploitability, 0.01);
  compactMessages = false;
}

}  // namespace

namespace {

TEST_F(FlopSolve, StoragesThatDoNotFitAnswerOutOfMemoryAndKeepTheTree) {
  Build(2);
  TreeNode& root = gameTree->nodes[0];
  auto* unit = dynamic_cast<StorageUnit*>(root.primaryStorage);
  ASSERT_NE(unit, nullptr);
  root.primaryStorage = new FailingUnit(unit->actionCount, unit->handCount);
  delete unit;
  FailingUnit::failing = true;
  EXPECT_EQ(Output("go 0 steps block"), "ERROR: go out of memory\n");
  EXPECT_EQ(Output("go"), "ERROR: go out of memory\n");
  EXPECT_FALSE(IsSolverRunning());
  EXPECT_EQ(Output("calc_results"), "ERROR: calc_results out of memory\n");
  FailingUnit::failing = false;
  Run("go 0 steps block");
  Results r = Calc();
  EXPECT_NEAR(r.evOop + r.evIp, 100.0, 0.002);
  EXPECT_EQ(GetVariable("solver_iterations"), "1");
}

}  // namespace

namespace {

// Whether a storage holds memory that Allocate gave it.
bool HoldsMemory(StorageInterface* storage) {
  if (!storage) return false;
  if (auto* unit = dynamic_cast<StorageUnit*>(storage)) {
    for (const FloatRow& row : unit->rows)
      if (row.data) return true;
    return false;
  }
  if (auto* turn = dynamic_cast<TurnStorage*>(storage)) {
    for (StorageUnit& unit : turn->units)
      if (HoldsMemory(&unit)) return true;
    return false;
  }
  if (auto* river = dynamic_cast<UncompressedRiverStorage*>(storage)) return river->valueData != nullptr;
  if (auto* river = dynamic_cast<River16StorageBase*>(storage)) {
    for (uint16_t* block : river->blocks.blockValues)
      if (block) return true;
    return false;
  }
  if (auto* sums = dynamic_cast<RiverStorage16*>(storage)) return sums->HoldsMemory();
  if (auto* river = dynamic_cast<AdaptiveRiverStorage*>(storage)) {
    for (uint8_t* block : river->blockValues)
      if (block) return true;
  }
  return false;
}

// A query of one node gives memory to that node alone; an allocation of the
// whole tree that fails at its last node gives back everything it took and
// leaves the node the query made ready as it was.
TEST_F(FlopSolve, AFailedAllocationGivesBackWhatItTook) {
  for (int level : {0, 5}) {
    SCOPED_TRACE(level);
    Build(2);
    Run("set_compression " + std::to_string(level));
    std::vector<TreeNode>& nodes = gameTree->nodes;
    size_t last = 0;
    for (size_t i = 0; i < nodes.size(); ++i)
      if (nodes[i].primaryStorage) last = i;
    TreeNode& failing = nodes[last];
    StorageInterface* original = failing.primaryStorage;
    failing.primaryStorage = new FailingUnit(static_cast<int32_t>(failing.children.size()), 10);
    FailingUnit::failing = true;

    Run("show_strategy r:0");
    EXPECT_TRUE(nodes[0].storageReady);
    EXPECT_FALSE(gameTree->storageAllocated);
    for (size_t i = 1; i < nodes.size(); ++i) {
      EXPECT_FALSE(nodes[i].storageReady) << i;
      EXPECT_FALSE(HoldsMemory(nodes[i].primaryStorage) || HoldsMemory(nodes[i].secondStorage)) << i;
    }
    Run("lock_node r:0");

    EXPECT_EQ(Output("go 0 steps block"), "ERROR: go out of memory\n");
    EXPECT_EQ(Output("calc_results"), "ERROR: calc_results out of memory\n");
    EXPECT_EQ(Output("show_stats"), "ERROR: show_stats out of memory\n");
    EXPECT_FALSE(gameTree->storageAllocated);
    EXPECT_TRUE(nodes[0].storageReady);
    EXPECT_TRUE(HoldsMemory(nodes[0].primaryStorage));
    for (size_t i = 1; i < nodes.size(); ++i) {
      EXPECT_FALSE(nodes[i].storageReady) << i;
      EXPECT_FALSE(HoldsMemory(nodes[i].primaryStorage) || HoldsMemory(nodes[i].secondStorage)) << i;
    }

    // The node's own storage back (never allocated), for the solve.
    delete failing.primaryStorage;
    failing.primaryStorage = original;
    Run("go 0 steps block");
    EXPECT_TRUE(gameTree->storageAllocated);
    // The lock set before the failures is still there.
    EXPECT_NE(Output("show_node r:0").find("LOCKED"), std::string::npos) << Output("show_node r:0");
  }
  FailingUnit::failing = false;
}

}  // namespace

namespace {

// Ends a threaded solve on every way out of a test.
struct StopSolveAtEnd {
  ~StopSolveAtEnd() {
    RequestStop();
    WaitForSolver();
  }
};

// calc_results fired at a running one-thread solve: each answer measures
// both players against the same strategies, so the two expected values share
// out the pot, while the solve goes on between the answers.
TEST_F(FlopSolve, ResultsAtARunningSolveShareOutThePot) {
  Build(1);
  Run("go");
  StopSolveAtEnd stop;
  std::vector<int> iterations;
  for (int k = 0; k < 8; ++k) {
    const Results r = Calc();
    ASSERT_TRUE(IsSolverRunning()) << "answer " << k;
    iterations.push_back(std::atoi(GetVariable("solver_iterations").c_str()));
    EXPECT_NEAR(r.evOop + r.evIp, 100.0, 0.01) << "answer " << k << " at iteration " << iterations.back();
    if (k > 0) EXPECT_GE(iterations[k], iterations[k - 1]);
  }
  // The solver got the tree between the answers: they measured several
  // iterations, not one.
  EXPECT_GT(iterations.back(), iterations.front());
}

// The solver holds the tree for a whole iteration, both players' passes: a
// query that waits for it finds the tree as player 0's pass left it, never
// between player 1's pass and player 0's.
TEST_F(FlopSolve, AQueryAtARunningSolveFindsWholeIterations) {
  Build(1);
  Run("go");
  StopSolveAtEnd stop;
  // Until the tree has been found at 20 different iterations; the solve runs
  // until it is stopped, so it gets there (or stops at its iteration cap and
  // fails the test).
  int32_t last = -1;
  for (int seen = 0; seen < 20;) {
    {
      std::lock_guard<TreeMutex> hold(treeMutex);
      ASSERT_TRUE(IsSolverRunning());
      EXPECT_EQ(gameTree->currentPlayer, 0) << "at iteration " << gameTree->iteration;
      if (gameTree->iteration != last) {
        last = gameTree->iteration;
        ++seen;
      }
    }
    std::this_thread::yield();
  }
}

// A tree file does not keep its solve's averaging delay. A loaded solve goes
// on with the delay of a process that starts with that load, whatever this
// process solved before: after a solve that chose a delay of 360 (a target
// of 0.0015 of the pot on a tree of over 1000 decision nodes), the same load
// and iterations give the same numbers as before it.
TEST_F(FlopSolve, ALoadedSolveGoesOnWithTheDelayOfAFreshProcess) {
  Build(2);
  Run("set_info_freq 100000");
  Run("go 62 steps block");
  const std::string path = ::testing::TempDir() + "quandrel_delay_" + std::to_string(getpid()) + ".qt";
  Run("dump_tree " + path);
  struct Continued {
    Results results;
    std::string strategy;
  };
  auto goOn = [&] {
    Run("load_tree " + path);
    EXPECT_EQ(gameTree->averagingDelay, 60);
    Run("go 4 steps block");
    return Continued{Calc(), Output("show_strategy r:0")};
  };
  const Continued fresh = goOn();
  // Two pairs a side, in display order (as RangeLine).
  auto pairs = [](const char* player, int rankA, int rankB) {
    std::string line = std::string("set_range ") + player;
    for (int hi = 1; hi < 52; ++hi)
      for (int lo = 0; lo < hi; ++lo)
        line += hi / 4 == lo / 4 && (hi / 4 == rankA || hi / 4 == rankB) ? " 1" : " 0";
    return line;
  };
  Run(pairs("OOP", 12, 9));  // AA, JJ
  Run(pairs("IP", 11, 8));   // KK, TT
  for (const std::string& line : LargeTreeLines()) Run(line);
  Run("set_accuracy 0.0015 fraction");
  Run("build_tree");
  Run("go 1 steps block");
  EXPECT_EQ(gameTree->averagingDelay, 360);
  const Continued after = goOn();
  Run("set_accuracy 0");
  std::remove(path.c_str());
  EXPECT_EQ(after.results.evOop, fresh.results.evOop);
  EXPECT_EQ(after.results.evIp, fresh.results.evIp);
  EXPECT_EQ(after.results.mesOop, fresh.results.mesOop);
  EXPECT_EQ(after.results.mesIp, fresh.results.mesIp);
  EXPECT_EQ(after.results.exploitability, fresh.results.exploitability);
  EXPECT_EQ(after.strategy, fresh.strategy);
}

}  // namespace
