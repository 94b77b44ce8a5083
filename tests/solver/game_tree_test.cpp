/*
 * Builds game trees from a board, ranges and betting lines held in globals, and checks what each
 * build and each compression setting leaves in those globals. The fixture sets every global a
 * build reads: evaluator and combo tables, full ranges, a pot of 100 and compression level 0.
 * TearDown resets each of them, so every test starts from the same state. Build hands the setup
 * board and ranges to BuildTree, which applies the compression setting through ApplySetting. The
 * tests then read gameTree and the committed tree globals.
 */
#include "solver/game_tree.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <stdexcept>

#include "game/evaluator.h"
#include "game/tree_state.h"
#include "base/output.h"
#include "base/settings.h"
#include "solver/compression_levels.h"
#include "storage/solver_globals.h"
#include "solver/solver_settings.h"
#include "solver/tree_builder.h"

namespace {

Card C(const char* text) { return LowestCard(ParseCardText(text)); }

// Clears outputBuffer after EditLine so the add_line message does not reach a later output check.
void AddLine(std::vector<std::string> amounts) {
  Tokens tokens{"add_line"};
  tokens.insert(tokens.end(), amounts.begin(), amounts.end());
  EditLine(tokens, false);
  outputBuffer.clear();
}

// Passed to BuildTreeRequest, so a build applies whatever compressionSetting holds at build time.
void ApplySetting() { ApplyCompressionLevel(compressionSetting); }

struct GameTreeTest : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(InitEvaluatorTables());
    InitComboTables();
    ReadHandTypeOrder(nullptr);
    lowCard = 0;
    currentCommand = "build_tree";
    ClearLineTree();
    setupRanges[0].assign(kComboCount, 1.0);
    setupRanges[1].assign(kComboCount, 1.0);
    potValues[2] = 100.0;
    compressionSetting = 0;
  }
  void TearDown() override {
    FreeTree();
    ClearLineTree();
    setupRanges[0].clear();
    setupRanges[1].clear();
    setupBoard = BoardMasks{};
    treeBoard = BoardMasks{};
    treeRanges[0].clear();
    treeRanges[1].clear();
    treeInfoLines.clear();
    isomorphismFlags[0] = true;
    isomorphismFlags[1] = false;
    // -1 is the level CompressionName reports as "auto".
    compressionSetting = -1;
    actualCompression = 0;
    riverStrategyEnabled = true;
    SetRake(0, 0);
    outputBuffer.clear();
  }
  void SetBoard(const char* flop, const char* turn = nullptr, const char* river = nullptr) {
    setupBoard = BoardMasks{};
    setupBoard.flop = ParseCardText(flop);
    if (turn) setupBoard.turn = ParseCardText(turn);
    if (river) setupBoard.river = ParseCardText(river);
  }
  // clearInfo becomes clearInfoLines; FailedBuildLeavesTheTreeInUse relies on the default to see
  // treeInfoLines emptied by a build that succeeds.
  void Build(bool clearInfo = true) {
    BuildTreeRequest request;
    request.board = &setupBoard;
    request.ranges = setupRanges;
    request.clearInfoLines = clearInfo;
    request.applyCompression = ApplySetting;
    BuildTree(request);
  }
};

TEST_F(GameTreeTest, RiverRootTree) {
  SetBoard("Kh8d3c", "7s", "2h");
  AddLine({"0"});
  AddLine({"100"});
  Build();
  ASSERT_NE(gameTree, nullptr);
  const GameTree& tree = *gameTree;
  EXPECT_TRUE(treePresent);
  EXPECT_EQ(TreeFlagsText(), "NEW_TREE");
  EXPECT_EQ(tree.nodeCounts[0], 3);
  EXPECT_EQ(tree.nodeCounts[1], 2);
  EXPECT_EQ(tree.nodeCounts[2], 1);
  EXPECT_EQ(tree.nodes[0].subgameRootCount, 49);
  for (const TreeNode& node : tree.nodes) EXPECT_EQ(node.turnMutexes, nullptr);
  EXPECT_EQ(averagingExponent, 4.0);
  EXPECT_EQ(averagingCap, DBL_MAX);
  EXPECT_GE(tree.turnRunout, 0);
  EXPECT_GE(tree.riverRunout, 0);
  EXPECT_EQ(tree.maxAmount, 150.0);
  // Root hands: every combo without a board card.
  const std::vector<CardMask>& hands = RootHands(&tree);
  // 52 - 5 = 47 cards are off the board, giving 47 * 46 / 2 = 1081 hands.
  EXPECT_EQ(hands.size(), 1081u);
  // The range weights are normalised over compatible pairs.
  double total = 0;
  // Visits all 1081 x 1081 pairs; a pair whose masks share a card has a nonzero AND and is
  // skipped.
  for (size_t i = 0; i < hands.size(); ++i)
    for (size_t j = 0; j < hands.size(); ++j)
      if (!(hands[i] & hands[j])) total += double(tree.rangeWeights[0][i]) * tree.rootReach[1][j];
  EXPECT_NEAR(total, 1.0, 1e-4);
  // Storages: river decision nodes only, counted six bytes per value.
  for (const TreeNode& node : tree.nodes) EXPECT_EQ(node.primaryStorage != nullptr, node.type == 0);
  EXPECT_GT(tree.storageValueCounts[3], 0);
  EXPECT_EQ(tree.storageBytes[3], 6 * tree.storageValueCounts[3]);
  riverStrategyEnabled = false;
  const int32_t pair[2] = {0, 0};
  // Reapplied after the river strategy is disabled, the pair {0, 0} brings the cost down to two
  // bytes per value and leaves no node with a second storage.
  ApplyCompression(pair);
  EXPECT_EQ(gameTree->storageBytes[3], 2 * gameTree->storageValueCounts[3]);
  for (const TreeNode& node : gameTree->nodes) EXPECT_EQ(node.secondStorage, nullptr);
}

