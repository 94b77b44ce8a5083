// Block memory of the 16-bit river storages and the coded-row helpers
// (formats and placement rules in river16_blocks.h).
#include "storage/river16_blocks.h"

#include <numa.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "codec/binary_stream.h"
#include "base/settings.h"
#include "storage/block_codec.h"
#include "storage/node_storage_factory.h"
#include "storage/river_storage.h"

namespace {

// Turns MAP_FAILED into null, so that callers of river16Mmap test a mapping the same way as a
// malloc.
void* DefaultMalloc(size_t bytes) { return std::malloc(bytes); }

void* DefaultMmap(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

}  // namespace

void* (*river16Malloc)(size_t bytes) = DefaultMalloc;
void* (*river16Mmap)(size_t bytes) = DefaultMmap;

// Mode 2 always selects mmap. Mode 1 selects it only when the NUMA library works and numa_max_node
// reports a node above 0, that is, two nodes or more. Any other mode keeps malloc.
bool River16MmapMode() {
  int mode = numaMode.load(std::memory_order_relaxed);
  if (mode == 2) return true;
  if (mode == 1) return numa_available() != -1 && numa_max_node() >= 1;
  return false;
}

River16Blocks::River16Blocks(const RiverLayout* layout)
    : layout(layout),
      mmapMode(River16MmapMode()),
      blockValues(static_cast<size_t>(layout->blockCount), nullptr),
      touchMarks(layout->blockCount) {
  if (mmapMode) mapSizes.assign(static_cast<size_t>(layout->blockCount), 0);
}

River16Blocks::~River16Blocks() { Release(); }

// The pointer is cleared after freeing, so a repeated Release frees nothing twice.
void River16Blocks::Release() noexcept {
  for (size_t b = 0; b < blockValues.size(); ++b) {
    if (blockValues[b]) {
      if (mmapMode) {
        munmap(blockValues[b], mapSizes[b]);
      } else {
        std::free(blockValues[b]);
      }
      blockValues[b] = nullptr;
    }
    // Clearing the size as well means Touch finds neither memory nor a size to map until Allocate
    // runs again.
    if (mmapMode) mapSizes[b] = 0;
  }
  touchMarks.ClearAll();
}

int64_t River16Blocks::ValueCount(int32_t block) const { return layout->spans[block].valueCount; }

// Walks the blocks in order and stops at the first failure, so later blocks stay without memory
// until another call. Blocks that already have memory, and blocks not local to nodeIndex, are
// skipped.
bool River16Blocks::Allocate(uint32_t nodeIndex) {
  for (int32_t b = 0; b < layout->blockCount; ++b) {
    if (blockValues[b]) continue;
    if (!IsBlockLocal(static_cast<int32_t>(nodeIndex), b)) continue;
    // At least one value, so that an empty block still counts as present.
    uint64_t bytes = 2 * static_cast<uint64_t>(ValueCount(b) > 0 ? ValueCount(b) : 1);
    if (mmapMode) {
      void* p = river16Mmap(bytes);
      if (!p) return false;
      mapSizes[b] = bytes;
      blockValues[b] = static_cast<uint16_t*>(p);
    } else {
      void* p = river16Malloc(bytes);
      if (!p) return false;
      blockValues[b] = static_cast<uint16_t*>(p);
    }
  }
  return true;
}

// Only the thread that takes the mark runs the lambda. When it returns false the mark goes back to
// clear, so a later Touch tries again.
uint16_t* River16Blocks::Touch(int32_t block) {
  const bool ready = touchMarks.Touch(block, [&] {
    // Maps only in mmap mode, when the block has a recorded size but no mapping. This path skips
    // the memset of ZeroBlock.
    if (mmapMode && !blockValues[block] && mapSizes[block] > 0) {
      void* p = river16Mmap(mapSizes[block]);
      if (!p) return false;
      blockValues[block] = static_cast<uint16_t*>(p);  // a fresh mapping reads as zeros
      return true;
    }
    return ZeroBlock(block);
  });
  return ready ? blockValues[block] : nullptr;
}

// Uses the same marks as Touch, so a block zeroed here counts as touched and is not zeroed again.
uint16_t* River16Blocks::TouchWithoutMapping(int32_t block) {
  const bool ready = touchMarks.Touch(block, [&] { return ZeroBlock(block); });
  return ready ? blockValues[block] : nullptr;
}

bool River16Blocks::ZeroBlock(int32_t block) {
  uint16_t* values = blockValues[block];
  if (!values) return false;
  // Clears ValueCount values of 2 bytes each. For an empty block this is 0 bytes, leaving its
  // 2-byte allocation as it was.
  std::memset(values, 0, 2 * static_cast<size_t>(ValueCount(block)));
  return true;
}

// Both arrays get at least one slot and are value-initialised, so every buffer starts null and
// every capacity 0. A negative totalEntries counts as 0.
CodedEntryStore::CodedEntryStore(const RiverLayout* layout)
    : layout(layout),
      entryCount(std::max(layout->totalEntries, 0)),
      buffers(new uint8_t*[std::max(entryCount, 1)]()),
      capacities(new uint32_t[std::max(entryCount, 1)]()) {}

bool CodedEntryStore::Read(int32_t entry, uint16_t* rows) const {
  const int32_t hc = layout->entries[entry].handCount;
  const int32_t actions = layout->actionCount;
  const uint8_t* in = buffers[entry];
  if (!in) {
    if (hc > 0 && actions > 0) std::memset(rows, 0, 2 * static_cast<size_t>(hc) * actions);
    return false;
  }
  // Each decode returns the byte after the row it consumed. The action rows are therefore read
  // back to back into rows + a x hc, in the order Write coded them; no length is stored.
  for (int32_t a = 0; a < actions; ++a) in = DecodeU16Blocks(rows + static_cast<size_t>(a) * hc, hc, in);
  return true;
}

void CodedEntryStore::Write(int32_t entry, const uint16_t* rows) {
  const int32_t hc = layout->entries[entry].handCount;
  const int32_t actions = layout->actionCount;
  if (hc <= 0 || actions <= 0) return;
  // Per-thread scratch, grown to the worst case of all action rows so that encoding cannot run
  // past it. It never shrinks.
  thread_local std::vector<uint8_t> coded;
  const size_t worst = static_cast<size_t>(MaxU16BlockBytes(hc)) * static_cast<size_t>(actions);
  if (coded.size() < worst) coded.resize(worst);
  uint8_t* end = coded.data();
  for (int32_t a = 0; a < actions; ++a) end = EncodeU16Blocks(end, rows + static_cast<size_t>(a) * hc, hc);
  const size_t size = static_cast<size_t>(end - coded.data());
  if (size > capacities[entry]) {
    // Example: 100 coded bytes give 100 + 12 + 15 = 127, cleared to a multiple of 16, which is a
    // capacity of 112.
    const size_t capacity = (size + size / 8 + 15) & ~size_t{15};
    // The new buffer is obtained before the old one is freed, so a failed malloc throws with the
    // old bytes still in place. A smaller later write keeps the larger buffer.
    void* fresh = std::malloc(capacity);
    if (!fresh) throw std::bad_alloc();
    std::free(buffers[entry]);
    buffers[entry] = static_cast<uint8_t*>(fresh);
    capacities[entry] = static_cast<uint32_t>(capacity);
  }
  std::memcpy(buffers[entry], coded.data(), size);
}

void CodedEntryStore::Release() noexcept {
  for (int32_t entry = 0; entry < entryCount; ++entry) {
    std::free(buffers[entry]);
    buffers[entry] = nullptr;
    capacities[entry] = 0;
  }
}

// Counts capacities rather than coded sizes, so the rounding and the extra eighth are included.
int64_t CodedEntryStore::HeldBytes() const {
  int64_t total = 0;
  for (int32_t entry = 0; entry < entryCount; ++entry) total += capacities[entry];
  return total;
}

// The vector only grows. A request larger than any before may move the memory, which leaves a
// pointer from an earlier call stale.
uint16_t* EntryScratch(size_t n) {
  thread_local std::vector<uint16_t> scratch;
  if (scratch.size() < n) scratch.resize(n);
  return scratch.data();
}

void ThrowIncompatibleData() { throw std::runtime_error("ERROR: incompatible data"); }

void WriteCodedU16Row(BinaryWriter& writer, const uint16_t* row, int32_t count) {
  uint8_t buffer[4096 + 64];
  std::vector<uint8_t> large;
  uint8_t* out = buffer;
  if (MaxU16BlockBytes(count) > 4096) {  // never for river rows (at most 1081 hands)
    large.resize(static_cast<size_t>(MaxU16BlockBytes(count)));
    out = large.data();
  }
  int64_t length = count > 0 ? EncodeU16Blocks(out, row, count) - out : 0;
  // The length goes out as int16, so anything above 32767 cannot be stored.
  if (length > 32767) ThrowIncompatibleData();
  WriteValue(writer, static_cast<int16_t>(length));
  if (length > 0) writer.Write(out, static_cast<size_t>(length));
}

int32_t ReadCodedBytes(BinaryReader& reader, std::vector<uint8_t>& buffer, int64_t maxBytes) {
  int16_t length = ReadValue<int16_t>(reader);
  if (length < 0 || length > 4096 || length > maxBytes) ThrowIncompatibleData();
  // Example: maxBytes 100 and L 40 give a 116-byte buffer whose bytes 40 to 115 are zero. L 101
  // throws.
  buffer.assign(static_cast<size_t>(maxBytes > length ? maxBytes : length) + 16, 0);
  if (length > 0) reader.Read(buffer.data(), static_cast<size_t>(length));
  return length;
}

void ReadCodedU16Row(BinaryReader& reader, uint16_t* row, int32_t count) {
  thread_local std::vector<uint8_t> buffer;
  thread_local std::vector<uint16_t> discard;
  // The length is read and checked before count is looked at, so an empty row still consumes its
  // int16.
  int32_t length = ReadCodedBytes(reader, buffer, MaxU16BlockBytes(count));
  if (count <= 0) {
    if (length != 0) ThrowIncompatibleData();
    return;
  }
  // A null row still decodes into per-thread scratch, so discarded rows get the same exact-length
  // check.
  if (!row) {
    discard.resize(static_cast<size_t>(count));
    row = discard.data();
  }
  const uint8_t* end = DecodeU16Blocks(row, count, buffer.data());
  // The decoder must end exactly at L. A row that ends early, or runs into the zero padding, is
  // rejected.
  if (end - buffer.data() != length) ThrowIncompatibleData();
}
