/*
 * Checks show_categories and show_category_names through their printed text, plus the pair-rank,
 * nibble and high-card helpers. For a board, show_categories prints two lines of 1326 numbers in
 * display position order (made-hand categories, then draws) followed by END. The Lines helper
 * parses that text back into numbers so the tests can compare single fields.
 */
#include "game/classifier.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "shell/commands.h"
#include "base/output.h"

namespace {

struct ClassifierTest : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(InitEvaluatorTables());
    InitComboTables();
    outputBuffer.clear();
    endString.clear();
    // Error messages begin with currentCommand, so it is set to the command under test.
    currentCommand = "show_categories";
  }
  void TearDown() override { outputBuffer.clear(); }

  // The two printed lines of show_categories as numbers per display position.
  static std::vector<std::vector<int>> Lines(const Tokens& tokens) {
    outputBuffer.clear();
    ShowCategoriesCommand(tokens);
    std::istringstream in(outputBuffer);
    std::vector<std::vector<int>> lines;
    std::string line;
    // Reading stops at END, and each line must hold exactly one number per combo.
    while (std::getline(in, line)) {
      if (line == "END") break;
      std::istringstream fields(line);
      std::vector<int> values;
      int v;
      while (fields >> v) values.push_back(v);
      EXPECT_EQ(values.size(), 1326u);
      lines.push_back(values);
    }
    EXPECT_EQ(lines.size(), 2u);
    outputBuffer.clear();
    return lines;
  }
};

TEST_F(ClassifierTest, CategoryNames) {
  ShowCategoryNamesCommand({"show_category_names"});
  EXPECT_EQ(outputBuffer,
            "nothing king_high ace_high low_pair third_pair second_pair underpair top_pair top_pair_tp overpair "
            "two_pair trips set straight flush fullhouse top_fullhouse quads straight_flush \n"
            "no_draw 4out_straight_draw 8out_straight_draw flush_draw combo_draw \nEND\n");
}

TEST_F(ClassifierTest, MadeHandsAndDraws) {
  // Fields by display position; see the hand-order text.
  struct Field {
    const char* board;
    int line;
    int position;
    int value;
  };
  // Each field gives a board, a line (0 for made hands, 1 for draws), a display position and the
  // value expected there. The 9h8h2c board exercises draws, and Kh8d8c a paired board.
  const Field fields[] = {
      {"Kh8d3c", 0, 1173, 7}, {"Kh8d3c", 0, 434, 6},  {"Kh8d3c", 0, 1274, 9}, {"Kh8d3c", 0, 296, 5},
      {"Kh8d3c", 0, 0, 3},    {"Kh8d3c", 0, 1169, 2}, {"Kh8d3c", 0, 817, 0},  {"Kh8d3c", 0, 1080, 0},
      {"Kh8d3c", 1, 1080, -1}, {"9h8h2c", 1, 737, 4}, {"9h8h2c", 1, 662, 2},  {"9h8h2c", 1, 101, 3},
      {"Kh8d8c", 0, 374, 11}, {"Kh8d8c", 0, 1034, 15}, {"Kh8d8c", 0, 944, 6},
  };
  for (const Field& f : fields) {
    auto lines = Lines({"show_categories", f.board});
    EXPECT_EQ(lines[f.line][f.position], f.value) << f.board << " line " << f.line << " field " << f.position;
  }
}

TEST_F(ClassifierTest, RiverBoardHasNoDraws) {
  // With five board cards no draw can remain, so every draw field is 0.
  auto lines = Lines({"show_categories", "Kh8d3c5s2h"});
  for (int v : lines[1]) EXPECT_EQ(v, 0);
}

TEST_F(ClassifierTest, OneTokenOrManyGiveTheSameResult) {
  // Board cards may be given as one token or as one token per card.
  EXPECT_EQ(Lines({"show_categories", "Kh8d3c"}), Lines({"show_categories", "Kh", "8d", "3c"}));
}

TEST_F(ClassifierTest, Errors) {
  // Two cards, six cards or no board all give this same message. A bad card throws as well, and in
  // neither case is partial output left behind.
  const Tokens cases[] = {{"show_categories", "Kh", "8d"}, {"show_categories", "Kh8d3c5s2h4d"}, {"show_categories"}};
  for (const Tokens& tokens : cases) {
    try {
      ShowCategoriesCommand(tokens);
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "ERROR: show_categories invalid board\n");
    }
  }
  EXPECT_THROW(ShowCategoriesCommand({"show_categories", "Kh8x3c"}), std::runtime_error);
  EXPECT_EQ(outputBuffer, "");
}

TEST_F(ClassifierTest, PairRankClassAndHighCards) {
  ClassifierBoard board = MakeClassifierBoard(ParseCardText("Kh8d3c"));
  EXPECT_EQ(PairRankClass(ClassifierCodeFromCard(LowestCard(ParseCardText("Ac"))), board), 0);
  EXPECT_EQ(PairRankClass(ClassifierCodeFromCard(LowestCard(ParseCardText("8c"))), board), 3);
  EXPECT_EQ(PairRankClass(ClassifierCodeFromCard(LowestCard(ParseCardText("2c"))), board), 6);
  // Classifier codes count down, from As as 0 to 2c as 51.
  EXPECT_EQ(ClassifierCodeFromCard(LowestCard(ParseCardText("As"))), 0);
  EXPECT_EQ(ClassifierCodeFromCard(LowestCard(ParseCardText("2c"))), 51);
  // The two values first differ at the nibble holding C and B, and the expected 12 is that nibble
  // of the first argument.
  EXPECT_EQ(FirstHigherNibble(0x000C7530, 0x000B6100), 12);
  EXPECT_EQ(HighCardClass(0x000B7530, 0x000A6100), 100);
}

}  // namespace
