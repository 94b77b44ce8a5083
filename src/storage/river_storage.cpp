// River layout and float river storage (layout and format in the header).
#include "storage/river_storage.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "codec/binary_stream.h"
#include "storage/solver_globals.h"
#include "storage/array_kernels.h"
#include "storage/turn_storage.h"

// BuildRiverLayout gets these arrays from malloc, so free, not delete, releases them.
RiverLayout::~RiverLayout() {
  std::free(blocks);
  std::free(entries);
  std::free(spans);
}

std::unique_ptr<RiverLayout> BuildRiverLayout(int32_t actionCount,
                                              const std::vector<std::vector<int32_t>>& childHandCounts) {
  auto layout = std::make_unique<RiverLayout>();
  int32_t blockCount = static_cast<int32_t>(childHandCounts.size());
  int64_t entryCount = 0;
  for (const auto& block : childHandCounts) entryCount += static_cast<int64_t>(block.size());
  layout->actionCount = actionCount;
  layout->blockCount = blockCount;
  layout->totalEntries = static_cast<int32_t>(entryCount);
  // Each array gets one spare slot. No size is then ever 0, so a null result can only mean
  // failure.
  layout->blocks = static_cast<RiverBlock*>(std::malloc(sizeof(RiverBlock) * (blockCount + 1)));
  layout->entries = static_cast<RiverEntry*>(std::malloc(sizeof(RiverEntry) * (entryCount + 1)));
  layout->spans = static_cast<RiverBlockSpan*>(std::malloc(sizeof(RiverBlockSpan) * (blockCount + 1)));
  if (!layout->blocks || !layout->entries || !layout->spans) ThrowOutOfMemory();
  int64_t offset = 0, total = 0;
  int32_t entry = 0;
  // Example with 2 actions and one block of hand counts {5, 8}. Entry 0 gets offset 0 and stride
  // 8, taking 16 values; entry 1 gets offset 16 and takes 16 more. The span is {0, 32}, while
  // totalValues counts only 5 x 2 + 8 x 2 = 26.
  for (int32_t b = 0; b < blockCount; ++b) {
    layout->blocks[b] = {entry, static_cast<int32_t>(childHandCounts[b].size())};
    int64_t start = offset;
    for (int32_t hands : childHandCounts[b]) {
      layout->entries[entry++] = {static_cast<int32_t>(offset), hands};
      offset += static_cast<int64_t>(RiverLayout::Stride(hands)) * actionCount;
      total += static_cast<int64_t>(hands) * actionCount;
    }
    layout->spans[b] = {static_cast<int32_t>(start), static_cast<int32_t>(offset - start)};
    // Stops the build once the running offset leaves the int32 range used for offsets and spans.
    if (offset > INT32_MAX) throw std::runtime_error("ERROR: river layout too large");
  }
  layout->paddedValues = static_cast<int32_t>(offset);
  layout->totalValues = static_cast<int32_t>(total);
  return layout;
}

// At least one lock record, so the array is never of size 0 when the layout has no entries.
RiverStorageBase::RiverStorageBase(const RiverLayout* riverLayout)
    : layout(riverLayout), lockRecords(new LockRecord[riverLayout->totalEntries > 0 ? riverLayout->totalEntries : 1]) {}

UncompressedRiverStorage::UncompressedRiverStorage(const RiverLayout* riverLayout)
    : RiverStorageBase(riverLayout), touchMarks(riverLayout->blockCount) {}

UncompressedRiverStorage::~UncompressedRiverStorage() { std::free(valueData); }

// Asks for one spare value beyond paddedValues. The old array is freed only once the new one is
// had, so a failure keeps the old values and marks. Success clears every mark, so each block is
// zeroed on its next touch.
bool UncompressedRiverStorage::Allocate(uint32_t nodeIndex) {
  void* data = std::malloc(static_cast<size_t>(BytesPerValue()) * (static_cast<size_t>(layout->paddedValues) + 1));
  if (!data) return false;
  std::free(valueData);
  valueData = data;
  touchMarks.ClearAll();
  return true;
}

void UncompressedRiverStorage::Release() noexcept {
  std::free(valueData);
  valueData = nullptr;
  touchMarks.ClearAll();
}

// Zeroes the block's whole span, stride padding included. It reports success every time, so a
// block is zeroed once until the marks are cleared.
void UncompressedRiverStorage::TouchBlock(int32_t block) {
  touchMarks.Touch(block, [&] {
    const RiverBlockSpan& span = layout->spans[block];
    std::memset(static_cast<uint8_t*>(valueData) + BytesPerValue() * span.valueStart, 0,
                static_cast<size_t>(BytesPerValue() * span.valueCount));
    return true;
  });
}

// Writes exactly what Load reads. A storage without values (never allocated)
// writes its values as zeros, as they read before the first touch.
void UncompressedRiverStorage::Save(BinaryWriter& writer) {
  // Every lock part comes before any value, in the order Load reads them.
  for (int32_t entry = 0; entry < layout->totalEntries; ++entry) WriteLockPart(writer, lockRecords[entry]);
  const int64_t width = BytesPerValue();
  std::vector<uint8_t> zeros;
  for (int32_t b = 0; b < layout->blockCount; ++b) {
    // A block is written from memory only once it has been zeroed or loaded. An untouched block
    // would hold uninitialised bytes, so zeros are written instead.
    bool present = valueData && touchMarks.IsReady(b);
    const RiverBlock& block = layout->blocks[b];
    for (int32_t i = 0; i < block.entryCount; ++i) {
      const RiverEntry& en = layout->entries[block.firstEntry + i];
      size_t rowBytes = static_cast<size_t>(width * en.handCount);
      for (int32_t a = 0; a < layout->actionCount; ++a) {
        if (present) {
          const uint8_t* row = static_cast<const uint8_t*>(valueData) +
                               width * (en.valueOffset + static_cast<int64_t>(a) * RiverLayout::Stride(en.handCount));
          writer.Write(row, rowBytes);
        } else {
          // The zero buffer only grows, to the longest row seen so far.
          zeros.resize(std::max(zeros.size(), rowBytes), 0);
          writer.Write(zeros.data(), rowBytes);
        }
      }
    }
  }
}

