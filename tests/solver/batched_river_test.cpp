// The batched river evaluation: kernel group sizes, and solves whose results
// must not depend on the simd level (batched groups of up to 8 terminals
// against single-node kernel calls) nor on batching itself (the per-node
// traversal), on river, turn and flop spots.
#include "solver/batched_river.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/cpu_info.h"
#include "game/evaluator.h"
#include "game/hand_lists.h"
#include "game/runout_tree.h"
#include "shell/commands.h"
#include "base/output.h"
#include "base/settings.h"
#include "solver/game_tree.h"
#include "solver/river_block_walks.h"
#include "solver/solve_driver.h"
#include "solver/solver_settings.h"
#include "suite_setup.h"

namespace {

TEST(BatchedRiver, KernelGroupSizes) {
  struct Case {
    int32_t items, lanes;
    bool showdown;
    std::vector<int32_t> sizes;
  };
  const Case cases[] = {
      {13, 8, true, {8, 4, 1}},     // no 5-node kernel
      {13, 4, true, {4, 4, 4, 1}},  // rake on: at most 4 lanes
      {5, 3, false, {3, 2}},
      {13, 8, false, {8, 4, 1}},  // folds: groups of 4, joined up to 8; a single stays single
      {14, 8, false, {8, 6}},
      {13, 4, false, {4, 4, 4, 1}},
      {7, 8, true, {7}},
      {5, 8, true, {4, 1}},
      {3, 1, true, {1, 1, 1}},
      {0, 8, true, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(KernelGroupSizes(c.items, c.lanes, c.showdown), c.sizes) << c.items << " items, " << c.lanes << " lanes";
}

// The AVX2 reach masks agree with the scalar reference on random hand lists
// (runs of 1 to 40 equal hands, so short and long runs; zeros, negative
// zeros and list lengths that are not multiples of 8).
TEST(BatchedRiver, ReachMasksAvx2AgreesWithScalar) {
  if (!HasAVX2()) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(7);
  for (int trial = 0; trial < 40; ++trial) {
    RiverRecord record;
    const int n = 1 + static_cast<int>(rng() % 1326);
    int32_t value = 0;
    for (int h = 0; h < n;) {
      const int length = 1 + static_cast<int>(rng() % (trial % 2 ? 40 : 12));
      for (int k = 0; k < length && h < n; ++k, ++h) {
        record.handValues.push_back(value);
        record.packedHands.push_back(static_cast<int16_t>(0 | 1 << 8));
        record.hands.push_back(CardMask(3));
      }
      ++value;
    }
    if (value > kMaxRuns) continue;
    CountRuns16(record);
    std::vector<float> reach(n);
    for (float& r : reach) {
      const int pick = static_cast<int>(rng() % 4);
      r = pick == 0 ? 0.0f : pick == 1 ? -0.0f : static_cast<float>(rng() % 100) / 7.0f;
      if (trial % 5 == 0 && pick != 3) r = 0.0f;
    }
    ReachMaskTable scalar, avx2;
    const auto* shortRuns = record.shortRuns.data();
    const auto* longRuns = record.longRuns.data();
    const int32_t shortCount = static_cast<int32_t>(record.shortRuns.size());
    const int32_t longCount = static_cast<int32_t>(record.longRuns.size());
    ComputeReachMasksScalar(scalar, reach.data(), shortRuns, shortCount, longRuns, longCount);
    ComputeReachMasksAvx2(avx2, reach.data(), shortRuns, shortCount, longRuns, longCount);
    ASSERT_EQ(scalar.runCount, avx2.runCount);
    for (int32_t r = 0; r < scalar.runCount; ++r) ASSERT_EQ(scalar.masks[r], avx2.masks[r]) << "trial " << trial;
  }
}

class SimdEquivalence : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suiteSetUp.Run([] {
      ASSERT_TRUE(InitEvaluatorTables());
      InitComboTables();
    });
  }
  void SetUp() override { suiteSetUp.Check(); }
  static inline SuiteSetUp suiteSetUp;
  void TearDown() override {
    simdLevel = 8;
    batchedEvaluationEnabled = true;
    Run("set_rake 0 0");
    // The default level: later cases in the same process build at it.
    Run("set_compression auto");
  }

  static void Run(const std::string& line) {
    ExecuteCommand(SplitCommandLine(line));
    std::string output = TakeOutput();
    ASSERT_EQ(output.find("ERROR"), std::string::npos) << line << " -> " << output;
  }

  // Amounts of add_line are cumulative from the start of the first street.

  // A set_range line in display order (card k = 4 x rank + suit, entries
  // (hi, lo) for hi = 1..51, lo < hi) holding pairs, broadways and suited
  // aces that miss the board.
  static std::string RangeLine(const char* player, const std::vector<std::string>& board) {
    const char* ranks = "23456789TJQKA";
    const char* suits = "cdhs";
    std::string line = std::string("set_range ") + player;
    for (int hi = 1; hi < 52; ++hi) {
      for (int lo = 0; lo < hi; ++lo) {
        int rh = hi / 4, rl = lo / 4;
        std::string a = {ranks[rh], suits[hi % 4]}, b = {ranks[rl], suits[lo % 4]};
        bool live = true;
        for (const std::string& card : board) live = live && card != a && card != b;
        bool in = rh == rl || rl >= 8 || (rh == 12 && hi % 4 == lo % 4);
        line += live && in ? " 1" : " 0";
      }
    }
    return line;
  }

  struct Results {
    double evOop, evIp, mesOop, mesIp, exploitability;
  };

  struct Spot {
    std::vector<std::string> board;
    std::vector<std::string> lines;
  };

  // Builds the spot, sets the level and the batching switch, solves a fixed
  // number of iterations on one thread and returns calc_results. One thread
  // keeps the order in which subgame results are merged fixed, so the only
  // difference between two solves is the rounding of the kernels.
  // Sets the spot up and builds its tree.
  static void Build(const Spot& spot) {
    std::string board = "set_board";
    for (const std::string& card : spot.board) board += " " + card;
    Run(board);
    Run("set_pot 0 0 100");
    Run(RangeLine("OOP", spot.board));
    Run(RangeLine("IP", spot.board));
    Run("clear_lines");
    for (const std::string& line : spot.lines) Run("add_line " + line);
    Run("build_tree");
  }

  static Results Solve(const Spot& spot, int level, bool batched, int steps, const char* rake = nullptr) {
    Build(spot);
    if (rake) Run(std::string("set_rake ") + rake);
    Run("set_threads 1");
    Run("set_simd_level " + std::to_string(level));
    batchedEvaluationEnabled = batched;
    Run("go " + std::to_string(steps) + " steps block");
    Run("calc_results");
    auto value = [](const char* name) { return std::atof(GetVariable(name).c_str()); };
    return {value("solver_ev_oop"), value("solver_ev_ip"), value("solver_mes_oop"), value("solver_mes_ip"),
            value("solver_exploitability")};
  }

  static void ExpectClose(const Results& a, const Results& b, double tolerance) {
    EXPECT_NEAR(a.evOop, b.evOop, tolerance);
    EXPECT_NEAR(a.evIp, b.evIp, tolerance);
    EXPECT_NEAR(a.mesOop, b.mesOop, tolerance);
    EXPECT_NEAR(a.mesIp, b.mesIp, tolerance);
    EXPECT_NEAR(a.exploitability, b.exploitability, tolerance);
  }

  static Spot RiverSpot() {
    return {{"Kh", "Qd", "7c", "4s", "2h"}, {"0 0", "0 75 75", "75 75", "75 225 225", "0 150 150", "150 150"}};
  }
  static Spot TurnSpot() {
    return {{"Qs", "7h", "2d", "5c"},
            {"0 0 0 0", "0 0 75 75", "0 0 0 75 75", "50 50 50 50", "50 50 125 125", "0 50 50 50 50", "0 50 50 125 125"}};
  }
  static Spot FlopSpot() {
    return {{"Qs", "7h", "2d"},
            {"0 0 0 0 0 0", "0 0 0 0 0 75 75", "0 0 0 0 75 75", "50 50 50 50 50 50", "0 50 50 50 50 50 50",
             "50 50 50 50 125 125"}};
  }
};

// A river-rooted tree reaches the river batch in both walks of a pass; it
// must still update once per pass, as at simd level 1.
TEST_F(SimdEquivalence, RiverSpot) {
  compactMessages = true;
  const Results one = Solve(RiverSpot(), 1, true, 60);
  const Results eight = Solve(RiverSpot(), 8, true, 60);
  ExpectClose(one, eight, 0.002);
  EXPECT_GT(one.exploitability, 0.0);
}

TEST_F(SimdEquivalence, TurnSpotWithAndWithoutRake) {
  compactMessages = true;
  ExpectClose(Solve(TurnSpot(), 1, true, 30), Solve(TurnSpot(), 8, true, 30), 0.002);
  ExpectClose(Solve(TurnSpot(), 1, true, 20, "0.05 3"), Solve(TurnSpot(), 8, true, 20, "0.05 3"), 0.002);
}

// Flop trees batch their turn subgames at every level; level 1 makes
// single-node kernel calls, and the per-node traversal is the reference.
// Without rake the river cards of a turn subgame are batched one card at a
// time over all river-level nodes; with rake one node at a time.
TEST_F(SimdEquivalence, FlopSpotAgainstPerNodeTraversal) {
  compactMessages = true;
  const Results eight = Solve(FlopSpot(), 8, true, 12);
  const Results one = Solve(FlopSpot(), 1, true, 12);
  const Results perNode = Solve(FlopSpot(), 8, false, 12);
  ExpectClose(eight, one, 0.002);
  ExpectClose(eight, perNode, 0.002);
  // With rake the turn subgames evaluate node by node over all river cards.
  ExpectClose(Solve(FlopSpot(), 8, true, 8, "0.05 3"), Solve(FlopSpot(), 8, false, 8, "0.05 3"), 0.002);
}

// A compressed flop tree walks the river cards of a turn subgame over groups
// of river-level nodes whose decoded blocks fit riverGroupBudget. One node
// per group, groups of a few and one group for all must leave the same
// tree, saved byte for byte (every regret and strategy sum, every stream),
// and the same results; 62 steps take the average storages (sums coded in
// the other stream kind) into two passes.
TEST_F(SimdEquivalence, CompressedFlopSpotAnyRiverNodeGrouping) {
  compactMessages = true;
  const int64_t savedBudget = riverGroupBudget;
  // Three river-level nodes in the turn subgames after the flop checks.
  const Spot spot = {{"Qs", "7h", "2d"},
                     {"0 0 0 0 0 0", "0 0 0 0 0 75 75", "0 0 0 0 75 75", "0 0 50 50 50 50", "0 0 50 50 125 125",
                      "0 0 0 50 50 50 50", "0 0 0 50 50 125 125"}};
  Run("set_compression 3");
  Build(spot);
  // Decoded bytes of the regret blocks below each river-level node of the
  // first turn runout, in tree order (the averages add as many where they
  // are open). The middle budget puts the first two in one group.
  std::vector<int64_t> sizes;
  for (TreeNode& node : gameTree->nodes) {
    if (node.street != 3 || node.type != 0 || gameTree->nodes[node.parentIndex].street != 2) continue;
    TraversalContext c;
    c.tree = gameTree;
    c.node = &node;
    c.turn = 0;
    int64_t values[2] = {0, 0};
    SumRiverStorageSizes(c, kPrimaryStorage, values);
    sizes.push_back(2 * (values[0] + values[1]));
  }
  ASSERT_GE(sizes.size(), 3u);
  const int64_t few = sizes[0] + sizes[1];
  const std::string path =
      (std::filesystem::temp_directory_path() / ("quandrel-groups-" + std::to_string(getpid()) + ".qt")).string();
  std::string first, firstResults;
  for (int64_t budget : {int64_t{0}, few, INT64_MAX}) {
    SCOPED_TRACE(budget);
    riverGroupBudget = budget;
    Build(spot);
    Run("set_threads 2");
    Run("go 62 steps block");
    Run("calc_results");
    std::string results;
    for (const char* name : {"solver_ev_oop", "solver_ev_ip", "solver_exploitability"})
      results += GetVariable(name) + " ";
    Run("dump_tree " + path);
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 1000u);
    if (first.empty()) {
      first = bytes;
      firstResults = results;
    } else {
      EXPECT_EQ(results, firstResults);
      EXPECT_TRUE(bytes == first) << "saved trees differ";
    }
  }
  std::filesystem::remove(path);
  riverGroupBudget = savedBudget;
}

