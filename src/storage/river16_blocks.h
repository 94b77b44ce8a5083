// Memory of the 16-bit river storages: the plain blocks of ShortRiverStorage,
// the coded entries of RiverStorage16 (CodedEntryStore below), and the
// coded-row helpers of their saved formats.
//
// One memory block of unsigned 16-bit values per river block (turn runout),
// holding the block's RiverBlockSpan::valueCount values. Only the blocks that
// this process keeps (IsBlockLocal) get memory. Two placement modes, decided
// once at construction from numaMode:
//   mmap mode (numaMode 2 "fake", or numaMode 1 on a machine with at least
//   two NUMA nodes): every block is an anonymous private mapping of its own;
//   mapSizes holds each block's mapped byte size (0 for a skipped block).
//   normal mode: blocks come from malloc, uninitialised.
// First touch: the first operation on a block zeroes it (or maps it in mmap
// mode when it has a map size but no mapping yet) on the calling thread, so
// that under first-touch page placement the block lands on the NUMA node of
// the thread that works on that turn runout. A block whose mapping would be
// 0 bytes (skipped by Allocate) or fails stays without memory.
//
// Touched marks are FirstTouchMarks: threads touch different blocks, and the
// river subgames of one turn runout the same block, at the same time; a
// block is zeroed or mapped exactly once, and its memory pointer is
// published with its mark.
//
// Coded row (saved formats, little-endian): int16 L, then L bytes of the row
// in the 32-value block format (block_codec.h). Readers accept
// 0 <= L <= min(4096, worst case of the row) and require the decoder to
// consume exactly L bytes; anything else throws std::runtime_error
// "ERROR: incompatible data". A reader never reads past its own buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "storage/river_storage.h"

class BinaryReader;
class BinaryWriter;

// Allocation functions of the blocks; tests replace them to make them fail.
extern void* (*river16Malloc)(size_t bytes);
extern void* (*river16Mmap)(size_t bytes);  // returns null on failure

// Whether new 16-bit river storages use mmap mode (reads numaMode).
bool River16MmapMode();

struct River16Blocks {
  explicit River16Blocks(const RiverLayout* layout);
  ~River16Blocks();
  River16Blocks(const River16Blocks&) = delete;
  River16Blocks& operator=(const River16Blocks&) = delete;

  // Gives every block kept by this process its memory (blocks that already
  // have memory keep it). False when a malloc or a mapping fails; the blocks
  // obtained until then stay until destruction.
  bool Allocate(uint32_t nodeIndex);
  // Frees every block and forgets the marks: as after construction.
  void Release() noexcept;
  // The block touch; returns the block's memory or null when it has none.
  uint16_t* Touch(int32_t block);
  // Zeroes a block that has memory but no mark yet, never maps.
  uint16_t* TouchWithoutMapping(int32_t block);
  int64_t ValueCount(int32_t block) const;
  // Zeroes a block that has memory; false when it has none.
  bool ZeroBlock(int32_t block);

  const RiverLayout* layout;
  bool mmapMode;
  std::vector<uint16_t*> blockValues;
  std::vector<uint64_t> mapSizes;  // empty unless mmapMode
  FirstTouchMarks touchMarks;
};

// Common part of the 16-bit river storages with plain blocks: the blocks and
// the rows in them.
class River16StorageBase : public RiverStorageBase {
 public:
  explicit River16StorageBase(const RiverLayout* riverLayout) : RiverStorageBase(riverLayout), blocks(riverLayout) {}

  bool Allocate(uint32_t nodeIndex) override { return blocks.Allocate(nodeIndex); }
  void Release() noexcept override { blocks.Release(); }
  // Row `action` of entry e of block t, null when the block has no memory
  // (touches the block).
  uint16_t* RowOf(int32_t t, int32_t e, int32_t action) {
    uint16_t* block = blocks.Touch(t);
    return block ? Row(block, t, EntryIndex(t, e), action) : nullptr;
  }

  River16Blocks blocks;

 protected:
  // Row `action` of entry `entry` (layout index) in `block`, the memory of block t.
  uint16_t* Row(uint16_t* block, int32_t t, int32_t entry, int32_t action) const {
    return block + layout->BlockRowOffset(t, entry, action);
  }
};

// The rows of every river entry of a storage kept coded: one heap buffer per
// entry holding its action rows (handCount values each, action by action) in
// the 32-value block format (block_codec.h), back to back. Read decodes an
// entry into the caller's rows, Write codes them again and keeps the bytes;
// an entry never written has no buffer and reads as zeros. The memory thus
// follows the coded size of what was written rather than two bytes per
// value: for rows that are written rarely and read rarely (average-strategy
// sums) this keeps a third or less of the plain form at the cost of a decode
// and an encode per access.
//
// A buffer's capacity is its coded size plus an eighth, rounded up to 16
// bytes, so that rows that grow slowly seldom need a new buffer; a write
// that fits keeps the buffer. Entries are independent: calls on different
// entries may run on different threads at the same time, calls on one entry
// may not.
class CodedEntryStore {
 public:
  explicit CodedEntryStore(const RiverLayout* layout);
  ~CodedEntryStore() { Release(); }
  CodedEntryStore(const CodedEntryStore&) = delete;
  CodedEntryStore& operator=(const CodedEntryStore&) = delete;

  // Decodes entry `entry` (layout index) into rows (actionCount x handCount
  // values); zeros and false when it has no buffer.
  bool Read(int32_t entry, uint16_t* rows) const;
  // Codes the rows (actionCount x handCount values) into the entry's buffer.
  // Throws std::bad_alloc when a new buffer cannot be had; the entry keeps
  // its old rows then.
  void Write(int32_t entry, const uint16_t* rows);
  // Frees every buffer: every entry reads as zeros again.
  void Release() noexcept;
  // Bytes held by the buffers (their capacities).
  int64_t HeldBytes() const;

 private:
  const RiverLayout* layout;
  int32_t entryCount;                      // layout->totalEntries, kept for Release
  std::unique_ptr<uint8_t*[]> buffers;    // per entry, null until written
  std::unique_ptr<uint32_t[]> capacities;  // per entry, bytes of its buffer
};

// A thread's scratch of at least n 16-bit values for one decoded entry; the
// same memory is handed out again by the next call on the thread.
uint16_t* EntryScratch(size_t n);

void WriteCodedU16Row(BinaryWriter& writer, const uint16_t* row, int32_t count);
// Reads one coded row into `row` (null: read and discard).
void ReadCodedU16Row(BinaryReader& reader, uint16_t* row, int32_t count);
// Reads the bytes of one coded row (int16 L, then L bytes) into `buffer`,
// zero-padded to at least `maxBytes` bytes; returns L. Throws
// "ERROR: incompatible data" when L is negative or above min(4096, maxBytes).
int32_t ReadCodedBytes(BinaryReader& reader, std::vector<uint8_t>& buffer, int64_t maxBytes);
[[noreturn]] void ThrowIncompatibleData();
