// Compression levels of the node storages: the level asked for
// (compressionSetting, -1 auto), the level applied to the present tree
// (actualCompression), the storage-mode pair of each level, the expected size
// ratios the automatic choice uses, and the application of a level to the tree.
//
// level  name    pair (regret mode, average mode)
//   0    none    (0, 0)
//   1    low     (0, 1)
//   2    medium  (1, 1)
//   3    high    (1, 2)
//   4    max     (2, 2)
//   5    fast    (0, 3)
#pragma once

#include <cstdint>

#include "game/cards.h"

extern int32_t compressionSetting;  // -1 auto, 0..5 a fixed level
extern int32_t actualCompression;   // the level applied to the present tree

// "auto", "none", "low", "medium", "high", "max", "fast": level L at index L + 1.
extern const char* const compressionNames[7];
// Expected storage size at each level as a fraction of the uncompressed
// size; row = number of flop suits - 1.
extern const double autoCompressionRatios[3][6];

// The name of a level, "?" outside -1..5.
const char* CompressionName(int32_t level);
// The storage-mode pair of a level; (0, 0) for any value outside 1..5.
void CompressionPair(int32_t level, int32_t pair[2]);
// Number of suits among the cards of a flop (1..3; 3 for an empty mask).
int FlopSuitCount(CardMask flop);

// The automatic choice, given the uncompressed storage size, the free memory
// (bytes) and the flop's suit count: fast when it fits, else low, medium,
// high, else max.
int32_t ChooseAutoCompression(int64_t uncompressedBytes, int64_t freeBytes, int flopSuits);

// Command error "Can't do that when solver is running" during a solve.
void RequireSolverIdle();
// Refuses during a solve; otherwise actualCompression = level and the level's
// pair goes to the tree (storages recreated, solve reset).
void ApplyCompressionLevel(int32_t level);
