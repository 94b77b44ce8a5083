// TreeMutex: the lock that the solver's passes and the queries, edits and
// tree commands take around the game tree.
//
// A pass holds it for its whole length and the solver takes it again as soon
// as the pass ends. With a plain mutex a waiting query is woken when the pass
// lets go, but the solver thread, still running, takes the lock again first
// nearly every time, so a query at a running solve waited an unbounded number
// of passes. This lock is handed out first come, first served: a query that
// waits gets the tree before the solver's next pass.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

class TreeMutex {
 public:
  void lock() {
    std::unique_lock<std::mutex> guard(state);
    const uint64_t ticket = nextTicket++;
    turn.wait(guard, [&] { return nowServing == ticket; });
  }
  bool try_lock() {
    std::lock_guard<std::mutex> guard(state);
    if (nowServing != nextTicket) return false;
    ++nextTicket;
    return true;
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> guard(state);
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
};
