/*
 * Checks how cards and combos are numbered: parsing card text and its errors, converting between
 * the card numbering and two other numberings, combo indices and the display order built from
 * them, the 169 hand classes, and the gathers that spread per-hand arrays over all 1326 combos.
 * The fixture calls InitComboTables before every test, and the table checks depend on it having
 * run.
 */
#include "game/cards.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "base/output.h"

namespace {

struct CardsTest : ::testing::Test {
  void SetUp() override { InitComboTables(); }
};

TEST_F(CardsTest, CardNumberings) {
  // Card numbers run by rank within suit, so 2c is 0, Ac is 12 and 2d is 13. A card is therefore
  // 13*suit+rank, with suits in the order c, d, h, s (Ah is 13*2+12 = 38).
  EXPECT_EQ(ParseCardText("2c"), CardBit(0));
  EXPECT_EQ(ParseCardText("Ac"), CardBit(12));
  EXPECT_EQ(ParseCardText("2d"), CardBit(13));
  EXPECT_EQ(ParseCardText("Ah"), CardBit(38));
  EXPECT_EQ(ParseCardText("Ks"), CardBit(50));
  EXPECT_EQ(ParseCardText("As"), CardBit(51));
  // Both other numberings must be one-to-one over 0..51, so each round trip gives back the card it
  // started from.
  for (Card c = 0; c < 52; ++c) {
    EXPECT_EQ(CardFromOrderCard(OrderCardFromCard(c)), c);
    EXPECT_EQ(CardFromClassifierCode(ClassifierCodeFromCard(c)), c);
  }
  EXPECT_EQ(OrderCardFromCard(13), 1);  // 2d
  EXPECT_EQ(ClassifierCodeFromCard(51), 0);  // As
  EXPECT_EQ(CardText(38), "Ah");
}

TEST_F(CardsTest, ComboIndexExamples) {
  auto combo = [](const char* text) {
    CardMask m = ParseCardText(text);
    return MakeComboIndex(LowestCard(m), HighestCard(m));
  };
  // The expected indices fit high*(high-1)/2+low over card numbers. For example, 2c2d is 13*12/2+0
  // = 78, and AsKs is 51*50/2+50 = 1325, the last of 1326.
  EXPECT_EQ(combo("2c2d"), 78);
  EXPECT_EQ(combo("2c3c"), 0);
  EXPECT_EQ(combo("AsKs"), 1325);
  EXPECT_EQ(combo("AsAh"), 1313);
  EXPECT_EQ(combo("AcAd"), 312);
  EXPECT_EQ(combo("2c2s"), 741);
  // ComboText writes the higher card first.
  EXPECT_EQ(ComboText(1313), "AsAh");
}

TEST_F(CardsTest, ParseCardTextCases) {
  // Empty text gives no card, letters match in either case, and trailing spaces pass. A leading or
  // inner space, a repeated card, a lone character, a separator, or an unknown rank or suit each
  // throw the same message.
  EXPECT_EQ(ParseCardText(""), 0u);
  EXPECT_EQ(ParseCardText("ah"), CardBit(38));
  EXPECT_EQ(ParseCardText("AH"), CardBit(38));
  EXPECT_EQ(ParseCardText("Ah  Kd  "), CardBit(38) | CardBit(24));
  EXPECT_EQ(ParseCardText("AhKd2c"), CardBit(38) | CardBit(24) | CardBit(0));
  for (const std::string& bad :
       std::vector<std::string>{" Ah", "A h", "AhAh", "A", "Ah,Kd", "Xh", "Ax", "1c", std::string(300, 'A')}) {
    try {
      ParseCardText(bad);
      ADD_FAILURE() << "accepted: " << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "ERROR: invalid card\n") << bad;
    }
  }
}

TEST_F(CardsTest, SuitMask) {
  // The duplicate-suit message includes currentCommand, so it is set before the check.
  currentCommand = "test";
  EXPECT_EQ(ParseSuitMask(""), 0);
  // Suit c is bit 0 and s is bit 3. Unlike card text, an upper-case suit is refused.
  EXPECT_EQ(ParseSuitMask("cs"), 0b1001);
  EXPECT_THROW(ParseSuitMask("x"), std::runtime_error);
  EXPECT_THROW(ParseSuitMask("C"), std::runtime_error);
  try {
    ParseSuitMask("hh");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ERROR: test duplicate suit\n");
  }
}

