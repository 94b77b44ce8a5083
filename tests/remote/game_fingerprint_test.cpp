// The game-setting table and the edit list against the command table: every
// command of help that sets something shapes the workers' game through a row
// or an edit, or is named below with why it shapes no value a worker
// computes; every command is an edit or is named below with why it changes
// no game, strategy or lock.
#include "remote/game_fingerprint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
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

// The settings sync of a connect (init_worker, then the coordinator's rows
// away from their start values) changes nothing of a tree the worker holds:
// every row at a value away from its start, sent again after the reset,
// leaves the whole game as it was, the solve's iteration and the applied
// level included; the compression level waits for the next build. The first
// line that is no row ends the sync, and set_compression applies again.
TEST(GameSettings, ASettingsSyncChangesNoTree) {
  ASSERT_TRUE(InitEvaluatorTables());
  InitComboTables();
  ResetForwardedSettings();
  for (const GameSettingRow& row : gameSettingRows)
    if (!row.needsTree) ASSERT_EQ(RunLine(std::string(row.word) + " " + Samples().at(row.word)).find("ERROR"),
                                  std::string::npos) << row.word;
  std::string range;
  for (int i = 0; i < 1326; ++i) range += " 1";
  for (const std::string& line : {std::string("set_board Qs 7h 4d"), std::string("set_pot 0 0 100"),
                                  "set_range OOP" + range, "set_range IP" + range,
                                  std::string("add_line 0 0 0 0 0 0"), std::string("add_line 50 50 50 50 50 50"),
                                  std::string("build_tree"), std::string("set_rake 0.05 3")})
    ASSERT_EQ(RunLine(line).find("ERROR"), std::string::npos) << line;
  ASSERT_NE(gameTree, nullptr);
  gameTree->iteration = 5;
  const int32_t level = actualCompression;
  const std::string game = GameFingerprint();
  const std::vector<std::string> lines = GameSettingLines(false);
  ASSERT_EQ(lines.size(), gameSettingRows.size());
  ResetForwardedSettings();
  OpenSettingsSync();
  for (const std::string& line : lines) {
    EXPECT_EQ(RunLine(line), line.substr(0, line.find(' ')) + " ok!\n");
    EXPECT_TRUE(SettingsSyncOpen()) << line;
  }
  EXPECT_EQ(RunLine("zk4_set_compression 4"), "zk4_set_compression ok!\n");
  EXPECT_EQ(compressionSetting, 4);
  EXPECT_EQ(RunLine("set_compression low"), "set_compression ok!\n");
  EXPECT_EQ(RunLine("check_game " + GameFingerprint(true)), "check_game ok!\n");
  EXPECT_FALSE(SettingsSyncOpen());
  EXPECT_EQ(FingerprintDifference(game), "");
  EXPECT_EQ(gameTree->iteration, 5);
  EXPECT_EQ(actualCompression, level);
  // Outside the sync the level is applied to the tree, which starts again.
  ASSERT_EQ(RunLine(level == 2 ? "set_compression 3" : "set_compression 2"), "set_compression ok!\n");
  EXPECT_EQ(gameTree->iteration, 0);
  EXPECT_NE(actualCompression, level);
  RunLine("free_tree");
  ResetForwardedSettings();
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
  // The setting itself only a build applies: beside a tree it is compared
  // neither in a tree's token nor in a settings-only one (a setting that a
  // running solve refused waits for the next build), without a tree it is.
  const std::string applied = GameFingerprint();
  compressionSetting = 4;
  EXPECT_EQ(FingerprintDifference(applied), "");
  EXPECT_EQ(FingerprintDifference(GameFingerprint(true)), "");
  compressionSetting = -1;
  EXPECT_EQ(FingerprintDifference(GameFingerprint(true)), "");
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
  const std::string withoutTree = GameFingerprint(true);
  compressionSetting = 4;
  EXPECT_EQ(FingerprintDifference(withoutTree), "set_compression");
  // A worker that holds a tree compares it with no settings-only token.
  ASSERT_EQ(RunLine("build_tree").find("ERROR"), std::string::npos);
  EXPECT_EQ(FingerprintDifference(withoutTree), "");
  RunLine("free_tree");
  compressionSetting = -1;
}

fs::path SourceRoot() { return fs::path(QUANDREL_TEST_DIR) / ".." / "src"; }

