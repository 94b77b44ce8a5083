// Tree files: dump_tree and load_tree round trips across processes for river,
// turn and flop spots at every compression level, trees with a forgotten
// river, damaged files, show_metadata, the solve guard, and the node
// strategy export and import of worker data.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "codec/binary_stream.h"
#include "sanitizer_reports.h"
#include "game/cards.h"
#include "game/evaluator.h"
#include "game/lines.h"
#include "game/spot.h"
#include "game/tree_building.h"
#include "game/tree_state.h"
#include "shell/commands.h"
#include "base/settings.h"
#include "solver/cfr_traversal.h"
#include "solver/compression_levels.h"
#include "solver/game_tree.h"
#include "solver/river_block_walks.h"
#include "solver/solve_driver.h"
#include "storage/solver_globals.h"
#include "solver/solver_settings.h"
#include "solver/tree_builder.h"
#include "storage/compressed_river_storage.h"
#include "storage/save_codecs.h"
#include "storage/short_river_storage.h"
#include "storage/storage_stream.h"
#include "storage/turn_storage.h"
#include "treefile/node_strategy_exchange.h"
#include "treefile/tree_loader.h"
#include "treefile/tree_writer.h"

namespace fs = std::filesystem;

namespace {

ComboIndex Combo(const std::string& text) {
  CardMask mask = ParseCardText(text);
  return MakeComboIndex(LowestCard(mask), HighestCard(mask));
}

// Every combo of a hand class such as "AA", "65s" or "KQo".
std::vector<ComboIndex> ClassCombos(const std::string& name) {
  static const std::string ranks = "23456789TJQKA";
  const int r0 = static_cast<int>(ranks.find(name[0])), r1 = static_cast<int>(ranks.find(name[1]));
  std::vector<ComboIndex> combos;
  for (int s0 = 0; s0 < 4; ++s0)
    for (int s1 = 0; s1 < 4; ++s1) {
      const Card a = MakeCard(r0, s0), b = MakeCard(r1, s1);
      if (a == b) continue;
      if (r0 == r1 && s0 >= s1) continue;
      if (name.size() == 3 && (name[2] == 's') != (s0 == s1)) continue;
      combos.push_back(MakeComboIndex(std::min(a, b), std::max(a, b)));
    }
  return combos;
}

// "set_range <player>" with weight 1 on the given combos, display order.
std::string RangeLine(const char* player, const std::vector<ComboIndex>& combos) {
  std::vector<double> weights(kComboCount, 0.0);
  for (ComboIndex c : combos) weights[c] = 1.0;
  std::string line = std::string("set_range ") + player;
  for (int p = 0; p < kComboCount; ++p) line += weights[comboDisplayOrder[p]] != 0.0 ? " 1" : " 0";
  return line;
}

std::vector<ComboIndex> Combos(std::initializer_list<const char*> names) {
  std::vector<ComboIndex> out;
  for (const char* name : names) {
    std::string text = name;
    if (text.size() == 4) {
      out.push_back(Combo(text));
    } else {
      for (ComboIndex c : ClassCombos(text)) out.push_back(c);
    }
  }
  return out;
}

struct Spot {
  const char* name;
  int street;
  std::vector<std::string> setup;    // board, pot, ranges, lines
  std::vector<std::string> queries;  // compared before and after the round trip
};

std::vector<Spot> Spots() {
  std::vector<Spot> spots;
  spots.push_back({"river",
                   3,
                   {"set_board Kh Qd 7c 4s 2h", "set_pot 0 0 100",
                    RangeLine("OOP", Combos({"KdKc", "5d3c", "AdAc"})),
                    RangeLine("IP", Combos({"QcJc", "9s9c", "7d7s"})), "add_line 0 0", "add_line 0 50 50",
                    "add_line 50 50"},
                   {"show_strategy r:0", "show_strategy r:0:c", "show_strategy r:0:b50", "calc_results",
                    "calc_ev OOP r:0"}});
  spots.push_back({"turn",
                   2,
                   {"set_board Th Jh 2c 3d", "set_pot 0 0 100",
                    RangeLine("OOP", Combos({"AhAd", "5s4s", "KcQc"})),
                    RangeLine("IP", Combos({"JdJc", "9s8s", "AsKs"})), "add_line 0 0 0 0", "add_line 0 0 50 50",
                    "add_line 50 50 50 50"},
                   {"show_strategy r:0", "show_strategy r:0:c", "show_strategy r:0:c:c:5d",
                    "show_strategy r:0:b50:c:9d", "calc_results"}});
  spots.push_back({"flop",
                   1,
                   {"set_board Qs 7h 2c", "set_pot 0 0 100", RangeLine("OOP", Combos({"AA", "65s"})),
                    RangeLine("IP", Combos({"KK", "JTs"})), "add_line 0 0 0 0 0 0", "add_line 0 0 0 0 50 50",
                    "add_line 50 50 50 50 50 50"},
                   {"show_strategy r:0", "show_strategy r:0:c:c:Kh", "show_strategy r:0:c:c:Kh:c:c:5d",
                    "show_strategy r:0:b50:c:Kh", "calc_results"}});
  return spots;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Runs the program in dir with the script on standard input; its output.
// Its sanitizer reports fail the test.
std::string RunProgram(const fs::path& dir, const std::string& script) {
  WriteText(dir / "in.txt", script);
  const SanitizerReports reports;
  const std::string command = "cd '" + dir.string() + "' && " + reports.ShellAssignments() + "timeout " + std::to_string(300 * QUANDREL_HANG_GUARD_FACTOR) + " '" + QUANDREL_BINARY +
                              "' < in.txt > out.txt 2>&1";
  EXPECT_EQ(system(command.c_str()), 0) << script.substr(0, 200);
  const std::string output = ReadText(dir / "out.txt");
  reports.ExpectNone("the binary", output);
  return output;
}

// The output between the lines "==Q==" and "==E==".
std::string Section(const std::string& output) {
  const size_t begin = output.find("==Q==\n");
  const size_t end = output.find("==E==\n");
  if (begin == std::string::npos || end == std::string::npos || end < begin) return "<no section>\n" + output;
  return output.substr(begin + 6, end - begin - 6);
}

// The numbers of a text, in order (words that are not numbers are skipped).
std::vector<double> Numbers(const std::string& text) {
  std::vector<double> values;
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    char* end = nullptr;
    const double value = std::strtod(word.c_str(), &end);
    if (end != word.c_str() && *end == '\0') values.push_back(value);
  }
  return values;
}

// Line by line, so that a difference shows only the lines concerned.
void ExpectSameLines(const std::string& a, const std::string& b) {
  std::istringstream inA(a), inB(b);
  std::string lineA, lineB;
  int number = 0;
  while (true) {
    const bool moreA = static_cast<bool>(std::getline(inA, lineA));
    const bool moreB = static_cast<bool>(std::getline(inB, lineB));
    ++number;
    if (!moreA && !moreB) return;
    if (lineA != lineB) {
      ADD_FAILURE() << "line " << number << "\nbefore: " << lineA.substr(0, 300)
                    << "\nafter:  " << lineB.substr(0, 300);
      return;
    }
  }
}

void ExpectSameBytes(const std::string& a, const std::string& b) {
  EXPECT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] != b[i]) {
      ADD_FAILURE() << "files differ from byte " << i << " of " << a.size();
      return;
    }
  }
}

