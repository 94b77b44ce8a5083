// The spot as the user sets it up before build_tree: both ranges, the board,
// the pot, the deck distribution, the accuracy target and suit isomorphism,
// with the commands that set them and the player names.
//
// Each command only stores its values here; build_tree checks them against
// each other and copies ranges and board into the built tree's own copies.
// A command that fails stores nothing.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "game/cards.h"
#include "base/output.h"

// Flop (three cards), turn and river (one card each or empty).
struct BoardMasks {
  CardMask flop = 0;
  CardMask turn = 0;
  CardMask river = 0;
};

// Index 0 = OOP, 1 = IP; each empty until set_range, else 1326 weights in
// ComboIndex order.
extern ComboVector setupRanges[2];
// Smallest and largest weight stored by each player's last set_range.
extern double rangeMin[2];
extern double rangeMax[2];
extern BoardMasks setupBoard;

// Target exploitability of the solver's accuracy stop rule, absolute and as a
// fraction of the starting pot; the solver thread reads them while commands run.
extern std::atomic<double> accuracyTarget;
extern std::atomic<double> accuracyFraction;
void SetAccuracy(double absolute, double fraction);
// The three integers of set_pot as doubles; [2] is the starting pot. The
// solver thread's results report reads the pot while set_pot may run.
extern std::atomic<double> potValues[3];
extern double accuracyValue;
extern bool accuracyIsFraction;
// Suit isomorphism for trees starting on the flop, turn, river ([2] stays false).
extern bool isomorphismFlags[3];
// Relative deal weight of each card, Card order; empty until set_deck_distribution.
extern std::vector<double> deckWeights;
// Chance nodes weight dealt cards by deckWeights; read by the solver's threads.
extern std::atomic<bool> deckWeightsOn;

// Every amount of the spot (pot values, line amounts and keys, path keys) is
// a whole number of chips from 0 to the largest int32: paths and the
// effective stack show amounts as int32, and the solver's float stakes (half
// the pot plus a line's amount) stay far inside the float range.
constexpr double kMaxChips = 2147483647.0;
// A whole, finite number of chips from 0 to kMaxChips (false for NaN).
bool IsChipCount(double value);

// The largest range weight a tree is built from. set_range stores any finite
// weight that is not negative, so that percentages and other scales above 1
// can be given. The results do not depend on the scale of a range, but the
// solver's float arrays grow with it: reaches and counterfactual values (one
// reach times stakes and hand counts), the averaged strategy sums (a reach
// times iteration weights up to 9000^4 on a river tree) and the query masses
// (own reach times the opponent's summed reach) overflow to infinity or NaN,
// with no error, once weights pass about 1e16 (masses) to 1e22 (a river solve
// at its iteration cap). The limit stays ten orders of magnitude below the
// smallest of those and still covers percentages and per-mille weights.
constexpr double kMaxRangeWeight = 1e6;
// True when every weight of the range is at most kMaxRangeWeight (false for NaN).
bool RangeWeightsWithinLimit(const ComboVector& range);

// "OOP"/"hero" -> 0, "IP"/"villain" -> 1; else command error "incorrect player name".
int ParsePlayer(const std::string& text);

// Derives the absolute and fractional accuracy from accuracyValue and the
// starting pot and hands them to the solver.
void ApplyAccuracy();

void SetRangeCommand(const Tokens& tokens);
void SetBoardCommand(const Tokens& tokens);
void SetPotCommand(const Tokens& tokens);
void SetDeckDistributionCommand(const Tokens& tokens);
void SetAccuracyCommand(const Tokens& tokens);
void SetIsomorphismCommand(const Tokens& tokens);
