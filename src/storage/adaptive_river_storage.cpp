// AdaptiveRiverStorage (rules and saved format in the header).
#include "storage/adaptive_river_storage.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "codec/binary_stream.h"
#include "storage/array_kernels.h"
#include "storage/block_codec.h"
#include "storage/river16_blocks.h"
#include "storage/short_river_storage.h"

namespace {

constexpr int32_t kMax24 = 16777215;
constexpr int32_t kRowBuffer = 1082;

// A non-owning PooledArray over the first n values of another.
struct ArrayView {
  PooledArray array;
  // Borrows the source's pointer and caps the count at n, so a kernel that walks source.count
  // touches only the entry's hc hands even when the source array is longer.
  ArrayView(const PooledArray& source, int32_t n) {
    array.data = source.data;
    array.count = std::min(source.count, n);
  }
  // Empties the member before its own destructor runs, so the view ends holding none of the
  // source's data.
  ~ArrayView() {
    array.data = nullptr;
    array.count = 0;
  }
};

// Scratch row of int32 values with room for any river row.
struct IntRow {
  int32_t stack[kRowBuffer];
  std::vector<int32_t> heap;
  int32_t* data;
  // Points data at the stack array; only a row longer than kRowBuffer resizes the vector and
  // points there instead.
  explicit IntRow(int32_t n) : data(stack) {
    if (n > kRowBuffer) {
      heap.resize(static_cast<size_t>(n));
      data = heap.data();
    }
  }
};

// Worst-case output size of EncodeU24Blocks: 3 bytes per value, one header per full 32-value block
// and one mode byte per tail group of up to 8. For 70 values: 210 + 2 + 1 = 213.
int64_t MaxU24BlockBytes(int32_t count) { return 3LL * count + count / 32 + (count % 32 + 7) / 8; }

// Writes the low bytes of v, least significant first.
void Put(uint8_t*& out, int32_t v, int bytes) {
  for (int b = 0; b < bytes; ++b) *out++ = static_cast<uint8_t>(v >> (8 * b));
}

}  // namespace

uint8_t* EncodeU24Blocks(uint8_t* out, const int32_t* row, int32_t count) {
  int32_t i = 0;
  // Full 32-value blocks: one header byte holds a 2-bit mode per group of 8, with group g at bits
  // 2g. Mode 0 means all eight are zero and writes no bytes; modes 1 to 3 give the bytes per
  // value. Groups with maxima 0, 200, 70000 and 300 get modes 0, 1, 3 and 2, so the header is 0 +
  // 4 + 48 + 128 = 180.
  for (; count - i >= 32; i += 32) {
    int modes[4];
    uint8_t header = 0;
    for (int g = 0; g < 4; ++g) {
      int32_t m = 0;
      for (int k = 0; k < 8; ++k) m = std::max(m, row[i + 8 * g + k]);
      modes[g] = m == 0 ? 0 : m <= 255 ? 1 : m <= 65535 ? 2 : 3;
      header = static_cast<uint8_t>(header | (modes[g] << (2 * g)));
    }
    *out++ = header;
    for (int g = 0; g < 4; ++g) {
      if (modes[g] == 0) continue;
      for (int k = 0; k < 8; ++k) Put(out, row[i + 8 * g + k], modes[g]);
    }
  }
  // The tail under 32 values goes in groups of up to 8, each led by its own mode byte 0 to 2 for 1
  // to 3 bytes per value. There is no all-zero mode here, so a zero group still costs one byte per
  // value.
  while (i < count) {
    int32_t k = std::min(8, count - i);
    int32_t m = 0;
    for (int32_t j = 0; j < k; ++j) m = std::max(m, row[i + j]);
    int mode = m <= 255 ? 0 : m <= 65535 ? 1 : 2;
    *out++ = static_cast<uint8_t>(mode);
    for (int32_t j = 0; j < k; ++j) Put(out, row[i + j], mode + 1);
    i += k;
  }
  return out;
}

