/*
 * Classifies every two-card combo against a board of three to five cards into a made-hand code and
 * a draw code, and prints the results. Combo codes come from the hand-order text, which is parsed
 * once into the three global tables; each classify call first makes sure those tables exist. Each
 * pass fills one ClassifierEntry per combo and marks combos that share a board card as blocked. It
 * evaluates the remaining combos with the plain evaluator and compares each value with the board's
 * own value. Made-hand codes are multiples of 100 whose hundreds digit indexes madeHandNames, draw
 * codes index drawNames directly, and -1 marks a blocked combo.
 */
#include "game/classifier.h"

#include <cstring>

#include "base/script_state.h"
#include "base/output.h"

// Printed in this order by show_category_names; position i names made-hand code i*100, so 1300
// reads as "straight".
const char* const madeHandNames[19] = {
    "nothing",   "king_high", "ace_high", "low_pair", "third_pair", "second_pair",   "underpair",
    "top_pair",  "top_pair_tp", "overpair", "two_pair", "trips",    "set",           "straight",
    "flush",     "fullhouse", "top_fullhouse", "quads", "straight_flush"};
// Position i names draw code i as written by ClassifyDraws.
const char* const drawNames[5] = {"no_draw", "4out_straight_draw", "8out_straight_draw", "flush_draw",
                                  "combo_draw"};

int16_t classifierFirstCodes[kComboCount];
int16_t classifierSecondCodes[kComboCount];
// Four characters of the combo's text plus a terminator.
char classifierComboNames[kComboCount][5];

namespace {

inline int CodeFromCard(Card card) { return ClassifierCodeFromCard(card); }
inline EvaluatorMask CodeBit(int code) { return EvaluatorBit(CardFromClassifierCode(code)); }

// The code tables follow the hand-order text: entry p names its first card, then its second.
struct ClassifierTableInit {
  // Entries sit five characters apart: the two cards take four characters and the fifth separates
  // entries. Each card's two characters are parsed on their own and turned into a classifier code.
  ClassifierTableInit() {
    const std::string& text = HandOrderText();
    for (int p = 0; p < kComboCount; ++p) {
      const char* entry = text.c_str() + size_t(p) * 5;
      std::memcpy(classifierComboNames[p], entry, 4);
      classifierComboNames[p][4] = '\0';
      classifierFirstCodes[p] = int16_t(CodeFromCard(LowestCard(ParseCardText(std::string(entry, 2)))));
      classifierSecondCodes[p] = int16_t(CodeFromCard(LowestCard(ParseCardText(std::string(entry + 2, 2)))));
    }
  }
};

void EnsureClassifierTables() {
  // This is a function-local static, so the constructor runs only on the first call, and C++ runs
  // that initialization once even with concurrent callers.
  static ClassifierTableInit init;
}

// Copies each combo's two codes, then sets value to 1 for combos with no card on the board and 0
// for the rest, so EvaluateCombos skips the blocked ones.
void FillEntries(ClassifierEntry* entries, const ClassifierBoard& board) {
  for (int p = 0; p < kComboCount; ++p) {
    entries[p].firstCode = uint16_t(classifierFirstCodes[p]);
    entries[p].secondCode = uint16_t(classifierSecondCodes[p]);
  }
  MarkUnblockedEntries(entries, kComboCount, board.codes, board.count, 0);
}

// Maps g from PairRankClass to a made-hand code. g 0 (pocket pair, no board rank above) gives 900
// overpair, 1 (pairs the top board rank) 700, 2 (pocket pair below one board rank) 600 underpair,
// 3 gives 500, 4 or 5 give 400, and higher values give 300.
int PairClass(int g) {
  if (g <= 0) return 900;
  if (g == 1) return 700;
  if (g == 2) return 600;
  if (g == 3) return 500;
  if (g <= 5) return 400;
  return 300;
}

}  // namespace

ClassifierBoard MakeClassifierBoard(CardMask cards) {
  ClassifierBoard board{};
  // Each step clears the lowest bit, so cards enter in ascending Card order; at most five are
  // taken and any further cards are dropped.
  for (CardMask m = cards; m && board.count < 5; m &= m - 1) board.codes[board.count++] = CodeFromCard(LowestCard(m));
  return board;
}

