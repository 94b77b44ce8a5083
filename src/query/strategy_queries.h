// Strategy queries: the one reader of a decision node's strategy for given
// turn and river cards (GetNodeStrategy), the mapping of its canonical-suit
// values back to real suits, and show_strategy.
//
// A strategy vector holds 1326 doubles in ComboIndex order, real suits:
//   0    the acting player's tree range has weight exactly 0 for the combo
//        (this overrides everything, NaN included);
//   NaN  the combo shares a card with the board of the node's runout;
//   p    otherwise the probability with which the hand takes the action.
#pragma once

#include <cstdint>

#include "game/cards.h"
#include "base/output.h"

struct GameTree;

// Runout indexes of a (turn card, river card) choice: the turn record and the
// river child within it, after suit canonicalisation; -1 where no card is
// given or the card has no runout.
struct RunoutEntry {
  int32_t turn = -1;
  int32_t river = -1;
};
RunoutEntry RunoutEntryOfCards(const GameTree* tree, int turnCard, int riverCard);
// The runout's ComboIndex -> hand position map (the root's, the turn
// record's or the river record's).
const int16_t* RunoutHandMap(const GameTree* tree, const RunoutEntry& entry);

// Writes the strategy vector of action `action` of decision node `nodeIndex`
// into out, cards as a NodePath carries them. Takes treeMutex for the read,
// so beside a running solve it waits at most for the current pass. Without
// a tree out is left untouched. Fails with a command error when the node
// cannot be read (not a decision node, action or cards out of range, the
// storages missing or out of memory).
void GetNodeStrategy(int32_t nodeIndex, int32_t action, int32_t turnCard, int32_t riverCard, double out[1326]);
// The same for a caller that holds treeMutex already.
void GetNodeStrategyLocked(GameTree* tree, int32_t nodeIndex, int32_t action, int32_t turnCard,
                           int32_t riverCard, double out[1326]);

// Reader of a strategy held by a remote worker, installed by the remote side:
// returns true when it answered the request (out filled), false when the
// values are local. Null until workers exist.
extern bool (*remoteStrategyReader)(int32_t nodeIndex, int32_t action, int32_t turnCard, int32_t riverCard,
                                    double out[1326]);

// out[real combo] = in[the same combo in the canonical suits of the board
// flop, turn and river (turn and river masks may be 0)], widened to double.
void CanonicalToRealCombos(CardMask flop, CardMask turn, CardMask river, double out[1326], const float in[1326]);

void ShowStrategyCommand(const Tokens& tokens);
