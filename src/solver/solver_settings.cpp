/*
 * Holds the solver's engine settings as relaxed atomics behind plain setters and getters. SetRake
 * derives rakeEnabled from the two stored floats, so a double that rounds to 0.0f as a float
 * leaves rake off even though it was non-zero.
 */
#include "solver/solver_settings.h"

#include <omp.h>


std::atomic<int> threadCount{omp_get_max_threads()};
std::atomic<int> infoFrequency{25};

void SetThreadCount(int count) { threadCount.store(count, std::memory_order_relaxed); }
int GetThreadCount() { return threadCount.load(std::memory_order_relaxed); }
void SetInfoFrequency(int frequency) { infoFrequency.store(frequency, std::memory_order_relaxed); }
int GetInfoFrequency() { return infoFrequency.load(std::memory_order_relaxed); }

std::atomic<float> rakeFraction{0.0f};
std::atomic<float> rakeCap{0.0f};
std::atomic<bool> rakeEnabled{false};

void SetRake(double fraction, double cap) {
  float f = float(fraction), c = float(cap);
  rakeFraction.store(f, std::memory_order_relaxed);
  rakeCap.store(c, std::memory_order_relaxed);
  rakeEnabled.store(f != 0.0f && c != 0.0f, std::memory_order_relaxed);
}
