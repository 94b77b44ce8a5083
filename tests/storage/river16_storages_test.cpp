/*
 * Tests three compact river storages: ShortRiverStorage keeps regret rows as saturating 16-bit
 * values with a float scale per entry. RiverStorage16 keeps 16-bit strategy sums with a shift
 * exponent per row and codes them when saving. AdaptiveRiverStorage widens a block from 16-bit to
 * 24-bit sums. Each test builds a layout, calls Allocate, writes through the storage's operations
 * and reads rows, strategies or saved bytes back. The expected values come either from worked
 * numbers or from a plain reference run beside the storage: the float regret rule, or PlainSums
 * built on the same kernels. SettingsGuard restores the global settings that tests change, because
 * the storages read those globals.
 */
#include <gtest/gtest.h>
#include <numa.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "codec/binary_stream.h"
#include "base/settings.h"
#include "storage/solver_globals.h"
#include "storage/adaptive_river_storage.h"
#include "storage/array_kernels.h"
#include "storage/block_codec.h"
#include "storage/node_storage_factory.h"
#include "storage/river_storage16.h"
#include "storage/short_river_storage.h"
#include "storage/turn_storage.h"

namespace {

// Two turn runouts: river entries of 5 and 8 hands, then one of 3 hands.
std::unique_ptr<RiverLayout> ExampleLayout(int32_t actions) { return BuildRiverLayout(actions, {{5, 8}, {3}}); }

// Sizes the array through ResizePresent and then sets every slot, so the result never depends on
// what ResizePresent leaves in the slots.
PooledArray Filled(int32_t n, float v) {
  PooledArray a;
  ResizePresent(a, n, false);
  for (int32_t i = 0; i < n; ++i) a[i] = v;
  return a;
}

std::vector<float> Values(const PooledArray& a) {
  // An absent row (null data) becomes an empty vector, so tests can compare missing outputs with
  // {} without dereferencing null.
  return a.data ? std::vector<float>(a.data, a.data + a.count) : std::vector<float>();
}

// Runs Save into an in-memory writer and returns the bytes, so two storages can be compared byte
// for byte.
std::vector<uint8_t> Saved(StorageInterface& s) {
  MemoryWriter w;
  s.Save(w);
  return w.TakeBuffer();
}

// Restores the settings the storages read.
struct SettingsGuard {
  // The default member initializers capture each setting when a guard is constructed, and the
  // destructor writes the captured values back.
  int numa = numaMode.load();
  bool adaptive = adaptivePrecision.load();
  double prec = precision.load();
  int32_t iteration = iterationCounter;
  ~SettingsGuard() {
    numaMode = numa;
    adaptivePrecision = adaptive;
    precision = prec;
    iterationCounter = iteration;
    // The allocator hook is put back to plain malloc rather than to a captured value. river16Mmap
    // is not covered here, so the test that replaces it restores it itself.
    river16Malloc = [](size_t n) { return std::malloc(n); };
  }
};

// Checks how strategies are derived from the 16-bit regret rows: the defaults before allocation
// and for all-zero rows, the normalised rows otherwise, the reach-weighted variant and its
// declining cases.
TEST(ShortRiverStorage, StrategiesAndFastPaths) {
  auto layout = ExampleLayout(2);
  ShortRiverStorage s(layout.get());
  float def[] = {0.9f, 0.1f};
  PooledArray out[2];
  // Block 0 entry 1 is the 8-hand entry of ExampleLayout, hence 8 default values even with no
  // memory behind the storage.
  s.GetStrategy(out, 0, 1, def);  // no memory yet: defaults
  EXPECT_EQ(Values(out[0]), std::vector<float>(8, 0.9f));
  ASSERT_TRUE(s.Allocate(0));
  s.GetStrategy(out, 0, 1, def);
  EXPECT_EQ(Values(out[0]), std::vector<float>(8, 0.9f));
  EXPECT_NEAR(out[1][0], 0.1f, 1e-7f);

  s.SetActionRow(1, 0, 0, Filled(3, 3.0f));
  s.SetActionRow(1, 0, 1, Filled(3, 1.0f));
  // Block 1 entry 0 (3 hands) holds rows 3 and 1, so action 0 gets 3 / (3 + 1) = 0.75.
  s.GetStrategy(out, 1, 0, def);
  EXPECT_EQ(Values(out[0]), std::vector<float>(3, 0.75f));
  PooledArray reach = Filled(3, 2.0f);
  // The weighted strategy is reach times the strategy: 2 x 0.75 = 1.5 and 2 x 0.25 = 0.5.
  ASSERT_TRUE(s.GetWeightedStrategy(out, reach, 1, 0, def));
  EXPECT_NEAR(out[0][2], 1.5f, 1e-6f);
  EXPECT_NEAR(out[1][2], 0.5f, 1e-6f);
  PooledArray noReach;
  noReach.count = 3;
  // A reach with a count but no data counts as zero reach. Both outputs then come back absent, yet
  // keep the hand count.
  ASSERT_TRUE(s.GetWeightedStrategy(out, noReach, 1, 0, def));
  EXPECT_EQ(out[0].data, nullptr);
  EXPECT_EQ(out[1].data, nullptr);
  EXPECT_EQ(out[0].count, 3);

  // Saturation instead of wrapping: 70000 is stored as 65535.
  s.SetActionRow(1, 0, 0, Filled(3, 70000.0f));
  // RowOf exposes the raw stored row, so the saturated 16-bit value can be checked directly.
  EXPECT_EQ(s.RowOf(1, 0, 0)[0], 65535);

  auto layout4 = ExampleLayout(4);
  ShortRiverStorage four(layout4.get());
  ASSERT_TRUE(four.Allocate(0));
  PooledArray out4[4];
  float def4[] = {0.7f, 0.1f, 0.1f, 0.1f};
  // With four actions the weighted path returns false and leaves its outputs empty. The plain
  // GetStrategy still answers, and gives the defaults because the rows are zero.
  EXPECT_FALSE(four.GetWeightedStrategy(out4, reach, 1, 0, def4));
  EXPECT_EQ(out4[0].count, 0);
  four.GetStrategy(out4, 1, 0, def4);
  EXPECT_EQ(Values(out4[3]), std::vector<float>(3, 0.1f));
}

// Runs the fused update beside the general sequence (GetStrategy, node value, UpdateRegrets) on a
// twin storage for 50 random steps. The node values must agree within 1e-3 and the stored rows
// within 2 units. After that the test goes through the cases in which the fused path declines.
TEST(ShortRiverStorage, FusedUpdateConditionsAndAgreement) {
  SettingsGuard guard;
  // With adaptive scaling off, neither storage rescales an entry during the run, so the two row
  // sets stay comparable unit for unit.
  adaptivePrecision = false;
  auto layout = ExampleLayout(2);
  ShortRiverStorage fused(layout.get()), general(layout.get());
  ASSERT_TRUE(fused.Allocate(0));
  ASSERT_TRUE(general.Allocate(0));
  float def[] = {0.9f, 0.1f};
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> value(-20.0f, 20.0f);
  for (int step = 0; step < 50; ++step) {
    PooledArray actions[2];
    for (auto& a : actions) {
      ResizePresent(a, 8, false);
      for (int32_t h = 0; h < 8; ++h) a[h] = value(rng);
    }
    PooledArray node;
    ASSERT_TRUE(fused.UpdateRegretsFused(0, 1, node, actions, nullptr, 3.0, def));
    PooledArray strategy[2];
    general.GetStrategy(strategy, 0, 1, def);
    PooledArray generalNode = Filled(8, 0.0f);
    // The node value that the general path needs is the strategy-weighted sum of the action
    // values, which is what the fused call computes on its own.
    for (int32_t h = 0; h < 8; ++h) generalNode[h] = strategy[0][h] * actions[0][h] + strategy[1][h] * actions[1][h];
    for (int32_t h = 0; h < 8; ++h) ASSERT_NEAR(node[h], generalNode[h], 1e-3f);
    general.UpdateRegrets(0, 1, generalNode, actions, nullptr, 3.0);
    for (int a = 0; a < 2; ++a)
      for (int32_t h = 0; h < 8; ++h)
        ASSERT_LE(std::abs(fused.RowOf(0, 1, a)[h] - general.RowOf(0, 1, a)[h]), 2) << step;
  }
  // The declining cases.
  PooledArray node;
  PooledArray partial[2];
  partial[0] = Filled(8, 1.0f);
  partial[1].count = 8;
  // One action present and the other absent only by count: the fused path declines and returns
  // false.
  EXPECT_FALSE(fused.UpdateRegretsFused(0, 1, node, partial, nullptr, 1.0, def));
  PooledArray none[2];
  none[0].count = 8;
  none[1].count = 8;
  std::vector<uint16_t> before(fused.RowOf(0, 1, 0), fused.RowOf(0, 1, 0) + 8);
  // All actions absent: the call succeeds, leaves the node absent with 8 hands, and leaves the
  // regret rows untouched.
  EXPECT_TRUE(fused.UpdateRegretsFused(0, 1, node, none, nullptr, 1.0, def));
  EXPECT_EQ(node.data, nullptr);
  EXPECT_EQ(node.count, 8);
  EXPECT_EQ(std::vector<uint16_t>(fused.RowOf(0, 1, 0), fused.RowOf(0, 1, 0) + 8), before);
  std::vector<uint8_t> mask(8, 0);
  // Once the entry carries a lock mask, even an all-zero one, the fused path declines the update.
  fused.GetLockRecord(0, 1)->SetMask(mask.data(), 8);
  PooledArray full[2] = {Filled(8, 1.0f), Filled(8, 2.0f)};
  EXPECT_FALSE(fused.UpdateRegretsFused(0, 1, node, full, nullptr, 1.0, def));
  auto layout4 = ExampleLayout(4);
  ShortRiverStorage four(layout4.get());
  ASSERT_TRUE(four.Allocate(0));
  PooledArray full4[4] = {Filled(3, 1.0f), Filled(3, 1.0f), Filled(3, 1.0f), Filled(3, 1.0f)};
  float def4[] = {0.7f, 0.1f, 0.1f, 0.1f};
  // The fused path also declines for a four-action layout.
  EXPECT_FALSE(four.UpdateRegretsFused(1, 0, node, full4, nullptr, 1.0, def4));
}

// Traces AdaptEntryScale case by case. In every case the entry's values and its scale move by the
// same factor: 100 at scale 1 grows eightfold to 800 at scale 8, 60001 at scale 4 halves to 30000
// at scale 2, and 1600 at 16, 10 at 64 and all-zero rows stay as they are.
TEST(ShortRiverStorage, AdaptiveScaleRule) {
  SettingsGuard guard;
  precision = 0.0;
  auto layout = ExampleLayout(2);
  ShortRiverStorage s(layout.get());
  ASSERT_TRUE(s.Allocate(0));
  struct Case {
    float start;       // entry's largest value
    float scale;       // entry scale before
    uint16_t after;    // largest value after the check
    float scaleAfter;
  } cases[] = {
      {100, 1.0f, 800, 8.0f},   {800, 8.0f, 1600, 16.0f}, {1600, 16.0f, 1600, 16.0f},
      {10, 64.0f, 10, 64.0f},   {60001, 4.0f, 30000, 2.0f}, {0, 1.0f, 0, 1.0f},
  };
  for (const Case& c : cases) {
    s.SetActionRow(1, 0, 0, Filled(3, c.start));
    // The second action row is nonzero, except in the all-zero case, so that only that case leaves
    // the entry entirely empty.
    s.SetActionRow(1, 0, 1, Filled(3, c.start > 0 ? 1.0f : 0.0f));
    // Index 2 is block 1 entry 0, the third entry in layout order (5, 8, then 3 hands).
    s.entryScales[2] = c.scale;
    s.AdaptEntryScale(1, 0);
    EXPECT_EQ(s.RowOf(1, 0, 0)[1], c.after) << c.start;
    EXPECT_EQ(s.entryScales[2], c.scaleAfter) << c.start;
  }
  // The check runs after updates at iterations 0, 10, 20 and never when off.
  PooledArray node = Filled(3, 0.0f);
  PooledArray actions[2] = {Filled(3, 0.0f), Filled(3, 0.0f)};
  // Iteration 7 leaves the scale at 1. Iteration 20 applies the first case above, so the scale
  // becomes 8.
  for (int32_t iteration : {7, 20}) {
    s.SetActionRow(1, 0, 0, Filled(3, 100.0f));
    s.entryScales[2] = 1.0f;
    iterationCounter = iteration;
    s.UpdateRegrets(1, 0, node, actions, nullptr, 1.0);
    EXPECT_EQ(s.entryScales[2], iteration == 20 ? 8.0f : 1.0f);
  }
  adaptivePrecision = false;
  s.entryScales[2] = 1.0f;
  s.UpdateRegrets(1, 0, node, actions, nullptr, 1.0);
  EXPECT_EQ(s.entryScales[2], 1.0f);
}

// Rescaling multiplies every value of the entry's rows: powers of two keep
// the low 16 bits of the shifted value, other factors the low 16 bits of
// trunc(v * f); entries of 8 and 5 hands (whole words of four values and a
// tail), values across the 16-bit range.
TEST(ShortRiverStorage, RescaleEntryScalesEveryValue) {
  auto layout = ExampleLayout(2);
  ShortRiverStorage s(layout.get());
  ASSERT_TRUE(s.Allocate(0));
  const uint16_t values[] = {0, 1, 0x7FFF, 0x8000, 0xFFFF, 0x1234, 0xC001, 300};
  for (int32_t e : {0, 1}) {
    const int32_t hc = e == 0 ? 5 : 8;
    for (float f : {2.0f, 4.0f, 8.0f, 0.5f, 3.0f}) {
      for (int32_t a = 0; a < 2; ++a) {
        uint16_t* row = s.RowOf(0, e, a);
        // The offset 3 x a gives the two action rows different sequences, so a value copied into
        // the wrong row would show up.
        for (int32_t h = 0; h < hc; ++h) row[h] = values[(h + 3 * a) % 8];
      }
      s.RescaleEntry(0, e, f);
      for (int32_t a = 0; a < 2; ++a) {
        const uint16_t* row = s.RowOf(0, e, a);
        for (int32_t h = 0; h < hc; ++h) {
          const uint32_t v = values[(h + 3 * a) % 8];
          const uint16_t expected = static_cast<uint16_t>(static_cast<uint32_t>(static_cast<int32_t>(static_cast<float>(v) * f)));
          EXPECT_EQ(row[h], expected) << "entry " << e << " f " << f << " action " << a << " hand " << h;
        }
      }
    }
  }
}

// Checks the choice between malloc and mapped blocks under each NUMA mode, and checks that an
// allocation failure on either route turns into a failed Allocate.
TEST(ShortRiverStorage, MemoryModes) {
  SettingsGuard guard;
  auto layout = ExampleLayout(2);
  numaMode = 0;
  {
    // The allocator returns null, so Allocate must report failure instead of using the block.
    river16Malloc = [](size_t) -> void* { return nullptr; };
    ShortRiverStorage s(layout.get());
    EXPECT_FALSE(s.blocks.mmapMode);
    EXPECT_FALSE(s.Allocate(0));
    river16Malloc = [](size_t n) { return std::malloc(n); };
  }
  numaMode = 2;  // "fake": mapped blocks even without NUMA support
  {
    ShortRiverStorage s(layout.get());
    ASSERT_TRUE(s.blocks.mmapMode);
    ASSERT_TRUE(s.Allocate(0));
    // The raw rows take 52 bytes in block 0 ((5 + 8) hands x 2 actions x 2 bytes) and 12 bytes in
    // block 1. The checked sizes of 64 and 16 show that the mapping is padded beyond that.
    EXPECT_EQ(s.blocks.mapSizes[0], 64u);
    EXPECT_EQ(s.blocks.mapSizes[1], 16u);
    s.SetActionRow(0, 1, 1, Filled(8, 5.0f));
    EXPECT_EQ(s.RowOf(0, 1, 1)[7], 5);
    // The neighbouring action row of the freshly mapped block stays zero, so the write landed only
    // in action 1.
    EXPECT_EQ(s.RowOf(0, 1, 0)[7], 0);
    auto failing = river16Mmap;
    river16Mmap = [](size_t) -> void* { return nullptr; };
    ShortRiverStorage failed(layout.get());
    EXPECT_FALSE(failed.Allocate(0));  // a failed mapping is a failed Allocate
    river16Mmap = failing;
  }
  numaMode = 1;
  {
    ShortRiverStorage s(layout.get());
    // Mode 1 maps only when libnuma is available and reports at least two nodes (numa_max_node()
    // >= 1).
    EXPECT_EQ(s.blocks.mmapMode, numa_available() != -1 && numa_max_node() >= 1);
  }
}

// With the workers' hook on, Allocate succeeds but keeps no blocks. Writes are then dropped, reads
// give zeros or the defaults, and the weighted path declines. Saved zero rows must still be
// consumed completely on Load so that the following data stays aligned.
TEST(ShortRiverStorage, BlocksNotKeptHere) {
  auto layout = ExampleLayout(2);
  auto savedHook = treeOnWorkersHook;
  treeOnWorkersHook = [] { return true; };  // a coordinator keeps no river blocks of a tree its workers hold
  ShortRiverStorage s(layout.get());
  RiverStorage16 sums(layout.get());
  EXPECT_TRUE(s.Allocate(0));
  EXPECT_TRUE(sums.Allocate(0));
  treeOnWorkersHook = savedHook;
  EXPECT_EQ(s.blocks.blockValues[0], nullptr);
  EXPECT_FALSE(sums.IsKept(0));
  PooledArray weights[2] = {Filled(5, 1.0f), Filled(5, 1.0f)};
  sums.AccumulateStrategy(0, 0, weights, 1.0f);
  sums.SetActionRow(0, 0, 0, Filled(5, 7.0f));
  EXPECT_FALSE(sums.HoldsMemory());
  EXPECT_EQ(sums.RowValues(0, 0, 0), std::vector<uint16_t>(5, 0));
  float def[] = {0.9f, 0.1f};
  PooledArray out[2];
  s.GetStrategy(out, 0, 0, def);
  EXPECT_EQ(Values(out[1]), std::vector<float>(5, 0.1f));
  PooledArray reach = Filled(5, 1.0f);
  EXPECT_FALSE(s.GetWeightedStrategy(out, reach, 0, 0, def));
  // Saved data of such blocks (zero rows) is read and discarded.
  std::vector<uint8_t> bytes = Saved(s);
  MemoryReader reader(bytes);
  // Version 11 selects the newest reading path, the one with coded rows and the entry scale.
  reader.version = 11;
  s.Load(reader);
  EXPECT_EQ(reader.Remaining(), 0u);
  bytes = Saved(sums);
  MemoryReader sumReader(bytes);
  sums.Load(sumReader);
  EXPECT_EQ(sumReader.Remaining(), 0u);
}

// Hand-made data of the older versions and the lock-record runs.
TEST(ShortRiverStorage, LoadsEveryVersionAndLockRuns) {
  auto layout = BuildRiverLayout(2, {{5}});
  for (int32_t version : {3, 4, 9, 11}) {
    MemoryWriter w;
    WriteValue(w, uint32_t(COMBO_LOCKED));
    // The lock part: the locked flag, then the int16 values 5, 2, 2, 3, which are expected to load
    // as the mask 0, 0, 1, 1, 1.
    for (int16_t v : {int16_t(5), int16_t(2), int16_t(2), int16_t(3)}) WriteValue(w, v);
    const uint16_t rows[2][5] = {{1, 2, 3, 4, 5}, {300, 0, 7, 0, 9}};
    for (const auto& row : rows) {
      if (version < 4) {
        w.Write(row, sizeof(row));
      } else {
        WriteCodedU16Row(w, row, 5);
      }
    }
    if (version >= 9) WriteValue(w, 4.0f);
    std::vector<uint8_t> bytes = w.TakeBuffer();
    ShortRiverStorage s(layout.get());
    ASSERT_TRUE(s.Allocate(0));
    MemoryReader reader(bytes);
    reader.version = version;
    s.Load(reader);
    EXPECT_EQ(reader.Remaining(), 0u) << version;
    EXPECT_EQ(std::vector<uint8_t>(s.lockRecords[0].mask, s.lockRecords[0].mask + 5),
              (std::vector<uint8_t>{0, 0, 1, 1, 1}));
    EXPECT_EQ(std::vector<uint16_t>(s.RowOf(0, 0, 1), s.RowOf(0, 0, 1) + 5),
              (std::vector<uint16_t>{300, 0, 7, 0, 9}));
    EXPECT_EQ(s.entryScales[0], version >= 9 ? 4.0f : 1.0f);
  }
  // Bad data is refused with an error, never read out of bounds.
  struct Bad {
    const char* what;
    std::vector<uint8_t> bytes;
  } bad[] = {
      {"row length above the row's worst case", {0, 0, 0, 0, 0x40, 0x00}},
      {"negative row length", {0, 0, 0, 0, 0xff, 0xff}},
      {"row shorter than its length says", {0, 0, 0, 0, 3, 0, 1, 1, 2, 3}},
  };
  // Each malformed stream must raise std::runtime_error rather than read past the buffer.
  for (const Bad& b : bad) {
    ShortRiverStorage s(layout.get());
    ASSERT_TRUE(s.Allocate(0));
    MemoryReader reader(b.bytes);
    reader.version = 11;
    EXPECT_THROW(s.Load(reader), std::runtime_error) << b.what;
  }
}

// Runs 20000 noisy iterations through the 16-bit storage with adaptive scaling, beside the float
// regret rule fed the same action values. The final strategies must stay within 0.1 of the float
// ones, and the scale must not pass 256.
TEST(ShortRiverStorage, LongRunStaysNearTheFloatRegrets) {
  SettingsGuard guard;
  adaptivePrecision = true;
  precision = 0.0;
  auto layout = BuildRiverLayout(2, {{40}});
  ShortRiverStorage s(layout.get());
  ASSERT_TRUE(s.Allocate(0));
  std::vector<float> floatRegrets[2] = {std::vector<float>(40, 0.0f), std::vector<float>(40, 0.0f)};
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.0f, 5.0f);
  const float def[] = {0.9f, 0.1f};
  for (int32_t iteration = 0; iteration < 20000; ++iteration) {
    iterationCounter = iteration;
    PooledArray actions[2] = {Filled(40, 0.0f), Filled(40, 0.0f)};
    for (int32_t h = 0; h < 40; ++h) {
      // Action 0 is better for the first half of the hands, by a varying margin.
      float edge = (h < 20 ? 1.0f : -1.0f) * (0.2f + 0.05f * h);
      actions[0][h] = edge + noise(rng);
      actions[1][h] = noise(rng);
    }
    PooledArray strategy[2];
    s.GetStrategy(strategy, 0, 0, def);
    PooledArray node = Filled(40, 0.0f);
    for (int32_t h = 0; h < 40; ++h) node[h] = strategy[0][h] * actions[0][h] + strategy[1][h] * actions[1][h];
    s.UpdateRegrets(0, 0, node, actions, nullptr, 100.0);
    // The float rule on the same differences.
    for (int32_t h = 0; h < 40; ++h) {
      float sum = floatRegrets[0][h] + floatRegrets[1][h];
      // Sums below the smallest normal float are treated as zero, and the default strategy is used
      // instead.
      float p = sum >= 1.17549435e-38f ? floatRegrets[0][h] / sum : def[0];
      float v = p * actions[0][h] + (1 - p) * actions[1][h];
      // Each action's regret is updated with its difference from the node value v, the same
      // difference that the storage sees.
      for (int a = 0; a < 2; ++a) floatRegrets[a][h] = UpdatedRegret(floatRegrets[a][h], actions[a][h] - v);
    }
  }
  PooledArray strategy[2];
  s.GetStrategy(strategy, 0, 0, def);
  for (int32_t h = 0; h < 40; ++h) {
    float sum = floatRegrets[0][h] + floatRegrets[1][h];
    float p = sum > 0 ? floatRegrets[0][h] / sum : def[0];
    EXPECT_NEAR(strategy[0][h], p, 0.1f) << "hand " << h;
  }
  EXPECT_LE(s.entryScales[0], 256.0f);
}

