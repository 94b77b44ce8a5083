/*
 * Maps compression levels to their names and storage-mode pairs, picks an automatic level from the
 * free memory and the flop's suit count, and applies a chosen level to the tree. The automatic
 * choice compares the uncompressed size, scaled by each level's expected ratio, with a budget
 * taken from free memory.
 */
#include "solver/compression_levels.h"

#include "base/output.h"
#include "base/settings.h"
#include "solver/game_tree.h"
#include "solver/solve_driver.h"
#include "storage/node_storage_factory.h"

int32_t compressionSetting = -1;
int32_t actualCompression = 0;

const char* const compressionNames[7] = {"auto", "none", "low", "medium", "high", "max", "fast"};

// Row is the flop suit count minus one, column the level.
const double autoCompressionRatios[3][6] = {
    {1.0, 0.54, 0.41, 0.35, 0.25, 0.68},
    {1.0, 0.53, 0.39, 0.33, 0.25, 0.68},
    {1.0, 0.51, 0.36, 0.32, 0.24, 0.68},
};

const char* CompressionName(int32_t level) {
  if (level < -1 || level > 5) return "?";
  return compressionNames[level + 1];
}

void CompressionPair(int32_t level, int32_t pair[2]) {
  static const int32_t kPairs[6][2] = {{0, 0}, {0, 1}, {1, 1}, {1, 2}, {2, 2}, {0, 3}};
  // -1 (auto) also falls back to level 0's pair.
  if (level < 0 || level > 5) level = 0;
  pair[0] = kPairs[level][0];
  pair[1] = kPairs[level][1];
}

int FlopSuitCount(CardMask flop) {
  int suits = 0;
  for (int s = 0; s < 4; ++s)
    if (SuitRanks(flop, s) != 0) ++suits;
  if (suits < 1 || suits > 3) return 3;
  return suits;
}

int32_t ChooseAutoCompression(int64_t uncompressedBytes, int64_t freeBytes, int flopSuits) {
  if (flopSuits < 1 || flopSuits > 3) flopSuits = 3;
  const double* ratios = autoCompressionRatios[flopSuits - 1];
  // Example: 10 GB free gives a 9 GB budget; 12 GB uncompressed with three flop suits fits fast,
  // since 12 × 0.68 = 8.16 < 9.
  const int64_t avail = int64_t(double(freeBytes) * 0.9);
  const double budget = double(avail);
  const double size = double(uncompressedBytes);
  // Candidates are tried fast first, then low, medium and high; max (4) is used when none fits.
  static const int32_t kCandidates[4] = {5, 1, 2, 3};
  for (int32_t level : kCandidates)
    if (budget > size * ratios[level]) return level;
  return 4;
}

void RequireSolverIdle() {
  if (IsSolverRunning()) ThrowCommandError("Can't do that when solver is running");
}

void ApplyCompressionLevel(int32_t level) {
  RequireSolverIdle();
  // A level whose storages cannot be made leaves the old one.
  const int32_t previous = actualCompression;
  actualCompression = level;
  int32_t pair[2];
  CompressionPair(level, pair);
  try {
    ApplyCompression(pair);
  } catch (...) {
    actualCompression = previous;
    throw;
  }
}
