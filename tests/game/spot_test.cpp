/*
 * Tests the spot-setup commands (ranges, board, pot, accuracy, deck distribution, isomorphism) by
 * calling each handler directly on a token list and checking the global setup state it leaves. The
 * fixture resets that shared state in SetUp and restores verbosity and lowCard in TearDown, so
 * tests do not depend on their order. A failing command must throw std::runtime_error whose text
 * is the whole error line, and several tests check that a failed command keeps the previous value.
 */
#include "game/spot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "base/settings.h"


namespace {

class SpotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Filled first, since range tokens and the low-card test index into comboCards.
    InitComboTables();
    outputBuffer.clear();
    savedVerbosity = verbosity;
    // lowCard is atomic, so its value is read with load() to be restored in TearDown.
    savedLowCard = lowCard.load();
    verbosity = 0;
    lowCard = 0;
    setupRanges[0].clear();
    setupRanges[1].clear();
    setupBoard = BoardMasks();
    potValues[0] = potValues[1] = 0;
    // A pot of 100 is what the accuracy test relies on: a target of 0.5 chips becomes the fraction
    // 0.5 / 100 = 0.005.
    potValues[2] = 100;
    accuracyValue = 0;
    accuracyIsFraction = false;
    isomorphismFlags[0] = true;
    isomorphismFlags[1] = false;
    deckWeights.clear();
    deckWeightsOn = false;
  }
  void TearDown() override {
    verbosity = savedVerbosity;
    lowCard = savedLowCard;
    deckWeightsOn = false;
    outputBuffer.clear();
  }
  void Run(void (*handler)(const Tokens&), const Tokens& tokens) {
    // Handlers name currentCommand in their error lines, for example "ERROR: set_range ...", so it
    // is set before the call.
    currentCommand = tokens[0];
    handler(tokens);
  }
  // Runs a command that must fail with the given error line.
  void Fail(void (*handler)(const Tokens&), const Tokens& tokens, const char* line) {
    try {
      Run(handler, tokens);
      // Reached only when the handler returns without throwing.
      ADD_FAILURE() << "no error for " << tokens[0];
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), line);
    }
  }
  // Gives weight "1" at every display position except position, which gets value; the weights
  // follow the command name and the player.
  static Tokens RangeTokens(const char* player, int position, const char* value) {
    Tokens tokens{"set_range", player};
    for (int p = 0; p < kComboCount; ++p) tokens.push_back(p == position ? value : "1");
    return tokens;
  }
  int savedVerbosity = 0;
  int savedLowCard = 0;
};

TEST_F(SpotTest, ParsePlayerNames) {
  EXPECT_EQ(ParsePlayer("OOP"), 0);
  EXPECT_EQ(ParsePlayer("hero"), 0);
  EXPECT_EQ(ParsePlayer("IP"), 1);
  EXPECT_EQ(ParsePlayer("villain"), 1);
  currentCommand = "calc_ev";
  // Player names are case-sensitive, so "oop" throws.
  EXPECT_THROW(ParsePlayer("oop"), std::runtime_error);
}

TEST_F(SpotTest, RangeIsReadInDisplayOrderAndStoredByComboIndex) {
  // Display position 0 is 2d2c (ComboIndex 78); position 6 is 3c2c (ComboIndex 0).
  Run(SetRangeCommand, RangeTokens("IP", 0, "0.25"));
  ASSERT_EQ(setupRanges[1].size(), size_t(kComboCount));
  EXPECT_EQ(setupRanges[1][78], 0.25);
  EXPECT_EQ(setupRanges[1][0], 1.0);
  // A weight of 3 is stored as given, and rangeMax follows it.
  Run(SetRangeCommand, RangeTokens("IP", 6, "3"));  // above 1 is kept
  EXPECT_EQ(setupRanges[1][0], 3.0);
  EXPECT_EQ(setupRanges[1][78], 1.0);
  EXPECT_EQ(rangeMax[1], 3.0);
  EXPECT_TRUE(setupRanges[0].empty());
}

TEST_F(SpotTest, FailingSetRangeKeepsThePreviousRange) {
  Run(SetRangeCommand, RangeTokens("OOP", 0, "0.5"));
  const ComboVector before = setupRanges[0];
  // Negative, NaN and infinite weights are all refused with the same line.
  for (const char* bad : {"-0.5", "nan", "inf"}) Fail(SetRangeCommand, RangeTokens("OOP", 9, bad), "ERROR: set_range invalid weight\n");
  // std::invalid_argument is not a std::runtime_error, so Fail would not catch it; EXPECT_THROW
  // checks it instead.
  EXPECT_THROW(Run(SetRangeCommand, RangeTokens("OOP", 1325, "x")), std::invalid_argument);
  Fail(SetRangeCommand, RangeTokens("nobody", 9, "1"), "ERROR: set_range incorrect player name\n");
  EXPECT_EQ(setupRanges[0], before);
}

TEST_F(SpotTest, LowCardZeroesCombosWithALowRank) {
  // Every combo with either card ranked below lowCard must come out at 0, even though its token
  // gave 1.
  lowCard = 4;  // set_low_card 6
  Run(SetRangeCommand, RangeTokens("OOP", 0, "1"));
  for (int c = 0; c < kComboCount; ++c) {
    bool low = CardRank(comboCards[c].lo) < 4 || CardRank(comboCards[c].hi) < 4;
    ASSERT_EQ(setupRanges[0][c], low ? 0.0 : 1.0) << c;
  }
}

