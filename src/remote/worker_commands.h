// The commands a worker answers: init_worker, traverse_subgames,
// get_worker_data and get_worker_strategy, and the worker-data payload.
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
#pragma once

#include <cstdint>
#include <vector>

#include "base/output.h"

void InitWorker(const Tokens& tokens);
void ServeTraverseSubgames(const Tokens& tokens);
void ServeWorkerData(const Tokens& tokens);
void ServeWorkerStrategy(const Tokens& tokens);

std::vector<uint8_t> WriteWorkerData();
// Reads worker number `worker`'s payload into this instance's tree. Throws
// std::runtime_error for a payload that does not fit the tree and split.
void ReadWorkerData(int32_t worker, const std::vector<uint8_t>& payload);
// Asks every worker for its data, in worker order, and reads each reply.
void FetchWorkerData();