// Checks the x16 accumulation factor, that weights of zero or below are ignored, and that shifting
// replaces overflow: 65000 + 62.5 x 16 = 66000 no longer fits 16 bits, so the row stores 33000
// with shift 1.
TEST(RiverStorage16, AccumulationShiftsAndStrategies) {
  auto layout = ExampleLayout(2);
  RiverStorage16 s(layout.get());
  ASSERT_TRUE(s.Allocate(0));
  PooledArray arrays[2] = {Filled(3, 1.0f), Filled(3, 0.0f)};
  s.AccumulateStrategy(1, 0, arrays, 1.0f);
  EXPECT_EQ(s.RowValues(1, 0, 0)[0], 16);
  s.AccumulateStrategy(1, 0, arrays, 0.0f);
  s.AccumulateStrategy(1, 0, arrays, -2.0f);
  EXPECT_EQ(s.RowValues(1, 0, 0)[0], 16);

  s.SetActionRow(1, 0, 0, Filled(3, 65000.0f));
  s.SetActionRow(1, 0, 1, Filled(3, 33000.0f));
  s.AccumulateStrategy(1, 0, arrays, 62.5f);  // 1000 after the factor
  EXPECT_EQ(s.RowValues(1, 0, 0)[0], 33000);
  EXPECT_EQ(s.ShiftOf(1, 0, 0), 1);
  float def[] = {0.9f, 0.1f};
  PooledArray out[2];
  s.GetStrategy(out, 1, 0, def);
  // Action 0 counts as 33000 << 1 = 66000 and action 1 as 33000, so the share is 66000 / 99000.
  EXPECT_NEAR(out[0][0], 66000.0f / 99000.0f, 1e-6f);

  s.SetActionRow(1, 0, 0, Filled(3, 100.0f));
  // SetActionRow resets the row's exponent to zero.
  EXPECT_EQ(s.ShiftOf(1, 0, 0), 0);
  // ShiftOf returns a reference. With shift 1, 100 stands for 200, equal to the other row, hence
  // 0.5 each.
  s.ShiftOf(1, 0, 0) = 1;
  s.SetActionRow(1, 0, 1, Filled(3, 200.0f));
  s.GetStrategy(out, 1, 0, def);
  EXPECT_EQ(Values(out[0]), std::vector<float>(3, 0.5f));
}