TEST_F(SpotTest, BoardShapesAndFailuresThatKeepThePreviousBoard) {
  // Cards may be separate tokens and in any letter case ("KD").
  Run(SetBoardCommand, {"set_board", "ah", "KD", "2c"});
  EXPECT_EQ(setupBoard.flop, ParseCardText("Ah Kd 2c"));
  EXPECT_EQ(setupBoard.turn, 0u);
  // One token of five cards splits into flop, turn and river.
  Run(SetBoardCommand, {"set_board", "AhKd2cTs9s"});
  EXPECT_EQ(setupBoard.flop, ParseCardText("AhKd2c"));
  EXPECT_EQ(setupBoard.turn, ParseCardText("Ts"));
  EXPECT_EQ(setupBoard.river, ParseCardText("9s"));

  // Every case below fails and must leave this board unchanged.
  const BoardMasks before = setupBoard;
  struct Case {
    Tokens tokens;
    const char* line;
  } cases[] = {
      {{"set_board", "AhKd"}, "ERROR: set_board incorrect or missing argument\n"},
      {{"set_board", "Ah", "Kd"}, "ERROR: set_board incorrect or missing argument\n"},
      {{"set_board", "AhAhKd"}, "ERROR: set_board incorrect or missing argument\n"},
      {{"set_board", "AhKd2cAh"}, "ERROR: set_board duplicate cards\n"},
      {{"set_board", "AhKdQq"}, "ERROR: invalid card\n"},
      {{"set_board", "Ah", "Kd", "2c", "TsTs"}, "ERROR: invalid card\n"},
      {{"set_board", "Ah", "Kd", "2c", "Ts9s"}, "ERROR: set_board incorrect or missing argument\n"},
      {{"set_board", "AhKd2cTs9s8s"}, "ERROR: set_board incorrect or missing argument\n"},
  };
  for (const Case& c : cases) Fail(SetBoardCommand, c.tokens, c.line);
  lowCard = 2;  // set_low_card 4: a 3 is below the deck
  // A card below lowCard gets its own set_board error line.
  Fail(SetBoardCommand, {"set_board", "3c7d9h"}, "ERROR: set_board invalid card\n");
  EXPECT_EQ(setupBoard.flop, before.flop);
  EXPECT_EQ(setupBoard.turn, before.turn);
  EXPECT_EQ(setupBoard.river, before.river);
}

TEST_F(SpotTest, AccuracyFollowsThePot) {
  Run(SetAccuracyCommand, {"set_accuracy", "0.5"});
  EXPECT_DOUBLE_EQ(accuracyTarget.load(), 0.5);
  EXPECT_DOUBLE_EQ(accuracyFraction.load(), 0.005);
  // Doubling the pot to 200 halves the fraction: 0.5 / 200 = 0.0025.
  Run(SetPotCommand, {"set_pot", "0", "0", "200"});
  EXPECT_DOUBLE_EQ(accuracyFraction.load(), 0.0025);
  // In fraction mode 0.5 of the 200 pot gives a target of 100; the extra token is ignored.
  Run(SetAccuracyCommand, {"set_accuracy", "0.5", "fraction", "extra"});
  EXPECT_DOUBLE_EQ(accuracyTarget.load(), 100);
  EXPECT_DOUBLE_EQ(accuracyFraction.load(), 0.5);
  // A non-numeric pot throws before any pot value changes.
  EXPECT_THROW(Run(SetPotCommand, {"set_pot", "1", "2", "x"}), std::invalid_argument);
  EXPECT_EQ(potValues[0].load(), 0.0);
  EXPECT_EQ(potValues[2].load(), 200.0);
  // A negative accuracy is refused, and the earlier value and fraction mode stay.
  Fail(SetAccuracyCommand, {"set_accuracy", "-1"}, "ERROR: set_accuracy incorrect or missing argument\n");
  EXPECT_EQ(accuracyValue, 0.5);
  EXPECT_TRUE(accuracyIsFraction);
}

TEST_F(SpotTest, DeckDistributionTurnsWeightingOnAndIsomorphismOff) {
  Tokens zeros{"set_deck_distribution"};
  for (int c = 0; c < kCardCount; ++c) zeros.push_back("0");
  // All-zero weights are refused, and weighting stays off.
  Fail(SetDeckDistributionCommand, zeros, "ERROR: set_deck_distribution incorrect or missing argument\n");
  EXPECT_FALSE(deckWeightsOn);
  EXPECT_TRUE(isomorphismFlags[0]);

  Tokens weights = zeros;
  // Token 0 is the command name, so card 51's weight sits at index 1 + 51.
  weights[1 + 51] = "2";
  Run(SetDeckDistributionCommand, weights);
  EXPECT_TRUE(deckWeightsOn);
  // Turning weighting on also turns isomorphismFlags[0] off.
  EXPECT_FALSE(isomorphismFlags[0]);
  ASSERT_EQ(deckWeights.size(), size_t(kCardCount));
  EXPECT_EQ(deckWeights[51], 2.0);

  // A later set_isomorphism can still set isomorphismFlags[0] back to true.
  Run(SetIsomorphismCommand, {"set_isomorphism", "00", "0"});
  EXPECT_TRUE(isomorphismFlags[0]);
  EXPECT_FALSE(isomorphismFlags[1]);
}

}  // namespace
