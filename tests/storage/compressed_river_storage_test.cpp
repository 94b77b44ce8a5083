/*
 * Tests for a block-based river storage that keeps values in 16- or 32-bit rows and can hold them
 * as encoded streams while a block is closed. Each block has to be opened before its rows are read
 * or written and closed afterwards. The helpers open a block across several storages as one chain
 * that shares a single stream sized for their combined value count. The tests check value counts,
 * round trips through close, save and load, clamping, row shifts, corrupt input, and fused update
 * paths against the separate steps they replace.
 */
#include "storage/compressed_river_storage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codec/binary_stream.h"
#include "base/settings.h"
#include "storage/solver_globals.h"

namespace {

// One constructor setup: the regret and shift flags and the stream kind, passed straight to the
// storage constructor.
struct Form {
  bool regret, shifts;
  uint32_t kind;
};

// Six setups: regret storage, shifted sums and plain sums, each with stream kinds 1 and 2.
const Form kForms[] = {{true, false, 1}, {true, false, 2}, {false, true, 1},
                       {false, true, 2}, {false, false, 1}, {false, false, 2}};

// Blocks of entries with hand counts {10, 7, 12} and {3}: the second and
// third entries of block 0 test both predictor cases.
std::unique_ptr<RiverLayout> TestLayout(int32_t actions) { return BuildRiverLayout(actions, {{10, 7, 12}, {3}}); }

// Fills every used value of the open block with random numbers.
void Randomize(CompressedRiverStorage& s, int32_t t, std::mt19937& rng) {
  // Only hands below GetHandCount are filled, so any padding the layout adds to a row is left as
  // it was.
  const RiverBlock& block = s.layout->blocks[t];
  for (int32_t e = 0; e < block.entryCount; ++e)
    for (int32_t a = 0; a < s.layout->actionCount; ++a)
      for (int32_t h = 0; h < s.GetHandCount(t, e); ++h) {
        // About a third of the 16-bit values are forced to 0 so that zero runs also get encoded;
        // 32-bit values stay below 2000000.
        if (s.is16Bit)
          s.Row16(t, e, a)[h] = static_cast<uint16_t>(rng() % 3 == 0 ? 0 : rng());
        else
          s.Row32(t, e, a)[h] = static_cast<int32_t>(rng() % 2000000);
      }
}

// Reads every used value of block t, widened to int64_t, so 16- and 32-bit storages can be
// compared the same way.
std::vector<int64_t> Values(CompressedRiverStorage& s, int32_t t) {
  std::vector<int64_t> v;
  const RiverBlock& block = s.layout->blocks[t];
  for (int32_t e = 0; e < block.entryCount; ++e)
    for (int32_t a = 0; a < s.layout->actionCount; ++a)
      for (int32_t h = 0; h < s.GetHandCount(t, e); ++h)
        v.push_back(s.is16Bit ? s.Row16(t, e, a)[h] : s.Row32(t, e, a)[h]);
  return v;
}

// Opens block t of every storage as one chain and ends the read.
void OpenChain(std::vector<std::unique_ptr<CompressedRiverStorage>>& chain, int32_t t) {
  // The first storage opens a stream for the whole chain, so the total has to cover every member's
  // value count for block t.
  int64_t total = 0;
  for (auto& s : chain) total += s->GetValueCount(t);
  StorageStreamInterface* stream = nullptr;
  // Each call takes the stream returned by the previous storage, so all members read from one
  // stream in chain order.
  for (auto& s : chain) stream = s->OpenBlock(stream, t, static_cast<int32_t>(total));
  if (stream) stream->EndRead();
}

// Closes in the same order as OpenChain so the writes go to the shared stream in the order the
// reads expect; writeBack false drops the changes.
void CloseChain(std::vector<std::unique_ptr<CompressedRiverStorage>>& chain, int32_t t, bool writeBack) {
  StorageStreamInterface* stream = nullptr;
  for (auto& s : chain) stream = s->CloseBlock(stream, t, writeBack);
  if (stream) stream->EndWrite();
}

std::vector<std::unique_ptr<CompressedRiverStorage>> MakeChain(const RiverLayout* layout, const Form& f, int n) {
  std::vector<std::unique_ptr<CompressedRiverStorage>> chain;
  for (int i = 0; i < n; ++i)
    chain.push_back(std::make_unique<CompressedRiverStorage>(layout, f.regret, f.shifts, f.kind));
  return chain;
}

}  // namespace