// The sums of a RiverStorage16 written through its operations, against the
// same operations on plain rows: a row starts at zero and the plain rows
// take the storage's own kernels, so every stored value, exponent, strategy
// and saved byte must agree, whatever the order of the writes, the hand
// counts (empty, one, below and across the 32-value groups, the largest
// river list) or the growth and shrinking of the coded rows.
struct PlainSums {
  const RiverLayout* layout;
  std::vector<std::vector<uint16_t>> rows;  // entry x actionCount + action
  std::vector<uint8_t> shifts;

  explicit PlainSums(const RiverLayout* l)
      : layout(l), shifts(static_cast<size_t>(l->totalEntries) * l->actionCount, 0) {
    for (int32_t entry = 0; entry < l->totalEntries; ++entry)
      for (int32_t a = 0; a < l->actionCount; ++a) rows.emplace_back(l->entries[entry].handCount, 0);
  }
  size_t Index(int32_t entry, int32_t a) const { return static_cast<size_t>(entry) * layout->actionCount + a; }
  void Accumulate(int32_t entry, const PooledArray* arrays, float weight) {
    const int32_t hc = layout->entries[entry].handCount;
    for (int32_t a = 0; a < layout->actionCount; ++a) {
      // Absent or empty action arrays leave their rows untouched, just as in the storage.
      if (!arrays[a].data || arrays[a].count <= 0) continue;
      PooledArray view;
      view.data = arrays[a].data;
      // The solver may hand over arrays longer than the entry, so only the first handCount values
      // are added.
      view.count = std::min(arrays[a].count, hc);
      AccumulateScaledU16(rows[Index(entry, a)].data(), view, &shifts[Index(entry, a)], 65535, weight * 16.0f);
      // The view's pointer is cleared before the view leaves scope, so the view no longer refers
      // to the caller's buffer when its destructor runs.
      view.data = nullptr;
    }
  }
  // Produces the byte stream the storage must save: an unlocked lock part per entry and the format
  // byte 1. Then, for each block, the scale 16.0, the whole shift array of all entries, and that
  // block's coded rows in entry and action order.
  std::vector<uint8_t> Saved() const {
    MemoryWriter w;
    for (int32_t entry = 0; entry < layout->totalEntries; ++entry) WriteLockPart(w, LockRecord());
    WriteValue(w, static_cast<uint8_t>(1));
    for (int32_t t = 0; t < layout->blockCount; ++t) {
      WriteValue(w, 16.0f);
      w.Write(shifts.data(), shifts.size());
      for (int32_t e = 0; e < layout->blocks[t].entryCount; ++e)
        for (int32_t a = 0; a < layout->actionCount; ++a)
          WriteCodedU16Row(w, rows[Index(layout->blocks[t].firstEntry + e, a)].data(),
                           layout->entries[layout->blocks[t].firstEntry + e].handCount);
    }
    return w.TakeBuffer();
  }
};