// A combo lock line for a node: every third combo locked.
std::string ComboLockLine(const std::string& path) {
  std::string line = "combo_lock_node " + path;
  for (int k = 0; k < 1326; ++k) line += k % 3 == 0 ? " 1" : " 0";
  return line;
}

// What one evaluation pass per player leaves: the pass values and every
// subgame root's stored values and best responses (absent arrays as empty;
// the stored values are sums over reach-weighted hands, so they are compared
// relative to their size).
struct EvaluationRecord {
  PassValues pass[2];
  std::vector<std::vector<float>> stored;
};

EvaluationRecord EvaluateOnce(GameTree* tree) {
  // Nothing stored before stays behind to pass for a result.
  for (TreeNode& node : tree->nodes)
    for (int32_t r = 0; node.subgameRoots && r < node.subgameRootCount; ++r)
      for (int k = 2; k < 6; ++k) node.subgameRoots[r].reach[k].Release();
  EvaluationRecord record;
  record.pass[1] = TraversePass(tree, 1, 0);
  record.pass[0] = TraversePass(tree, 0, 0);
  for (TreeNode& node : tree->nodes) {
    if (!node.subgameRoots) continue;
    for (int32_t r = 0; r < node.subgameRootCount; ++r)
      for (int k = 2; k < 6; ++k) {
        const PooledArray& a = node.subgameRoots[r].reach[k];
        record.stored.emplace_back(a.data ? std::vector<float>(a.data, a.data + a.count) : std::vector<float>());
      }
  }
  return record;
}

