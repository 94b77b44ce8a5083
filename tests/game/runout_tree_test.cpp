/*
 * Tests runout trees: one record per turn card, each with its river children, built with or
 * without suit isomorphism. It also tests the hand lists SetHoles adds, hand ranking, river tie
 * keys, reach normalization and combo vectors. SetUp loads the evaluator and combo tables and
 * resets lowCard, mustUseHoleCards and deckWeightsOn, which change dealing and ranking. TearDown
 * resets them again because tests change them. BuildRunoutTree must run before SetHoles, and only
 * SetHoles fills the hand fields.
 */
#include "game/runout_tree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "game/hand_lists.h"
#include "game/spot.h"
#include "base/output.h"
#include "base/settings.h"

namespace {

// Converts one card's text to a Card, taking the lowest card of the parsed mask.
Card C(const char* text) { return LowestCard(ParseCardText(text)); }

std::string RecordCards(const std::vector<RunoutRecord>& records) {
  std::string text;
  // Lists each record's card, with its weight appended when the weight is not 1.
  for (const auto& r : records) text += CardText(r.card) + (r.weight == 1 ? "" : std::to_string(r.weight)) + " ";
  return text;
}

struct RunoutTreeTest : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(InitEvaluatorTables());
    InitComboTables();
    lowCard = 0;
    mustUseHoleCards = 0;
    deckWeightsOn = false;
    ReadHandTypeOrder(nullptr);
    currentCommand = "build_tree";
  }
  void TearDown() override {
    lowCard = 0;
    mustUseHoleCards = 0;
    deckWeightsOn = false;
  }
  std::vector<double> ones = std::vector<double>(kComboCount, 1.0);
};

TEST_F(RunoutTreeTest, FlopWithIsomorphism) {
  RunoutTree tree;
  // On 4c9cKd, the 11 live clubs and 12 live diamonds are listed singly. Each heart stands for
  // itself and its spade with weight 2, so 11 + 12 + 13 * 2 = 49 live cards.
  BuildRunoutTree(tree, ParseCardText("4c9cKd"), -1, -1, true);
  EXPECT_EQ(RecordCards(tree.records),
            "2c 3c 5c 6c 7c 8c Tc Jc Qc Kc Ac 2d 3d 4d 5d 6d 7d 8d 9d Td Jd Qd Ad "
            "2h2 3h2 4h2 5h2 6h2 7h2 8h2 9h2 Th2 Jh2 Qh2 Kh2 Ah2 ");
  int cards = 0;
  for (const auto& r : tree.records) {
    cards += r.weight;
    EXPECT_EQ(int(r.suitMaps.size()), r.weight);
  }
  EXPECT_EQ(cards, 49);
  // 2h follows the 23 club and diamond records. Spades and board cards map to -1.
  EXPECT_EQ(tree.cardToRecord[C("2h")], 23);
  EXPECT_EQ(tree.cardToRecord[C("2s")], -1);
  EXPECT_EQ(tree.cardToRecord[C("4c")], -1);
}

TEST_F(RunoutTreeTest, FlopWithoutIsomorphismAndRiverOrder) {
  RunoutTree tree;
  BuildRunoutTree(tree, ParseCardText("4c9cKd"), -1, -1, false);
  ASSERT_EQ(tree.records.size(), 49u);
  Card previous = -1;
  for (const auto& r : tree.records) {
    EXPECT_EQ(r.weight, 1);
    EXPECT_GT(r.card, previous);
    previous = r.card;
  }
  // Children are not in plain card order. The expected strings put clubs last.
  const RunoutRecord& turn = tree.records[tree.cardToRecord[C("5c")]];
  ASSERT_EQ(turn.children.size(), 48u);
  std::string order;
  for (const auto& child : turn.children) order += CardText(child.card) + " ";
  EXPECT_EQ(order.substr(0, 24), "2d 2h 2s 3d 3h 3s 4d 4h ");
  EXPECT_EQ(order.substr(order.size() - 30), "2c 3c 6c 7c 8c Tc Jc Qc Kc Ac ");
  // cardToChild is the inverse of the children list.
  for (size_t i = 0; i < turn.children.size(); ++i) EXPECT_EQ(turn.cardToChild[turn.children[i].card], int(i));
}

