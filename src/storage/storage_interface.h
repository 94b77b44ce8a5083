// The per-node strategy storage: regrets (primary storage) or average-
// strategy sums (second storage) of one decision node, behind one abstract
// interface whose classes differ by street and compression.
//
// Addressing: t is the turn runout (unit of a TurnStorage, block of a river
// storage), e the river entry within block t; -1 where it does not apply.
// Storages do not check their indexes.
//
// Lock part of the saved formats (little-endian, no padding):
//   uint32 flags
//   when flags has COMBO_LOCKED:
//     int16 L   mask length (hand count)
//     int16 N   number of runs
//     N x int16 run lengths, alternating free (0) and locked (1) hands,
//               starting with free (the first run may be 0); they add up to L
#pragma once

#include <cstdint>
#include <vector>

#include "storage/pooled_array.h"

class BinaryWriter;
class BinaryReader;
class StorageStreamInterface;

constexpr uint32_t LOCKED = 1u << 0;        // strategy of the unit/entry frozen
constexpr uint32_t COMBO_LOCKED = 1u << 1;  // some hands locked; mask valid

// One per flop unit, turn unit or river entry. The record owns its mask
// (array new); mask is non-null exactly while COMBO_LOCKED is set.
struct LockRecord {
  uint32_t flags = 0;
  uint8_t* mask = nullptr;
  int32_t maskLength = 0;

  LockRecord() = default;
  LockRecord(const LockRecord&) = delete;
  LockRecord& operator=(const LockRecord&) = delete;
  LockRecord(LockRecord&& other) noexcept;
  LockRecord& operator=(LockRecord&& other) noexcept;
  ~LockRecord() { delete[] mask; }

  // Sets COMBO_LOCKED with a copy of `length` mask bytes.
  void SetMask(const uint8_t* bytes, int32_t length);
  // Clears COMBO_LOCKED and releases the mask.
  void ClearMask();
};

// Writes / reads the lock part above. ReadLockPart checks the data against
// the row's hand count: a mask length other than handCount or a negative run
// throws std::runtime_error "ERROR: incompatible data"; runs that end short
// leave the remaining hands free, runs that go past L are cut.
void WriteLockPart(BinaryWriter& writer, const LockRecord& record);
void ReadLockPart(BinaryReader& reader, LockRecord& record, int32_t handCount);

class StorageInterface {
 public:
  virtual ~StorageInterface() = default;

  // Gives the storage its memory, every value reading 0. False when memory is
  // short (or std::bad_alloc); what was obtained until then stays until
  // Release or destruction.
  virtual bool Allocate(uint32_t nodeIndex) = 0;
  // Gives back everything Allocate took, so that the storage is as before its
  // first Allocate (lock records stay). Its values are lost: only for a
  // storage whose allocation is being undone. Allocates nothing, never throws.
  virtual void Release() noexcept = 0;
  virtual int32_t GetHandCount(int32_t t, int32_t e) = 0;
  // Regret matching into out[a] (one array per action): min(1, v_a / sum)
  // where the sum is at least FLT_MIN, else defaultStrategy[a].
  virtual void GetStrategy(PooledArray* out, int32_t t, int32_t e, const float* defaultStrategy) = 0;
  // reach x strategy in one pass when the class can; false (out untouched) otherwise.
  virtual int32_t GetWeightedStrategy(PooledArray* out, const PooledArray& reach, int32_t t,
                                      int32_t e, const float* defaultStrategy) {
    return 0;
  }
  virtual int32_t ReservedQuery(void* pointer, int32_t t, int32_t e) { return 0; }
  virtual void SetActionRow(int32_t t, int32_t e, int32_t action, const PooledArray& values) = 0;
  // r += sign(d) |d|^0.75 with d = actionValues[a][h] - nodeValues[h]; results
  // below FLT_MIN become 0; hands locked in the mask keep their regrets.
  virtual void UpdateRegrets(int32_t t, int32_t e, const PooledArray& nodeValues,
                             const PooledArray* actionValues,
                             const std::vector<int16_t>* strengthRuns, double scale) = 0;
  // Strategy, node values and update in one pass when the class can; false otherwise.
  virtual int32_t UpdateRegretsFused(int32_t t, int32_t e, PooledArray& nodeValues,
                                     const PooledArray* actionValues,
                                     const std::vector<int16_t>* strengthRuns, double scale,
                                     const float* defaultStrategy) {
    return 0;
  }
  // sum_a[h] += weight x arrays[a][h] for unlocked hands; nothing for weight <= 0.
  virtual void AccumulateStrategy(int32_t t, int32_t e, const PooledArray* arrays, float weight) = 0;
  virtual int64_t GetValueCount(int32_t index) = 0;
  virtual void Save(BinaryWriter& writer) = 0;
  virtual void Load(BinaryReader& reader) = 0;
  // Stream-backed storages only; the others have nothing to open (null).
  virtual StorageStreamInterface* OpenBlock(StorageStreamInterface* stream, int32_t block,
                                            int32_t reserveValues) {
    return nullptr;
  }
  virtual StorageStreamInterface* CloseBlock(StorageStreamInterface* stream, int32_t block,
                                             bool writeBack) {
    return nullptr;
  }
  virtual LockRecord* GetLockRecord(int32_t t, int32_t e) = 0;
  virtual void PrefetchBlock(int32_t block, int32_t entry) {}
  virtual void ExportValues(BinaryWriter& writer, int32_t worker, int32_t nodeIndex) {}
  virtual void ImportValues(BinaryReader& reader, int32_t worker, int32_t nodeIndex) {}

  // The class name ("StorageUnit", "RiverStorage", ...), for reports and tests.
  virtual const char* KindName() const = 0;
};
