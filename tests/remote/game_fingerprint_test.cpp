// The game-setting table and the edit list against the command table: every
// command of help that sets something shapes the workers' game through a row
// or an edit, or is named below with why it shapes no value a worker
// computes; every command is an edit or is named below with why it changes
// no game, strategy or lock.
#include "remote/game_fingerprint.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "game/cards.h"
#include "game/evaluator.h"
#include "shell/commands.h"
#include "solver/compression_levels.h"
#include "solver/game_tree.h"
#include "solver/solve_driver.h"

namespace {

namespace fs = std::filesystem;

std::string RunLine(const std::string& line) {
  TakeOutput();
  ExecuteCommand(SplitCommandLine(line));
  return TakeOutput();
}

std::vector<std::string> HelpWords() {
  std::istringstream lines(RunLine("help"));
  std::vector<std::string> words;
  std::string word;
  while (std::getline(lines, word))
    if (word != "END") words.push_back(word);
  return words;
}

const GameSettingRow* RowOf(const std::string& word) {
  for (const GameSettingRow& row : gameSettingRows)
    if (word == row.word) return &row;
  return nullptr;
}

// Commands that are neither a row nor an edit, with why. `setting`: the
// command sets something; it shapes no value a worker computes.
struct NotAnEdit {
  bool setting;
  const char* reason;
};

const std::map<std::string, NotAnEdit>& NotEdits() {
  static const char* const engine = "how the work is run (threads, kernels, scheduling), not what it computes";
  static const char* const report = "what is printed, and when; the solve's values do not depend on it";
  static const char* const nothing = "stores nothing";
  static const char* const variables = "a script variable, read on the instance that set it";
  static const char* const read = "reads: changes no game, strategy or lock";
  static const char* const solver = "ends or waits for a solve: moves no strategy";
  static const char* const protocol = "a worker request that reads, or answers without changing the game";
  static const std::map<std::string, NotAnEdit> table = {
      // Settings.
      {"set_threads", {true, engine}},
      {"set_simd_level", {true, engine}},
      {"set_prefetch_mode", {true, engine}},
      {"set_scheduler", {true, engine}},
      {"enable_avx512", {true, engine}},
      {"enable_numa", {true, engine}},
      {"set_info_freq", {true, report}},
      {"set_end_string", {true, report}},
      {"enable_ui_notifications", {true, report}},
      {"enable_progress_bar", {true, report}},
      {"set_algorithm", {true, nothing}},
      {"set_eff_stack", {true, nothing}},
      {"set_always_recalc", {true, nothing}},
      {"ignore_mem_check", {true, nothing}},
      {"set_value", {true, variables}},
      {"default_value", {true, variables}},
      {"set_recalc_accuracy",
       {true, "the accuracy of re-solves of forgotten streets, which run only where the tree is whole (a "
              "coordinator takes its tree home to forget); each re-solve is an edit itself"}},
      {"stdoutredi", {true, report}},
      {"stdoutredi_append", {true, report}},
      {"stdoutback", {true, report}},
      {"add_info_line", {true, "the tree's information text, which no pass reads"}},
      {"reset_tree_info", {true, "the tree's information text, which no pass reads"}},
      // Reads and queries.
      {"calc_eq", {false, read}},
      {"calc_eq_node", {false, read}},
      {"calc_eq_pp", {false, read}},
      {"calc_ev", {false, read}},
      {"calc_ev_line", {false, read}},
      {"calc_ev_pp", {false, read}},
      {"calc_global_freq", {false, read}},
      {"calc_line_freq", {false, read}},
      {"calc_results", {false, read}},
      {"dump_tree", {false, read}},
      {"estimate_schematic_tree", {false, read}},
      {"eval_hand", {false, read}},
      {"get_actual_compression", {false, read}},
      {"get_all_values", {false, read}},
      {"get_curr_alg", {false, read}},
      {"get_instruction_set", {false, read}},
      {"get_value", {false, read}},
      {"help", {false, read}},
      {"is_ready", {false, read}},
      {"is_tree_present", {false, read}},
      {"list_algorithms", {false, read}},
      {"node_count", {false, read}},
      {"show_all_lines", {false, read}},
      {"show_categories", {false, read}},
      {"show_category_names", {false, read}},
      {"show_children", {false, read}},
      {"show_cpu_info", {false, read}},
      {"show_effective_stack", {false, read}},
      {"show_hand_order", {false, read}},
      {"show_locked_combos", {false, read}},
      {"show_memory", {false, read}},
      {"show_metadata", {false, read}},
      {"show_node", {false, read}},
      {"show_probs", {false, read}},
      {"show_range", {false, read}},
      {"show_range_grid", {false, read}},
      {"show_settings", {false, read}},
      {"show_stats", {false, read}},
      {"show_strategy", {false, read}},
      {"show_strategy_pp", {false, read}},
      {"show_tree_info", {false, read}},
      {"show_tree_params", {false, read}},
      {"solver_time", {false, read}},
      {"verify_value", {false, read}},
      // Scripting.
      {"echo", {false, report}},
      {"repeat", {false, report}},
      {"sleep", {false, "waits"}},
      {"skip_if_done", {false, "skips script lines, each of which counts on its own"}},
      {"load_script", {false, "runs lines, each of which counts on its own"}},
      // The solve.
      {"stop", {false, solver}},
      {"wait_for_solver", {false, solver}},
      {"take_a_break", {false, solver}},
      // Workers and coordinators.
      {"check_game", {false, protocol}},
      {"get_worker_data", {false, protocol}},
      {"get_worker_ev", {false, protocol}},
      {"get_worker_strategy", {false, protocol}},
      {"ping", {false, protocol}},
      {"init_worker",
       {false, "makes its connection the one that holds the worker; the settings it resets are sent again by "
               "that coordinator"}},
      {"connect_to_workers", {false, "a coordinator's command, refused in server mode"}},
      {"disconnect", {false, nothing}},
      {"spawn", {false, nothing}},
  };
  return table;
}

TEST(GameSettings, EverySettingOfHelpIsARowOrShapesNoWorkerValue) {
  const std::vector<std::string> words = HelpWords();
  ASSERT_GT(words.size(), 100u);
  const std::set<std::string> help(words.begin(), words.end());
  for (const std::string& word : words) {
    const auto named = NotEdits().find(word);
    const bool setting = word.rfind("set_", 0) == 0 || word.rfind("enable_", 0) == 0 ||
                         (named != NotEdits().end() && named->second.setting);
    if (!setting) continue;
    // A row; or an edit of the set-up or the tree (board, ranges, pot, EV
    // boosts, strategies), which reaches the workers as the coordinator's
    // own line and the next build; or named as shaping no worker value.
    const bool row = RowOf(word) != nullptr;
    const bool edit = IsGameEdit(word) && !row;
    const bool shapesNoValue = named != NotEdits().end();
    EXPECT_EQ(row + edit + shapesNoValue, 1) << word << ": row " << row << ", edit " << edit
                                             << ", named as shaping no worker value " << shapesNoValue;
  }
  for (const GameSettingRow& row : gameSettingRows) EXPECT_TRUE(help.count(row.word)) << row.word;
  for (const auto& [word, entry] : NotEdits()) EXPECT_TRUE(help.count(word)) << word << " is not a command of help";
}

TEST(GameEdits, EveryCommandOfHelpIsAnEditOrChangesNoGame) {
  for (const std::string& word : HelpWords()) {
    const bool edit = IsGameEdit(word);
    const bool named = NotEdits().count(word) != 0;
    EXPECT_NE(edit, named) << word << (edit ? " is an edit and named as none" : " is neither an edit nor named");
  }
  // Every row is an edit; so is an alias of one.
  for (const GameSettingRow& row : gameSettingRows) EXPECT_TRUE(IsGameEdit(row.word)) << row.word;
  EXPECT_TRUE(IsGameEdit("zk4_set_compression"));
  EXPECT_FALSE(IsGameEdit("zk4_set_threads"));
}

// A value away from the start for each row that runs without a tree.
const std::map<std::string, std::string>& Samples() {
  static const std::map<std::string, std::string> samples = [] {
    std::string deck;
    for (int card = 0; card < 52; ++card) deck += card % 4 == 0 ? " 2" : " 1";
    return std::map<std::string, std::string>{
        {"set_deck_distribution", deck.substr(1)},
        {"set_isomorphism", "0 0"},
        {"set_must_use_hole_cards", "1"},
        {"set_low_card", "3"},
        {"set_hand_type_order", "pair highcard twopair trips straight flush fullhouse quads straightflush"},
        {"set_precision", "1"},
        {"enable_adaptive_precision", "0"},
        {"enable_river_strategy", "0"},
        {"set_compression", "low"},
        {"set_accuracy", "0.5"},
    };
  }();
  return samples;
}

// Each row: the value a command gives it shows in the fingerprint under the
// row's word, travels as the line GameSettingLines gives (which sets the
// same value again), and init_worker's reset returns it to its start value.
TEST(GameSettings, EveryRowIsFingerprintedSentAndReset) {
  ResetForwardedSettings();
  for (const GameSettingRow& row : gameSettingRows) {
    EXPECT_EQ(row.current(), row.start) << row.word;
    if (row.needsTree) continue;
    const auto sample = Samples().find(row.word);
    ASSERT_NE(sample, Samples().end()) << row.word << " has no sample value in this test";
    const std::string before = GameFingerprint();
    ASSERT_EQ(RunLine(std::string(row.word) + " " + sample->second), std::string(row.word) + " ok!\n");
    const std::string value = row.current();
    EXPECT_NE(value, row.start) << row.word;
    EXPECT_NE(FingerprintDifference(before).find(row.word), std::string::npos)
        << row.word << ": " << FingerprintDifference(before);
    EXPECT_EQ(FingerprintDifference(GameFingerprint()), "") << row.word;
    const std::string line = std::string(row.word) + " " + value;
    const std::vector<std::string> lines = GameSettingLines(false);
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    ResetForwardedSettings();
    EXPECT_EQ(row.current(), row.start) << row.word;
    EXPECT_EQ(RunLine(line), std::string(row.word) + " ok!\n");
    EXPECT_EQ(row.current(), value) << row.word;
    ResetForwardedSettings();
  }
  EXPECT_TRUE(GameSettingLines(false).empty());
}

// The edits part follows the strategy and lock edits sent, in order, and
// nothing else; the iterations part counts training passes, and a tracked
// token always carries the count of now.
TEST(GameFingerprint, EditsAndPassesMoveTheirOwnParts) {
  ASSERT_TRUE(InitEvaluatorTables());
  InitComboTables();
  ResetForwardedSettings();
  std::string range;
  for (int i = 0; i < 1326; ++i) range += " 1";
  for (const std::string& line : {std::string("set_board Qs 7h 2d"), std::string("set_pot 0 0 100"),
                                  "set_range OOP" + range, "set_range IP" + range,
                                  std::string("add_line 0 0 0 0 0 0"),
                                  std::string("add_line 50 50 50 50 50 50"), std::string("build_tree")})
    ASSERT_EQ(RunLine(line).find("ERROR"), std::string::npos) << line;
  ASSERT_NE(gameTree, nullptr);
  const std::string built = GameFingerprint();
  // Lines that are not strategy or lock edits leave every part.
  for (const char* line : {"set_pot 0 0 100", "set_threads 2", "echo lock_node", "show_strategy r:0"})
    NoteLineForWorkers(SplitCommandLine(line));
  EXPECT_EQ(FingerprintDifference(built), "");
  // Each edit moves the edits part, by its line: the same lines in another
  // order give another part.
  NoteLineForWorkers(SplitCommandLine("lock_node r:0"));
  EXPECT_EQ(FingerprintDifference(built), "edits");
  NoteLineForWorkers(SplitCommandLine("zk4_unlock_node r:0"));
  const std::string lockedThenUnlocked = GameFingerprint();
  ASSERT_EQ(RunLine("build_tree").find("ERROR"), std::string::npos);
  EXPECT_EQ(GameFingerprint(), built);
  NoteLineForWorkers(SplitCommandLine("zk4_unlock_node r:0"));
  NoteLineForWorkers(SplitCommandLine("lock_node r:0"));
  EXPECT_EQ(FingerprintDifference(lockedThenUnlocked), "edits");
  ASSERT_EQ(RunLine("build_tree").find("ERROR"), std::string::npos);
  // A training pass moves the iterations part; a token tracked before it
  // is sent with the count of now.
  {
    WorkersGame game;
    game.Track(built);
  }
  NoteTrainingPass();
  EXPECT_EQ(FingerprintDifference(built), "iterations");
  {
    WorkersGame game;
    EXPECT_EQ(game.Token(), GameFingerprint());
    game.Track("");
  }
  // A settings-only token compares no part of the tree.
  EXPECT_EQ(FingerprintDifference(GameFingerprint(true)), "");
  RunLine("free_tree");
  EXPECT_EQ(FingerprintDifference(built), "no tree");
}

std::vector<std::string> PartsOf(const std::string& token) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream split(token);
  while (std::getline(split, part, '.')) parts.push_back(part);
  return parts;
}

