// Hand evaluator: 3 to 7 cards -> HandValue, whose unsigned order is the
// showdown order (larger wins, equal splits).
//
// EvaluatorMask: 64-bit card set with one 16-bit field per suit, bit
// suit*16 + rank (bits 13-15 of each field zero). Card c sets bit
// (c / 13)*16 + c % 13.
//
// HandValue layout (uint32):
//   bits 24-27  category 0..8 (or its position in the hand-type order)
//   bits 16-19  r1, 12-15 r2, 8-11 r3, 4-7 r4, 0-3 r5   (ranks 0..12)
// Kickers are left-aligned: a hand with fewer cards leaves the low nibbles 0.
//
// Hand-type order bytes (tree files from format version 8 on): 9 bytes,
// position 0 (weakest) .. 8 (strongest), each the category at that position;
// a valid order is a permutation of 0..8.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "game/cards.h"

using EvaluatorMask = uint64_t;
using HandValue = uint32_t;

enum HandCategory : int {
  kHighCard = 0,
  kPair = 1,
  kTwoPair = 2,
  kTrips = 3,
  kStraight = 4,
  kFlush = 5,
  kFullHouse = 6,
  kQuads = 7,
  kStraightFlush = 8,
};

constexpr int kRankMaskCount = 8192;  // every 13-bit rank mask (7 cards use at most 0..8128)

extern int32_t rankCountTable[kRankMaskCount];
extern uint32_t topRankTable[kRankMaskCount];
extern int32_t topFiveRanksTable[kRankMaskCount];
extern int32_t straightValueTable[kRankMaskCount];

struct HandTypeOrder {
  uint8_t order[9];    // position -> category
  uint8_t inverse[9];  // category -> position
  bool identity;
};
extern HandTypeOrder handTypeOrder;
extern const char* const handTypeNames[9];

// Builds the tables once; true when they are ready.
bool InitEvaluatorTables();

inline EvaluatorMask EvaluatorBit(Card card) { return EvaluatorMask(1) << ((card / 13) * 16 + card % 13); }
EvaluatorMask ToEvaluatorMask(CardMask cards);

// Plain evaluation of exactly n distinct cards (no short-deck rule, no order).
HandValue Evaluate7(EvaluatorMask mask);
HandValue Evaluate6(EvaluatorMask mask);
HandValue Evaluate5(EvaluatorMask mask);
HandValue Evaluate4(EvaluatorMask mask);
HandValue Evaluate3(EvaluatorMask mask);
// Dispatch on the count (3, 4, 5, 6, otherwise 7).
HandValue EvaluatePlain(EvaluatorMask mask, int count);

// Full evaluation of 3..7 cards with the short-deck rule and the hand-type order.
HandValue EvaluateHand(const uint8_t* cards, int count);
// The same from an EvaluatorMask holding `count` cards.
HandValue EvaluateHandMask(EvaluatorMask mask, int count);

// The eval_hand line: "%s | %d cards | %08x | %13s | %s\n".
std::string DescribeHand(const std::string& text, CardMask mask);

// Sets the order from tokens 1..9. A name that is unknown or given twice
// leaves the order unchanged and returns false.
bool ParseHandTypeOrder(const std::vector<std::string>& tokens);

class BinaryWriter;
class BinaryReader;
void WriteHandTypeOrder(BinaryWriter& writer);
// With a reader: reads 9 bytes, which must be a permutation of 0..8 (else
// IOException, order unchanged). Without one: the identity order.
void ReadHandTypeOrder(BinaryReader* reader);
// Sets the order from 9 bytes; false (and nothing changed) when they are not a permutation.
bool SetHandTypeOrder(const uint8_t order[9]);

inline uint32_t TopRankOf(unsigned rankMask) { return topRankTable[rankMask & 0x1FFF]; }
inline int32_t RankCountOf(unsigned rankMask) { return rankCountTable[rankMask & 0x1FFF]; }

// Lowest card of the lowest non-empty suit field: returns the suit and writes
// rank as 2..14; an empty mask returns 3 and writes nothing.
int LowestCardOf(EvaluatorMask mask, int* rank, int* suit);

struct ClassifierEntry {
  uint64_t value;  // 1 live, 0 blocked; replaced by the HandValue when evaluated
  uint16_t firstCode;
  uint16_t secondCode;
};
// live = 1 for every entry, then 0 for entries holding one of deadCodes[first .. codeCount-1];
// returns the number set to 0.
int MarkUnblockedEntries(ClassifierEntry* entries, int entryCount, const int* deadCodes, int codeCount,
                         int first);

// eval_hand, set_hand_type_order
void EvalHandCommand(const std::vector<std::string>& tokens);
void SetHandTypeOrderCommand(const std::vector<std::string>& tokens);
