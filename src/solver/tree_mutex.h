// TreeMutex: the lock that the solver's iterations and the queries, edits
// and tree commands take around the game tree.
//
// The solver holds it for a whole iteration (both players' passes) and takes
// it again as soon as the iteration ends. With a plain mutex a waiting query
// is woken when the solver lets go, but the solver thread, still running,
// takes the lock again first nearly every time, so a query at a running solve
// waited an unbounded number of iterations. This lock is handed out first
// come, first served: a query that waits gets the tree before the solver's
// next iteration.
//
// The thread that holds it may lock it again (each lock() is matched by an
// unlock(); the lock goes to the next ticket at the outermost unlock). A
// query that combines several reads holds the tree from its first read to its
// last, so all of them see one strategy profile, and the reads, results
// refreshes and re-solves inside it take the lock again as they do alone.
// try_lock() takes only a lock that nobody holds, its holder included.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class TreeMutex {
 public:
  void lock() {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> guard(state);
    if (depth > 0 && owner == self) {
      ++depth;
      return;
    }
    const uint64_t ticket = nextTicket++;
    turn.wait(guard, [&] { return nowServing == ticket; });
    owner = self;
    depth = 1;
  }
  bool try_lock() {
    std::lock_guard<std::mutex> guard(state);
    if (nowServing != nextTicket) return false;
    ++nextTicket;
    owner = std::this_thread::get_id();
    depth = 1;
    return true;
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> guard(state);
      if (--depth > 0) return;
      owner = std::thread::id();
      ++nowServing;
    }
    turn.notify_all();
  }
  // Threads holding or waiting for the lock.
  uint64_t Queued() {
    std::lock_guard<std::mutex> guard(state);
    return nextTicket - nowServing;
  }

 private:
  std::mutex state;
  std::condition_variable turn;
  uint64_t nextTicket = 0;  // handed to the next lock()
  uint64_t nowServing = 0;  // the ticket that holds the lock (or may take it)
  std::thread::id owner;    // the holder while depth > 0
  int32_t depth = 0;        // the holder's lock() calls not yet unlocked
};