TEST_F(GameTreeTest, SolverParametersFollowTheCompressionPair) {
  SetBoard("9s6d2c");
  AddLine({"50"});
  Build();
  EXPECT_EQ(TreeFlagsText(), "ISOMORPHISM_ON NEW_TREE");
  EXPECT_EQ(gameTree->nodes[0].turnMutexes, nullptr);
  struct Case {
    int level, cap, runAveraging;
  } cases[] = {{0, 9000, 0}, {1, 9000, 0}, {2, 9000, 0}, {3, 9000, 0}, {4, 9000, 30}, {5, 2200, 0}};
  for (const Case& c : cases) {
    int32_t pair[2];
    CompressionPair(c.level, pair);
    SetSolverParameters(gameTree, pair);
    EXPECT_EQ(iterationCap, c.cap) << c.level;
    EXPECT_EQ(runAveragingIterations, c.runAveraging) << c.level;
    EXPECT_EQ(gameTree->riverStorageKinds[0], pair[0]);
    EXPECT_EQ(gameTree->riverStorageKinds[1], pair[1]);
  }
  // Checked once after the loop, so these are the averaging values left by level 5, the last level
  // applied; they differ from the river-root tree's 4.0 and DBL_MAX.
  EXPECT_EQ(averagingExponent, 1.5);
  EXPECT_EQ(averagingCap, 262143.0);
}

TEST_F(GameTreeTest, TurnRootOnlyStartsTurnSubgamesAtTheRoot) {
  SetBoard("Kh8d3c", "7s");
  AddLine({"10", "10", "20"});
  Build();
  const GameTree& tree = *gameTree;
  ASSERT_NE(tree.nodes[0].turnMutexes, nullptr);
  // A turn-root tree has a single subgame root at its root, where the river-root tree has 49.
  EXPECT_EQ(tree.nodes[0].subgameRootCount, 1);
  // The river node after the call starts the river subgames.
  int riverRoots = 0;
  for (const TreeNode& node : tree.nodes)
    if (node.street == 3 && node.type == 0 && node.subgameRootCount == 49) ++riverRoots;
  EXPECT_EQ(riverRoots, 1);
  EXPECT_EQ(tree.turnRunout, 0);
  EXPECT_EQ(tree.riverRunout, -1);
}

TEST_F(GameTreeTest, TurnIsomorphismRewritesRangesAndBoardTogether) {
  // Flop of suit 2 (hearts), turn of suit 0: clubs become suit 1 for board and ranges alike.
  isomorphismFlags[1] = true;
  SetBoard("2h7hJh", "Kc");
  // Each combo gets a distinct weight, 1 + c / 2048, so the check below can tell which setup combo
  // each root hand came from.
  for (int c = 0; c < kComboCount; ++c) setupRanges[0][c] = 1.0 + c / 2048.0;
  AddLine({"50"});
  Build();
  SuitMap map;
  CardMask flop = setupBoard.flop, turn = setupBoard.turn, river = 0;
  CanonicalSuitMap(map, flop, turn, river);
  EXPECT_EQ(map[2], 0);
  EXPECT_EQ(map[0], 1);
  int inverse[4];
  // Inverts the canonical map so that each stored hand can be traced back to its combo in the
  // setup range.
  for (int s = 0; s < 4; ++s) inverse[map[s]] = s;
  const std::vector<CardMask>& hands = RootHands(gameTree);
  ASSERT_FALSE(hands.empty());
  for (size_t i = 0; i < hands.size(); ++i) {
    Card a = LowestCard(hands[i]), b = HighestCard(hands[i]);
    Card originalA = MakeCard(CardRank(a), inverse[CardSuit(a)]);
    Card originalB = MakeCard(CardRank(b), inverse[CardSuit(b)]);
    // Reach is stored as float, so the expected double weight is rounded to float before the
    // comparison.
    ASSERT_EQ(gameTree->rootReach[0][i], float(setupRanges[0][MakeComboIndex(originalA, originalB)])) << i;
  }
}

