#include "remote/worker_lists.h"

std::vector<WorkerEntry> workerEntries;
std::vector<RemoteClient*> workerClients;
std::vector<double> workerWeights;
bool isWorker = false;
// workerIndex lives with the solver globals (solver/solver_globals.cpp).

bool IsWorker() { return isWorker; }

// Worker connections are not built yet, so the lists stay empty; a list that
// is not empty cannot be served and counts as a lost worker.
std::vector<PeerMessage> RequestAllWorkers(const std::vector<RemoteClient*>& clients, const std::string& text,
                                           const std::vector<uint8_t>* payload) {
  if (clients.empty()) return {};
  throw disconnected_exception("worker connections are not available");
}