std::string ReadText(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Calls each(path under src/, line number, line) for every line of the files
// under src/ with the extension.
template <typename Each>
void ForEachSourceLine(const char* extension, Each each) {
  const fs::path source = SourceRoot();
  for (const auto& entry : fs::recursive_directory_iterator(source)) {
    if (entry.path().extension() != extension) continue;
    const std::string path = fs::relative(entry.path(), source).string();
    std::ifstream file(entry.path());
    std::string line;
    for (int number = 1; std::getline(file, line); ++number) each(path, number, line);
  }
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool IsIdentifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool ContainsWord(const std::string& text, const std::string& word) {
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const bool before = at > 0 && IsIdentifierChar(text[at - 1]);
    const bool after = at + word.size() < text.size() && IsIdentifierChar(text[at + word.size()]);
    if (!before && !after) return true;
  }
  return false;
}

// Splits a qualified name at the "::" outside brackets.
std::vector<std::string> NameParts(const std::string& name) {
  std::vector<std::string> parts(1);
  int depth = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '<' || c == '(' || c == '{' || c == '[') ++depth;
    if (c == '>' || c == ')' || c == '}' || c == ']') --depth;
    if (depth == 0 && name.compare(i, 2, "::") == 0) {
      parts.emplace_back();
      ++i;
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

// The identifier a part of a qualified name names: "Foo<int>()" -> "Foo",
// "void Bar()" -> "Bar"; empty for "{lambda}".
std::string PartIdentifier(const std::string& part) {
  std::string head = part.substr(0, part.find_first_of("<("));
  const size_t space = head.rfind(' ');
  if (space != std::string::npos) head.erase(0, space + 1);
  for (char c : head)
    if (!IsIdentifierChar(c)) return "";
  return head;
}

// Whether a file's text shows the variable's definition: its own name and
// those of the namespaces, classes and functions around it, as words.
bool ShowsDefinition(const std::string& text, const std::string& name) {
  for (const std::string& part : NameParts(name))
    if (const std::string word = PartIdentifier(part); !word.empty() && !ContainsWord(text, word)) return false;
  return true;
}

// A demangled name as the list knows it, the same from gcc and clang: no ABI
// tags and no "(anonymous namespace)::" (the file tells them apart), a
// function as "Name()" without its parameters and qualifiers, a lambda (or
// an unnamed class) as "{lambda}": gcc writes "{lambda()#9}" and
// "{unnamed type#1}", clang "$_0". Clang names a lambda of a variable's
// initialiser at namespace scope by the file alone, gcc by the variable, so
// the scopes before a first lambda that no function encloses are dropped.
std::string ReadableName(const std::string& demangled) {
  std::string name = std::regex_replace(demangled, std::regex(R"(\[abi:\w+\])"), "");
  for (size_t at; (at = name.find("(anonymous namespace)::")) != std::string::npos;)
    name.erase(at, std::strlen("(anonymous namespace)::"));
  name = std::regex_replace(name, std::regex(R"(\$_\d+|\{unnamed type#\d+\})"), "{lambda}");
  std::string out;
  for (size_t i = 0; i < name.size();) {
    if (name.compare(i, 8, "{lambda(") == 0) {
      // "{lambda(<parameters>)#<n>}"
      int depth = 0;
      size_t end = i;
      while (end < name.size() && !(name[end] == '}' && depth == 1)) {
        if (name[end] == '{') ++depth;
        if (name[end] == '}') --depth;
        ++end;
      }
      out += "{lambda}";
      i = end + 1;
      continue;
    }
    const bool callOperator =
        out.size() >= 8 && out.compare(out.size() - 8, 8, "operator") == 0 && name.compare(i, 2, "()") == 0;
    const bool parameters = name[i] == '(' && !out.empty() &&
                            (IsIdentifierChar(out.back()) || out.back() == '>' ||
                             (out.size() >= 10 && out.compare(out.size() - 10, 10, "operator()") == 0));
    if (callOperator) {
      out += "()";
      i += 2;
    } else if (parameters) {
      int depth = 0;
      size_t end = i;
      do {
        if (name[end] == '(') ++depth;
        if (name[end] == ')') --depth;
        ++end;
      } while (end < name.size() && depth > 0);
      out += "()";
      i = end;
      for (bool qualifier = true; qualifier;) {
        qualifier = false;
        for (const char* q : {" const", " volatile", " &&", " &"})
          if (name.compare(i, std::strlen(q), q) == 0) {
            i += std::strlen(q);
            qualifier = true;
          }
      }
    } else {
      out += name[i++];
    }
  }
  for (size_t at; (at = out.find("{lambda}::operator()()")) != std::string::npos;)
    out.replace(at, std::strlen("{lambda}::operator()()"), "{lambda}");
  const std::vector<std::string> parts = NameParts(out);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].find("()") != std::string::npos) break;
    if (parts[i] != "{lambda}") continue;
    std::string rest;
    for (size_t j = i; j < parts.size(); ++j) rest += (j > i ? "::" : "") + parts[j];
    return rest;
  }
  return out;
}

// The demangled symbol; empty when it is no complete mangled name.
std::string DemangledOrEmpty(const std::string& symbol) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && text ? std::string(text.get()) : std::string();
}

std::string Demangled(const std::string& symbol) {
  const std::string text = DemangledOrEmpty(symbol);
  return text.empty() ? symbol : text;
}

