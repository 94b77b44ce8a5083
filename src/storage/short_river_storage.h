// ShortRiverStorage: the regrets of one river decision node as unsigned
// 16-bit values, one memory block per river block (river16_blocks.h), with
// one float scale per river entry.
//
// A stored regret r stands for r * (1/s)^0.75 of the float regret, with s the
// update's scale times the entry's scale (regret16_kernels.h). All rows of an
// entry share the scale, so rescaling an entry (values and scale times the
// same power of two) leaves its strategy unchanged.
//
// Adaptive precision (when adaptivePrecision is on, checked after updates in
// iterations that are multiples of 10): with m the entry's largest value and
// T = exp2(precision) * 1024, an entry whose scale is at most 32 and whose m
// lies below T is multiplied by min(2^ceil(log2(T/m)), 8); an entry whose m
// passes 60000 is halved (values rounded down).
//
// Saved format (Save writes the current form; Load reads every version v of
// the reader; little-endian, no padding):
//   1. lock section: per entry in layout order the lock part
//      (storage_interface.h)
//   2. the rows block by block, entry by entry, action by action:
//      v < 4: handCount raw uint16 values
//      v >= 4: a coded row (river16_blocks.h)
//   3. v >= 9: totalEntries float32 entry scales
// A reader whose version is unset (negative) reads the current form (11).
// Blocks without memory (not kept here) are written as zero rows and their
// rows are read and discarded. Entry scales that are not positive and finite
// throw "ERROR: incompatible data".
#pragma once

#include <vector>

#include "storage/river16_blocks.h"
#include "storage/river_storage.h"

// The version whose form the river storages write.
constexpr int32_t kCurrentStorageVersion = 11;
inline int32_t StorageFormatVersion(int32_t readerVersion) {
  return readerVersion < 0 ? kCurrentStorageVersion : readerVersion;
}

class ShortRiverStorage : public River16StorageBase {
 public:
  explicit ShortRiverStorage(const RiverLayout* layout);

  void GetStrategy(PooledArray* out, int32_t t, int32_t e, const float* defaultStrategy) override;
  int32_t GetWeightedStrategy(PooledArray* out, const PooledArray& reach, int32_t t, int32_t e,
                              const float* defaultStrategy) override;
  void SetActionRow(int32_t t, int32_t e, int32_t action, const PooledArray& values) override;
  void UpdateRegrets(int32_t t, int32_t e, const PooledArray& nodeValues, const PooledArray* actionValues,
                     const std::vector<int16_t>* strengthRuns, double scale) override;
  int32_t UpdateRegretsFused(int32_t t, int32_t e, PooledArray& nodeValues, const PooledArray* actionValues,
                             const std::vector<int16_t>* strengthRuns, double scale,
                             const float* defaultStrategy) override;
  void AccumulateStrategy(int32_t, int32_t, const PooledArray*, float) override {}
  void Save(BinaryWriter& writer) override;
  void Load(BinaryReader& reader) override;
  void PrefetchBlock(int32_t block, int32_t entry) override;
  const char* KindName() const override { return "ShortRiverStorage"; }

  // Largest used value over the rows of the entry (0 without actions).
  uint16_t EntryMaxValue(int32_t t, int32_t e);
  void AdaptEntryScale(int32_t t, int32_t e);
  // Values times f (shifts for 2, 4, 8; else low 16 bits of trunc(v * f)),
  // and the entry's scale times f.
  void RescaleEntry(int32_t t, int32_t e, float f);

  std::vector<float> entryScales;

 private:
  void MaybeAdapt(int32_t t, int32_t e);
};

// out := trunc(x) clamped to 0..65535 (NaN gives 0): the saturating form of
// the float-to-16-bit row conversion used by SetActionRow.
void SaturatingRowTo16(uint16_t* out, const float* x, int32_t n, float scale);
// row[h] := the low 16 bits of row[h] << shift (0 < shift < 16), h < n: the
// power-of-two rescaling of the 16-bit regret rows.
void ShiftRowLeft16(uint16_t* row, int32_t n, int shift);
