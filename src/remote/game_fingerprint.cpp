#include "remote/game_fingerprint.h"

#include <omp.h>

#include <algorithm>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/script_state.h"
#include "base/settings.h"
#include "game/cards.h"
#include "game/evaluator.h"
#include "game/lines.h"
#include "game/spot.h"
#include "game/tree_building.h"
#include "remote/command_server.h"
#include "solver/compression_levels.h"
#include "solver/game_tree.h"
#include "solver/solve_driver.h"
#include "solver/solver_settings.h"
#include "solver/worker_passes.h"

namespace {

std::string Number(double value) {
  char text[64];
  snprintf(text, sizeof text, "%.17g", value);
  return text;
}

std::string Switch(bool value) { return value ? "1" : "0"; }

std::string HandTypeOrderText() {
  std::string text;
  for (int i = 0; i < 9; ++i) text += (i ? " " : "") + std::string(handTypeNames[handTypeOrder.order[i]]);
  return text;
}

std::string DeckText() {
  std::string text;
  for (size_t i = 0; i < deckWeights.size(); ++i) text += (i ? " " : "") + Number(deckWeights[i]);
  return text;
}

}  // namespace

// Order matters where one command sets another's value: the deck
// distribution switches isomorphism off, so isomorphism comes after it; the
// lowest rank is checked by set_board, so it comes before the spot lines.
// A deck distribution that is off has no line (no command switches it off
// again); a worker is off from its start, so only "on" is ever sent.
const std::vector<GameSettingRow> gameSettingRows = {
    {"set_deck_distribution", [] { return deckWeightsOn.load() ? DeckText() : std::string(); }, "",
     [] {
       deckWeights.clear();
       deckWeightsOn.store(false);
     },
     false},
    {"set_isomorphism",
     [] { return Switch(isomorphismFlags[0]) + " " + Switch(isomorphismFlags[1]); }, "1 0",
     [] {
       isomorphismFlags[0] = true;
       isomorphismFlags[1] = false;
     },
     false},
    {"set_must_use_hole_cards", [] { return std::to_string(mustUseHoleCards.load()); }, "0",
     [] { mustUseHoleCards.store(0); }, false},
    {"set_low_card", [] { return std::to_string(lowCard.load() + 2); }, "2", [] { lowCard.store(0); }, false},
    {"set_hand_type_order", HandTypeOrderText, "highcard pair twopair trips straight flush fullhouse quads straightflush",
     [] {
       static const uint8_t identity[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
       SetHandTypeOrder(identity);
     },
     false},
    {"set_precision", [] { return Number(precision.load()); }, "0", [] { precision.store(0.0); }, false},
    {"enable_adaptive_precision", [] { return Switch(adaptivePrecision.load()); }, "1",
     [] { adaptivePrecision.store(true); }, false},
    {"enable_river_strategy", [] { return Switch(riverStrategyEnabled.load()); }, "1",
     [] { riverStrategyEnabled.store(true); }, false},
    {"set_compression", [] { return std::to_string(compressionSetting); }, "-1", [] { compressionSetting = -1; },
     false, true},
    {"set_accuracy",
     [] { return Number(accuracyValue) + (accuracyIsFraction ? " fraction" : ""); }, "0",
     [] {
       accuracyValue = 0.0;
       accuracyIsFraction = false;
       SetAccuracy(0.0, 0.0);
     },
     false},
    {"set_rake",
     [] { return Number(rakeFraction.load()) + " " + Number(rakeCap.load()); }, "0 0", [] { SetRake(0.0, 0.0); },
     true},
};

void ResetForwardedSettings() {
  for (const GameSettingRow& row : gameSettingRows) row.reset();
  // Settings that shape no value, so that a worker also answers as one
  // that has just started.
  SetThreadCount(omp_get_max_threads());
  SetInfoFrequency(25);
  endString.clear();
  simdLevel.store(8);
  prefetchMode.store(2);
  avx512Enabled.store(false);
  numaMode.store(0);
  uiNotifications.store(false);
  progressBarEnabled.store(false);
  schedulerMode.store(1);
}

std::vector<std::string> GameSettingLines(bool all) {
  std::vector<std::string> lines;
  for (const GameSettingRow& row : gameSettingRows) {
    const std::string value = row.current();
    if (all ? row.needsTree : value == row.start) continue;
    if (value.empty()) continue;
    lines.push_back(std::string(row.word) + " " + value);
  }
  return lines;
}

namespace {

std::string PathText(const std::vector<double>& path) {
  std::string text;
  for (double amount : path) text += " " + Number(amount);
  return text;
}

// One add_line per node whose only children are folds (those come with
// their bet), one remove_line per automatic answer the node lacks.
void CollectLines(const LineNode* node, std::vector<double>& path, StreetWalk street, std::vector<std::string>& adds,
                  std::vector<std::string>& removes) {
  bool extended = false;
  for (const auto& [key, child] : node->children) {
    if (key == kFoldKey) continue;
    extended = true;
    StreetWalk next = street;
    const bool answered = next.Step(key) != LineAction::kClose;
    path.push_back(key);
    if (answered) {
      if (!child->children.count(key)) removes.push_back("remove_line" + PathText(path) + " " + Number(key));
      if (next.bets > 0 && !child->children.count(kFoldKey)) removes.push_back("remove_line" + PathText(path) + " 0");
    }
    CollectLines(child.get(), path, next, adds, removes);
    path.pop_back();
  }
  if (!extended && !path.empty()) adds.push_back("add_line" + PathText(path));
}

std::string BoardText(const BoardMasks& board) {
  std::string text;
  for (CardMask mask : {board.flop, board.turn, board.river})
    for (Card card = 0; card < kCardCount; ++card)
      if (mask & CardBit(card)) text += " " + CardText(card);
  return text;
}

// In set_range's display order.
std::string RangeText(const ComboVector& range) {
  std::vector<double> display(kComboCount, 0.0);
  for (int c = 0; c < kComboCount && c < static_cast<int>(range.size()); ++c)
    display[comboDisplayPosition[c]] = range[c];
  std::string text;
  text.reserve(display.size() * 4);
  for (double weight : display) text += " " + Number(weight);
  return text;
}

struct Hash {
  uint64_t value = 14695981039346656037ull;
  void Bytes(const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) value = (value ^ bytes[i]) * 1099511628211ull;
  }
  template <class T>
  void Add(const T& item) {
    Bytes(&item, sizeof item);
  }
  std::string Text() const {
    char text[16];
    snprintf(text, sizeof text, "%08x", static_cast<unsigned>(value ^ (value >> 32)));
    return text;
  }
};

std::string TextHash(const std::string& text) {
  Hash hash;
  hash.Bytes(text.data(), text.size());
  return hash.Text();
}

// The parts of the tree, before the settings.
constexpr size_t kTreeParts = 10;
constexpr size_t kIterationsPart = 7;
constexpr size_t kIterationPart = 8;
constexpr size_t kDelayPart = 9;
const char* const kPartNames[kTreeParts] = {"board", "ranges",     "pot",       "lines",          "split",
                                            "applied compression", "edits",     "iterations", "iteration",
                                            "averaging delay"};

std::string CountText(uint32_t count) {
  char text[16];
  snprintf(text, sizeof text, "%08x", count);
  return text;
}

// A part's count; -1 unless it is exactly 8 lower-case hex digits.
int64_t CountOf(const std::string& part) {
  if (part.size() != 8) return -1;
  int64_t count = 0;
  for (const char c : part) {
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return -1;
    count = count * 16 + digit;
  }
  return count;
}

// The parts a solve moves, as they are now; the caller holds treeMutex or
// no solve runs.
void PutSolveState(std::vector<std::string>& parts, const GameTree* tree) {
  parts[kIterationsPart] = CountText(tree->workerPasses.load(std::memory_order_relaxed));
  parts[kIterationPart] = CountText(static_cast<uint32_t>(tree->iteration));
}

// A token's parts, split at its dots, and back.
std::vector<std::string> SplitParts(const std::string& token) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

std::string JoinedParts(const std::vector<std::string>& parts) {
  std::string token;
  for (const std::string& part : parts) token += (token.empty() ? "" : ".") + part;
  return token;
}

// withSolveState false: the parts a solve moves are "?".
std::vector<std::string> FingerprintParts(bool withSolveState = true) {
  std::vector<std::string> parts;
  const GameTree* tree = gameTree;
  if (!tree) {
    parts.assign(kTreeParts, "-");
  } else {
    Hash board, ranges, pot, lines, split;
    board.Add(tree->flopMask);
    board.Add(tree->boardMask);
    for (const std::vector<double>& range : tree->comboRanges)
      if (!range.empty()) ranges.Bytes(range.data(), range.size() * sizeof(double));
    for (const std::atomic<double>& value : potValues) pot.Add(value.load());
    for (const TreeNode& node : tree->nodes) {
      lines.Add(node.type);
      lines.Add(node.player);
      lines.Add(node.street);
      lines.Add(node.amount);
      lines.Add(node.children.size());
      lines.Add(node.evBoost);
    }
    const std::vector<double>& weights = PlannedWorkerWeights();
    if (!weights.empty()) split.Bytes(weights.data(), weights.size() * sizeof(double));
    for (const Hash& hash : {board, ranges, pot, lines, split}) parts.push_back(hash.Text());
    parts.push_back(CountText(static_cast<uint32_t>(actualCompression)));
    Hash edits;
    edits.value = tree->workerEdits.load(std::memory_order_relaxed);
    parts.push_back(edits.Text());
    parts.push_back("?");
    parts.push_back("?");
    parts.push_back(CountText(static_cast<uint32_t>(tree->averagingDelay)));
    if (withSolveState) PutSolveState(parts, tree);
  }
  for (const GameSettingRow& row : gameSettingRows)
    parts.push_back(row.appliedAtBuild && tree ? std::string("*") : TextHash(row.current()));
  return parts;
}

// The edits besides the rows of gameSettingRows.
const char* const gameEditCommands[] = {
    // The set-up and the lines of the next tree.
    "set_board", "set_range", "set_pot", "clear_lines", "free_schematic_tree", "add_line", "remove_line",
    "force_line", "cut_line",
    // Trees.
    "build_tree", "load_tree", "free_tree", "set_ev_boost",
    // Solves and re-solves: they move strategies.
    "go", "traverse_subgames", "forget", "rebuild_forgotten_streets", "rebuild_all", "solve_all_splits",
    "solve_partial", "explo_partial"};

// Strategies and locks: edits too, and the only ones the edits part follows.
const char* const strategyEditCommands[] = {"set_strategy", "lock_node", "unlock_node", "combo_lock_node"};

std::string_view CommandOf(const std::string& word) {
  std::string_view command = word;
  if (command.substr(0, 4) == "zk4_") command.remove_prefix(4);
  return command;
}

// Allocates nothing.
bool IsSettingRow(std::string_view command) {
  for (const GameSettingRow& row : gameSettingRows)
    if (command == row.word) return true;
  return false;
}

// The edits part of the tree moves on by the line's tokens, each ended by a
// zero byte. Allocates nothing.
void HashEditLine(GameTree* tree, const Tokens& line) {
  // 0: no edit yet, the hash starts from its basis.
  Hash hash;
  const uint64_t value = tree->workerEdits.load(std::memory_order_relaxed);
  if (value != 0) hash.value = value;
  for (const std::string& token : line) {
    hash.Bytes(token.data(), token.size());
    hash.Add('\0');
  }
  tree->workerEdits.store(hash.value, std::memory_order_relaxed);
}

// Only the thread that serves requests reads and writes these.
uint64_t holderClient = 0;  // the connection that sent init_worker; 0: none yet
bool changedByAnotherClient = false;
bool settingsSyncOpen = false;  // from init_worker to the first line that is no game setting row

std::mutex workersGameMutex;
std::string trackedToken;  // under workersGameMutex; empty: none tracked

}  // namespace