TEST(RiverStorage16, CodedRowsHoldWhatPlainRowsHold) {
  for (int32_t actions : {2, 3, 4}) {
    SCOPED_TRACE(actions);
    // Hand counts cover one, below and across groups of 32, zero, and 1081, the largest river
    // list, so the coder meets every row shape.
    auto layout = BuildRiverLayout(actions, {{1, 7, 32, 33, 200}, {1081}, {0, 64}});
    RiverStorage16 s(layout.get());
    ASSERT_TRUE(s.Allocate(0));
    PlainSums plain(layout.get());
    std::mt19937 random(7 + actions);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    auto checkAll = [&](int step) {
      for (int32_t t = 0; t < layout->blockCount; ++t)
        for (int32_t e = 0; e < layout->blocks[t].entryCount; ++e) {
          const int32_t entry = layout->blocks[t].firstEntry + e;
          for (int32_t a = 0; a < actions; ++a) {
            ASSERT_EQ(s.RowValues(t, e, a), plain.rows[plain.Index(entry, a)]) << step << " " << entry << " " << a;
            ASSERT_EQ(s.ShiftOf(t, e, a), plain.shifts[plain.Index(entry, a)]) << step;
          }
        }
    };
    for (int step = 0; step < 600; ++step) {
      const int32_t t = static_cast<int32_t>(random() % layout->blockCount);
      const int32_t e = static_cast<int32_t>(random() % layout->blocks[t].entryCount);
      const int32_t entry = layout->blocks[t].firstEntry + e;
      const int32_t hc = layout->entries[entry].handCount;
      // Rows of every shape the solver hands over: absent, all zero,
      // sparse, dense, longer than the entry.
      std::vector<PooledArray> arrays(static_cast<size_t>(actions));
      for (int32_t a = 0; a < actions; ++a) {
        // Kinds: 0 absent, 1 all zero, 2 sparse (about one value in four), 3 dense, 4 dense and
        // three values longer than the entry.
        const int kind = static_cast<int>(random() % 5);
        if (kind == 0) continue;
        const int32_t n = kind == 4 ? hc + 3 : hc;
        arrays[a] = Filled(n, 0.0f);
        for (int32_t h = 0; h < n; ++h) {
          if (kind == 1) break;
          if (kind == 2 && random() % 4 != 0) continue;
          arrays[a][h] = unit(random);
        }
      }
      // Every 50th step overwrites one row. The reference mirrors this with SaturatingRowTo16 at
      // scale 1 and a zero shift, so coded rows also shrink, not only grow.
      if (step % 50 == 49) {
        // A row edit resets the row's exponent; shrinks the coded size too.
        const int32_t a = static_cast<int32_t>(random() % actions);
        PooledArray values = Filled(hc, 0.0f);
        for (int32_t h = 0; h < hc; ++h) values[h] = h % 3 == 0 ? 0.0f : 1000.0f * unit(random);
        s.SetActionRow(t, e, a, values);
        SaturatingRowTo16(plain.rows[plain.Index(entry, a)].data(), values.data, hc, 1.0f);
        plain.shifts[plain.Index(entry, a)] = 0;
      } else {
        // Every third step uses the largest weight, 262143, to push rows into nonzero shifts.
        const float weight = step % 3 == 0 ? 262143.0f : 0.01f + 100.0f * unit(random);
        s.AccumulateStrategy(t, e, arrays.data(), weight);
        plain.Accumulate(entry, arrays.data(), weight);
      }
      if (step % 100 == 99) checkAll(step);
    }
    checkAll(600);
    // Confirms that the run really exercised shifting; otherwise the comparisons would cover only
    // unshifted rows.
    EXPECT_GT(*std::max_element(plain.shifts.begin(), plain.shifts.end()), 0);
    EXPECT_EQ(Saved(s), plain.Saved());
    // Strategies from the coded rows are those of the plain rows.
    RiverStorage16 loaded(layout.get());
    ASSERT_TRUE(loaded.Allocate(0));
    // Loads the reference bytes into a fresh storage. Its strategies must equal those of the
    // storage that was written step by step.
    std::vector<uint8_t> bytes = plain.Saved();
    MemoryReader reader(bytes);
    loaded.Load(reader);
    std::vector<float> def(static_cast<size_t>(actions), 1.0f / static_cast<float>(actions));
    for (int32_t t = 0; t < layout->blockCount; ++t)
      for (int32_t e = 0; e < layout->blocks[t].entryCount; ++e) {
        std::vector<PooledArray> a(static_cast<size_t>(actions)), b(static_cast<size_t>(actions));
        s.GetStrategy(a.data(), t, e, def.data());
        loaded.GetStrategy(b.data(), t, e, def.data());
        for (int32_t k = 0; k < actions; ++k) EXPECT_EQ(Values(a[k]), Values(b[k]));
      }
  }
}

