/*
 * Checks the hand evaluator against a plain reference on every five-card hand and on sampled hands
 * of three, four, six and seven cards. It then checks fixed values, the eval_hand text, and the
 * hand-type order that renumbers categories, including its command, its stream form and its
 * refusals. The fixture resets lowCard to 0 and the order to identity before and after each test,
 * because both settings change the printed values.
 */
#include "game/evaluator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>

#include "codec/binary_stream.h"
#include "base/output.h"
#include "base/settings.h"

namespace {

// Plain reference: ranks grouped by count (larger groups first, then higher
// ranks), packed left-aligned; straights and flushes only for five cards.
HandValue ReferenceEvaluate(const std::vector<Card>& cards) {
  // A value keeps the category from bit 24 up and the grouped ranks in nibbles from bit 16 down,
  // with rank 0 the deuce. For example, AcAd9h7s2c groups as (2,A),(1,9),(1,7),(1,2), which gives
  // 0x010C7500.
  int n = int(cards.size());
  int counts[13] = {};
  bool oneSuit = true;
  for (Card c : cards) {
    ++counts[CardRank(c)];
    if (CardSuit(c) != CardSuit(cards[0])) oneSuit = false;
  }
  std::vector<std::pair<int, int>> groups;  // (count, rank)
  for (int r = 12; r >= 0; --r)
    if (counts[r]) groups.push_back({counts[r], r});
  // stable_sort keeps the ranks descending within each group size, since the scan from 12 down
  // already put them in that order.
  std::stable_sort(groups.begin(), groups.end(), [](auto a, auto b) { return a.first > b.first; });
  HandValue packed = 0;
  for (size_t i = 0; i < groups.size(); ++i) packed |= HandValue(groups[i].second) << (16 - 4 * i);
  if (n == 5) {
    int top = -1;
    if (groups.size() == 5) {
      // Five distinct ranks spanning four form a straight, and A-5-4-3-2 is the wheel, topped by 3
      // (the five).
      if (groups[0].second - groups[4].second == 4) top = groups[0].second;
      if (groups[0].second == 12 && groups[1].second == 3) top = 3;
    }
    // Straights keep only their top rank, at bit 16, while a flush keeps all five ranks.
    if (oneSuit && top >= 0) return 0x08000000u | HandValue(top) << 16;
    if (oneSuit) return 0x05000000u | packed;
    if (top >= 0) return 0x04000000u | HandValue(top) << 16;
  }
  // The remaining categories are 7 quads, 6 full house, 3 trips, 2 two pair, 1 pair and 0 high
  // card; 4, 5 and 8 were returned above.
  int category = 0;
  if (groups[0].first == 4) category = 7;
  else if (groups[0].first == 3 && groups.size() > 1 && groups[1].first == 2) category = 6;
  else if (groups[0].first == 3) category = 3;
  else if (groups[0].first == 2 && groups.size() > 1 && groups[1].first == 2) category = 2;
  else if (groups[0].first == 2) category = 1;
  return HandValue(category) << 24 | packed;
}

// Best five of six or seven cards.
HandValue ReferenceBest(const std::vector<Card>& cards) {
  int n = int(cards.size());
  if (n <= 5) return ReferenceEvaluate(cards);
  HandValue best = 0;
  // Each skip mask with popcount n-5 drops those cards. Seven cards give 21 five-card subsets out
  // of 128 masks, and the largest value wins.
  for (int skip = 0; skip < (1 << n); ++skip) {
    if (__builtin_popcount(skip) != n - 5) continue;
    std::vector<Card> five;
    for (int i = 0; i < n; ++i)
      if (!(skip & (1 << i))) five.push_back(cards[i]);
    best = std::max(best, ReferenceEvaluate(five));
  }
  return best;
}

EvaluatorMask MaskOf(const std::vector<Card>& cards) {
  EvaluatorMask m = 0;
  for (Card c : cards) m |= EvaluatorBit(c);
  return m;
}

struct EvaluatorTest : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(InitEvaluatorTables());
    lowCard = 0;
    ReadHandTypeOrder(nullptr);
    currentCommand = "eval_hand";
    outputBuffer.clear();
  }
  void TearDown() override {
    lowCard = 0;
    ReadHandTypeOrder(nullptr);
    outputBuffer.clear();
  }
};