// Evaluation passes batched and node by node: the same pass values, and the
// same values and best responses stored at every subgame root (the river-level
// ones of flop trees are stored by the batched walks themselves). Flop trees
// cover the river paths of a turn subgame (per river card, over groups of
// river-level nodes with a compressed river storage; per node over all cards
// with rake), and locks: a locked river
// root, a combo-locked river node facing a bet and a locked turn node.
TEST_F(SimdEquivalence, EvaluationPassesAgainstPerNodeTraversal) {
  compactMessages = true;
  const std::vector<std::string> flopLocks = {"lock_node r:0:c:c:5c:c:c:Kd",
                                              ComboLockLine("r:0:c:c:5c:c:c:Kd:c:b75"), "lock_node r:0:c:c:5c"};
  const std::vector<std::string> riverLocks = {"lock_node r:0", ComboLockLine("r:0:b75")};
  struct Case {
    const char* name;
    Spot spot;
    const char* rake;
    int compression;
    std::vector<std::string> locks;
  };
  const Case cases[] = {
      {"flop, per river card", FlopSpot(), nullptr, 0, {}},
      {"flop, per river card, locks", FlopSpot(), nullptr, 0, flopLocks},
      {"flop, rake, locks", FlopSpot(), "0.05 3", 0, flopLocks},
      {"flop, compressed", FlopSpot(), nullptr, 2, flopLocks},
      {"turn, rake", TurnSpot(), "0.05 3", 0, {}},
      {"river, locks", RiverSpot(), nullptr, 0, riverLocks},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run("set_compression " + std::to_string(c.compression));
    Build(c.spot);
    for (const std::string& line : c.locks) Run(line);
    Run(std::string("set_rake ") + (c.rake ? c.rake : "0 0"));
    Run("set_threads 1");
    Run("set_simd_level 8");
    batchedEvaluationEnabled = true;
    Run("go 6 steps block");
    GameTree* tree = gameTree;
    // A compressed level keeps the river blocks in streams, which the walk
    // over all river cards opens (the average storages too) and closes.
    EXPECT_EQ(TreeHasStreamStorages(tree), c.compression != 0);
    batchedEvaluationEnabled = false;
    const EvaluationRecord perNode = EvaluateOnce(tree);
    batchedEvaluationEnabled = true;
    const EvaluationRecord batched = EvaluateOnce(tree);
    for (int p = 0; p < 2; ++p) {
      EXPECT_NEAR(batched.pass[p].expectedValue, perNode.pass[p].expectedValue, 1e-4) << "player " << p;
      EXPECT_NEAR(batched.pass[p].bestResponse, perNode.pass[p].bestResponse, 1e-4) << "player " << p;
      EXPECT_GT(perNode.pass[p].bestResponse, perNode.pass[p].expectedValue) << "player " << p;
    }
    ASSERT_EQ(batched.stored.size(), perNode.stored.size());
    size_t present = 0, mismatches = 0;
    for (size_t k = 0; k < perNode.stored.size(); ++k) {
      const std::vector<float>& a = batched.stored[k];
      const std::vector<float>& b = perNode.stored[k];
      present += b.empty() ? 0 : 1;
      if (a.size() != b.size()) {
        ++mismatches;
        continue;
      }
      for (size_t h = 0; h < a.size(); ++h)
        if (!(std::abs(a[h] - b[h]) <= 1e-3f + 1e-5f * std::abs(b[h]))) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0u);
    // A river tree has no subgame roots; the others store at every root.
    if (c.spot.board.size() < 5) EXPECT_GT(present, 0u);
  }
}