// Each block starts with no memory and as narrow; there is one weight sum per entry across all
// blocks.
AdaptiveRiverStorage::AdaptiveRiverStorage(const RiverLayout* riverLayout)
    : RiverStorageBase(riverLayout),
      blockValues(static_cast<size_t>(riverLayout->blockCount), nullptr),
      wideBlocks(static_cast<size_t>(riverLayout->blockCount), 0),
      weightSums(static_cast<size_t>(riverLayout->totalEntries), 0.0f) {}

AdaptiveRiverStorage::~AdaptiveRiverStorage() {
  for (uint8_t* block : blockValues) std::free(block);
}

// Frees every block and marks each narrow again, so the next AllocateBlock starts it from zeroed
// 16-bit memory.
void AdaptiveRiverStorage::Release() noexcept {
  for (size_t b = 0; b < blockValues.size(); ++b) {
    std::free(blockValues[b]);
    blockValues[b] = nullptr;
    wideBlocks[b] = 0;
  }
}

// Position, in values, of the action's row inside block t: the entry's value offset relative to
// the block's first value, plus one stride per earlier action. Callers turn it into bytes by the
// block's width: uint16 pointer steps when narrow, 3 bytes per value when wide.
int64_t AdaptiveRiverStorage::ValueIndex(int32_t t, int32_t entry, int32_t action) const {
  const RiverEntry& en = layout->entries[entry];
  return (en.valueOffset - layout->spans[t].valueStart) +
         static_cast<int64_t>(action) * RiverLayout::Stride(en.handCount);
}

bool AdaptiveRiverStorage::AllocateBlock(int32_t b) {
  // At least one value, so a block with no values still gets a non-null pointer, which the other
  // methods take as allocated.
  const size_t n = static_cast<size_t>(std::max(layout->spans[b].valueCount, 1));
  if (!wideBlocks[b]) {
    if (blockValues[b]) return true;
    void* p = std::calloc(n, 2);
    if (!p) return false;
    blockValues[b] = static_cast<uint8_t*>(p);
    return true;
  }
  // Wide form: 3 bytes per value plus 11 zeroed spare bytes. Existing 16-bit values are copied
  // with a zero high byte, so no sum changes. The old memory is freed only after the copy, so it
  // is untouched when malloc fails.
  void* p = std::malloc(3 * n + 11);
  if (!p) return false;
  uint8_t* wide = static_cast<uint8_t*>(p);
  std::memset(wide + 3 * n, 0, 11);
  if (blockValues[b]) {
    Pack24(wide, reinterpret_cast<const uint16_t*>(blockValues[b]), static_cast<int32_t>(n));
  } else {
    std::memset(wide, 0, 3 * n);
  }
  std::free(blockValues[b]);
  blockValues[b] = wide;
  return true;
}

bool AdaptiveRiverStorage::Allocate(uint32_t nodeIndex) {
  // Stops at the first block that cannot get memory; blocks before it keep theirs. nodeIndex is
  // not used.
  for (int32_t b = 0; b < layout->blockCount; ++b) {
    if (!AllocateBlock(b)) return false;
  }
  return true;
}

void AdaptiveRiverStorage::Widen(int32_t t) {
  // The flag is set first because AllocateBlock picks the 24-bit path from it. It is reset on
  // failure so the block stays a consistent 16-bit one.
  wideBlocks[t] = 1;
  if (!AllocateBlock(t)) {
    wideBlocks[t] = 0;
    throw std::runtime_error("out of memory");
  }
}

void AdaptiveRiverStorage::ReadRow(int32_t t, int32_t entry, int32_t action, int32_t* out) const {
  const int32_t hc = layout->entries[entry].handCount;
  const int64_t index = ValueIndex(t, entry, action);
  if (wideBlocks[t]) {
    Unpack24(out, blockValues[t] + 3 * index, hc);
  } else {
    const uint16_t* row = reinterpret_cast<const uint16_t*>(blockValues[t]) + index;
    for (int32_t h = 0; h < hc; ++h) out[h] = row[h];
  }
}