TEST_F(EvaluatorTest, EveryFiveCardHandMatchesReference) {
  std::vector<Card> cards(5);
  long checked = 0;
  // Walks all C(52,5) = 2598960 sets and stops at the first mismatch, so a fault logs only one
  // line.
  for (int a = 0; a < 52; ++a)
    for (int b = a + 1; b < 52; ++b)
      for (int c = b + 1; c < 52; ++c)
        for (int d = c + 1; d < 52; ++d)
          for (int e = d + 1; e < 52; ++e) {
            cards = {a, b, c, d, e};
            HandValue got = Evaluate5(MaskOf(cards));
            HandValue want = ReferenceEvaluate(cards);
            if (got != want) {
              ADD_FAILURE() << CardText(a) << CardText(b) << CardText(c) << CardText(d) << CardText(e) << " got "
                            << std::hex << got << " want " << want;
              return;
            }
            ++checked;
          }
  EXPECT_EQ(checked, 2598960);
}

TEST_F(EvaluatorTest, SampledSixAndSevenCardHandsMatchReference) {
  std::mt19937_64 rng(12345);
  std::vector<Card> deck(52);
  for (int i = 0; i < 52; ++i) deck[i] = i;
  // Three and four cards go straight to ReferenceEvaluate, so no straight or flush can count
  // there.
  for (int n : {3, 4, 6, 7}) {
    for (int trial = 0; trial < 150000; ++trial) {
      // Partial shuffle; every tenth hand is drawn from one or two suits to
      // reach flushes, straight flushes and multiple pairs often.
      std::vector<Card> cards;
      if (trial % 10 == 0) {
        // Two thirds of these cards come from suitA, and a card that was already drawn is drawn
        // again.
        int suitA = int(rng() % 4), suitB = int(rng() % 4);
        while (int(cards.size()) < n) {
          Card c = MakeCard(int(rng() % 13), rng() % 3 ? suitA : suitB);
          if (std::find(cards.begin(), cards.end(), c) == cards.end()) cards.push_back(c);
        }
      } else {
        // A partial Fisher-Yates shuffle fills the first n slots, starting from the deck as the
        // previous trial left it.
        for (int i = 0; i < n; ++i) std::swap(deck[i], deck[i + rng() % (52 - i)]);
        cards.assign(deck.begin(), deck.begin() + n);
      }
      HandValue got = EvaluatePlain(MaskOf(cards), n);
      HandValue want = ReferenceBest(cards);
      ASSERT_EQ(got, want) << n << " cards, first " << CardText(cards[0]);
    }
  }
}

TEST_F(EvaluatorTest, ValueExamples) {
  struct Case {
    const char* cards;
    HandValue value;
  };
  // With seven cards the best five count, so AcAdKhKsQcQd2c keeps the queen as kicker, giving
  // 0x020CBA00.
  const Case cases[] = {
      {"AsKsQsJsTs", 0x080C0000}, {"5c4d3h2sAc", 0x04030000}, {"AcAdAhAsKc", 0x070CB000},
      {"AcAdAhKsKc", 0x060CB000}, {"AcAdKhKs2c", 0x020CB000}, {"AcAd9h7s2c", 0x010C7500},
      {"Ac9d7h5s2c", 0x000C7530}, {"6c5d4h3s2c", 0x04040000}, {"AsKsQsJsTs9s8s", 0x080C0000},
      {"AcAdAhKsKcKd2c", 0x060CB000}, {"AcAdAhAsKcKdKh", 0x070CB000}, {"AcAdKhKsQcQd2c", 0x020CBA00},
  };
  for (const Case& c : cases) {
    CardMask mask = ParseCardText(c.cards);
    std::vector<uint8_t> cards;
    // EvaluateHand takes a list of cards, built here from the mask lowest bit first.
    for (CardMask m = mask; m; m &= m - 1) cards.push_back(uint8_t(LowestCard(m)));
    EXPECT_EQ(EvaluateHand(cards.data(), int(cards.size())), c.value) << c.cards;
  }
}

