#include "remote/coordinator_commands.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "game/node_path.h"
#include "query/ev_queries.h"
#include "query/node_reach.h"
#include "query/strategy_queries.h"
#include "remote/command_server.h"
#include "remote/game_fingerprint.h"
#include "remote/worker_commands.h"
#include "remote/worker_lists.h"
#include "base/arguments.h"
#include "base/script_state.h"
#include "base/settings.h"
#include "solver/chance_nodes.h"
#include "solver/game_tree.h"
#include "solver/hand_vector_ops.h"
#include "solver/remote_subgames.h"
#include "solver/solve_driver.h"
#include "solver/solver_hooks.h"

namespace {

constexpr int defaultWorkerPort = 5251;
constexpr int pingRounds = 10;
constexpr size_t pingPayloadSize = 65536;

std::vector<std::string> SplitAddress(const std::string& token) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t colon = token.find(':', start);
    std::string piece = token.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!piece.empty()) pieces.push_back(piece);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return pieces;
}

std::string FormatWeight(double weight) {
  char text[64];
  snprintf(text, sizeof text, "%f", weight);
  return text;
}

int64_t MicrosecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() /
         1000;
}

// The refusal of every command that would use a split planned for other
// workers.
const char workSplitOutOfDate[] = "work split out of date (build the tree again)";

// How long connect_to_workers waits for a newly connected worker to serve it.
constexpr auto workerAnswerBound = std::chrono::seconds(8);

// A worker serves one client at a time: its server accepts the connection
// of a second client at once (the backlog) but reads nothing of it until
// the first client has gone. Each new connection is therefore asked a ping,
// a request that changes nothing on the worker, and the command waits for
// the answers until one common deadline; a worker that does not answer by
// then fails the command with every new connection closed. A ping given up
// on still reaches the worker once its other client has gone, harmlessly.
//
// A connection of the current lists to the same worker (same address and
// port as connected) holds that worker: it is closed first, as the worker
// answers nobody else while it is open. The other connections of the lists
// stay open, so that a command that fails leaves them working.
void AwaitWorkersServing(const std::vector<WorkerEntry>& entries) {
  for (RemoteClient* client : workerClients) {
    for (const WorkerEntry& entry : entries) {
      if (client && !client->PeerAddress().empty() && client->PeerAddress() == entry.client->PeerAddress()) {
        client->Disconnect();
        break;
      }
    }
  }
  const auto closeNew = [&entries] {
    for (const WorkerEntry& entry : entries) DestroyRemoteClient(entry.client);
  };
  const auto deadline = std::chrono::steady_clock::now() + workerAnswerBound;
  for (const WorkerEntry& entry : entries) {
    PeerMessage reply;
    bool answered = false;
    try {
      answered = RequestWorkerBefore(entry.client, "ping", deadline, reply);
    } catch (...) {
      closeNew();
      throw;
    }
    if (!answered) {
      closeNew();
      ThrowCommandError(entry.host + ":" + std::to_string(entry.port) + " does not answer");
    }
  }
}

}  // namespace

void PrintWorkerMessage(const char* text) { LockedPrintf("%s", text); }

