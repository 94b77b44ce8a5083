// Fuzz target: the requests a worker serves, with their binary payloads, fed
// to an instance set up as a worker the way its server loop runs them. A
// worker takes requests from whoever connects to its port, so every request
// and payload is untrusted: whatever arrives must give a reply or an error
// line, never a crash.
//
// Input: up to 8 requests, each
//   a text line up to "\n" (a "\r" before it is dropped): the request's
//   command line;
//   after the "\n" one byte that says what payload goes with it:
//     0 (or the input's end)  none;
//     1  a 16-bit little-endian length L, then L bytes that the target
//        compresses (CompressBlob) as a coordinator does before it sends
//        them: the plain content of a traverse_subgames or get_worker_ev
//        request;
//     2  the same, with the L bytes sent as they are (payloads that are not
//        compressed, or compressed wrongly);
//     anything else: none, and the byte is the first of the next line.
// As the server loop: the payload becomes requestBlob, the line is split and
// run through the real dispatcher, the reply is the output and replyBlob.
//
// Every input starts from the same state: the worker set up by
// `init_worker 0 1 1` (the first of two workers of weight 1), the flop spot
// of FuzzFlopSpotLines built (its split planned for those weights), its
// storages allocated, nothing trained. Settings and script state get their
// start-up values. The spot is built again unless the input before ran only
// lines that leave the tree as built (get_worker_strategy and the read-only
// commands; a pass trains, a query may re-solve or allocate).
//
// The worker requests (init_worker, traverse_subgames, get_worker_data,
// get_worker_strategy, get_worker_ev) run; every other command the command
// targets allow runs too, as a worker runs whatever its client sends (forget
// then a pass is the case that crashed workers). The other refusals, the
// file names and the solve budget are those of the command targets
// (fuzz_support.h).
//
// A traverse_subgames request answered with its ok line must carry a reply
// payload that a coordinator can read: one value block per record of the
// split (and a best-response block in evaluation passes), each with the
// flop's hand count, nothing after them. Anything else aborts.
//
// Seeds: with QUANDREL_FUZZ_WRITE_SEEDS=<folder> the target writes its seeds
// there and exits: the requests a coordinator sends for this spot, recorded
// from a real coordinator pass (the spot built on an instance that believes
// it has workers, whose remote back end records each pass's payload as
// TraverseSubgamesRemote forms it, FormRemoteRecords and WriteRemoteRequest),
// around the other worker requests and a forget.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "codec/binary_stream.h"
#include "codec/blob_compression.h"
#include "fuzz_support.h"
#include "remote/command_server.h"
#include "query/strategy_queries.h"
#include "remote/worker_lists.h"
#include "solver/chance_nodes.h"
#include "solver/game_tree.h"
#include "solver/remote_subgames.h"
#include "solver/solver_hooks.h"
#include "solver/worker_passes.h"
#include "storage/solver_globals.h"

