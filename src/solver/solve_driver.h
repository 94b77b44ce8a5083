// The solve driver: the solver thread (or a blocking solve on the caller's
// thread), storage allocation, CFR iterations, exploitability measurements on
// a rate-limited schedule, the history of measurements, the stop rules and
// the traversal pass that iterations, measurements and queries run.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct GameTree;

// One exploitability measurement (also the result record of GetResults).
// Values are in chips; the reports add half the starting pot to the four
// player values.
struct IterationRecord {
  int32_t iteration = 0;     // completed iterations
  double seconds = 0;        // since the solve started (whole ms / 1000); 0 from GetResults
  double ev0 = 0;            // expected value of player 0
  double ev1 = 0;            // expected value of player 1
  double br0 = 0;            // best-response value of player 0
  double br1 = 0;            // best-response value of player 1
  double exploitability = 0;
};

struct PassValues {
  double bestResponse = 0;
  double expectedValue = 0;
};

// Set by RequestStop, read once per iteration, cleared when the solver stops.
extern std::atomic<bool> stopRequested;
extern std::mutex waitMutex;
extern std::condition_variable solverDone;
extern std::atomic<bool> solverWaiting;
extern std::mutex historyMutex;
extern std::vector<IterationRecord> iterationHistory;
extern std::atomic<int32_t> solveLimit;
extern std::atomic<bool> stepMode;
// User CPU seconds of the process since the current solve started.
extern std::atomic<double> cpuSeconds;
// How many history records the reports have shown; reset by go.
extern std::atomic<int32_t> reportedCount;

// Starts a solve; with block, runs it on the calling thread and returns when
// it has stopped. False when a solve already runs, the tree is incomplete or
// the storages could not be allocated (nothing is printed then).
bool StartSolver(int32_t limit, bool stepModeArgument, bool block);
// The error that ended the last solve (a lost or refusing worker, say);
// empty when it ended otherwise. Read after a blocking solve.
std::string LastSolveError();
// One CFR iteration: a pass for player 1, then for player 0, both under one
// hold of treeMutex.
void RunIteration(GameTree* tree);
// Sets averageThisIteration for the tree's current iteration: with a special
// second river storage the river strategy sums are accumulated in the first
// seven iterations after the averaging delay and then every seventh; without
// one in every iteration. A solve and a worker pass call it before each
// iteration's passes; re-solves of forgotten streets accumulate in every
// iteration instead and give the flag back afterwards.
void SetRiverAveragingFlag(GameTree* tree);
// One traversal pass (mode 1 CFR, 0 evaluation) under treeMutex.
PassValues TraversePass(GameTree* tree, int32_t player, int32_t mode);
// Two passes in the given mode (player 1 first) under one hold of treeMutex;
// returns the exploitability and stores the mean expected value in meanValue
// when given.
double ComputeExploitability(GameTree* tree, PassValues& p0, PassValues& p1, int32_t mode,
                             double* meanValue = nullptr);
// The results of the tree at its current iteration, measured and filed under
// one hold of treeMutex. False when the storages cannot be allocated (the
// record is left untouched).
bool GetResults(IterationRecord& record);
// Returns when no solver thread runs (after its stop message).
void WaitForSolver();
bool IsSolverRunning();
void RequestStop();
// A copy of the history taken under historyMutex.
std::vector<IterationRecord> CopyIterationHistory();
void ClearIterationHistory();
// The largest averaging delay a worker takes from its coordinator's pass:
// the rule's are far below it, and it keeps sums such as delay + 2 within
// int32.
constexpr int32_t kMaxAveragingDelay = 1 << 20;
// The averaging delay of a solve from iteration 0: 60, or 260 / 360 for a
// tree of 1000 decision nodes or more with an accuracy target of at most
// 0.0025 / 0.0015 of the pot.
int32_t AveragingDelayRule(const GameTree* tree);
// Gives a tree at iteration 0 the delay of the rule (a tree past it keeps
// its own); called when a solve starts on this instance, and on a worker by
// a pass that does not carry its coordinator's delay. report: the verbose
// line "[avg delay N]" in the command output.
void ChooseAveragingDelay(GameTree* tree, bool report);
// Gives every storage its memory and marks the tree allocated; true on
// success. All or nothing: at the first failure the memory this call took
// is given back (the nodes it made ready are unready again; nodes that were
// ready before stay so) and the result is false. Never throws.
bool AllocateTreeStorages(GameTree* tree);
// Gives the storages of one node their memory when they have none yet, for
// a query or an edit of that node alone (the tree stays unmarked until every
// node is ready). True when the node is ready; false, with the node as it
// was, when memory is short or the node has no storages. Never throws.
bool AllocateNodeStorages(GameTree* tree, int32_t nodeIndex);
// AllocateTreeStorages unless the tree is allocated already; a failure is
// the command error "out of memory".
void RequireTreeStorages(GameTree* tree);
