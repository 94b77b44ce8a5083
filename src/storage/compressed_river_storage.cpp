// CompressedRiverStorage (forms, chains and saved format in the header).
#include "storage/compressed_river_storage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>

#include "codec/binary_stream.h"
#include "base/output.h"
#include "base/settings.h"
#include "storage/solver_globals.h"
#include "storage/array_kernels.h"
#include "storage/regret16_kernels.h"
#include "storage/river16_blocks.h"
#include "storage/short_river_storage.h"

namespace {

// A river entry has at most 1081 hands; larger rows use the heap.
constexpr int32_t kRowBuffer = 1082;
// Byte alignment of every block work buffer that NewWorkBuffer returns.
constexpr size_t kBufferAlignment = 128;

// A negative byte count is clamped to zero, and a null result becomes std::bad_alloc, so an
// allocation failure reaches OpenBlock's catch as an exception rather than as a null buffer.
void* NewWorkBuffer(int64_t bytes) {
  void* buffer = AlignedAlloc(static_cast<size_t>(bytes > 0 ? bytes : 0), kBufferAlignment);
  if (!buffer) throw std::bad_alloc();
  return buffer;
}

// Per-hand scratch of int64 or int32 totals on the stack when it fits.
template <typename T>
class Totals {
 public:
  // Counts above kRowBuffer get a zero-filled heap vector; anything else uses the fixed stack
  // array with its first n slots zeroed, and a negative n zeroes nothing. For example, 1081 hands
  // stay on the stack while 2000 go to the heap.
  explicit Totals(int32_t n) {
    if (n > kRowBuffer) {
      heap_.assign(static_cast<size_t>(n), 0);
      data_ = heap_.data();
    } else {
      std::fill(stack_, stack_ + std::max(n, 0), T{0});
      data_ = stack_;
    }
  }
  // Points at n zeroed slots that stay valid for the lifetime of this Totals; heap_ is assigned
  // only once, so the pointer does not move.
  T* data() { return data_; }

 private:
  // The array is always a member, so a Totals<int64_t> or Totals<double> carries 1082 × 8 bytes
  // even when it uses the heap.
  T stack_[kRowBuffer];
  std::vector<T> heap_;
  // Points into stack_ or into heap_, whichever the constructor chose.
  T* data_;
};

}  // namespace

// Regret storage is always 16-bit. Row shifts survive only for non-regret storage, so a regret
// storage constructed with rowShiftsOn is 16-bit without shifts. Any kind other than 1 or 2 throws
// after the members are built.
CompressedRiverStorage::CompressedRiverStorage(const RiverLayout* riverLayout, bool regret, bool rowShiftsOn,
                                               uint32_t kind)
    : RiverStorageBase(riverLayout),
      workBuffers(static_cast<size_t>(riverLayout->blockCount), nullptr),
      streams(static_cast<size_t>(riverLayout->blockCount)),
      streamKind(kind),
      isRegret(regret),
      hasRowShifts(rowShiftsOn),
      is16Bit(regret || rowShiftsOn),
      openDepth(static_cast<size_t>(riverLayout->blockCount), 0) {
  if (kind != 1 && kind != 2) throw std::runtime_error("ERROR: unknown storage stream kind");
  // A scale of 1.0 per entry means regrets start unscaled; AdaptEntryScale changes a scale later.
  if (isRegret) entryScales.assign(static_cast<size_t>(layout->totalEntries), 1.0f);
  // There is one shift byte per entry and action, stored at entry × actionCount + action, and each
  // starts at 0, meaning values are stored unshifted.
  if (hasRowShifts && !isRegret)
    rowShifts.assign(static_cast<size_t>(layout->totalEntries) * static_cast<size_t>(layout->actionCount), 0);
  else
    hasRowShifts = false;
}

CompressedRiverStorage::~CompressedRiverStorage() {
  // Releases the work buffers of blocks still open when the storage is destroyed.
  for (void* buffer : workBuffers) AlignedFree(buffer);
}

std::unique_ptr<StorageStreamInterface> CompressedRiverStorage::NewStream(int64_t n) const {
  // The fast stream's reservation receives true only for 32-bit values; n is the number of values
  // to reserve for.
  if (streamKind == 1) return std::make_unique<FastStorageStream>(FastStreamReservation(n, !is16Bit));
  return std::make_unique<CompressedStorageStream>(CompressedStreamReservation(n));
}