struct TempDir {
  fs::path path;
  TempDir() {
    char pattern[] = "/tmp/quandrel_treefile_XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

std::string Exec(const std::string& line) {
  outputBuffer.clear();
  ExecuteCommand(SplitCommandLine(line));
  std::string out = outputBuffer;
  outputBuffer.clear();
  return out;
}

// Byte size of the line tree that starts at offset `at`.
size_t LineTreeBytes(const std::string& bytes, size_t at) {
  const size_t start = at;
  std::vector<int32_t> open{1};  // records still to read at each depth
  bool first = true;
  while (!open.empty()) {
    if (open.back() == 0) {
      open.pop_back();
      continue;
    }
    --open.back();
    if (!first) at += 8;  // the child's key
    first = false;
    int32_t children;
    std::memcpy(&children, bytes.data() + at + 40, 4);
    at += 44;
    open.push_back(children);
  }
  return at - start;
}

// In-process fixture: the global spot is reset around each test.
struct TreeFileTest : ::testing::Test {
  TempDir dir;
  void SetUp() override {
    ASSERT_TRUE(InitEvaluatorTables());
    InitComboTables();
    ResetGlobals();
  }
  void TearDown() override {
    if (IsSolverRunning()) {
      RequestStop();
      WaitForSolver();
    }
    ResetGlobals();
  }
  static void ResetGlobals() {
    FreeTree();
    ClearLineTree();
    ReadHandTypeOrder(nullptr);
    lowCard = 0;
    mustUseHoleCards = 0;
    setupRanges[0].clear();
    setupRanges[1].clear();
    setupBoard = BoardMasks{};
    treeBoard = BoardMasks{};
    treeRanges[0].clear();
    treeRanges[1].clear();
    treeInfoLines.clear();
    isomorphismFlags[0] = true;
    isomorphismFlags[1] = false;
    compressionSetting = -1;
    actualCompression = 0;
    potValues[0] = potValues[1] = 0.0;
    potValues[2] = 100.0;
    uiNotifications = false;
    workerIndex = -1;
    subgameRootOf.clear();
    assignedSubgames.clear();
    outputBuffer.clear();
  }
  void Setup(const Spot& spot, int level) {
    for (const std::string& line : spot.setup) ASSERT_EQ(Exec(line).rfind("ERROR", 0), std::string::npos) << line;
    Exec("set_compression " + std::to_string(level));
    ASSERT_EQ(Exec("build_tree"), "build_tree ok!\n");
  }
  std::string Path(const char* name) const { return (dir.path / name).string(); }
};

// Build, solve a few iterations, query and dump in one process; load in a
// second one, query again and dump again. The queries read the same, and the
// two files are byte for byte the same.
TEST(TreeFileRoundTrip, EverySpotAndCompressionLevelSurvivesAFreshProcess) {
  ASSERT_TRUE(InitEvaluatorTables());
  InitComboTables();
  for (const Spot& spot : Spots()) {
    for (int level = 0; level <= 5; ++level) {
      SCOPED_TRACE(std::string(spot.name) + " level " + std::to_string(level));
      TempDir dir;
      std::vector<std::string> first = spot.setup;
      first.push_back("set_compression " + std::to_string(level));
      first.push_back("build_tree");
      first.push_back(spot.street == 3 ? "go 70 steps block" : "go 3 steps block");
      first.push_back("add_info_line #Type#test");
      first.push_back("add_info_line #EffectiveStacks#100");
      first.push_back("echo ==Q==");
      for (const std::string& query : spot.queries) first.push_back(query);
      first.push_back("show_tree_info");
      first.push_back("get_actual_compression");
      first.push_back("show_all_lines");
      first.push_back("echo ==E==");
      first.push_back("dump_tree a.qt");
      const std::string before = RunProgram(dir.path, Join(first));
      ASSERT_NE(before.find("dump_tree ok!"), std::string::npos)
          << before.substr(before.size() > 2000 ? before.size() - 2000 : 0);

      // The second dump comes first: the queries may refresh the cached
      // results, whose last bits depend on the order of the sums.
      std::vector<std::string> second = {"load_tree a.qt", "dump_tree b.qt", "echo ==Q=="};
      for (const std::string& query : spot.queries) second.push_back(query);
      second.push_back("show_tree_info");
      second.push_back("get_actual_compression");
      second.push_back("show_all_lines");
      second.push_back("echo ==E==");
      const std::string after = RunProgram(dir.path, Join(second));
      ASSERT_NE(after.find("\nload_tree ok!\n"), std::string::npos) << after.substr(0, 500);
      EXPECT_EQ(Section(before).find("ERROR"), std::string::npos) << Section(before).substr(0, 300);
      ExpectSameLines(Section(before), Section(after));
      ExpectSameBytes(ReadText(dir.path / "a.qt"), ReadText(dir.path / "b.qt"));
    }
  }
}

// A flop tree with its river forgotten: no storage blocks, the flop and turn
// strategies come back in thousandths; a second dump is identical.
TEST(TreeFileRoundTrip, ForgottenRiverKeepsFlopAndTurnStrategiesInThousandths) {
  ASSERT_TRUE(InitEvaluatorTables());
  InitComboTables();
  const Spot spot = Spots()[2];
  for (const char* steps : {"go 3 steps block", "go 70 steps block"}) {
    SCOPED_TRACE(steps);
    TempDir dir;
    const std::vector<std::string> queries = {"show_strategy r:0", "show_strategy r:0:c",
                                              "show_strategy r:0:c:c:Kh", "show_strategy r:0:c:c:5d"};
    std::vector<std::string> first = spot.setup;
    first.push_back("set_compression 0");
    first.push_back("build_tree");
    first.push_back(steps);
    first.push_back("forget rivers");
    first.push_back("echo ==Q==");
    first.insert(first.end(), queries.begin(), queries.end());
    first.push_back("echo ==E==");
    first.push_back("dump_tree a.qt");
    const std::string before = RunProgram(dir.path, Join(first));
    ASSERT_NE(before.find("dump_tree ok!"), std::string::npos) << before.substr(0, 3000);
    ASSERT_NE(before.find("forget ok!"), std::string::npos);
    ASSERT_EQ(Section(before).find("ERROR"), std::string::npos);

    std::vector<std::string> second = {"load_tree a.qt", "echo ==Q=="};
    second.insert(second.end(), queries.begin(), queries.end());
    second.push_back("echo ==E==");
    second.push_back("dump_tree b.qt");
    const std::string after = RunProgram(dir.path, Join(second));
    ASSERT_NE(after.find("\nload_tree ok!\n"), std::string::npos) << after.substr(0, 500);
    const std::vector<double> a = Numbers(Section(before)), b = Numbers(Section(after));
    ASSERT_EQ(a.size(), b.size());
    ASSERT_GT(a.size(), 4u * 1326u - 1u);
    for (size_t i = 0; i < a.size(); ++i) {
      if (std::isnan(a[i])) {
        EXPECT_TRUE(std::isnan(b[i])) << i;
      } else {
        EXPECT_NEAR(a[i], b[i], 0.0011) << i;
      }
    }
    ExpectSameBytes(ReadText(dir.path / "a.qt"), ReadText(dir.path / "b.qt"));
  }
}

// A river subgame re-solved on demand before the dump is not in the file, so
// after loading it is re-solved again instead of showing fresh storages.
TEST(TreeFileRoundTrip, RiverResolvedBeforeTheDumpIsResolvedAfterLoading) {
  ASSERT_TRUE(InitEvaluatorTables());
  InitComboTables();
  const Spot spot = Spots()[2];
  TempDir dir;
  const std::string query = "show_strategy r:0:c:c:Kh:c:c:5d";
  std::vector<std::string> first = spot.setup;
  first.insert(first.end(), {"set_compression 0", "build_tree", "go 3 steps block", "forget rivers", "echo ==Q==",
                             query, "echo ==E==", "dump_tree a.qt"});
  const std::string before = RunProgram(dir.path, Join(first));
  ASSERT_NE(before.find("dump_tree ok!"), std::string::npos) << before.substr(0, 3000);
  const std::string after =
      RunProgram(dir.path, Join({"load_tree a.qt", "echo ==Q==", query, "echo ==E==", "dump_tree b.qt"}));
  ASSERT_NE(after.find("\nload_tree ok!\n"), std::string::npos) << after.substr(0, 500);
  const std::vector<double> a = Numbers(Section(before)), b = Numbers(Section(after));
  ASSERT_EQ(a.size(), 2u * 1326u);
  ASSERT_EQ(b.size(), a.size());
  // Fresh storages would read 0.5 for both actions at every live combo.
  size_t live = 0, unsettled = 0;
  for (size_t i = 0; i < 1326; ++i) {
    if (std::isnan(a[i]) || a[i] + a[i + 1326] == 0.0) continue;
    ++live;
    if (b[i] == 0.5 && b[i + 1326] == 0.5) ++unsettled;
  }
  ASSERT_GT(live, 0u);
  EXPECT_LT(unsettled, live);
  ExpectSameBytes(ReadText(dir.path / "a.qt"), ReadText(dir.path / "b.qt"));
}

// A file cut inside the body fails with the read error; with notifications
// on the final progress line still comes.
TEST(TreeFileRoundTrip, TruncatedFileFailsWithProgressFinished) {
  ASSERT_TRUE(InitEvaluatorTables());
  InitComboTables();
  const Spot spot = Spots()[0];
  TempDir dir;
  std::vector<std::string> first = spot.setup;
  first.push_back("set_compression 0");
  first.push_back("build_tree");
  first.push_back("go 3 steps block");
  first.push_back("dump_tree a.qt");
  RunProgram(dir.path, Join(first));
  std::string bytes = ReadText(dir.path / "a.qt");
  ASSERT_GT(bytes.size(), 21400u);
  WriteText(dir.path / "cut.qt", bytes.substr(0, 21284 + (bytes.size() - 21284) / 2));
  const std::string out = RunProgram(dir.path, "enable_ui_notifications 1\nload_tree cut.qt\nis_tree_present\n");
  EXPECT_NE(out.find("ERROR: load_tree can't read from file (unexpected end of file)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nfalse\n"), std::string::npos) << out;
  EXPECT_NE(out.find("#progress 100\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("#progress 101"), std::string::npos);
}

std::string DumpTree(TreeFileTest& test, int spot, int level, const std::vector<std::string>& infoLines) {
  test.Setup(Spots()[spot], level);
  EXPECT_EQ(Exec("go 3 steps block").find("ERROR"), std::string::npos);
  for (const std::string& line : infoLines) Exec("add_info_line " + line);
  const std::string path = test.Path("a.qt");
  EXPECT_EQ(Exec("dump_tree " + path), "dump_tree ok!\n");
  return path;
}

std::string DumpRiverTree(TreeFileTest& test, const std::vector<std::string>& infoLines) {
  return DumpTree(test, 0, 0, infoLines);
}

// A file that cannot be opened, or fails at its magic or version, leaves the
// tree in use as it was (the same results); one that fails after its version
// leaves no tree.
TEST_F(TreeFileTest, DamagedFilesGiveErrorLinesAndKeepTheTreeOnlyBeforeTheHeaderPasses) {
  const std::string path = DumpRiverTree(*this, {"#Type#test"});
  const std::string good = ReadText(path);
  struct Case {
    const char* name;
    std::string bytes;  // the file written (none when missing)
    const char* expected;
    bool keepsTree;
    bool missing = false;
  };
  std::string badMagic = good;
  badMagic[0] = 'X';
  std::string newer = good;
  newer[4] = 12;
  // Versions no build wrote: the header refuses them as it does a newer one.
  std::string zero = good;
  zero[4] = 0;
  std::string minusOne = good;
  for (int i = 4; i < 8; ++i) minusOne[i] = static_cast<char>(0xFF);
  std::string badBoard = good;
  badBoard[20] = static_cast<char>(0xFF);  // flop mask with too many cards
  std::string badLowCard = good;
  badLowCard[9] = 9;
  const char* const cutShort = "ERROR: load_tree can't read from file (unexpected end of file)\n";
  const Case cases[] = {
      {"missing", std::string(), "ERROR: load_tree can't open file (errno 2)\n", true, true},
      {"empty", std::string(), cutShort, true},
      {"cut in the version", good.substr(0, 6), cutShort, true},
      {"magic", badMagic, "ERROR: load_tree invalid file\n", true},
      {"version 12", newer, "ERROR: load_tree unsupported data format, update to latest version\n", true},
      {"version 0", zero, "ERROR: load_tree invalid file\n", true},
      {"version -1", minusOne, "ERROR: load_tree invalid file\n", true},
      {"cut after the version", good.substr(0, 9), cutShort, false},
      {"board", badBoard, "ERROR: load_tree invalid file\n", false},
      {"low card", badLowCard, "ERROR: load_tree invalid file\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Exec("load_tree " + path), "load_tree ok!\n");
    const std::string results = Exec("calc_results");
    ASSERT_NE(results.find("EV OOP: "), std::string::npos) << results;
    const std::string bad = Path(c.missing ? "missing.qt" : "bad.qt");
    if (!c.missing) WriteText(bad, c.bytes);
    EXPECT_EQ(Exec("load_tree " + bad), c.expected);
    if (c.keepsTree) {
      EXPECT_EQ(Exec("is_tree_present"), "true\n");
      EXPECT_EQ(Exec("calc_results"), results);
    } else {
      EXPECT_EQ(Exec("is_tree_present"), "false\n");
    }
  }
  EXPECT_EQ(Exec("load_tree " + path), "load_tree ok!\n");
}

// Cuts at many places and flipped bytes everywhere, for the storage classes
// of every level: every load ends with an ok line or one error line, and the
// process goes on.
TEST_F(TreeFileTest, CutAndCorruptedFilesNeverCrash) {
  struct Case {
    int spot;
    int level;
    int variants;
  };
  for (const Case& c : {Case{0, 0, 150}, Case{1, 1, 40}, Case{1, 3, 40}, Case{2, 2, 25}, Case{2, 4, 25},
                        Case{2, 5, 25}}) {
    SCOPED_TRACE(std::string(Spots()[c.spot].name) + " level " + std::to_string(c.level));
    ResetGlobals();
    const std::string path = DumpTree(*this, c.spot, c.level, {"#Type#test", "#EffectiveStacks#100"});
    const std::string good = ReadText(path);
    std::vector<std::string> variants;
    const size_t step = good.size() / size_t(c.variants) + 1;
    for (size_t cut = 0; cut < good.size(); cut += step) variants.push_back(good.substr(0, cut));
    std::mt19937 random(7);
    for (int i = 0; i < c.variants; ++i) {
      std::string bytes = good;
      // Most flips land past the ranges, in the lines, settings and body.
      const size_t from = i % 3 == 0 ? 0 : 21284;
      for (int k = 0; k < 1 + i % 4; ++k) {
        const size_t at = from + random() % (bytes.size() - from);
        bytes[at] = static_cast<char>(random());
      }
      variants.push_back(bytes);
    }
    for (size_t i = 0; i < variants.size(); ++i) {
      WriteText(Path("bad.qt"), variants[i]);
      const std::string out = Exec("load_tree " + Path("bad.qt"));
      EXPECT_TRUE(out == "load_tree ok!\n" || (out.rfind("ERROR: ", 0) == 0 && out.find('\n') == out.size() - 1))
          << i << ": " << out;
    }
    EXPECT_EQ(Exec("load_tree " + path), "load_tree ok!\n");
  }
}

// Every byte of the line tree, the settings block and the compression
// level set to a hostile value, one at a time.
TEST_F(TreeFileTest, DamagedLinesAndSettingsNeverCrash) {
  const std::string path = DumpRiverTree(*this, {});
  const std::string good = ReadText(path);
  const size_t end = 21284 + LineTreeBytes(good, 21284) + 12 + 48 + 8 + 4;
  const char values[4] = {'\x7F', '\xFF', '\x02', '\x80'};
  for (size_t at = 21284; at < end; ++at) {
    {
      std::string bytes = good;
      bytes[at] = values[at % 4];
      WriteText(Path("bad.qt"), bytes);
      const std::string out = Exec("load_tree " + Path("bad.qt"));
      ASSERT_TRUE(out == "load_tree ok!\n" || (out.rfind("ERROR: ", 0) == 0 && out.find('\n') == out.size() - 1))
          << at << ": " << out;
      if (out == "load_tree ok!\n") Exec("show_strategy r:0");
    }
  }
}

// Amounts that are no chip count, in the pot, a key or a node's amounts,
// fail the load with the file error, whatever else the file holds.
TEST_F(TreeFileTest, AmountsThatAreNoChipCountFailTheLoad) {
  const std::string path = DumpRiverTree(*this, {});
  const std::string good = ReadText(path);
  // Pot at 44; the root's record at 21284 (amount, OOP and IP amounts at +16,
  // +24, +32), its first child's key at +44 and that child's record at +52.
  const size_t pot = 44, root = 21284, key = root + 44, child = root + 52;
  struct Case {
    const char* name;
    size_t at;
    double value;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"starting pot 1e308", pot + 16, 1e308},
      {"starting pot -100", pot + 16, -100.0},
      {"starting pot NaN", pot + 16, nan},
      {"starting pot 2^31", pot + 16, 2147483648.0},
      {"starting pot 100.5", pot + 16, 100.5},
      {"first pot value -1", pot, -1.0},
      {"key 1e300", key, 1e300},
      {"key NaN", key, nan},
      {"key -2", key, -2.0},
      {"key 50.5", key, 50.5},
      {"child amount 1e300", child + 16, 1e300},
      {"child OOP amount -3", child + 24, -3.0},
      {"root IP amount infinite", root + 32, std::numeric_limits<double>::infinity()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = good;
    std::memcpy(&bytes[c.at], &c.value, sizeof c.value);
    WriteText(Path("bad.qt"), bytes);
    EXPECT_EQ(Exec("load_tree " + Path("bad.qt")), "ERROR: load_tree invalid file\n");
    EXPECT_EQ(Exec("is_tree_present"), "false\n");
  }
  EXPECT_EQ(Exec("load_tree " + path), "load_tree ok!\n");
}

// A file's range weights keep to the tree builder's limit: a weight at the
// limit loads, a larger one (that a tree could not be built from) fails the
// load with the file error, in either range.
TEST_F(TreeFileTest, RangeWeightsAboveTheLimitFailTheLoad) {
  const std::string path = DumpRiverTree(*this, {});
  const std::string good = ReadText(path);
  // The two ranges follow the pot, 1326 doubles each in combo order.
  const size_t ranges[2] = {68, 68 + 8 * size_t(kComboCount)};
  const size_t oop = ranges[0] + 8 * size_t(Combo("KdKc")), ip = ranges[1] + 8 * size_t(Combo("QcJc"));
  for (size_t at : {oop, ip}) {
    double stored = 0.0;
    std::memcpy(&stored, &good[at], sizeof stored);
    ASSERT_EQ(stored, 1.0) << at;
  }
  struct Case {
    const char* name;
    size_t at;
    double value;
    bool loads;
  };
  const Case cases[] = {
      {"OOP weight at the limit", oop, kMaxRangeWeight, true},
      {"IP weight at the limit", ip, kMaxRangeWeight, true},
      {"OOP weight just above the limit", oop, 1000000.5, false},
      {"IP weight twice the limit", ip, 2 * kMaxRangeWeight, false},
      {"OOP weight 1e300", oop, 1e300, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = good;
    std::memcpy(&bytes[c.at], &c.value, sizeof c.value);
    WriteText(Path("bad.qt"), bytes);
    if (c.loads) {
      EXPECT_EQ(Exec("load_tree " + Path("bad.qt")), "load_tree ok!\n");
      EXPECT_EQ(Exec("is_tree_present"), "true\n");
    } else {
      EXPECT_EQ(Exec("load_tree " + Path("bad.qt")), "ERROR: load_tree invalid file\n");
      EXPECT_EQ(Exec("is_tree_present"), "false\n");
    }
  }
}

// The reader takes every line tree the line commands can make, down to the
// depth limit, and refuses a node one action deeper.
TEST_F(TreeFileTest, LineTreesLoadDownToTheDepthLimit) {
  std::string raises;
  for (int i = 1; i < kMaxLineDepth; ++i) raises += " " + std::to_string(i);
  ASSERT_EQ(Exec("add_line 0 0"), "add_line ok!\n");
  ASSERT_EQ(Exec("add_line" + raises), "add_line ok!\n");
  currentCommand = "load_tree";
  auto roundTrip = [] {
    MemoryWriter writer;
    SaveLineNode(lineTreeRoot.get(), writer);
    const std::vector<uint8_t> bytes = writer.TakeBuffer();
    MemoryReader reader(bytes);
    LineNode loaded;
    LoadLineNode(&loaded, reader);
    EXPECT_EQ(reader.Remaining(), 0u);
  };
  EXPECT_NO_THROW(roundTrip());
  // One node below a leaf at the limit: the fold answering the last raise.
  LineNode* node = lineTreeRoot.get();
  for (int i = 1; i < kMaxLineDepth; ++i) node = node->children.at(double(i)).get();
  LineNode* fold = node->children.at(kFoldKey).get();
  auto extra = std::make_unique<LineNode>();
  extra->parent = fold;
  fold->children[0.0] = std::move(extra);
  try {
    roundTrip();
    ADD_FAILURE() << "a line tree past the limit loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ERROR: load_tree invalid file\n");
  }
}

TEST_F(TreeFileTest, DumpTreeArgumentsTreeAndFileErrors) {
  EXPECT_EQ(Exec("dump_tree"), "ERROR: dump_tree incorrect or missing argument\n");
  EXPECT_EQ(Exec("dump_tree " + Path("x.qt")), "ERROR: dump_tree missing/incorrect tree\n");
  Setup(Spots()[0], 0);
  // Tokens after the name are ignored.
  EXPECT_EQ(Exec("dump_tree " + Path("x.qt") + " extra words"), "dump_tree ok!\n");
  // Lines changed after build_tree no longer describe the tree.
  Exec("add_line 0 100 100");
  EXPECT_EQ(Exec("dump_tree " + Path("y.qt")), "ERROR: dump_tree tree does not match the current lines and pot\n");
  EXPECT_FALSE(fs::exists(Path("y.qt")));
  // A directory that does not exist: the create error at once, no retry;
  // the older file of that name elsewhere is untouched.
  ASSERT_EQ(Exec("build_tree"), "build_tree ok!\n");
  void (*sleep)(int64_t) = fileCreateSleep;
  static int sleeps;
  sleeps = 0;
  fileCreateSleep = [](int64_t) { ++sleeps; };
  EXPECT_EQ(Exec("dump_tree " + Path("none/x.qt")), "ERROR: dump_tree can't create file (errno 2)\n");
  fileCreateSleep = sleep;
  EXPECT_EQ(sleeps, 0);
  EXPECT_TRUE(fs::exists(Path("x.qt")));
  for (const auto& entry : fs::directory_iterator(dir.path))
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();

  // The spot export has its own tag, which load_tree refuses.
  WriteSpotExport(Path("spot.qrd"));
  const std::string spot = ReadText(Path("spot.qrd"));
  EXPECT_EQ(spot.substr(0, 4), "QRD:");
  EXPECT_EQ(spot[4], 1);
  EXPECT_EQ(Exec("load_tree " + Path("spot.qrd")), "ERROR: load_tree invalid file\n");
}

// dump_tree through symbolic links writes the file at the end of the chain
// and keeps the links; a FIFO, or a link to one, is refused with the name
// given and left as it was; a folder and a loop of links fail as opening
// them would. No temporary file is left anywhere.
TEST_F(TreeFileTest, DumpTreeWritesThroughLinksAndRefusesSpecialFiles) {
  Setup(Spots()[0], 0);
  const fs::path root = dir.path;
  ASSERT_EQ(Exec("dump_tree " + (root / "reference.qt").string()), "dump_tree ok!\n");
  const std::string tree = ReadText(root / "reference.qt");
  fs::create_directory(root / "other");
  auto fifo = [](const fs::path& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path; };
  enum Kind { kRegular, kLink, kFifo, kFolder };
  struct After {
    const char* name;
    Kind kind;
    const char* linkText = nullptr;  // what a link still says
    const char* content = nullptr;   // what a regular file holds, when not the tree
    int permissions = -1;            // a regular file's permission bits; -1: not checked
  };
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* dumpAt;
    std::string error;      // empty: the ok line
    const char* written;    // the file that holds the tree afterwards
    std::vector<After> after;
  };
  const std::string absolute = (root / "other" / "chained.qt").string();
  // A file the dump replaces keeps its permission bits, but not its
  // set-user-ID, set-group-ID and sticky bits; a new one gets those of any
  // new file.
  const mode_t mask = umask(0);
  umask(mask);
  const int fresh = static_cast<int>(0666 & ~mask);
  auto older = [&](const fs::path& path, int permissions) {
    WriteText(path, "older");
    ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(permissions)), 0) << path;
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0) << path;
    ASSERT_EQ(static_cast<int>(status.st_mode & 07777), permissions) << path << " could not be given its mode";
  };
  const Case cases[] = {
      {"link to a file in another folder",
       [&] {
         WriteText(root / "other" / "old.qt", "older");
         fs::create_symlink("other/old.qt", root / "link.qt");
       },
       "link.qt", "", "other/old.qt", {{"link.qt", kLink, "other/old.qt"}, {"other/old.qt", kRegular}}},
      {"link to a file not there yet", [&] { fs::create_symlink("../other/new.qt", root / "other" / "dangling.qt"); },
       "other/dangling.qt", "", "other/new.qt",
       {{"other/dangling.qt", kLink, "../other/new.qt"}, {"other/new.qt", kRegular, nullptr, nullptr, fresh}}},
      {"private file", [&] { older(root / "private.qt", 0600); }, "private.qt", "", "private.qt",
       {{"private.qt", kRegular, nullptr, nullptr, 0600}}},
      {"file only its owner reads", [&] { older(root / "read_only.qt", 0400); }, "read_only.qt", "",
       "read_only.qt", {{"read_only.qt", kRegular, nullptr, nullptr, 0400}}},
      {"set-user-ID, set-group-ID and sticky file", [&] { older(root / "special.qt", 07640); }, "special.qt", "",
       "special.qt", {{"special.qt", kRegular, nullptr, nullptr, 0640}}},
      {"link to a file the group reads",
       [&] {
         older(root / "other" / "group.qt", 0640);
         fs::create_symlink("other/group.qt", root / "to_group.qt");
       },
       "to_group.qt", "", "other/group.qt",
       {{"to_group.qt", kLink, "other/group.qt"}, {"other/group.qt", kRegular, nullptr, nullptr, 0640}}},
      {"chain of a relative and an absolute link",
       [&] {
         fs::create_symlink("second.qt", root / "first.qt");
         fs::create_symlink(absolute, root / "second.qt");
       },
       "first.qt", "", "other/chained.qt",
       {{"first.qt", kLink, "second.qt"}, {"second.qt", kLink, absolute.c_str()}}},
      {"FIFO", [&] { fifo(root / "pipe"); }, "pipe",
       "ERROR: dump_tree " + (root / "pipe").string() + " is not a regular file\n", nullptr, {{"pipe", kFifo}}},
      {"link to a FIFO",
       [&] {
         fifo(root / "other" / "pipe");
         fs::create_symlink("other/pipe", root / "to_pipe");
       },
       "to_pipe", "ERROR: dump_tree " + (root / "to_pipe").string() + " is not a regular file\n", nullptr,
       {{"to_pipe", kLink, "other/pipe"}, {"other/pipe", kFifo}}},
      {"folder", [&] { fs::create_directory(root / "folder"); }, "folder",
       "ERROR: dump_tree " + (root / "folder").string() + " is not a regular file\n", nullptr, {{"folder", kFolder}}},
      {"link to a folder",
       [&] {
         fs::create_directory(root / "other" / "folder");
         fs::create_symlink("other/folder", root / "to_folder");
       },
       "to_folder", "ERROR: dump_tree " + (root / "to_folder").string() + " is not a regular file\n", nullptr,
       {{"to_folder", kLink, "other/folder"}, {"other/folder", kFolder}}},
      {"loop of links",
       [&] {
         fs::create_symlink("loop_b", root / "loop_a");
         fs::create_symlink("loop_a", root / "loop_b");
       },
       "loop_a", "ERROR: dump_tree can't create file (errno 40)\n", nullptr,
       {{"loop_a", kLink, "loop_b"}, {"loop_b", kLink, "loop_a"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const std::string answer = Exec("dump_tree " + (root / c.dumpAt).string());
    EXPECT_EQ(answer, c.error.empty() ? "dump_tree ok!\n" : c.error);
    if (c.written) {
      EXPECT_EQ(fs::symlink_status(root / c.written).type(), fs::file_type::regular);
      EXPECT_TRUE(ReadText(root / c.written) == tree) << c.written << " does not hold the tree";
    }
    for (const After& after : c.after) {
      SCOPED_TRACE(after.name);
      const fs::path path = root / after.name;
      const fs::file_type type = fs::symlink_status(path).type();
      switch (after.kind) {
        case kRegular: {
          EXPECT_EQ(type, fs::file_type::regular);
          if (after.permissions < 0) break;
          struct stat status;
          ASSERT_EQ(stat(path.c_str(), &status), 0) << path;
          EXPECT_EQ(static_cast<int>(status.st_mode & 07777), after.permissions);
          break;
        }
        case kLink:
          ASSERT_EQ(type, fs::file_type::symlink);
          EXPECT_EQ(fs::read_symlink(path).string(), after.linkText);
          break;
        case kFifo: EXPECT_EQ(type, fs::file_type::fifo); break;
        case kFolder:
          EXPECT_EQ(type, fs::file_type::directory);
          EXPECT_TRUE(fs::is_empty(path));
          break;
      }
    }
    for (const auto& entry : fs::recursive_directory_iterator(root))
      EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
  // The tree in use is the one built: a load of the file written through the
  // first link gives it back.
  EXPECT_EQ(Exec("load_tree " + (root / "link.qt").string()), "load_tree ok!\n");
}

// The process umask for a scope, given back at its end whatever happens.
struct UmaskScope {
  mode_t saved;
  explicit UmaskScope(mode_t mask) : saved(umask(mask)) {}
  ~UmaskScope() { umask(saved); }
};

// The permission bits, set-user-ID, set-group-ID and sticky bits included.
int ModeBits(const struct stat& status) { return static_cast<int>(status.st_mode & 07777); }

// A save that replaces a file is private from the temporary file's first
// byte to its last: while it is written the temporary file has no bit beyond
// owner read and write nor beyond the replaced file's, whatever the umask,
// and the replaced file's permission bits only once it is in place (the
// set-user-ID, set-group-ID and sticky bits are dropped). A new file has
// 0666 less the umask throughout. The temporary file's mode is read by name,
// as another process that opens it would meet it, and through the writer's
// descriptor, before the first byte and after a megabyte that went out of
// the writer's buffer. The umask acts on the create alone, so the rows whose
// umask takes the owner's write bit tell bits given at the create from wider
// ones narrowed after it (a window in which another user could open the
// file and keep reading it).
TEST_F(TreeFileTest, ATemporaryFileIsNeverMoreOpenThanTheFileItReplaces) {
  struct Case {
    const char* name;
    mode_t mask;       // the umask during the save
    int older;         // the replaced file's mode; -1: none there
    bool throughLink;  // saved through a link to the file
    int during;        // the temporary file's mode while it is written
    int after;         // the file's mode once saved
  };
  const Case cases[] = {
      {"private file", 022, 0600, false, 0600, 0600},
      {"private file, umask without owner write", 0200, 0600, false, 0400, 0600},
      {"file the group reads", 022, 0640, false, 0600, 0640},
      {"link to a file everyone reads", 0, 0644, true, 0600, 0644},
      {"file only its owner reads", 022, 0400, false, 0400, 0400},
      {"file nobody may read", 022, 0, false, 0, 0},
      {"file only others read", 0, 0604, false, 0600, 0604},
      {"file the group reads, umask 077", 077, 0640, false, 0600, 0640},
      {"file the group reads, umask without owner write", 0200, 0660, false, 0400, 0660},
      {"set-user-ID, set-group-ID and sticky file", 022, 07750, false, 0600, 0750},
      {"new file, umask 0", 0, -1, false, 0666, 0666},
      {"new file, umask 022", 022, -1, false, 0644, 0644},
      {"new file through a dangling link, umask 027", 027, -1, true, 0640, 0640},
  };
  const fs::path root = dir.path;
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = root / ("saved" + std::to_string(row) + ".qt");
    const fs::path link = root / ("link" + std::to_string(row) + ".qt");
    ++row;
    if (c.older >= 0) {
      WriteText(target, "older");
      ASSERT_EQ(chmod(target.c_str(), static_cast<mode_t>(c.older)), 0);
      struct stat status;
      ASSERT_EQ(stat(target.c_str(), &status), 0);
      ASSERT_EQ(ModeBits(status), c.older) << "the replaced file could not be given its mode";
    }
    if (c.throughLink) fs::create_symlink(target.filename(), link);
    const std::string bytes(1 << 20, 'q');
    int writes = 0;
    auto expectPrivate = [&](BinaryWriter& writer, const char* when) {
      SCOPED_TRACE(when);
      std::vector<fs::path> temporaries;
      for (const auto& entry : fs::directory_iterator(root))
        if (entry.path().extension() == ".tmp") temporaries.push_back(entry.path());
      ASSERT_EQ(temporaries.size(), 1u);
      EXPECT_EQ(temporaries[0].filename().string().rfind(target.filename().string() + ".", 0), 0u)
          << temporaries[0];
      struct stat byName, byDescriptor;
      ASSERT_EQ(lstat(temporaries[0].c_str(), &byName), 0);
      EXPECT_TRUE(S_ISREG(byName.st_mode));
      EXPECT_EQ(ModeBits(byName), c.during);
      auto* file = dynamic_cast<FileWriter*>(&writer);
      ASSERT_NE(file, nullptr);
      ASSERT_EQ(fstat(fileno(file->file), &byDescriptor), 0);
      EXPECT_EQ(byDescriptor.st_ino, byName.st_ino);
      EXPECT_EQ(ModeBits(byDescriptor), c.during);
      // The older file stays as it was until the rename.
      struct stat older;
      if (c.older < 0) {
        EXPECT_NE(lstat(target.c_str(), &older), 0);
      } else {
        ASSERT_EQ(lstat(target.c_str(), &older), 0);
        EXPECT_EQ(ModeBits(older), c.older);
        EXPECT_EQ(older.st_size, 5);
      }
    };
    {
      UmaskScope scope(c.mask);
      try {
        WriteThroughTemporary((c.throughLink ? link : target).string(), [&](BinaryWriter& writer) {
          expectPrivate(writer, "before the first byte");
          writer.Write(bytes.data(), bytes.size());
          expectPrivate(writer, "after the bytes");
          ++writes;
        });
      } catch (const std::runtime_error& error) {
        ADD_FAILURE() << error.what();
      }
    }
    EXPECT_EQ(writes, 1);
    struct stat status;
    ASSERT_EQ(lstat(target.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(ModeBits(status), c.after);
    if (c.throughLink) {
      EXPECT_EQ(fs::symlink_status(link).type(), fs::file_type::symlink);
      EXPECT_EQ(fs::read_symlink(link), target.filename());
    }
    // Readable by this process whatever its user, to check the contents.
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    EXPECT_TRUE(ReadText(target) == bytes) << "the file does not hold what was written";
    for (const auto& entry : fs::directory_iterator(root))
      EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
}

TEST_F(TreeFileTest, ShowMetadataPrintsTheSpotAndTheLines) {
  const std::string path = DumpRiverTree(*this, {"#Type#test", "#EffectiveStacks#100", "100%s%n"});
  std::string expected =
      "r\nROOT\n7c Qd Kh 4s 2h \n0 0 100 \n1 children\nflags: INCOMPLETE_TREE ISOMORPHISM_ON \n\n100\n";
  auto rangeText = [](int player) {
    std::string text;
    char buffer[64];
    for (int p = 0; p < kComboCount; ++p) {
      std::snprintf(buffer, sizeof buffer, "%g", treeRanges[player][comboDisplayOrder[p]]);
      text += (p ? " " : "") + std::string(buffer);
    }
    return text;
  };
  expected += rangeText(1) + " \n" + rangeText(0) + " \n#Type#test\n#EffectiveStacks#100\n100%s%n\nshow_metadata ok!\n";
  EXPECT_EQ(Exec("show_metadata " + path), expected);
  EXPECT_EQ(Exec("is_tree_present"), "false\n");

  // Old, foreign and bare files.
  std::string bytes = ReadText(path);
  struct Case {
    std::string bytes;
    const char* expected;
  };
  std::string old = bytes, foreign = bytes;
  old[4] = 10;
  foreign[1] = 'Q';
  const Case cases[] = {
      {old, "ERROR: show_metadata no metadata included, data format too old\n"},
      {foreign, "ERROR: show_metadata invalid file (not Quandrel?)\n"},
  };
  for (const Case& c : cases) {
    WriteText(Path("m.qt"), c.bytes);
    EXPECT_EQ(Exec("show_metadata " + Path("m.qt")), c.expected);
  }
  ResetGlobals();
  const std::string bare = DumpRiverTree(*this, {});
  EXPECT_EQ(Exec("show_metadata " + bare), "ERROR: show_metadata no metadata found\n");
  EXPECT_EQ(Exec("is_tree_present"), "false\n");
}

TEST_F(TreeFileTest, FileCommandsAreRefusedWhileSolving) {
  Setup(Spots()[2], 0);
  const std::string path = Path("a.qt");
  ASSERT_EQ(Exec("dump_tree " + path), "dump_tree ok!\n");
  Exec("set_accuracy 0");
  ASSERT_TRUE(StartSolver(0, false, false));
  EXPECT_EQ(Exec("load_tree " + path), "ERROR: load_tree Can't do that when solver is running\n");
  EXPECT_EQ(Exec("dump_tree " + path), "ERROR: dump_tree Can't do that when solver is running\n");
  EXPECT_EQ(Exec("show_metadata " + path), "ERROR: show_metadata Can't do that when solver is running\n");
  RequestStop();
  WaitForSolver();
  EXPECT_EQ(Exec("is_tree_present"), "true\n");
}

// A settings change between saving and loading (suit isomorphism) does not
// change the tree the file describes.
TEST_F(TreeFileTest, LoadBuildsWithTheSavedIsomorphism) {
  Setup(Spots()[2], 0);
  const std::string path = Path("a.qt");
  ASSERT_EQ(Exec("dump_tree " + path), "dump_tree ok!\n");
  Exec("set_isomorphism 0 0");
  ASSERT_EQ(Exec("load_tree " + path), "load_tree ok!\n");
  EXPECT_TRUE(gameTree->flags & ISOMORPHISM_ON);
  EXPECT_FALSE(isomorphismFlags[0]);
}

// Older formats of the same river tree: version 10 has no rake, version 7 no
// header bytes for the deck, version 6 no tree-info lines. Each loads with
// the same strategies.
TEST_F(TreeFileTest, OlderFormatVersionsLoad) {
  const std::string path = DumpRiverTree(*this, {"#Type#test"});
  Exec("set_rake 0.05 3");
  ASSERT_EQ(Exec("dump_tree " + path), "dump_tree ok!\n");
  const std::string v11 = ReadText(path);
  ASSERT_EQ(Exec("load_tree " + path), "load_tree ok!\n");
  EXPECT_TRUE(rakeEnabled.load());
  const std::string strategy = Exec("show_strategy r:0") + Exec("show_strategy r:0:b50");
  ASSERT_EQ(strategy.find("ERROR"), std::string::npos);

  const size_t settings = 21284 + LineTreeBytes(v11, 21284);
  std::string v10 = v11;
  v10[4] = 10;
  v10.erase(settings + 12 + 48, 8);
  std::string v7 = v10;
  v7[4] = 7;
  v7.erase(9, 11);
  const size_t infoBytes = 4 + 4 + std::string("#Type#test").size();
  std::string v6 = v7;
  v6[4] = 6;
  v6.erase(v6.size() - infoBytes);
  struct Case {
    const char* name;
    const std::string& bytes;
    size_t infoLines;
  };
  for (const Case& c : {Case{"v10", v10, 1}, Case{"v7", v7, 1}, Case{"v6", v6, 0}}) {
    SCOPED_TRACE(c.name);
    WriteText(Path("old.qt"), c.bytes);
    ASSERT_EQ(Exec("load_tree " + Path("old.qt")), "load_tree ok!\n");
    EXPECT_FALSE(rakeEnabled.load());
    EXPECT_EQ(gameTree->formatVersion, c.bytes[4]);
    EXPECT_EQ(treeInfoLines.size(), c.infoLines);
    EXPECT_EQ(Exec("show_strategy r:0") + Exec("show_strategy r:0:b50"), strategy);
  }
}

// Export of the turn nodes' rows for a worker, import back: the assigned
// turn runouts come back, the others stay as they are; a subtree without
// turn decision nodes writes nothing.
TEST_F(TreeFileTest, NodeStrategyExportAndImport) {
  Setup(Spots()[2], 0);
  ASSERT_TRUE(AllocateTreeStorages(gameTree));
  workerIndex = 0;
  assignedSubgames.assign(1, {{0, 0}, {0, 2}});
  auto fill = [](float base) {
    for (TreeNode& node : gameTree->nodes) {
      if (node.street != 2 || node.type != 0) continue;
      for (StorageInterface* storage : {node.primaryStorage, node.secondStorage}) {
        auto* turn = dynamic_cast<TurnStorage*>(storage);
        if (!turn) continue;
        for (size_t t = 0; t < turn->units.size(); ++t)
          for (size_t a = 0; a < turn->units[t].rows.size(); ++a) {
            FloatRow& row = turn->units[t].rows[a];
            for (int32_t h = 0; h < row.count; ++h) row.data[h] = base + float(t * 10 + a) + 0.001f * float(h);
          }
      }
    }
  };
  fill(1.0f);
  MemoryWriter writer;
  ExportNodeStrategies(gameTree, 0, writer);
  std::vector<uint8_t> bytes = writer.TakeBuffer();
  int64_t expected = 0;
  for (TreeNode& node : gameTree->nodes) {
    if (node.street != 2 || node.type != 0) continue;
    for (StorageInterface* storage : {node.primaryStorage, node.secondStorage}) {
      auto* turn = dynamic_cast<TurnStorage*>(storage);
      if (!turn) continue;
      for (int t : {0, 2}) expected += int64_t(turn->units[t].rows.size()) * turn->units[t].handCount * 4;
    }
  }
  EXPECT_EQ(int64_t(bytes.size()), expected);
  ASSERT_GT(expected, 0);

  fill(-100.0f);
  MemoryReader reader(bytes);
  ImportNodeStrategies(gameTree, 0, reader, 0);
  EXPECT_EQ(reader.Remaining(), 0u);
  for (TreeNode& node : gameTree->nodes) {
    if (node.street != 2 || node.type != 0) continue;
    for (StorageInterface* storage : {node.primaryStorage, node.secondStorage}) {
      auto* turn = dynamic_cast<TurnStorage*>(storage);
      ASSERT_NE(turn, nullptr);
      for (size_t t = 0; t < 3; ++t) {
        const float base = t == 1 ? -100.0f : 1.0f;
        for (size_t a = 0; a < turn->units[t].rows.size(); ++a) {
          const FloatRow& row = turn->units[t].rows[a];
          for (int32_t h = 0; h < row.count; ++h)
            ASSERT_EQ(row.data[h], base + float(t * 10 + a) + 0.001f * float(h)) << t << " " << a << " " << h;
        }
      }
    }
  }

  // A river decision node's subtree holds no turn decision node.
  int32_t riverNode = -1;
  for (size_t i = 0; i < gameTree->nodes.size(); ++i)
    if (gameTree->nodes[i].street == 3 && gameTree->nodes[i].type == 0) riverNode = int32_t(i);
  ASSERT_GE(riverNode, 0);
  MemoryWriter none;
  ExportNodeStrategies(gameTree, riverNode, none);
  EXPECT_TRUE(none.buffer.empty());
}

// The class name of the first river decision node's primary or second
// storage ("" when there is none).
std::string RiverKind(bool second) {
  for (const TreeNode& node : gameTree->nodes) {
    if (node.type != 0 || node.street != 3) continue;
    StorageInterface* storage = second ? node.secondStorage : node.primaryStorage;
    return storage ? storage->KindName() : "";
  }
  return "";
}

// Multiplies every 32-bit strategy sum of the tree by factor, through the
// river block walks (the sums live in chained streams).
void ScaleWideSums(int32_t factor) {
  GameTree* tree = gameTree;
  const int32_t turns = static_cast<int32_t>(tree->runoutTree->records.size());
  for (TreeNode& root : tree->nodes) {
    if (root.type != 0 || root.street != 3) continue;
    if (root.parentIndex >= 0 && tree->nodes[root.parentIndex].street >= 3) continue;
    for (int32_t t = 0; t < turns; ++t) {
      TraversalContext ctx;
      ctx.tree = tree;
      ctx.node = &root;
      ctx.turn = t;
      int64_t sizes[2] = {0, 0};
      SumRiverStorageSizes(ctx, kAverageStorage, sizes);
      StorageStreamInterface* streams[2] = {nullptr, nullptr};
      SwitchRiverStorages(true, ctx, streams, kAverageStorage, sizes, true);
      for (StorageStreamInterface* stream : streams)
        if (stream) stream->EndRead();
      for (TreeNode& node : tree->nodes) {
        auto* sums = dynamic_cast<CompressedRiverStorage*>(node.secondStorage);
        if (!sums || !sums->IsOpen(t)) continue;
        const RiverLayout* layout = sums->layout;
        for (int32_t e = 0; e < layout->blocks[t].entryCount; ++e)
          for (int32_t a = 0; a < layout->actionCount; ++a) {
            int32_t* row = sums->Row32(t, e, a);
            for (int32_t h = 0; h < sums->GetHandCount(t, e); ++h) row[h] *= factor;
          }
      }
      StorageStreamInterface* written[2] = {nullptr, nullptr};
      SwitchRiverStorages(false, ctx, written, kAverageStorage, nullptr, true);
      for (StorageStreamInterface* stream : written)
        if (stream) stream->EndWrite();
    }
  }
}

// The largest row shift of the tree's compressed sum storages.
int LargestRowShift() {
  int largest = 0;
  for (const TreeNode& node : gameTree->nodes)
    if (auto* sums = dynamic_cast<CompressedRiverStorage*>(node.secondStorage))
      for (uint8_t shift : sums->rowShifts) largest = std::max<int>(largest, shift);
  return largest;
}

// The present tree as a file of an older version: the header of a current
// file (`current`) cut down to the version's fields, and a body written
// from the tree's own storages (the forms of the version they were made
// for); subgame-root records carry no reach arrays and no tree-info lines
// follow.
std::string OlderFile(const std::string& current, int32_t version) {
  const size_t settings = 21284 + LineTreeBytes(current, 21284);
  std::string bytes = current.substr(0, settings + 12 + 48 + 8 + 4);
  bytes.erase(settings + 12 + 48, 8);  // rake: version 11 on
  if (version < 8) bytes.erase(9, 11);  // deck bytes and hand-type order
  bytes[4] = static_cast<char>(version);
  MemoryWriter body;
  WriteValue(body, gameTree->iteration);
  int32_t records = 0;
  for (TreeNode& node : gameTree->nodes) {
    for (int32_t k = 0; node.subgameRoots && k < node.subgameRootCount; ++k, ++records) {
      WriteValue(body, uint8_t{0});
      WriteValue(body, uint8_t{0});
      WriteValue(body, int32_t{0});
      WriteValue(body, int32_t{0});
      WriteValue(body, uint8_t{0});
      WriteValue(body, node.subgameRoots[k].solvedCards);
    }
    for (StorageInterface* storage : {node.primaryStorage, node.secondStorage}) {
      if (!storage) continue;
      MemoryWriter part;
      storage->Save(part);
      // Entry scales of the 16-bit regrets come with version 9.
      if (auto* regrets = dynamic_cast<ShortRiverStorage*>(storage); regrets && version < 9)
        part.buffer.resize(part.buffer.size() - 4 * regrets->entryScales.size());
      body.Write(part.buffer.data(), part.buffer.size());
    }
  }
  for (int32_t i = 0; i < 4 * records; ++i) WriteValue(body, int32_t{0});
  if (version >= 6) {
    WriteValue(body, uint8_t{1});
  } else {
    SlowSaveCompressor empty(body);
    empty.Finish();
  }
  if (version >= 7) WriteValue(body, int32_t{0});
  return bytes + std::string(body.buffer.begin(), body.buffer.end());
}

// Trees of classes that only older files hold (32-bit sums, adaptive
// 16/24-bit sums, 16-bit regrets at a turn root), loaded from a file of
// their version, dump in the current form: the file loads back into the
// current classes with the same strategies.
TEST_F(TreeFileTest, OlderStorageClassesSaveInTheCurrentForm) {
  struct Case {
    int spot;
    int level;
    int32_t version;
    bool second;  // which storage has the older class
    const char* oldKind;
    const char* newKind;
  };
  const Case cases[] = {
      {2, 2, 9, true, "CompressedRiverStorage", "CompressedRiverStorage"},
      {2, 4, 9, true, "CompressedRiverStorage", "CompressedRiverStorage"},
      {2, 5, 9, true, "AdaptiveRiverStorage", "RiverStorage16"},
      {1, 0, 4, false, "ShortRiverStorage", "RiverStorage"},
  };
  const std::vector<Spot> spots = Spots();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(spots[c.spot].name) + " level " + std::to_string(c.level));
    ResetGlobals();
    Setup(spots[c.spot], c.level);
    gameTree->formatVersion = c.version;
    ApplyCompressionLevel(c.level);
    ASSERT_EQ(RiverKind(c.second), c.oldKind);
    // The first solve step sets the delay; sums start once it is 0.
    ASSERT_EQ(Exec("go 2 steps block").find("ERROR"), std::string::npos);
    gameTree->averagingDelay = 0;
    ASSERT_EQ(Exec("go 80 steps block").find("ERROR"), std::string::npos);
    // Queries past the delay read the sums, before it the regrets; a loaded
    // tree starts with the default delay, so each load sets it again.
    const int32_t queryDelay = c.second ? 0 : 1000;
    gameTree->averagingDelay = queryDelay;
    // Sums past the 16-bit row limit: every row needs a shift, and with a
    // power-of-two factor the shifted rows still hold them exactly.
    if (c.level != 5 && c.second) ScaleWideSums(1024);
    ASSERT_EQ(Exec("dump_tree " + Path("current.qt")), "dump_tree ok!\n");
    WriteText(Path("old.qt"), OlderFile(ReadText(Path("current.qt")), c.version));

    ASSERT_EQ(Exec("load_tree " + Path("old.qt")), "load_tree ok!\n");
    gameTree->averagingDelay = queryDelay;
    ASSERT_EQ(gameTree->formatVersion, c.version);
    ASSERT_EQ(RiverKind(c.second), c.oldKind);
    std::string before;
    for (const std::string& query : spots[c.spot].queries)
      if (query.rfind("show_strategy", 0) == 0) before += Exec(query);
    ASSERT_EQ(before.find("ERROR"), std::string::npos) << before.substr(0, 300);
    ASSERT_EQ(Exec("dump_tree " + Path("resaved.qt")), "dump_tree ok!\n");
    // The tree in memory keeps its own classes.
    EXPECT_EQ(RiverKind(c.second), c.oldKind);

    ASSERT_EQ(Exec("load_tree " + Path("resaved.qt")), "load_tree ok!\n");
    gameTree->averagingDelay = queryDelay;
    EXPECT_EQ(gameTree->formatVersion, 11);
    EXPECT_EQ(RiverKind(c.second), c.newKind);
    if (c.level != 5 && c.second) EXPECT_GE(LargestRowShift(), 5);
    std::string after;
    for (const std::string& query : spots[c.spot].queries)
      if (query.rfind("show_strategy", 0) == 0) after += Exec(query);
    const std::vector<double> a = Numbers(before), b = Numbers(after);
    ASSERT_EQ(a.size(), b.size());
    ASSERT_GT(a.size(), 100u);
    // Exact for sums; the float regrets of the converted 16-bit regrets are
    // the same ratios up to float rounding.
    for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], c.second ? 0.0 : 1e-5) << i;
  }
}

// Stream data flipped inside a compressed river block: the file's sizes are
// all sound, so only decoding finds it, and load_tree fails there with no
// tree left.
TEST_F(TreeFileTest, CorruptRiverStreamDataFailsTheLoad) {
  const std::string path = DumpTree(*this, 2, 4, {});
  const std::string good = ReadText(path);
  std::string data;
  for (const TreeNode& node : gameTree->nodes) {
    auto* storage = dynamic_cast<CompressedRiverStorage*>(node.primaryStorage);
    if (!storage || node.street != 3) continue;
    for (const auto& stream : storage->streams) {
      auto* compressed = dynamic_cast<CompressedStorageStream*>(stream.get());
      if (compressed && compressed->totalSize >= 16 && data.empty())
        data.assign(reinterpret_cast<const char*>(compressed->data), static_cast<size_t>(compressed->totalSize));
    }
  }
  ASSERT_FALSE(data.empty());
  const size_t at = good.find(data);
  ASSERT_NE(at, std::string::npos);
  std::string bad = good;
  for (size_t i = 0; i < data.size(); i += 5) bad[at + i] = static_cast<char>(bad[at + i] ^ 0xFF);
  WriteText(Path("bad.qt"), bad);
  EXPECT_EQ(Exec("load_tree " + Path("bad.qt")), "ERROR: incompatible data\n");
  EXPECT_EQ(Exec("is_tree_present"), "false\n");
  EXPECT_EQ(Exec("load_tree " + path), "load_tree ok!\n");
}

}  // namespace
