#include "remote/worker_commands.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "codec/binary_stream.h"
#include "codec/blob_compression.h"
#include "game/number_list.h"
#include "game/runout_tree.h"
#include "query/ev_queries.h"
#include "query/node_reach.h"
#include "query/strategy_queries.h"
#include "remote/command_server.h"
#include "remote/game_fingerprint.h"
#include "remote/worker_lists.h"
#include "base/arguments.h"
#include "solver/game_tree.h"
#include "solver/solve_driver.h"
#include "solver/worker_passes.h"
#include "storage/node_storage_factory.h"
#include "storage/solver_globals.h"
#include "storage/storage_interface.h"
#include "treefile/node_strategy_exchange.h"

namespace {

void WriteFloatArray(BinaryWriter& writer, const PooledArray& array) {
  const int32_t count = array.data ? array.count : 0;
  WriteValue(writer, count);
  if (count > 0) writer.Write(array.data, static_cast<size_t>(count) * 4);
}

bool IsTurnRootDecision(const GameTree* tree) {
  return !tree->nodes.empty() && tree->nodes[0].type == 0 && tree->nodes[0].street == 2;
}

// A request that reads this worker's numbers may carry the coordinator's
// fingerprint as its token `at`: it is answered only for the same game, and
// only with a work split planned for this worker's index and weights.
void RequireSameGame(const Tokens& tokens, size_t at) {
  if (gameTree && !WorkSplitCurrent()) ThrowCommandError("work split out of date (build the tree again)");
  if (tokens.size() <= at) return;
  const std::string differs = FingerprintDifference(tokens[at]);
  if (!differs.empty()) ThrowCommandError("holds another game (" + differs + ")");
}

void RequireTokenCount(const Tokens& tokens, size_t count) {
  if (tokens.size() != count && tokens.size() != count + 1) ThrowArgumentError(tokens);
}

void RequireAllocated(GameTree* tree) {
  if (!tree->storageAllocated && !AllocateTreeStorages(tree)) ThrowCommandError("out of memory");
}

}  // namespace

void InitWorker(const Tokens& tokens) {
  if (tokens.size() < 3) ThrowArgumentError(tokens);
  const int32_t index = ParseInt(tokens[1]);
  const size_t n = tokens.size() - 2;
  if (index < 0 || static_cast<size_t>(index) >= n) ThrowArgumentError(tokens);
  // The coordinator's rule for weights holds here too: a weight of
  // 0 would make a worker's load infinite.
  std::vector<double> weights;
  for (size_t i = 2; i < tokens.size(); ++i) {
    double weight = ParseDouble(tokens[i]);
    if (!(weight > 0.0 && weight <= 10000.0)) ThrowArgumentError(tokens);
    weights.push_back(weight);
  }
  // A worker starts from the start values; its coordinator sends its own
  // next, in the settings sync that this opens.
  ResetForwardedSettings();
  RecordWorkerHolder();
  OpenSettingsSync();
  isWorker = true;
  SetWorkerWeights(index, weights);
  PrintOk(tokens);
}

void ServeTraverseSubgames(const Tokens& tokens) {
  RequireTokenCount(tokens, 3);
  const int32_t evaluation = ParseInt(tokens[1]);
  if (evaluation != 0 && evaluation != 1) ThrowArgumentError(tokens);
  const int32_t player = ParseInt(tokens[2]);
  if (player != 0 && player != 1) ThrowArgumentError(tokens);
  // A pass must not run beside a local solve of the same tree.
  if (IsSolverRunning()) ThrowCommandError("Can't do that when solver is running");
  RequireSameGame(tokens, 3);
  // The coordinator's averaging delay, which a tree at iteration 0 takes.
  int32_t delay = -1;
  if (tokens.size() > 3) {
    delay = AveragingDelayOf(tokens[3]);
    if (delay < 0) ThrowCommandError("holds another game (averaging delay)");
  }
  replyBlob = RunWorkerPass(evaluation == 1, player, requestBlob, delay);
  if (evaluation == 0) NoteTrainingPass();
  PrintOk(tokens);
}

void ServeWorkerData(const Tokens& tokens) {
  // Without a tree there is nothing to send.
  if (isWorker && gameTree) replyBlob = WriteWorkerData();
  PrintOk(tokens);
}

void ServeCheckGame(const Tokens& tokens) {
  const std::string differs = FingerprintDifference(tokens[1]);
  if (!differs.empty()) ThrowCommandError("holds another game (" + differs + ")");
  PrintOk(tokens);
}