// With 3 actions and blocks {10, 7} and {3}: block 0 holds 3 × (10 + 7) = 51 values, block 1 holds
// 3 × 3 = 9, and block -1 gives the layout total.
TEST(CompressedRiverStorage, ValueCountsAndReservations) {
  std::unique_ptr<RiverLayout> layout = BuildRiverLayout(3, {{10, 7}, {3}});
  CompressedRiverStorage s(layout.get(), true, false, 1);
  EXPECT_EQ(s.GetValueCount(0), 51);
  EXPECT_EQ(s.GetValueCount(1), 9);
  EXPECT_EQ(s.GetValueCount(-1), layout->totalValues);
  EXPECT_TRUE(s.Allocate(0));
  auto stream16 = s.NewStream(1000);
  auto* fast16 = dynamic_cast<FastStorageStream*>(stream16.get());
  ASSERT_NE(fast16, nullptr);
  // A 16-bit regret storage reserves 16384 bytes for a 1000-value request; the 32-bit one does the
  // same; the packed sum form reserves 4096.
  EXPECT_EQ(fast16->reservedSize, 16384);
  CompressedRiverStorage wide(layout.get(), false, false, 1);
  EXPECT_EQ(dynamic_cast<FastStorageStream*>(wide.NewStream(1000).get())->reservedSize, 16384);
  CompressedRiverStorage packed(layout.get(), false, true, 2);
  EXPECT_EQ(dynamic_cast<CompressedStorageStream*>(packed.NewStream(1000).get())->reservedSize, 4096);
}

TEST(CompressedRiverStorage, ChainsRoundTripThroughCloseSaveAndLoad) {
  for (const Form& f : kForms) {
    for (int32_t actions : {2, 3, 5}) {
      SCOPED_TRACE(testing::Message() << f.regret << f.shifts << f.kind << " actions " << actions);
      std::unique_ptr<RiverLayout> layout = TestLayout(actions);
      auto chain = MakeChain(layout.get(), f, 3);
      // The seed depends on the setup, so each setup gets different random values that can still
      // be repeated.
      std::mt19937 rng(actions * 7 + f.kind);
      std::vector<std::vector<int64_t>> before;
      for (int32_t t = 0; t < 2; ++t) {
        // Never written: the blocks open as zeros.
        OpenChain(chain, t);
        for (auto& s : chain)
          for (int64_t v : Values(*s, t)) ASSERT_EQ(v, 0);
        for (auto& s : chain) Randomize(*s, t, rng);
        // Snapshots go in block-major order, so block t of storage i is at before[t * chain.size()
        // + i].
        for (auto& s : chain) before.push_back(Values(*s, t));
        CloseChain(chain, t, true);
      }
      // Reopened: the values come back; a close without write-back discards.
      OpenChain(chain, 0);
      for (size_t i = 0; i < chain.size(); ++i) EXPECT_EQ(Values(*chain[i], 0), before[i]);
      // Only the middle storage is changed here, to show that a close without write-back drops
      // changes even in the middle of a chain.
      Randomize(*chain[1], 0, rng);
      CloseChain(chain, 0, false);
      OpenChain(chain, 0);
      EXPECT_EQ(Values(*chain[1], 0), before[1]);
      CloseChain(chain, 0, false);
      // Save and load every storage (only the chain heads hold streams).
      auto copies = MakeChain(layout.get(), f, 3);
      for (size_t i = 0; i < chain.size(); ++i) {
        MemoryWriter w;
        chain[i]->Save(w);
        MemoryReader r(w.buffer);
        // The reader is set to format version 11 before Load; the check on Remaining shows that
        // Load reads every saved byte.
        r.version = 11;
        copies[i]->Load(r);
        EXPECT_EQ(r.Remaining(), 0u);
        MemoryWriter again;
        copies[i]->Save(again);
        // Saving the loaded copy gives the same bytes again, so Load restores all the state that
        // Save writes.
        EXPECT_EQ(again.buffer, w.buffer);
      }
      for (int32_t t = 0; t < 2; ++t) {
        OpenChain(copies, t);
        for (size_t i = 0; i < copies.size(); ++i) EXPECT_EQ(Values(*copies[i], t), before[t * chain.size() + i]);
        CloseChain(copies, t, false);
      }
    }
  }
}