bool BoardHasCode(const ClassifierBoard& board, int code) {
  for (int i = 0; i < board.count; ++i)
    if (board.codes[i] == code) return true;
  return false;
}

bool SameRankCodes(int a, int b) { return RankOfCode(a) == RankOfCode(b); }

int HigherRankOfCodes(int a, int b) { return RankOfCode(a) >= RankOfCode(b) ? RankOfCode(a) : RankOfCode(b); }

bool BoardIsPaired(const ClassifierBoard& board) {
  for (int i = 0; i < board.count; ++i)
    for (int j = i + 1; j < board.count; ++j)
      if (SameRankCodes(board.codes[i], board.codes[j])) return true;
  return false;
}

// Selection sort, highest rank first; the order among equal ranks is not fixed.
void SortBoardCodes(ClassifierBoard& board) {
  for (int i = 0; i < board.count; ++i) {
    int best = i;
    for (int j = i + 1; j < board.count; ++j)
      if (RankOfCode(board.codes[j]) > RankOfCode(board.codes[best])) best = j;
    std::swap(board.codes[i], board.codes[best]);
  }
}

// Entries with value 0 (blocked) stay 0. Three board cards plus two hole cards make five cards, so
// the evaluator width follows boardCount; any count other than 3 or 4 uses Evaluate7.
void EvaluateCombos(ClassifierEntry* entries, int count, const int32_t* boardCodes, int boardCount) {
  EvaluatorMask boardMask = 0;
  for (int i = 0; i < boardCount; ++i) boardMask |= CodeBit(boardCodes[i]);
  for (int i = 0; i < count; ++i) {
    if (!entries[i].value) continue;
    EvaluatorMask m = boardMask | CodeBit(entries[i].firstCode) | CodeBit(entries[i].secondCode);
    entries[i].value = boardCount == 3 ? Evaluate5(m) : boardCount == 4 ? Evaluate6(m) : Evaluate7(m);
  }
}

// Returns twice the number of distinct board ranks above the hole card, plus 1 when the board
// holds its rank. Example: hole 9 on board K 9 4 has one rank above and a pair, so the result is
// 3.
int PairRankClass(int holeCode, const ClassifierBoard& board) {
  int rank = RankOfCode(holeCode);
  unsigned above = 0;
  bool paired = false;
  for (int i = 0; i < board.count; ++i) {
    int r = RankOfCode(board.codes[i]);
    // One bit per rank, so a paired board rank above counts once.
    if (r > rank) above |= 1u << r;
    if (r == rank) paired = true;
  }
  return 2 * RankCountOf(above) + (paired ? 1 : 0);
}

// Evaluates the board alone as the reference for category f and kickers; any count other than 3 to
// 5 gives 0.
HandValue BoardValue(const ClassifierBoard& board) {
  EvaluatorMask m = 0;
  for (int i = 0; i < board.count; ++i) m |= CodeBit(board.codes[i]);
  switch (board.count) {
    case 3: return Evaluate3(m);
    case 4: return Evaluate4(m);
    case 5: return Evaluate5(m);
    default: return 0;
  }
}

// Returns a's nibble at the first of the five positions where it exceeds b's, or 0 when there is
// none. Positions where a is lower do not stop the scan.
int FirstHigherNibble(HandValue a, HandValue b) {
  for (int i = 0; i < 5; ++i) {
    int x = NibbleOf(i, a), y = NibbleOf(i, b);
    if (x > y) return x;
  }
  return 0;
}

int HighCardClass(HandValue a, HandValue b) {
  int nibble = FirstHigherNibble(a, b);
  // Example: board K 9 4 (nibbles 11, 9, 4) against hand A K 9 4 2 finds 12 first, giving 200
  // ace_high; 11 gives 100, anything else 0.
  return nibble == 12 ? 200 : nibble == 11 ? 100 : 0;
}

