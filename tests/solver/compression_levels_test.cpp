/*
 * Checks the compression-level helpers against fixed tables: the automatic level chosen from tree
 * size, free memory and flop suit count, the storage pair and name of each level, and the number
 * of suits on a flop.
 */
#include "solver/compression_levels.h"

#include <gtest/gtest.h>

namespace {

TEST(AutoCompression, ChoosesByFreeMemoryAndFlopSuits) {
  const int64_t GiB = int64_t(1) << 30;
  const int64_t size = 10 * GiB;
  struct Case {
    int suits;
    double availGiB;
    int level;
  } cases[] = {{3, 7.0, 5}, {3, 6.0, 1}, {3, 3.3, 3}, {3, 2.0, 4}, {3, 5.2, 1}, {1, 5.2, 2}, {2, 6.9, 5}};
  for (const Case& c : cases) {
    // avail is 90% of the free memory.
    const int64_t freeBytes = int64_t(c.availGiB * double(GiB) / 0.9);
    EXPECT_EQ(ChooseAutoCompression(size, freeBytes, c.suits), c.level) << c.suits << " " << c.availGiB;
  }
  // With no free memory at all, a three-suit flop of this size still gets level 4, the same level
  // as with 2.0 GiB available.
  EXPECT_EQ(ChooseAutoCompression(size, 0, 3), 4);
}

TEST(CompressionLevels, NamesPairsAndSuits) {
  int32_t pair[2];
  const int32_t expected[8][2] = {{0, 0}, {0, 1}, {1, 1}, {1, 2}, {2, 2}, {0, 3}, {0, 0}, {0, 0}};
  // Levels 6 and -1 both expect the pair {0, 0} here.
  const int32_t levels[8] = {0, 1, 2, 3, 4, 5, 6, -1};
  for (int i = 0; i < 8; ++i) {
    CompressionPair(levels[i], pair);
    EXPECT_EQ(pair[0], expected[i][0]) << levels[i];
    EXPECT_EQ(pair[1], expected[i][1]) << levels[i];
  }
  EXPECT_STREQ(CompressionName(-1), "auto");
  EXPECT_STREQ(CompressionName(5), "fast");
  EXPECT_EQ(FlopSuitCount(ParseCardText("2h7hJh")), 1);
  EXPECT_EQ(FlopSuitCount(ParseCardText("2h7hJc")), 2);
  EXPECT_EQ(FlopSuitCount(ParseCardText("2h7dJc")), 3);
}

}  // namespace