// Opening an open block again keeps its buffer, and each open needs its own close; only the final
// close with write-back returns a stream.
TEST(CompressedRiverStorage, NestedOpensKeepTheBuffer) {
  std::unique_ptr<RiverLayout> layout = TestLayout(2);
  CompressedRiverStorage s(layout.get(), true, false, 2);
  s.OpenBlock(nullptr, 0, 100)->EndRead();
  s.Row16(0, 0, 0)[3] = 77;
  StorageStreamInterface* inner = s.OpenBlock(nullptr, 0, 100);
  if (inner) inner->EndRead();
  EXPECT_EQ(s.Row16(0, 0, 0)[3], 77);  // the open buffer stays
  // This inner close does not write back, so the block stays open for the outer close.
  s.CloseBlock(nullptr, 0, false);
  EXPECT_TRUE(s.IsOpen(0));
  s.CloseBlock(nullptr, 0, true)->EndWrite();
  EXPECT_FALSE(s.IsOpen(0));
  EXPECT_EQ(s.CloseBlock(nullptr, 0, true), nullptr);  // a closed block: nothing
  s.OpenBlock(nullptr, 0, 100)->EndRead();
  EXPECT_EQ(s.Row16(0, 0, 0)[3], 77);
}

// One entry with one hand and 2 actions, using the shifted-sum form.
TEST(CompressedRiverStorage, ShiftedSumsHalveAtTheRowLimit) {
  std::unique_ptr<RiverLayout> layout = BuildRiverLayout(2, {{1}});
  CompressedRiverStorage s(layout.get(), false, true, 1);
  s.OpenBlock(nullptr, 0, 2);
  // 32000 plus the added 1000 gives 33000, which is past this row's limit, so the row is halved to
  // 16500 and its shift goes to 1.
  s.Row16(0, 0, 0)[0] = 32000;
  PooledArray rows[2];
  rows[0].Resize(1, false);
  rows[0][0] = 1000.0f;
  s.AccumulateStrategy(0, 0, rows, 1.0f);
  EXPECT_EQ(s.Row16(0, 0, 0)[0], 16500);
  EXPECT_EQ(s.rowShifts[0], 1);
  // SetActionRow writes plain values and resets the row's shift.
  s.SetActionRow(0, 0, 0, rows[0]);
  EXPECT_EQ(s.Row16(0, 0, 0)[0], 1000);
  EXPECT_EQ(s.rowShifts[0], 0);
}

