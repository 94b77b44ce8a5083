#include "game/spot.h"

#include <cfloat>
#include <cmath>

#include "game/number_list.h"
#include "base/arguments.h"
#include "base/settings.h"

ComboVector setupRanges[2];
double rangeMin[2] = {0.0, 0.0};
double rangeMax[2] = {1.0, 1.0};
BoardMasks setupBoard;
std::atomic<double> potValues[3] = {0.0, 0.0, 100.0};
double accuracyValue = 0.0;
bool accuracyIsFraction = false;
bool isomorphismFlags[3] = {true, false, false};
std::vector<double> deckWeights;
std::atomic<bool> deckWeightsOn{false};

namespace {

// Weights below this are taken as rounding noise of a front end and stored as 0.
constexpr double kTinyWeight = 0.00001;

// Weights must be finite and not negative: a NaN or negative weight would
// turn every reach and value computed from it into NaN.
void CheckWeights(const std::vector<double>& weights) {
  for (double w : weights)
    if (!std::isfinite(w) || w < 0.0) ThrowCommandError("invalid weight");
}

}  // namespace

bool RangeWeightsWithinLimit(const ComboVector& range) {
  for (double w : range)
    if (!(w <= kMaxRangeWeight)) return false;
  return true;
}

bool IsChipCount(double value) { return value >= 0.0 && value <= kMaxChips && value == std::floor(value); }

int ParsePlayer(const std::string& text) {
  if (text == "OOP" || text == "hero") return 0;
  if (text == "IP" || text == "villain") return 1;
  ThrowCommandError("incorrect player name");
}

std::atomic<double> accuracyTarget{0.0};
std::atomic<double> accuracyFraction{0.0};

void SetAccuracy(double absolute, double fraction) {
  accuracyTarget.store(absolute, std::memory_order_relaxed);
  accuracyFraction.store(fraction, std::memory_order_relaxed);
}

void ApplyAccuracy() {
  double pot = potValues[2];
  double absolute, fraction;
  if (accuracyIsFraction) {
    absolute = accuracyValue * pot;
    fraction = accuracyValue;
  } else {
    absolute = accuracyValue;
    fraction = accuracyValue / pot;
  }
  SetAccuracy(absolute, fraction);
  if (verbosity >= 1) OutPrintf("[accuracy %.6g (%.6g fraction)]\n", absolute, fraction);
}

void SetRangeCommand(const Tokens& tokens) {
  if (tokens.size() != 2 + kComboCount) ThrowArgumentError(tokens);
  // Parse everything before storing anything.
  int player = ParsePlayer(tokens[1]);
  std::vector<double> given = ParseNumberList(tokens, 2, 2 + kComboCount);
  CheckWeights(given);
  // Display order -> ComboIndex order.
  ComboVector range;
  PermuteToDisplayOrder(range, comboDisplayPosition, given);

  // Zero noise weights and combos below the deck's lowest rank.
  int low = lowCard.load(std::memory_order_relaxed);
  double minimum = DBL_MAX, maximum = -DBL_MAX;
  int nonzero = 0, roundedToZero = 0;
  for (int c = 0; c < kComboCount; ++c) {
    double& w = range[c];
    if (w > 0.0 && w < kTinyWeight) {
      w = 0.0;
      ++roundedToZero;
    }
    if (low > 0 && (CardRank(comboCards[c].lo) < low || CardRank(comboCards[c].hi) < low)) w = 0.0;
    if (w < minimum) minimum = w;
    if (w > maximum) maximum = w;
    if (w > 0.0) ++nonzero;
  }

  // Store the range and its bounds.
  setupRanges[player] = std::move(range);
  rangeMin[player] = minimum;
  rangeMax[player] = maximum;
  if (verbosity >= 1)
    OutPrintf("[set_range %d min %.8g max %.8g nonzero %d rtz %d]\n", player, minimum, maximum, nonzero,
              roundedToZero);
  PrintOk(tokens);
}

