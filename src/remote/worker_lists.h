// Process-wide coordinator and worker state: which workers this instance has
// and whether it is itself a worker. Everything starts empty / false, so an
// instance that never meets connect_to_workers or init_worker is stand-alone.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "remote/frames.h"

class RemoteClient;  // one connection to a worker

struct WorkerEntry {
  std::string host;  // address token without its port
  int32_t port = 0;
  double weight = 0;  // > 0 and <= 10000
  RemoteClient* client = nullptr;
};

extern std::vector<WorkerEntry> workerEntries;   // non-empty: workers are connected
extern std::vector<RemoteClient*> workerClients; // one per entry, same order
extern std::vector<double> workerWeights;        // one per worker, same order
extern bool isWorker;                            // set by init_worker
extern int32_t workerIndex;                      // -1 until init_worker

bool IsWorker();

// A write to a worker failed. Deliberately not a std::runtime_error.
class disconnected_exception : public std::exception {
 public:
  explicit disconnected_exception(std::string text) : text(std::move(text)) {}
  const char* what() const noexcept override { return text.c_str(); }

 private:
  std::string text;
};

// Sends the same request to every worker and waits for each reply, in list
// order; one PeerMessage per worker. With no workers the result is empty.
std::vector<PeerMessage> RequestAllWorkers(const std::vector<RemoteClient*>& clients, const std::string& text,
                                           const std::vector<uint8_t>* payload);
