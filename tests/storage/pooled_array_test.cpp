#include "storage/pooled_array.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "codec/binary_stream.h"

namespace {

// Runs a body with this thread's pool registered and active, then frees the pools.
struct ActivePool {
  explicit ActivePool(int64_t bytes) { activeScratchPool = RegisterScratchPool(bytes); }
  ~ActivePool() {
    activeScratchPool = nullptr;
    FreeScratchPools();
  }
};

}  // namespace

TEST(PooledArray, ResizeReleaseAndFreeDataFollowTheCountRules) {
  PooledArray a;
  a.Resize(10, false);
  ASSERT_NE(a.data, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a.data) % 16, 0u);
  EXPECT_EQ(a.fromPool, 0);
  float* before = a.data;
  a.Resize(10, false);  // same count: nothing changes
  EXPECT_EQ(a.data, before);
  a.FreeData();
  EXPECT_EQ(a.data, nullptr);
  EXPECT_EQ(a.count, 10);
  a.FreeData();         // absent: nothing
  a.Resize(10, false);  // same count keeps the array absent
  EXPECT_EQ(a.data, nullptr);
  a.Release();  // absent: count stays
  EXPECT_EQ(a.count, 10);
  a.Resize(3, false);
  a.Resize(0, false);  // shrinking to 0 releases and does not fail
  EXPECT_EQ(a.count, 0);
  EXPECT_EQ(a.data, nullptr);

  PooledArray b;
  b.Resize(4, false);
  PooledArray c(std::move(b));
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.count, 0);
  EXPECT_EQ(c.count, 4);
}

TEST(PooledArray, PoolBlocksAreReusedAndSizeLimited) {
  {
    PooledArray noPool;
    noPool.Resize(8, true);  // no active pool: allocator
    EXPECT_EQ(noPool.fromPool, 0);
  }
  ActivePool pool(4 * 100);
  PooledArray a;
  a.Resize(100, true);
  EXPECT_EQ(a.fromPool, 1);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a.data) % 8, 0u);
  float* first = a.data;
  a.Release();
  EXPECT_EQ(a.fromPool, 0);
  EXPECT_EQ(activeScratchPool->freeList, reinterpret_cast<uint8_t*>(first) - 8);
  PooledArray b;
  b.Resize(50, true);  // takes the freed block back
  EXPECT_EQ(b.data, first);
  EXPECT_EQ(activeScratchPool->freeList, nullptr);
  PooledArray big;
  big.Resize(101, true);  // larger than the block: allocator
  EXPECT_EQ(big.fromPool, 0);
  PooledArray noAsk;
  noAsk.Resize(10, false);
  EXPECT_EQ(noAsk.fromPool, 0);
}

TEST(PooledArray, BlockReleasedWithoutMatchingPoolGoesBackToAllocator) {
  PooledArray a;
  {
    ActivePool pool(64);
    a.Resize(4, true);
    ASSERT_EQ(a.fromPool, 1);
  }
  // No pool is active now and the old pool was freed: the release must not
  // touch a pool (it returns the block to the allocator).
  a.Release();
  EXPECT_EQ(a.data, nullptr);
  ActivePool other(128);
  PooledArray b;
  {
    ScratchPool* saved = activeScratchPool;
    activeScratchPool = RegisterScratchPool(64);  // replaces the 128-byte pool
    b.Resize(4, true);
    activeScratchPool = RegisterScratchPool(128);  // another size again
    b.Release();                                  // 64-byte block not put in a 128-byte list
    EXPECT_EQ(activeScratchPool->freeList, nullptr);
    (void)saved;
  }
}

TEST(PooledArray, WriteQuantizedBytes) {
  MemoryWriter w;
  PooledArray absent;
  absent.Resize(5, false);
  absent.FreeData();
  absent.WriteQuantized(w);
  EXPECT_EQ(w.buffer, (std::vector<uint8_t>{0xFB, 0xFF}));

  MemoryWriter w2;
  PooledArray v;
  v.Resize(5, false);
  v[0] = 0.0f;
  v[1] = 0.5f;
  v[2] = 1.0f;
  v[3] = std::numeric_limits<float>::quiet_NaN();  // defined as 0
  v[4] = 1e30f;                                    // saturates: low bits of INT32_MAX
  v.WriteQuantized(w2);
  EXPECT_EQ(w2.buffer, (std::vector<uint8_t>{0x05, 0x00, 0x00, 0x00, 0xFF, 0x7F, 0xFF, 0xFF, 0x00,
                                             0x00, 0xFF, 0xFF}));
}