// A negative index asks for the whole layout. Otherwise the result is the block's hand total times
// the action count, so entries of 3 and 5 hands with 2 actions give 16.
int64_t CompressedRiverStorage::GetValueCount(int32_t index) {
  if (index < 0) return layout->totalValues;
  const RiverBlock& block = layout->blocks[index];
  int64_t hands = 0;
  for (int32_t e = 0; e < block.entryCount; ++e) hands += layout->entries[block.firstEntry + e].handCount;
  return hands * layout->actionCount;
}

// A null slot means the block is not open, so every row accessor and update here needs a prior
// OpenBlock.
void* CompressedRiverStorage::BlockBuffer(int32_t t) {
  void* buffer = workBuffers[static_cast<size_t>(t)];
  if (!buffer) FatalError("not open");
  return buffer;
}

// The layout gives the row offset counted in values, and ValueBytes turns it into a byte offset
// for either width.
void* CompressedRiverStorage::RowAt(void* buffer, int32_t t, int32_t entry, int32_t action) const {
  return static_cast<uint8_t*>(buffer) + layout->BlockRowOffset(t, entry, action) * ValueBytes();
}

// e is relative to block t and is mapped by EntryIndex. The caller must pick Row16 or Row32 to
// match is16Bit, because neither accessor checks.
uint16_t* CompressedRiverStorage::Row16(int32_t t, int32_t e, int32_t action) {
  return static_cast<uint16_t*>(RowAt(BlockBuffer(t), t, EntryIndex(t, e), action));
}

int32_t* CompressedRiverStorage::Row32(int32_t t, int32_t e, int32_t action) {
  return static_cast<int32_t*>(RowAt(BlockBuffer(t), t, EntryIndex(t, e), action));
}

// Rows are read action by action, and within each action entry by entry; this must match
// EncodeRows exactly. A row is predicted from the previous entry's row of the same action when
// that entry has at least as many hands. That row is already decoded because it comes first. With
// hand counts 10, 8 and 12, the 8-hand row uses the 10-hand row and the 12-hand row has no
// predictor.
void CompressedRiverStorage::DecodeRows(StorageStreamInterface* stream, void* buffer, int32_t t) {
  const RiverBlock& block = layout->blocks[t];
  for (int32_t a = 0; a < layout->actionCount; ++a) {
    for (int32_t e = 0; e < block.entryCount; ++e) {
      const int32_t entry = block.firstEntry + e;
      const int32_t hc = layout->entries[entry].handCount;
      // The first entry of a block never has a predictor, so a block can be decoded without its
      // neighbours.
      const bool predicted = e > 0 && layout->entries[entry - 1].handCount >= hc;
      void* row = RowAt(buffer, t, entry, a);
      void* predictor = predicted ? RowAt(buffer, t, entry - 1, a) : nullptr;
      if (is16Bit)
        stream->ReadUInt16Array(static_cast<uint16_t*>(row), static_cast<const uint16_t*>(predictor), hc);
      else
        stream->ReadInt32Array(static_cast<int32_t*>(row), static_cast<const int32_t*>(predictor), hc);
    }
  }
}

// Uses the same order and the same predictor rule as DecodeRows, so the bytes written here decode
// back into the same buffer layout.
void CompressedRiverStorage::EncodeRows(StorageStreamInterface* stream, void* buffer, int32_t t) {
  const RiverBlock& block = layout->blocks[t];
  for (int32_t a = 0; a < layout->actionCount; ++a) {
    for (int32_t e = 0; e < block.entryCount; ++e) {
      const int32_t entry = block.firstEntry + e;
      const int32_t hc = layout->entries[entry].handCount;
      const bool predicted = e > 0 && layout->entries[entry - 1].handCount >= hc;
      const void* row = RowAt(buffer, t, entry, a);
      const void* predictor = predicted ? RowAt(buffer, t, entry - 1, a) : nullptr;
      if (is16Bit)
        stream->WriteUInt16Array(static_cast<const uint16_t*>(row), static_cast<const uint16_t*>(predictor), hc);
      else
        stream->WriteInt32Array(static_cast<const int32_t*>(row), static_cast<const int32_t*>(predictor), hc);
    }
  }
}