std::vector<std::string> SpotSyncLines() {
  std::vector<std::string> lines = {"free_tree"};
  for (const std::string& line : GameSettingLines(true)) lines.push_back(line);
  lines.push_back("set_board" + BoardText(treeBoard));
  lines.push_back("set_range OOP" + RangeText(treeRanges[0]));
  lines.push_back("set_range IP" + RangeText(treeRanges[1]));
  lines.push_back("set_pot " + Number(potValues[0].load()) + " " + Number(potValues[1].load()) + " " +
                  Number(potValues[2].load()));
  lines.push_back("clear_lines");
  std::vector<std::string> adds, removes;
  std::vector<double> path;
  CollectLines(lineTreeRoot.get(), path, StreetWalk(), adds, removes);
  lines.insert(lines.end(), adds.begin(), adds.end());
  lines.insert(lines.end(), removes.begin(), removes.end());
  return lines;
}

std::string GameFingerprint(bool settingsOnly) {
  std::vector<std::string> parts = FingerprintParts();
  if (settingsOnly) std::fill(parts.begin(), parts.begin() + kTreeParts, std::string("*"));
  return JoinedParts(parts);
}

std::string HeldLineFingerprint() { return JoinedParts(FingerprintParts(false)); }

int32_t AveragingDelayOf(const std::string& token) {
  const std::vector<std::string> parts = SplitParts(token);
  if (parts.size() <= kDelayPart) return -1;
  const int64_t delay = CountOf(parts[kDelayPart]);
  return delay >= 0 && delay <= kMaxAveragingDelay ? static_cast<int32_t>(delay) : -1;
}