void ServeWorkerStrategy(const Tokens& tokens) {
  // Only a worker answers.
  if (!isWorker) return;
  RequireTokenCount(tokens, 5);
  const int32_t node = ParseInt(tokens[1]);
  const int32_t action = ParseInt(tokens[2]);
  const int32_t turnCard = ParseInt(tokens[3]);
  const int32_t riverCard = ParseInt(tokens[4]);
  // With a token, a worker without a tree holds another game, as every
  // check of a token says.
  RequireSameGame(tokens, 5);
  GameTree* tree = gameTree;
  if (!tree) ThrowCommandError("no tree");
  // Only a subgame of this worker has its storages here; anything else is refused.
  if (node < 0 || node >= static_cast<int32_t>(tree->nodes.size()) || turnCard < -1 || turnCard > 51 ||
      riverCard < -1 || riverCard > 51)
    ThrowCommandError("incorrect request");
  const TreeNode& target = tree->nodes[node];
  if (target.type != 0 || action < 0 || action >= static_cast<int32_t>(target.children.size()))
    ThrowCommandError("incorrect request");
  if (target.street >= 2) {
    if (turnCard < 0) ThrowCommandError("incorrect request");
    RunoutEntry entry = RunoutEntryOfCards(tree, turnCard, -1);
    if (entry.turn < 0 || !IsAssignedToWorker(workerIndex, node, entry.turn))
      ThrowCommandError("subgame not held by this worker");
  }
  std::vector<double> values(1326, 0.0);
  GetNodeStrategy(node, action, turnCard, riverCard, values.data());
  PrintNumberList(values, "%g", nullptr);
}

void ServeWorkerEv(const Tokens& tokens) {
  if (!isWorker) ThrowCommandError("not a worker");
  RequireTokenCount(tokens, 5);
  const int32_t player = ParseInt(tokens[1]);
  if (player != 0 && player != 1) ThrowArgumentError(tokens);
  const int32_t node = ParseInt(tokens[2]);
  const int32_t turnCard = ParseInt(tokens[3]);
  const int32_t riverCard = ParseInt(tokens[4]);
  RequireSameGame(tokens, 5);
  GameTree* tree = gameTree;
  if (!tree) ThrowCommandError("no tree");
  // Only a node of this worker's turn subgames, with the cards its street
  // needs, is answered; the reaches must fit the turn runout.
  if (node < 0 || node >= static_cast<int32_t>(tree->nodes.size()) || turnCard < 0 || turnCard > 51 ||
      riverCard < -1 || riverCard > 51)
    ThrowCommandError("incorrect request");
  const TreeNode& target = tree->nodes[node];
  if (target.street < 2 || (riverCard >= 0 && target.street < 3)) ThrowCommandError("incorrect request");
  const RunoutEntry entry = RunoutEntryOfCards(tree, turnCard, riverCard);
  if (entry.turn < 0 || (riverCard >= 0 && entry.river < 0)) ThrowCommandError("incorrect request");
  const auto found = subgameRootOf.find(node);
  if (found == subgameRootOf.end() || workerIndex < 0 ||
      static_cast<size_t>(workerIndex) >= assignedSubgames.size() ||
      !assignedSubgames[workerIndex].count({found->second, entry.turn}))
    ThrowCommandError("subgame not held by this worker");
  PooledArray reach[2];
  const int32_t hands = static_cast<int32_t>(tree->runoutTree->records[entry.turn].hands.size());
  if (!ReadFloatPair(requestBlob, hands, reach)) ThrowCommandError("malformed request");
  for (const PooledArray& array : reach)
    for (int32_t h = 0; h < array.count; ++h)
      if (array.data[h] < 0.0f) ThrowCommandError("malformed request");
  {
    std::lock_guard<TreeMutex> guard(treeMutex);
    RequireAllocated(tree);
  }
  PooledArray result[2];
  ComputeSubgameEv(player, node, entry.turn, entry.river, found->second, reach, result[0], result[1]);
  replyBlob = WriteFloatPair(result);
  PrintOk(tokens);
}

std::vector<uint8_t> WriteFloatPair(const PooledArray pair[2]) {
  MemoryWriter writer;
  for (int k = 0; k < 2; ++k) {
    const PooledArray& array = pair[k];
    WriteValue(writer, array.count);
    if (array.count <= 0) continue;
    if (array.data) {
      writer.Write(array.data, static_cast<size_t>(array.count) * 4);
    } else {
      std::vector<float> zeros(static_cast<size_t>(array.count), 0.0f);
      writer.Write(zeros.data(), zeros.size() * 4);
    }
  }
  return CompressBlob(writer.TakeBuffer());
}