// The solver accumulates into the entries of different blocks from several
// threads at once; each thread decodes and codes its own entries, so the
// rows come out as from one thread.
TEST(RiverStorage16, ThreadsOnDifferentEntriesGiveTheRowsOfOneThread) {
  // Eight blocks of 12 entries, with hand counts 40 + 37 k for k from 0 to 8 (40 to 336), so the
  // entries differ in size within each thread.
  std::vector<std::vector<int32_t>> hands(8);
  for (int32_t t = 0; t < 8; ++t)
    for (int32_t e = 0; e < 12; ++e) hands[t].push_back(40 + 37 * ((t + e) % 9));
  auto layout = BuildRiverLayout(3, hands);
  auto fill = [&](RiverStorage16& s, int32_t t) {
    for (int round = 0; round < 100; ++round)
      for (int32_t e = 0; e < 12; ++e) {
        const int32_t hc = layout->entries[layout->blocks[t].firstEntry + e].handCount;
        PooledArray arrays[3] = {Filled(hc, 0.0f), Filled(hc, 0.0f), Filled(hc, 0.0f)};
        // Each hand receives a nonzero value in exactly one action per round, and that action
        // rotates with the round and the entry.
        for (int32_t h = 0; h < hc; ++h) arrays[(h + round + e) % 3][h] = static_cast<float>((h * 7 + t) % 11) / 10.0f;
        s.AccumulateStrategy(t, e, arrays, 100.0f * static_cast<float>(round + 1));
      }
  };
  RiverStorage16 alone(layout.get()), together(layout.get());
  ASSERT_TRUE(alone.Allocate(0));
  ASSERT_TRUE(together.Allocate(0));
  for (int32_t t = 0; t < 8; ++t) fill(alone, t);
  // The counter works as a start barrier: each thread decrements it and spins until all eight have
  // arrived.
  std::atomic<int32_t> waiting{8};
  std::vector<std::thread> threads;
  for (int32_t t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // All threads start together, so that their accesses overlap.
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      fill(together, t);
    });
  for (std::thread& thread : threads) thread.join();
  // The single-threaded fill and the parallel fill must save identical bytes.
  EXPECT_EQ(Saved(together), Saved(alone));
}