TEST_F(RunoutTreeTest, CanonicalSuitMap) {
  SuitMap map;
  CardMask flop = ParseCardText("Ah7h2s"), turn = ParseCardText("Kd"), river = 0;
  // Relabels the masks in place and fills map from old suit to new suit.
  CanonicalSuitMap(map, flop, turn, river);
  EXPECT_EQ(flop, ParseCardText("Ac7c2d"));
  EXPECT_EQ(turn, ParseCardText("Kh"));
  EXPECT_EQ(river, 0u);
  EXPECT_EQ(map[2], 0);  // hearts
  EXPECT_EQ(map[3], 1);  // spades
  EXPECT_EQ(map[1], 2);  // diamonds
  EXPECT_EQ(map[0], 3);  // clubs
  // Rainbow flop: present suits in ascending order; monotone: its suit first.
  flop = ParseCardText("2s3d4h");
  turn = river = 0;
  CanonicalSuitMap(map, flop, turn, river);
  EXPECT_EQ(flop, ParseCardText("2h3c4d"));
  flop = ParseCardText("2s5s9s");
  CanonicalSuitMap(map, flop, turn, river);
  EXPECT_EQ(flop, ParseCardText("2c5c9c"));
}

TEST_F(RunoutTreeTest, ShapesAndLowCard) {
  RunoutTree rainbow;
  BuildRunoutTree(rainbow, ParseCardText("2c3d4h"), -1, -1, true);
  EXPECT_EQ(rainbow.records.size(), 49u);
  for (const auto& r : rainbow.records) EXPECT_EQ(r.weight, 1);

  // Ranks below 4 are not dealt: 9 ranks * 4 suits - 3 board cards = 33 turn records.
  lowCard = 4;
  RunoutTree shortDeck;
  BuildRunoutTree(shortDeck, ParseCardText("6c9cKd"), -1, -1, false);
  EXPECT_EQ(shortDeck.records.size(), 33u);
  for (const auto& r : shortDeck.records) {
    EXPECT_GE(CardRank(r.card), 4);
    for (const auto& child : r.children) EXPECT_GE(CardRank(child.card), 4);
  }
  lowCard = 0;

  RunoutTree turnTree;
  BuildRunoutTree(turnTree, ParseCardText("4c9cKd"), C("5c"), -1, true);
  ASSERT_EQ(turnTree.records.size(), 1u);
  EXPECT_EQ(turnTree.records[0].weight, 1);
  // Clubs and diamonds one by one, hearts standing for hearts and spades.
  EXPECT_EQ(turnTree.records[0].children.size(), 35u);
  int dealt = 0;
  for (const auto& child : turnTree.records[0].children) {
    dealt += child.weight;
    EXPECT_GE(turnTree.records[0].cardToChild[child.card], 0);
  }
  EXPECT_EQ(dealt, 48);
  RunoutTree plainTurnTree;
  BuildRunoutTree(plainTurnTree, ParseCardText("4c9cKd"), C("5c"), -1, false);
  for (Card c = 0; c < 52; ++c) {
    bool live = !(plainTurnTree.records[0].board & CardBit(c));
    // Without isomorphism, cardToChild is set exactly for the cards not on the board.
    EXPECT_EQ(plainTurnTree.records[0].cardToChild[c] >= 0, live) << c;
  }

  RunoutTree riverTree;
  BuildRunoutTree(riverTree, ParseCardText("4c9cKd"), C("5c"), C("2h"), false);
  ASSERT_EQ(riverTree.records.size(), 1u);
  ASSERT_EQ(riverTree.records[0].children.size(), 1u);
  EXPECT_EQ(riverTree.records[0].cardToChild[C("2h")], 0);
}

TEST_F(RunoutTreeTest, DealScale) {
  deckWeightsOn = true;
  for (int c = 0; c < 52; ++c) canonicalDeckWeights[c] = c < 13 ? 2.0 : 1.0;  // clubs twice as likely
  RunoutTree tree;
  BuildRunoutTree(tree, ParseCardText("4c9cKd"), -1, -1, false);
  // N = 49 cards; W = 11 clubs * 2 + 38 others.
  EXPECT_DOUBLE_EQ(tree.records[0].dealScale, 49.0 / 60.0);
  // Isomorphic records stand for card, card+13, ...: same total.
  RunoutTree iso;
  BuildRunoutTree(iso, ParseCardText("4c9cKd"), -1, -1, true);
  EXPECT_DOUBLE_EQ(iso.records[0].dealScale, 49.0 / 60.0);
  // No weight on any dealable card: an error, not a division by zero.
  for (double& w : canonicalDeckWeights) w = 0;
  RunoutTree zero;
  EXPECT_THROW(BuildRunoutTree(zero, ParseCardText("4c9cKd"), -1, -1, false), std::runtime_error);
  for (double& w : canonicalDeckWeights) w = 1;
}

