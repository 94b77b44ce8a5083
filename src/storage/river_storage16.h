// RiverStorage16: the average-strategy sums of one river decision node as
// unsigned 16-bit rows, each with a power-of-two exponent of its own.
//
// A row with exponent k (rowShifts, index entry x actionCount + action) and
// stored values u stands for the sums u * 2^k. Every accumulation weight is
// multiplied by weightFactor (16) first; a row whose new sums would pass
// rowLimit (65535) is halved (rounding down) and its exponent raised until
// they fit, so the rows never wrap and keep their 16 most significant bits.
// Regret matching over the rows uses 64-bit totals of the shifted values, so
// long solves (exponents of 16 and more) cannot overflow the totals either.
// Accumulation applies no lock mask.
//
// Memory: the rows of each entry are kept coded (CodedEntryStore,
// river16_blocks.h) and decoded for each accumulation, strategy read, row
// edit or save; an entry never written takes no memory. Allocate takes no
// memory: it marks the blocks this process keeps (IsBlockLocal), and only
// those take rows; the others read as zeros and drop writes, as does every
// block before Allocate and after Release.
//
// Saved format (little-endian, no padding):
//   1. lock section: per entry in layout order the lock part
//      (storage_interface.h)
//   2. uint8 data format (1; a larger value throws
//      "ERROR: incompatible data")
//   3. per block: float32 weight factor; the whole rowShifts table
//      (totalEntries x actionCount uint8, index order); then per entry, per
//      action a coded row (river16_blocks.h). The factor and the table repeat
//      before every block; the last copies remain.
// Blocks without memory are written as zero rows and read into nothing. A
// weight factor that is not positive and finite throws
// "ERROR: incompatible data".
#pragma once

#include <algorithm>
#include <vector>

#include "storage/river16_blocks.h"
#include "storage/river_storage.h"

class RiverStorage16 : public RiverStorageBase {
 public:
  explicit RiverStorage16(const RiverLayout* layout);

  bool Allocate(uint32_t nodeIndex) override;
  void Release() noexcept override;
  void GetStrategy(PooledArray* out, int32_t t, int32_t e, const float* defaultStrategy) override;
  void SetActionRow(int32_t t, int32_t e, int32_t action, const PooledArray& values) override;
  void UpdateRegrets(int32_t, int32_t, const PooledArray&, const PooledArray*, const std::vector<int16_t>*,
                     double) override {}
  void AccumulateStrategy(int32_t t, int32_t e, const PooledArray* arrays, float weight) override;
  void Save(BinaryWriter& writer) override;
  void Load(BinaryReader& reader) override;
  const char* KindName() const override { return "RiverStorage16"; }

  uint8_t& ShiftOf(int32_t t, int32_t e, int32_t action) {
    return rowShifts[static_cast<size_t>(EntryIndex(t, e)) * layout->actionCount + action];
  }
  // The stored values of one row (handCount values; zeros for a row never
  // written or a block not kept here).
  std::vector<uint16_t> RowValues(int32_t t, int32_t e, int32_t action);
  // Replaces the stored values of one row (handCount values), its exponent
  // untouched; nothing for a block not kept here.
  void SetRowValues(int32_t t, int32_t e, int32_t action, const uint16_t* values);
  bool IsKept(int32_t t) const { return keptBlocks[static_cast<size_t>(t)] != 0; }
  // Whether Allocate marked any block or any entry holds rows.
  bool HoldsMemory() const;

  uint32_t rowLimit = 65535;
  int32_t dataFormat = 1;
  std::vector<uint8_t> rowShifts;
  float weightFactor = 16.0f;
  std::vector<uint8_t> keptBlocks;  // per block: 1 once Allocate found it kept here
  CodedEntryStore entries;

 private:
  // The rows of entry `entry` (layout index) of block t decoded into the
  // thread's scratch (actionCount x handCount values), zeros for an entry
  // never written; null when the block is not kept here, and with
  // needStored also for an entry never written.
  uint16_t* EntryRows(int32_t t, int32_t entry, bool needStored);
  // Row `action` of entry `entry` in its decoded rows.
  uint16_t* Row(uint16_t* rows, int32_t, int32_t entry, int32_t action) const {
    return rows + static_cast<size_t>(action) * static_cast<size_t>(std::max(layout->entries[entry].handCount, 0));
  }
  const uint16_t* Row(const uint16_t* rows, int32_t t, int32_t entry, int32_t action) const {
    return Row(const_cast<uint16_t*>(rows), t, entry, action);
  }
};