TEST_F(CardsTest, HandOrderText) {
  const std::string& text = HandOrderText();
  // 1326 combos of four characters, joined by single spaces, give 1326*5-1 = 6629 characters.
  EXPECT_EQ(text.size(), 6629u);
  EXPECT_EQ(text.substr(0, 39), "2d2c 2h2c 2h2d 2s2c 2s2d 2s2h 3c2c 3c2d");
  EXPECT_EQ(text.substr(text.size() - 19), "AsKs AsAc AsAd AsAh");
  EXPECT_NE(text.back(), ' ');
}

TEST_F(CardsTest, DisplayTables) {
  // Display position 0 holds 2d2c (combo 78), position 1 holds 2h2c (26*25/2 = 325), position 6
  // holds 3c2c (combo 0), and the last position holds AsAh (1313).
  EXPECT_EQ(comboDisplayOrder[0], 78);
  EXPECT_EQ(comboDisplayOrder[1], 325);
  EXPECT_EQ(comboDisplayOrder[6], 0);
  EXPECT_EQ(comboDisplayOrder[1325], 1313);
  for (int p = 0; p < kComboCount; ++p) {
    // Display order and display position must be inverse permutations, and the display masks must
    // follow the display order.
    EXPECT_EQ(comboDisplayPosition[comboDisplayOrder[p]], p);
    EXPECT_EQ(displayComboMasks[p], comboMasks[comboDisplayOrder[p]]);
  }
  size_t total = 0;
  for (int c = 0; c < kHandClassCount; ++c) {
    // Classes form a 13x13 grid with c = row*13+col. The diagonal (c%14==0) holds pairs with 6
    // combos each, row<col holds suited classes with 4, and row>col holds offsuit classes with 12,
    // giving 13*6+78*4+78*12 = 1326 in total.
    size_t expected = c % 14 == 0 ? 6 : (c / 13 < c % 13 ? 4 : 12);
    EXPECT_EQ(handClassCombos[c].size(), expected) << c;
    total += handClassCombos[c].size();
    // Within each class, combos must be listed in display order.
    for (size_t i = 1; i < handClassCombos[c].size(); ++i)
      EXPECT_LT(comboDisplayPosition[handClassCombos[c][i - 1]], comboDisplayPosition[handClassCombos[c][i]]);
  }
  EXPECT_EQ(total, 1326u);
  auto classOf = [](const char* text) {
    CardMask m = ParseCardText(text);
    return ComboHandClass(MakeComboIndex(LowestCard(m), HighestCard(m)));
  };
  EXPECT_EQ(classOf("2c2d"), 0);
  EXPECT_EQ(classOf("AcAd"), 168);
  // Suited classes put the lower rank on the row, so 3c2c is row 0, column 1. Offsuit classes put
  // the higher rank on the row, so 3c2d is 1*13+0 = 13 and AsKd is 12*13+11 = 167, while the
  // suited AsKs is 11*13+12 = 155.
  EXPECT_EQ(classOf("3c2c"), 1);
  EXPECT_EQ(classOf("3c2d"), 13);
  EXPECT_EQ(classOf("AsKs"), 155);
  EXPECT_EQ(classOf("AsKd"), 167);
}

TEST_F(CardsTest, ShowHandOrderPrintsOneLine) {
  outputBuffer.clear();
  ShowHandOrderCommand({"show_hand_order"});
  EXPECT_EQ(outputBuffer, HandOrderText() + "\n");
  outputBuffer.clear();
}

