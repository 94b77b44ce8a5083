// Pooled per-hand arrays and the per-thread scratch pools (layout in the header).
#include "storage/pooled_array.h"

#include <malloc.h>
#include <tbb/scalable_allocator.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/binary_stream.h"

thread_local ScratchPool* ownScratchPool = nullptr;
thread_local ScratchPool* activeScratchPool = nullptr;
// Never destroyed: a thread releases its pool when it ends, and the threads
// of an OpenMP runtime that keeps its team (LLVM's libomp) end only at
// process exit, after the static destructors have run.
std::vector<ScratchPool*>& scratchPools = *new std::vector<ScratchPool*>;
std::mutex& scratchPoolsMutex = *new std::mutex;

void ThrowOutOfMemory() { throw std::bad_alloc(); }

void ReturnFreedMemory() {
  // The allocator's buffer cleaning reads state that exists only once the
  // allocator has served a request; a process whose first storage fails to
  // allocate gets here before that (seen as a crash under the address
  // sanitizer), so one small request comes first.
  scalable_free(scalable_malloc(16));
  scalable_allocation_command(TBBMALLOC_CLEAN_ALL_BUFFERS, nullptr);
  malloc_trim(0);
}

void* AlignedAlloc(size_t bytes, size_t alignment) {
  return scalable_aligned_malloc(bytes == 0 ? alignment : bytes, alignment);
}

void AlignedFree(void* p) {
  if (p) scalable_aligned_free(p);
}

namespace {

void FreeBlockList(ScratchPool* pool) {
  void* block = pool->freeList;
  while (block) {
    void* next = *static_cast<void**>(block);
    scalable_aligned_free(block);
    block = next;
  }
  pool->freeList = nullptr;
}

// Returns a pooled block. It goes onto the active pool's free list when that
// pool's blocks have the block's size; otherwise (no active pool, or the pool
// was replaced for another tree meanwhile) back to the allocator, so that a
// block never lands in a list of blocks of another size.
void ReleaseBlock(float* data) {
  void* block = reinterpret_cast<uint8_t*>(data) - 8;
  int64_t size;
  std::memcpy(&size, block, 8);
  ScratchPool* pool = activeScratchPool;
  if (pool && pool->blockBytes == size && size > 0) {
    *static_cast<void**>(block) = pool->freeList;
    pool->freeList = block;
  } else {
    scalable_aligned_free(block);
  }
}

void ReleaseData(float* data, uint8_t fromPool) {
  if (fromPool) {
    ReleaseBlock(data);
  } else {
    scalable_aligned_free(data);
  }
}

}  // namespace

ScratchPool* RegisterScratchPool(int64_t blockBytes) {
  ScratchPool* own = ownScratchPool;
  if (own && own->blockBytes == blockBytes) return own;
  std::lock_guard<std::mutex> guard(scratchPoolsMutex);
  if (own) {
    FreeBlockList(own);
    scratchPools.erase(std::remove(scratchPools.begin(), scratchPools.end(), own), scratchPools.end());
    if (activeScratchPool == own) activeScratchPool = nullptr;
    delete own;
  }
  own = new ScratchPool;
  own->blockBytes = blockBytes;
  ownScratchPool = own;
  scratchPools.push_back(own);
  return own;
}

void FreeScratchPools() {
  std::lock_guard<std::mutex> guard(scratchPoolsMutex);
  for (ScratchPool* pool : scratchPools) {
    FreeBlockList(pool);
    pool->blockBytes = 0;
  }
  scratchPools.clear();
}

PooledArray::PooledArray(PooledArray&& other) noexcept
    : data(other.data), count(other.count), fromPool(other.fromPool) {
  other.data = nullptr;
  other.count = 0;
  other.fromPool = 0;
}

PooledArray& PooledArray::operator=(PooledArray&& other) noexcept {
  if (this != &other) {
    Release();
    data = other.data;
    count = other.count;
    fromPool = other.fromPool;
    other.data = nullptr;
    other.count = 0;
    other.fromPool = 0;
  }
  return *this;
}

void PooledArray::ResizeTo(int32_t n, bool usePool) {
  ScratchPool* pool = activeScratchPool;
  const bool poolFits =
      usePool && pool && static_cast<uint64_t>(pool->blockBytes) >= 4ull * static_cast<uint64_t>(n);
  // A pooled block of the active pool serves any count its pool serves.
  if (data && fromPool && poolFits && n > 0) {
    int64_t size;
    std::memcpy(&size, reinterpret_cast<uint8_t*>(data) - 8, 8);
    if (size == pool->blockBytes) {
      count = n;
      return;
    }
  }
  if (data) ReleaseData(data, fromPool);
  data = nullptr;
  fromPool = 0;
  count = n;
  if (n <= 0) return;  // a zero-length array holds no memory
  if (poolFits) {
    void* block = pool->freeList;
    if (block) {
      pool->freeList = *static_cast<void**>(block);
    } else {
      block = scalable_aligned_malloc(static_cast<size_t>(pool->blockBytes) + 8, 8);
      if (!block) ThrowOutOfMemory();
    }
    std::memcpy(block, &pool->blockBytes, 8);
    data = reinterpret_cast<float*>(static_cast<uint8_t*>(block) + 8);
    fromPool = 1;
    return;
  }
  data = static_cast<float*>(scalable_aligned_malloc(4 * static_cast<size_t>(n), 16));
  if (!data) ThrowOutOfMemory();
}

void PooledArray::ReleaseHeld() {
  ReleaseData(data, fromPool);
  fromPool = 0;
  data = nullptr;
  count = 0;
}

void PooledArray::FreeData() {
  if (!data) return;
  ReleaseData(data, fromPool);
  fromPool = 0;
  data = nullptr;
}

void PooledArray::WriteQuantized(BinaryWriter& writer) const {
  int16_t n = static_cast<int16_t>(data ? count : -count);
  WriteValue(writer, n);
  if (!data || count <= 0) return;
  uint16_t stackBuffer[1326];
  std::vector<uint16_t> heapBuffer;
  uint16_t* out = stackBuffer;
  if (count > 1326) {
    heapBuffer.resize(static_cast<size_t>(count));
    out = heapBuffer.data();
  }
  for (int32_t i = 0; i < count; ++i) {
    float v = data[i] * 65535.0f;
    // The conversion is only defined inside the int32 range: NaN gives 0,
    // values beyond the range saturate before the low 16 bits are taken.
    int32_t q;
    if (std::isnan(v)) {
      q = 0;
    } else if (v >= 2147483648.0f) {
      q = INT32_MAX;
    } else if (v < -2147483648.0f) {
      q = INT32_MIN;
    } else {
      q = static_cast<int32_t>(v);
    }
    out[i] = static_cast<uint16_t>(static_cast<uint32_t>(q) & 0xFFFFu);
  }
  writer.Write(out, 2 * static_cast<size_t>(count));
}

void ResizePresentSlow(PooledArray& array, int32_t n, bool usePool) {
  array.Resize(n, usePool);
  if (!array.data && n > 0) {
    array.count = 0;
    array.Resize(n, usePool);
  }
}

void FreeAlignedRow(FloatRow& row) {
  if (!row.data) return;
  scalable_aligned_free(row.data);
  row.data = nullptr;
}