std::string FingerprintDifference(const std::string& token) {
  // A server that is no worker may be running a solve of its own, which
  // moves the iteration count under the tree's lock.
  std::lock_guard<TreeMutex> hold(treeMutex);
  const std::vector<std::string> own = FingerprintParts();
  const std::vector<std::string> theirs = SplitParts(token);
  if (theirs.size() != own.size()) return "fingerprint";
  // What another client changed need not show in any part.
  if (changedByAnotherClient && theirs[0] != "*") return "changed by another client";
  // A tree at iteration 0 has not used its averaging delay yet; the first
  // training passes give it the one they carry.
  const bool delayUnused = gameTree && gameTree->iteration == 0;
  std::string differs;
  for (size_t i = 0; i < own.size(); ++i) {
    // "*" on either side: not compared (a settings-only token; a row
    // applied at build beside a tree).
    if (own[i] == theirs[i] || theirs[i] == "*" || own[i] == "*") continue;
    if (i == kDelayPart && delayUnused) continue;
    if (own[i] == "-") {
      differs = "no tree";
      break;
    }
    const char* name = i < kTreeParts ? kPartNames[i] : gameSettingRows[i - kTreeParts].word;
    differs += (differs.empty() ? "" : ", ") + std::string(name);
  }
  return differs;
}