// A tree frees its river layouts and storages in one go; a storage holding
// coded sums must give back its buffers without reading the layout (the
// sanitizer presets see a read of the freed layout).
TEST(RiverStorage16, CodedSumsReleaseWithoutTheirLayout) {
  auto layout = BuildRiverLayout(2, {{5, 8}});
  auto storage = std::make_unique<RiverStorage16>(layout.get());
  ASSERT_TRUE(storage->Allocate(0));
  PooledArray arrays[2] = {Filled(5, 0.25f), Filled(5, 0.75f)};
  storage->AccumulateStrategy(0, 0, arrays, 1.0f);
  // The layout is freed first, so the storage's destructor must release its coded buffers without
  // reading the layout.
  layout.reset();
  storage.reset();
}

TEST(RiverStorage16, LongRunNeverWrapsAndKeepsTheRatio) {
  auto layout = BuildRiverLayout(3, {{30}});
  RiverStorage16 s(layout.get());
  ASSERT_TRUE(s.Allocate(0));
  // The values 0.7, 0.2 and 0.1 make the expected strategy equal to those same fractions.
  PooledArray arrays[3] = {Filled(30, 0.7f), Filled(30, 0.2f), Filled(30, 0.1f)};
  // The solver's largest averaging weight; x 16 over thousands of steps
  // carries the sums far past 2^31.
  for (int i = 0; i < 20000; ++i) s.AccumulateStrategy(0, 0, arrays, 262143.0f);
  EXPECT_GE(s.ShiftOf(0, 0, 0), 17);
  float def[] = {0.9f, 0.05f, 0.05f};
  PooledArray out[3];
  s.GetStrategy(out, 0, 0, def);
  // Once a row's exponent is high, each addition is rounded half up in
  // units of 2^shift, which costs the small rows a few per cent.
  for (int32_t h = 0; h < 30; ++h) {
    EXPECT_NEAR(out[0][h], 0.7f, 0.03f);
    EXPECT_NEAR(out[1][h], 0.2f, 0.03f);
    EXPECT_NEAR(out[2][h], 0.1f, 0.03f);
  }
}