TEST_F(EvaluatorTest, EvalHandLines) {
  struct Case {
    int low;
    const char* order;  // null: identity
    const char* cards;
    const char* line;
  };
  // Lists fullhouse before flush, which swaps the numbers of the two categories.
  const char* flushOverFull = "highcard pair twopair trips straight fullhouse flush quads straightflush";
  // Each line holds the cards, the card count, the value as eight hex digits, the type name
  // right-aligned, and a description. Under flushOverFull a flush is valued 06... and a full house
  // 05..., yet each keeps its own name. With lowCard 4 the ace plays below the six: Ac6d7h8s9c is
  // valued 04030000, the same value as the wheel at lowCard 0.
  const Case cases[] = {
      {0, nullptr, "AsKsQsJsTs", "AsKsQsJsTs | 5 cards | 080c0000 | straightflush | ace king queen jack ten \n"},
      {0, nullptr, "5c4d3h2sAc", "5c4d3h2sAc | 5 cards | 04030000 |      straight | five four trey deuce ace\n"},
      {0, nullptr, "AcAdAhAsKc", "AcAdAhAsKc | 5 cards | 070cb000 |         quads | aces, king kicker\n"},
      {0, nullptr, "AcAdAhKsKc", "AcAdAhKsKc | 5 cards | 060cb000 |     fullhouse | aces over kings\n"},
      {0, nullptr, "AcAdKhKs2c", "AcAdKhKs2c | 5 cards | 020cb000 |       twopair | aces and kings, deuce kicker\n"},
      {0, nullptr, "AcAd9h7s2c", "AcAd9h7s2c | 5 cards | 010c7500 |          pair | aces, nine seven deuce kicker\n"},
      {0, nullptr, "Ac9d7h5s2c", "Ac9d7h5s2c | 5 cards | 000c7530 |      highcard | ace nine seven five deuce \n"},
      {0, nullptr, "ahkd2c3s4h", "ahkd2c3s4h | 5 cards | 000cb210 |      highcard | ace king four trey deuce \n"},
      {0, nullptr, "AsKsQsJsTs9s8s",
       "AsKsQsJsTs9s8s | 7 cards | 080c0000 | straightflush | ace king queen jack ten \n"},
      {0, nullptr, "AcAdAhKsKcKd2c", "AcAdAhKsKcKd2c | 7 cards | 060cb000 |     fullhouse | aces over kings\n"},
      {0, nullptr, "AcAdAh9s2c7d", "AcAdAh9s2c7d | 6 cards | 030c7500 |         trips | aces, nine seven kicker\n"},
      {0, flushOverFull, "AhKh9h5h2h", "AhKh9h5h2h | 5 cards | 060cb730 |         flush | ace king nine five deuce \n"},
      {0, flushOverFull, "AcAdAhKsKc", "AcAdAhKsKc | 5 cards | 050cb000 |     fullhouse | aces over kings\n"},
      {4, nullptr, "Ac6d7h8s9c", "Ac6d7h8s9c | 5 cards | 04030000 |      straight | nine eight seven six ace\n"},
      {4, nullptr, "Ac6d7h8s9cTd", "Ac6d7h8s9cTd | 6 cards | 04080000 |      straight | ten nine eight seven six \n"},
      {4, nullptr, "As6s7sKsQs8h9d", "As6s7sKsQs8h9d | 7 cards | 050cba54 |         flush | ace king queen seven six \n"},
      {4, nullptr, "As6s7s8s9sKdQc", "As6s7s8s9sKdQc | 7 cards | 08030000 | straightflush | nine eight seven six ace\n"},
  };
  for (const Case& c : cases) {
    lowCard = c.low;
    ReadHandTypeOrder(nullptr);
    if (c.order) {
      Tokens tokens = {"set_hand_type_order"};
      std::string names = c.order;
      // Splits the order string on spaces, one token per name.
      for (size_t pos = 0; pos != std::string::npos;) {
        size_t next = names.find(' ', pos);
        tokens.push_back(names.substr(pos, next == std::string::npos ? next : next - pos));
        pos = next == std::string::npos ? next : next + 1;
      }
      outputBuffer.clear();
      SetHandTypeOrderCommand(tokens);
      EXPECT_FALSE(handTypeOrder.identity);
    }
    outputBuffer.clear();
    EvalHandCommand({"eval_hand", c.cards});
    EXPECT_EQ(outputBuffer, c.line) << c.cards;
  }
}

TEST_F(EvaluatorTest, EvalHandErrors) {
  // Fewer than five or more than seven cards is an argument error, and bad card text is an
  // invalid-card error.
  const char* cases[][2] = {
      {"AhKh", "ERROR: eval_hand incorrect or missing argument\n"},
      {"AhKhQhJhTh9h8h7h", "ERROR: eval_hand incorrect or missing argument\n"},
      {" AhKd2c3s4h", "ERROR: invalid card\n"},
      {"AhAhKd2c3s", "ERROR: invalid card\n"},
      {"Ah K d2c3s4h", "ERROR: invalid card\n"},
  };
  for (auto& c : cases) {
    try {
      EvalHandCommand({"eval_hand", c[0]});
      ADD_FAILURE() << c[0];
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c[1]);
    }
  }
  EXPECT_EQ(outputBuffer, "");
}