// A given stream is used as it is. Otherwise the block's own stream is created on first use with
// reserveValues reserved, and a read is begun only when that stream holds data. On success the
// read is left begun and the stream is returned to the caller.
StorageStreamInterface* CompressedRiverStorage::OpenBlock(StorageStreamInterface* given, int32_t t,
                                                          int32_t reserveValues) {
  const size_t b = static_cast<size_t>(t);
  // The stream of the block, made on first use.
  StorageStreamInterface* stream = given;
  // Records whether this call began the read, so that only then does a failure end it.
  bool ownRead = false;
  if (!stream) {
    if (!streams[b]) streams[b] = NewStream(reserveValues);
    stream = streams[b].get();
    if (stream->HasData()) {
      stream->BeginRead();
      ownRead = true;
    }
  }
  // A work buffer for the block's values.
  const int64_t bytes = layout->spans[t].valueCount * ValueBytes();
  void* buffer = nullptr;
  try {
    // With a given stream that holds no data, the block also starts as zeros.
    buffer = NewWorkBuffer(bytes);
    if (!stream->HasData()) {
      // A fresh block starts at zero.
      std::memset(buffer, 0, static_cast<size_t>(bytes));
    } else {
      // Otherwise decode its rows.
      DecodeRows(stream, buffer, t);
    }
  } catch (...) {
    // On any failure the buffer is freed, a read begun here is ended, and the exception continues;
    // openDepth and workBuffers are left untouched.
    AlignedFree(buffer);
    if (ownRead) stream->EndRead();
    throw;
  }
  // A nested open still decodes, which consumes the stream's rows, but keeps the first buffer and
  // therefore any edits not yet written back.
  if (openDepth[b] > 0) {
    // Already open: the rows were read past; the open buffer stays.
    AlignedFree(buffer);
  } else {
    workBuffers[b] = buffer;
  }
  // Each successful open needs one matching CloseBlock before the buffer is freed.
  ++openDepth[b];
  return stream;
}

StorageStreamInterface* CompressedRiverStorage::CloseBlock(StorageStreamInterface* given, int32_t t, bool writeBack) {
  const size_t b = static_cast<size_t>(t);
  // Closing a block that is not open does nothing and returns null.
  if (openDepth[b] == 0) return nullptr;
  StorageStreamInterface* stream = given;
  // Write the block back when asked.
  if (writeBack) {
    // Without a given stream, the block's own stream is created when needed, reserving the block's
    // value count, and a write is begun; the write is left open for the caller.
    if (!stream) {
      if (!streams[b]) streams[b] = NewStream(GetValueCount(t));
      stream = streams[b].get();
      stream->BeginWrite();
    }
    // Every close with writeBack encodes, including nested closes, so each one writes a full copy
    // of the block's rows.
    EncodeRows(stream, workBuffers[b], t);
  }
  // The last close frees the work buffer.
  if (--openDepth[b] == 0) {
    AlignedFree(workBuffers[b]);
    workBuffers[b] = nullptr;
  }
  return stream;
}

