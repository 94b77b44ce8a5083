/*
 * Builds and serves the card tables. Combo cards and masks are filled during static
 * initialisation, while the display-order tables and hand-class lists come from InitComboTables,
 * which parses the fixed hand-order text entry by entry. The text parsers turn card and suit
 * letters into masks and throw on any bad input. The gather helpers move per-hand floats between
 * combo order and hand lists, picking the AVX2 kernels by a processor check made once, or the
 * scalar loops otherwise.
 */
#include "game/cards.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "game/spot.h"
#include "base/cpu_info.h"
#include "base/output.h"
#include "base/settings.h"

const char kRankLetters[] = "23456789TJQKA";
const char kSuitLetters[] = "cdhs";

ComboCards comboCards[kComboCount];
CardMask comboMasks[kComboCount];

int16_t comboDisplayOrder[kComboCount];
int16_t comboDisplayPosition[kComboCount];
CardMask displayComboMasks[kComboCount];
std::vector<int16_t> handClassCombos[kHandClassCount];

namespace {

// The combo card table depends on nothing; fill it during static initialisation.
struct ComboCardTableInit {
  ComboCardTableInit() {
    for (int hi = 1; hi < kCardCount; ++hi)
      for (int lo = 0; lo < hi; ++lo) {
        // For each hi the combos start at hi*(hi-1)/2 and take hi slots, so every index 0..1325 is
        // written once: lo=0,hi=1 gives 0; lo=0,hi=2 gives 1; lo=1,hi=2 gives 2.
        int c = lo + hi * (hi - 1) / 2;
        comboCards[c] = {uint8_t(lo), uint8_t(hi)};
        comboMasks[c] = CardBit(lo) | CardBit(hi);
      }
  }
} comboCardTableInit;

std::string BuildHandOrderText() {
  // Cards numbered 4*rank + suit; for kHi = 1..51, kLo = 0..kHi-1: card kHi then card kLo.
  std::string text;
  // Each entry is four characters plus a separating blank, so entry p starts at byte 5p, which
  // InitComboTables relies on when it cuts the text.
  text.reserve(kComboCount * 5);
  for (int kHi = 1; kHi < kCardCount; ++kHi)
    for (int kLo = 0; kLo < kHi; ++kLo) {
      if (!text.empty()) text += ' ';
      text += CardText(CardFromOrderCard(kHi));
      text += CardText(CardFromOrderCard(kLo));
    }
  return text;
}

[[noreturn]] void ThrowInvalidCard() { throw std::runtime_error("ERROR: invalid card\n"); }

}  // namespace

std::string CardText(Card card) {
  std::string text(2, ' ');
  text[0] = kRankLetters[CardRank(card)];
  text[1] = kSuitLetters[CardSuit(card)];
  return text;
}

std::string ComboText(ComboIndex combo) {
  return CardText(comboCards[combo].hi) + CardText(comboCards[combo].lo);
}

CardMask ParseCardText(const std::string& text) {
  // Work on an upper-case copy of at most 255 characters; a longer
  // text is rejected rather than cut.
  if (text.size() > 255) ThrowInvalidCard();
  // 256 bytes hold the longest accepted text of 255 characters plus the terminator.
  char buffer[256];
  size_t length = text.size();
  // Upper-casing lets rank letters match kRankLetters directly and suit letters match "CDHS".
  for (size_t i = 0; i < length; ++i) buffer[i] = char(std::toupper(static_cast<unsigned char>(text[i])));
  buffer[length] = '\0';
  // The empty text is the empty set.
  CardMask mask = 0;
  size_t pos = 0;
  static const char kUpperSuits[] = "CDHS";
  // Only ' ' is skipped, and only after a card, so a leading blank, a tab or a comma throws.
  while (pos < length) {
    // Rank letter, then immediately a suit letter.
    const char* rank = buffer[pos] ? std::strchr(kRankLetters, buffer[pos]) : nullptr;
    if (rank == nullptr) ThrowInvalidCard();
    ++pos;
    if (pos >= length) ThrowInvalidCard();
    const char* suit = buffer[pos] ? std::strchr(kUpperSuits, buffer[pos]) : nullptr;
    if (suit == nullptr) ThrowInvalidCard();
    ++pos;
    Card card = MakeCard(int(rank - kRankLetters), int(suit - kUpperSuits));
    // A repeated card is invalid.
    if (mask & CardBit(card)) ThrowInvalidCard();
    // Add it and skip blanks.
    mask |= CardBit(card);
    while (pos < length && buffer[pos] == ' ') ++pos;
  }
  return mask;
}

