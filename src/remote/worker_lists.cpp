/*
 * Holds the process-wide worker lists and worker flag; IsWorker reads that flag.
 */
#include "remote/worker_lists.h"

std::vector<WorkerEntry> workerEntries;
std::vector<RemoteClient*> workerClients;
bool isWorker = false;

bool IsWorker() { return isWorker; }