TEST_F(GameTreeTest, FailedBuildLeavesTheTreeInUse) {
  SetBoard("Kh8d3c");
  AddLine({"10", "10", "55"});
  Build();
  GameTree* before = gameTree;
  treeInfoLines = {"kept"};
  SetRake(0.05, 1);
  const BoardMasks board = treeBoard;
  // A new spot whose lines go past the river, then one that is not symmetric.
  SetBoard("2c3c4c");
  setupRanges[0][MakeComboIndex(C("As"), C("Ks"))] = 0.5;
  AddLine({"200", "200", "200", "200", "200", "200", "200"});
  // The first Build runs with flop isomorphism on and expects "inconsistent range". Clearing
  // isomorphismFlags[0] after it lets the second Build get past the ranges and expect "invalid
  // line".
  for (const char* message : {"inconsistent range", "invalid line"}) {
    try {
      Build();
      ADD_FAILURE() << message;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
    isomorphismFlags[0] = false;
  }
  // After both failures, the tree, board, ranges, stack, info lines and rake must all still hold
  // the first build's values.
  EXPECT_EQ(gameTree, before);
  EXPECT_TRUE(treePresent);
  EXPECT_EQ(treeBoard.flop, board.flop);
  EXPECT_EQ(treeRanges[0][MakeComboIndex(C("As"), C("Ks"))], 1.0);
  EXPECT_EQ(effectiveStack, 55);
  EXPECT_EQ(treeInfoLines, std::vector<std::string>{"kept"});
  EXPECT_TRUE(rakeEnabled.load());
  // A build that succeeds commits everything.
  ClearLineTree();
  AddLine({"200"});
  Build();
  EXPECT_EQ(treeBoard.flop, ParseCardText("2c3c4c"));
  EXPECT_EQ(effectiveStack, 200);
  EXPECT_TRUE(treeInfoLines.empty());
  EXPECT_FALSE(rakeEnabled.load());
}

TEST_F(GameTreeTest, RangesWithoutCompatibleHandsAreRefused) {
  SetBoard("Kh8d3c");
  AddLine({"50"});
  setupRanges[0].assign(kComboCount, 0.0);
  setupRanges[1].assign(kComboCount, 0.0);
  setupRanges[0][MakeComboIndex(C("As"), C("Ks"))] = 1.0;
  setupRanges[1][MakeComboIndex(C("As"), C("Qs"))] = 1.0;
  // With isomorphism off, the expected refusal is the one about compatible hands: AsKs and AsQs
  // share the As, so no pair of hands can meet.
  isomorphismFlags[0] = false;
  try {
    Build();
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ERROR: build_tree ranges have no compatible hands\n");
  }
  // A refused build with no earlier tree leaves gameTree null and treePresent false.
  EXPECT_EQ(gameTree, nullptr);
  EXPECT_FALSE(treePresent);
}

TEST(BoardSuitIsomorphism, Examples) {
  InitComboTables();
  struct Case {
    const char* flop;
    const char* turn;
    int map[4];
  } cases[] = {
      {"2h7hJh", nullptr, {1, 2, 0, 3}},
      {"2s7sJd", nullptr, {2, 1, 3, 0}},
      {"2c7dJs", nullptr, {0, 1, 3, 2}},
      {"2c7dJs", "Kh", {0, 1, 3, 2}},
  };
  // source[c] = c makes each value name its own combo. destination starts at -1, so any entry the
  // isomorphism never writes fails the comparison.
  std::vector<double> source(kComboCount), destination(kComboCount, -1.0);
  for (int c = 0; c < kComboCount; ++c) source[c] = c;
  for (const Case& k : cases) {
    CardMask turn = k.turn ? ParseCardText(k.turn) : 0;
    BoardSuitIsomorphism(ParseCardText(k.flop), turn, 0, destination.data(), source.data());
    for (int c = 0; c < kComboCount; ++c) {
      Card a = comboCards[c].lo, b = comboCards[c].hi;
      Card mappedA = MakeCard(CardRank(a), k.map[CardSuit(a)]);
      Card mappedB = MakeCard(CardRank(b), k.map[CardSuit(b)]);
      // Each combo's value must land at the combo whose suits are renamed by the case's map. For
      // 2h7hJh, map {1, 2, 0, 3} sends hearts (2) to 0 and clubs (0) to 1.
      ASSERT_EQ(destination[MakeComboIndex(mappedA, mappedB)], source[c]) << k.flop;
    }
  }
}

TEST(TreeFlags, EmptyWithoutATree) {
  // Runs without the fixture, so it relies on GameTreeTest's TearDown having freed any earlier
  // tree.
  ASSERT_EQ(gameTree, nullptr);
  EXPECT_EQ(TreeFlagsText(), "");
  EXPECT_EQ(GetStorageEstimate(), nullptr);
  FreeGameTree();  // nothing to do
}

}  // namespace