// Each output is resized to the entry's hand count. Regret rows, shifted 16-bit rows with small
// shifts, and all other rows each take their own path below.
void CompressedRiverStorage::GetStrategy(PooledArray* out, int32_t t, int32_t e, const float* defaults) {
  void* buffer = BlockBuffer(t);
  const int32_t entry = EntryIndex(t, e);
  const int32_t hc = layout->entries[entry].handCount;
  const int32_t actions = layout->actionCount;
  for (int32_t a = 0; a < actions; ++a) ResizePresent(out[a], hc, false);
  auto row16 = [&](int32_t a) { return static_cast<const uint16_t*>(RowAt(buffer, t, entry, a)); };
  if (isRegret) {
    // Regrets: positive parts normalised, with a kernel for 2 and 3 actions.
    if (actions == 2) {
      // Actions 2, 3 and 4 use dedicated kernels. Any other count sums the rows into int32 totals,
      // which cannot overflow because each value is below 2^16.
      NormalizeU16x2(row16(0), row16(1), out[0].data, out[1].data, hc, defaults);
    } else if (actions == 3) {
      NormalizeU16x3(row16(0), row16(1), row16(2), out[0].data, out[1].data, out[2].data, hc, defaults);
    } else if (actions == 4) {
      NormalizeU16x4(row16(0), row16(1), row16(2), row16(3), out[0].data, out[1].data, out[2].data,
                     out[3].data, hc, defaults);
    } else {
      Totals<int32_t> totals(hc);
      for (int32_t a = 0; a < actions; ++a) AddU16Row(totals.data(), row16(a), hc);
      for (int32_t a = 0; a < actions; ++a) DivideU16ByTotals(row16(a), totals.data(), out[a].data, hc, defaults[a]);
    }
    return;
  }
  // Shifted rows whose shifts are at most 31 (the usual case): every value
  // row x 2^shift lies below 2^47 and a hand's total over the actions below
  // 2^53, so totals in double are exact and the wide kernels give the
  // quotients of the 64-bit form below.
  if (hasRowShifts && actions >= 1 && actions <= 64) {
    const uint8_t* shifts = &rowShifts[static_cast<size_t>(entry) * actions];
    // A row with a shift above 31 makes the whole entry fall through to the int64 path below.
    if (*std::max_element(shifts, shifts + actions) <= 31) {
      Totals<double> wide(hc);
      for (int32_t a = 0; a < actions; ++a) AddShiftedU16RowWide(wide.data(), row16(a), shifts[a], hc);
      for (int32_t a = 0; a < actions; ++a)
        DivideShiftedU16ByWideTotals(row16(a), shifts[a], wide.data(), out[a].data, hc, defaults[a]);
      return;
    }
  }
  // Strategy sums normalised with 64-bit totals: shifted rows and 32-bit sums of long
  // solves add up past 2^31.
  Totals<int64_t> totals(hc);
  int64_t* sum = totals.data();
  auto value = [&](int32_t a, int32_t h) -> int64_t {
    // A shifted value is row × 2^(shift mod 64), so 300 with shift 4 gives 4800. Unshifted storage
    // reads the 32-bit row directly.
    if (hasRowShifts) return static_cast<int64_t>(row16(a)[h]) << (rowShifts[static_cast<size_t>(entry) * actions + a] % 64);
    return static_cast<const int32_t*>(RowAt(buffer, t, entry, a))[h];
  };
  for (int32_t a = 0; a < actions; ++a)
    for (int32_t h = 0; h < hc; ++h) sum[h] += value(a, h);
  for (int32_t a = 0; a < actions; ++a) {
    float* o = out[a].data;
    for (int32_t h = 0; h < hc; ++h)
      o[h] = sum[h] < 1 ? defaults[a] : static_cast<float>(static_cast<double>(value(a, h)) / static_cast<double>(sum[h]));
  }
}

int32_t CompressedRiverStorage::GetWeightedStrategy(PooledArray* out, const PooledArray& reach, int32_t t, int32_t e,
                                                    const float* defaults) {
  // Regret rows of 2 to 4 actions with a reach of the entry's length only;
  // the caller's general path does the rest.
  const int32_t actions = layout->actionCount;
  // Returning 0 leaves out untouched so the caller can use its own path; returning 1 means every
  // output was filled or freed.
  if (!isRegret || actions < 2 || actions > 4 || !reach.data) return 0;
  void* buffer = BlockBuffer(t);
  const int32_t entry = EntryIndex(t, e);
  const int32_t hc = layout->entries[entry].handCount;
  if (hc < 1 || reach.count != hc) return 0;
  const uint16_t* rows[4];
  float* outputs[4];
  for (int32_t a = 0; a < actions; ++a) {
    ResizePresent(out[a], hc, true);
    rows[a] = static_cast<const uint16_t*>(RowAt(buffer, t, entry, a));
    outputs[a] = out[a].data;
  }
  // The kernel returns a bitmask in which bit a is set when output a has some value above 0.
  const int32_t positive = actions == 2   ? NormalizedStrategyRowsU16x2(rows, outputs, reach.data, hc, defaults)
                           : actions == 3 ? NormalizedStrategyRowsU16x3(rows, outputs, reach.data, hc, defaults)
                                          : NormalizedStrategyRowsU16x4(rows, outputs, reach.data, hc, defaults);
  // An output with no value above 0 becomes absent (it stands for zeros).
  for (int32_t a = 0; a < actions; ++a)
    if (!(positive & (1 << a))) out[a].FreeData();
  return 1;
}

