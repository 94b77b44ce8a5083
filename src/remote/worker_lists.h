// Process-wide coordinator and worker state: which workers this instance has
// and whether it is itself a worker. Everything starts empty / false, so an
// instance that never meets connect_to_workers or init_worker is stand-alone.
//
// The three lists are written only by connect_to_workers (all three
// together, never while a solve runs); a non-empty workerEntries is what it
// means for workers to be connected. workerWeights and workerIndex live with
// the solver's work splits, which read them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "remote/remote_client.h"
#include "storage/solver_globals.h"
#include "solver/worker_passes.h"

struct WorkerEntry {
  std::string host;  // address token without its port
  int32_t port = 0;
  double weight = 0;  // > 0 and <= 10000
  RemoteClient* client = nullptr;
};

extern std::vector<WorkerEntry> workerEntries;   // non-empty: workers are connected
extern std::vector<RemoteClient*> workerClients; // one per entry, same order
extern bool isWorker;                            // set by init_worker, never cleared

bool IsWorker();