std::string TokenOf(const std::vector<std::string>& parts) {
  std::string token;
  for (const std::string& part : parts) token += (token.empty() ? "" : ".") + part;
  return token;
}

// Values a solve derives are parts of the game: the compression level the
// storages were made with, the iteration count and the averaging delay. The
// delay counts only once the tree has used it (past iteration 0), and a
// token carries it for a worker's first passes to take; a held line's
// token takes the solve's own parts when it is sent.
TEST(GameFingerprint, TheAppliedLevelTheIterationAndTheAveragingDelayArePartsOfTheGame) {
  ASSERT_TRUE(InitEvaluatorTables());
  InitComboTables();
  ResetForwardedSettings();
  std::string range;
  for (int i = 0; i < 1326; ++i) range += " 1";
  for (const std::string& line : {std::string("set_board Qs 7h 2d"), std::string("set_pot 0 0 100"),
                                  "set_range OOP" + range, "set_range IP" + range,
                                  std::string("add_line 0 0 0 0 0 0"), std::string("build_tree")})
    ASSERT_EQ(RunLine(line).find("ERROR"), std::string::npos) << line;
  const std::string built = GameFingerprint();
  EXPECT_EQ(AveragingDelayOf(built), 60);
  gameTree->averagingDelay = 360;
  const std::string chosen = GameFingerprint();
  EXPECT_EQ(AveragingDelayOf(chosen), 360);
  EXPECT_EQ(FingerprintDifference(built), "");
  gameTree->iteration = 5;
  EXPECT_EQ(FingerprintDifference(built), "iteration, averaging delay");
  // A held line's token is sent with the iteration and passes of then.
  const std::string held = HeldLineFingerprint();
  EXPECT_EQ(FingerprintDifference(held), "iterations, iteration");
  gameTree->iteration = 7;
  NoteTrainingPass();
  {
    WorkersGame game;
    game.Track(held);
    EXPECT_EQ(game.Token(), GameFingerprint());
    game.Track("");
  }
  // The level the storages were made with, whatever the setting says.
  const std::string before = GameFingerprint();
  ASSERT_NO_THROW(ApplyCompressionLevel(actualCompression == 2 ? 3 : 2));
  gameTree->iteration = 7;
  EXPECT_EQ(FingerprintDifference(before), "applied compression");
  // A delay part a tree cannot take: not a count, or above the limit.
  const std::vector<std::string> parts = PartsOf(built);
  const std::vector<std::string> chosenParts = PartsOf(chosen);
  ASSERT_EQ(parts.size(), chosenParts.size());
  size_t delay = 0;
  while (delay < parts.size() && parts[delay] == chosenParts[delay]) ++delay;
  ASSERT_LT(delay, parts.size());
  for (const char* part : {"0000003g", "0000003C", "3c", "*", "-", "00100001"}) {
    std::vector<std::string> other = parts;
    other[delay] = part;
    EXPECT_EQ(AveragingDelayOf(TokenOf(other)), -1) << part;
  }
  std::vector<std::string> largest = parts;
  largest[delay] = "00100000";
  EXPECT_EQ(AveragingDelayOf(TokenOf(largest)), kMaxAveragingDelay);
  RunLine("free_tree");
  EXPECT_EQ(AveragingDelayOf(GameFingerprint()), -1);
}