void SetBoardCommand(const Tokens& tokens) {
  // Cut the cards into pieces: one token of 6, 8 or 10 characters
  // gives two-character pieces; 3 to 5 tokens are one piece each.
  std::vector<std::string> pieces;
  size_t arguments = tokens.size() - 1;
  if (arguments == 1) {
    const std::string& text = tokens[1];
    if (text.size() != 6 && text.size() != 8 && text.size() != 10) ThrowArgumentError(tokens);
    for (size_t i = 0; i < text.size(); i += 2) pieces.push_back(text.substr(i, 2));
  } else if (arguments >= 3 && arguments <= 5) {
    pieces.assign(tokens.begin() + 1, tokens.end());
  } else {
    ThrowArgumentError(tokens);
  }

  // Parse every piece.
  std::vector<CardMask> masks;
  for (const std::string& piece : pieces) masks.push_back(ParseCardText(piece));

  // Three distinct flop cards; the turn and river one card each.
  BoardMasks board;
  board.flop = masks[0] | masks[1] | masks[2];
  if (CardCount(board.flop) != 3) ThrowArgumentError(tokens);
  for (size_t i = 3; i < masks.size(); ++i)
    if (CardCount(masks[i]) != 1) ThrowArgumentError(tokens);
  if (masks.size() > 3) board.turn = masks[3];
  if (masks.size() > 4) board.river = masks[4];

  // No card twice across the streets.
  if (CardCount(board.flop | board.turn | board.river) != static_cast<int>(masks.size()))
    ThrowCommandError("duplicate cards");

  // The deck's lowest rank, checked before storing so that a board
  // the deck cannot hold is never kept.
  CheckCardsLowCard(board.flop | board.turn | board.river);

  setupBoard = board;
  PrintOk(tokens);
}

void SetPotCommand(const Tokens& tokens) {
  if (tokens.size() != 4) ThrowArgumentError(tokens);
  int values[3];
  for (int i = 0; i < 3; ++i) values[i] = ParseInt(tokens[1 + i]);
  // A negative pot would turn every stake, and the accuracy target, negative.
  for (int value : values)
    if (value < 0) ThrowArgumentError(tokens);
  for (int i = 0; i < 3; ++i) potValues[i] = values[i];
  ApplyAccuracy();
  PrintOk(tokens);
}

void SetDeckDistributionCommand(const Tokens& tokens) {
  if (tokens.size() != 1 + kCardCount) ThrowArgumentError(tokens);
  std::vector<double> weights = ParseNumberList(tokens, 1, 1 + kCardCount);
  CheckWeights(weights);
  double sum = 0.0;
  for (double w : weights) sum += w;
  if (!(sum > DBL_EPSILON)) ThrowArgumentError(tokens);
  deckWeights = std::move(weights);
  isomorphismFlags[0] = false;
  isomorphismFlags[1] = false;
  deckWeightsOn.store(true, std::memory_order_relaxed);
  if (verbosity >= 1) OutPrintf("[set_deck_distribution (implicit set_isomorphism 0 0)]\n");
  PrintOk(tokens);
}

void SetAccuracyCommand(const Tokens& tokens) {
  if (tokens.size() < 2) ThrowArgumentError(tokens);
  double value = ParseDouble(tokens[1]);
  if (!(value >= 0.0)) ThrowArgumentError(tokens);  // negative or NaN
  accuracyValue = value;
  accuracyIsFraction = tokens.size() > 2 && tokens[2] == "fraction";
  ApplyAccuracy();
  PrintOk(tokens);
}

void SetIsomorphismCommand(const Tokens& tokens) {
  if (tokens.size() != 3) ThrowArgumentError(tokens);
  isomorphismFlags[0] = tokens[1] != "0";
  isomorphismFlags[1] = tokens[2] != "0";
  PrintOk(tokens);
}
