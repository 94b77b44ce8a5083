/*
 * Evaluates 3 to 7 cards into a HandValue whose unsigned order is the showdown order, and sets and
 * prints the hand-type order. Four rank-mask tables built by InitEvaluatorTables let EvaluateN
 * read counts, top ranks and straights by lookup. EvaluateN checks flushes and straights first,
 * then quads, full house, trips, two pair, pair and high card, using bitwise combinations of the
 * four suit fields. EvaluateHand and EvaluateHandMask add the short-deck low straight and remap
 * the category through handTypeOrder, while Evaluate3 to Evaluate7 and EvaluatePlain return the
 * plain value. Every path reads the tables, so InitEvaluatorTables has to run first.
 */
#include "game/evaluator.h"

#include <cstdio>
#include <cstring>

#include "codec/binary_stream.h"
#include "base/output.h"
#include "base/settings.h"

// Indexed by a 13-bit rank mask; holds the number of ranks set.
int32_t rankCountTable[kRankMaskCount];
// Holds the highest rank set, and 0 for the empty mask.
uint32_t topRankTable[kRankMaskCount];
// Holds up to five highest ranks, one nibble each with the highest in the most significant used
// nibble; ranks 12, 9, 3 give 0xC93.
int32_t topFiveRanksTable[kRankMaskCount];
// Holds a category-4 straight value for masks containing a five-rank run, and 0 otherwise.
int32_t straightValueTable[kRankMaskCount];

// Both arrays are the identity and the flag is true, so ApplyDeckAndOrder leaves category bits
// untouched.
HandTypeOrder handTypeOrder = {{0, 1, 2, 3, 4, 5, 6, 7, 8}, {0, 1, 2, 3, 4, 5, 6, 7, 8}, true};

const char* const handTypeNames[9] = {"highcard", "pair",      "twopair", "trips",        "straight",
                                      "flush",    "fullhouse", "quads",   "straightflush"};

