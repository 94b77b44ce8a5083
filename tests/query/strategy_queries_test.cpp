#include "query/strategy_queries.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "game/evaluator.h"
#include "game/node_path.h"
#include "game/runout_tree.h"
#include "game/tree_building.h"
#include "query/node_display.h"
#include "query/range_queries.h"
#include "shell/commands.h"
#include "base/settings.h"
#include "solver/compression_levels.h"
#include "solver/game_tree.h"
#include "solver/solve_driver.h"
#include "solver/solver_settings.h"
#include "solver/tree_builder.h"
#include "storage/storage_interface.h"

namespace {

void ApplySetting() { ApplyCompressionLevel(compressionSetting); }

// A regret that depends only on the real combo and the action, so that the
// same strategy can be written into trees with and without suit isomorphism
// whenever it is symmetric in the suits the isomorphism merges.
double Regret(ComboIndex combo, int action, int swapA, int swapB) {
  // Canonical form of the combo under the exchange of suits swapA and swapB.
  auto key = [&](ComboIndex c) {
    Card lo = comboCards[c].lo, hi = comboCards[c].hi;
    auto swap = [&](Card x) {
      int s = CardSuit(x);
      if (s == swapA) s = swapB;
      else if (s == swapB) s = swapA;
      return MakeCard(CardRank(x), s);
    };
    ComboIndex other = MakeComboIndex(swap(lo), swap(hi));
    return std::min(c, other);
  };
  return 1 + (key(combo) * 37 + action * 11) % 97;
}

struct StrategyQueryTest : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(InitEvaluatorTables());
    InitComboTables();
    ReadHandTypeOrder(nullptr);
    lowCard = 0;
    currentCommand = "show_strategy";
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
    isomorphismFlags[0] = true;
    compressionSetting = -1;
    actualCompression = 0;
    outputBuffer.clear();
  }
  static void AddLine(std::vector<std::string> amounts) {
    Tokens tokens{"add_line"};
    tokens.insert(tokens.end(), amounts.begin(), amounts.end());
    EditLine(tokens, false);
    outputBuffer.clear();
  }
  void Build(const char* flop, bool isomorphism) {
    setupBoard = BoardMasks{};
    setupBoard.flop = ParseCardText(flop);
    isomorphismFlags[0] = isomorphism;
    BuildTreeRequest request;
    request.board = &setupBoard;
    request.ranges = setupRanges;
    request.clearInfoLines = true;
    request.applyCompression = ApplySetting;
    BuildTree(request);
    ASSERT_TRUE(AllocateTreeStorages(gameTree));
  }
  // Writes Regret() into every action row of the node's entry for the cards.
  void WriteRegrets(const NodePath& path, int swapA, int swapB) {
    TreeNode& node = gameTree->nodes[path.node->schematicIndex];
    RunoutEntry entry = RunoutEntryOfCards(gameTree, path.turn, path.river);
    if (node.street < 3) entry.river = -1;
    if (node.street < 2) entry.turn = -1;
    // Hands of the entry are in the tree's suits; map them back to real suits.
    CardMask flop = gameTree->flopMask;
    CardMask turn = path.turn >= 0 ? CardBit(path.turn) : 0;
    CardMask river = path.river >= 0 && node.street == 3 ? CardBit(path.river) : 0;
    SuitMap map = {0, 1, 2, 3};
    if (gameTree->flags & ISOMORPHISM_ON) CanonicalSuitMap(map, flop, turn, river);
    int inverse[4];
    for (int s = 0; s < 4; ++s) inverse[map[s]] = s;
    const RunoutTree& runouts = *gameTree->runoutTree;
    const std::vector<CardMask>& hands =
        entry.turn < 0    ? runouts.hands
        : entry.river < 0 ? runouts.records[entry.turn].hands
                          : runouts.records[entry.turn].children[entry.river].hands;
    const int n = static_cast<int>(node.children.size());
    for (int a = 0; a < n; ++a) {
      PooledArray row;
      row.Resize(static_cast<int32_t>(hands.size()), false);
      for (size_t h = 0; h < hands.size(); ++h) {
        Card lo = LowestCard(hands[h]), hi = HighestCard(hands[h]);
        Card realLo = MakeCard(CardRank(lo), inverse[CardSuit(lo)]);
        Card realHi = MakeCard(CardRank(hi), inverse[CardSuit(hi)]);
        row.data[h] = static_cast<float>(Regret(MakeComboIndex(realLo, realHi), a, swapA, swapB));
      }
      node.primaryStorage->SetActionRow(entry.turn, entry.river, a, row);
    }
  }
  static std::vector<double> Read(const NodePath& path, int action) {
    std::vector<double> out(kComboCount, -7.0);
    GetNodeStrategy(path.node->schematicIndex, action, path.turn, path.river, out.data());
    return out;
  }
};