TEST_F(RunoutTreeTest, HandListsOrderAndMaps) {
  std::vector<double> range0 = ones, range1(kComboCount, 0.0);
  const ComboIndex dropped = MakeComboIndex(C("2s"), C("3s"));
  range0[dropped] = 0;
  range0[MakeComboIndex(C("4s"), C("5s"))] = 0;
  // Hands are listed when their weight in either range is nonzero. A NaN weight counts as absent,
  // so 2s3s and 6s7s are dropped from the 1176 combos.
  range1[MakeComboIndex(C("4s"), C("5s"))] = 0.5;  // in one range only: still listed
  range0[MakeComboIndex(C("6s"), C("7s"))] = std::nan("");
  RunoutTree tree;
  BuildRunoutTree(tree, ParseCardText("4c9cKd"), -1, -1, false);
  SetHoles(tree, range0.data(), range1.data());
  EXPECT_EQ(tree.hands.size(), 1176u - 2);
  EXPECT_EQ(tree.comboToHand[dropped], -1);
  EXPECT_GE(tree.comboToHand[MakeComboIndex(C("4s"), C("5s"))], 0);
  // tree.hands is in ascending combo-index order.
  for (size_t i = 1; i < tree.hands.size(); ++i)
    EXPECT_LT(MakeComboIndex(LowestCard(tree.hands[i - 1]), HighestCard(tree.hands[i - 1])),
              MakeComboIndex(LowestCard(tree.hands[i]), HighestCard(tree.hands[i])));
  for (size_t k = 0; k < tree.records.size(); ++k) {
    const RunoutRecord& r = tree.records[k];
    EXPECT_EQ(tree.recordHandCounts[k], int(r.hands.size()));
    EXPECT_EQ(tree.childHandCounts[k], r.childHandCounts);
    for (size_t h = 0; h < r.hands.size(); ++h) {
      EXPECT_EQ(r.hands[h] & r.board, 0u);
      // suitMaps[0] maps each record hand to its index in tree.hands.
      EXPECT_EQ(tree.hands[r.suitMaps[0][h]], r.hands[h]);
      if (h > 0) EXPECT_LE(r.handValues[h - 1], r.handValues[h]);
      // Hands with equal values are ordered by their tree index.
      if (h > 0 && r.handValues[h - 1] == r.handValues[h]) EXPECT_LT(r.suitMaps[0][h - 1], r.suitMaps[0][h]);
    }
    for (const RiverRecord& child : r.children) {
      int runTotal = 0;
      for (int16_t run : child.tieRuns) runTotal += run;
      EXPECT_EQ(runTotal, int(child.hands.size()));
      // Each tie run is stored in exactly one of shortRuns and longRuns.
      EXPECT_EQ(child.shortRuns.size() + child.longRuns.size(), child.tieRuns.size());
      for (size_t h = 1; h < child.hands.size(); ++h) {
        ASSERT_LE(child.handValues[h - 1], child.handValues[h]);
        if (child.handValues[h - 1] == child.handValues[h])
          ASSERT_LE(HandBoardKey(child.board, child.hands[h - 1]), HandBoardKey(child.board, child.hands[h]));
      }
    }
  }
}

TEST_F(RunoutTreeTest, RiverTieBreak) {
  CardMask board = ParseCardText("2c7d9hJcKs");
  EXPECT_EQ(HandBoardKey(board, ParseCardText("AcQd")), (12 * 13 + 10) << 8 | 35);
  EXPECT_EQ(HandBoardKey(board, ParseCardText("AdQc")), (12 * 13 + 10) << 8 | 28);
  EXPECT_EQ(HandBoardKey(ParseCardText("2c7d9sJcKs"), ParseCardText("AhQd")), (12 * 13 + 10) << 8 | 3);
  // An empty hand gets key -1.
  EXPECT_EQ(HandBoardKey(board, 0), -1);
  RunoutTree tree;
  BuildRunoutTree(tree, ParseCardText("2c7d9h"), C("Jc"), C("Ks"), false);
  SetHoles(tree, ones.data(), ones.data());
  const RiverRecord& river = tree.records[0].children[0];
  int acqd = river.comboToHand[MakeComboIndex(C("Ac"), C("Qd"))];
  int adqc = river.comboToHand[MakeComboIndex(C("Ad"), C("Qc"))];
  EXPECT_EQ(river.handValues[acqd], river.handValues[adqc]);
  // The values are equal, so the lower tie key (28 for AdQc against 35 for AcQd) puts AdQc first.
  EXPECT_LT(adqc, acqd);
}

TEST_F(RunoutTreeTest, MustUseHoleCards) {
  CardMask board = ParseCardText("AhKhQh2h3c");
  CardMask hands[2] = {ParseCardText("9h8c"), ParseCardText("4s4d")};
  int32_t values[2];
  RankHands(values, hands, 2, board);
  EXPECT_GT(values[0], values[1]);  // flush beats trips... of fours? a pair of fours
  // The top byte of a value is the hand category.
  EXPECT_EQ(values[0] >> 24, kFlush);
  mustUseHoleCards = 2;
  // With 2, the board's hearts cannot make the 9h8c flush.
  RankHands(values, hands, 2, board);
  EXPECT_NE(values[0] >> 24, kFlush);
  EXPECT_LT(values[0], values[1]);
  mustUseHoleCards = 1;
  RankHands(values, hands, 2, board);
  EXPECT_EQ(values[0] >> 24, kFlush);  // four hearts on the board and the 9h
  mustUseHoleCards = 1;
  RankHands(values, hands, 2, ParseCardText("AhKhQh"));  // fewer than four board cards
  // With fewer than four board cards, the value is 0.
  EXPECT_EQ(values[0], 0);
  CardMask empty = 0;
  RankHands(values, &empty, 1, board);
  EXPECT_EQ(values[0], -1);
}

