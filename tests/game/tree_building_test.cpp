/*
 * Tests building the line tree with add_line, flattening it into pre-order schematic records,
 * committing each record index onto its line node, and parsing and walking node paths against the
 * built tree. The fixture sets up a present tree on a 9s 6d 2c flop at street 1 and clears the
 * line tree before and after each test. Path tests call MarkBuilt after AddLine because a line
 * node without a committed index names no node. The range-symmetry check and the tree-info byte
 * format are also covered.
 */
#include "game/tree_building.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "codec/binary_stream.h"
#include "game/node_path.h"
#include "game/tree_state.h"
#include "base/output.h"

namespace {

// Turns the text of one card into its index, the lowest set bit of its mask.
Card C(const char* text) { return LowestCard(ParseCardText(text)); }

void AddLine(std::vector<std::string> amounts) {
  Tokens tokens{"add_line"};
  tokens.insert(tokens.end(), amounts.begin(), amounts.end());
  EditLine(tokens, false);
  // Cleared so that add_line output does not pile up across calls.
  outputBuffer.clear();
}

// Gives every line node its record index, as a committed build does.
void MarkBuilt() { CommitSchematicIndexes(FlattenLineTree(lineTreeRoot.get(), treeStreet, 100.0)); }

struct TreeBuildingTest : ::testing::Test {
  void SetUp() override {
    InitComboTables();
    ClearLineTree();
    currentCommand = "test";
    // Without treePresent, ParseNodePath throws "missing/incorrect tree".
    treePresent = true;
    treeStreet = 1;
    treeBoard = BoardMasks{};
    treeBoard.flop = ParseCardText("9s6d2c");
  }
  void TearDown() override {
    ClearLineTree();
    treePresent = false;
    treeStreet = 0;
    treeBoard = BoardMasks{};
  }
};

TEST_F(TreeBuildingTest, FlattensInPreOrderWithDescendingKeys) {
  AddLine({"50"});
  FlatLineTree flat = FlattenLineTree(lineTreeRoot.get(), 1, 100.0);
  ASSERT_EQ(flat.records.size(), 4u);
  // The fields are type, parent record, player, street and amount; both children of record 1
  // follow it, the larger amount first (100, then 50).
  const SchematicNode expected[4] = {
      {0, -1, 0, 1, 0.0}, {0, 0, 1, 1, 0.0}, {1, 1, -1, -1, 100.0}, {2, 1, -1, -1, 50.0}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(flat.records[i].type, expected[i].type) << i;
    EXPECT_EQ(flat.records[i].parent, expected[i].parent) << i;
    EXPECT_EQ(flat.records[i].player, expected[i].player) << i;
    EXPECT_EQ(flat.records[i].street, expected[i].street) << i;
    EXPECT_EQ(flat.records[i].amount, expected[i].amount) << i;
  }
  // Indexes reach the line nodes only when committed; until then a node names
  // no node of a built tree.
  EXPECT_EQ(lineTreeRoot->children.begin()->second->schematicIndex, -1);
  CommitSchematicIndexes(flat);
  // The node's index is its position in the flat records.
  EXPECT_EQ(lineTreeRoot->children.begin()->second->schematicIndex, 1);
  EXPECT_FALSE(HasLinePastRiver(flat));
}

TEST_F(TreeBuildingTest, MaxLineAmountIsTheLargestKey) {
  AddLine({"10", "10", "55"});
  EXPECT_EQ(MaxLineAmount(lineTreeRoot.get(), 0.0), 55.0);
}

TEST_F(TreeBuildingTest, ParsesNodePaths) {
  AddLine({"10", "10", "20"});
  MarkBuilt();
  // Children are keyed by amount: a bet of 10, a call of 10, then 20 on the turn.
  LineNode* bet = lineTreeRoot->children.at(10.0).get();
  LineNode* call = bet->children.at(10.0).get();
  LineNode* turnBet = call->children.at(20.0).get();
  struct Case {
    const char* path;
    LineNode* node;
    int turn;
    bool atSplit;
  } cases[] = {
      {"r", nullptr, -1, false},
      {"r:0", lineTreeRoot.get(), -1, false},
      {"r:0:", lineTreeRoot.get(), -1, false},
      {"r:0:b10:c", call, -1, true},
      {"r:0:b10:c:Kh", call, C("Kh"), false},
      {"r:0:b10:call:kh:b20", turnBet, C("Kh"), false},
      {"r:0:b1e1:check:b20", turnBet, -1, false},
  };
  for (const Case& c : cases) {
    NodePath path = ParseNodePath(c.path);
    EXPECT_EQ(path.node, c.node) << c.path;
    EXPECT_EQ(path.turn, c.turn) << c.path;
    EXPECT_EQ(path.river, -1) << c.path;
    EXPECT_EQ(path.atSplit, c.atSplit) << c.path;
  }
  // Refused are an empty or upper-case root, a wrong root index, an empty step, a card where an
  // action is due, a card on the board, a fractional amount, two cards in a row, and cards after
  // the wrong street change.
  for (const char* bad : {"", "R:0", "r:1", "r::0", "r:0:Kh", "r:0:b10:c:9s", "r:0:b10.5", "r:0:b10:c:Kh:Kd",
                          "r:0:b10:c:b20:c:Kh", "r:0:b10:c:Kh:b20:Qh"}) {
    try {
      ParseNodePath(bad);
      ADD_FAILURE() << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "ERROR: test incorrect path\n") << bad;
    }
  }
  // A non-numeric amount throws std::invalid_argument, not the path error.
  EXPECT_THROW(ParseNodePath("r:0:bx"), std::invalid_argument);
  // A line added after the build names no node of the built tree.
  AddLine({"0", "20"});
  // The new "c:b20" line has no committed index, so it names no node of the built tree.
  EXPECT_THROW(ParseNodePath("r:0:c:b20"), std::runtime_error);
  treePresent = false;
  try {
    ParseNodePath("r:0");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ERROR: test missing/incorrect tree\n");
  }
}

