// River storage layout and the float river storage.
//
// RiverLayout (one per action count, owned by the game tree): one block per
// turn runout, one entry per river runout of that turn. With
// stride(entry) = handCount rounded up to a multiple of 4, the entries are
// laid out block by block, entry by entry, each taking stride x actionCount
// values; the value of entry E, action a, hand h is at
// entries[E].valueOffset + a x stride + h. Padding hands are never read.
//
// River format (Save writes, Load reads; little-endian, no padding):
//   1. per entry, in entry order: the lock part (storage_interface.h)
//   2. the values block by block, entry by entry, action by action: the
//      row's handCount raw values of BytesPerValue bytes (float32 for
//      RiverStorage); the stride padding is not stored
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "storage/storage_interface.h"

struct RiverBlock {
  int32_t firstEntry;
  int32_t entryCount;
};

struct RiverEntry {
  int32_t valueOffset;
  int32_t handCount;
};

struct RiverBlockSpan {
  int32_t valueStart;
  int32_t valueCount;
};

// The three arrays are malloc'd and freed with the layout.
struct RiverLayout {
  RiverBlock* blocks = nullptr;
  RiverEntry* entries = nullptr;
  RiverBlockSpan* spans = nullptr;
  int32_t actionCount = 0;
  int32_t blockCount = 0;
  int32_t totalEntries = 0;
  int32_t paddedValues = 0;
  int32_t totalValues = 0;

  RiverLayout() = default;
  RiverLayout(const RiverLayout&) = delete;
  RiverLayout& operator=(const RiverLayout&) = delete;
  ~RiverLayout();

  static int32_t Stride(int32_t handCount) { return (handCount + 3) & ~3; }
  // Position of row `action` of entry `entry` (layout index) among the values
  // of its block t (the block's span starts at 0).
  int64_t BlockRowOffset(int32_t t, int32_t entry, int32_t action) const {
    const RiverEntry& en = entries[entry];
    return (en.valueOffset - spans[t].valueStart) + static_cast<int64_t>(action) * Stride(en.handCount);
  }
};

// Builds the layout for actionCount actions from the hand counts of the
// river runouts of every turn runout (the runout tree's childHandCounts, in
// record order). Throws std::bad_alloc when the arrays cannot be had.
std::unique_ptr<RiverLayout> BuildRiverLayout(int32_t actionCount,
                                              const std::vector<std::vector<int32_t>>& childHandCounts);

// First-touch marks, one per block. Several threads can work on one block at
// the same time (the river subgames of one turn runout are separate tasks,
// each on its own entries), so a block is initialised exactly once: the
// thread that moves the mark from clear to busy initialises the block and
// then marks it ready (release); any other thread that finds the mark busy
// waits for ready (acquire) before it uses the block. A failed
// initialisation (no memory) clears the mark again.
class FirstTouchMarks {
 public:
  explicit FirstTouchMarks(int32_t count)
      : marks(new std::atomic<uint8_t>[count > 0 ? count : 1]()), count(count > 0 ? count : 1) {}

  bool IsReady(int32_t block) const { return marks[block].load(std::memory_order_acquire) == kReady; }
  // Runs init (returning false when the block cannot be initialised) unless
  // the block is ready; true when it is ready afterwards.
  template <class Init>
  bool Touch(int32_t block, Init&& init) {
    if (IsReady(block)) return true;
    for (;;) {
      uint8_t seen = kClear;
      if (marks[block].compare_exchange_strong(seen, kBusy, std::memory_order_acquire)) {
        const bool ready = init();
        marks[block].store(ready ? kReady : kClear, std::memory_order_release);
        return ready;
      }
      if (seen == kReady) return true;
      std::this_thread::yield();
    }
  }
  // For single-threaded paths (allocation, loading).
  void SetReady(int32_t block) { marks[block].store(kReady, std::memory_order_release); }
  void ClearAll() noexcept {
    for (int32_t b = 0; b < count; ++b) marks[b].store(kClear, std::memory_order_relaxed);
  }

 private:
  static constexpr uint8_t kClear = 0, kBusy = 1, kReady = 2;
  std::unique_ptr<std::atomic<uint8_t>[]> marks;
  int32_t count;
};

class RiverStorageBase : public StorageInterface {
 public:
  explicit RiverStorageBase(const RiverLayout* layout);

  int32_t GetHandCount(int32_t t, int32_t e) override {
    return layout->entries[layout->blocks[t].firstEntry + e].handCount;
  }
  int64_t GetValueCount(int32_t index) override { return layout->totalValues; }
  LockRecord* GetLockRecord(int32_t t, int32_t e) override {
    return &lockRecords[layout->blocks[t].firstEntry + e];
  }

  const RiverLayout* layout;
  std::unique_ptr<LockRecord[]> lockRecords;

 protected:
  int32_t EntryIndex(int32_t t, int32_t e) const { return layout->blocks[t].firstEntry + e; }
};

class UncompressedRiverStorage : public RiverStorageBase {
 public:
  explicit UncompressedRiverStorage(const RiverLayout* layout);
  ~UncompressedRiverStorage() override;

  // Takes a fresh, uninitialised value array (releasing an old one and its
  // marks); blocks are zeroed on first touch.
  bool Allocate(uint32_t nodeIndex) override;
  void Release() noexcept override;
  void Save(BinaryWriter& writer) override;
  void Load(BinaryReader& reader) override;
  virtual int64_t BytesPerValue() const = 0;

  void* valueData = nullptr;
  // Ready once the block's values are initialised (zeroed or loaded).
  FirstTouchMarks touchMarks;

 protected:
  void TouchBlock(int32_t block);
};

class RiverStorage : public UncompressedRiverStorage {
 public:
  explicit RiverStorage(const RiverLayout* layout) : UncompressedRiverStorage(layout) {}

  void GetStrategy(PooledArray* out, int32_t t, int32_t e, const float* defaultStrategy) override;
  void SetActionRow(int32_t t, int32_t e, int32_t action, const PooledArray& values) override;
  void UpdateRegrets(int32_t t, int32_t e, const PooledArray& nodeValues, const PooledArray* actionValues,
                     const std::vector<int16_t>* strengthRuns, double scale) override;
  void AccumulateStrategy(int32_t t, int32_t e, const PooledArray* arrays, float weight) override;
  int64_t BytesPerValue() const override { return 4; }
  const char* KindName() const override { return "RiverStorage"; }

 private:
  float* Row(int32_t entry, int32_t action) {
    const RiverEntry& en = layout->entries[entry];
    return static_cast<float*>(valueData) + en.valueOffset +
           static_cast<int64_t>(action) * RiverLayout::Stride(en.handCount);
  }
};