// Calls each(path under src/, line number, line) for every line of the files
// under src/ with the extension.
template <typename Each>
void ForEachSourceLine(const char* extension, Each each) {
  const fs::path source = fs::path(QUANDREL_TEST_DIR) / ".." / "src";
  for (const auto& entry : fs::recursive_directory_iterator(source)) {
    if (entry.path().extension() != extension) continue;
    const std::string path = fs::relative(entry.path(), source).string();
    std::ifstream file(entry.path());
    std::string line;
    for (int number = 1; std::getline(file, line); ++number) each(path, number, line);
  }
}

// Every variable of static storage duration in src/, name -> where: a
// definition at namespace scope (at the start of its line) or a static or
// thread_local variable inside a function, one to a line as the code is
// written (a line that defines several gives its first). Constants are left
// out: they are the same in every process of a build.
std::map<std::string, std::string> StaticVariables() {
  static const std::regex skipped(
      R"(^\s*(return|using|typedef|template|struct|class|enum|namespace|union|extern|friend|else|case|goto|delete|throw|static_assert)\b)");
  static const std::regex variable(
      R"(^(\s*)((?:static |thread_local |inline )*)[A-Za-z_][\w:<>,*& \[\]]*?[ *&]([a-z]\w*)(?:\[[^\]]*\])*(?: *=.*| *\{.*)?;$)");
  static const std::regex functionPointer(R"(^(\s*)((?:static )*)[A-Za-z_][\w:<>,*& ]*\(\*([a-z]\w*)\)\(.*\)(?: *=.*)?;$)");
  static const std::regex constant(R"(\b(const|constexpr)\b)");
  std::map<std::string, std::string> found;
  ForEachSourceLine(".cpp", [&](const std::string& path, int number, std::string line) {
    const size_t comment = line.find("//");
    if (comment != std::string::npos) line.erase(comment);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (line.empty() || line.back() != ';' || std::regex_search(line, skipped)) return;
    std::smatch match;
    std::string head;
    if (std::regex_match(line, match, functionPointer)) {
      head = line.substr(0, line.find("(*"));
    } else if (std::regex_match(line, match, variable)) {
      head = line.substr(0, line.find_first_of("={"));
      if (head.find('(') != std::string::npos) return;  // a call or a declaration of a function
    } else {
      return;
    }
    // Inside a function only statics and thread_locals live on.
    if (match[1].length() > 0 && match[2].length() == 0) return;
    if (std::regex_search(head, constant)) return;
    found.emplace(match[3].str(), path + ":" + std::to_string(number));
  });
  return found;
}