void CompressedRiverStorage::SetActionRow(int32_t t, int32_t e, int32_t action, const PooledArray& values) {
  void* buffer = BlockBuffer(t);
  const int32_t entry = EntryIndex(t, e);
  const int32_t hc = layout->entries[entry].handCount;
  // n is at most the hand count, and missing data counts as zero values.
  const int32_t n = values.data ? std::min(hc, values.count) : 0;
  void* row = RowAt(buffer, t, entry, action);
  if (is16Bit) {
    uint16_t* r = static_cast<uint16_t*>(row);
    // Values pass through unscaled (factor 1.0) and are saturated to 16 bits.
    SaturatingRowTo16(r, values.data, n, 1.0f);
    // Hands from n up to the hand count are zeroed; max(hc, n) is always hc here.
    std::fill(r + n, r + std::max(hc, n), 0);
    // The written values stand for themselves.
    if (hasRowShifts) rowShifts[static_cast<size_t>(entry) * layout->actionCount + action] = 0;
  } else {
    int32_t* r = static_cast<int32_t*>(row);
    for (int32_t h = 0; h < n; ++h) {
      const float v = std::trunc(values.data[h]);
      // Values are truncated toward zero. NaN and non-positive values become 0, and anything from
      // the largest float below 2^31 upward becomes INT32_MAX, so the cast never sees an
      // out-of-range float. For example, 3.7 gives 3, -2.5 gives 0 and 3e9 gives INT32_MAX.
      r[h] = v >= 2147483520.0f ? INT32_MAX : v > 0.0f ? static_cast<int32_t>(v) : 0;
    }
    std::fill(r + n, r + std::max(hc, n), 0);
  }
}

void CompressedRiverStorage::UpdateRegrets(int32_t t, int32_t e, const PooledArray& nodeValues,
                                           const PooledArray* actionValues, const std::vector<int16_t>* strengthRuns,
                                           double scale) {
  // Only regret storage holds regrets; every other kind ignores the call.
  if (!isRegret) return;
  void* buffer = BlockBuffer(t);
  const int32_t entry = EntryIndex(t, e);
  const int32_t hc = layout->entries[entry].handCount;
  // Adaptive precision scales by the entry's own factor.
  const bool adaptive = adaptivePrecision.load(std::memory_order_relaxed);
  if (adaptive) scale *= entryScales[static_cast<size_t>(entry)];
  // An absent node-value array stands for zeros.
  const int32_t count = std::min(nodeValues.count, hc);
  // When node values are present this asks for zero slots, so nothing is filled.
  Totals<float> zeros(nodeValues.data ? 0 : count);
  const float* node = nodeValues.data ? nodeValues.data : zeros.data();
  // The entry's lock mask goes to the kernel for every action.
  const uint8_t* mask = lockRecords[entry].mask;
  for (int32_t a = 0; a < layout->actionCount; ++a)
    UpdateRegretRow16(static_cast<uint16_t*>(RowAt(buffer, t, entry, a)), node, actionValues[a].data, count,
                      strengthRuns, mask, static_cast<float>(scale));
  // Every tenth iteration the entry's scale adapts.
  if (adaptive && iterationCounter % 10 == 0) AdaptEntryScale(t, e);
}

