// ShortRiverStorage (layout, rules and saved format in the header).
#include "storage/short_river_storage.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "codec/binary_stream.h"
#include "base/settings.h"
#include "storage/solver_globals.h"
#include "storage/array_kernels.h"
#include "storage/regret16_kernels.h"

namespace {

// A river entry has at most 1081 hands; larger rows (never seen) use the heap.
constexpr int32_t kRowBuffer = 1082;

// Releases an output's data but keeps its count: it then stands for zeros.
void ReleaseKeepCount(PooledArray& array, int32_t count) {
  // The data is made present at the right count and then freed, so the array keeps its count but
  // has no data.
  ResizePresent(array, count, true);
  array.FreeData();
}

}  // namespace

// Four values to a 64-bit word: the mask clears the bits a value shifts
// into its neighbour.
void ShiftRowLeft16(uint16_t* row, int32_t n, int shift) {
  // The per-value mask for shift 1 is 0xFFFE. Shifting a whole word left by 1 moves the top bit of
  // each value into bit 0 of the next value, and the mask clears that bit. So 0x8001 becomes
  // 0x0002, the same as the single-value loop gives. The shift must be between 0 and 15.
  const uint64_t keep = 0x0001000100010001ull * ((0xFFFFull << shift) & 0xFFFFull);
  int32_t h = 0;
  for (; h + 4 <= n; h += 4) {
    uint64_t word;
    std::memcpy(&word, row + h, 8);
    word = (word << shift) & keep;
    std::memcpy(row + h, &word, 8);
  }
  // Values left over when n is not a multiple of 4 are shifted one at a time.
  for (; h < n; ++h) row[h] = static_cast<uint16_t>(row[h] << shift);
}

void SaturatingRowTo16(uint16_t* out, const float* x, int32_t n, float scale) {
  for (int32_t i = 0; i < n; ++i) {
    float v = std::trunc(scale * x[i]);
    // Values are truncated, then clamped to 0..65535: 70000.7 gives 65535, -3.2 gives 0 and 2.9
    // gives 2. NaN fails both comparisons and gives 0.
    out[i] = v >= 65535.0f ? 65535 : v > 0.0f ? static_cast<uint16_t>(v) : 0;
  }
}

// Each entry's scale starts at 1; UpdateRegrets multiplies by it only while adaptivePrecision is
// on.
ShortRiverStorage::ShortRiverStorage(const RiverLayout* riverLayout)
    : River16StorageBase(riverLayout),
      entryScales(static_cast<size_t>(riverLayout->totalEntries), 1.0f) {}

void ShortRiverStorage::GetStrategy(PooledArray* out, int32_t t, int32_t e, const float* defaults) {
  uint16_t* block = blocks.Touch(t);
  const int32_t entry = EntryIndex(t, e);
  const int32_t hc = layout->entries[entry].handCount;
  const int32_t actions = layout->actionCount;
  // A block not kept here reads as the default strategy for every hand.
  if (!block) {
    for (int32_t a = 0; a < actions; ++a) {
      ResizePresent(out[a], hc, false);
      for (int32_t h = 0; h < hc; ++h) out[a].data[h] = defaults[a];
    }
    return;
  }
  // Two and three actions use dedicated normalising kernels; any other action count sums the rows
  // into int32 totals.
  if (actions == 2) {
    ResizePresent(out[0], hc, true);
    ResizePresent(out[1], hc, true);
    NormalizeU16x2(Row(block, t, entry, 0), Row(block, t, entry, 1), out[0].data, out[1].data, hc, defaults);
    return;
  }
  if (actions == 3) {
    for (int32_t a = 0; a < 3; ++a) ResizePresent(out[a], hc, true);
    NormalizeU16x3(Row(block, t, entry, 0), Row(block, t, entry, 1), Row(block, t, entry, 2), out[0].data,
                   out[1].data, out[2].data, hc, defaults);
    return;
  }
  // River entries fit the stack buffer; a larger hand count switches the totals to the heap.
  int32_t stackTotals[kRowBuffer];
  std::vector<int32_t> heapTotals;
  int32_t* totals = stackTotals;
  if (hc > kRowBuffer) {
    heapTotals.resize(static_cast<size_t>(hc));
    totals = heapTotals.data();
  }
  std::fill(totals, totals + std::max(hc, 0), 0);
  for (int32_t a = 0; a < actions; ++a) AddU16Row(totals, Row(block, t, entry, a), hc);
  for (int32_t a = 0; a < actions; ++a) {
    ResizePresent(out[a], hc, true);
    DivideU16ByTotals(Row(block, t, entry, a), totals, out[a].data, hc, defaults[a]);
  }
}