// The symbol of the reference that a temporary of static storage duration
// is bound to: "_ZGR" <the reference's name> [<sequence number>] "_", the
// number in base 36 (digits and capitals) when the reference has several
// temporaries. The name is the longest prefix that demangles whole (a
// number after it never does: the name ends with the last character its
// own lengths and brackets give it). Empty when there is none.
std::string ReferenceOfTemporary(const std::string& symbol) {
  if (symbol.size() < 6 || symbol.back() != '_') return "";
  std::string name = symbol.substr(4, symbol.size() - 5);
  for (;;) {
    if (!DemangledOrEmpty("_Z" + name).empty()) return "_Z" + name;
    if (name.empty() || !(std::isdigit(static_cast<unsigned char>(name.back())) ||
                          std::isupper(static_cast<unsigned char>(name.back()))))
      return "";
    name.pop_back();
  }
}

// A symbol's variable, or "" for what the compiler, a sanitizer or a
// library adds.
std::string VariableOfSymbol(std::string symbol) {
  // Local labels, string literals and the locks of OpenMP's named critical
  // sections (".gomp_critical_user_..."); a name with a reserved "__" start
  // is the runtime's or instrumentation's (ASan, UBSan, TSan, gcov, the TLS
  // init guard); DW.ref is the exception personality's pointer.
  if (symbol.empty() || symbol[0] == '.' || StartsWith(symbol, "__") || StartsWith(symbol, "DW.ref.")) return "";
  // Compilers split or shrink a global into "name.0", "name.1".
  symbol = symbol.substr(0, symbol.find('.'));
  // A guard variable stands for the variable it guards, which holds no
  // bytes of its own when its type is empty. The temporary a reference is
  // bound to holds the reference's value, and is often its only writable
  // symbol (the reference itself, a constant address, is read-only or
  // folded away): it stands for the reference. One whose reference cannot
  // be read stays itself, so it is never left out. Vtables, VTTs and
  // typeinfo are no variables.
  if (StartsWith(symbol, "_ZGV")) symbol = "_Z" + symbol.substr(4);
  if (StartsWith(symbol, "_ZGR")) {
    const std::string reference = ReferenceOfTemporary(symbol);
    if (reference.empty()) return symbol;
    symbol = reference;
  }
  if (StartsWith(symbol, "_ZT")) return "";
  const std::string name = ReadableName(Demangled(symbol));
  std::string outermost = NameParts(name).front();
  if (const size_t space = outermost.rfind(' '); space != std::string::npos) outermost.erase(0, space + 1);
  for (const char* library : {"std", "__gnu_cxx", "__cxxabiv1", "asio", "TCLAP", "tbb"})
    if (NameParts(name).size() > 1 && outermost == library) return "";
  return name;
}

// Sections whose bytes a process may write: data, zero-filled data, thread
// storage and common blocks. Read-only data (.rodata, and .data.rel.ro,
// constant once relocated) is left out: the same in every process.
bool IsWritableSection(const std::string& section) {
  if (section == "*COM*") return true;
  if (StartsWith(section, ".data.rel.ro")) return false;
  for (const char* prefix : {".bss", ".tbss", ".data", ".tdata"})
    if (StartsWith(section, prefix)) return true;
  return false;
}

// The product's objects, object path -> its source under src/ (those of
// sources elsewhere, such as a sanitized build's test helpers, left out).
std::map<std::string, std::string> ProductObjects(std::string& error) {
  std::map<std::string, std::string> objects;
  std::ifstream list(QUANDREL_PRODUCT_OBJECTS);
  if (!list) {
    error = "no list of objects at " QUANDREL_PRODUCT_OBJECTS;
    return {};
  }
  std::set<std::string> sources;
  for (std::string path; std::getline(list, path);) {
    if (path.empty()) continue;
    // CMake builds <dir>/CMakeFiles/<target>.dir/<source relative to the
    // top of the tree>.o.
    const size_t dir = path.rfind(".dir/");
    if (dir == std::string::npos || path.size() < 2 || path.compare(path.size() - 2, 2, ".o") != 0) {
      error = "cannot tell the source of the object " + path;
      return {};
    }
    const std::string relative = path.substr(dir + 5, path.size() - dir - 7);
    if (!StartsWith(relative, "src/")) continue;
    const std::string source = relative.substr(4);
    if (!fs::exists(SourceRoot() / source)) {
      error = "the object " + path + " has no source " + source + " under src/";
      return {};
    }
    if (!fs::exists(path)) {
      error = "the object " + path + " is not built";
      return {};
    }
    objects[path] = source;
    sources.insert(source);
  }
  for (const auto& entry : fs::recursive_directory_iterator(SourceRoot()))
    if (entry.path().extension() == ".cpp") {
      const std::string source = fs::relative(entry.path(), SourceRoot()).string();
      if (!sources.count(source)) error += source + " has no object in the list; ";
    }
  return objects;
}

