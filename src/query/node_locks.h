// Locks and strategy edits of decision nodes.
//
// Every storage keeps one lock record per entry (a flop node has one entry,
// a turn node one per turn runout, a river node one per river runout):
// LOCKED freezes the entry's whole strategy (no regret update, no average
// accumulation, evaluation plays the strategy); COMBO_LOCKED with a byte
// mask (one byte per hand of the entry) freezes only the marked hands. A
// locked entry plays the regret-matching strategy of its primary storage's
// rows, which set_strategy writes as 1000 x the given probabilities.
//
// Cards map to entries through their canonical suits, so with suit
// isomorphism a lock or an edit for one card also holds for every card that
// maps to the same canonical card (the values are read back suit-permuted).
//
// Changes are made under treeMutex: a running solve sees them from its next
// pass on and never reads a mask while it is replaced.
#pragma once

#include <cstdint>

#include "base/output.h"

void LockNode(int32_t nodeIndex, int32_t turnCard, int32_t riverCard, bool lock);
// values: 1326 probabilities in ComboIndex order, real suits.
void SetNodeStrategy(int32_t nodeIndex, int32_t action, int32_t turnCard, int32_t riverCard, const double* values);
// values: 1326 numbers in ComboIndex order; a combo is locked where its
// value is not 0 (NaN counts as not 0).
void ComboLockNode(int32_t nodeIndex, int32_t turnCard, int32_t riverCard, const double* values);
// out: 1 for each combo-locked combo, 0 for other live combos, NaN for
// combos that are not live hands of the entry (ComboIndex order, real suits).
void LockedComboView(int32_t nodeIndex, int32_t turnCard, int32_t riverCard, double out[1326]);

void LockNodeCommand(const Tokens& tokens);
void UnlockNodeCommand(const Tokens& tokens);
void SetStrategyCommand(const Tokens& tokens);
void ComboLockNodeCommand(const Tokens& tokens);
void ShowLockedCombosCommand(const Tokens& tokens);
