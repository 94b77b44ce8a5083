// Showdown equities: how often each hand of one player wins against the
// other player's range when every remaining card is dealt and nobody bets.
//
// Raw equity E(h) = sum over opponent hands j disjoint from h of
// opp(j) x (P(h beats j) - P(j beats h)), divided by the sum of opp(j) over
// the same hands; the runouts still to come are equally likely (or weighted
// by the deck distribution). E lies in [-1, 1]; commands print (E + 1) / 2.
// Equity vector: E per combo (ComboIndex order), NaN for a combo that is not
// a live hand of the board's runout or whose own weight is exactly 0.
// Weight vector: m x own(h) x S(h) (node_reach.h), NaN where E is NaN.
#pragma once

#include <cstdint>
#include <vector>

#include "game/cards.h"
#include "base/output.h"

// The set-up spot's equities: a runout tree of its own, without isomorphism.
void ComputeEquity(CardMask flop, int turnCard, int riverCard, const double* own, const double* opponent,
                   std::vector<double>& equity, std::vector<double>& weights);
// The same on the built tree's runout tree and suits; `player` only picks
// the tree range whose zero-weight combos become NaN. Without a tree returns
// at once.
void ComputeNodeEquity(int32_t player, int turnCard, int riverCard, const double* own, const double* opponent,
                       double equity[1326], double weights[1326]);
// ComputeEquity, equities as (E + 1) / 2, both vectors in display order.
void ComputeDisplayEquities(const CardMask& flop, const CardMask& turn, const CardMask& river, const double* own,
                            const double* opponent, std::vector<double>& equity, std::vector<double>& weights);
// One line like PrintNumberList; a NaN prints "nan" when its combo touches
// the board, "inf" otherwise.
void PrintEquityList(const std::vector<double>& values, CardMask board, const char* format);
// Display positions 0..1325 stable-sorted by decreasing value, cut before
// the first NaN (NaN sorts last).
std::vector<int32_t> SortByDecreasingValue(const std::vector<double>& displayValues);

void CalcEqCommand(const Tokens& tokens);
void CalcEqPpCommand(const Tokens& tokens);
void CalcEqNodeCommand(const Tokens& tokens);
