// CompressedRiverStorage: a river storage whose blocks (one per turn runout)
// stay encoded in storage streams (storage_stream.h) and are decoded into a
// work buffer only between OpenBlock and CloseBlock.
//
// Three forms, fixed at construction (isRegret, hasRowShifts):
//   regrets       (true, -)      uint16 values, one float scale per entry,
//                                updated like ShortRiverStorage's; the
//                                one-pass strategy and update of 2 to 4
//                                actions (GetWeightedStrategy,
//                                UpdateRegretsFused) give the bits of the
//                                separate steps (GetStrategy, the caller's
//                                weighting and node value, UpdateRegrets)
//   shifted sums  (false, true)  uint16 values, one power-of-two shift per
//                                row (value x 2^shift), rows halved past
//                                rowLimit (32767); accumulated without mask
//   32-bit sums   (false, false) int32 values (older trees)
// Stream kind 1 keeps the rows in a FastStorageStream, kind 2 in a
// CompressedStorageStream.
//
// Work buffer of an open block: the block's valueCount values (2 bytes, or 4
// for 32-bit sums), 128-byte aligned, laid out like the layout's value array
// from the block's valueStart: the row of entry E, action a starts at
// entries[E].valueOffset + a x stride - valueStart. Only the handCount used
// values of a row are encoded.
//
// Stream contents of a block: the used values of its rows, action by action
// and within an action entry by entry. A row goes with a predictor (the
// previous entry's row of the same action) when its entry is not the
// block's first and the previous entry has at least as many hands.
//
// Chains: the callers open the river nodes of one player in a fixed walk
// order, the first with no stream and every later one with the stream the
// previous OpenBlock returned; the first storage's own stream then holds the
// rows of all of them one after the other, and its reservation is the sum of
// GetValueCount(block) over the chain. Closing walks the same order. An
// OpenBlock of a block that is already open keeps the open buffer (its rows
// in the stream are read past) and counts the nesting; the matching
// CloseBlock writes the rows when asked but frees the buffer only at the
// outermost close.
//
// Value operations on a closed block end the process with "fail (not open)".
//
// Saved format (little-endian, no padding):
//   1. lock section: per entry the lock part (storage_interface.h)
//   2. shifted sums only: the rowShifts table, totalEntries x actionCount
//      uint8 (index entry x actionCount + action)
//   3. uint8 1 when any block has a stream, then every block's stream in
//      block order (a block without one is written as an empty stream);
//      else uint8 0
//   4. regrets only: totalEntries float32 entry scales (read for reader
//      versions 9 and up)
// The streams hold the blocks as last closed. Load checks the shifts
// (at most 31) and the scales (positive and finite) and builds the streams
// aside, so a failed load leaves the storage's blocks as they were.
#pragma once

#include <memory>
#include <vector>

#include "storage/river_storage.h"
#include "storage/storage_stream.h"

class CompressedRiverStorage : public RiverStorageBase {
 public:
  CompressedRiverStorage(const RiverLayout* layout, bool isRegret, bool hasRowShifts, uint32_t streamKind);
  ~CompressedRiverStorage() override;

  // Takes nothing: a block gets its buffer in OpenBlock and its stream when
  // first closed with rows to write.
  bool Allocate(uint32_t) override { return true; }
  void Release() noexcept override {}
  void GetStrategy(PooledArray* out, int32_t t, int32_t e, const float* defaultStrategy) override;
  int32_t GetWeightedStrategy(PooledArray* out, const PooledArray& reach, int32_t t, int32_t e,
                              const float* defaultStrategy) override;
  void SetActionRow(int32_t t, int32_t e, int32_t action, const PooledArray& values) override;
  void UpdateRegrets(int32_t t, int32_t e, const PooledArray& nodeValues, const PooledArray* actionValues,
                     const std::vector<int16_t>* strengthRuns, double scale) override;
  int32_t UpdateRegretsFused(int32_t t, int32_t e, PooledArray& nodeValues, const PooledArray* actionValues,
                             const std::vector<int16_t>* strengthRuns, double scale,
                             const float* defaultStrategy) override;
  void AccumulateStrategy(int32_t t, int32_t e, const PooledArray* arrays, float weight) override;
  int64_t GetValueCount(int32_t index) override;
  void Save(BinaryWriter& writer) override;
  void Load(BinaryReader& reader) override;
  StorageStreamInterface* OpenBlock(StorageStreamInterface* stream, int32_t block, int32_t reserveValues) override;
  StorageStreamInterface* CloseBlock(StorageStreamInterface* stream, int32_t block, bool writeBack) override;
  const char* KindName() const override { return "CompressedRiverStorage"; }

  bool IsOpen(int32_t block) const { return openDepth[static_cast<size_t>(block)] > 0; }
  // A new, empty stream of this storage's kind reserving n values.
  std::unique_ptr<StorageStreamInterface> NewStream(int64_t n) const;
  // Row `action` of entry e of open block t (16-bit forms / 32-bit sums).
  uint16_t* Row16(int32_t t, int32_t e, int32_t action);
  int32_t* Row32(int32_t t, int32_t e, int32_t action);
  void AdaptEntryScale(int32_t t, int32_t e);

  uint32_t rowLimit = 32767;
  std::vector<void*> workBuffers;  // per block: the open block's values, or null
  std::vector<std::unique_ptr<StorageStreamInterface>> streams;  // per block, null until needed
  std::vector<float> entryScales;  // regrets only
  std::vector<uint8_t> rowShifts;  // shifted sums only
  uint32_t streamKind;
  bool isRegret;
  bool hasRowShifts;
  bool is16Bit;
  std::vector<int32_t> openDepth;  // per block: open nesting, 0 when closed

 private:
  void* BlockBuffer(int32_t t);  // the open buffer; "not open" otherwise
  void* RowAt(void* buffer, int32_t t, int32_t entry, int32_t action) const;
  void DecodeRows(StorageStreamInterface* stream, void* buffer, int32_t t);
  void EncodeRows(StorageStreamInterface* stream, void* buffer, int32_t t);
  int64_t ValueBytes() const { return is16Bit ? 2 : 4; }
};
