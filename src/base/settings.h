// Process-wide engine and machine settings. Solver threads read them while
// commands change them, so each is an atomic read and written with relaxed order.
#pragma once

#include <atomic>

extern std::atomic<int> simdLevel;             // 1..8, default 8
extern std::atomic<int> prefetchMode;          // 0..2, default 2
extern std::atomic<double> precision;          // -2..2, default 0
extern std::atomic<bool> adaptivePrecision;    // default true
extern std::atomic<int> mustUseHoleCards;      // 0..2, default 0
extern std::atomic<int> lowCard;               // rank index of the lowest rank, 0..4
extern std::atomic<bool> avx512Enabled;        // default false
extern std::atomic<int> numaMode;              // 0 off, 1 on, 2 fake
extern std::atomic<bool> riverStrategyEnabled; // default true
extern std::atomic<bool> uiNotifications;      // default false
extern std::atomic<bool> progressBarEnabled;   // default false
extern std::atomic<int> schedulerMode;         // 0..1, default 1

// True when AVX-512 kernels may run: the setting asks for them and the processor has them.
bool UseAvx512();