int32_t CompressedRiverStorage::UpdateRegretsFused(int32_t t, int32_t e, PooledArray& nodeValues,
                                                   const PooledArray* actionValues,
                                                   const std::vector<int16_t>* strengthRuns, double scale,
                                                   const float* defaultStrategy) {
  // Unlocked regret rows of 2 to 4 actions whose action values are all
  // present with the entry's length only; the caller's general path does
  // the rest.
  const int32_t actions = layout->actionCount;
  // Returning 0 means nothing was written, so the caller can fall back to UpdateRegrets.
  if (!isRegret || actions < 2 || actions > 4) return 0;
  void* buffer = BlockBuffer(t);
  const int32_t entry = EntryIndex(t, e);
  const int32_t hc = layout->entries[entry].handCount;
  // Locked entries are excluded because the fused kernels take no mask.
  if (hc < 1 || lockRecords[entry].mask) return 0;
  for (int32_t a = 0; a < actions; ++a)
    if (!actionValues[a].data || actionValues[a].count != hc) return 0;
  // Adaptive precision scales by the entry's own factor.
  const bool adaptive = adaptivePrecision.load(std::memory_order_relaxed);
  if (adaptive) scale *= entryScales[static_cast<size_t>(entry)];
  // nodeValues is resized to the hand count because the fused kernels write the node values into
  // it.
  ResizePresent(nodeValues, hc, true);
  uint16_t* rows[4];
  const float* values[4];
  for (int32_t a = 0; a < actions; ++a) {
    rows[a] = static_cast<uint16_t*>(RowAt(buffer, t, entry, a));
    values[a] = actionValues[a].data;
  }
  const float s = static_cast<float>(scale);
  if (actions == 2)
    UpdateRegretsNormalized2(rows, nodeValues.data, values, hc, strengthRuns, defaultStrategy, s);
  else if (actions == 3)
    UpdateRegretsNormalized3(rows, nodeValues.data, values, hc, strengthRuns, defaultStrategy, s);
  else
    UpdateRegretsNormalized4(rows, nodeValues.data, values, hc, strengthRuns, defaultStrategy, s);
  // Every tenth iteration the entry's scale adapts.
  if (adaptive && iterationCounter % 10 == 0) AdaptEntryScale(t, e);
  return 1;
}

// m is the largest regret over every action row of the entry, and an all-zero entry is left as it
// is. The target is 2^precision × 1024.
void CompressedRiverStorage::AdaptEntryScale(int32_t t, int32_t e) {
  void* buffer = BlockBuffer(t);
  const int32_t entry = EntryIndex(t, e);
  const int32_t hc = layout->entries[entry].handCount;
  const int32_t actions = layout->actionCount;
  int32_t m = 0;
  for (int32_t a = 0; a < actions; ++a)
    m = std::max<int32_t>(m, MaxU16Row(static_cast<const uint16_t*>(RowAt(buffer, t, entry, a)), hc));
  if (m == 0) return;
  const double target = std::exp2(precision.load(std::memory_order_relaxed)) * 1024.0;
  float& entryScale = entryScales[static_cast<size_t>(entry)];
  float f;
  // Growth is a power of two capped at 8. For example, with precision 4 the target is 16384; m =
  // 3000 gives log2 5.46 ≈ 2.45, rounded up to 3, so f = 8, while m = 10000 gives f = 2. Because
  // target is above m, f is at least 2. Scales above 32 stop growing, so a scale of 32 can reach
  // 256 at most.
  if (target > m && entryScale <= 32.0f)
    f = static_cast<float>(std::min(std::exp2(std::ceil(std::log2(target / m))), 8.0));
  else if (m > 60000)
    f = 0.5f;
  else
    return;
  // Values times f, kept to their low 16 bits; f is 2, 4 or 8 (a shift) or
  // 0.5 (a shift down: the product is exact and truncation drops the half).
  const int shift = f == 2.0f ? 1 : f == 4.0f ? 2 : f == 8.0f ? 3 : 0;
  for (int32_t a = 0; a < actions; ++a) {
    uint16_t* row = static_cast<uint16_t*>(RowAt(buffer, t, entry, a));
    if (shift) {
      ShiftRowLeft16(row, hc, shift);
    } else if (f == 0.5f) {
      for (int32_t h = 0; h < hc; ++h) row[h] = static_cast<uint16_t>(row[h] >> 1);
    } else {
      for (int32_t h = 0; h < hc; ++h)
        row[h] = static_cast<uint16_t>(static_cast<uint32_t>(static_cast<int32_t>(static_cast<float>(row[h]) * f)));
    }
  }
  // The entry scale accumulates every factor applied to its rows, and the regret updates multiply
  // their scale by it.
  entryScale = f * entryScale;
}