void ClassifyMadeHands(int32_t* out, const ClassifierBoard& board) {
  EnsureClassifierTables();
  // The board's own value.
  HandValue bv = BoardValue(board);
  int f = CategoryOf(bv);
  // The board's top two rank nibbles. On a two-pair board these are the pair ranks, which the
  // hand's nibbles must beat for the hole cards to matter.
  int B1 = NibbleOf(0, bv), B2 = NibbleOf(1, bv);
  // Evaluate the live combos.
  ClassifierEntry entries[kComboCount];
  FillEntries(entries, board);
  EvaluateCombos(entries, kComboCount, board.codes, board.count);
  // Classify.
  for (int p = 0; p < kComboCount; ++p) {
    // A combo touching the board is reported as -1 rather than classified from its zero value.
    if (BoardHasCode(board, entries[p].firstCode) || BoardHasCode(board, entries[p].secondCode)) {
      out[p] = -1;
      continue;
    }
    HandValue v = HandValue(entries[p].value);
    int c = CategoryOf(v);
    int L = PairRankClass(entries[p].firstCode, board);
    int M = PairRankClass(entries[p].secondCode, board);
    // Uses the first hole card's class when it pairs the board (odd), otherwise the second's; for
    // a pocket pair both are even and the second's class is used.
    int g = (L & 1) ? L : M;
    int highCard = HighCardClass(v, bv);
    int result = 0;
    switch (c) {
      case 0: result = highCard; break;
      // On a paired board a one-pair hand is the board's own pair, so only the hole cards' high
      // card counts.
      case 1: result = f == 1 ? highCard : PairClass(g); break;
      case 2:
        // Two pair on an unpaired board needs both hole cards to pair it.
        if (f == 0) result = 1000;
        else if (f == 1) result = PairClass(g);
        else result = (NibbleOf(0, v) > B1 || NibbleOf(1, v) > B2) ? PairClass(g) : highCard;
        break;
      case 3:
        // Trips on an unpaired board need a pocket pair (1200 set); on a paired board one hole
        // card makes trips (1100).
        if (f == 0) result = 1200;
        else if (f == 1) result = 1100;
        else if (f == 2) {
          // Trips on a two-pair board cannot be made with two hole cards.
          LockedPrintf("ERROR: bug in hand classifier, please report!\n");
          ExitProgram(1);
        } else result = highCard;
        break;
      // When the board is itself a straight and the hand is no better, only the hole cards' high
      // card counts.
      case 4: result = (f >= 4 && v <= bv) ? highCard : 1300; break;
      case 5: result = f >= 5 ? 0 : 1400; break;
      case 6:
        // With no full house on the board the result is 1500. A trip rank above the board's gives
        // 1600, a higher pair rank gives 1500, and otherwise the board's own full house gives 0.
        if (f <= 5) result = 1500;
        else if (NibbleOf(0, v) > B1) result = 1600;
        else if (NibbleOf(1, v) > B2) result = 1500;
        else result = 0;
        break;
      case 7: result = f >= 7 ? highCard : 1700; break;
      case 8: result = (f >= 8 && v <= bv) ? 0 : 1800; break;
      default: result = 0; break;
    }
    out[p] = result;
  }
}

