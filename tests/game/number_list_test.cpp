/*
 * Tests number-list helpers: parsing a range of tokens the way std::stod does, permuting per-combo
 * vectors through the display tables, printing a list on one line, naming combos and freeing
 * results. InitComboTables must run before the display tables are used.
 */
#include "game/number_list.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "game/cards.h"

namespace {

TEST(NumberListTest, ParsesARangeOfTokensLikeStod) {
  Tokens tokens{"cmd", "1", " 2.5", "12abc", "-3e2", "x"};
  // The range is half-open, so (1, 5) reads tokens 1 to 4. A leading space and trailing letters
  // are accepted, and a last index of -1 runs to the end.
  EXPECT_EQ(ParseNumberList(tokens, 1, 5), (std::vector<double>{1, 2.5, 12, -300}));
  EXPECT_EQ(ParseNumberList(tokens, 2, 3), (std::vector<double>{2.5}));
  EXPECT_TRUE(ParseNumberList(tokens, 6, -1).empty());
  // Reaching "x" throws std::invalid_argument.
  EXPECT_THROW(ParseNumberList(tokens, 1, -1), std::invalid_argument);
}

TEST(NumberListTest, PermutationsThroughTheDisplayTablesAreInverse) {
  InitComboTables();
  std::vector<double> byCombo(kComboCount);
  for (int c = 0; c < kComboCount; ++c) byCombo[c] = c;
  std::vector<double> display, back;
  // Because byCombo[c] == c, display ends up holding the table itself.
  PermuteToDisplayOrder(display, comboDisplayOrder, byCombo);
  EXPECT_EQ(display[0], 78);
  EXPECT_EQ(display[1325], 1313);
  // Permuting back through comboDisplayPosition restores the original order, so the two tables are
  // inverses of each other.
  PermuteToDisplayOrder(back, comboDisplayPosition, display);
  EXPECT_EQ(back, byCombo);
  // Source and destination may be the same vector.
  PermuteToDisplayOrder(back, comboDisplayOrder, back);  // in place
  EXPECT_EQ(back, display);
}

TEST(NumberListTest, PrintsOneLineWithNanText) {
  outputBuffer.clear();
  // NaN prints as the given text, or as "nan" when the text is null. An empty list prints a bare
  // newline.
  PrintNumberList({0.5, NAN, 1.0 / 3}, "%.12g", "0");
  PrintNumberList({NAN}, "%g", nullptr);
  PrintNumberList({}, "%g", "0");
  EXPECT_EQ(outputBuffer, "0.5 0 0.333333333333\nnan\n\n");
  outputBuffer.clear();
  std::vector<double> many(20000, 1.0 / 3);
  // A line that is too long throws, and nothing is written to the buffer.
  EXPECT_THROW(PrintNumberList(many, "%.12g", nullptr), std::runtime_error);
  EXPECT_TRUE(outputBuffer.empty());
}

TEST(NumberListTest, ComboNamesAndFreeResult) {
  EXPECT_EQ(ComboName(0), "2d2c");
  EXPECT_EQ(ComboName(6), "3c2c");
  EXPECT_EQ(ComboName(1325), "AsAh");
  FreeResult(malloc(16));
  FreeResult(nullptr);
}

}  // namespace
