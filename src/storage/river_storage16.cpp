// RiverStorage16 (rules, memory and saved format in the header).
#include "storage/river_storage16.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "codec/binary_stream.h"
#include "storage/array_kernels.h"
#include "storage/node_storage_factory.h"
#include "storage/short_river_storage.h"

// Starts every row exponent at 0 (one byte per entry x action), marks no block as kept, so every
// read gives zeros or defaults and every write is dropped until Allocate, and starts the coded
// store empty.
RiverStorage16::RiverStorage16(const RiverLayout* riverLayout)
    : RiverStorageBase(riverLayout),
      rowShifts(static_cast<size_t>(riverLayout->totalEntries) * riverLayout->actionCount, 0),
      keptBlocks(static_cast<size_t>(riverLayout->blockCount), 0),
      entries(riverLayout) {}

// Marks each block that IsBlockLocal reports for nodeIndex; marks from earlier calls stay. It
// always returns true because no row memory is taken here.
bool RiverStorage16::Allocate(uint32_t nodeIndex) {
  for (int32_t b = 0; b < layout->blockCount; ++b)
    if (IsBlockLocal(static_cast<int32_t>(nodeIndex), b)) keptBlocks[static_cast<size_t>(b)] = 1;
  return true;
}

void RiverStorage16::Release() noexcept {
  // Drops all coded rows and unmarks every block; rowShifts and weightFactor keep their values, so
  // a later Save writes the old exponent table.
  entries.Release();
  std::fill(keptBlocks.begin(), keptBlocks.end(), 0);
}

bool RiverStorage16::HoldsMemory() const {
  // True once any block is marked or the store still holds coded bytes for some entry.
  return std::find(keptBlocks.begin(), keptBlocks.end(), 1) != keptBlocks.end() || entries.HeldBytes() > 0;
}

uint16_t* RiverStorage16::EntryRows(int32_t t, int32_t entry, bool needStored) {
  if (!IsKept(t)) return nullptr;
  // A negative hand count is clamped to 0, so the scratch request and the row offsets never go
  // negative.
  const int32_t hc = std::max(layout->entries[entry].handCount, 0);
  uint16_t* rows = EntryScratch(static_cast<size_t>(hc) * layout->actionCount);
  // Read reports whether the entry was ever written; the scratch is handed back either way, so
  // writers can start from it.
  const bool stored = entries.Read(entry, rows);
  return stored || !needStored ? rows : nullptr;
}

void RiverStorage16::GetStrategy(PooledArray* out, int32_t t, int32_t e, const float* defaults) {
  const int32_t entry = EntryIndex(t, e);
  const int32_t hc = layout->entries[entry].handCount;
  const int32_t actions = layout->actionCount;
  uint16_t* block = EntryRows(t, entry, true);  // null: zero sums
  if (!block) {
    for (int32_t a = 0; a < actions; ++a) {
      ResizePresent(out[a], hc, false);
      for (int32_t h = 0; h < hc; ++h) out[a].data[h] = defaults[a];
    }
    return;
  }
  // This entry's slice of the exponent table, one byte per action in action order.
  const uint8_t* shifts = &rowShifts[static_cast<size_t>(entry) * actions];
  // Up to 64 actions use fixed stack arrays of row and output pointers; larger action counts take
  // the 64-bit path below.
  if (actions <= 64) {
    // Totals of the shifted rows in double (float where that is exact, see
    // NormalizeShiftedU16Rows): every shifted value and every sum of at most
    // 64 of them is an integer below 2^53, so the totals and the quotients
    // are those of exact 64-bit totals.
    const uint16_t* rows[64];
    float* outs[64];
    for (int32_t a = 0; a < actions; ++a) {
      ResizePresent(out[a], hc, true);
      rows[a] = Row(block, t, entry, a);
      outs[a] = out[a].data;
    }
    NormalizeShiftedU16Rows(rows, shifts, actions, outs, hc, defaults);
    return;
  }
  // Totals of the shifted rows in 64 bits: a row keeps 16 bits under an
  // exponent that grows without bound over a long solve.
  std::vector<int64_t> totals(static_cast<size_t>(std::max(hc, 0)), 0);
  for (int32_t a = 0; a < actions; ++a) {
    const uint16_t* row = Row(block, t, entry, a);
    // The exponent is taken modulo 32, so each shifted value stays below 2^47. For example, stored
    // 3 with exponent 2 counts as 12.
    const int shift = shifts[a] % 32;
    for (int32_t h = 0; h < hc; ++h) totals[h] += static_cast<int64_t>(row[h]) << shift;
  }
  for (int32_t a = 0; a < actions; ++a) {
    const uint16_t* row = Row(block, t, entry, a);
    const int shift = shifts[a] % 32;
    ResizePresent(out[a], hc, true);
    float* o = out[a].data;
    for (int32_t h = 0; h < hc; ++h) {
      // A total below 1 means every row is zero for that hand, and the default share is used.
      // Example: action 0 stores 3 with exponent 2 and action 1 stores 4 with exponent 0; the
      // total is 12 + 4 = 16, giving 0.75 and 0.25.
      o[h] = totals[h] < 1 ? defaults[a]
                           : static_cast<float>(static_cast<double>(static_cast<int64_t>(row[h]) << shift) /
                                                static_cast<double>(totals[h]));
    }
  }
}