// The collection of a river tree: the call and the fold of a node facing a
// bet share one reach array; entries the opponent never reaches get absent
// outputs without a kernel call.
TEST_F(SimdEquivalence, CollectionSharesCallAndFoldReach) {
  compactMessages = true;
  Solve(RiverSpot(), 8, true, 1);
  GameTree* tree = gameTree;
  tree->mode = 1;
  tree->phase = 1;
  tree->currentPlayer = 0;
  for (bool zeroReach : {false, true}) {
    TraversalContext c;
    c.tree = tree;
    c.node = &tree->nodes[0];
    c.turn = tree->turnRunout;
    c.river = tree->riverRunout;
    const std::vector<float>& range = tree->rootReach[1];
    ResizePresent(c.reach, static_cast<int32_t>(range.size()), false);
    for (size_t h = 0; h < range.size(); ++h) c.reach[static_cast<int32_t>(h)] = zeroReach ? 0.0f : range[h];
    RiverBatchCache& cache = ThreadRiverBatchCache();
    ResetRiverBatch(cache, c, true);
    CollectBatchNode(c, true);
    ASSERT_EQ(cache.entries.size(), static_cast<size_t>(CountTerminalNodes(tree, 0)));
    int shared = 0;
    for (size_t e = 1; e < cache.entries.size(); ++e)
      if (cache.entries[e].kind == 2 && cache.entries[e - 1].kind == 1 &&
          cache.entryReach[e] == cache.entryReach[e - 1])
        ++shared;
    EXPECT_GT(shared, 0);
    EXPECT_EQ(cache.reachCopies.size(), cache.entries.size() - shared);
    EvaluateRiverBatch(tree->runoutTree->records[c.turn].children[c.river]);
    int absent = 0;
    for (const PooledArray& out : cache.outputs) absent += out.data ? 0 : 1;
    EXPECT_EQ(absent, zeroReach ? static_cast<int>(cache.outputs.size()) : 0);
    cache.outputs.clear();
    DestroyTraversalContext(c);
  }
}

}  // namespace