void ClassifyDraws(int32_t* out, const ClassifierBoard& board) {
  EnsureClassifierTables();
  // Nothing to draw to on a five-card board.
  if (board.count >= 5) return;
  // Current values.
  ClassifierEntry current[kComboCount];
  FillEntries(current, board);
  EvaluateCombos(current, kComboCount, board.codes, board.count);
  uint8_t straightOuts[kComboCount] = {};
  uint8_t flushOuts[kComboCount] = {};
  // Every next card.
  ClassifierEntry next[kComboCount];
  for (int j = 0; j < 52; ++j) {
    if (BoardHasCode(board, j)) continue;
    ClassifierBoard nextBoard = board;
    nextBoard.codes[nextBoard.count++] = j;
    // Re-marks blocked entries against the extended board, so a next card equal to a hole card
    // gives that combo value 0, category 0, and no out.
    FillEntries(next, nextBoard);
    EvaluateCombos(next, kComboCount, nextBoard.codes, nextBoard.count);
    // On a turn board e is the river board's own value, so a straight or flush made by the board
    // alone is no out; on a flop e is 0.
    HandValue e = nextBoard.count == 5 ? BoardValue(nextBoard) : 0;
    for (int p = 0; p < kComboCount; ++p) {
      HandValue h = HandValue(next[p].value);
      int currentCategory = CategoryOf(HandValue(current[p].value));
      // A straight out counts only for a combo below a straight now, and a flush or straight-flush
      // out only for one below a flush.
      if (h > e && CategoryOf(h) == 4 && currentCategory < 4) ++straightOuts[p];
      if ((CategoryOf(h) == 5 || CategoryOf(h) == 8) && h > e && currentCategory < 5) ++flushOuts[p];
    }
  }
  // Class of every combo; a combo touching the board is -1.
  for (int p = 0; p < kComboCount; ++p) {
    if (BoardHasCode(board, classifierFirstCodes[p]) || BoardHasCode(board, classifierSecondCodes[p])) {
      out[p] = -1;
    } else if (straightOuts[p] > 0 && flushOuts[p] > 0) {
      // Outs to both a straight and a flush give 4, combo_draw.
      out[p] = 4;
    } else if (straightOuts[p] > 0) {
      // Straight outs are counted in fours: 4 outs give 1 and 8 outs give 2.
      out[p] = straightOuts[p] / 4;
    } else if (flushOuts[p] > 0) {
      out[p] = 3;
    } else {
      out[p] = 0;
    }
  }
}

void PrintCategoryNames() {
  std::string line;
  for (const char* name : madeHandNames) (line += name) += ' ';
  OutPrintf("%s\n", line.c_str());
  line.clear();
  for (const char* name : drawNames) (line += name) += ' ';
  OutPrintf("%s\n", line.c_str());
  // The END line is printed only when endString is empty.
  if (endString.empty()) OutPrintf("END\n");
}

void PrintCategories(const ClassifierBoard& board) {
  int32_t made[kComboCount] = {};
  int32_t draws[kComboCount] = {};
  ClassifyMadeHands(made, board);
  ClassifyDraws(draws, board);
  std::string line;
  line.reserve(kComboCount * 3);
  char number[16];
  for (int p = 0; p < kComboCount; ++p) {
    // Integer division turns made-hand codes into madeHandNames indexes; -1 truncates to 0.
    snprintf(number, sizeof number, "%d ", made[p] / 100);
    line += number;
  }
  OutPrintf("%s\n", line.c_str());
  line.clear();
  for (int p = 0; p < kComboCount; ++p) {
    snprintf(number, sizeof number, "%d ", draws[p]);
    line += number;
  }
  OutPrintf("%s\n", line.c_str());
}

void PrintCategoryValues(const int32_t* values) {
  EnsureClassifierTables();
  std::string line;
  for (int p = 0; p < kComboCount; ++p) {
    // Skips blocked (-1) and zero values.
    if (values[p] <= 0) continue;
    if (!line.empty()) line += ", ";
    line += classifierComboNames[p];
    line += ": " + std::to_string(values[p]);
  }
  LockedPrintf("%s\n", line.c_str());
}

void ShowCategoryNamesCommand(const std::vector<std::string>& tokens) { PrintCategoryNames(); }

void ShowCategoriesCommand(const std::vector<std::string>& tokens) {
  std::string joined;
  // Joins the tokens after the command word with spaces, so the cards may be given as one token or
  // as several.
  for (size_t i = 1; i < tokens.size(); ++i) {
    if (i > 1) joined += ' ';
    joined += tokens[i];
  }
  CardMask cards = ParseCardText(joined);
  int count = CardCount(cards);
  // Only 3 to 5 parsed cards are accepted.
  if (count < 3 || count > 5) ThrowCommandError("invalid board");
  PrintCategories(MakeClassifierBoard(cards));
  if (endString.empty()) OutPrintf("END\n");
}