void RiverStorage16::SetActionRow(int32_t t, int32_t e, int32_t action, const PooledArray& values) {
  const int32_t entry = EntryIndex(t, e);
  uint16_t* block = EntryRows(t, entry, false);
  if (!block) return;
  const int32_t hc = layout->entries[entry].handCount;
  uint16_t* row = Row(block, t, entry, action);
  // An absent array writes no values, and more values than hands are cut to handCount.
  int32_t n = values.data ? std::min(hc, values.count) : 0;
  SaturatingRowTo16(row, values.data, n, 1.0f);
  // The rest of the row is cleared; std::max keeps the range empty if the hand count is negative.
  std::fill(row + n, row + std::max(hc, n), 0);
  entries.Write(entry, block);
  // The row now holds plain values (scale 1, saturated at 65535), so its exponent goes back to 0.
  // Otherwise an old exponent would multiply the new values.
  rowShifts[static_cast<size_t>(entry) * layout->actionCount + action] = 0;
}

void RiverStorage16::AccumulateStrategy(int32_t t, int32_t e, const PooledArray* arrays, float weight) {
  // A zero, negative or NaN weight adds nothing and leaves the entry untouched.
  if (!(weight > 0.0f)) return;
  // Nothing to add leaves the rows as they are (and an entry never written
  // without memory).
  bool any = false;
  for (int32_t a = 0; a < layout->actionCount; ++a) any = any || (arrays[a].data && arrays[a].count > 0);
  if (!any) return;
  const int32_t entry = EntryIndex(t, e);
  uint16_t* block = EntryRows(t, entry, false);
  if (!block) return;  // the solver accumulates only into blocks kept here
  const int32_t hc = layout->entries[entry].handCount;
  for (int32_t a = 0; a < layout->actionCount; ++a) {
    const PooledArray& source = arrays[a];
    if (!source.data || source.count <= 0) continue;
    // AccumulateScaledU16 gets the exponent byte by pointer, so it can raise the exponent when it
    // halves the row to fit rowLimit.
    uint8_t* shift = &rowShifts[static_cast<size_t>(entry) * layout->actionCount + a];
    uint16_t* row = Row(block, t, entry, a);
    if (source.count <= hc) {
      // Every weight is multiplied by weightFactor first; with the default of 16, a weight of 0.5
      // adds 8 times each source value.
      AccumulateScaledU16(row, source, shift, static_cast<int32_t>(rowLimit), weight * weightFactor);
    } else {
      // Never more hands than the row holds.
      PooledArray view;
      // The view borrows the source's data for the first handCount values, and its fields are
      // cleared again before it leaves scope.
      view.data = source.data;
      view.count = hc;
      AccumulateScaledU16(row, view, shift, static_cast<int32_t>(rowLimit), weight * weightFactor);
      view.data = nullptr;
      view.count = 0;
    }
  }
  // All changes were made in the decoded scratch, so the entry is coded back into the store once,
  // after every action.
  entries.Write(entry, block);
}