bool IsGameEdit(const std::string& word) {
  const std::string_view command = CommandOf(word);
  for (const char* edit : gameEditCommands)
    if (command == edit) return true;
  return IsSettingRow(command) || IsStrategyEdit(word);
}

bool IsStrategyEdit(const std::string& word) {
  const std::string_view command = CommandOf(word);
  for (const char* edit : strategyEditCommands)
    if (command == edit) return true;
  return false;
}

void NoteLineForWorkers(const Tokens& line) {
  if (gameTree && !line.empty() && IsStrategyEdit(line[0])) HashEditLine(gameTree, line);
}

void NoteTrainingPass() {
  if (gameTree) gameTree->workerPasses.fetch_add(1, std::memory_order_relaxed);
}

void RecordWorkerHolder() { holderClient = ServedClientNumber(); }

void OpenSettingsSync() { settingsSyncOpen = true; }

// The sync is its holder's: a client that comes after a holder lost before
// its sync ended (a front end straight to the worker) sets as on one
// instance.
bool SettingsSyncOpen() { return settingsSyncOpen && ServedClientNumber() == holderClient; }

// Allocates nothing: the dispatcher calls it after a handler's error line.
void NoteCommandRun(const std::string& word, const Tokens& line, bool completed) {
  if (settingsSyncOpen && CommandOf(word) != "init_worker") settingsSyncOpen = IsSettingRow(CommandOf(word));
  if (!ServerModeActive()) return;
  const bool byHolder = holderClient != 0 && ServedClientNumber() == holderClient;
  if (!byHolder && IsGameEdit(word)) {
    changedByAnotherClient = true;
  } else if (byHolder && completed && (CommandOf(word) == "build_tree" || CommandOf(word) == "load_tree")) {
    changedByAnotherClient = false;
  } else if (byHolder && completed && gameTree && IsStrategyEdit(word)) {
    HashEditLine(gameTree, line);
  }
}

WorkersGame::WorkersGame() : lock(workersGameMutex) {}

std::string WorkersGame::Token() const {
  if (trackedToken.empty()) return GameFingerprint();
  // The tracked token's solve state is that of the time it was taken (or
  // left out): that of now replaces it, when both are of a tree.
  std::vector<std::string> parts = SplitParts(trackedToken);
  const GameTree* tree = gameTree;
  if (!tree || parts.size() <= kTreeParts || parts[0] == "-" || parts[0] == "*") return trackedToken;
  PutSolveState(parts, tree);
  return JoinedParts(parts);
}

void WorkersGame::Track(const std::string& token) { trackedToken = token; }
