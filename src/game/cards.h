// Card vocabulary: cards, card sets, the 1326 two-card combos, their display
// order and the 169 starting-hand classes.
//
// Three card numberings exist in the program and are kept apart by name:
//   Card            suit*13 + rank          (2c = 0, Ac = 12, 2d = 13, As = 51)
//                   the numbering of CardMask bits, boards and combos.
//   OrderCard       4*rank + suit           (2c = 0, 2d = 1, 2h = 2, As = 51)
//                   the numbering the hand-order text is written in.
//   ClassifierCode  51 - OrderCard          (As = 0, 2c = 51)
//                   the numbering the hand classifier works in.
// rank 0..12 = "23456789TJQKA", suit 0..3 = "cdhs".
//
// CardMask: bit c set when Card c is in the set; suit s occupies bits
// 13*s .. 13*s+12, bits 52..63 are zero.
//
// ComboIndex of the cards lo < hi: lo + hi*(hi-1)/2 (0..1325). Every
// per-combo array in memory and in files is in ComboIndex order; every list of
// 1326 values read from or printed to the user is in display order.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

using Card = int;
using CardMask = uint64_t;
using ComboIndex = int;
using HandClass = int;

constexpr int kCardCount = 52;
constexpr int kComboCount = 1326;
constexpr int kHandClassCount = 169;
constexpr CardMask kFullDeckMask = (CardMask(1) << 52) - 1;

extern const char kRankLetters[];  // "23456789TJQKA"
extern const char kSuitLetters[];  // "cdhs"

inline int CardRank(Card card) { return card % 13; }
inline int CardSuit(Card card) { return card / 13; }
inline Card MakeCard(int rank, int suit) { return suit * 13 + rank; }
inline CardMask CardBit(Card card) { return CardMask(1) << card; }
inline int CardCount(CardMask mask) { return __builtin_popcountll(mask); }
inline Card LowestCard(CardMask mask) { return __builtin_ctzll(mask); }
inline Card HighestCard(CardMask mask) { return 63 - __builtin_clzll(mask); }
// The 13-bit rank field of one suit.
inline unsigned SuitRanks(CardMask mask, int suit) { return unsigned(mask >> (13 * suit)) & 0x1FFF; }
inline int SuitCardCount(CardMask mask, int suit) { return __builtin_popcount(SuitRanks(mask, suit)); }

// Hand-order numbering (4*rank + suit) and classifier numbering (51 - that).
inline int OrderCardFromCard(Card card) { return 4 * CardRank(card) + CardSuit(card); }
inline Card CardFromOrderCard(int orderCard) { return MakeCard(orderCard / 4, orderCard % 4); }
inline int ClassifierCodeFromCard(Card card) { return 51 - OrderCardFromCard(card); }
inline Card CardFromClassifierCode(int code) { return CardFromOrderCard(51 - code); }

inline ComboIndex MakeComboIndex(Card a, Card b) {
  Card lo = a < b ? a : b, hi = a < b ? b : a;
  return lo + hi * (hi - 1) / 2;
}
// The two cards of every ComboIndex, lo < hi, and their mask.
struct ComboCards {
  uint8_t lo, hi;
};
extern ComboCards comboCards[kComboCount];
extern CardMask comboMasks[kComboCount];

// "Ah" style text of a card (upper-case rank, lower-case suit).
std::string CardText(Card card);
// Text of a combo, higher card first ("AsAh").
std::string ComboText(ComboIndex combo);

// Parses card text: rank letter then suit letter, either case; blanks may
// follow any card. Throws std::runtime_error("ERROR: invalid card\n") for
// anything else, a repeated card or a text over 255 characters.
CardMask ParseCardText(const std::string& text);

// 4-bit suit set from "cdhs" letters: "invalid suit" / "duplicate suit".
int ParseSuitMask(const std::string& text);

// Every card of the mask must have rank >= lowCard, else command error "invalid card".
void CheckCardsLowCard(CardMask cards);
// The same check for the set-up board.
void CheckBoardLowCard();

// The fixed hand-order text: 1326 entries of four characters separated by
// single blanks, no trailing blank.
const std::string& HandOrderText();

// Display-order tables, filled once by InitComboTables.
extern int16_t comboDisplayOrder[kComboCount];     // display position -> ComboIndex
extern int16_t comboDisplayPosition[kComboCount];  // ComboIndex -> display position
extern CardMask displayComboMasks[kComboCount];    // display position -> the two cards
extern std::vector<int16_t> handClassCombos[kHandClassCount];  // in display order

void InitComboTables();
// HandClass of a combo (pairs a*14, suited low*13+high, offsuit high*13+low).
HandClass ComboHandClass(ComboIndex combo);

// 1326 doubles in ComboIndex order; NaN marks a combo that is not live.
using ComboVector = std::vector<double>;
// Position of each combo in some hand list, -1 when absent.
using HandMap = std::vector<int16_t>;

// destination[i] = source[map[i]] for map[i] >= 0, else NaN (nanForAbsent) or 0.
void ExpandToComboGrid(float* destination, const float* source, const int16_t* map, bool nanForAbsent);
// target[map[i]] = float(range[i]) for every combo with map[i] >= 0.
void RangeToHandArray(float* target, const double* range, const int16_t* map);
// target[i] = source[map[i]] for i < count.
void GatherHandArray(float* target, const float* source, const int16_t* map, int count);
// Scalar references of the AVX2 gathers behind the two functions above.
void ExpandToComboGridScalar(float* destination, const float* source, const int16_t* map, float absent);
void GatherHandArrayScalar(float* target, const float* source, const int16_t* map, int count);

// Carries a per-hand array from one hand order into another: when the source
// has data, target[i] = source[map[i]] for every i below the target's count;
// otherwise the target's data is freed and its count kept. Works on any
// pooled-array record with data/count fields and FreeData().
template <typename ArrayT>
void RemapHandArray(ArrayT& target, const ArrayT& source, const int16_t* map) {
  if (source.data == nullptr) {
    target.FreeData();
    return;
  }
  if constexpr (std::is_same_v<std::remove_cv_t<std::remove_pointer_t<decltype(target.data)>>, float>) {
    GatherHandArray(target.data, source.data, map, target.count);
  } else {
    auto* out = target.data;
    const auto* in = source.data;
    for (int i = 0; i < target.count; ++i) out[i] = in[map[i]];
  }
}

struct RunoutTree;
// The 1326-entry grid of a per-hand array in the hand order of the tree
// (turnIndex < 0), of record turnIndex (riverIndex < 0) or of child riverIndex
// of record turnIndex. Defined with the runout tree.
std::vector<float> BuildComboVector(const RunoutTree& tree, const float* source, int turnIndex,
                                    int riverIndex, bool nanForAbsent);

// show_hand_order
void ShowHandOrderCommand(const std::vector<std::string>& tokens);