int32_t ShortRiverStorage::GetWeightedStrategy(PooledArray* out, const PooledArray& reach, int32_t t, int32_t e,
                                               const float* defaults) {
  uint16_t* block = blocks.Touch(t);
  // It returns 0 without touching the outputs when the block is not kept here or the action count
  // is not 2 or 3; 1 means the outputs are filled.
  if (!block) return 0;
  const int32_t actions = layout->actionCount;
  if (actions != 2 && actions != 3) return 0;
  // The next entry's rows are hinted while this entry is processed (see PrefetchBlock).
  if (prefetchMode.load(std::memory_order_relaxed) > 0) PrefetchBlock(t, e);
  const int32_t entry = EntryIndex(t, e);
  const int32_t hc = layout->entries[entry].handCount;
  // With no reach, or no hands, every output keeps its count but holds no data, so each reads as
  // zeros.
  if (!reach.data || hc < 1) {
    for (int32_t a = 0; a < actions; ++a) ReleaseKeepCount(out[a], hc);
    return 1;
  }
  for (int32_t a = 0; a < actions; ++a) ResizePresent(out[a], hc, true);
  int32_t nonZero;
  if (actions == 2) {
    nonZero = WeightedStrategyRowsU16x2(Row(block, t, entry, 0), Row(block, t, entry, 1), out[0].data,
                                        out[1].data, reach.data, hc, defaults);
  } else {
    nonZero = WeightedStrategyRowsU16x3(Row(block, t, entry, 0), Row(block, t, entry, 1), Row(block, t, entry, 2),
                                        out[0].data, out[1].data, out[2].data, reach.data, hc, defaults);
  }
  // An output without a set bit becomes absent (it stands for zeros).
  for (int32_t a = 0; a < actions; ++a) {
    // Each set bit of the kernel's result marks an action whose output has some non-zero value.
    if (!(nonZero & (1 << a))) out[a].FreeData();
  }
  return 1;
}

void ShortRiverStorage::SetActionRow(int32_t t, int32_t e, int32_t action, const PooledArray& values) {
  uint16_t* block = blocks.Touch(t);
  if (!block) return;
  const int32_t entry = EntryIndex(t, e);
  const int32_t hc = layout->entries[entry].handCount;
  uint16_t* row = Row(block, t, entry, action);
  // Values are saturated to 0..65535 with scale 1; an absent array gives n = 0, so the whole row
  // is cleared.
  int32_t n = values.data ? std::min(hc, values.count) : 0;
  SaturatingRowTo16(row, values.data, n, 1.0f);
  std::fill(row + n, row + std::max(hc, n), 0);
}

void ShortRiverStorage::MaybeAdapt(int32_t t, int32_t e) {
  // Adaptation only runs on every tenth value of iterationCounter, and only while
  // adaptivePrecision is on.
  if (adaptivePrecision.load(std::memory_order_relaxed) && iterationCounter % 10 == 0) AdaptEntryScale(t, e);
}

void ShortRiverStorage::UpdateRegrets(int32_t t, int32_t e, const PooledArray& nodeValues,
                                      const PooledArray* actionValues, const std::vector<int16_t>* strengthRuns,
                                      double scale) {
  uint16_t* block = blocks.Touch(t);
  if (!block) return;  // the solver updates only blocks kept here
  const int32_t entry = EntryIndex(t, e);
  const int32_t hc = layout->entries[entry].handCount;
  // The increment is multiplied by the entry's accumulated scale, so it is in the same units as
  // rows that RescaleEntry has stretched or halved.
  if (adaptivePrecision.load(std::memory_order_relaxed)) scale *= entryScales[entry];
  // The update covers the hands present in both the node values and the entry.
  const int32_t count = std::min(nodeValues.count, hc);
  // An absent node-value array stands for zeros.
  float zeros[kRowBuffer];
  std::vector<float> heapZeros;
  const float* node = nodeValues.data;
  if (!node) {
    if (count > kRowBuffer) {
      heapZeros.assign(static_cast<size_t>(count), 0.0f);
      node = heapZeros.data();
    } else {
      std::fill(zeros, zeros + std::max(count, 0), 0.0f);
      node = zeros;
    }
  }
  // The entry's lock mask is passed to each row update.
  const uint8_t* mask = lockRecords[entry].mask;
  // The rows are independent: each takes the rule, then all are run-averaged
  // in one walk over the runs.
  uint16_t* rowStack[8];
  std::vector<uint16_t*> rowHeap;
  uint16_t** rows = rowStack;
  if (layout->actionCount > 8) {
    rowHeap.resize(static_cast<size_t>(layout->actionCount));
    rows = rowHeap.data();
  }
  for (int32_t a = 0; a < layout->actionCount; ++a) {
    rows[a] = Row(block, t, entry, a);
    UpdateRegretRow16(rows[a], node, actionValues[a].data, count, nullptr, mask, static_cast<float>(scale));
  }
  // The strength runs are averaged only after every row has its update.
  AverageStrengthRunsOfRows(rows, layout->actionCount, count, strengthRuns);
  MaybeAdapt(t, e);
}

