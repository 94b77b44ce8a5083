// Hooks through which the solver reaches the layers above it (server mode and
// remote workers) without depending on them. The shell installs them at
// start-up; a null hook means stand-alone behaviour: no client to push to,
// not a worker, no workers connected, no remote back end.
#pragma once

#include <string>

#include "storage/node_storage_factory.h"

// Sends a solver message to the connected client as a message frame.
extern void (*solverMessageHook)(const std::string& text);
// isWorkerHook (this instance is a worker of a coordinator) and
// workersConnectedHook (this instance has workers connected) live with the
// storage factory, which reads them too.
// Runs the queued subgames of a pass on the workers (the remote back end).
extern void (*traverseSubgamesRemoteHook)();
// Brings a coordinator's tree home before a street of it is forgotten: what
// the capture of the street's reach walks comes from the workers, and from
// then on every pass, query and re-solve of the tree runs here.
extern void (*takeTreeHomeHook)(int32_t street);

// The points of a solve at which the shell may talk to the workers on the
// solve's own thread: when the solve has started (before go returns), before
// each iteration (between two of the solve's requests to the workers), and
// when it ends (before it counts as stopped). Called on the thread that runs
// the solve; must not throw.
enum class SolveStage { started, betweenIterations, ending };
extern void (*solveStageHook)(SolveStage stage);
// Before a measurement or a query asks the workers for numbers, on any
// thread but inside no iteration: the lines held for the workers during a
// solve are sent first, so the workers hold the game of every line that has
// run here. Waits for the running iteration (it takes treeMutex); must not
// throw.
extern void (*sendHeldLinesHook)();

inline bool SolverIsWorker() { return isWorkerHook && isWorkerHook(); }
inline bool SolverHasWorkers() { return workersConnectedHook && workersConnectedHook(); }