void ConnectToWorkers(const Tokens& tokens) {
  if (tokens.size() < 3 || tokens.size() % 2 == 0) ThrowArgumentError(tokens);
  // The solver thread reads the lists; a coordinator reads its commands
  // from the console, never from a server client.
  if (IsSolverRunning()) ThrowCommandError("Can't do that when solver is running");
  if (ServerModeActive()) ThrowCommandError("not available in server mode");
  // Parse the addresses and weights.
  std::vector<WorkerEntry> entries;
  for (size_t i = 1; i + 1 < tokens.size(); i += 2) {
    WorkerEntry entry;
    std::vector<std::string> pieces = SplitAddress(tokens[i]);
    if (pieces.empty()) ThrowArgumentError(tokens);
    entry.host = pieces[0];
    int port = defaultWorkerPort;
    if (pieces.size() > 1) port = ParseInt(pieces[1]);
    if (port < 0 || port > 65535) ThrowArgumentError(tokens);
    entry.port = port;
    double weight = ParseDouble(tokens[i + 1]);
    if (!(weight > 0.0 && weight <= 10000.0)) ThrowArgumentError(tokens);
    // The workers receive the weight as "%f" text and plan their splits with
    // that; the coordinator must plan with exactly the same value.
    weight = std::strtod(FormatWeight(weight).c_str(), nullptr);
    if (!(weight > 0.0)) ThrowArgumentError(tokens);
    entry.weight = weight;
    entries.push_back(entry);
  }
  // Connections of a failed command are closed again: a worker serves
  // one client at a time and would not answer the next attempt otherwise.
  for (size_t i = 0; i < entries.size(); ++i) {
    WorkerEntry& entry = entries[i];
    if (verbosity >= 1) LockedPrintf("[trying to connect to %s:%d...]\n", entry.host.c_str(), entry.port);
    entry.client = ConnectWorker(entry.host, entry.port, PrintWorkerMessage);
    if (!entry.client) {
      for (size_t j = 0; j < i; ++j) DestroyRemoteClient(entries[j].client);
      ThrowCommandError("can't connect");
    }
  }
  AwaitWorkersServing(entries);
  // The connections of the lists being replaced are closed.
  for (RemoteClient* client : workerClients) {
    bool kept = false;
    for (const WorkerEntry& entry : entries) kept = kept || entry.client == client;
    if (!kept) DestroyRemoteClient(client);
  }
  workerEntries = entries;
  workerClients.clear();
  workerWeights.clear();
  workerNames.clear();
  for (const WorkerEntry& entry : workerEntries) {
    workerClients.push_back(entry.client);
    workerWeights.push_back(entry.weight);
    workerNames.push_back(entry.client->PeerAddress());
  }
  // Tell each worker its index and everyone's weight.
  for (size_t j = 0; j < workerEntries.size(); ++j) {
    std::string line = "init_worker " + std::to_string(j);
    for (const WorkerEntry& entry : workerEntries) line += " " + FormatWeight(entry.weight);
    const std::string refusal = WorkerErrorText(RequestWorker(workerClients[j], line, "", nullptr).text);
    if (!refusal.empty()) ThrowCommandError(WorkerRefusalText(static_cast<int32_t>(j), refusal));
  }
  // The workers started from the start values; they take this instance's as
  // the settings of their game (the settings sync, which changes no tree a
  // worker holds: a reconnect to the same workers keeps their solve).
  PrintOk(tokens);
  for (const std::string& setting : GameSettingLines(false)) RequestWorkersAndReport(setting);
  // Only the settings are compared here; their trees are compared when one
  // is used, as a reconnect may leave a split that a new build_tree must
  // plan again.
  RequestWorkersAndReport("check_game " + GameFingerprint(true));
}

void PingWorkers(const Tokens& tokens) {
  // Nothing to ping without workers.
  if (workerEntries.empty()) {
    PrintOk(tokens);
    return;
  }
  // A random payload.
  std::vector<uint8_t> payload(pingPayloadSize);
  for (uint8_t& byte : payload) byte = static_cast<uint8_t>(rand() & 0xff);
  // The lines are printed only once every row is done, so a lost worker
  // leaves nothing but the error line.
  //
  // Each row waits at most as long as connect_to_workers does, from its own
  // start: a worker that does not answer in that time (a stopped process,
  // or its connection held by a solve's pass that waits for such a worker)
  // is shown so in its row, and the next row starts afresh. A request to
  // all gives each connection back once its worker has answered, so one
  // worker that does not answer holds up no other worker's row.
  std::string table;
  char line[256];
  snprintf(line, sizeof line, "id   host                 port     time (avg of %d)\n", pingRounds);
  table += line;
  const auto rowTime = [](bool answered, int64_t sum) {
    if (!answered) return std::string("does not answer");
    char text[64];
    snprintf(text, sizeof text, "%.1fms", static_cast<double>(sum) / pingRounds / 1000.0);
    return std::string(text);
  };
  for (size_t i = 0; i < workerEntries.size(); ++i) {
    const auto deadline = std::chrono::steady_clock::now() + workerAnswerBound;
    int64_t sum = 0;
    bool answered = true;
    for (int round = 0; round < pingRounds && answered; ++round) {
      PeerMessage reply;
      auto start = std::chrono::steady_clock::now();
      answered = RequestWorkerBefore(workerClients[i], "ping", deadline, reply, &payload);
      sum += MicrosecondsSince(start);
    }
    snprintf(line, sizeof line, "%-4d %-20s %-8d %s\n", static_cast<int>(i), workerEntries[i].host.c_str(),
             workerEntries[i].port, rowTime(answered, sum).c_str());
    table += line;
  }
  const auto deadline = std::chrono::steady_clock::now() + workerAnswerBound;
  int64_t sum = 0;
  bool answered = true;
  for (int round = 0; round < pingRounds && answered; ++round) {
    std::vector<PeerMessage> replies;
    auto start = std::chrono::steady_clock::now();
    answered = RequestAllWorkersBefore(workerClients, "ping", &payload, deadline, replies);
    sum += MicrosecondsSince(start);
  }
  snprintf(line, sizeof line, "*    multicast            *        %s\n", rowTime(answered, sum).c_str());
  table += line;
  OutText(table);
  if (endString.empty()) OutPrintf("END\n");
}

void DisconnectCommand(const Tokens&) {}

void SpawnCommand(const Tokens& tokens) { PrintOk(tokens); }