int32_t ShortRiverStorage::UpdateRegretsFused(int32_t t, int32_t e, PooledArray& nodeValues,
                                              const PooledArray* actionValues,
                                              const std::vector<int16_t>* strengthRuns, double scale,
                                              const float* defaultStrategy) {
  uint16_t* block = blocks.Touch(t);
  const int32_t entry = EntryIndex(t, e);
  // The scale is applied before the early returns, but only the fused kernels use it.
  if (adaptivePrecision.load(std::memory_order_relaxed)) scale *= entryScales[entry];
  // Returning 0 means nothing was done and the caller must take its general path; a locked entry
  // always goes that way.
  if (lockRecords[entry].mask) return 0;
  const int32_t actions = layout->actionCount;
  int32_t present = 0;
  for (int32_t a = 0; a < actions; ++a) present += actionValues[a].data ? 1 : 0;
  // With no action values at all, the node value becomes absent (zeros) with the first action's
  // count. This returns 1 even for a block not kept here.
  if (actions == 0 || present == 0) {
    // Node value 0 everywhere; the regrets stay as they are.
    nodeValues.FreeData();
    nodeValues.count = actions > 0 ? actionValues[0].count : 0;
    MaybeAdapt(t, e);
    return 1;
  }
  // A mix of present and absent action values, or an action count other than 2 or 3, goes to the
  // general path.
  if (present < actions) return 0;
  if (actions != 2 && actions != 3) return 0;
  if (!block) return 0;  // the caller's general path copes with a block not kept here
  // No hint here, whatever prefetchMode: the reach pass's GetWeightedStrategy
  // of this entry already hinted the rows of the next one (PrefetchBlock),
  // and hinting them again measured as time spent rather than saved.
  const int32_t hc = layout->entries[entry].handCount;
  const int32_t count = std::min(actionValues[0].count, hc);
  // Node values are sized to the first action's count, while the kernels write only the first
  // count hands.
  ResizePresent(nodeValues, actionValues[0].count, true);
  uint16_t* rows[3];
  const float* values[3];
  for (int32_t a = 0; a < actions; ++a) {
    rows[a] = Row(block, t, entry, a);
    values[a] = actionValues[a].data;
  }
  if (actions == 2) {
    UpdateRegretsFused2(rows, nodeValues.data, values, count, strengthRuns, defaultStrategy,
                        static_cast<float>(scale));
  } else {
    UpdateRegretsFused3(rows, nodeValues.data, values, count, strengthRuns, defaultStrategy,
                        static_cast<float>(scale));
  }
  MaybeAdapt(t, e);
  return 1;
}

uint16_t ShortRiverStorage::EntryMaxValue(int32_t t, int32_t e) {
  uint16_t* block = blocks.Touch(t);
  if (!block) return 0;
  const int32_t entry = EntryIndex(t, e);
  const int32_t hc = layout->entries[entry].handCount;
  uint16_t m = 0;
  // The result is the largest stored value over all the entry's rows, or 0 for a block not kept
  // here.
  for (int32_t a = 0; a < layout->actionCount; ++a) m = std::max(m, MaxU16Row(Row(block, t, entry, a), hc));
  return m;
}

void ShortRiverStorage::AdaptEntryScale(int32_t t, int32_t e) {
  const int32_t m = EntryMaxValue(t, e);
  if (m == 0) return;
  // The target is 2^precision x 1024. For example, precision 4 gives 16384.
  const double target = std::exp2(precision.load(std::memory_order_relaxed)) * 1024.0;
  const int32_t entry = EntryIndex(t, e);
  // Rows are stretched only while the entry's accumulated scale is at most 32. Example: target
  // 16384 and m = 1000 give log2(16.384) rounded up to 5; 2^5 = 32 is capped at 8, so the rows are
  // multiplied by 8 (max 8000).
  if (target > m && entryScales[entry] <= 32.0f) {
    float f = static_cast<float>(std::min(std::exp2(std::ceil(std::log2(target / m))), 8.0));
    RescaleEntry(t, e, f);
  } else if (m > 60000) {
    RescaleEntry(t, e, 0.5f);
  }
}

void ShortRiverStorage::RescaleEntry(int32_t t, int32_t e, float f) {
  uint16_t* block = blocks.Touch(t);
  if (!block) return;
  const int32_t entry = EntryIndex(t, e);
  const int32_t hc = layout->entries[entry].handCount;
  // Factors of 2, 4 and 8 become bit shifts; any other factor (0.5 here) uses a float multiply
  // with truncation, so 60001 x 0.5 gives 30000.
  int shift = f == 2.0f ? 1 : f == 4.0f ? 2 : f == 8.0f ? 3 : 0;
  for (int32_t a = 0; a < layout->actionCount; ++a) {
    uint16_t* row = Row(block, t, entry, a);
    if (shift) {
      ShiftRowLeft16(row, hc, shift);
    } else {
      for (int32_t h = 0; h < hc; ++h)
        row[h] = static_cast<uint16_t>(static_cast<uint32_t>(static_cast<int32_t>(static_cast<float>(row[h]) * f)));
    }
  }
  // The factor is folded into the entry's scale, so later regret increments match the rescaled
  // rows.
  entryScales[entry] = f * entryScales[entry];
}