// Expected strategy value of a real combo: 0 outside the actor's range, NaN
// on the board, otherwise its regret share.
double Expected(ComboIndex c, int action, int actions, CardMask board, double weight, int swapA, int swapB) {
  if (weight == 0.0) return 0.0;
  if (comboMasks[c] & board) return NAN;
  double sum = 0;
  for (int a = 0; a < actions; ++a) sum += Regret(c, a, swapA, swapB);
  return Regret(c, action, swapA, swapB) / sum;
}

void ExpectSameVector(const std::vector<double>& got, const std::vector<double>& want, const std::string& what) {
  for (int c = 0; c < kComboCount; ++c) {
    if (std::isnan(want[c])) {
      EXPECT_TRUE(std::isnan(got[c])) << what << " combo " << ComboText(c);
    } else {
      EXPECT_NEAR(got[c], want[c], 1e-6) << what << " combo " << ComboText(c);
    }
  }
}

// On a flop of two suits (hearts twice, spades once) the clubs and diamonds
// are interchangeable: a flop node, a turn node after 7c and a river node
// after 7c 5s read the same real-suit strategy with isomorphism on and off.
TEST_F(StrategyQueryTest, RealSuitStrategyIsTheSameWithAndWithoutIsomorphism) {
  // AA is outside OOP's range: those combos read 0 whatever the storages hold.
  for (ComboIndex c = 0; c < kComboCount; ++c)
    if (CardRank(comboCards[c].lo) == 12 && CardRank(comboCards[c].hi) == 12) setupRanges[0][c] = 0.0;
  const int clubs = 0, diamonds = 1;
  const std::vector<std::string> paths = {"r:0", "r:0:c:c:7c", "r:0:c:c:7c:c:c:5s"};
  std::vector<std::vector<double>> results[2];
  for (int iso = 0; iso < 2; ++iso) {
    ClearLineTree();
    AddLine({"0", "0", "0", "0", "0", "0"});
    AddLine({"50", "50"});
    AddLine({"0", "0", "30"});
    AddLine({"0", "0", "0", "0", "40"});
    Build("Qh 7h 2s", iso == 1);
    ASSERT_EQ((gameTree->flags & ISOMORPHISM_ON) != 0, iso == 1);
    for (const std::string& text : paths) {
      NodePath path = ParseNodePath(text);
      ASSERT_TRUE(IsDecisionNode(path)) << text;
      WriteRegrets(path, clubs, diamonds);
      const int n = static_cast<int>(path.node->children.size());
      ASSERT_EQ(n, 2) << text;
      const CardMask board = NodeBoardMask(path);
      const int actor = path.node->player;
      for (int a = 0; a < n; ++a) {
        std::vector<double> got = Read(path, a);
        std::vector<double> want(kComboCount);
        for (ComboIndex c = 0; c < kComboCount; ++c)
          want[c] = Expected(c, a, n, board, setupRanges[actor][c], clubs, diamonds);
        ExpectSameVector(got, want, text + (iso ? " iso" : " plain"));
        results[iso].push_back(got);
      }
    }
  }
  ASSERT_EQ(results[0].size(), results[1].size());
  for (size_t i = 0; i < results[0].size(); ++i) ExpectSameVector(results[1][i], results[0][i], "iso vs plain");
}