// What a pass or a measurement may read beyond the built tree and the
// request: every variable of StaticVariables, with why it cannot make a
// worker's numbers another game's than its coordinator's. A value a solve
// derives is a part of the fingerprint, or follows from parts of it.
const std::map<std::string, const char*>& ProcessWideValues() {
  static const char* const row = "a game setting: a row of gameSettingRows, sent by the coordinator and compared";
  static const char* const fromRows =
      "follows from rows of gameSettingRows (and the pot, and the board for the deck weights) whenever they change";
  static const char* const tree =
      "the built tree and its set-up: board, ranges, pot and lines are parts of the fingerprint, and a build "
      "sends them all";
  static const char* const applied =
      "the compression level the tree's storages were made with (chosen by free memory when automatic): the "
      "part 'applied compression'";
  static const char* const fromLevel =
      "set from the applied compression level and the root street whenever a tree is made, loaded or given "
      "another level: parts 'applied compression' and 'lines'";
  static const char* const iteration =
      "the tree's iteration count, copied for the storages wherever it moves: the part 'iteration' (the "
      "averaging delay is the tree's own, the part 'averaging delay')";
  static const char* const split =
      "the work split, planned from the tree and init_worker's weights: the part 'split', and a pass on a "
      "split planned for other weights or another index is refused as out of date";
  static const char* const engine =
      "how a pass is run (threads, vector width, prefetch, NUMA, scheduling, batch sizes): the same bits "
      "whatever its value";
  static const char* const tests = "replaced or switched by tests only; no command changes it";
  static const char* const scratch = "scratch of one pass, walk or call, written before it is read";
  static const char* const tables = "a table built once at start-up from constants: the same in every process";
  static const char* const unusedTable =
      "the table of UpdateRegretRowTable16, which no pass calls (the fused and row kernels compute each step)";
  static const char* const solve =
      "the control and reports of a solve on the instance that drives it; a worker's passes run on request";
  static const char* const output = "what is printed, where and when; no pass reads it";
  static const char* const script = "a script's own state, on the instance that runs it";
  static const char* const info = "the tree's information text and display values, which no pass reads";
  static const char* const remote =
      "connections and requests: who holds a worker and what it was sent (the fingerprint's own record)";
  static const char* const lock = "a lock";
  static const char* const wiring = "wiring set once at start-up, the same in every process";
  static const char* const machine = "the machine's memory, read for the automatic compression level (see "
                                     "actualCompression)";
  static const char* const resolve =
      "the accuracy of re-solves of forgotten streets, which run only on a whole tree (a coordinator takes "
      "its tree home first)";
  static const std::map<std::string, const char*> table = {
      // Game settings and what follows from them.
      {"deckWeights", row}, {"deckWeightsOn", row}, {"isomorphismFlags", row}, {"mustUseHoleCards", row},
      {"lowCard", row}, {"handTypeOrder", row}, {"precision", row}, {"adaptivePrecision", row},
      {"riverStrategyEnabled", row}, {"compressionSetting", row}, {"accuracyValue", row},
      {"accuracyIsFraction", row}, {"rakeFraction", row}, {"rakeCap", row},
      {"accuracyTarget", fromRows}, {"accuracyFraction", fromRows}, {"rakeEnabled", fromRows},
      {"canonicalDeckWeights", fromRows},
      // The tree.
      {"gameTree", tree}, {"setupBoard", tree}, {"setupRanges", tree}, {"potValues", tree}, {"treeBoard", tree},
      {"treeRanges", tree}, {"lineTreeRoot", tree}, {"treePresent", tree}, {"treeStreet", tree},
      // What a solve derives.
      {"actualCompression", applied}, {"iterationCap", fromLevel}, {"averagingExponent", fromLevel},
      {"averagingCap", fromLevel}, {"runAveragingIterations", fromLevel}, {"iterationCounter", iteration},
      // The work split.
      {"workerIndex", split}, {"workerWeights", split}, {"workerNames", split}, {"workerTasks", split},
      {"assignedSubgames", split}, {"assignedRiverRoots", split}, {"subgameRootOf", split},
      {"recordChanceNodes", split}, {"plannedWorkerIndex", split}, {"plannedWeights", split},
      {"plannedNames", split},
      // How the work is run.
      {"threadCount", engine}, {"simdLevel", engine}, {"prefetchMode", engine}, {"avx512Enabled", engine},
      {"numaMode", engine}, {"schedulerMode", engine}, {"riverGroupBudget", engine}, {"libraryArgument", engine},
      {"batchedEvaluationEnabled", tests}, {"fileCreateSleep", tests}, {"river16Malloc", tests},
      {"river16Mmap", tests},
      // Scratch.
      {"pendingSubgames", scratch}, {"pendingMergeCursor", scratch}, {"activeScratchPool", scratch},
      {"ownScratchPool", scratch}, {"scratchPools", scratch}, {"blobBuffers", scratch}, {"buffer", scratch},
      {"cache", scratch}, {"coded", scratch}, {"discard", scratch}, {"groups", scratch}, {"handIndex", scratch},
      {"idleBlockBuffers", scratch}, {"lists", scratch}, {"owner", scratch}, {"riverReaches", scratch},
      {"scratch", scratch}, {"streamBufferPool", scratch}, {"table", scratch},
      {"last", "the factors of the last scale a thread used, kept with that scale's bits"},
      {"lastScaleBits", "the factors of the last scale a thread used, kept with that scale's bits"},
      // Tables.
      {"comboCards", tables}, {"comboMasks", tables}, {"comboDisplayOrder", tables},
      {"comboDisplayPosition", tables}, {"displayComboMasks", tables}, {"handClassCombos", tables},
      {"classifierFirstCodes", tables}, {"classifierSecondCodes", tables}, {"classifierComboNames", tables},
      {"rankCountTable", tables}, {"topRankTable", tables}, {"topFiveRanksTable", tables},
      {"straightValueTable", tables}, {"tablesReady", tables}, {"init", tables},
      {"regretStepTable", unusedTable}, {"regretStepTableBuilt", unusedTable},
      {"regretStepTableParams", unusedTable},
      // The solve's control and reports.
      {"stopRequested", solve}, {"waitMutex", solve}, {"solverDone", solve}, {"solverWaiting", solve},
      {"historyMutex", solve}, {"iterationHistory", solve}, {"solveLimit", solve}, {"stepMode", solve},
      {"cpuSeconds", solve}, {"reportedCount", solve}, {"solverThread", solve}, {"solverRunning", solve},
      {"solveActive", solve}, {"lastSolveError", solve}, {"infoFrequency", solve},
      {"workerClocksStarted", solve}, {"workerPassStart", solve}, {"workerCpuStart", solve},
      {"workerTraversalTime", solve},
      // Output, scripts and the tree's text.
      {"verbosity", output}, {"terminateOnError", output}, {"colorEnabled", output}, {"echoCommands", output},
      {"suppressOk", output}, {"compactMessages", output}, {"outputBuffer", output}, {"outputMutex", output},
      {"hashLinesOnce", output}, {"currentCommand", output}, {"originalStdout", output},
      {"originalStdoutFailure", output}, {"redirectCommand", output}, {"uiNotifications", output},
      {"progressBarEnabled", output}, {"endString", output}, {"errorLineCount", output},
      {"statsZero", output}, {"statsInterval", output}, {"streamRawBytes", output},
      {"streamAllocatedBytes", output}, {"streamMaxValue", output}, {"streamBytesRead", output},
      {"streamEncodedBytes", output}, {"startTime", output},
      {"rangeMin", "the set-up range's bounds, which nothing reads"},
      {"rangeMax", "the set-up range's bounds, which nothing reads"},
      {"next", "numbers the temporary files of dump_tree"},
      {"variables", script}, {"variablesMutex", script}, {"skipLabel", script}, {"scriptDepth", script},
      {"treeInfoLines", info}, {"headerFlag", info}, {"effectiveStack", info},
      // Workers, coordinators and front ends.
      {"workerEntries", remote}, {"workerClients", remote}, {"isWorker", remote}, {"requestBlob", remote},
      {"replyBlob", remote}, {"activeServer", remote}, {"requestAllMutex", remote}, {"requestAllFree", remote},
      {"requestAllBusy", remote}, {"replyEventMutex", remote}, {"replyEvent", remote}, {"replyEvents", remote},
      {"holderClient", remote}, {"changedByAnotherClient", remote}, {"workersGameMutex", remote},
      {"trackedToken", remote}, {"heldLinesMutex", remote}, {"heldLines", remote}, {"holdingLines", remote},
      {"heldLinesSendMutex", remote},
      {"treeMutex", lock}, {"mergeMutex", lock}, {"scratchPoolsMutex", lock},
      {"collectNodeEvHook", wiring}, {"remoteEvReader", wiring}, {"remoteStrategyReader", wiring},
      {"sendHeldLinesHook", wiring}, {"solveStageHook", wiring}, {"takeTreeHomeHook", wiring},
      {"traverseSubgamesRemoteHook", wiring}, {"solverMessageHook", wiring}, {"isWorkerHook", wiring},
      {"treeOnWorkersHook", wiring}, {"workersConnectedHook", wiring}, {"riverBlockSwitchHook", wiring},
      {"buffersKb", machine}, {"cachedKb", machine}, {"meminfoBuffer", machine}, {"meminfoDescriptor", machine},
      {"recalcAccuracy", resolve},
  };
  return table;
}

