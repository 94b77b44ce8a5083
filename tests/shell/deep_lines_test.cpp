// Lines at the depth limit, end to end on small stacks: the real binary runs
// in its own child process with the stack limit lowered to 2 MB (8 MB for a
// sanitized build), which also sizes the stacks of the solver thread and of
// the OpenMP team (OMP_STACKSIZE and GOMP_STACKSIZE are removed from the
// child's environment, so libgomp takes the default as well). Every walk
// that recurses along a line then runs at the deepest line the tree holds:
// building, solving on four threads, the evaluation passes, the queries at
// the deepest decision, locks, saving, loading, re-solving forgotten rivers,
// cut_line and freeing; on river, turn and flop trees, with the deep line on
// each street. The smallest stack a thread gets by default is 2 MB (the
// glibc default when the stack limit is unlimited), so passing at 2 MB
// shows that every thread has room. A thread needs about 0.9 MB at the
// limit: the program's static thread-local storage, about a third of a
// megabyte, and the walks, about half a megabyte.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "game/lines.h"
#include "limited_run.h"

namespace {

#ifdef QUANDREL_SANITIZED
constexpr long kStackKb = 8192;
#else
constexpr long kStackKb = 2048;
#endif

LimitedRun RunWithSmallStack(const std::string& script) {
  ScratchDir dir;
  return RunLimited(dir.path, script, RLIMIT_STACK, static_cast<rlim_t>(kStackKb) << 10);
}

// "set_range <player>" with weight 1 on the combos of the given pairs (rank
// letters), every suit combination: suit-symmetric, so flop isomorphism
// stays on.
std::string PairsRange(const char* player, const std::string& ranks) {
  static const std::string order = "23456789TJQKA";
  std::vector<int> weights(1326, 0);
  for (char r : ranks) {
    const int rank = static_cast<int>(order.find(r));
    for (int s0 = 0; s0 < 4; ++s0)
      for (int s1 = s0 + 1; s1 < 4; ++s1) {
        // Card k = 4 x rank + suit; a combo hi > lo sits at hi (hi - 1) / 2 + lo.
        const int lo = 4 * rank + s0, hi = 4 * rank + s1;
        weights[hi * (hi - 1) / 2 + lo] = 1;
      }
  }
  std::string line = std::string("set_range ") + player;
  for (int w : weights) line += w ? " 1" : " 0";
  return line + "\n";
}

// " a b c ...": the amounts from first to last, each one a raise.
std::string Raises(int first, int last) {
  std::string text;
  for (int i = first; i <= last; ++i) text += " " + std::to_string(i);
  return text;
}

// ":b<first>:...:b<last>".
std::string RaisePath(int first, int last) {
  std::string text;
  for (int i = first; i <= last; ++i) text += ":b" + std::to_string(i);
  return text;
}

struct DeepSpot {
  const char* name;
  std::string setup;                   // board, pot, ranges, lines
  std::vector<std::string> deepPaths;  // the deepest decision of each deep line
  bool forgetRivers;
};

// Every line ends with a raise, so its answers lie at the limit.
std::vector<DeepSpot> Spots() {
  const int n = kMaxLineDepth - 1;  // amounts of a line whose answers reach the limit
  std::vector<DeepSpot> spots;
  spots.push_back({"river",
                   "set_board Kh Qd 7c 4s 2h\n" + PairsRange("OOP", "AKQ5") + PairsRange("IP", "JT98") +
                       "add_line 0 0\nadd_line" + Raises(1, n) + "\n",
                   {"r:0" + RaisePath(1, n)},
                   false});
  spots.push_back({"turn",
                   "set_board Kh Qd 7c 4s\n" + PairsRange("OOP", "AKQ5") + PairsRange("IP", "JT98") +
                       "add_line 0 0 0 0\nadd_line" + Raises(1, n) + "\nadd_line 0 0" + Raises(1, n - 2) + "\n",
                   {"r:0" + RaisePath(1, n), "r:0:c:c:2h" + RaisePath(1, n - 2)},
                   false});
  spots.push_back({"flop",
                   "set_board Qs 7h 2c\n" + PairsRange("OOP", "AK5") + PairsRange("IP", "JT9") +
                       "add_line 0 0 0 0 0 0\nadd_line" + Raises(1, n) + "\nadd_line 0 0" + Raises(1, n - 2) +
                       "\nadd_line 0 0 0 0" + Raises(1, n - 4) + "\n",
                   {"r:0" + RaisePath(1, n), "r:0:c:c:Kh" + RaisePath(1, n - 2),
                    "r:0:c:c:Kh:c:c:5d" + RaisePath(1, n - 4)},
                   true});
  return spots;
}

TEST(DeepLines, EveryWalkRunsAtTheDepthLimitOnSmallStacks) {
  for (const DeepSpot& spot : Spots()) {
    SCOPED_TRACE(spot.name);
    std::string script = "set_pot 0 0 100\nset_threads 4\n" + spot.setup +
                         "build_tree\n"
                         "go 3 steps block\n"
                         "calc_results\n"
                         "show_stats\n"
                         "node_count\n"
                         "show_all_lines\n"
                         "estimate_schematic_tree\n";
    for (const std::string& path : spot.deepPaths) {
      for (const char* query : {"show_node", "show_children", "show_strategy", "show_strategy_pp", "show_probs",
                                "calc_line_freq", "calc_global_freq", "lock_node"})
        script += std::string(query) + " " + path + "\n";
      for (const char* query : {"calc_ev", "calc_ev_pp", "calc_eq_node", "show_range"})
        script += std::string(query) + " OOP " + path + "\n";
      script += "unlock_node " + path + "\n";
    }
    script +=
        "dump_tree deep.qt\n"
        "free_tree\n"
        "load_tree deep.qt\n"
        "go 2 steps block\n"
        "calc_results\n";
    if (spot.forgetRivers) {
      const std::string& river = spot.deepPaths.back();
      script += "forget rivers\n"
                "solve_partial " + river + "\n"
                "explo_partial " + river + "\n"
                "calc_ev IP " + river + "\n"
                "dump_tree forgotten.qt\n"
                "load_tree forgotten.qt\n"
                "rebuild_forgotten_streets\n"
                "calc_results\n";
    }
    script += "cut_line " + spot.deepPaths.front() + ":c\n"
              "go 1 steps block\n"
              "free_tree\n"
              "add_line" + Raises(1, 20000) + "\n"
              "echo alive\n";
    const LimitedRun run = RunWithSmallStack(script);
    EXPECT_EQ(run.exitCode, 0);
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back(), "alive");
    std::vector<std::string> errors;
    int builds = 0, solves = 0, dumps = 0, loads = 0;
    for (const std::string& line : run.lines) {
      if (line.rfind("ERROR", 0) == 0) errors.push_back(line);
      builds += line == "build_tree ok!";
      solves += line == "go ok!";
      dumps += line == "dump_tree ok!";
      loads += line == "load_tree ok!";
    }
    EXPECT_EQ(errors, std::vector<std::string>{"ERROR: add_line line too long"});
    EXPECT_EQ(builds, 1);
    EXPECT_EQ(solves, 3);
    EXPECT_EQ(dumps, spot.forgetRivers ? 2 : 1);
    EXPECT_EQ(loads, spot.forgetRivers ? 2 : 1);
  }
}

}  // namespace
