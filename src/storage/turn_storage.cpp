// Float storages of flop and turn nodes (formats in the header).
#include "storage/turn_storage.h"

#include <tbb/scalable_allocator.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "codec/binary_stream.h"
#include "storage/array_kernels.h"
#include "storage/node_storage_factory.h"

// Example: regret 1 and d = 16 give sqrt 4, then 4 x sqrt(4) = 8, so 9; regret 5 and d = -16 give
// -3, which lies below FLT_MIN and returns 0, as does any positive result too small to be a normal
// float.
float UpdatedRegret(float regret, float d) {
  float magnitude = std::fabs(d);
  float root = std::sqrt(magnitude);
  float power = root * std::sqrt(root);
  float r = regret + (d >= 0.0f ? power : -power);
  return r < FLT_MIN ? 0.0f : r;
}

StorageUnit::StorageUnit(int32_t actions, int32_t hands)
    : actionCount(actions), handCount(hands), rows(static_cast<size_t>(std::max(actions, 0))) {}

// Clearing the moved-from vector leaves the source with no rows, so its destructor frees nothing
// that this unit now owns.
StorageUnit::StorageUnit(StorageUnit&& other) noexcept
    : actionCount(other.actionCount),
      handCount(other.handCount),
      rows(std::move(other.rows)),
      lockRecord(std::move(other.lockRecord)) {
  other.rows.clear();
}

StorageUnit::~StorageUnit() {
  for (FloatRow& row : rows) FreeAlignedRow(row);
}

// Keeps the buffer only when the count already matches; otherwise frees it and allocates n floats,
// 16-byte aligned, without zeroing them, throwing on failed allocation.
void StorageUnit::SizeRow(FloatRow& row, int32_t n) {
  if (row.count == n && (row.data || n <= 0)) return;
  FreeAlignedRow(row);
  row.count = n;
  if (n <= 0) return;
  row.data = static_cast<float*>(scalable_aligned_malloc(4 * static_cast<size_t>(n), 16));
  if (!row.data) ThrowOutOfMemory();
}

// Every row gets handCount zeroed floats, whatever size SetActionRow gave it before; nodeIndex is
// not used and the result is always true.
bool StorageUnit::Allocate(uint32_t nodeIndex) {
  for (FloatRow& row : rows) {
    SizeRow(row, handCount);
    if (row.data) std::memset(row.data, 0, 4 * static_cast<size_t>(row.count));
  }
  return true;
}

void StorageUnit::Release() noexcept {
  for (FloatRow& row : rows) {
    FreeAlignedRow(row);
    row.count = 0;
  }
}

void StorageUnit::GetStrategy(PooledArray* out, int32_t t, int32_t e, const float* defaultStrategy) {
  if (actionCount <= 0) return;
  // Per-hand sum of all rows over row 0's count (a row made shorter by
  // SetActionRow adds only what it has). A unit has at most 1326 hands;
  // larger rows (never seen) sum on the heap.
  const int32_t sumCount = rows[0].data ? rows[0].count : 0;
  // 1326 floats on the stack cover every real unit and avoid a heap allocation per call.
  float stackSum[1326];
  std::vector<float> heapSum;
  float* sum = stackSum;
  if (sumCount > 1326) {
    heapSum.resize(static_cast<size_t>(sumCount));
    sum = heapSum.data();
  }
  if (sumCount > 0) std::memcpy(sum, rows[0].data, 4 * static_cast<size_t>(sumCount));
  // Example: row 0 has 3 hands and row 1 has 2, so hands 0 and 1 sum both rows and hand 2 holds
  // only row 0's value.
  for (int32_t a = 1; a < actionCount; ++a) {
    const int32_t n = rows[a].data ? std::min(sumCount, rows[a].count) : 0;
    AddFloatRow(sum, rows[a].data, n);
  }
  for (int32_t a = 0; a < actionCount; ++a) {
    const FloatRow& row = rows[a];
    const int32_t n = row.data ? row.count : 0;
    ResizePresent(out[a], n, false);
    const int32_t shared = std::min(n, sumCount);
    ShareOfFloatTotals(row.data, sum, out[a].data, shared, defaultStrategy[a]);
    // Hands past row 0's count have a sum of 0.
    for (int32_t h = std::max(shared, 0); h < n; ++h) out[a].data[h] = defaultStrategy[a];
  }
}

