// The game-setting table and the edit list against the command table: every
// command of help that sets something shapes the workers' game through a row
// or an edit, or is named below with why it shapes no value a worker
// computes; every command is an edit or is named below with why it changes
// no game, strategy or lock.
#include "remote/game_fingerprint.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "game/cards.h"
#include "game/evaluator.h"
#include "shell/commands.h"
#include "solver/game_tree.h"

namespace {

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

}  // namespace