// With isomorphism the turn 7d shares the storage entry of 7c: the two reads
// are equal up to exchanging clubs and diamonds.
TEST_F(StrategyQueryTest, IsomorphicTurnCardsReadSwappedVectors) {
  AddLine({"0", "0", "30"});
  AddLine({"0", "0", "0", "0", "0", "0"});
  Build("Qh 7h 2s", true);
  NodePath clubPath = ParseNodePath("r:0:c:c:7c");
  NodePath diamondPath = ParseNodePath("r:0:c:c:7d");
  // Not symmetric in clubs and diamonds (the exchange uses two unrelated suits).
  WriteRegrets(clubPath, 2, 3);
  for (int a = 0; a < 2; ++a) {
    std::vector<double> club = Read(clubPath, a), diamond = Read(diamondPath, a);
    std::vector<double> swapped(kComboCount);
    for (ComboIndex c = 0; c < kComboCount; ++c) {
      auto swap = [](Card x) {
        int s = CardSuit(x);
        return MakeCard(CardRank(x), s == 0 ? 1 : s == 1 ? 0 : s);
      };
      swapped[MakeComboIndex(swap(comboCards[c].lo), swap(comboCards[c].hi))] = club[c];
    }
    ExpectSameVector(diamond, swapped, "7d vs swapped 7c");
  }
}

TEST_F(StrategyQueryTest, FreshTreeReadsUniformAndBadNodesFail) {
  AddLine({"0", "0", "30"});
  AddLine({"0", "0", "0", "0", "0", "0"});
  Build("Qh 7h 2s", true);
  NodePath path = ParseNodePath("r:0:c:c:9d");
  std::vector<double> v = Read(path, 0);
  for (ComboIndex c = 0; c < kComboCount; ++c) {
    if (comboMasks[c] & NodeBoardMask(path))
      EXPECT_TRUE(std::isnan(v[c]));
    else
      EXPECT_DOUBLE_EQ(v[c], 0.5);
  }
  // An action out of range and a terminal node are refused, not read.
  std::vector<double> out(kComboCount);
  EXPECT_THROW(GetNodeStrategy(path.node->schematicIndex, 2, path.turn, path.river, out.data()), std::runtime_error);
  NodePath terminal = ParseNodePath("r:0:c:c:9d:b30:f");
  EXPECT_THROW(GetNodeStrategy(terminal.node->schematicIndex, 0, terminal.turn, -1, out.data()), std::runtime_error);
  // A turn node without a turn card.
  EXPECT_THROW(GetNodeStrategy(path.node->schematicIndex, 0, -1, -1, out.data()), std::runtime_error);
}

// A node whose storages are gone (a forgotten street) gives an error line.
TEST_F(StrategyQueryTest, MissingStoragesGiveAnErrorLine) {
  AddLine({"0", "0", "30"});
  Build("Qh 7h 2s", false);
  NodePath path = ParseNodePath("r:0:c:c:9d");
  TreeNode& node = gameTree->nodes[path.node->schematicIndex];
  std::unique_ptr<StorageInterface> keep(node.primaryStorage);
  node.primaryStorage = nullptr;
  std::vector<double> out(kComboCount);
  EXPECT_THROW(GetNodeStrategy(path.node->schematicIndex, 0, path.turn, path.river, out.data()), std::runtime_error);
  node.primaryStorage = keep.release();
}

TEST(CanonicalToRealCombos, IdentityWhenTheMapIsTheIdentity) {
  InitComboTables();
  std::vector<float> in(kComboCount);
  for (int c = 0; c < kComboCount; ++c) in[c] = static_cast<float>(c);
  std::vector<double> out(kComboCount);
  // Flop of clubs and diamonds: clubs 0, diamonds 1, hearts 2, spades 3.
  CanonicalToRealCombos(ParseCardText("Qc7c2d"), 0, 0, out.data(), in.data());
  for (int c = 0; c < kComboCount; ++c) EXPECT_EQ(out[c], c);
  // A turn in spades takes canonical suit 2, hearts move to 3.
  CanonicalToRealCombos(ParseCardText("Qc7c2d"), ParseCardText("Ks"), 0, out.data(), in.data());
  EXPECT_EQ(out[MakeComboIndex(MakeCard(12, 3), MakeCard(11, 3))], in[MakeComboIndex(MakeCard(12, 2), MakeCard(11, 2))]);
}

}  // namespace