bool ReadFloatPair(const std::vector<uint8_t>& payload, int32_t count, PooledArray pair[2]) {
  if (payload.empty() || count < 0) return false;
  std::vector<uint8_t> content;
  try {
    content = DecompressBlob(payload);
  } catch (const BlobError&) {
    return false;
  }
  // Exactly two arrays of `count` values each.
  const size_t bytes = static_cast<size_t>(count) * 4;
  if (content.size() != 2 * (4 + bytes)) return false;
  MemoryReader reader(content);
  std::vector<float> values[2];
  for (int k = 0; k < 2; ++k) {
    if (ReadValue<int32_t>(reader) != count) return false;
    values[k].resize(static_cast<size_t>(count));
    if (count > 0) reader.Read(values[k].data(), bytes);
    for (float v : values[k])
      if (!std::isfinite(v)) return false;
  }
  for (int k = 0; k < 2; ++k) {
    ResizePresent(pair[k], count, false);
    if (count > 0) std::memcpy(pair[k].data, values[k].data(), bytes);
  }
  return true;
}

std::vector<uint8_t> WriteWorkerData() {
  GameTree* tree = gameTree;
  MemoryWriter writer;
  if (tree && workerIndex >= 0 && static_cast<size_t>(workerIndex) < assignedRiverRoots.size()) {
    std::lock_guard<TreeMutex> guard(treeMutex);
    RequireAllocated(tree);
    // Reach rows of the river roots this worker holds.
    for (const auto& [n, r] : assignedRiverRoots[workerIndex]) {
      const TreeNode& node = tree->nodes[n];
      if (!node.subgameRoots || r >= node.subgameRootCount) continue;
      for (const PooledArray& array : node.subgameRoots[r].reach) WriteFloatArray(writer, array);
    }
    // The turn root's own storages when the tree is dealt from the turn.
    if (IsTurnRootDecision(tree)) {
      TreeNode& root = tree->nodes[0];
      if (root.primaryStorage) root.primaryStorage->ExportValues(writer, workerIndex, 0);
      if (root.secondStorage) root.secondStorage->ExportValues(writer, workerIndex, 0);
    }
    // Turn-node strategies below the root.
    for (int32_t child : tree->nodes[0].children) ExportNodeStrategies(tree, child, writer);
  }
  return CompressBlob(writer.TakeBuffer());
}

void ReadWorkerData(int32_t worker, const std::vector<uint8_t>& payload) {
  GameTree* tree = gameTree;
  if (!tree) ThrowCommandError("no tree");
  if (worker < 0 || static_cast<size_t>(worker) >= assignedRiverRoots.size()) ThrowCommandError("no such worker");
  // Decompress the payload.
  std::vector<uint8_t> content;
  try {
    content = DecompressBlob(payload);
  } catch (const BlobError&) {
    ThrowCommandError("get_worker_data failed");
  }
  MemoryReader reader(content);
  std::lock_guard<TreeMutex> guard(treeMutex);
  RequireAllocated(tree);
  try {
    // Each array is empty or one value per hand of its turn runout.
    for (const auto& [n, r] : assignedRiverRoots[worker]) {
      TreeNode& node = tree->nodes[n];
      if (!node.subgameRoots || r >= node.subgameRootCount) continue;
      const int32_t hands = static_cast<int32_t>(tree->runoutTree->records[r].hands.size());
      for (PooledArray& array : node.subgameRoots[r].reach) {
        const int32_t count = ReadValue<int32_t>(reader);
        if (count != 0 && count != hands) ThrowCommandError("get_worker_data failed");
        if (reader.Remaining() < static_cast<size_t>(count) * 4) ThrowCommandError("get_worker_data failed");
        if (count == 0) {
          array.Release();
          continue;
        }
        ResizePresent(array, count, false);
        reader.Read(array.data, static_cast<size_t>(count) * 4);
      }
    }
    // The turn root's own storages when the tree is dealt from the turn.
    if (IsTurnRootDecision(tree)) {
      TreeNode& root = tree->nodes[0];
      if (root.primaryStorage) root.primaryStorage->ImportValues(reader, worker, 0);
      if (root.secondStorage) root.secondStorage->ImportValues(reader, worker, 0);
    }
    // Turn-node strategies below the root.
    for (int32_t child : tree->nodes[0].children) ImportNodeStrategies(tree, child, reader, worker);
  } catch (const IOException&) {
    ThrowCommandError("get_worker_data failed");
  }
  if (reader.Remaining() != 0) ThrowCommandError("get_worker_data failed");
}

void FetchWorkerData() {
  for (size_t i = 0; i < workerClients.size(); ++i) {
    PeerMessage reply = RequestWorker(workerClients[i], "get_worker_data", "", nullptr);
    if (reply.payload.empty()) ThrowCommandError("get_worker_data failed");
    ReadWorkerData(static_cast<int32_t>(i), reply.payload);
  }
}
