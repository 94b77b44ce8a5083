// Solver-engine settings written by the spot commands and read by the solve
// driver. The solver thread reads them while commands run, so each is an
// atomic (relaxed order is enough: a change takes effect at the next read).
#pragma once

#include <atomic>

// Team size of the solver's passes, read before every iteration; defaults to
// the OpenMP runtime's maximum thread count taken at start.
extern std::atomic<int> threadCount;
// Iterations between exploitability measurements, default 25; also the width
// of the console progress bar.
extern std::atomic<int> infoFrequency;

void SetThreadCount(int count);
int GetThreadCount();
void SetInfoFrequency(int frequency);
int GetInfoFrequency();

// Rake of the terminal evaluation: a fraction of the pot up to a cap, on only
// when both are non-zero. Every build_tree switches it off; set_rake must
// follow build_tree.
extern std::atomic<float> rakeFraction;
extern std::atomic<float> rakeCap;
extern std::atomic<bool> rakeEnabled;

// Stores both as float and sets rakeEnabled when both floats are non-zero.
void SetRake(double fraction, double cap);