TEST_F(TreeBuildingTest, NormalizeWalksToTheRoot) {
  AddLine({"10", "10", "20"});
  MarkBuilt();
  NodePath path = ParseNodePath("r:0:b10:c:Kh:b20");
  std::vector<std::pair<int, int>> seen;  // (street, turn)
  while (path.node != nullptr) {
    seen.push_back({NodePathStreet(path), path.turn});
    // The walk reaches four positions: two on the turn that keep Kh, then two on the flop without
    // a card, before the node becomes null.
    path = NormalizeNodePath(path);
    EXPECT_FALSE(path.atSplit);
  }
  EXPECT_EQ(path.turn, -1);
  const std::vector<std::pair<int, int>> expected = {{2, C("Kh")}, {2, C("Kh")}, {1, -1}, {1, -1}};
  EXPECT_EQ(seen, expected);
}

TEST_F(TreeBuildingTest, RiverCardMustDifferFromTheTurn) {
  treeStreet = 2;
  // With Kh already the turn, a river card must differ from it.
  treeBoard.turn = CardBit(C("Kh"));
  AddLine({"10", "10"});
  MarkBuilt();
  EXPECT_EQ(ParseNodePath("r:0:b10:c:Qh").river, C("Qh"));
  EXPECT_EQ(ParseNodePath("r:0:b10:c:Qh").turn, C("Kh"));
  EXPECT_THROW(ParseNodePath("r:0:b10:c:Kh"), std::runtime_error);
}

TEST(RangeSymmetry, ComparesOnlyUnblockedCombosOfEachClass) {
  InitComboTables();
  currentCommand = "build_tree";
  ComboVector ranges[2] = {ComboVector(kComboCount, 1.0), ComboVector(kComboCount, 1.0)};
  const ComboIndex ahKh = MakeComboIndex(C("Ah"), C("Kh"));
  // IP's AhKh alone gets 0.5; every other combo of both players stays at 1.
  ranges[1][ahKh] = 0.5;
  // The flop holds the ace of hearts: AhKh is blocked and not compared.
  EXPECT_NO_THROW(CheckRangeSymmetry(ranges, ParseCardText("Ah7c2d")));
  try {
    // On 8c7c2d AhKh is live, so its 0.5 differs from the 1 of a combo in its class, and the error
    // names the player and both combos.
    CheckRangeSymmetry(ranges, ParseCardText("8c7c2d"));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "ERROR: build_tree inconsistent range: IP P(Kc Ac) == 1, P(Kh Ah) == 0.5, use 'set_isomorphism 0 0' "
                 "if intended\n");
  }
}

TEST(TreeInfo, WritesCountThenLengthPrefixedLines) {
  treeInfoLines = {"#a", ""};
  MemoryWriter writer;
  WriteTreeInfo(writer);
  // A 4-byte little-endian count of 2, then each line as a 4-byte length and its bytes: 2 and
  // "#a", then 0 for the empty line.
  const std::vector<uint8_t> expected = {2, 0, 0, 0, 2, 0, 0, 0, '#', 'a', 0, 0, 0, 0};
  EXPECT_EQ(writer.buffer, expected);
  // Cleared so that no later test sees these lines.
  treeInfoLines.clear();
}

}  // namespace