// Every (entry, action) row gets its own values; each write lands in its
// own row at the form's value width, and out-of-range values are clamped.
TEST(CompressedRiverStorage, SetActionRowWritesWhereTheLayoutSays) {
  std::unique_ptr<RiverLayout> layout = TestLayout(3);
  for (const Form& f : kForms) {
    SCOPED_TRACE(testing::Message() << f.regret << f.shifts << f.kind);
    CompressedRiverStorage s(layout.get(), f.regret, f.shifts, f.kind);
    for (int32_t t = 0; t < 2; ++t) s.OpenBlock(nullptr, t, 100)->EndRead();
    // The value encodes block, entry, action and hand, so a row written to the wrong place shows
    // up as a wrong value; every value is at least 1.
    auto value = [](int32_t t, int32_t e, int32_t a, int32_t h) { return 1000 * t + 100 * e + 10 * a + h + 1; };
    for (int32_t t = 0; t < 2; ++t)
      for (int32_t e = 0; e < layout->blocks[t].entryCount; ++e)
        for (int32_t a = 0; a < 3; ++a) {
          PooledArray row;
          row.Resize(s.GetHandCount(t, e), false);
          for (int32_t h = 0; h < row.count; ++h) row[h] = static_cast<float>(value(t, e, a, h));
          s.SetActionRow(t, e, a, row);
        }
    for (int32_t t = 0; t < 2; ++t)
      for (int32_t e = 0; e < layout->blocks[t].entryCount; ++e)
        for (int32_t a = 0; a < 3; ++a)
          for (int32_t h = 0; h < s.GetHandCount(t, e); ++h)
            ASSERT_EQ(s.is16Bit ? s.Row16(t, e, a)[h] : s.Row32(t, e, a)[h], value(t, e, a, h)) << t << e << a << h;
    PooledArray extremes;
    extremes.Resize(3, false);
    // 70000 is above the 16-bit maximum, -5 is below zero and 3e9 is above INT32_MAX, so each one
    // is clamped on the relevant path.
    extremes[0] = 70000.0f;
    extremes[1] = -5.0f;
    extremes[2] = 3e9f;
    s.SetActionRow(0, 0, 1, extremes);
    // A 32-bit row keeps 70000 as it is; a 16-bit row stores 65535.
    const int64_t top = s.is16Bit ? 65535 : 70000;
    const int64_t huge = s.is16Bit ? 65535 : INT32_MAX;
    const int64_t got[3] = {s.is16Bit ? s.Row16(0, 0, 1)[0] : s.Row32(0, 0, 1)[0],
                            s.is16Bit ? s.Row16(0, 0, 1)[1] : s.Row32(0, 0, 1)[1],
                            s.is16Bit ? s.Row16(0, 0, 1)[2] : s.Row32(0, 0, 1)[2]};
    EXPECT_EQ(got[0], top);
    EXPECT_EQ(got[1], 0);
    EXPECT_EQ(got[2], huge);
    EXPECT_EQ(s.is16Bit ? s.Row16(0, 0, 1)[3] : s.Row32(0, 0, 1)[3], 0);  // the rest of the row is cleared
    // The neighbouring action row still holds its earlier value, so the short write did not spill
    // into it.
    EXPECT_EQ(s.is16Bit ? s.Row16(0, 0, 2)[0] : s.Row32(0, 0, 2)[0], value(0, 0, 2, 0));
    for (int32_t t = 0; t < 2; ++t) s.CloseBlock(nullptr, t, false);
  }
}

// One entry with 3 hands whose lock mask marks only the last hand.
TEST(CompressedRiverStorage, SavesTheLockSection) {
  std::unique_ptr<RiverLayout> layout = BuildRiverLayout(2, {{3}});
  CompressedRiverStorage s(layout.get(), false, false, 1);
  const uint8_t mask[3] = {0, 0, 1};
  s.GetLockRecord(0, 0)->SetMask(mask, 3);
  MemoryWriter w;
  s.Save(w);
  // The expected bytes of the lock section for the single entry with mask {0, 0, 1}.
  const std::vector<uint8_t> lock = {2, 0, 0, 0, 3, 0, 2, 0, 2, 0, 1, 0};
  ASSERT_GE(w.buffer.size(), lock.size() + 1);
  EXPECT_EQ(std::vector<uint8_t>(w.buffer.begin(), w.buffer.begin() + 12), lock);
  // After the lock section comes one flag byte per block; 0 means no stream follows, and the total
  // length is 13.
  EXPECT_EQ(w.buffer[12], 0);  // no block has a stream
  EXPECT_EQ(w.buffer.size(), 13u);
}