void ForwardTokensToWorker(int index, const Tokens& tokens) {
  if (index < 0 || static_cast<size_t>(index) >= workerClients.size()) ThrowCommandError("no such worker");
  std::string line;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0) line += ' ';
    if (tokens[i].find(' ') != std::string::npos)
      line += '"' + tokens[i] + '"';
    else
      line += tokens[i];
  }
  PeerMessage reply = RequestWorker(workerClients[index], line, "", nullptr);
  OutText(reply.text);
}

std::string WorkerRefusalText(int32_t worker, const std::string& refusal) {
  // "<command> holds another game (...)": the worker names what differs.
  const std::string mark = "holds another game";
  const size_t at = refusal.find(mark);
  if (at != std::string::npos) return "worker " + std::to_string(worker) + " " + refusal.substr(at);
  return "worker " + std::to_string(worker) + " answered: " + refusal;
}

std::string RequestWorkersForRefusals(const std::string& line, const std::string& command) {
  const std::vector<PeerMessage> replies = RequestAllWorkers(workerClients, line, nullptr);
  std::string report;
  for (size_t i = 0; i < replies.size(); ++i) {
    const std::string refusal = WorkerErrorText(replies[i].text);
    if (!refusal.empty()) report += "ERROR: " + command + " " + WorkerRefusalText(static_cast<int32_t>(i), refusal) + "\n";
  }
  return report;
}

void RequestWorkersAndReport(const std::string& line) {
  const std::string report = RequestWorkersForRefusals(line, currentCommand);
  if (report.empty()) return;
  SetTerminalColour(1);
  const bool lineOpen = !outputBuffer.empty() && outputBuffer.back() != '\n';
  OutText(std::string(lineOpen ? "\n" : "") + report);
}

void RequireCurrentWorkSplit() {
  if (TreeOnWorkers(gameTree) && !WorkSplitCurrent()) ThrowCommandError(workSplitOutOfDate);
}

void RequireWorkersHoldTheGame() {
  const WorkersGame game;
  const std::string report = RequestWorkersForRefusals("check_game " + game.Token(), currentCommand);
  if (!report.empty()) throw std::runtime_error(report.substr(0, report.find('\n') + 1));
}

void TraverseSubgamesRemote() {
  if (pendingSubgames.empty()) return;
  // A split planned for other workers would have them walk the wrong
  // subgames: nothing is sent.
  if (!WorkSplitCurrent()) throw RemotePassError(workSplitOutOfDate);
  const GameTree* tree = pendingSubgames.front()->tree;
  const int32_t player = tree->currentPlayer;
  const bool evaluation = tree->mode != 1;
  // Records of the pending subgames.
  std::vector<RemoteRecord> records = FormRemoteRecords();
  if (evaluation) {
    for (const RemoteRecord& record : records)
      if (!record.targetBestResponse) throw RemotePassError("this walk cannot run on workers");
  }
  std::vector<uint8_t> payload = WriteRemoteRequest(records);
  // Send to every worker and wait for the replies.
  // The fingerprint of the game the workers were sent rides along: a worker
  // that holds another game refuses the pass instead of adding its numbers.
  char text[64];
  snprintf(text, sizeof text, "traverse_subgames %d %d ", evaluation ? 1 : 0, player);
  std::vector<PeerMessage> replies;
  {
    const WorkersGame game;
    replies = RequestAllWorkers(workerClients, text + game.Token(), &payload);
    // A worker that could not serve the pass says why in its error line;
    // nothing of any reply is added then. A training pass that every
    // worker served is counted, under the lock that sends the count: a
    // worker that served a pass that another refused is then a pass ahead,
    // and holds another game until the tree is built or loaded again.
    for (size_t i = 0; i < replies.size(); ++i) {
      const std::string refusal = WorkerErrorText(replies[i].text);
      if (!refusal.empty()) throw RemotePassError(WorkerRefusalText(static_cast<int32_t>(i), refusal));
    }
    if (!evaluation) NoteTrainingPass();
  }
  // Merge the replies.
  for (size_t i = 0; i < replies.size(); ++i)
    AddRemoteReply(records, replies[i].payload, evaluation, static_cast<int32_t>(i));
}

void TakeTreeHome(int32_t street) {
  GameTree* tree = gameTree;
  if (!TreeOnWorkers(tree)) return;
  // The workers' data is read by the split: one planned for other workers
  // would place it in the wrong subgames.
  RequireCurrentWorkSplit();
  if (street == 3) FetchWorkerData();
  tree->onWorkers = false;
  // Nothing asks the workers' copies again. A worker lost now costs only
  // its memory: the tree is whole here.
  try {
    RequestAllWorkers(workerClients, "free_tree", nullptr);
  } catch (...) {
  }
}

