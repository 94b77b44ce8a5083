// The coordinator's half of a remote subgame pass: the queue of pending
// subgames described as one request payload, and the workers' reply payloads
// summed into the chance nodes' target arrays. The transport (one
// traverse_subgames request to every worker) belongs to remote work.
//
// Request payload, compressed as a whole (CompressBlob), little-endian:
//   per record:  int32 node index (the subgame root of the record's first
//                queued subgame)
//                int16 reach count, negated when the reach is absent
//                uint16 x count, only when present: low 16 bits of
//                (int)(reach x 65535.0f), truncated toward zero
//   end mark:    int32 -1
// A queued subgame opens a new record when its sourceReach is not the source
// of an earlier record; in a flop tree that is one record per chance node, in
// the order phase 0 reached them.
//
// Reply payload (one per worker), also compressed, one block per record in
// request order, no terminator:
//   int32 value count, negated when absent; float32 x count when present
//   evaluation passes only: the same for the best-response sum
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "storage/pooled_array.h"

struct RemoteRecord {
  int32_t nodeIndex = 0;
  PooledArray* sourceReach = nullptr;
  PooledArray* targetValue = nullptr;
  PooledArray* targetBestResponse = nullptr;
};

// A worker's reply that cannot be used, or a pass that cannot be described
// to the workers. Not a std::runtime_error, so that the dispatcher names the
// running command before the text.
class RemotePassError : public std::exception {
 public:
  explicit RemotePassError(std::string text) : text(std::move(text)) {}
  const char* what() const noexcept override { return text.c_str(); }

 private:
  std::string text;
};

// The records of the queued subgames (pendingSubgames), in queue order.
std::vector<RemoteRecord> FormRemoteRecords();
// The compressed request payload. Reach values must lie in [0, 1] (the
// 16-bit form holds no more); anything else is a RemotePassError.
std::vector<uint8_t> WriteRemoteRequest(const std::vector<RemoteRecord>& records);
// Adds one worker's reply into the records' targets. Every count must match
// its target's hand count and the payload must end with the last block;
// otherwise RemotePassError, and nothing of this reply is added.
void AddRemoteReply(const std::vector<RemoteRecord>& records, const std::vector<uint8_t>& reply, bool evaluation,
                    int32_t worker);