void ShortRiverStorage::PrefetchBlock(int32_t block, int32_t e) {
  uint16_t* values = blocks.Touch(block);
  if (!values) return;
  const int32_t entry = EntryIndex(block, e);
  // The solver walks the river cards of a turn in order, so this node's next
  // use is most often the block's next entry: its rows are hinted, a river
  // card ahead of their use. The entry's own rows are not: its kernel reads
  // them right after this call, sooner than a hint would bring them, and the
  // hints for them measured as time spent rather than saved.
  if (e + 1 >= layout->blocks[block].entryCount) return;
  // Start of the next entry's rows in the same block; if this entry is the block's last, nothing
  // is hinted.
  const char* start = reinterpret_cast<const char*>(Row(values, block, entry + 1, 0));
  // The byte count is 2 bytes per value x actions x the padded row stride of the next entry, with
  // one hint for each 64 bytes.
  int64_t bytes = 2 * static_cast<int64_t>(layout->actionCount) * RiverLayout::Stride(layout->entries[entry + 1].handCount);
  for (int64_t offset = 0; offset < bytes; offset += 64) _mm_prefetch(start + offset, _MM_HINT_T1);
}

void ShortRiverStorage::Save(BinaryWriter& writer) {
  for (int32_t entry = 0; entry < layout->totalEntries; ++entry) WriteLockPart(writer, lockRecords[entry]);
  std::vector<uint16_t> zeros;
  for (int32_t t = 0; t < layout->blockCount; ++t) {
    // A block with no rows gives null and is written as zero rows.
    uint16_t* block = blocks.TouchWithoutMapping(t);
    const RiverBlock& rb = layout->blocks[t];
    for (int32_t e = 0; e < rb.entryCount; ++e) {
      const int32_t entry = rb.firstEntry + e;
      const int32_t hc = layout->entries[entry].handCount;
      if (!block) zeros.assign(static_cast<size_t>(std::max(hc, 0)), 0);
      for (int32_t a = 0; a < layout->actionCount; ++a)
        WriteCodedU16Row(writer, block ? Row(block, t, entry, a) : zeros.data(), hc);
    }
  }
  // The per-entry scales come after all blocks, in entry order.
  for (int32_t entry = 0; entry < layout->totalEntries; ++entry) WriteValue(writer, entryScales[entry]);
}

void ShortRiverStorage::Load(BinaryReader& reader) {
  // The layout read depends on the file's storage format version: raw rows before 4, coded rows
  // from 4 on, and scales from 9 on.
  const int32_t version = StorageFormatVersion(reader.version);
  for (int32_t entry = 0; entry < layout->totalEntries; ++entry)
    ReadLockPart(reader, lockRecords[entry], layout->entries[entry].handCount);
  std::vector<uint16_t> discard;
  for (int32_t t = 0; t < layout->blockCount; ++t) {
    uint16_t* block = blocks.Touch(t);
    const RiverBlock& rb = layout->blocks[t];
    for (int32_t e = 0; e < rb.entryCount; ++e) {
      const int32_t entry = rb.firstEntry + e;
      const int32_t hc = layout->entries[entry].handCount;
      for (int32_t a = 0; a < layout->actionCount; ++a) {
        uint16_t* row = block ? Row(block, t, entry, a) : nullptr;
        // Files older than format 4 hold each row as 2 x handCount raw bytes. Rows of blocks not
        // kept here are read into a discard buffer so the reader stays aligned.
        if (version < 4) {
          if (!row) {
            discard.resize(static_cast<size_t>(std::max(hc, 0)));
            row = discard.data();
          }
          if (hc > 0) reader.Read(row, 2 * static_cast<size_t>(hc));
        } else {
          // A null row reads the coded row and keeps nothing.
          ReadCodedU16Row(reader, row, hc);
        }
      }
    }
  }
  // Files older than format 9 hold no scales, so entryScales keeps its current values.
  if (version >= 9) {
    for (int32_t entry = 0; entry < layout->totalEntries; ++entry) {
      float scale = ReadValue<float>(reader);
      // A scale that is not positive and finite throws, so a corrupt value cannot reach the regret
      // updates.
      if (!(scale > 0.0f) || !std::isfinite(scale)) ThrowIncompatibleData();
      entryScales[entry] = scale;
    }
  }
}