void AdaptiveRiverStorage::AccumulateStrategy(int32_t t, int32_t e, const PooledArray* arrays, float x) {
  // Zero, negative and NaN weights add nothing.
  if (!(x > 0.0f)) return;
  // Taken before blockValues is read, because a widening by another task replaces the pointer.
  std::lock_guard<std::mutex> guard(valuesMutex);
  if (!blockValues[t]) return;  // never allocated
  const int32_t entry = EntryIndex(t, e);
  const int32_t hc = layout->entries[entry].handCount;
  const int32_t actions = layout->actionCount;
  const uint8_t* mask = lockRecords[entry].mask;
  // Upper bound of one addition per action: x * largest contribution + 1.
  std::vector<float> step(static_cast<size_t>(actions), 0.0f);
  for (int32_t a = 0; a < actions; ++a) {
    if (!arrays[a].data) continue;
    float m = 0.0f;
    const int32_t n = std::min(arrays[a].count, hc);
    for (int32_t h = 0; h < n; ++h) m = std::max(m, arrays[a].data[h]);
    // Each rounded addition adds at most x times the largest value plus one half, so the step
    // bounds the growth of any sum. With x = 2 and a largest value of 0.8 the step is 2.6.
    step[a] = x * m + 1.0f;
  }
  if (!wideBlocks[t]) {
    // Two things widen the whole block while it is narrow: an entry's weight passing 65535, or a
    // row's largest sum plus its step passing it.
    float w = weightSums[entry] + x;
    weightSums[entry] = w;
    bool widen = w > 65535.0f;
    for (int32_t a = 0; a < actions && !widen; ++a) {
      if (!arrays[a].data) continue;
      const uint16_t* row = reinterpret_cast<const uint16_t*>(blockValues[t]) + ValueIndex(t, entry, a);
      uint16_t m = 0;
      for (int32_t h = 0; h < hc; ++h) m = std::max(m, row[h]);
      if (static_cast<float>(m) + step[a] > 65535.0f) widen = true;
    }
    if (widen) Widen(t);
  }
  if (!wideBlocks[t]) {
    for (int32_t a = 0; a < actions; ++a) {
      ArrayView view(arrays[a], hc);
      AccumulateRoundedU16(reinterpret_cast<uint16_t*>(blockValues[t]) + ValueIndex(t, entry, a), view.array, mask,
                           x);
    }
    return;
  }
  // 24-bit block: halve the entry while an addition could pass 2^24 - 1.
  IntRow row(hc);
  // At most 24 rounds; after 24 halvings any 24-bit value is 0.
  for (int halvings = 0; halvings < 24; ++halvings) {
    bool fits = true;
    for (int32_t a = 0; a < actions && fits; ++a) {
      if (!arrays[a].data) continue;
      ReadRow(t, entry, a, row.data);
      int32_t m = 0;
      for (int32_t h = 0; h < hc; ++h) m = std::max(m, row.data[h]);
      if (static_cast<double>(m) + step[a] > kMax24) fits = false;
    }
    if (fits) break;
    // Every action row is halved, including rows without a contribution this time, so the ratios
    // that make up the strategy stay as they were.
    for (int32_t a = 0; a < actions; ++a) {
      ReadRow(t, entry, a, row.data);
      for (int32_t h = 0; h < hc; ++h) row.data[h] >>= 1;
      Pack24Int32(blockValues[t] + 3 * ValueIndex(t, entry, a), row.data, hc);
    }
  }
  for (int32_t a = 0; a < actions; ++a) {
    if (!arrays[a].data) continue;
    ReadRow(t, entry, a, row.data);
    ArrayView view(arrays[a], hc);
    AccumulateRoundedInt32(row.data, view.array, mask, x);
    // The clamp keeps each sum within the 3 bytes that Pack24Int32 stores.
    for (int32_t h = 0; h < hc; ++h) row.data[h] = std::clamp(row.data[h], 0, kMax24);
    Pack24Int32(blockValues[t] + 3 * ValueIndex(t, entry, a), row.data, hc);
  }
}