namespace {

bool tablesReady = false;

// Sets r1 to 3, a five, so this straight ranks below the six-high straight whose r1 is 4.
constexpr uint32_t kLowStraight = 0x04030000;  // ace-to-five, and the short deck's ace-low run

// The k highest ranks of a mask packed in nibbles, highest first, left-aligned
// in k nibbles (missing ranks give 0 nibbles at the bottom).
inline uint32_t TopRanksLeft(unsigned mask, int k) {
  uint32_t packed = uint32_t(topFiveRanksTable[mask]);
  int have = rankCountTable[mask];
  if (have > 5) have = 5;
  // With k=3, ranks 9 and 5 (0x95, have 2) shift left one nibble to 0x950. With seven ranks, have
  // is capped at five and the value shifts right two nibbles to keep the top three.
  return have >= k ? packed >> (4 * (have - k)) : packed << (4 * (k - have));
}

// Plain evaluation; n is a compile-time constant in the callers so the
// card-count tests fold away.
template <int n>
inline HandValue EvaluateN(EvaluatorMask m) {
  const unsigned s0 = unsigned(m) & 0x1FFF;
  const unsigned s1 = unsigned(m >> 16) & 0x1FFF;
  const unsigned s2 = unsigned(m >> 32) & 0x1FFF;
  const unsigned s3 = unsigned(m >> 48) & 0x1FFF;
  const unsigned all = s0 | s1 | s2 | s3;
  if constexpr (n >= 5) {
    // Per-suit card counts in the four 16-bit lanes (SWAR popcount); a lane
    // of five or more becomes >= 16 after adding 11, setting its bit 4.
    uint64_t c = m - ((m >> 1) & 0x5555555555555555ULL);
    c = (c & 0x3333333333333333ULL) + ((c >> 2) & 0x3333333333333333ULL);
    c = (c + (c >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    c = (c + (c >> 8)) & 0x00FF00FF00FF00FFULL;
    // A lane holds at most 7 cards: 4+11 is 15 and leaves bit 4 clear, while 5 to 7 give 16 to 18,
    // which all set it.
    uint64_t flushLanes = (c + 0x000B000B000B000BULL) & 0x0010001000100010ULL;
    if (flushLanes) {
      // The lowest flagged lane gives the suit; with at most seven cards only one suit can hold
      // five.
      int suit = __builtin_ctzll(flushLanes) >> 4;
      unsigned ranks = unsigned(m >> (16 * suit)) & 0x1FFF;
      int32_t straight = straightValueTable[ranks];
      // Adding 0x04000000 to a category-4 straight value makes it category 8.
      if (straight) return HandValue(straight) + 0x04000000u;
      return HandValue(topFiveRanksTable[ranks]) | 0x05000000u;
    }
    // Straights are checked only after flushes, because a flush wins; for fewer than five cards
    // this whole block is compiled away.
    int32_t straight = straightValueTable[all];
    if (straight) return HandValue(straight);
  }
  const unsigned four = s0 & s1 & s2 & s3;
  if (four) {
    uint32_t r1 = topRankTable[four];
    // The kicker is the highest other rank, or 0 when there is none (four cards).
    uint32_t kicker = topRankTable[all ^ (1u << r1)];
    return 0x07000000u | r1 << 16 | kicker << 12;
  }
  const unsigned odd = s0 ^ s1 ^ s2 ^ s3;         // ranks held once or three times
  const unsigned even = all ^ odd;                 // ranks held twice (no quads here)
  // Selects ranks held in at least three suits; quads have already returned, so these ranks are
  // held exactly three times.
  const unsigned three = ((s0 & s1) | (s2 & s3)) & ((s0 & s2) | (s1 & s3));  // held three times
  if (three) {
    uint32_t r1 = topRankTable[three];
    // A second trips rank or any pair supplies the full house's pair, and the highest of these is
    // used.
    unsigned rest = (three ^ (1u << r1)) | even;
    if (rest) return 0x06000000u | r1 << 16 | topRankTable[rest] << 12;
    return 0x03000000u | r1 << 16 | TopRanksLeft(odd ^ three, 2) << 8;
  }
  if (even) {
    uint32_t r1 = topRankTable[even];
    unsigned lower = even ^ (1u << r1);
    if (lower) {
      uint32_t r2 = topRankTable[lower];
      // The kicker comes from all remaining ranks, so it may be a third pair's rank.
      uint32_t r3 = topRankTable[all ^ (1u << r1) ^ (1u << r2)];
      return 0x02000000u | r1 << 16 | r2 << 12 | r3 << 8;
    }
    return 0x01000000u | r1 << 16 | TopRanksLeft(odd, 3) << 4;
  }
  // For fewer than five cards the low nibbles are left zero.
  return TopRanksLeft(all, 5);
}

// Short-deck rule and hand-type order on top of a plain value.
inline HandValue ApplyDeckAndOrder(HandValue v, EvaluatorMask m) {
  const int b = lowCard.load(std::memory_order_relaxed);
  int c = int(v >> 24) & 15;
  if (b > 0) {
    // With b=4 this is ranks 4 to 7 plus the ace bit 12.
    const unsigned lowRun = (0xFu << b) | 0x1000u;  // ranks b..b+3 and the ace
    const unsigned ranks =
        (unsigned(m) | unsigned(m >> 16) | unsigned(m >> 32) | unsigned(m >> 48)) & 0x1FFF;
    // If rank b+4 is present, a higher straight exists and the plain value stands.
    const bool lowStraight = (ranks & lowRun) == lowRun && !(ranks & (1u << (b + 4)));
    if (c == kFlush) {
      // A flush is promoted only when straight flush sits above flush in the current order.
      if (handTypeOrder.inverse[kStraightFlush] > handTypeOrder.inverse[kFlush]) {
        for (int s = 0; s < 4; ++s) {
          unsigned suitRanks = unsigned(m >> (16 * s)) & 0x1FFF;
          if (rankCountTable[suitRanks] >= 5 && (suitRanks & lowRun) == lowRun) {
            c = kStraightFlush;
            v = 0x08030000u;
            break;
          }
        }
      }
    } else if (lowStraight && handTypeOrder.inverse[kStraight] > handTypeOrder.inverse[c]) {
      c = kStraight;
      v = kLowStraight;
    }
  }
  // Replaces the category bits with the category's position and keeps the rank nibbles, so an
  // unsigned compare follows the custom order.
  if (!handTypeOrder.identity) v = HandValue(handTypeOrder.inverse[c]) << 24 | (v & 0x00FFFFFFu);
  return v;
}

const char* const kRankPlural[13] = {"deuces", "treys",  "fours",  "fives",  "sixes",  "sevens", "eights",
                                     "nines",  "tens",   "jacks",  "queens", "kings",  "aces"};
const char* const kRankSingular[13] = {"deuce", "trey", "four", "five",  "six",  "seven", "eight",
                                       "nine",  "ten",  "jack", "queen", "king", "ace"};

// Ranks outside 0..12 print as "?".
const char* Singular(int rank) { return rank >= 0 && rank < 13 ? kRankSingular[rank] : "?"; }
const char* Plural(int rank) { return rank >= 0 && rank < 13 ? kRankPlural[rank] : "?"; }

}  // namespace

bool InitEvaluatorTables() {
  if (tablesReady) return true;
  rankCountTable[0] = 0;
  topRankTable[0] = 0;
  topFiveRanksTable[0] = 0;
  for (int m = 1; m < kRankMaskCount; ++m) {
    int count = 0, top = -1, five = 0, taken = 0;
    for (int r = 12; r >= 0; --r) {
      if (!(m & (1 << r))) continue;
      ++count;
      if (top < 0) top = r;
      if (taken < 5) {
        // Ranks 12, 9, 3 accumulate as 12, then 12*16+9, then (12*16+9)*16+3, which is 0xC93.
        five = five * 16 + r;
        ++taken;
      }
    }
    rankCountTable[m] = count;
    topRankTable[m] = uint32_t(top);
    topFiveRanksTable[m] = five;
  }
  std::memset(straightValueTable, 0, sizeof straightValueTable);
  // Gives the value to each mask made of the run plus up to two other ranks; a and b may repeat or
  // fall inside the run. This covers every rank set of at most seven cards that contains the run.
  auto fillRun = [](unsigned run, int32_t value) {
    for (int a = 0; a < 13; ++a)
      for (int b = 0; b < 13; ++b) {
        unsigned mask = run | (1u << a) | (1u << b);
        // Runs are filled from the highest top down, so a mask with two runs keeps the higher one;
        // the wheel is filled last and never overrides another run.
        if (straightValueTable[mask] == 0) straightValueTable[mask] = value;
      }
  };
  for (int top = 12; top >= 4; --top) fillRun(0x1Fu << (top - 4), 0x04000000 | top << 16);
  fillRun(0x100Fu, int32_t(kLowStraight));
  tablesReady = true;
  return true;
}

EvaluatorMask ToEvaluatorMask(CardMask cards) {
  EvaluatorMask m = 0;
  for (int s = 0; s < 4; ++s) m |= EvaluatorMask(SuitRanks(cards, s)) << (16 * s);
  return m;
}

HandValue Evaluate7(EvaluatorMask mask) { return EvaluateN<7>(mask); }
HandValue Evaluate6(EvaluatorMask mask) { return EvaluateN<6>(mask); }
HandValue Evaluate5(EvaluatorMask mask) { return EvaluateN<5>(mask); }
HandValue Evaluate4(EvaluatorMask mask) { return EvaluateN<4>(mask); }
HandValue Evaluate3(EvaluatorMask mask) { return EvaluateN<3>(mask); }

HandValue EvaluatePlain(EvaluatorMask mask, int count) {
  switch (count) {
    case 3: return EvaluateN<3>(mask);
    case 4: return EvaluateN<4>(mask);
    case 5: return EvaluateN<5>(mask);
    case 6: return EvaluateN<6>(mask);
    // Any other count, including values above 7, is evaluated as seven cards.
    default: return EvaluateN<7>(mask);
  }
}

HandValue EvaluateHandMask(EvaluatorMask mask, int count) {
  return ApplyDeckAndOrder(EvaluatePlain(mask, count), mask);
}

HandValue EvaluateHand(const uint8_t* cards, int count) {
  EvaluatorMask mask = 0;
  for (int i = 0; i < count; ++i) mask |= EvaluatorBit(cards[i]);
  return EvaluateHandMask(mask, count);
}

std::string DescribeHand(const std::string& text, CardMask mask) {
  // Evaluate the cards in ascending Card order.
  uint8_t cards[52];
  int count = 0;
  for (CardMask m = mask; m; m &= m - 1) cards[count++] = uint8_t(LowestCard(m));
  HandValue v = EvaluateHand(cards, count);
  // The category, whatever its position.
  int position = int(v >> 24);
  // Maps the position back to a category through the order; a position above 8 stays as is and is
  // named "invalid".
  int c = position < 9 ? handTypeOrder.order[position] : position;
  const char* name = c <= 8 ? handTypeNames[c] : "invalid";
  // The five rank nibbles, highest first.
  int R[5];
  for (int i = 0; i < 5; ++i) R[i] = int(v >> (16 - 4 * i)) & 15;
  // The description, in words.
  std::string d;
  auto add = [&d](const char* word) { d += word; };
  switch (c) {
    case kHighCard:
    case kFlush:
      for (int i = 0; i < 5; ++i) {
        add(Singular(R[i]));
        add(" ");
      }
      break;
    case kPair:
      add(Plural(R[0]));
      add(", ");
      for (int i = 1; i < 4; ++i) {
        add(Singular(R[i]));
        add(" ");
      }
      add("kicker");
      break;
    case kTwoPair:
      add(Plural(R[0]));
      add(" and ");
      add(Plural(R[1]));
      add(", ");
      add(Singular(R[2]));
      add(" kicker");
      break;
    case kTrips:
      add(Plural(R[0]));
      add(", ");
      for (int i = 1; i < 3; ++i) {
        add(Singular(R[i]));
        add(" ");
      }
      add("kicker");
      break;
    case kStraight:
    case kStraightFlush:
      // R[0] equal to 3 marks the low straight. It lists ranks b+3 down to b, then ace; with b 0
      // that reads five four three deuce ace.
      if (R[0] == 3) {
        int b = lowCard.load(std::memory_order_relaxed);
        for (int r = b + 3; r >= b; --r) {
          add(Singular(r));
          add(" ");
        }
        add("ace");
      } else {
        for (int i = 0; i < 5; ++i) {
          add(Singular(R[0] - i));
          add(" ");
        }
      }
      break;
    case kFullHouse:
      add(Plural(R[0]));
      add(" over ");
      add(Plural(R[1]));
      break;
    case kQuads:
      add(Plural(R[0]));
      add(", ");
      add(Singular(R[1]));
      add(" kicker");
      break;
    default:
      break;
  }
  // At most 255 characters.
  char line[256];
  // Output longer than 255 characters is truncated by snprintf.
  snprintf(line, sizeof line, "%s | %d cards | %08x | %13s | %s\n", text.c_str(), count, v, name, d.c_str());
  return line;
}

bool SetHandTypeOrder(const uint8_t order[9]) {
  // Builds the order in a local copy, so a rejected order leaves handTypeOrder unchanged.
  HandTypeOrder next{};
  bool seen[9] = {};
  next.identity = true;
  for (int i = 0; i < 9; ++i) {
    // Rejects a byte above 8 or a category already used.
    if (order[i] > 8 || seen[order[i]]) return false;
    seen[order[i]] = true;
    next.order[i] = order[i];
    next.inverse[order[i]] = uint8_t(i);
    if (order[i] != i) next.identity = false;
  }
  handTypeOrder = next;
  return true;
}

bool ParseHandTypeOrder(const std::vector<std::string>& tokens) {
  // Needs the command word plus nine names.
  if (tokens.size() < 10) return false;
  uint8_t order[9];
  for (int i = 0; i < 9; ++i) {
    int k = -1;
    for (int name = 0; name < 9; ++name)
      if (tokens[i + 1] == handTypeNames[name]) k = name;
    if (k < 0) return false;
    order[i] = uint8_t(k);
  }
  // A repeated name would leave two categories on one position: refused.
  return SetHandTypeOrder(order);
}

void WriteHandTypeOrder(BinaryWriter& writer) { writer.Write(handTypeOrder.order, 9); }

void ReadHandTypeOrder(BinaryReader* reader) {
  uint8_t order[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  // Validation happens after the read, so bad bytes from the reader raise IOException.
  if (reader != nullptr) reader->Read(order, 9);
  if (!SetHandTypeOrder(order)) throw IOException("invalid hand type order");
}

int LowestCardOf(EvaluatorMask mask, int* rank, int* suit) {
  for (int s = 0; s < 4; ++s) {
    unsigned ranks = unsigned(mask >> (16 * s)) & 0xFFFF;
    if (ranks) {
      *rank = __builtin_ctz(ranks) + 2;
      *suit = s;
      return s;
    }
  }
  return 3;
}

int MarkUnblockedEntries(ClassifierEntry* entries, int entryCount, const int* deadCodes, int codeCount,
                         int first) {
  // With no dead codes every entry is live and none is blocked.
  if (first >= codeCount) {
    for (int i = 0; i < entryCount; ++i) entries[i].value = 1;
    return 0;
  }
  int blocked = 0;
  for (int i = 0; i < entryCount; ++i) {
    entries[i].value = 1;
    for (int d = first; d < codeCount; ++d) {
      if (entries[i].firstCode == deadCodes[d] || entries[i].secondCode == deadCodes[d]) {
        entries[i].value = 0;
        ++blocked;
        // Stopping here counts an entry once even when both of its cards are dead.
        break;
      }
    }
  }
  return blocked;
}

void EvalHandCommand(const std::vector<std::string>& tokens) {
  CardMask mask = ParseCardText(tokens[1]);
  int count = CardCount(mask);
  // eval_hand accepts only 5 to 7 cards.
  if (count < 5 || count > 7) ThrowArgumentError(tokens);
  OutText(DescribeHand(tokens[1], mask));
}

void SetHandTypeOrderCommand(const std::vector<std::string>& tokens) {
  if (!ParseHandTypeOrder(tokens)) ThrowArgumentError(tokens);
  PrintOk(tokens);
}