TEST_F(CardsTest, Conversions) {
  // Each map entry gives a combo's slot in the short hand array, and -1 marks a combo without a
  // slot.
  HandMap map(kComboCount, -1);
  map[5] = 0;
  map[700] = 2;
  map[1325] = 1;
  float source[3] = {1.5f, 2.5f, 3.5f};
  std::vector<float> grid(kComboCount);
  // With true, combos that have no slot get NaN; with false, they get zero.
  ExpandToComboGrid(grid.data(), source, map.data(), true);
  for (int i = 0; i < kComboCount; ++i) {
    if (map[i] >= 0)
      EXPECT_EQ(grid[i], source[map[i]]);
    else
      EXPECT_TRUE(std::isnan(grid[i]));
  }
  ExpandToComboGrid(grid.data(), source, map.data(), false);
  EXPECT_EQ(grid[0], 0.0f);
  EXPECT_EQ(grid[700], 3.5f);

  std::vector<double> range(kComboCount, 0.25);
  range[700] = 0.75;
  float target[4] = {9, 9, 9, 9};
  // RangeToHandArray writes each mapped combo's range value into its slot: combo 5 fills slot 0
  // and combo 700 fills slot 2.
  RangeToHandArray(target, range.data(), map.data());
  EXPECT_EQ(target[0], 0.25f);
  EXPECT_EQ(target[2], 0.75f);
  EXPECT_EQ(target[3], 9.0f);  // no combo maps here: unchanged
}

// Provides the data, count and FreeData members that RemapHandArray is called with, and sets freed
// once FreeData has run.
struct FakeArray {
  float* data = nullptr;
  int count = 0;
  bool freed = false;
  void FreeData() {
    data = nullptr;
    freed = true;
  }
};

TEST_F(CardsTest, RemapHandArray) {
  float in[3] = {1, 2, 3};
  float out[3] = {0, 0, 0};
  int16_t map[3] = {2, 0, 1};
  FakeArray source{in, 3}, target{out, 3};
  // Each target slot i takes source slot map[i], so out[0] = in[2] = 3.
  RemapHandArray(target, source, map);
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[1], 1);
  EXPECT_EQ(out[2], 2);
  FakeArray empty;
  // A source with no data frees the target, while the target's count and the map stay as they
  // were.
  RemapHandArray(target, empty, map);
  EXPECT_TRUE(target.freed);
  EXPECT_EQ(target.data, nullptr);
  EXPECT_EQ(target.count, 3);
  EXPECT_EQ(map[0], 2);
}

}  // namespace

namespace {

// The dispatched gathers (AVX2 where available) agree with the scalar references.
TEST(ComboGatherTest, VectorAndScalarAgree) {
  std::vector<int16_t> map(kComboCount);
  std::vector<float> source(kComboCount);
  for (int i = 0; i < kComboCount; ++i) {
    // Every third combo is unmapped and the rest point into the first 1000 source values, so both
    // branches of the gather run.
    map[i] = int16_t(i % 3 == 0 ? -1 : (i * 7) % 1000);
    source[i] = float(i) * 0.5f;
  }
  for (bool nan : {false, true}) {
    std::vector<float> fast(kComboCount), slow(kComboCount);
    ExpandToComboGrid(fast.data(), source.data(), map.data(), nan);
    // The scalar version is given the fill value directly, either NaN or 0.
    ExpandToComboGridScalar(slow.data(), source.data(), map.data(), nan ? std::nanf("") : 0.0f);
    for (int i = 0; i < kComboCount; ++i) {
      // NaN never compares equal to NaN, so unmapped slots are checked with isnan instead.
      if (nan && map[i] < 0)
        EXPECT_TRUE(std::isnan(fast[i]));
      else
        EXPECT_EQ(fast[i], slow[i]) << i;
    }
  }
  // From here on the gathers get only non-negative indices, with each -1 replaced by 5.
  for (auto& m : map) m = int16_t(m < 0 ? 5 : m);
  // The counts cover an empty array, less than and exactly one 8-float AVX2 register, and lengths
  // that leave a tail.
  for (int count : {0, 7, 8, 1001, 1326}) {
    std::vector<float> fast(count), slow(count);
    GatherHandArray(fast.data(), source.data(), map.data(), count);
    GatherHandArrayScalar(slow.data(), source.data(), map.data(), count);
    EXPECT_EQ(fast, slow) << count;
  }
}

}  // namespace