// The row takes the count of values, which may differ from handCount; a later Allocate sets it
// back.
void StorageUnit::SetActionRow(int32_t t, int32_t e, int32_t action, const PooledArray& values) {
  FloatRow& row = rows[action];
  SizeRow(row, values.count);
  if (row.count <= 0) return;
  if (values.data) {
    std::memcpy(row.data, values.data, 4 * static_cast<size_t>(row.count));
  } else {
    std::memset(row.data, 0, 4 * static_cast<size_t>(row.count));  // an absent array stands for zeros
  }
}

// Every row with data is updated over nodeValues.count hands, so each such row must hold at least
// that many floats; strengthRuns and scale are not used here.
void StorageUnit::UpdateRegrets(int32_t t, int32_t e, const PooledArray& nodeValues,
                                const PooledArray* actionValues, const std::vector<int16_t>* strengthRuns,
                                double scale) {
  const uint8_t* mask = lockRecord.mask;
  const int32_t n = nodeValues.count;
  for (int32_t a = 0; a < actionCount; ++a) {
    if (rows[a].data) UpdateRegretRowFloat(rows[a].data, actionValues[a].data, nodeValues.data, mask, n);
  }
}

// A zero or negative weight leaves the rows untouched; hands are filtered by the lock record's
// mask.
void StorageUnit::AccumulateStrategy(int32_t t, int32_t e, const PooledArray* arrays, float weight) {
  if (weight <= 0.0f) return;
  for (int32_t a = 0; a < actionCount; ++a) {
    if (rows[a].data) AccumulateMasked(rows[a].data, arrays[a], lockRecord.mask, weight);
  }
}

// Counts the floats of every row, so a released unit counts 0; index is not used.
int64_t StorageUnit::GetValueCount(int32_t index) {
  int64_t total = 0;
  for (const FloatRow& row : rows) total += row.count;
  return total;
}

// Load reads back only the rows that have data, so the unit must be allocated with the same row
// counts as when it was saved, or the bytes after the lock part misalign.
void StorageUnit::Save(BinaryWriter& writer) {
  WriteLockPart(writer, lockRecord);
  ExportValues(writer, -1, -1);
}

void StorageUnit::Load(BinaryReader& reader) {
  ReadLockPart(reader, lockRecord, handCount);
  ImportValues(reader, -1, -1);
}

void StorageUnit::ExportValues(BinaryWriter& writer, int32_t worker, int32_t nodeIndex) {
  for (const FloatRow& row : rows) {
    if (row.data && row.count > 0) writer.Write(row.data, 4 * static_cast<size_t>(row.count));
  }
}

void StorageUnit::ImportValues(BinaryReader& reader, int32_t worker, int32_t nodeIndex) {
  for (FloatRow& row : rows) {
    if (row.data && row.count > 0) reader.Read(row.data, 4 * static_cast<size_t>(row.count));
  }
}

// Units keep runout order, which the t index of every TurnStorage call and the saved format rely
// on.
TurnStorage::TurnStorage(int32_t actionCount, const std::vector<int32_t>& recordHandCounts) {
  units.reserve(recordHandCounts.size());
  for (int32_t hands : recordHandCounts) units.emplace_back(actionCount, hands);
}

bool TurnStorage::Allocate(uint32_t nodeIndex) {
  for (StorageUnit& unit : units) unit.Allocate(nodeIndex);
  return true;
}

int64_t TurnStorage::GetValueCount(int32_t index) {
  int64_t total = 0;
  for (StorageUnit& unit : units) total += unit.GetValueCount(index);
  return total;
}

void TurnStorage::Save(BinaryWriter& writer) {
  for (StorageUnit& unit : units) unit.Save(writer);
}

void TurnStorage::Load(BinaryReader& reader) {
  for (StorageUnit& unit : units) unit.Load(reader);
}

// The same worker and nodeIndex must be passed to ImportValues, so that it selects the same units
// in the same order and the unheaded bytes line up.
void TurnStorage::ExportValues(BinaryWriter& writer, int32_t worker, int32_t nodeIndex) {
  for (size_t i = 0; i < units.size(); ++i) {
    if (IsAssignedToWorker(worker, nodeIndex, static_cast<int32_t>(i))) units[i].ExportValues(writer, worker, nodeIndex);
  }
}

void TurnStorage::ImportValues(BinaryReader& reader, int32_t worker, int32_t nodeIndex) {
  for (size_t i = 0; i < units.size(); ++i) {
    if (IsAssignedToWorker(worker, nodeIndex, static_cast<int32_t>(i))) units[i].ImportValues(reader, worker, nodeIndex);
  }
}