TEST(CompressedRiverStorage, CorruptLoadsFailAndChangeNoBlock) {
  std::unique_ptr<RiverLayout> layout = TestLayout(2);
  CompressedRiverStorage s(layout.get(), false, true, 2);
  s.OpenBlock(nullptr, 0, 100)->EndRead();
  s.Row16(0, 1, 1)[2] = 9;
  s.CloseBlock(nullptr, 0, true)->EndWrite();
  MemoryWriter w;
  s.Save(w);
  // A shift above 31.
  std::vector<uint8_t> bad = w.buffer;
  // Each unlocked entry takes 4 bytes in the lock section, so the byte after it is the first saved
  // row shift.
  const size_t lockBytes = 4 * static_cast<size_t>(layout->totalEntries);
  bad[lockBytes] = 40;
  MemoryReader r(bad);
  CompressedRiverStorage target(layout.get(), false, true, 2);
  // A shift of 40 is refused with runtime_error while loading.
  EXPECT_THROW(target.Load(r), std::runtime_error);
  // Truncated: the reader's error; the storage keeps its (empty) blocks.
  std::vector<uint8_t> cut(w.buffer.begin(), w.buffer.end() - 3);
  MemoryReader shortReader(cut);
  EXPECT_THROW(target.Load(shortReader), IOException);
  // After the failed truncated load, block 0 still has no stream.
  EXPECT_EQ(target.streams[0], nullptr);
  // Garbage stream bytes load, then fail cleanly when the block is opened.
  std::vector<uint8_t> noisy = w.buffer;
  const size_t streamStart = lockBytes + 8 + 1;  // lock section, shifts, flag
  int64_t total = 0;
  // Reads a 64-bit length from inside the saved stream; the XOR loop below uses it as the end of
  // the bytes it flips.
  std::memcpy(&total, &noisy[streamStart + 192 + 8], 8);
  ASSERT_GT(total, 2);
  // Flips the stream bytes after the first 209, up to the read length, and leaves the earlier
  // bytes as saved.
  for (size_t i = streamStart + 208 + 1; i < streamStart + 208 + static_cast<size_t>(total); ++i) noisy[i] ^= 0x5A;
  MemoryReader noisyReader(noisy);
  CompressedRiverStorage garbled(layout.get(), false, true, 2);
  // Load accepts the garbled bytes; the error only shows when OpenBlock decodes them, and the
  // block stays closed.
  garbled.Load(noisyReader);
  EXPECT_THROW(garbled.OpenBlock(nullptr, 0, 100), IOException);
  EXPECT_FALSE(garbled.IsOpen(0));
}

// Calling GetStrategy on a block that was never opened ends the process with exit code 1.
TEST(CompressedRiverStorageDeathTest, ClosedBlockEndsTheProcess) {
  std::unique_ptr<RiverLayout> layout = TestLayout(2);
  EXPECT_EXIT(
      {
        CompressedRiverStorage s(layout.get(), true, false, 1);
        PooledArray out[2];
        std::vector<float> defaults(2, 0.5f);
        s.GetStrategy(out, 0, 0, defaults.data());
      },
      ::testing::ExitedWithCode(1), "");
}