void CompressedRiverStorage::AccumulateStrategy(int32_t t, int32_t e, const PooledArray* arrays, float weight) {
  // Only strategy sums accumulate, and only with a positive weight.
  if (!(weight > 0.0f) || isRegret) return;
  void* buffer = BlockBuffer(t);
  const int32_t entry = EntryIndex(t, e);
  for (int32_t a = 0; a < layout->actionCount; ++a) {
    void* row = RowAt(buffer, t, entry, a);
    if (hasRowShifts) {
      // 16-bit rows with their shifts.
      AccumulateScaledU16(static_cast<uint16_t*>(row), arrays[a],
                          &rowShifts[static_cast<size_t>(entry) * layout->actionCount + a],
                          static_cast<int32_t>(rowLimit), weight);
    } else {
      // 32-bit rows.
      AccumulateRoundedInt32(static_cast<int32_t*>(row), arrays[a], lockRecords[entry].mask, weight);
    }
  }
}

// Writes, in order, the lock records, the raw shift bytes, a flag byte, one stream per block when
// the flag is 1, and the entry scales of regret storage. Load reads the same order back. Streams
// are saved as they stand, so edits in open work buffers that were never closed with writeBack are
// not included.
void CompressedRiverStorage::Save(BinaryWriter& writer) {
  // Lock records.
  for (int32_t entry = 0; entry < layout->totalEntries; ++entry) WriteLockPart(writer, lockRecords[entry]);
  // Row shifts.
  if (hasRowShifts && !rowShifts.empty()) writer.Write(rowShifts.data(), rowShifts.size());
  // Every block is written once any has a stream: a block without
  // one (never opened, or a chain member) goes as an empty stream.
  bool any = false;
  // One existing stream is enough for every block to be written.
  for (const auto& stream : streams) any = any || stream != nullptr;
  WriteValue(writer, static_cast<uint8_t>(any ? 1 : 0));
  if (any) {
    for (int32_t t = 0; t < layout->blockCount; ++t) {
      if (streams[static_cast<size_t>(t)]) {
        streams[static_cast<size_t>(t)]->Save(writer);
      } else {
        // A block without a stream is saved as a fresh empty stream sized to its value count.
        NewStream(GetValueCount(t))->Save(writer);
      }
    }
  }
  // Entry scales of regret storages.
  if (isRegret)
    for (float scale : entryScales) WriteValue(writer, scale);
}

// Lock records are read straight into place. Shifts, streams and scales are first read into locals
// and committed only after every read has succeeded.
void CompressedRiverStorage::Load(BinaryReader& reader) {
  const int32_t version = StorageFormatVersion(reader.version);
  // Lock records.
  for (int32_t entry = 0; entry < layout->totalEntries; ++entry)
    ReadLockPart(reader, lockRecords[entry], layout->entries[entry].handCount);
  // Row shifts.
  std::vector<uint8_t> shifts(rowShifts.size());
  // The shift bytes are present only for storage with shifts, and any value above 31 is rejected.
  if (hasRowShifts && !shifts.empty()) {
    reader.Read(shifts.data(), shifts.size());
    for (uint8_t shift : shifts)
      if (shift > 31) ThrowIncompatibleData();
  }
  // Streams.
  std::vector<std::unique_ptr<StorageStreamInterface>> loaded(streams.size());
  // A nonzero flag means one stream per block follows, each created with no reservation before it
  // is loaded.
  if (ReadValue<uint8_t>(reader) != 0) {
    for (auto& stream : loaded) {
      stream = NewStream(0);
      stream->Load(reader);
    }
  }
  // Entry scales of regret storages, from version 9.
  std::vector<float> scales = entryScales;
  if (isRegret && version >= 9) {
    for (float& scale : scales) {
      scale = ReadValue<float>(reader);
      // Each scale must be positive and finite, which also rejects NaN.
      if (!(scale > 0.0f) || !std::isfinite(scale)) ThrowIncompatibleData();
    }
  }
  // Everything read: the blocks take the loaded state, closed.
  for (size_t b = 0; b < workBuffers.size(); ++b) {
    // Open blocks are dropped without being written back, and their depth is reset, so the loaded
    // streams are the only state left.
    AlignedFree(workBuffers[b]);
    workBuffers[b] = nullptr;
    openDepth[b] = 0;
  }
  rowShifts = std::move(shifts);
  streams = std::move(loaded);
  entryScales = std::move(scales);
}