std::vector<uint16_t> RiverStorage16::RowValues(int32_t t, int32_t e, int32_t action) {
  const int32_t entry = EntryIndex(t, e);
  const int32_t hc = std::max(layout->entries[entry].handCount, 0);
  const uint16_t* block = EntryRows(t, entry, false);
  // A block not kept here reads as handCount zeros. An entry never written also reads as zeros,
  // because EntryRows returns the zeroed scratch.
  if (!block) return std::vector<uint16_t>(static_cast<size_t>(hc), 0);
  const uint16_t* row = Row(block, t, entry, action);
  return std::vector<uint16_t>(row, row + hc);
}

void RiverStorage16::SetRowValues(int32_t t, int32_t e, int32_t action, const uint16_t* values) {
  const int32_t entry = EntryIndex(t, e);
  uint16_t* block = EntryRows(t, entry, false);
  if (!block) return;
  // Exactly handCount values are copied from the caller, and the row's exponent is left as it was.
  std::copy(values, values + std::max(layout->entries[entry].handCount, 0), Row(block, t, entry, action));
  entries.Write(entry, block);
}

void RiverStorage16::Save(BinaryWriter& writer) {
  // Lock parts come first, for every entry in layout order, whether or not its block is kept here.
  for (int32_t entry = 0; entry < layout->totalEntries; ++entry) WriteLockPart(writer, lockRecords[entry]);
  WriteValue(writer, static_cast<uint8_t>(dataFormat));
  std::vector<uint16_t> zeros;
  for (int32_t t = 0; t < layout->blockCount; ++t) {
    WriteValue(writer, weightFactor);
    // The whole exponent table is written again before each block, so each block's section is the
    // same size.
    if (!rowShifts.empty()) writer.Write(rowShifts.data(), rowShifts.size());
    const RiverBlock& rb = layout->blocks[t];
    for (int32_t e = 0; e < rb.entryCount; ++e) {
      const int32_t entry = rb.firstEntry + e;
      const int32_t hc = layout->entries[entry].handCount;
      // With needStored, an entry never written gives null and is written as zero rows, just like
      // an entry of a block not kept here.
      uint16_t* block = EntryRows(t, entry, true);
      if (!block) zeros.assign(static_cast<size_t>(std::max(hc, 0)), 0);
      for (int32_t a = 0; a < layout->actionCount; ++a)
        WriteCodedU16Row(writer, block ? Row(block, t, entry, a) : zeros.data(), hc);
    }
  }
}

void RiverStorage16::Load(BinaryReader& reader) {
  for (int32_t entry = 0; entry < layout->totalEntries; ++entry)
    ReadLockPart(reader, lockRecords[entry], layout->entries[entry].handCount);
  uint8_t format = ReadValue<uint8_t>(reader);
  // Formats up to the current one are accepted; only a larger number throws.
  if (format > dataFormat) ThrowIncompatibleData();
  std::vector<uint8_t> shifts(rowShifts.size());
  for (int32_t t = 0; t < layout->blockCount; ++t) {
    float factor = ReadValue<float>(reader);
    if (!(factor > 0.0f) || !std::isfinite(factor)) ThrowIncompatibleData();
    weightFactor = factor;
    if (!shifts.empty()) reader.Read(shifts.data(), shifts.size());
    // The table read for each block replaces the one before it, so after the loop the last block's
    // copy is the one in use.
    rowShifts = shifts;
    const RiverBlock& rb = layout->blocks[t];
    for (int32_t e = 0; e < rb.entryCount; ++e) {
      const int32_t entry = rb.firstEntry + e;
      const int32_t hc = layout->entries[entry].handCount;
      // Without needStored, a kept block always gets scratch to decode into, even for an entry
      // never written; a block not kept here gets null, and its rows are read and discarded.
      uint16_t* block = EntryRows(t, entry, false);
      for (int32_t a = 0; a < layout->actionCount; ++a)
        ReadCodedU16Row(reader, block ? Row(block, t, entry, a) : nullptr, hc);
      // Decoded rows only reach the store through this write-back.
      if (block) entries.Write(entry, block);
    }
  }
}