namespace {

constexpr int kMaxRequests = 8;

// The command targets' refusals, less the worker's own requests.
const std::set<std::string> refused = [] {
  std::set<std::string> words = fuzzRefusedCommands;
  for (const char* word : {"init_worker", "traverse_subgames", "get_worker_data", "get_worker_strategy"})
    words.erase(word);
  return words;
}();

// Lines after which the tree is as the spot's build left it.
const std::set<std::string> keepsTree = [] {
  std::set<std::string> words = fuzzReadOnlyCommands;
  words.insert("get_worker_strategy");
  return words;
}();

std::vector<std::string> workerScript;
std::string dumpFile, readFile;
FuzzSettings startup;
bool clean = false;  // the session holds the spot as built

void SetUpWorker() {
  isWorker = true;
  SetWorkerWeights(0, {1.0, 1.0});
  for (const std::string& line : workerScript) FuzzRunLine(line);
}

struct Request {
  std::string line;
  std::vector<uint8_t> payload;
};

std::vector<Request> ParseInput(const uint8_t* data, size_t size) {
  std::vector<Request> requests;
  size_t at = 0;
  while (at < size && requests.size() < kMaxRequests) {
    Request request;
    size_t end = at;
    while (end < size && data[end] != '\n') ++end;
    request.line.assign(reinterpret_cast<const char*>(data + at), end - at);
    if (!request.line.empty() && request.line.back() == '\r') request.line.pop_back();
    at = end + 1;
    if (at < size && (data[at] == 1 || data[at] == 2)) {
      const bool compress = data[at] == 1;
      size_t length = 0;
      if (at + 3 <= size) length = data[at + 1] | static_cast<size_t>(data[at + 2]) << 8;
      at += 3;
      if (at > size) at = size;
      if (length > size - at) length = size - at;
      std::vector<uint8_t> bytes(data + at, data + at + length);
      at += length;
      request.payload = compress ? CompressBlob(bytes) : std::move(bytes);
    } else if (at < size && data[at] == 0) {
      ++at;
    }
    requests.push_back(std::move(request));
  }
  return requests;
}

[[noreturn]] void Unreadable(const char* what) {
  fprintf(stderr, "==fuzz== traverse_subgames answered ok with a reply payload that %s\n", what);
  abort();
}

// The checks of a coordinator on an ok pass reply (AddRemoteReply), with the
// counts the split gives.
void CheckPassReply() {
  // The pass leaves the tree's mode at 0 for an evaluation.
  const bool evaluation = gameTree->mode == 0;
  const auto hands = static_cast<int32_t>(gameTree ? gameTree->runoutTree->hands.size() : 0);
  std::vector<uint8_t> content;
  try {
    content = DecompressBlob(replyBlob);
  } catch (const BlobError&) {
    Unreadable("does not decompress");
  }
  MemoryReader reader(content);
  for (size_t r = 0; r < recordChanceNodes.size() * (evaluation ? 2 : 1); ++r) {
    if (reader.Remaining() < 4) Unreadable("ends early");
    const int32_t count = ReadValue<int32_t>(reader);
    if (count != hands && count != -hands) Unreadable("has a block of another hand count");
    if (count > 0) {
      if (reader.Remaining() < static_cast<size_t>(count) * 4) Unreadable("ends inside a block");
      std::vector<float> values(static_cast<size_t>(count));
      reader.Read(values.data(), values.size() * 4);
    }
  }
  if (reader.Remaining() != 0) Unreadable("goes on after the last block");
}

// One request as the server loop runs it.
void Serve(const Request& request, Tokens& tokens) {
  requestBlob = request.payload;
  replyBlob.clear();
  ExecuteCommand(tokens);
  const std::string out = TakeOutput();
  const std::string word = FuzzResolved(tokens)[0];
  if (word == "traverse_subgames" && out == "traverse_subgames ok!\n" && gameTree) CheckPassReply();
  if (getenv("QUANDREL_FUZZ_STDOUT")) fputs(out.c_str(), stdout);
  EndCommandOutput();
  requestBlob.clear();
  replyBlob.clear();
}

// ---------------------------------------------------------------------------
// Seeds.

struct RecordedPass {
  bool evaluation;
  int32_t player;
  std::vector<uint8_t> content;  // the request payload before compression
};
std::vector<RecordedPass> recordedPasses;

// The remote back end of the recording coordinator: the request of the pass
// as TraverseSubgamesRemote writes it; the workers' values stay zero.
void RecordPass() {
  if (pendingSubgames.empty()) return;
  const GameTree* tree = pendingSubgames.front()->tree;
  RecordedPass pass{tree->mode != 1, tree->currentPlayer, {}};
  pass.content = DecompressBlob(WriteRemoteRequest(FormRemoteRecords()));
  if (pass.content.size() > 65535) {
    fprintf(stderr, "fuzz_worker_requests: a request of %zu bytes does not fit a seed\n", pass.content.size());
    abort();
  }
  recordedPasses.push_back(std::move(pass));
}

void RecordCoordinatorPasses() {
  auto* const savedConnected = workersConnectedHook;
  auto* const savedRemote = traverseSubgamesRemoteHook;
  const std::vector<double> savedWeights = workerWeights;
  workersConnectedHook = [] { return true; };
  traverseSubgamesRemoteHook = RecordPass;
  workerWeights = {1.0, 1.0};
  for (const std::string& line : workerScript)
    if (line != "go") FuzzRunLine(line);
  FuzzRunLine("go 2 steps block");
  FuzzRunLine("calc_results");  // the evaluation passes
  workersConnectedHook = savedConnected;
  traverseSubgamesRemoteHook = savedRemote;
  workerWeights = savedWeights;
  FuzzRunLine("free_tree");
}

void AppendLine(std::vector<uint8_t>& input, const std::string& line) {
  input.insert(input.end(), line.begin(), line.end());
  input.push_back('\n');
  input.push_back(0);
}

void AppendPayloadLine(std::vector<uint8_t>& input, const std::string& line, const std::vector<uint8_t>& content,
                       uint8_t kind = 1) {
  input.insert(input.end(), line.begin(), line.end());
  input.push_back('\n');
  input.push_back(kind);
  input.push_back(static_cast<uint8_t>(content.size() & 0xff));
  input.push_back(static_cast<uint8_t>(content.size() >> 8));
  input.insert(input.end(), content.begin(), content.end());
}

std::string PassLine(const RecordedPass& pass) {
  return "traverse_subgames " + std::to_string(pass.evaluation ? 1 : 0) + " " + std::to_string(pass.player);
}

void WriteSeed(const std::string& folder, const std::string& name, const std::vector<uint8_t>& input) {
  std::ofstream out(folder + "/" + name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
  if (!out) {
    fprintf(stderr, "fuzz_worker_requests: cannot write %s/%s\n", folder.c_str(), name.c_str());
    abort();
  }
}

// The two float arrays of a get_worker_ev request: `count` reach values each.
std::vector<uint8_t> ReachPair(int32_t count) {
  MemoryWriter writer;
  for (int k = 0; k < 2; ++k) {
    WriteValue(writer, count);
    for (int32_t h = 0; h < count; ++h) WriteValue(writer, 0.5f);
  }
  return writer.TakeBuffer();
}

void WriteSeeds(const std::string& folder) {
  RecordCoordinatorPasses();
  if (recordedPasses.size() < 4) {
    fprintf(stderr, "fuzz_worker_requests: recorded %zu passes\n", recordedPasses.size());
    abort();
  }
  // A turn runout of this worker's share, and a river decision below it
  // (the path r:0:c:c:<turn>:c:c:<river>:c of the check-down line).
  SetUpWorker();
  const GameTree* tree = gameTree;
  WorkerTask task{-1, 0};
  for (const WorkerTask& t : workerTasks[0])
    if (task.recordIndex < 0 && tree->nodes[recordChanceNodes[static_cast<size_t>(t.recordIndex)]].type == 0) task = t;
  if (task.recordIndex < 0) abort();
  const int32_t chanceNode = recordChanceNodes[static_cast<size_t>(task.recordIndex)];
  const int32_t turnHands = static_cast<int32_t>(tree->runoutTree->records[task.turn].hands.size());
  int32_t turnCard = -1;
  for (int32_t card = 0; card < 52 && turnCard < 0; ++card)
    if (RunoutEntryOfCards(tree, card, -1).turn == task.turn) turnCard = card;
  const std::string turn = std::to_string(turnCard), node = std::to_string(chanceNode);
  FuzzRunLine("free_tree");

  // Each pass alone, and a solve's iterations in order.
  std::vector<uint8_t> iterations;
  for (size_t k = 0; k < recordedPasses.size(); ++k) {
    const RecordedPass& pass = recordedPasses[k];
    std::vector<uint8_t> input;
    AppendPayloadLine(input, PassLine(pass), pass.content);
    WriteSeed(folder, "pass_" + std::to_string(k) + (pass.evaluation ? "_evaluation" : "_cfr") + "_player_" +
                          std::to_string(pass.player),
              input);
    AppendPayloadLine(iterations, PassLine(pass), pass.content);
  }
  WriteSeed(folder, "solve_passes_in_order", iterations);
  const RecordedPass& first = recordedPasses.front();
  const RecordedPass& evaluation = recordedPasses.back();
  // Passes, then the coordinator's reads.
  {
    std::vector<uint8_t> input;
    AppendPayloadLine(input, PassLine(first), first.content);
    AppendLine(input, "get_worker_data");
    AppendLine(input, "get_worker_strategy " + node + " 0 " + turn + " -1");
    AppendPayloadLine(input, "get_worker_ev 0 " + node + " " + turn + " -1", ReachPair(turnHands));
    AppendPayloadLine(input, PassLine(evaluation), evaluation.content);
    AppendLine(input, "get_worker_data");
    WriteSeed(folder, "pass_then_reads", input);
  }
  // A pass after each forget, then the streets rebuilt.
  for (const char* street : {"turns", "rivers"}) {
    std::vector<uint8_t> input;
    AppendPayloadLine(input, PassLine(first), first.content);
    AppendPayloadLine(input, PassLine(evaluation), evaluation.content);
    AppendLine(input, std::string("forget ") + street);
    AppendPayloadLine(input, PassLine(first), first.content);
    AppendLine(input, "get_worker_strategy " + node + " 0 " + turn + " -1");
    AppendPayloadLine(input, "get_worker_ev 0 " + node + " " + turn + " -1", ReachPair(turnHands));
    AppendLine(input, "get_worker_data");
    AppendLine(input, "rebuild_forgotten_streets");
    WriteSeed(folder, std::string("forget_") + street + "_then_pass", input);
  }
  // The split changed under the worker, then the tree built again.
  {
    std::vector<uint8_t> input;
    AppendLine(input, "init_worker 1 1 2");
    AppendPayloadLine(input, PassLine(first), first.content);
    AppendLine(input, "build_tree");
    AppendPayloadLine(input, PassLine(first), first.content);
    AppendLine(input, "get_worker_data");
    WriteSeed(folder, "init_worker_then_rebuild", input);
  }
  // A payload sent as it is (compressed already), one that is not compressed.
  {
    std::vector<uint8_t> input;
    AppendPayloadLine(input, PassLine(first), CompressBlob(first.content), 2);
    AppendPayloadLine(input, PassLine(first), first.content, 2);
    WriteSeed(folder, "payload_sent_as_it_is", input);
  }
  // Without a tree, and with a tree of another spot.
  {
    std::vector<uint8_t> input;
    AppendLine(input, "free_tree");
    AppendPayloadLine(input, PassLine(first), first.content);
    AppendLine(input, "get_worker_strategy " + node + " 0 " + turn + " -1");
    AppendLine(input, "set_board Qs 7s 2s 3h");
    AppendLine(input, "clear_lines");
    AppendLine(input, "add_line 0 0 0 0");
    AppendLine(input, "build_tree");
    AppendPayloadLine(input, PassLine(first), first.content);
    WriteSeed(folder, "no_tree_then_turn_tree", input);
  }
}

void Initialize() {
  FuzzStartLibrary();
  const std::string scratch = FuzzScratchFolder("worker_requests");
  dumpFile = scratch + "/dump.tree";
  readFile = scratch + "/none.tree";
  SetThreadCount(1);
  startup = FuzzSettings::Capture();
  workerScript = {"free_tree", "clear_lines", "set_pot 0 0 100"};
  for (const std::string& line : FuzzFlopSpotLines()) workerScript.push_back(line);
  workerScript.push_back("build_tree");
  workerScript.push_back("go");  // on a worker: the storages allocated
  FuzzStartWatchdog(100);
}

}  // namespace

// The seed mode leaves before libFuzzer runs any input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* folder = getenv("QUANDREL_FUZZ_WRITE_SEEDS")) {
    Initialize();
    WriteSeeds(folder);
    exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (Initialize(), true);
  (void)ready;
  const std::vector<Request> requests = ParseInput(data, size);
  startup.Restore();
  startup.RestoreScript();
  if (!clean) SetUpWorker();
  clean = true;
  int result = 0;
  FuzzInputStarted();
  for (const Request& request : requests) {
    Tokens tokens = SplitCommandLine(request.line);
    if (tokens.empty()) continue;
    std::string word;
    if (FuzzRefused(tokens, word, refused)) {
      result = -1;
      break;
    }
    if (!keepsTree.count(word)) clean = false;
    FuzzFileCommand(tokens, dumpFile, access(dumpFile.c_str(), F_OK) == 0 ? dumpFile : readFile);
    Serve(request, tokens);
  }
  FuzzInputEnded();
  FuzzStopSolver();
  unlink(dumpFile.c_str());
  return result;
}
