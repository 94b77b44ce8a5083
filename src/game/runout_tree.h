// Runout tree: every turn card and, below it, every river card that can still
// be dealt for the board of a tree, each node carrying its hand list.
//
// Per-runout data of the whole program (chance nodes, queries, tree files,
// worker splits) is indexed by the positions of the nodes here, so the dealing
// order is part of the data layout:
//   root records (turn level): suit-major generation order, never sorted;
//   river children: stable sort by (suit is the dominant suit, group, rank, suit).
// With suit isomorphism on, the board is in canonical suits (present suits
// 0..k-1) and the cards of the first empty suit k stand for the same rank in
// all 4-k empty suits: one node of weight 4-k.
//
// Shapes: a flop tree's root has one RunoutRecord per turn node, each with one
// RiverRecord per river node; a turn tree has one record (weight 1) with its
// river nodes; a river tree has one record with one child.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "game/cards.h"

// Entry s = canonical suit of suit s (255 while unassigned).
using SuitMap = std::array<uint8_t, 4>;

struct NextCard {
  int32_t group;  // always 0
  uint32_t weight;
  int32_t card;
};

// A run of 1..16 equal hand values of a river list (16 bytes).
struct ShortRun {
  int32_t runIndex;
  int16_t start;
  int16_t length;
  uint8_t lanes[8];  // 0xFF for the valid lanes of the run's last group of up to 8 hands
};
// A run of more than 16 equal hand values (12 bytes).
struct LongRun {
  int32_t runIndex;
  int32_t start;
  int32_t length;
};
static_assert(sizeof(ShortRun) == 16 && sizeof(LongRun) == 12, "run item layout");

struct RiverRecord {
  CardMask board = 0;  // parent board plus card
  int32_t card = -1;
  int32_t weight = 1;  // cards the node stands for
  std::vector<CardMask> hands;        // showdown order
  std::vector<int16_t> packedHands;   // lower card | higher card << 8
  HandMap comboToHand;                // ComboIndex -> position in hands, -1 otherwise
  std::vector<int32_t> handValues;    // HandValue per hand, ascending
  std::vector<int16_t> tieRuns;       // lengths of the runs of equal handValues
  std::vector<std::vector<int16_t>> suitMaps;  // weight lists: hand -> parent position per isomorphic suit
  std::vector<ShortRun> shortRuns;
  std::vector<LongRun> longRuns;
  double dealScale = 1.0;  // deck distribution only
  bool dealWeighted = false;  // dealScale was set: the deck distribution was on at the build
};

struct RunoutRecord {
  CardMask board = 0;
  int32_t card = -1;  // for an isomorphic group: its member in the lowest suit
  int32_t weight = 1;
  std::vector<CardMask> hands;
  std::vector<int16_t> packedHands;
  HandMap comboToHand;
  std::vector<int32_t> handValues;
  std::vector<std::vector<int16_t>> suitMaps;
  std::vector<RiverRecord> children;  // dealing order
  std::vector<int32_t> childHandCounts;
  std::array<int16_t, 52> cardToChild;
  double dealScale = 1.0;
  bool dealWeighted = false;
};

struct RunoutTree {
  CardMask board = 0;  // the board at the root
  std::vector<CardMask> hands;  // ComboIndex order
  std::vector<int16_t> packedHands;
  HandMap comboToHand;
  std::vector<RunoutRecord> records;  // dealing order
  std::vector<int32_t> recordHandCounts;
  std::vector<std::vector<int32_t>> childHandCounts;
  std::array<int16_t, 52> cardToRecord;
};

// Deck weights in the tree's suits (entry map[c/13]*13 + c%13 = deckWeights[c]
// with isomorphism, a copy of deckWeights without); filled by the tree set-up
// before BuildRunoutTree and read only while deckWeightsOn is set.
extern double canonicalDeckWeights[52];

// Builds the dealt-card structure (hand lists stay empty until SetHoles).
// turnCard / riverCard are -1 when not set. Fails with a command error when the
// deck distribution gives the dealable cards of a level no positive total weight.
void BuildRunoutTree(RunoutTree& tree, CardMask board, int turnCard, int riverCard, bool isomorphism);
void ConstructRunoutRecord(RunoutRecord& record, CardMask parentBoard, int card, int weight, int riverCard,
                           bool isomorphism);
void DealNextCards(CardMask board, bool isomorphism, RunoutRecord& record);
// Dealing order of river candidates.
bool CompareNextCards(const NextCard& a, const NextCard& b, int dominantSuit);
// Suit holding the most board cards when that is at least 2 (ties: lower suit), else -1.
int DominantSuit(CardMask board);

// Canonical suit renaming of a board; rewrites the masks (turn and river only when non-empty).
void CanonicalSuitMap(SuitMap& map, CardMask& flop, CardMask& turn, CardMask& river);
// The mask with the 13-bit field of suit s moved to suit map[s].
CardMask ApplySuitMap(const SuitMap& map, CardMask mask);