// The list of process-wide values is kept complete as the settings table
// is: a new variable must be given its reason (or made a part of the game)
// before the suite passes again, and a name that is gone leaves the list.
TEST(GameValues, EveryProcessWideValueIsPartOfTheGameOrCannotDiffer) {
  const std::map<std::string, std::string> variables = StaticVariables();
  // The scan finds every variable that a header declares.
  static const std::regex declaration(R"(^extern (?!const )[^(]*?([a-z]\w*)(?:\[[^\]]*\])*;|^extern [^(]*\(\*([a-z]\w*)\))");
  size_t declared = 0;
  ForEachSourceLine(".h", [&](const std::string& path, int, const std::string& line) {
    std::smatch match;
    if (!std::regex_search(line, match, declaration)) return;
    const std::string name = match[1].matched ? match[1].str() : match[2].str();
    ++declared;
    EXPECT_TRUE(variables.count(name)) << name << ", declared in " << path << ", was not found";
  });
  EXPECT_GT(declared, 100u);
  for (const auto& [name, where] : variables)
    EXPECT_TRUE(ProcessWideValues().count(name)) << name << " (" << where << ") has no reason in the list";
  for (const auto& [name, reason] : ProcessWideValues())
    EXPECT_TRUE(variables.count(name)) << name << " is in the list but not in the source";
}

}  // namespace
