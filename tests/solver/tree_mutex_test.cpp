// The tree lock hands itself out first come, first served.
#include "solver/tree_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// A running solve lets the lock go at the end of an iteration and takes it
// again at once; a query already waiting must get the tree first.
TEST(TreeMutex, AWaitingThreadGoesBeforeTheHolderTakesItAgain) {
  TreeMutex mutex;
  std::vector<int> order;  // written under the lock
  mutex.lock();
  std::thread waiter([&] {
    mutex.lock();
    order.push_back(1);
    mutex.unlock();
  });
  while (mutex.Queued() < 2) std::this_thread::yield();
  mutex.unlock();
  mutex.lock();
  order.push_back(0);
  mutex.unlock();
  waiter.join();
  EXPECT_EQ(order, (std::vector<int>{1, 0}));
  EXPECT_EQ(mutex.Queued(), 0u);
}

TEST(TreeMutex, TryLockTakesOnlyAFreeLock) {
  TreeMutex mutex;
  ASSERT_TRUE(mutex.try_lock());
  EXPECT_FALSE(mutex.try_lock());
  mutex.unlock();
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

// A query holds the tree across reads that lock it again: the holder takes it
// again at once, and a waiting thread gets it only at the holder's last
// unlock.
TEST(TreeMutex, TheHolderTakesItAgainAndLetsGoAtItsLastUnlock) {
  TreeMutex mutex;
  std::atomic<bool> taken{false};
  mutex.lock();
  mutex.lock();
  std::thread waiter([&] {
    mutex.lock();
    taken = true;
    mutex.unlock();
  });
  while (mutex.Queued() < 2) std::this_thread::yield();
  mutex.unlock();
  EXPECT_EQ(mutex.Queued(), 2u);  // still held: the waiter has not been served
  EXPECT_FALSE(taken);
  mutex.unlock();
  waiter.join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(mutex.Queued(), 0u);
}

}  // namespace
