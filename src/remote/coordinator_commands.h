// The coordinator side of remote work: connect_to_workers, ping, disconnect
// and spawn; the callback that prints worker messages; the remote back end
// of a pass's phase 1; and the readers of the strategies and expected values
// that workers hold.
#pragma once

#include <cstdint>
#include <string>

#include "base/output.h"
#include "storage/pooled_array.h"

void ConnectToWorkers(const Tokens& tokens);
void PingWorkers(const Tokens& tokens);
void DisconnectCommand(const Tokens& tokens);
void SpawnCommand(const Tokens& tokens);

// Message callback of every worker connection: the text, unchanged, straight
// to standard output.
void PrintWorkerMessage(const char* text);
// Sends the tokens, joined by blanks (a token with a blank in double quotes),
// to worker index and adds its reply to the command output.
void ForwardTokensToWorker(int index, const Tokens& tokens);

// Sends a line to every worker; each worker's error line is added to the
// command output as "ERROR: <running command> worker <n> answered: <its
// error line>" ("worker <n> holds another game (...)" when it says so).
void RequestWorkersAndReport(const std::string& line);
// The same request; the error lines, naming `command`, are returned instead
// (empty when every worker took the line), for a thread that does not own
// the command output.
std::string RequestWorkersForRefusals(const std::string& line, const std::string& command);
// The running command's error "work split out of date (build the tree
// again)" when the workers hold the tree and its split was planned for
// another worker list (another order, other workers or weights): checked
// before anything that uses the split is sent or started.
void RequireCurrentWorkSplit();
// Asks every worker whether it holds the game it was sent (WorkersGame:
// outside a solve, this instance's) with check_game; the first one that does
// not gives the running command's error.
void RequireWorkersHoldTheGame();
// The text of worker `worker`'s refusal (its error line without "ERROR: ").
std::string WorkerRefusalText(int32_t worker, const std::string& refusal);

// Phase 1 of a pass on a coordinator: the queued subgames go to every worker
// as one traverse_subgames request and the replies are summed into the
// chance nodes' targets. Raises disconnected_exception for a lost worker and
// RemotePassError for an unusable reply.
void TraverseSubgamesRemote();

// Makes the coordinator's tree its own before `street` is forgotten (the
// hook of the forget capture): for the river street the turn strategies the
// workers trained come here (get_worker_data), since capturing the river
// roots' reach walks them; the tree stops being held by the workers and they
// free their copies. A lost worker or unusable data is a command error that
// leaves the tree with the workers.
void TakeTreeHome(int32_t street);

// The worker that holds the subgame of that turn card for the node, or -1
// (read locally). Unlike a plain map lookup it never adds to the split map.
int32_t FindSubgameWorker(int32_t nodeIndex, int32_t turnCard, int32_t riverCard);
// Reads one action's strategy from the worker that holds it; false when the
// values are local.
bool ReadRemoteStrategy(int32_t nodeIndex, int32_t action, int32_t turnCard, int32_t riverCard, double out[1326]);
// Expected values at a node inside a worker's turn subgame: the reaches at
// the subgame root go to the worker that holds it (get_worker_ev), which
// walks the node and returns values and weights over the hands of the
// node's runout. False when the subgame is local; a command error when the
// worker refuses or sends something unusable.
bool ReadRemoteEv(int32_t player, int32_t nodeIndex, int32_t turnCard, int32_t riverCard, PooledArray& values,
                  PooledArray& weights);