TEST_F(RunoutTreeTest, MonotoneFlopIsomorphismIsConsistent) {
  RunoutTree tree;
  BuildRunoutTree(tree, ParseCardText("4c9cKc"), -1, -1, true);
  ASSERT_EQ(tree.records.size(), 23u);
  SetHoles(tree, ones.data(), ones.data());
  // The 10 live clubs come first, then 13 records of weight 3, one for each diamond with its heart
  // and spade.
  const RunoutRecord& grouped = tree.records[10];
  ASSERT_EQ(grouped.weight, 3);
  ASSERT_EQ(grouped.suitMaps.size(), 3u);
  for (int l = 0; l < 3; ++l) {
    ASSERT_EQ(grouped.suitMaps[l].size(), grouped.hands.size());
    for (int16_t parent : grouped.suitMaps[l]) EXPECT_GE(parent, 0);
  }
  for (const auto& record : tree.records)
    for (const auto& child : record.children)
      for (const auto& map : child.suitMaps)
        for (int16_t parent : map) ASSERT_GE(parent, 0);
}

TEST_F(RunoutTreeTest, IsomorphismInconsistencyFailsTheBuild) {
  // A range that is not symmetric in the empty suits: the diamond-for-heart
  // swap finds no hand.
  std::vector<double> range = ones;
  range[MakeComboIndex(C("2h"), C("3h"))] = 0;
  RunoutTree tree;
  BuildRunoutTree(tree, ParseCardText("4c9cKc"), -1, -1, true);
  testing::internal::CaptureStdout();
  // SetHoles prints the isomorphism error to stdout and throws.
  EXPECT_THROW(SetHoles(tree, range.data(), range.data()), std::runtime_error);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("isomorph error: "), std::string::npos);
}

TEST_F(RunoutTreeTest, NormalizeReach) {
  RunoutTree tree;
  BuildRunoutTree(tree, ParseCardText("4c9cKd"), -1, -1, false);
  SetHoles(tree, ones.data(), ones.data());
  const int n = int(tree.hands.size());
  std::vector<float> weights[2] = {std::vector<float>(n), std::vector<float>(n)};
  for (int i = 0; i < n; ++i) {
    weights[0][i] = float((i % 7) + 1) / 7;
    weights[1][i] = float((i % 5) + 1) / 5;
  }
  double brute = 0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      if (!(tree.hands[i] & tree.hands[j])) brute += double(weights[0][i]) * weights[1][j];
  std::vector<float> normalized;
  // Each normalized entry is that player's own weight divided by the pair sum.
  NormalizeReach(weights, normalized, 0, tree.hands);
  ASSERT_EQ(normalized.size(), size_t(n));
  EXPECT_NEAR(normalized[3], weights[0][3] / brute, 1e-12);
  NormalizeReach(weights, normalized, 1, tree.hands);
  EXPECT_NEAR(normalized[3], weights[1][3] / brute, 1e-12);

  // Only AsKs against only AsQs: no compatible pair.
  std::vector<float> lonely[2] = {std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f)};
  lonely[0][tree.comboToHand[MakeComboIndex(C("As"), C("Ks"))]] = 1;
  lonely[1][tree.comboToHand[MakeComboIndex(C("As"), C("Qs"))]] = 1;
  // With no compatible pair the sum is zero, and the call throws.
  EXPECT_THROW(NormalizeReach(lonely, normalized, 0, tree.hands), std::runtime_error);
}

TEST_F(RunoutTreeTest, BuildComboVector) {
  RunoutTree tree;
  BuildRunoutTree(tree, ParseCardText("4c9cKd"), -1, -1, false);
  SetHoles(tree, ones.data(), ones.data());
  const RunoutRecord& record = tree.records[5];
  std::vector<float> source(record.hands.size());
  for (size_t i = 0; i < source.size(); ++i) source[i] = float(i);
  // Puts each record hand's value back at its combo. Combos with no hand in the record get NaN.
  std::vector<float> grid = BuildComboVector(tree, source.data(), 5, -1, true);
  for (int c = 0; c < kComboCount; ++c) {
    if (record.comboToHand[c] >= 0)
      EXPECT_EQ(grid[c], float(record.comboToHand[c]));
    else
      EXPECT_TRUE(std::isnan(grid[c]));
  }
}

}  // namespace