// Checks the defaults before allocation and without sums, the growth of the rows with value times
// weight, the widening to 24 bits, SetActionRow at the block's width, and halving near 2^24.
TEST(AdaptiveRiverStorage, WideningAndStrategies) {
  auto layout = ExampleLayout(3);
  AdaptiveRiverStorage s(layout.get());
  float def[] = {0.9f, 0.05f, 0.05f};
  PooledArray out[3];
  // With defaults given, a storage that has sums but no memory returns the defaults themselves.
  // After Allocate, with no sums yet, it returns an even split, or zeros when no defaults are
  // passed.
  s.GetStrategy(out, 1, 0, def);  // no memory: the defaults themselves
  EXPECT_EQ(Values(out[1]), std::vector<float>(3, 0.05f));
  ASSERT_TRUE(s.Allocate(0));
  s.GetStrategy(out, 1, 0, def);  // no sums: 1/3 with defaults, 0 without
  EXPECT_EQ(Values(out[1]), std::vector<float>(3, 1.0f / 3.0f));
  s.GetStrategy(out, 1, 0, nullptr);
  EXPECT_EQ(Values(out[1]), std::vector<float>(3, 0.0f));

  PooledArray arrays[3] = {Filled(3, 0.5f), Filled(3, 0.25f), Filled(3, 0.25f)};
  s.AccumulateStrategy(1, 0, arrays, 40000.0f);
  EXPECT_FALSE(s.wideBlocks[1]);
  EXPECT_EQ(s.weightSums[2], 40000.0f);
  // ReadRow takes the layout-wide entry index (2 here), whereas AccumulateStrategy takes the
  // in-block index 0.
  int32_t row[8];  // the largest entry of the example layout holds 8 hands
  s.ReadRow(1, 2, 0, row);
  // Each value is the array value times the weight: 0.5 x 40000 = 20000.
  EXPECT_EQ(row[0], 20000);
  s.AccumulateStrategy(1, 0, arrays, 30000.0f);
  EXPECT_TRUE(s.wideBlocks[1]);
  s.ReadRow(1, 2, 0, row);
  // After the second call the rows hold 20000 + 15000 = 35000 and 10000 + 7500 = 17500, and the
  // block has become wide.
  EXPECT_EQ(row[0], 35000);
  s.ReadRow(1, 2, 1, row);
  EXPECT_EQ(row[0], 17500);
  s.AccumulateStrategy(1, 0, arrays, 1000.0f);
  EXPECT_EQ(s.weightSums[2], 70000.0f);
  s.AccumulateStrategy(1, 0, arrays, 0.0f);
  s.ReadRow(1, 2, 0, row);
  // The weight-1000 call added 500, and the weight-0 call nothing, giving 35500 = 0.5 x 71000.
  EXPECT_EQ(row[0], 35500);
  s.GetStrategy(out, 1, 0, def);
  EXPECT_NEAR(out[0][0], 0.5f, 1e-6f);

  // SetActionRow: 0.25 stores 2500, at the block's own width.
  s.SetActionRow(1, 0, 2, Filled(3, 0.25f));
  s.ReadRow(1, 2, 2, row);
  EXPECT_EQ(row[2], 2500);
  s.ReadRow(1, 2, 1, row);
  // 0.25 x (40000 + 30000 + 1000) = 17750: the action 1 row kept its sum while the action 2 row
  // beside it was overwritten.
  EXPECT_EQ(row[2], 17750);  // the neighbouring row is intact
  s.SetActionRow(0, 1, 0, Filled(8, 0.25f));
  s.ReadRow(0, 1, 0, row);
  EXPECT_EQ(row[0], 2500);

  // Long run: the 24-bit sums approach 2^24 and are halved, never wrapped.
  for (int i = 0; i < 3000; ++i) s.AccumulateStrategy(1, 0, arrays, 262143.0f);
  s.ReadRow(1, 2, 0, row);
  EXPECT_LE(row[0], 16777215);
  s.GetStrategy(out, 1, 0, def);
  EXPECT_NEAR(out[0][0], 0.5f, 1e-3f);
  EXPECT_NEAR(out[1][0], 0.25f, 1e-3f);
}

