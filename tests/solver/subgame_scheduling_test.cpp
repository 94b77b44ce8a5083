#include "solver/subgame_scheduling.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <thread>

#include "game/runout_tree.h"
#include "solver/game_tree.h"
#include "base/settings.h"
#include "storage/pooled_array.h"

namespace {

size_t RegisteredPools() {
  std::lock_guard<std::mutex> guard(scratchPoolsMutex);
  return scratchPools.size();
}

// A solve's thread starts an OpenMP team whose threads each take pooled
// arrays; when the thread ends, every pool of the team is gone again.
TEST(ScratchPools, PoolsOfEndedThreadsAreReleased) {
  RunoutTree runouts;
  runouts.hands.resize(300);
  GameTree tree;
  tree.runoutTree = &runouts;
  const size_t before = RegisteredPools();
  for (int round = 0; round < 5; ++round) {
    std::thread solver([&tree, before] {
      omp_set_num_threads(4);
#pragma omp parallel
      {
        RegisterScratchPool(&tree);
        activeScratchPool = ownScratchPool;
        PooledArray a, b;
        a.Resize(300, true);
        b.Resize(200, true);
        EXPECT_TRUE(a.fromPool && b.fromPool);
        a.Release();
        b.Release();
        EXPECT_NE(ownScratchPool->freeList, nullptr);
        activeScratchPool = nullptr;
      }
      EXPECT_GT(RegisteredPools(), before);
    });
    solver.join();
    // libgomp ends the team's threads with the thread that started it, and
    // their pools go with them. LLVM's libomp (the clang builds) keeps the
    // three other threads of the team for the next team, and with them
    // their pools, which every later round reuses: the count never grows.
#if defined(__clang__)
    const size_t kept = 3;
#else
    const size_t kept = 0;
#endif
    for (int wait = 0; wait < 200 * QUANDREL_HANG_GUARD_FACTOR && RegisteredPools() > before + kept; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_LE(RegisteredPools(), before + kept) << "round " << round;
  }
  tree.runoutTree = nullptr;
}

TEST(ScratchPools, NumaSchedulerChoice) {
  int saved = numaMode.load();
  numaMode.store(2);
  EXPECT_TRUE(UseNumaScheduler());
  numaMode.store(0);
  EXPECT_FALSE(UseNumaScheduler());
  numaMode.store(saved);
}

}  // namespace