// The one-pass regret update and weighted strategy of 2 to 4 actions give
// the bits of the separate steps: GetStrategy, the node value a_0 x p_0 then
// fused multiply-adds in action order, UpdateRegrets (entry scales adapting
// in a tenth iteration), and the strategy times the reach with the outputs
// that hold nothing above 0 made absent. Other cases are left to the caller.
TEST(CompressedRiverStorage, OnePassUpdateAndWeightedStrategyMatchTheSeparateSteps) {
  // iterationCounter is global and the update reads it, so it is saved here and restored at the
  // end.
  const int32_t savedCounter = iterationCounter;
  for (int32_t actions = 2; actions <= 4; ++actions) {
    std::unique_ptr<RiverLayout> layout = BuildRiverLayout(actions, {{40, 37, 45}, {3}});
    // Both storages are filled from the same seed below, so they start the same; one takes the
    // fused calls and the other the separate steps.
    CompressedRiverStorage fused(layout.get(), true, false, 1), separate(layout.get(), true, false, 1);
    for (CompressedRiverStorage* s : {&fused, &separate}) {
      std::mt19937 rng(31);
      s->OpenBlock(nullptr, 0, 1000);
      Randomize(*s, 0, rng);
      // Small regrets, so that the entry scales adapt upwards.
      for (int32_t a = 0; a < actions; ++a) s->Row16(0, 2, a)[5] = 0;
      for (int32_t h = 0; h < 45; ++h)
        for (int32_t a = 0; a < actions; ++a) s->Row16(0, 2, a)[h] = static_cast<uint16_t>(s->Row16(0, 2, a)[h] % 50);
    }
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> unit(-2.0f, 2.0f);
    const float defaults[] = {0.9f, 0.04f, 0.03f, 0.03f};
    const std::vector<int16_t> runs = {2, 1, 3, 1, 1, 4};
    // Iteration 10 is where entry scales adapt, and iteration 9 is where they do not, so both
    // branches are covered.
    for (int32_t iteration : {9, 10}) {
      iterationCounter = iteration;
      for (int32_t e = 0; e < 3; ++e) {
        SCOPED_TRACE(std::to_string(actions) + " actions, iteration " + std::to_string(iteration) + ", entry " +
                     std::to_string(e));
        const int32_t hc = fused.GetHandCount(0, e);
        PooledArray values[4], reach;
        for (int32_t a = 0; a < actions; ++a) {
          values[a].Resize(hc, false);
          for (int32_t h = 0; h < hc; ++h) values[a][h] = unit(rng);
        }
        reach.Resize(hc, false);
        // Every fourth hand has zero reach, so some products are exactly 0; an action whose
        // products are all 0 should have no output array.
        for (int32_t h = 0; h < hc; ++h) reach[h] = h % 4 == 0 ? 0.0f : std::fabs(unit(rng));
        // Weighted strategies.
        PooledArray weighted[4], strategy[4];
        // A return of 1 means the fused path handled the call; 0 means the caller has to use the
        // separate steps.
        ASSERT_EQ(fused.GetWeightedStrategy(weighted, reach, 0, e, defaults), 1);
        separate.GetStrategy(strategy, 0, e, defaults);
        for (int32_t a = 0; a < actions; ++a) {
          bool positive = false;
          for (int32_t h = 0; h < hc; ++h) positive |= strategy[a][h] * reach[h] > 0.0f;
          ASSERT_EQ(weighted[a].data != nullptr, positive) << "output " << a;
          ASSERT_EQ(weighted[a].count, hc);
          for (int32_t h = 0; h < hc && positive; ++h) {
            const float expected = strategy[a][h] * reach[h];
            // Bits are compared with memcmp instead of a tolerance, because the fused path has to
            // match the separate steps exactly.
            ASSERT_EQ(std::memcmp(&weighted[a][h], &expected, sizeof(float)), 0) << "output " << a << ", hand " << h;
          }
        }
        // Regret updates.
        const std::vector<int16_t>* tie = e == 0 ? &runs : nullptr;
        PooledArray node;
        ASSERT_EQ(fused.UpdateRegretsFused(0, e, node, values, tie, 1.5, defaults), 1);
        PooledArray expected;
        expected.Resize(hc, false);
        for (int32_t h = 0; h < hc; ++h) {
          expected[h] = values[0][h] * strategy[0][h];
          // The node value starts with a_0 × p_0, then adds the later actions with fmaf in order,
          // matching the bits the fused path produces.
          for (int32_t a = 1; a < actions; ++a) expected[h] = std::fmaf(values[a][h], strategy[a][h], expected[h]);
        }
        separate.UpdateRegrets(0, e, expected, values, tie, 1.5);
        ASSERT_EQ(node.count, hc);
        ASSERT_EQ(std::memcmp(node.data, expected.data, sizeof(float) * hc), 0);
        ASSERT_EQ(Values(fused, 0), Values(separate, 0));
        ASSERT_EQ(fused.entryScales, separate.entryScales);
      }
    }
    EXPECT_NE(fused.entryScales[2], 1.0f);  // an entry scale adapted on the way
    // A missing action value or a reach of another length: the caller's path.
    PooledArray values[4], node, out[4], shortReach;
    for (int32_t a = 0; a < actions; ++a) {
      values[a].Resize(40, false);
      std::fill(values[a].data, values[a].data + 40, 1.0f);
    }
    // Action 1 keeps its hand count but has no data, which is the missing-value case that the
    // fused update refuses.
    values[1].Release();
    values[1].count = 40;
    EXPECT_EQ(fused.UpdateRegretsFused(0, 0, node, values, nullptr, 1.0, defaults), 0);
    shortReach.Resize(39, false);
    std::fill(shortReach.data, shortReach.data + 39, 1.0f);
    EXPECT_EQ(fused.GetWeightedStrategy(out, shortReach, 0, 0, defaults), 0);
    // The refused calls returned 0 and left the stored regrets unchanged.
    EXPECT_EQ(Values(fused, 0), Values(separate, 0));
  }
  iterationCounter = savedCounter;
}