std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Every variable of static storage duration in the product code, as the
// compiler left it in the objects: key "<file under src/> <qualified name>"
// -> the symbol's section. The data symbols (objects and thread storage) of
// writable sections are the variables whatever their spelling: several in
// one definition, a type with const inside, direct initialisation, a static
// member defined out of line, a static or thread_local inside a function
// ("Function()::name"). Constants left in read-only data are left out; a
// const object built at start-up is written then, and found. A variable an
// inline function or a template defines is made in every object that uses
// it; its file is the first header under src/ that shows its name and the
// names around it, else the first of those objects' sources that does. One
// the optimiser drops (nothing reads it) is not in that build's objects.
struct StaticVariableScan {
  std::map<std::string, std::string> variables;
  std::string error;
};

StaticVariableScan ScanStaticVariables() {
  StaticVariableScan scan;
  const std::map<std::string, std::string> objects = ProductObjects(scan.error);
  if (!scan.error.empty()) return scan;
  if (objects.size() < 50) {
    scan.error = "only " + std::to_string(objects.size()) + " product objects listed";
    return scan;
  }
  std::string command = std::string(QUANDREL_NM) + " --defined-only --format=sysv";
  for (const auto& [object, source] : objects) command += " " + ShellQuoted(object);
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    scan.error = "cannot run " + command;
    return scan;
  }
  std::string output;
  char block[65536];
  for (size_t got; (got = fread(block, 1, sizeof block, pipe)) > 0;) output.append(block, got);
  const int status = pclose(pipe);
  if (status != 0) {
    scan.error =
        std::string(QUANDREL_NM) + " failed (status " + std::to_string(status) + "): " + output.substr(0, 2000);
    return scan;
  }
  // Variables of one object each, key -> section; those an inline function
  // or template makes in every object that uses it, name -> its objects'
  // sources and section.
  std::map<std::string, std::pair<std::set<std::string>, std::string>> vague;
  std::string object;
  size_t symbols = 0;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (StartsWith(line, "Symbols from ") && line.back() == ':') {
      object = line.substr(13, line.size() - 14);
      continue;
    }
    // Name|Value|Class|Type|Size|Line|Section
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string field; std::getline(split, field, '|');) {
      field.erase(0, field.find_first_not_of(' '));
      field.erase(field.find_last_not_of(' ') + 1);
      fields.push_back(field);
    }
    if (fields.size() != 7) continue;
    ++symbols;
    const auto source = objects.find(object);
    if (source == objects.end()) {
      scan.error = "nm named an object that is not listed: " + object;
      return scan;
    }
    const std::string& symbolClass = fields[2];
    const std::string& type = fields[3];
    const std::string& section = fields[6];
    if ((type != "OBJECT" && type != "TLS") || !IsWritableSection(section)) continue;
    const std::string name = VariableOfSymbol(fields[0]);
    if (name.empty()) continue;
    if (symbolClass == "u" || symbolClass == "V" || symbolClass == "v") {
      auto& [sources, where] = vague[name];
      sources.insert(source->second);
      where = section;
    } else {
      scan.variables.emplace(source->second + " " + name, section);
    }
  }
  if (symbols < 1000) {
    scan.error = std::string(QUANDREL_NM) + " listed only " + std::to_string(symbols) + " symbols";
    return scan;
  }
  std::vector<std::pair<std::string, std::string>> headers;  // path, text
  for (const auto& entry : fs::recursive_directory_iterator(SourceRoot()))
    if (entry.path().extension() == ".h")
      headers.emplace_back(fs::relative(entry.path(), SourceRoot()).string(), ReadText(entry.path()));
  std::sort(headers.begin(), headers.end());
  for (const auto& [name, entry] : vague) {
    const auto& [sources, section] = entry;
    std::vector<std::pair<std::string, std::string>> candidates = headers;
    for (const std::string& source : sources) candidates.emplace_back(source, ReadText(SourceRoot() / source));
    std::string file = *sources.begin();
    for (const auto& [path, text] : candidates)
      if (ShowsDefinition(text, name)) {
        file = path;
        break;
      }
    scan.variables.emplace(file + " " + name, section);
  }
  return scan;
}

const StaticVariableScan& StaticVariables() {
  static const StaticVariableScan scan = ScanStaticVariables();
  return scan;
}

