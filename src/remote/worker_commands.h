// The commands a worker answers: init_worker, traverse_subgames,
// get_worker_data, get_worker_strategy and get_worker_ev, the worker-data
// payload and the float pairs of get_worker_ev.
//
// Worker-data payload: one zstd frame (CompressBlob) holding, little-endian,
// with no header, count of parts or checksum:
//   1. per (river-root node n, turn runout r) of this worker's
//      assignedRiverRoots, in set order: the six arrays reach[0..5] of
//      subgame record r of node n, each as int32 count c and c float32
//   2. when the root is a turn decision node: ExportValues of its primary
//      storage, then of its second storage when present
//   3. per child of the root, in children order: the node strategies of that
//      subtree (turn decision nodes, pre-order)
// The reader knows where each part ends from its own tree and split tables.
//
// get_worker_ev <player> <node> <turn card> <river card>: expected values at
// a node inside one of this worker's turn subgames. Request and reply blobs
// have the same layout, a pair of float arrays in one zstd frame
// (CompressBlob), little-endian:
//   int32 count, count x float32    first array
//   int32 count, count x float32    second array
// Request: the reaches of player 0 and player 1 at the node's subgame root
// (the first turn node on its path) with the turn card dealt, over the turn
// runout's hands. Reply: the query walk's values and weights over the hands
// of the node's runout (the turn runout, or the river runout when a river
// card is given). Counts must be exactly those hand counts and every value
// finite.
//
// traverse_subgames, get_worker_strategy and get_worker_ev take the
// coordinator's game fingerprint (game_fingerprint.h) as one more, optional
// token: with it the request is answered only when this worker holds the
// same game, else "holds another game (<parts that differ>)" ("no tree"
// when this worker has none), checked before anything else of the game;
// without it as before. Each also refuses a split planned for another index
// or weights.
//
// check_game <fingerprint>: the ok line when this worker holds the game of
// the token, else the same refusal; it reads and changes nothing else. A
// coordinator asks it after a build, a load and a connect, and before a
// solve, so that a worker that differs is found before any pass runs.
#pragma once

#include <cstdint>
#include <vector>

#include "base/output.h"
#include "storage/pooled_array.h"

void InitWorker(const Tokens& tokens);
void ServeTraverseSubgames(const Tokens& tokens);
void ServeWorkerData(const Tokens& tokens);
void ServeWorkerStrategy(const Tokens& tokens);
void ServeWorkerEv(const Tokens& tokens);
void ServeCheckGame(const Tokens& tokens);

// The float-pair blob of get_worker_ev (absent arrays are written as zeros).
std::vector<uint8_t> WriteFloatPair(const PooledArray pair[2]);
// Reads a float-pair blob whose arrays must both hold `count` finite values;
// false (pair untouched) for anything else.
bool ReadFloatPair(const std::vector<uint8_t>& payload, int32_t count, PooledArray pair[2]);

std::vector<uint8_t> WriteWorkerData();
// Reads worker number `worker`'s payload into this instance's tree. Throws
// std::runtime_error for a payload that does not fit the tree and split.
void ReadWorkerData(int32_t worker, const std::vector<uint8_t>& payload);
// Asks every worker for its data, in worker order, and reads each reply.
void FetchWorkerData();