void AdaptiveRiverStorage::GetStrategy(PooledArray* out, int32_t t, int32_t e, const float* defaults) {
  const int32_t entry = EntryIndex(t, e);
  const int32_t hc = layout->entries[entry].handCount;
  const int32_t actions = layout->actionCount;
  std::lock_guard<std::mutex> guard(valuesMutex);
  // A block without memory reports the caller's defaults per action, or zeros when there are none.
  if (!blockValues[t]) {
    for (int32_t a = 0; a < actions; ++a) {
      ResizePresent(out[a], hc, false);
      for (int32_t h = 0; h < hc; ++h) out[a].data[h] = defaults ? defaults[a] : 0.0f;
    }
    return;
  }
  // When defaults were given, hands whose totals are below 1 get 1/actions (0.25 with four
  // actions), not the defaults themselves. Without defaults they get 0.
  const float fill = defaults && actions > 0 ? 1.0f / static_cast<float>(actions) : 0.0f;
  IntRow totals(hc), row(hc);
  std::fill(totals.data, totals.data + std::max(hc, 0), 0);
  const bool wide = wideBlocks[t] != 0;
  // First pass: per-hand totals over all actions, read at the block's width. The second pass
  // divides each row by these totals.
  for (int32_t a = 0; a < actions; ++a) {
    if (wide) {
      ReadRow(t, entry, a, row.data);
      AddInt32Row(totals.data, row.data, hc);
    } else {
      AddU16Row(totals.data, reinterpret_cast<const uint16_t*>(blockValues[t]) + ValueIndex(t, entry, a), hc);
    }
  }
  for (int32_t a = 0; a < actions; ++a) {
    ResizePresent(out[a], hc, false);
    if (wide) {
      ReadRow(t, entry, a, row.data);
      DivideInt32ByTotals(row.data, totals.data, out[a].data, hc, fill);
    } else {
      DivideU16ByTotals(reinterpret_cast<const uint16_t*>(blockValues[t]) + ValueIndex(t, entry, a), totals.data,
                        out[a].data, hc, fill);
    }
  }
}

void AdaptiveRiverStorage::SetActionRow(int32_t t, int32_t e, int32_t action, const PooledArray& values) {
  std::lock_guard<std::mutex> guard(valuesMutex);
  if (!blockValues[t]) return;
  const int32_t entry = EntryIndex(t, e);
  const int32_t hc = layout->entries[entry].handCount;
  // Hands past the given values are written as 0, and so is every hand when values has no data.
  const int32_t n = values.data ? std::min(hc, values.count) : 0;
  const int64_t index = ValueIndex(t, entry, action);
  if (!wideBlocks[t]) {
    uint16_t* row = reinterpret_cast<uint16_t*>(blockValues[t]) + index;
    SaturatingRowTo16(row, values.data, n, 10000.0f);
    std::fill(row + n, row + std::max(hc, n), 0);
    return;
  }
  IntRow row(hc);
  for (int32_t h = 0; h < hc; ++h) {
    // Scaled by 10000 and truncated. Negatives and NaN become 0, and anything at or above
    // 16,777,215 saturates: 0.25 gives 2500, and 2000 gives 16,777,215.
    float v = h < n ? 10000.0f * values.data[h] : 0.0f;
    row.data[h] = v >= static_cast<float>(kMax24) ? kMax24 : v > 0.0f ? static_cast<int32_t>(v) : 0;
  }
  Pack24Int32(blockValues[t] + 3 * index, row.data, hc);
}