// What a pass or a measurement may read beyond the built tree and the
// request: every variable of StaticVariables, by its key there (file under
// src/ and qualified name), with why it cannot make a worker's numbers
// another game's than its coordinator's. A value a solve derives is a part
// of the fingerprint, or follows from parts of it.
const std::map<std::string, const char*>& ProcessWideValues() {
  static const char* const row = "a game setting: a row of gameSettingRows, sent by the coordinator and compared";
  static const char* const atBuild =
      "a game setting that only a build reads: a row of gameSettingRows, compared without a tree; beside one the "
      "part 'applied compression' stands for it, and the spot sent before every build carries it";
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
  static const char* const processor =
      "what the processor can run, read once: it picks among kernels that give the same bits (as simdLevel and "
      "avx512Enabled do)";
  static const char* const tests = "replaced or switched by tests only; no command changes it";
  static const char* const scratch = "scratch of one pass, walk or call, written before it is read";
  static const char* const lastScale = "the factors of the last scale a thread used, kept with that scale's bits";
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
      {"game/spot.cpp deckWeights", row}, {"game/spot.cpp deckWeightsOn", row},
      {"game/spot.cpp isomorphismFlags", row}, {"base/settings.cpp mustUseHoleCards", row},
      {"base/settings.cpp lowCard", row}, {"game/evaluator.cpp handTypeOrder", row},
      {"base/settings.cpp precision", row}, {"base/settings.cpp adaptivePrecision", row},
      {"base/settings.cpp riverStrategyEnabled", row}, {"solver/compression_levels.cpp compressionSetting", atBuild},
      {"game/spot.cpp accuracyValue", row}, {"game/spot.cpp accuracyIsFraction", row},
      {"solver/solver_settings.cpp rakeFraction", row}, {"solver/solver_settings.cpp rakeCap", row},
      {"game/spot.cpp accuracyTarget", fromRows}, {"game/spot.cpp accuracyFraction", fromRows},
      {"solver/solver_settings.cpp rakeEnabled", fromRows}, {"game/runout_tree.cpp canonicalDeckWeights", fromRows},
      // The tree.
      {"solver/game_tree.cpp gameTree", tree}, {"game/spot.cpp setupBoard", tree},
      {"game/spot.cpp setupRanges", tree}, {"game/spot.cpp potValues", tree},
      {"game/tree_building.cpp treeBoard", tree}, {"game/tree_building.cpp treeRanges", tree},
      {"game/lines.cpp lineTreeRoot", tree}, {"game/tree_state.cpp treePresent", tree},
      {"game/tree_state.cpp treeStreet", tree},
      // What a solve derives.
      {"solver/compression_levels.cpp actualCompression", applied}, {"solver/game_tree.cpp iterationCap", fromLevel},
      {"solver/game_tree.cpp averagingExponent", fromLevel}, {"solver/game_tree.cpp averagingCap", fromLevel},
      {"storage/solver_globals.cpp runAveragingIterations", fromLevel},
      {"storage/solver_globals.cpp iterationCounter", iteration},
      // The work split.
      {"storage/solver_globals.cpp workerIndex", split}, {"solver/worker_passes.cpp workerWeights", split},
      {"solver/worker_passes.cpp workerNames", split}, {"solver/worker_passes.cpp workerTasks", split},
      {"storage/solver_globals.cpp assignedSubgames", split}, {"solver/worker_passes.cpp assignedRiverRoots", split},
      {"storage/solver_globals.cpp subgameRootOf", split}, {"solver/worker_passes.cpp recordChanceNodes", split},
      {"solver/worker_passes.cpp plannedWorkerIndex", split}, {"solver/worker_passes.cpp plannedWeights", split},
      {"solver/worker_passes.cpp plannedNames", split},
      // How the work is run.
      {"solver/solver_settings.cpp threadCount", engine}, {"base/settings.cpp simdLevel", engine},
      {"base/settings.cpp prefetchMode", engine}, {"base/settings.cpp avx512Enabled", engine},
      {"base/settings.cpp numaMode", engine}, {"base/settings.cpp schedulerMode", engine},
      {"solver/batched_river.cpp riverGroupBudget", engine}, {"solver/library_init.cpp libraryArgument", engine},
      {"base/cpu_info.cpp GetCpuInfo()::info", processor}, {"game/cards.cpp UseGatherKernels()::avx2", processor},
      {"solver/terminal_kernels.cpp WideKernels()::processorHasIt", processor},
      {"solver/batched_river.cpp batchedEvaluationEnabled", tests},
      {"codec/binary_stream.cpp fileCreateSleep", tests}, {"storage/river16_blocks.cpp river16Malloc", tests},
      {"storage/river16_blocks.cpp river16Mmap", tests},
      // Scratch.
      {"solver/chance_nodes.cpp pendingSubgames", scratch}, {"solver/chance_nodes.cpp pendingMergeCursor", scratch},
      {"storage/pooled_array.cpp activeScratchPool", scratch}, {"storage/pooled_array.cpp ownScratchPool", scratch},
      {"storage/pooled_array.cpp scratchPools", scratch}, {"storage/storage_stream.cpp streamBufferPool", scratch},
      {"codec/blob_compression.cpp blobBuffers", scratch}, {"codec/fse_multi_stream.cpp idleBlockBuffers", scratch},
      {"codec/fse_multi_stream.cpp CodedBlockScratch()::scratch", scratch},
      {"game/number_list.cpp PrintNumberList()::buffer", scratch},
      {"storage/river16_blocks.cpp ReadCodedU16Row()::buffer", scratch},
      {"storage/river16_blocks.cpp ReadCodedU16Row()::discard", scratch},
      {"storage/river16_blocks.cpp CodedEntryStore::Write()::coded", scratch},
      {"storage/river16_blocks.cpp EntryScratch()::scratch", scratch},
      {"solver/batched_river.cpp ThreadRiverBatchCache()::cache", scratch},
      {"solver/batched_river.cpp ThreadTurnBatchCache()::cache", scratch},
      {"solver/batched_river.cpp EvaluateFoldBatch()::groups", scratch},
      {"solver/batched_river.cpp EvaluateRiverBatch()::lists", scratch},
      {"solver/batched_river.cpp BatchRiverCard()::riverReaches", scratch},
      {"solver/terminal_kernels.cpp ThreadReachMaskTable()::table", scratch},
      {"solver/terminal_kernels.cpp scalar_terminal::ShowdownKernelMulti()::groups", scratch},
      {"solver/terminal_kernels.cpp scalar_terminal::ShowdownKernelMulti()::handIndex", scratch},
      {"solver/terminal_kernels_avx2.cpp avx2_terminal::ThreadLaneScratch()::scratch", scratch},
      {"solver/subgame_scheduling.cpp RegisterScratchPool()::owner",
       "holds nothing: its end, when its thread ends, releases that thread's scratch pool"},
      {"storage/regret16_kernels.cpp regret16::MakeStepParams()::last", lastScale},
      {"storage/regret16_kernels.cpp regret16::MakeStepParams()::lastScaleBits", lastScale},
      // Tables.
      {"game/cards.cpp comboCards", tables}, {"game/cards.cpp comboMasks", tables},
      {"game/cards.cpp comboDisplayOrder", tables}, {"game/cards.cpp comboDisplayPosition", tables},
      {"game/cards.cpp displayComboMasks", tables}, {"game/cards.cpp handClassCombos", tables},
      {"game/classifier.cpp classifierFirstCodes", tables}, {"game/classifier.cpp classifierSecondCodes", tables},
      {"game/classifier.cpp classifierComboNames", tables}, {"game/evaluator.cpp rankCountTable", tables},
      {"game/evaluator.cpp topRankTable", tables}, {"game/evaluator.cpp topFiveRanksTable", tables},
      {"game/evaluator.cpp straightValueTable", tables}, {"game/evaluator.cpp tablesReady", tables},
      {"game/classifier.cpp EnsureClassifierTables()::init", tables}, {"game/cards.cpp HandOrderText()::text", tables},
      {"remote/game_fingerprint.cpp gameSettingRows", tables}, {"shell/loops.cpp localOnlyCommands", tables},
      {"shell/loops.cpp quietServerCommands", tables},
      {"storage/regret16_kernels.cpp regretStepTable", unusedTable},
      {"storage/regret16_kernels.cpp regretStepTableBuilt", unusedTable},
      {"storage/regret16_kernels.cpp regretStepTableParams", unusedTable},
      // The solve's control and reports.
      {"solver/solve_driver.cpp stopRequested", solve}, {"solver/solve_driver.cpp waitMutex", solve},
      {"solver/solve_driver.cpp solverDone", solve}, {"solver/solve_driver.cpp solverWaiting", solve},
      {"solver/solve_driver.cpp historyMutex", solve}, {"solver/solve_driver.cpp iterationHistory", solve},
      {"solver/solve_driver.cpp solveLimit", solve}, {"solver/solve_driver.cpp stepMode", solve},
      {"solver/solve_driver.cpp cpuSeconds", solve}, {"solver/solve_driver.cpp reportedCount", solve},
      {"solver/solve_driver.cpp solverThread", solve}, {"solver/solve_driver.cpp solverRunning", solve},
      {"solver/solve_driver.cpp solveActive", solve}, {"solver/solve_driver.cpp lastSolveError", solve},
      {"solver/solver_settings.cpp infoFrequency", solve}, {"solver/worker_passes.cpp workerClocksStarted", solve},
      {"solver/worker_passes.cpp workerPassStart", solve}, {"solver/worker_passes.cpp workerCpuStart", solve},
      {"solver/worker_passes.cpp workerTraversalTime", solve},
      // Output, scripts and the tree's text.
      {"base/output.cpp verbosity", output}, {"base/output.cpp terminateOnError", output},
      {"base/output.cpp colorEnabled", output}, {"base/output.cpp echoCommands", output},
      {"base/output.cpp suppressOk", output}, {"base/output.cpp compactMessages", output},
      {"base/output.cpp outputBuffer", output}, {"base/output.cpp outputMutex", output},
      {"base/output.cpp hashLinesOnce", output}, {"base/output.cpp currentCommand", output},
      {"base/output.cpp originalStdout", output}, {"base/output.cpp originalStdoutFailure", output},
      {"base/output.cpp redirectCommand", output}, {"base/settings.cpp uiNotifications", output},
      {"base/settings.cpp progressBarEnabled", output}, {"base/script_state.cpp endString", output},
      {"shell/dispatcher.cpp errorLineCount", output}, {"shell/main_body.cpp startTime", output},
      {"codec/sparse_codecs.cpp statsZero", output}, {"codec/sparse_codecs.cpp statsSmall", output},
      {"codec/sparse_codecs.cpp statsMedium", output}, {"codec/sparse_codecs.cpp statsLarge", output},
      {"codec/sparse_codecs.cpp statsOther", output}, {"codec/sparse_codecs.cpp statsTotal", output},
      {"codec/sparse_codecs.cpp statsInterval", output}, {"storage/storage_stream.cpp streamRawBytes", output},
      {"storage/storage_stream.cpp streamAllocatedBytes", output},
      {"storage/storage_stream.cpp streamMaxValue", output}, {"storage/storage_stream.cpp streamBytesRead", output},
      {"storage/storage_stream.cpp streamEncodedBytes", output},
      {"game/spot.cpp rangeMin", "the set-up range's bounds, which nothing reads"},
      {"game/spot.cpp rangeMax", "the set-up range's bounds, which nothing reads"},
      {"treefile/tree_writer.cpp CreateTemporaryBeside()::next", "numbers the temporary files of dump_tree"},
      {"base/script_state.cpp variables", script}, {"base/script_state.cpp variablesMutex", script},
      {"base/script_state.cpp skipLabel", script}, {"shell/loops.cpp scriptDepth", script},
      {"game/tree_building.cpp treeInfoLines", info}, {"game/tree_building.cpp headerFlag", info},
      {"game/lines.cpp effectiveStack", info},
      // Workers, coordinators and front ends.
      {"remote/worker_lists.cpp workerEntries", remote}, {"remote/worker_lists.cpp workerClients", remote},
      {"remote/worker_lists.cpp isWorker", remote}, {"remote/command_server.cpp requestBlob", remote},
      {"remote/command_server.cpp replyBlob", remote}, {"remote/command_server.cpp activeServer", remote},
      {"remote/remote_client.cpp requestAllMutex", remote}, {"remote/remote_client.cpp requestAllFree", remote},
      {"remote/remote_client.cpp requestAllBusy", remote}, {"remote/remote_client.cpp replyEventMutex", remote},
      {"remote/remote_client.cpp replyEvent", remote}, {"remote/remote_client.cpp replyEvents", remote},
      {"remote/game_fingerprint.cpp holderClient", remote},
      {"remote/game_fingerprint.cpp changedByAnotherClient", remote},
      {"remote/game_fingerprint.cpp settingsSyncOpen", remote},
      {"remote/game_fingerprint.cpp workersGameMutex", remote}, {"remote/game_fingerprint.cpp trackedToken", remote},
      {"shell/loops.cpp heldLinesMutex", remote}, {"shell/loops.cpp heldLines", remote},
      {"shell/loops.cpp holdingLines", remote}, {"shell/loops.cpp heldLinesSendMutex", remote},
      {"solver/game_tree.cpp treeMutex", lock}, {"solver/subgame_scheduling.cpp mergeMutex", lock},
      {"storage/pooled_array.cpp scratchPoolsMutex", lock},
      {"solver/cfr_traversal.cpp collectNodeEvHook", wiring}, {"query/ev_queries.cpp remoteEvReader", wiring},
      {"query/strategy_queries.cpp remoteStrategyReader", wiring},
      {"solver/solver_hooks.cpp sendHeldLinesHook", wiring}, {"solver/solver_hooks.cpp solveStageHook", wiring},
      {"solver/solver_hooks.cpp takeTreeHomeHook", wiring},
      {"solver/solver_hooks.cpp traverseSubgamesRemoteHook", wiring},
      {"solver/solver_hooks.cpp solverMessageHook", wiring},
      {"storage/node_storage_factory.cpp isWorkerHook", wiring},
      {"storage/node_storage_factory.cpp treeOnWorkersHook", wiring},
      {"storage/node_storage_factory.cpp workersConnectedHook", wiring},
      {"solver/forgotten_streets.cpp riverBlockSwitchHook", wiring},
      {"shell/machine_info.cpp buffersKb", machine}, {"shell/machine_info.cpp cachedKb", machine},
      {"shell/machine_info.cpp meminfoBuffer", machine}, {"shell/machine_info.cpp meminfoDescriptor", machine},
      {"solver/forgotten_streets.cpp recalcAccuracy", resolve},
  };
  return table;
}