// Letters are not upper-cased here, so only lower-case "cdhs" pass. "hs" gives 4|8 = 12, and the
// empty text gives 0.
int ParseSuitMask(const std::string& text) {
  int mask = 0;
  for (char ch : text) {
    const char* suit = ch ? std::strchr(kSuitLetters, ch) : nullptr;
    if (suit == nullptr) ThrowCommandError("invalid suit");
    int bit = 1 << int(suit - kSuitLetters);
    if (mask & bit) ThrowCommandError("duplicate suit");
    mask |= bit;
  }
  return mask;
}

void CheckCardsLowCard(CardMask cards) {
  int low = lowCard.load(std::memory_order_relaxed);
  // m &= m - 1 clears the lowest set bit, so each card is checked once, in ascending Card order.
  for (CardMask m = cards; m; m &= m - 1)
    if (CardRank(LowestCard(m)) < low) ThrowCommandError("invalid card");
}

void CheckBoardLowCard() {
  CheckCardsLowCard(setupBoard.flop | setupBoard.turn | setupBoard.river);
}

const std::string& HandOrderText() {
  static const std::string text = BuildHandOrderText();
  return text;
}

// Pairs have equal ranks and different suits, so they take the offsuit branch and get rank*14. For
// AK, low is 11 and high is 12, giving 155 suited and 167 offsuit.
HandClass ComboHandClass(ComboIndex combo) {
  Card lo = comboCards[combo].lo, hi = comboCards[combo].hi;
  int a = CardRank(lo), b = CardRank(hi);
  int low = a < b ? a : b, high = a < b ? b : a;
  if (CardSuit(lo) == CardSuit(hi)) return low * 13 + high;
  return high * 13 + low;
}

void InitComboTables() {
  const std::string& text = HandOrderText();
  // Clearing first keeps a repeated call from appending duplicates to the class lists.
  for (auto& list : handClassCombos) list.clear();
  for (int p = 0; p < kComboCount; ++p) {
    // Entries are written in OrderCard text but parse into Card bits, so LowestCard and
    // HighestCard give the lo < hi pair that the ComboIndex formula needs.
    CardMask mask = ParseCardText(text.substr(size_t(p) * 5, 4));
    displayComboMasks[p] = mask;
    Card lo = LowestCard(mask), hi = HighestCard(mask);
    int c = lo + hi * (hi - 1) / 2;
    comboDisplayOrder[p] = int16_t(c);
    comboDisplayPosition[c] = int16_t(p);
    handClassCombos[ComboHandClass(c)].push_back(int16_t(c));
  }
}

void ExpandToComboGridAvx2(float* destination, const float* source, const int16_t* map, float absent);
void GatherHandArrayAvx2(float* target, const float* source, const int16_t* map, int count);

namespace {
bool UseGatherKernels() {
  // HasAVX2 is queried only on the first call; its result stays in the function-local static.
  static const bool avx2 = HasAVX2();
  return avx2;
}
}  // namespace

void ExpandToComboGridScalar(float* destination, const float* source, const int16_t* map, float absent) {
  for (int i = 0; i < kComboCount; ++i) destination[i] = map[i] >= 0 ? source[map[i]] : absent;
}

void GatherHandArrayScalar(float* target, const float* source, const int16_t* map, int count) {
  for (int i = 0; i < count; ++i) target[i] = source[map[i]];
}

void ExpandToComboGrid(float* destination, const float* source, const int16_t* map, bool nanForAbsent) {
  const float absent = nanForAbsent ? std::numeric_limits<float>::quiet_NaN() : 0.0f;
  if (UseGatherKernels())
    ExpandToComboGridAvx2(destination, source, map, absent);
  else
    ExpandToComboGridScalar(destination, source, map, absent);
}

void RangeToHandArray(float* target, const double* range, const int16_t* map) {
  // Combos mapped to -1 are skipped, target slots that no combo maps to keep their old contents,
  // and each double is narrowed to float.
  for (int i = 0; i < kComboCount; ++i)
    if (map[i] >= 0) target[map[i]] = float(range[i]);
}

void GatherHandArray(float* target, const float* source, const int16_t* map, int count) {
  if (UseGatherKernels())
    GatherHandArrayAvx2(target, source, map, count);
  else
    GatherHandArrayScalar(target, source, map, count);
}

void ShowHandOrderCommand(const std::vector<std::string>& tokens) {
  OutPrintf("%s\n", HandOrderText().c_str());
}