// For both sum storages, checks that a saved stream reloads to the same bytes with nothing left
// over, and that a format byte of 2 is refused with the exact error text.
TEST(SumStorages, SaveLoadRoundTripsAndFormatCheck) {
  auto layout = ExampleLayout(2);
  PooledArray arrays[2] = {Filled(8, 0.6f), Filled(8, 0.4f)};
  std::vector<std::unique_ptr<StorageInterface>> storages;
  storages.push_back(std::make_unique<RiverStorage16>(layout.get()));
  storages.push_back(std::make_unique<AdaptiveRiverStorage>(layout.get()));
  for (auto& s : storages) {
    SCOPED_TRACE(s->KindName());
    ASSERT_TRUE(s->Allocate(0));
    // Fifty calls at weight 3000 drive block 0 entry 1 into its wide or shifted form, so that form
    // is covered by the round trip too.
    for (int i = 0; i < 50; ++i) s->AccumulateStrategy(0, 1, arrays, 3000.0f);  // wide / shifted
    s->AccumulateStrategy(1, 0, arrays, 2.0f);
    std::vector<uint8_t> mask = {0, 1, 1, 0, 1};
    s->GetLockRecord(0, 0)->SetMask(mask.data(), 5);
    std::vector<uint8_t> bytes = Saved(*s);
    std::unique_ptr<StorageInterface> copy = std::string(s->KindName()) == "RiverStorage16"
                                                 ? std::unique_ptr<StorageInterface>(new RiverStorage16(layout.get()))
                                                 : std::unique_ptr<StorageInterface>(new AdaptiveRiverStorage(layout.get()));
    ASSERT_TRUE(copy->Allocate(0));
    MemoryReader reader(bytes);
    copy->Load(reader);
    EXPECT_EQ(reader.Remaining(), 0u);
    EXPECT_EQ(Saved(*copy), bytes);
    // A data-format byte of 2 is refused.
    size_t formatAt = (4 + 2 + 2 + 2 * 4) + 4 + 4;  // lock parts: masked entry (4 runs), two plain ones
    bytes[formatAt] = 2;
    std::unique_ptr<StorageInterface> third = std::string(s->KindName()) == "RiverStorage16"
                                                  ? std::unique_ptr<StorageInterface>(new RiverStorage16(layout.get()))
                                                  : std::unique_ptr<StorageInterface>(new AdaptiveRiverStorage(layout.get()));
    ASSERT_TRUE(third->Allocate(0));
    MemoryReader badReader(bytes);
    try {
      third->Load(badReader);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "ERROR: incompatible data");
    }
  }
}

TEST(SumStorages, U24CodecRoundTrip) {
  std::vector<int32_t> row(77);
  // Pseudo-random values below 2^24, shifted right by varying amounts, with every ninth value
  // zero, so the codec sees zeros, small values and full 24-bit values.
  for (size_t i = 0; i < row.size(); ++i) row[i] = i % 9 == 0 ? 0 : static_cast<int32_t>((i * 2654435761u) % 16777216u) >> (i % 24);
  std::vector<uint8_t> bytes(400);
  uint8_t* end = EncodeU24Blocks(bytes.data(), row.data(), 77);
  // The coded size must stay within 3 bytes per value plus 4 bytes.
  EXPECT_LE(end - bytes.data(), 3 * 77 + 2 + 2);
  std::vector<int32_t> back(77);
  DecodeU24Blocks(back.data(), 77, bytes.data());
  EXPECT_EQ(back, row);
}

}  // namespace

namespace {

// Every (block, entry, action) row gets its own value; reading all rows back
// shows that each write landed in its own row and nowhere else.
TEST(River16Storages, SetActionRowWritesWhereTheLayoutSays) {
  // Each row and hand gets a distinct value, 100 x entry + 10 x action + hand + 1: for example
  // entry 1, action 2, hand 7 gives 128. The largest, 526, fits every storage's range.
  auto layout = BuildRiverLayout(3, {{5, 8, 1}, {3}, {0, 6}});
  auto value = [](int32_t entry, int32_t a, int32_t h) { return static_cast<float>(100 * entry + 10 * a + h + 1); };
  auto fill = [&](StorageInterface& s) {
    for (int32_t t = 0; t < layout->blockCount; ++t)
      for (int32_t e = 0; e < layout->blocks[t].entryCount; ++e) {
        const int32_t entry = layout->blocks[t].firstEntry + e, hc = layout->entries[entry].handCount;
        for (int32_t a = 0; a < 3; ++a) {
          PooledArray row = Filled(hc, 0.0f);
          for (int32_t h = 0; h < hc; ++h) row[h] = value(entry, a, h);
          s.SetActionRow(t, e, a, row);
        }
      }
  };
  ShortRiverStorage shortStorage(layout.get());
  RiverStorage16 sums(layout.get());
  AdaptiveRiverStorage narrow(layout.get()), wide(layout.get());
  for (StorageInterface* s : std::vector<StorageInterface*>{&shortStorage, &sums, &narrow, &wide})
    ASSERT_TRUE(s->Allocate(0));
  // Setting the wide flag and reallocating every block makes the second adaptive storage store all
  // of its rows at 24 bits.
  for (int32_t t = 0; t < layout->blockCount; ++t) {  // every block 24-bit
    wide.wideBlocks[t] = 1;
    ASSERT_TRUE(wide.AllocateBlock(t));
  }
  fill(shortStorage);
  fill(sums);
  // The adaptive storage stores 10000 x value: feed value / 10000.
  for (int32_t t = 0; t < layout->blockCount; ++t)
    for (int32_t e = 0; e < layout->blocks[t].entryCount; ++e) {
      const int32_t entry = layout->blocks[t].firstEntry + e, hc = layout->entries[entry].handCount;
      for (int32_t a = 0; a < 3; ++a) {
        PooledArray row = Filled(hc, 0.0f);
        // The small addition keeps float rounding of value / 10000 from landing just below the
        // whole number that the storage should hold.
        for (int32_t h = 0; h < hc; ++h) row[h] = value(entry, a, h) / 10000.0f + 1e-7f;
        narrow.SetActionRow(t, e, a, row);
        wide.SetActionRow(t, e, a, row);
      }
    }
  for (int32_t t = 0; t < layout->blockCount; ++t)
    for (int32_t e = 0; e < layout->blocks[t].entryCount; ++e) {
      const int32_t entry = layout->blocks[t].firstEntry + e, hc = layout->entries[entry].handCount;
      for (int32_t a = 0; a < 3; ++a) {
        // Eight slots suffice, because the largest entry of this layout holds 8 hands.
        int32_t narrowRow[8], wideRow[8];
        narrow.ReadRow(t, entry, a, narrowRow);
        wide.ReadRow(t, entry, a, wideRow);
        for (int32_t h = 0; h < hc; ++h) {
          const int32_t want = static_cast<int32_t>(value(entry, a, h));
          EXPECT_EQ(shortStorage.RowOf(t, e, a)[h], want);
          EXPECT_EQ(sums.RowValues(t, e, a)[h], want);
          EXPECT_EQ(narrowRow[h], want);
          EXPECT_EQ(wideRow[h], want);
        }
      }
    }
}

}  // namespace