TEST_F(EvaluatorTest, HandTypeOrderCommandRejectsBadNamesAndRepeats) {
  currentCommand = "set_hand_type_order";
  Tokens good = {"set_hand_type_order", "highcard", "pair",      "twopair", "trips",        "straight",
                 "fullhouse",           "flush",    "quads",     "straightflush"};
  SetHandTypeOrderCommand(good);
  EXPECT_EQ(outputBuffer, "set_hand_type_order ok!\n");
  HandTypeOrder before = handTypeOrder;
  // Nine unknown names, a repeated name, and a list whose only faults come late (a swap of valid
  // names, then the last name in the wrong case) must each throw.
  Tokens unknown = {"set_hand_type_order", "a", "b", "c", "d", "e", "f", "g", "h", "i"};
  Tokens repeated = good;
  repeated[9] = "quads";
  Tokens lateBad = good;
  lateBad[1] = "pair";
  lateBad[2] = "highcard";
  lateBad[9] = "Straightflush";
  for (const Tokens& bad : {unknown, repeated, lateBad}) {
    EXPECT_THROW(SetHandTypeOrderCommand(bad), std::runtime_error);
    // memcmp shows the stored order is unchanged byte for byte, so nothing is applied until every
    // name has been checked.
    EXPECT_EQ(std::memcmp(&before, &handTypeOrder, sizeof before), 0);
  }
  // The nine names in category order give the identity again.
  Tokens identity = {"set_hand_type_order"};
  for (const char* name : handTypeNames) identity.push_back(name);
  SetHandTypeOrderCommand(identity);
  EXPECT_TRUE(handTypeOrder.identity);
}

TEST_F(EvaluatorTest, HandTypeOrderStreams) {
  // Swaps categories 5 and 6.
  const uint8_t order[9] = {0, 1, 2, 3, 4, 6, 5, 7, 8};
  ASSERT_TRUE(SetHandTypeOrder(order));
  MemoryWriter writer;
  WriteHandTypeOrder(writer);
  // The stream form is the nine order bytes exactly as given.
  ASSERT_EQ(writer.buffer.size(), 9u);
  EXPECT_EQ(writer.buffer[5], 6);
  // A null reader resets the order to identity.
  ReadHandTypeOrder(nullptr);
  EXPECT_TRUE(handTypeOrder.identity);
  MemoryReader reader(writer.buffer);
  ReadHandTypeOrder(&reader);
  EXPECT_FALSE(handTypeOrder.identity);
  // A swap is its own inverse, so inverse[5] is 6 and inverse[6] is 5.
  EXPECT_EQ(handTypeOrder.inverse[5], 6);
  EXPECT_EQ(handTypeOrder.inverse[6], 5);
  // A byte outside 0..8 or a repeated category is refused; the order stays.
  std::vector<uint8_t> bad = {0, 1, 2, 3, 4, 5, 6, 7, 7};
  MemoryReader badReader(bad);
  EXPECT_THROW(ReadHandTypeOrder(&badReader), IOException);
  // The failed read left the earlier swap in place.
  EXPECT_EQ(handTypeOrder.inverse[5], 6);
  bad[8] = 200;
  MemoryReader badReader2(bad);
  EXPECT_THROW(ReadHandTypeOrder(&badReader2), IOException);
}

TEST_F(EvaluatorTest, SmallHelpers) {
  int rank = -1, suit = -1;
  // An empty mask returns 3 and does not write rank.
  EXPECT_EQ(LowestCardOf(0, &rank, &suit), 3);
  EXPECT_EQ(rank, -1);
  EXPECT_EQ(LowestCardOf(EvaluatorBit(MakeCard(12, 2)) | EvaluatorBit(MakeCard(5, 3)), &rank, &suit), 2);
  EXPECT_EQ(rank, 14);
  // TopRankOf gives the index of the highest set bit (2 for 0b101), and RankCountOf counts the set
  // bits (2).
  EXPECT_EQ(TopRankOf(0b101), 2u);
  EXPECT_EQ(RankCountOf(0b101), 2);
  ClassifierEntry entries[3] = {{9, 1, 2}, {9, 3, 4}, {9, 5, 6}};
  int dead[3] = {4, 6, 99};
  // The dead cards 4 and 6 fall in entries 1 and 2, which get value 0, while entry 0 gets 1. The
  // expected return of 2 matches those two entries.
  EXPECT_EQ(MarkUnblockedEntries(entries, 3, dead, 3, 0), 2);
  EXPECT_EQ(entries[0].value, 1u);
  EXPECT_EQ(entries[1].value, 0u);
  // With the last argument 3 the call returns 0, and entry 1 is set back to 1.
  EXPECT_EQ(MarkUnblockedEntries(entries, 3, dead, 3, 3), 0);
  EXPECT_EQ(entries[1].value, 1u);
}

}  // namespace
