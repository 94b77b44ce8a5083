// Float storages of flop and turn nodes.
//
// StorageUnit: one float row per action over the hands of one hand list
// (the root list for a flop node, one turn runout's list in a TurnStorage).
// TurnStorage: one StorageUnit per turn runout, in runout order.
//
// Unit format (Save writes, Load reads; little-endian, no padding):
//   the lock part (storage_interface.h)
//   every row in action order: count x float32
// A TurnStorage is its units' formats back to back, no count or header.
// Export/import format (worker exchange): the raw rows (count x float32 each)
// of the unit, or of the units assigned to the worker, no header.
#pragma once

#include <vector>

#include "storage/storage_interface.h"

class StorageUnit : public StorageInterface {
 public:
  StorageUnit(int32_t actionCount, int32_t handCount);
  StorageUnit(StorageUnit&& other) noexcept;
  StorageUnit& operator=(StorageUnit&&) = delete;
  ~StorageUnit() override;

  bool Allocate(uint32_t nodeIndex) override;
  void Release() noexcept override;
  int32_t GetHandCount(int32_t t, int32_t e) override { return handCount; }
  void GetStrategy(PooledArray* out, int32_t t, int32_t e, const float* defaultStrategy) override;
  void SetActionRow(int32_t t, int32_t e, int32_t action, const PooledArray& values) override;
  void UpdateRegrets(int32_t t, int32_t e, const PooledArray& nodeValues, const PooledArray* actionValues,
                     const std::vector<int16_t>* strengthRuns, double scale) override;
  void AccumulateStrategy(int32_t t, int32_t e, const PooledArray* arrays, float weight) override;
  int64_t GetValueCount(int32_t index) override;
  void Save(BinaryWriter& writer) override;
  void Load(BinaryReader& reader) override;
  LockRecord* GetLockRecord(int32_t t, int32_t e) override { return &lockRecord; }
  void ExportValues(BinaryWriter& writer, int32_t worker, int32_t nodeIndex) override;
  void ImportValues(BinaryReader& reader, int32_t worker, int32_t nodeIndex) override;
  const char* KindName() const override { return "StorageUnit"; }

  int32_t actionCount;
  int32_t handCount;
  std::vector<FloatRow> rows;
  LockRecord lockRecord;

 private:
  // Gives the row n zeroed-or-not floats (replacing its data when the count differs).
  void SizeRow(FloatRow& row, int32_t n);
};

class TurnStorage : public StorageInterface {
 public:
  // One unit per turn runout with the given hand counts.
  TurnStorage(int32_t actionCount, const std::vector<int32_t>& recordHandCounts);

  bool Allocate(uint32_t nodeIndex) override;
  void Release() noexcept override {
    for (StorageUnit& unit : units) unit.Release();
  }
  int32_t GetHandCount(int32_t t, int32_t e) override { return units[t].handCount; }
  void GetStrategy(PooledArray* out, int32_t t, int32_t e, const float* defaultStrategy) override {
    units[t].GetStrategy(out, -1, -1, defaultStrategy);
  }
  int32_t GetWeightedStrategy(PooledArray* out, const PooledArray& reach, int32_t t, int32_t e,
                              const float* defaultStrategy) override {
    return units[t].GetWeightedStrategy(out, reach, -1, -1, defaultStrategy);
  }
  int32_t ReservedQuery(void* pointer, int32_t t, int32_t e) override {
    return units[t].ReservedQuery(pointer, t, e);
  }
  void SetActionRow(int32_t t, int32_t e, int32_t action, const PooledArray& values) override {
    units[t].SetActionRow(-1, -1, action, values);
  }
  void UpdateRegrets(int32_t t, int32_t e, const PooledArray& nodeValues, const PooledArray* actionValues,
                     const std::vector<int16_t>* strengthRuns, double scale) override {
    units[t].UpdateRegrets(-1, -1, nodeValues, actionValues, strengthRuns, scale);
  }
  int32_t UpdateRegretsFused(int32_t t, int32_t e, PooledArray& nodeValues, const PooledArray* actionValues,
                             const std::vector<int16_t>* strengthRuns, double scale,
                             const float* defaultStrategy) override {
    return units[t].UpdateRegretsFused(-1, -1, nodeValues, actionValues, strengthRuns, scale, defaultStrategy);
  }
  void AccumulateStrategy(int32_t t, int32_t e, const PooledArray* arrays, float weight) override {
    if (weight <= 0.0f) return;
    units[t].AccumulateStrategy(-1, -1, arrays, weight);
  }
  int64_t GetValueCount(int32_t index) override;
  void Save(BinaryWriter& writer) override;
  void Load(BinaryReader& reader) override;
  LockRecord* GetLockRecord(int32_t t, int32_t e) override { return units[t].GetLockRecord(-1, -1); }
  void ExportValues(BinaryWriter& writer, int32_t worker, int32_t nodeIndex) override;
  void ImportValues(BinaryReader& reader, int32_t worker, int32_t nodeIndex) override;
  const char* KindName() const override { return "TurnStorage"; }

  std::vector<StorageUnit> units;
};

// r + sign(d) |d|^0.75 floored at FLT_MIN (below it: 0). The power is
// sqrt(|d|) x sqrt(sqrt(|d|)), as every float storage computes it.
float UpdatedRegret(float regret, float d);