void UncompressedRiverStorage::Load(BinaryReader& reader) {
  // Load needs an existing array to read into; it does not allocate one.
  if (!valueData) throw std::runtime_error("ERROR: storage not allocated");
  for (int32_t entry = 0; entry < layout->totalEntries; ++entry)
    ReadLockPart(reader, lockRecords[entry], layout->entries[entry].handCount);
  const int64_t width = BytesPerValue();
  for (int32_t b = 0; b < layout->blockCount; ++b) {
    const RiverBlock& block = layout->blocks[b];
    // Zero and mark first: a read that fails half way leaves zeros and read
    // values behind, never uninitialised memory.
    TouchBlock(b);
    for (int32_t i = 0; i < block.entryCount; ++i) {
      const RiverEntry& en = layout->entries[block.firstEntry + i];
      for (int32_t a = 0; a < layout->actionCount; ++a) {
        uint8_t* row = static_cast<uint8_t*>(valueData) +
                       width * (en.valueOffset + static_cast<int64_t>(a) * RiverLayout::Stride(en.handCount));
        // Each row is read into its stride-padded place, and the padding keeps the zeros from the
        // touch.
        reader.Read(row, static_cast<size_t>(width * en.handCount));
      }
    }
  }
}

void RiverStorage::GetStrategy(PooledArray* out, int32_t t, int32_t e, const float* defaultStrategy) {
  const int32_t entry = EntryIndex(t, e);
  const int32_t hands = layout->entries[entry].handCount;
  const int32_t actions = layout->actionCount;
  // Without values, every hand of action a gets defaultStrategy[a].
  if (!valueData) {
    for (int32_t a = 0; a < actions; ++a) {
      ResizePresent(out[a], hands, false);
      for (int32_t h = 0; h < hands; ++h) out[a].data[h] = defaultStrategy[a];
    }
    return;
  }
  // Touching first makes a never-used block read as zeros rather than uninitialised memory.
  TouchBlock(t);
  // Two and three actions go to dedicated kernels. Any other count sums the rows per hand below
  // and normalises each row by that sum.
  if (actions == 2) {
    ResizePresent(out[0], hands, true);
    ResizePresent(out[1], hands, true);
    NormalizeFloat2(Row(entry, 0), Row(entry, 1), out[0].data, out[1].data, hands, defaultStrategy);
    return;
  }
  if (actions == 3) {
    for (int32_t a = 0; a < 3; ++a) ResizePresent(out[a], hands, true);
    NormalizeFloat3(Row(entry, 0), Row(entry, 1), Row(entry, 2), out[0].data, out[1].data, out[2].data, hands,
                    defaultStrategy);
    return;
  }
  PooledArray sum;
  ResizePresent(sum, hands, true);
  // The sum starts as a copy of row 0, and every later action adds onto it.
  if (hands > 0) std::memcpy(sum.data, Row(entry, 0), 4 * static_cast<size_t>(hands));
  for (int32_t a = 1; a < actions; ++a) {
    const float* row = Row(entry, a);
    for (int32_t h = 0; h < hands; ++h) sum.data[h] += row[h];
  }
  for (int32_t a = 0; a < actions; ++a) NormalizeStrategyN(out[a], Row(entry, a), hands, sum.data, defaultStrategy[a]);
}

void RiverStorage::SetActionRow(int32_t t, int32_t e, int32_t action, const PooledArray& values) {
  TouchBlock(t);
  const int32_t entry = EntryIndex(t, e);
  const int32_t hands = layout->entries[entry].handCount;
  float* row = Row(entry, action);
  if (values.data) {
    std::memcpy(row, values.data, 4 * static_cast<size_t>(hands));
  } else {
    std::memset(row, 0, 4 * static_cast<size_t>(hands));  // an absent array stands for zeros
  }
}

void RiverStorage::UpdateRegrets(int32_t t, int32_t e, const PooledArray& nodeValues, const PooledArray* actionValues,
                                 const std::vector<int16_t>* strengthRuns, double scale) {
  TouchBlock(t);
  const int32_t entry = EntryIndex(t, e);
  // A non-zero mask byte marks a locked hand, whose regrets stay unchanged.
  const uint8_t* mask = lockRecords[entry].mask;
  // The hand loop runs over nodeValues.count, not over the entry's handCount.
  const int32_t n = nodeValues.count;
  const float* node = nodeValues.data;
  for (int32_t a = 0; a < layout->actionCount; ++a) {
    float* r = Row(entry, a);
    const float* v = actionValues[a].data;
    for (int32_t h = 0; h < n; ++h) {
      if (mask && mask[h] != 0) continue;
      // A missing node or action array counts as zeros for every hand.
      r[h] = UpdatedRegret(r[h], (v ? v[h] : 0.0f) - (node ? node[h] : 0.0f));
    }
  }
}

void RiverStorage::AccumulateStrategy(int32_t t, int32_t e, const PooledArray* arrays, float weight) {
  // Returning before the touch means a non-positive weight neither changes nor initialises the
  // block.
  if (weight <= 0.0f) return;
  TouchBlock(t);
  const int32_t entry = EntryIndex(t, e);
  for (int32_t a = 0; a < layout->actionCount; ++a)
    AccumulateMasked(Row(entry, a), arrays[a], lockRecords[entry].mask, weight);
}
