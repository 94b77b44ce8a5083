// Request and reply payloads of remote subgame passes (layout in the header).
#include "solver/remote_subgames.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "codec/binary_stream.h"
#include "codec/blob_compression.h"
#include "solver/chance_nodes.h"
#include "solver/game_tree.h"
#include "solver/hand_vector_ops.h"

// Records are matched by the identity of the sourceReach pointer. Only the first queued subgame of
// each reach gives its node index and target arrays; later subgames that share that reach are
// skipped. The search is linear over the records formed so far.
std::vector<RemoteRecord> FormRemoteRecords() {
  std::vector<RemoteRecord> records;
  for (TraversalContext* task : pendingSubgames) {
    bool known = false;
    for (const RemoteRecord& record : records) {
      // Two different arrays with equal contents still make two records.
      if (record.sourceReach == task->sourceReach) {
        known = true;
        break;
      }
    }
    if (known) continue;
    RemoteRecord record;
    // The pointer difference gives the node's position in its own tree's nodes vector; for
    // example, a node at &nodes[5] gives 5.
    record.nodeIndex = static_cast<int32_t>(task->node - task->tree->nodes.data());
    record.sourceReach = task->sourceReach;
    record.targetValue = task->targetValue;
    record.targetBestResponse = task->targetBestResponse;
    records.push_back(record);
  }
  return records;
}

std::vector<uint8_t> WriteRemoteRequest(const std::vector<RemoteRecord>& records) {
  MemoryWriter writer;
  for (const RemoteRecord& record : records) {
    WriteValue(writer, record.nodeIndex);
    const PooledArray& reach = *record.sourceReach;
    // The 16-bit fixed point holds [0, 1]; a larger weight would wrap.
    if (reach.data) {
      for (int32_t h = 0; h < reach.count; ++h) {
        if (!(reach.data[h] >= 0.0f && reach.data[h] <= 1.0f))
          throw RemotePassError("reach outside [0, 1] cannot be sent to workers");
      }
    }
    reach.WriteQuantized(writer);
  }
  // Every real node index is a position in the nodes vector and so never negative, which keeps -1
  // free as the end mark.
  WriteValue(writer, int32_t(-1));
  return CompressBlob(writer.TakeBuffer());
}

namespace {

// One block of a reply: count (negated when absent) and the floats.
bool ReadReplyBlock(MemoryReader& reader, int32_t expected, std::vector<float>& values, bool& present) {
  // Four bytes are needed for the count before anything else can be read.
  if (reader.Remaining() < 4) return false;
  int32_t n = ReadValue<int32_t>(reader);
  // For an expected count of 1326, only 1326 (floats follow) or -1326 (absent) is accepted. An
  // expected count of 0 always takes the present branch with no floats.
  if (n == expected) {
    if (reader.Remaining() < static_cast<size_t>(n) * 4) return false;
    values.resize(static_cast<size_t>(n));
    if (n > 0) reader.Read(values.data(), static_cast<size_t>(n) * 4);
    present = true;
    return true;
  }
  present = false;
  return n == -expected;
}

// AddArray works on PooledArray operands, so the floats are first copied into a temporary array of
// the same length.
void AddInto(PooledArray& target, const std::vector<float>& values) {
  PooledArray temporary;
  ResizePresent(temporary, static_cast<int32_t>(values.size()), false);
  if (!values.empty()) std::memcpy(temporary.data, values.data(), values.size() * 4);
  AddArray(target, temporary);
}

}  // namespace

void AddRemoteReply(const std::vector<RemoteRecord>& records, const std::vector<uint8_t>& reply, bool evaluation,
                    int32_t worker) {
  char text[96];
  // The message is built once, and every failure below throws this same text.
  snprintf(text, sizeof text, "worker %d sent an unusable pass result", worker);
  if (reply.empty()) throw RemotePassError(text);
  std::vector<uint8_t> content;
  try {
    content = DecompressBlob(reply);
  } catch (const BlobError&) {
    throw RemotePassError(text);
  }
  // Everything is read and checked before anything is added.
  MemoryReader reader(content);
  // An evaluation reply has two blocks per record, the value and then the best response. With 3
  // records there are 6 blocks, and record 1's best response is block 1*2+1 = 3.
  const size_t blocks = records.size() * (evaluation ? 2 : 1);
  std::vector<std::vector<float>> values(blocks);
  std::vector<char> present(blocks, 0);
  for (size_t r = 0; r < records.size(); ++r) {
    for (int k = 0; k < (evaluation ? 2 : 1); ++k) {
      PooledArray* target = k == 0 ? records[r].targetValue : records[r].targetBestResponse;
      // A missing target makes the whole reply fail before its block is read.
      if (!target) throw RemotePassError(text);
      const size_t b = r * (evaluation ? 2 : 1) + k;
      bool has = false;
      if (!ReadReplyBlock(reader, target->count, values[b], has)) throw RemotePassError(text);
      present[b] = has;
    }
  }
  // Bytes left after the last expected block make the reply unusable.
  if (reader.Remaining() != 0) throw RemotePassError(text);
  // Adding starts only after the whole payload has been read and checked, so a rejected reply
  // leaves every target unchanged.
  for (size_t r = 0; r < records.size(); ++r) {
    for (int k = 0; k < (evaluation ? 2 : 1); ++k) {
      const size_t b = r * (evaluation ? 2 : 1) + k;
      if (!present[b]) continue;
      AddInto(k == 0 ? *records[r].targetValue : *records[r].targetBestResponse, values[b]);
    }
  }
}