int32_t FindSubgameWorker(int32_t nodeIndex, int32_t turnCard, int32_t riverCard) {
  (void)riverCard;
  if (!TreeOnWorkers(gameTree) || turnCard < 0) return -1;
  // A split planned for other workers names none of these.
  RequireCurrentWorkSplit();
  // The turn runout of the card.
  RunoutEntry entry = RunoutEntryOfCards(gameTree, turnCard, -1);
  if (entry.turn < 0) return -1;
  // A node outside every subgame counts as key 0.
  auto found = subgameRootOf.find(nodeIndex);
  const int32_t root = found == subgameRootOf.end() ? 0 : found->second;
  // The worker that holds the subgame.
  for (size_t w = 0; w < workerClients.size() && w < assignedSubgames.size(); ++w) {
    if (assignedSubgames[w].count({root, entry.turn})) return static_cast<int32_t>(w);
  }
  return -1;
}

namespace {

// A worker's error line, passed on made safe for the console and naming the
// worker, as the running command's error.
void ThrowWorkerError(int32_t worker, const std::string& reply) {
  const std::string text = WorkerErrorText(reply);
  if (!text.empty()) ThrowCommandError(WorkerRefusalText(worker, text));
}

}  // namespace

bool ReadRemoteEv(int32_t player, int32_t nodeIndex, int32_t turnCard, int32_t riverCard, PooledArray& values,
                  PooledArray& weights) {
  const int32_t worker = FindSubgameWorker(nodeIndex, turnCard, riverCard);
  if (worker < 0) return false;
  // The tree is held from the reaches to the worker's answer, so that both
  // are of one iteration of a running solve, and the held lines reach the
  // workers between two iterations.
  std::lock_guard<TreeMutex> hold(treeMutex);
  GameTree* tree = gameTree;
  const RunoutEntry entry = RunoutEntryOfCards(tree, turnCard, riverCard);
  if (entry.turn < 0 || (riverCard >= 0 && entry.river < 0)) ThrowIncorrectPath();
  auto found = subgameRootOf.find(nodeIndex);
  const int32_t root = found == subgameRootOf.end() ? 0 : found->second;
  // The reaches down to the subgame root cross only nodes trained here.
  PooledArray reach[2];
  SubgameRootReach(root, entry.turn, reach);
  const int32_t turnHands = static_cast<int32_t>(tree->runoutTree->records[entry.turn].hands.size());
  for (PooledArray& array : reach) {
    if (array.count != turnHands) ThrowIncorrectPath();
    if (!array.data) ZeroArray(array, turnHands);
  }
  const std::vector<uint8_t> payload = WriteFloatPair(reach);
  char text[96];
  snprintf(text, sizeof text, "get_worker_ev %d %d %d %d ", player, nodeIndex, turnCard, riverCard);
  PeerMessage reply;
  {
    if (sendHeldLinesHook) sendHeldLinesHook();
    const WorkersGame game;
    reply = RequestWorker(workerClients[worker], text + game.Token(), "", &payload);
  }
  ThrowWorkerError(worker, reply.text);
  PooledArray result[2];
  if (!ReadFloatPair(reply.payload, RunoutOf(*tree->runoutTree, entry.turn, entry.river).handCount, result)) {
    snprintf(text, sizeof text, "worker %d sent unusable values", worker);
    ThrowCommandError(text);
  }
  values = std::move(result[0]);
  weights = std::move(result[1]);
  return true;
}

bool ReadRemoteStrategy(int32_t nodeIndex, int32_t action, int32_t turnCard, int32_t riverCard, double out[1326]) {
  const int32_t worker = FindSubgameWorker(nodeIndex, turnCard, riverCard);
  if (worker < 0) return false;
  char text[96];
  snprintf(text, sizeof text, "get_worker_strategy %d %d %d %d ", nodeIndex, action, turnCard, riverCard);
  PeerMessage reply;
  {
    // Under the tree, so that the held lines reach the workers between two
    // iterations and the read comes before the next one.
    std::lock_guard<TreeMutex> hold(treeMutex);
    if (sendHeldLinesHook) sendHeldLinesHook();
    const WorkersGame game;
    reply = RequestWorker(workerClients[worker], text + game.Token(), "", nullptr);
  }
  ThrowWorkerError(worker, reply.text);
  // Exactly one number per combo; on a refusal the caller prints none of out.
  int32_t stored = 0;
  bool usable = true;
  for (const char* at = reply.text.c_str(); usable;) {
    while (*at == ' ' || *at == '\n') ++at;
    if (*at == 0) break;
    char* end = nullptr;
    const double value = std::strtod(at, &end);
    usable = end != at && stored < 1326;
    if (usable) out[stored++] = value;
    at = end;
  }
  if (!usable || stored != 1326) {
    snprintf(text, sizeof text, "worker %d sent unusable values", worker);
    ThrowCommandError(text);
  }
  return true;
}
