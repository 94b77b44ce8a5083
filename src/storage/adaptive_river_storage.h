// AdaptiveRiverStorage: the average-strategy sums of one river decision node
// of an older tree (data-format version 9 or below), as unsigned 16-bit sums
// per block that switch for good to packed 24-bit sums (3 bytes per value,
// little-endian, 11 spare bytes after the block) once the accumulated weight
// of one of the block's entries would pass 65535.
//
// Overflow guards (the sums never wrap):
//   - a 16-bit block also widens before an addition that could carry a sum
//     past 65535 (each addition rounds up by up to one half, and the weight
//     sums are not saved, so after a load they start again from 0);
//   - a 24-bit entry whose sums could pass 16,777,215 with the next addition
//     has all its rows halved first (rounding down; the strategy, a ratio of
//     the rows, is kept), as often as needed.
// SetActionRow writes trunc(10000 x value), saturated to the width of the
// block, at the block's own value positions (16- or 24-bit).
//
// Saved format (little-endian, no padding):
//   1. lock section: per entry in layout order the lock part
//      (storage_interface.h)
//   2. uint8 data format (1; a larger value throws
//      "ERROR: incompatible data")
//   3. per block: uint8 wide flag; then per entry, per action: int16 L and L
//      bytes of the row in the 32-value block format, 16-bit variant for a
//      flag 0, 24-bit variant otherwise (block_codec.h; EncodeU24Blocks
//      below writes it). The weight sums are not stored.
#pragma once

#include <mutex>
#include <vector>

#include "storage/river_storage.h"

class AdaptiveRiverStorage : public RiverStorageBase {
 public:
  explicit AdaptiveRiverStorage(const RiverLayout* layout);
  ~AdaptiveRiverStorage() override;

  bool Allocate(uint32_t nodeIndex) override;
  void Release() noexcept override;
  void GetStrategy(PooledArray* out, int32_t t, int32_t e, const float* defaultStrategy) override;
  void SetActionRow(int32_t t, int32_t e, int32_t action, const PooledArray& values) override;
  void UpdateRegrets(int32_t, int32_t, const PooledArray&, const PooledArray*, const std::vector<int16_t>*,
                     double) override {}
  void AccumulateStrategy(int32_t t, int32_t e, const PooledArray* arrays, float weight) override;
  void Save(BinaryWriter& writer) override;
  void Load(BinaryReader& reader) override;
  const char* KindName() const override { return "AdaptiveRiverStorage"; }

  // Gives block b zeroed 16-bit memory, or converts it to 24 bits when it is
  // marked wide. False when memory cannot be had (the block stays as it was).
  bool AllocateBlock(int32_t b);
  // The row's values as int32 (either width); the block must have memory.
  void ReadRow(int32_t t, int32_t entry, int32_t action, int32_t* out) const;

  int32_t dataFormat = 1;
  std::vector<uint8_t*> blockValues;
  std::vector<uint8_t> wideBlocks;
  std::vector<float> weightSums;
  // Held by every operation on the values during a solve: the river
  // subgames of one turn runout run as separate tasks on one block, and a
  // widening replaces the block's memory under the other tasks' rows.
  std::mutex valuesMutex;

 private:
  int64_t ValueIndex(int32_t t, int32_t entry, int32_t action) const;
  // Widens block t for good; throws "out of memory" when it cannot.
  void Widen(int32_t t);
};

// Writes a row of values below 2^24 in the 24-bit variant of the block
// format; returns the position past the last byte. At most
// 3 x count + blocks + tail groups bytes.
uint8_t* EncodeU24Blocks(uint8_t* out, const int32_t* row, int32_t count);
