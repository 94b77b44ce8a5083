// Hand lists of the runout tree and the showdown order.
//
// Every per-hand array of the solver is indexed by these lists:
//   root:        live combos of the root board with weight > 0 in either range,
//                ascending ComboIndex (never sorted);
//   turn level:  the parent's hands not touching the record's board, ascending
//                HandValue, equal values in parent order;
//   river level: the same against the turn record, ties broken by
//                HandBoardKey, then parent order.
// suitMaps[0][h] = parent position of hand h; suitMaps[l][h] = parent position
// of hand h with suits s and s+l swapped (s = suit of the node's card).
#pragma once

#include <cstdint>
#include <vector>

#include "game/evaluator.h"
#include "game/runout_tree.h"

// Fills every list of the tree from the two ranges (1326 weights each,
// ComboIndex order). The turn records are built in parallel. Fails with a
// command error (after the "isomorph error: " lines) when a suit map finds no
// hand, so no -1 index is ever left in a tree.
void SetHoles(RunoutTree& tree, const double* range0, const double* range1);

// Lists of one record and its children against the root lists; false when a
// suit map found no hand.
bool BuildRunoutHands(RunoutRecord& record, const std::vector<CardMask>& rootHands, const HandMap& rootComboToHand);

// The list of one node: hands, values and suit maps against the parent's list.
// False when a suit map found no hand (the line is printed, the entry is -1).
bool OrderHandsAndIsomorphs(std::vector<CardMask>& hands, std::vector<int32_t>& values,
                            std::vector<std::vector<int16_t>>& suitMaps, CardMask board, int card, int weight,
                            const std::vector<CardMask>& parentHands, const HandMap& parentComboToHand);

// HandValue of each hand on the board by the mustUseHoleCards mode; -1 for an
// empty entry.
void RankHands(int32_t* values, const CardMask* hands, int count, CardMask board);

// River tie-break key; -1 for an empty hand.
int32_t HandBoardKey(CardMask board, CardMask hand);

// Fills runs of equal hand values of a river record (tieRuns, shortRuns, longRuns).
void CountRuns16(RiverRecord& record);

// Packed hands and ComboIndex -> position map of a list.
void BuildPackedHands(const std::vector<CardMask>& hands, std::vector<int16_t>& packed, HandMap& comboToHand);

// Total weight of compatible hand pairs (hands sharing no card) over a hand list.
double CompatiblePairWeight(const float* weights0, const float* weights1, const std::vector<CardMask>& hands);

// normalized = weights[row] / T, T the total weight of compatible pairs of both
// players' lists. Fails with a command error when T is not positive (ranges
// without a compatible pair of hands).
void NormalizeReach(const std::vector<float> weights[2], std::vector<float>& normalized, int row,
                    const std::vector<CardMask>& hands);