// What gcc and clang name the forms a variable of static storage duration
// takes, and the names the scan knows them by: the same from either
// compiler, and nothing for what the compiler, a sanitizer or a library adds.
TEST(GameValues, TheScanNamesAVariableAlikeFromEitherCompiler) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"workerEntries", "workerEntries"},
      {"_ZN12_GLOBAL__N_110statsSmallE", "statsSmall"},
      {"_ZL12activeServer.0", "activeServer"},  // clang shrinks or splits a global into name.0
      {"_ZL7aligned", "aligned"},
      {"_Z12outputBufferB5cxx11", "outputBuffer"},
      {"_ZL5boundB5cxx11", "bound"},
      {"_ZN6Holder5countE", "Holder::count"},
      {"_ZN6Holder4NameB5cxx11E", "Holder::Name"},
      {"_ZZ7CountervE5calls", "Counter()::calls"},
      {"_ZZN8regret1614MakeStepParamsEfE4last", "regret16::MakeStepParams()::last"},
      {"_ZZNK2ns1S3GetEiE1m", "ns::S::Get()::m"},
      {"_ZZ4TmplIiEivE4kept", "Tmpl<int>()::kept"},
      {"_ZZZ5LocalvENKUlvE_clEvE8inLambda", "Local()::{lambda}::inLambda"},
      {"_ZZZ5LocalvENK3$_1clEvE8inLambda", "Local()::{lambda}::inLambda"},
      {"_ZZNKL5tableMUlvE_clEvE4made", "{lambda}::made"},
      {"_ZZNK3$_0clEvE4made", "{lambda}::made"},
      // The guard of a static whose empty type gives it no bytes.
      {"_ZGVZN12_GLOBAL__N_122EnsureClassifierTablesEvE4init", "EnsureClassifierTables()::init"},
      // The temporary a reference is bound to, from gcc and from clang (the
      // same but for clang's ABI tag), at namespace scope, in an unnamed
      // namespace, as a static member, in a function, thread-local, and the
      // second temporary of one reference.
      {"_ZGRL5bound_", "bound"},
      {"_ZGRL5boundB5cxx11_", "bound"},
      {"_ZGRN12_GLOBAL__N_15countE_", "count"},
      {"_ZGR6global_", "global"},
      {"_ZGRN6Holder3refE_", "Holder::ref"},
      {"_ZGRZ3UsevE5local_", "Use()::local"},
      {"_ZGRZN8regret1614MakeStepParamsEfE4last_", "regret16::MakeStepParams()::last"},
      {"_ZGR4tref_", "tref"},
      {"_ZGR2x10_", "x1"},
      {"_ZGRN2ns5pairsE1_", "ns::pairs"},
      {"_ZGRN2ns5pairsEA_", "ns::pairs"},
      {"_ZGRN3std5emptyE_", ""},
      {"_ZGR_", "_ZGR_"},
      {"_ZTV6Holder", ""},
      {"_ZTI6Holder", ""},
      {"__odr_asan.verbosity", ""},
      {"__tls_guard", ""},
      {".gomp_critical_user_set_holes_failure", ""},
      {"DW.ref.__gxx_personality_v0", ""},
      {"_ZStL8__ioinit", ""},
      {"_ZN4asio6detail12service_baseINS0_14strand_serviceEE2idE", ""},
      {"_ZGVZNK5TCLAP12ArgException4whatEvE2exB5cxx11", ""},
  };
  for (const auto& [symbol, name] : cases) EXPECT_EQ(VariableOfSymbol(symbol), name) << symbol;
}