void AdaptiveRiverStorage::Save(BinaryWriter& writer) {
  // The order is fixed: lock parts for every entry, then the format byte, then the blocks in turn,
  // which is the order Load reads back.
  for (int32_t entry = 0; entry < layout->totalEntries; ++entry) WriteLockPart(writer, lockRecords[entry]);
  WriteValue(writer, static_cast<uint8_t>(dataFormat));
  std::vector<uint8_t> coded;
  for (int32_t t = 0; t < layout->blockCount; ++t) {
    // A block without memory is saved as a narrow block of zero rows, so Load finds one row per
    // entry and action for every block.
    const uint8_t wide = blockValues[t] ? wideBlocks[t] : 0;
    WriteValue(writer, wide);
    const RiverBlock& rb = layout->blocks[t];
    for (int32_t e = 0; e < rb.entryCount; ++e) {
      const int32_t entry = rb.firstEntry + e;
      const int32_t hc = layout->entries[entry].handCount;
      IntRow row(hc);
      for (int32_t a = 0; a < layout->actionCount; ++a) {
        if (!blockValues[t]) {
          std::vector<uint16_t> zeros(static_cast<size_t>(std::max(hc, 0)), 0);
          WriteCodedU16Row(writer, zeros.data(), hc);
        } else if (!wide) {
          WriteCodedU16Row(writer, reinterpret_cast<const uint16_t*>(blockValues[t]) + ValueIndex(t, entry, a), hc);
        } else {
          ReadRow(t, entry, a, row.data);
          // Sized for the worst case, so EncodeU24Blocks cannot run past the buffer.
          coded.resize(static_cast<size_t>(MaxU24BlockBytes(hc)) + 1);
          int64_t length = EncodeU24Blocks(coded.data(), row.data, hc) - coded.data();
          WriteValue(writer, static_cast<int16_t>(length));
          if (length > 0) writer.Write(coded.data(), static_cast<size_t>(length));
        }
      }
    }
  }
}

void AdaptiveRiverStorage::Load(BinaryReader& reader) {
  for (int32_t entry = 0; entry < layout->totalEntries; ++entry)
    ReadLockPart(reader, lockRecords[entry], layout->entries[entry].handCount);
  uint8_t format = ReadValue<uint8_t>(reader);
  // Only formats up to this storage's own are accepted.
  if (format > dataFormat) ThrowIncompatibleData();
  std::vector<uint8_t> buffer;
  for (int32_t t = 0; t < layout->blockCount; ++t) {
    const uint8_t flag = ReadValue<uint8_t>(reader);
    // Memory is made before any row is read, and a flagged block is widened first. So each row
    // below lands in memory of the saved width or wider.
    if (!blockValues[t] && !AllocateBlock(t)) throw std::runtime_error("out of memory");
    if (flag != 0 && !wideBlocks[t]) Widen(t);
    const RiverBlock& rb = layout->blocks[t];
    for (int32_t e = 0; e < rb.entryCount; ++e) {
      const int32_t entry = rb.firstEntry + e;
      const int32_t hc = layout->entries[entry].handCount;
      IntRow row(hc);
      std::vector<uint16_t> narrow(static_cast<size_t>(std::max(hc, 0)));
      for (int32_t a = 0; a < layout->actionCount; ++a) {
        const int64_t index = ValueIndex(t, entry, a);
        // A narrow saved row read into a block that is already wide in memory goes through a
        // 16-bit scratch row and is repacked at 3 bytes per value.
        if (flag == 0) {
          if (!wideBlocks[t]) {
            ReadCodedU16Row(reader, reinterpret_cast<uint16_t*>(blockValues[t]) + index, hc);
          } else {
            ReadCodedU16Row(reader, narrow.data(), hc);
            for (int32_t h = 0; h < hc; ++h) row.data[h] = narrow[h];
            Pack24Int32(blockValues[t] + 3 * index, row.data, hc);
          }
        } else {
          // MaxU24BlockBytes(hc) is passed as the bound for this row's byte length.
          ReadCodedBytes(reader, buffer, MaxU24BlockBytes(hc));
          if (hc > 0) DecodeU24Blocks(row.data, hc, buffer.data());
          Pack24Int32(blockValues[t] + 3 * index, row.data, hc);
        }
      }
    }
  }
}
