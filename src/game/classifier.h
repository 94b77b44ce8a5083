// Made-hand and draw classifier of every combo on a board of 3 to 5 cards
// (show_category_names, show_categories).
//
// Works in the classifier card numbering: cardCode = 51 - (4*rank + suit),
// As = 0, Ah = 1, ..., 2c = 51 (rank = 12 - code/4, code % 4 = 3 - suit).
// Evaluation is plain: no short-deck rule, no custom hand-type order.
// Results are in display order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "game/evaluator.h"

struct ClassifierBoard {
  int32_t codes[5];
  int32_t count;  // 3..5
};

extern const char* const madeHandNames[19];
extern const char* const drawNames[5];

// Per display position: codes of the entry's first and second card, and its text.
extern int16_t classifierFirstCodes[kComboCount];
extern int16_t classifierSecondCodes[kComboCount];
extern char classifierComboNames[kComboCount][5];

ClassifierBoard MakeClassifierBoard(CardMask cards);

// Made-hand codes 0..1800 (-1 blocked) and draw codes 0..4 (-1 blocked), display order.
void ClassifyMadeHands(int32_t* out, const ClassifierBoard& board);
void ClassifyDraws(int32_t* out, const ClassifierBoard& board);

void EvaluateCombos(ClassifierEntry* entries, int count, const int32_t* boardCodes, int boardCount);
int PairRankClass(int holeCode, const ClassifierBoard& board);
HandValue BoardValue(const ClassifierBoard& board);
int FirstHigherNibble(HandValue a, HandValue b);
int HighCardClass(HandValue a, HandValue b);

inline int CategoryOf(HandValue value) { return int(value >> 24) & 15; }
inline int RankOfCode(int code) { return 12 - code / 4; }
inline int SuitOfCode(int code) { return code % 4; }
inline int NibbleOf(int i, HandValue value) { return int(value >> (16 - 4 * i)) & 15; }
bool BoardHasCode(const ClassifierBoard& board, int code);
bool BoardIsPaired(const ClassifierBoard& board);
bool SameRankCodes(int a, int b);
int HigherRankOfCodes(int a, int b);
void SortBoardCodes(ClassifierBoard& board);

void PrintCategoryNames();
void PrintCategories(const ClassifierBoard& board);
// Debug print, directly to standard output: "name: value" for positive values.
void PrintCategoryValues(const int32_t* values);

void ShowCategoryNamesCommand(const std::vector<std::string>& tokens);
void ShowCategoriesCommand(const std::vector<std::string>& tokens);