// The list of process-wide values is kept complete as the settings table
// is: a new variable must be given its reason (or made a part of the game)
// before the suite passes again, and an entry whose variable is gone leaves
// the list. A new variable is known by its file: it never takes the reason
// of a namesake elsewhere.
TEST(GameValues, EveryProcessWideValueIsPartOfTheGameOrCannotDiffer) {
  const StaticVariableScan& scan = StaticVariables();
  ASSERT_EQ(scan.error, "") << "the product's objects could not be read";
  const std::map<std::string, std::string>& variables = scan.variables;
  // The scan finds every variable that a header declares.
  std::set<std::string> names;
  for (const auto& [key, section] : variables) names.insert(key.substr(key.find(' ') + 1));
  static const std::regex declaration(
      R"(^extern (?!const )[^(]*?([A-Za-z_]\w*)(?:\[[^\]]*\])*;|^extern [^(]*\(\*([A-Za-z_]\w*)\))");
  size_t declared = 0;
  ForEachSourceLine(".h", [&](const std::string& path, int, const std::string& line) {
    std::smatch match;
    if (!std::regex_search(line, match, declaration)) return;
    const std::string name = match[1].matched ? match[1].str() : match[2].str();
    ++declared;
    EXPECT_TRUE(names.count(name)) << name << ", declared in " << path << ", was not found";
  });
  EXPECT_GT(declared, 100u);
  for (const auto& [key, section] : variables)
    EXPECT_TRUE(ProcessWideValues().count(key)) << key << " (" << section << ") has no reason in the list";
  // A listed variable the objects lack is gone, unless the optimiser
  // dropped it from this build (nothing reads it): then its file still
  // shows it.
  for (const auto& [key, reason] : ProcessWideValues()) {
    if (variables.count(key)) continue;
    const size_t space = key.find(' ');
    ASSERT_NE(space, std::string::npos) << key;
    const fs::path file = SourceRoot() / key.substr(0, space);
    EXPECT_TRUE(fs::is_regular_file(file) && ShowsDefinition(ReadText(file), key.substr(space + 1)))
        << key << " is in the list but neither in the objects nor in its file";
  }
}

}  // namespace
