// Per-hand arrays of 4-byte elements (float, or int32 for some users), taken
// either from the calling thread's active scratch pool or from the TBB
// scalable allocator, plus the storage rows of the flop and turn storages.
//
// Pool block layout (blockBytes + 8 bytes, 8-byte aligned, scalable allocator):
//   bytes 0..7   while free: link to the next free block of the list
//                while taken: the block's usable size (blockBytes), so that a
//                release can tell whether the block fits the pool it goes to
//   bytes 8..    the array's elements (so pooled data is 8-byte aligned)
// Arrays from the allocator are 16-byte aligned. Kernels use unaligned loads.
//
// Quantized form (WriteQuantized, sent to workers; little-endian):
//   int16 n        count when data is present, -count when absent
//   n x uint16     only when present: low 16 bits of (int32)(x * 65535.0f),
//                  truncated toward zero
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

class BinaryWriter;

// A free list of equal blocks, one per thread that runs subgame tasks.
struct ScratchPool {
  int64_t blockBytes = 0;    // usable bytes of every block; 0 after FreeScratchPools
  void* freeList = nullptr;  // first free block, null when the list is empty
};

// The pool registered for this thread, and the pool PooledArray uses (set by
// the solver around a subgame task, null elsewhere).
extern thread_local ScratchPool* ownScratchPool;
extern thread_local ScratchPool* activeScratchPool;

// Every registered pool, guarded by scratchPoolsMutex. The registry does not
// own the pools; each thread owns its own.
extern std::vector<ScratchPool*>& scratchPools;
extern std::mutex& scratchPoolsMutex;

// Makes sure the calling thread owns a pool of the given block size
// (4 x the root hand count of the tree): keeps a matching pool, otherwise
// frees the old pool with its free blocks and registers a new empty one.
// Returns the thread's pool.
ScratchPool* RegisterScratchPool(int64_t blockBytes);
// Frees the free blocks of every registered pool, sets their block size to 0
// (so each thread's next RegisterScratchPool replaces its pool) and empties
// the registry. Called when a tree is created or destroyed.
void FreeScratchPools();

// Throws std::bad_alloc: memory that cannot be had fails the command (or
// stops the solve) that asked for it, which then reports "out of memory".
[[noreturn]] void ThrowOutOfMemory();

// Hands memory that allocators keep cached after frees back to the system
// (the scalable allocator's buffers, the C heap's free top), so that it is
// available to every allocator again after a large allocation was undone.
void ReturnFreedMemory();

// Aligned memory from the scalable allocator; null on failure.
void* AlignedAlloc(size_t bytes, size_t alignment);
void AlignedFree(void* p);

struct PooledArray {
  float* data = nullptr;  // null when absent (an absent array may keep a count)
  int32_t count = 0;
  uint8_t fromPool = 0;

  PooledArray() = default;
  PooledArray(const PooledArray&) = delete;
  PooledArray& operator=(const PooledArray&) = delete;
  // Moving leaves the source absent with count 0.
  PooledArray(PooledArray&& other) noexcept;
  PooledArray& operator=(PooledArray&& other) noexcept;
  ~PooledArray() { Release(); }

  // Makes the array hold n elements (contents undefined). Nothing happens when
  // n equals count, even for an absent array. With usePool the block comes
  // from the active pool when one is set and its blocks are large enough (a
  // pooled block already held is kept when it still fits).
  void Resize(int32_t n, bool usePool) {
    if (n != count) ResizeTo(n, usePool);
  }
  // Releases the data and clears data, count and fromPool; an absent array
  // is left as it is (it keeps its count). Inline: the walks release far
  // more absent arrays than present ones.
  void Release() {
    if (data) ReleaseHeld();
  }
  // Releases the data, keeping count (the array becomes absent but sized).
  void FreeData();
  void WriteQuantized(BinaryWriter& writer) const;

  float& operator[](int32_t i) { return data[i]; }
  float operator[](int32_t i) const { return data[i]; }

 private:
  void ResizeTo(int32_t n, bool usePool);
  void ReleaseHeld();
};

// Resize that always leaves memory behind an array of n > 0 elements: an
// absent array that already carries the count n gets new memory too (a plain
// Resize would leave it absent). The storages fill their out arrays with it.
// The common case (count n with memory) is tested inline; the rest is
// ResizePresentSlow.
void ResizePresentSlow(PooledArray& array, int32_t n, bool usePool);
inline void ResizePresent(PooledArray& array, int32_t n, bool usePool) {
  if (n != array.count || !array.data) ResizePresentSlow(array, n, usePool);
}

// A storage row of a flop or turn storage: 16-byte aligned floats from the
// scalable allocator.
struct FloatRow {
  float* data = nullptr;
  int32_t count = 0;
};

// Frees the row's data and clears data, keeping count.
void FreeAlignedRow(FloatRow& row);
