// Shared fixture of the query tests that build small spots in process: resets
// the spot before each test, frees the tree and the set-up after it, and
// builds trees the way build_tree does.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/evaluator.h"
#include "game/node_path.h"
#include "game/spot.h"
#include "game/tree_building.h"
#include "query/strategy_queries.h"
#include "base/output.h"
#include "base/settings.h"
#include "solver/compression_levels.h"
#include "solver/game_tree.h"
#include "solver/solve_driver.h"
#include "solver/tree_builder.h"

// Passed to Build as the build's compression hook, so the level a test stores in
// compressionSetting (0 after SetUp) is the one applied to the new tree.
inline void ApplySetting() { ApplyCompressionLevel(compressionSetting); }

inline ComboIndex Combo(const char* text) {
  CardMask mask = ParseCardText(text);
  // The index is built from the lowest and highest card of the parsed mask, so "KdKc" and "KcKd"
  // give the same combo.
  return MakeComboIndex(LowestCard(mask), HighestCard(mask));
}

struct QuerySpotTest : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(InitEvaluatorTables());
    InitComboTables();
    ReadHandTypeOrder(nullptr);
    lowCard = 0;
    ClearLineTree();
    // Every combo starts at weight 0, so only the combos a test sets are in either range.
    setupRanges[0].assign(kComboCount, 0.0);
    setupRanges[1].assign(kComboCount, 0.0);
    potValues[0] = potValues[1] = 0.0;
    potValues[2] = 100.0;
    compressionSetting = 0;
  }
  void TearDown() override {
    // A test that stopped on a failed assertion can leave a solve running; it is stopped and
    // waited for before FreeTree releases the tree.
    if (IsSolverRunning()) {
      RequestStop();
      WaitForSolver();
    }
    FreeTree();
    ClearLineTree();
    setupRanges[0].clear();
    setupRanges[1].clear();
    setupBoard = BoardMasks{};
    treeBoard = BoardMasks{};
    treeRanges[0].clear();
    treeRanges[1].clear();
    isomorphismFlags[0] = true;
    compressionSetting = -1;
    actualCompression = 0;
    accuracyValue = 0.0;
    ApplyAccuracy();
    outputBuffer.clear();
  }
  static void AddLine(std::vector<std::string> amounts) {
    Tokens tokens{"add_line"};
    tokens.insert(tokens.end(), amounts.begin(), amounts.end());
    // EditLine's reply is cleared so it does not mix with the output a test reads later.
    EditLine(tokens, false);
    outputBuffer.clear();
  }
  static void Build(const char* flop, const char* turn, const char* river) {
    setupBoard = BoardMasks{};
    setupBoard.flop = ParseCardText(flop);
    // A null turn or river leaves that street empty, which builds a flop or turn spot.
    if (turn) setupBoard.turn = ParseCardText(turn);
    if (river) setupBoard.river = ParseCardText(river);
    BuildTreeRequest request;
    request.board = &setupBoard;
    request.ranges = setupRanges;
    request.clearInfoLines = true;
    request.applyCompression = ApplySetting;
    currentCommand = "build_tree";
    BuildTree(request);
  }
  static std::vector<double> Strategy(const char* pathText, int action) {
    NodePath path = ParseNodePath(pathText);
    std::vector<double> out(kComboCount, 0.0);
    // Fills one value per combo for the given action at the node, reading the storage entry of the
    // path's turn and river cards.
    GetNodeStrategy(path.node->schematicIndex, action, path.turn, path.river, out.data());
    return out;
  }
};