// Shifted strategy sums normalise to value x 2^shift over the hand's 64-bit
// total, whatever the shifts (up to 31 on the wide path, beyond on the
// 64-bit one); hands without sums take the defaults.
TEST(CompressedRiverStorage, ShiftedSumStrategiesAreExactQuotients) {
  std::unique_ptr<RiverLayout> layout = BuildRiverLayout(3, {{21}});
  // Shift 31 is the widest on the 32-bit path; 40 forces the 64-bit path; the sets mix equal and
  // unequal shifts.
  const uint8_t shiftSets[][3] = {{0, 0, 0}, {0, 5, 31}, {31, 31, 30}, {3, 40, 1}};
  std::mt19937 rng(8);
  for (const auto& shifts : shiftSets) {
    CompressedRiverStorage s(layout.get(), false, true, 2);
    s.OpenBlock(nullptr, 0, 100);
    for (int32_t a = 0; a < 3; ++a) {
      s.rowShifts[a] = shifts[a];
      for (int32_t h = 0; h < 21; ++h)
        s.Row16(0, 0, a)[h] = static_cast<uint16_t>(h < 2 ? 0 : h % 3 == a ? 65535 : rng() % 65536);
    }
    const float defaults[] = {0.25f, 0.5f, 0.25f};
    PooledArray out[3];
    s.GetStrategy(out, 0, 0, defaults);
    for (int32_t h = 0; h < 21; ++h) {
      int64_t value[3], total = 0;
      for (int32_t a = 0; a < 3; ++a) {
        value[a] = static_cast<int64_t>(s.Row16(0, 0, a)[h]) << shifts[a];
        total += value[a];
      }
      for (int32_t a = 0; a < 3; ++a) {
        const float expected =
            total < 1 ? defaults[a] : static_cast<float>(static_cast<double>(value[a]) / static_cast<double>(total));
        ASSERT_EQ(std::memcmp(&out[a][h], &expected, sizeof(float)), 0)
            << "shifts " << int(shifts[0]) << " " << int(shifts[1]) << " " << int(shifts[2]) << ", hand " << h;
      }
    }
  }
}
