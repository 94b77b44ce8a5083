// Running out of memory, end to end: the real binary runs with an address
// space limited in its own child process (never the test's or the
// machine's), on a flop spot whose storages need about twice the limit.
// Every command then answers a result or one error line, a failed step gives
// its memory back, and the process goes on to exit normally.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "limited_run.h"

// A sanitizer's shadow memory alone exceeds any address-space limit a test
// could set, so a sanitized binary cannot run under one (QUANDREL_SANITIZED).

namespace {

// A limit well above what the process needs besides the storages (some
// hundreds of MB with a thread team and its heaps), well below the storages
// of the spot at compression 0 (about 4.5 GB).
constexpr long kLimitMb = 2048;

// Full ranges on Qs 7h 2d; nine turn and river subgames (check, or a bet and
// a call, on the flop and on the turn), each with a check and eight river bet
// sizes.
std::string SpotScript() {
  std::string ones;
  for (int i = 0; i < 1326; ++i) ones += " 1";
  std::string script = "set_board Qs 7h 2d\nset_pot 0 0 200\nset_range OOP" + ones + "\nset_range IP" + ones + "\n";
  for (int flop : {0, 100, 200}) {
    for (int turn : {0, 200, 400}) {
      const int in = flop + turn;
      const std::string start = "add_line " + std::to_string(flop) + " " + std::to_string(flop) + " " +
                                std::to_string(in) + " " + std::to_string(in) + " ";
      script += start + std::to_string(in) + " " + std::to_string(in) + "\n";
      for (int k = 1; k <= 8; ++k) {
        const std::string bet = std::to_string(in + 50 * k);
        script += start + bet + " " + bet + "\n";
      }
    }
  }
  return script + "set_compression 0\n";
}

// Runs the binary on the script with its address space limited to limitMb.
LimitedRun RunLimited(const std::string& script, long limitMb) {
  ScratchDir dir;
  return RunLimited(dir.path, script, RLIMIT_AS, static_cast<rlim_t>(limitMb) << 20);
}

// A strategy row: 1326 values, each one of the allowed texts.
bool IsRow(const std::string& line, const std::vector<std::string>& allowed) {
  std::istringstream in(line);
  std::string value;
  int count = 0;
  while (in >> value) {
    ++count;
    bool known = false;
    for (const std::string& text : allowed) known = known || value == text;
    if (!known) return false;
  }
  return count == 1326;
}

using LineCheck = std::function<bool(const std::string&)>;

LineCheck Is(const std::string& text) {
  return [text](const std::string& line) { return line == text; };
}

LineCheck StartsWith(const std::string& text) {
  return [text](const std::string& line) { return line.rfind(text, 0) == 0; };
}

LineCheck Row(const std::vector<std::string>& allowed) {
  return [allowed](const std::string& line) { return IsRow(line, allowed); };
}

void ExpectLines(const LimitedRun& run, const std::vector<std::pair<std::string, LineCheck>>& expected) {
  std::string shown;
  for (const std::string& line : run.lines) shown += line.substr(0, 80) + "\n";
  ASSERT_EQ(run.lines.size(), expected.size()) << shown;
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_TRUE(expected[i].second(run.lines[i])) << "line " << i << ", want " << expected[i].first << ", got "
                                                  << run.lines[i].substr(0, 200);
}

TEST(OutOfMemory, EveryCommandAnswersAndTheProcessGoesOn) {
#ifdef QUANDREL_SANITIZED
  GTEST_SKIP() << "a sanitized binary cannot run under an address-space limit";
#endif
  const std::string script = SpotScript() +
                             "build_tree\n"
                             "go\n"
                             "go 1 steps block\n"
                             "show_strategy r:0\n"
                             "show_strategy r:0:c:c:Kh:c:c:3c\n"
                             "calc_results\n"
                             "show_stats\n"
                             "show_probs r:0\n"
                             "lock_node r:0:c\n"
                             "free_tree\n"
                             "clear_lines\n"
                             "add_line 0 0 0 0 0 0\n"
                             "build_tree\n"
                             "go 1 steps block\n"
                             "calc_results\n"
                             "echo alive\n";
  const LimitedRun run = RunLimited(script, kLimitMb);
  std::vector<std::pair<std::string, LineCheck>> expected;
  auto add = [&](const std::string& name, LineCheck check) { expected.emplace_back(name, std::move(check)); };
  add("set_board", Is("set_board ok!"));
  add("set_pot", Is("set_pot ok!"));
  add("set_range", Is("set_range ok!"));
  add("set_range", Is("set_range ok!"));
  for (int i = 0; i < 81; ++i) add("add_line", Is("add_line ok!"));
  add("set_compression", Is("set_compression ok!"));
  add("build_tree", Is("build_tree ok!"));
  // The whole tree does not fit; the failed allocation is given back.
  add("go", Is("ERROR: go out of memory"));
  add("go block", Is("ERROR: go out of memory"));
  // One node's query takes that node's memory only: an unsolved node plays
  // 1/3 on each of its three actions (0 where a hand touches the board).
  for (int a = 0; a < 3; ++a) add("root row", Row({"0", "0.333333343267"}));
  add("END", Is("END"));
  // A river node's storages are some hundred MB: there only because the
  // failed allocations gave their memory back. Nine actions.
  for (int a = 0; a < 9; ++a) add("river row", Row({"0", "0.111111111939"}));
  add("END", Is("END"));
  add("calc_results", Is("ERROR: calc_results out of memory"));
  // Figures of part of the tree would look complete: an error, no table.
  add("show_stats", Is("ERROR: show_stats out of memory"));
  add("show_probs", Is("OOP 1 IP 1 b200 0.333333343267 b100 0.333333343267 c 0.333333343267"));
  add("lock_node", Is("lock_node ok!"));
  // The process and its memory serve a tree that fits.
  add("free_tree", Is("free_tree ok!"));
  add("clear_lines", Is("clear_lines ok!"));
  add("add_line", Is("add_line ok!"));
  add("build_tree", Is("build_tree ok!"));
  add("go", Is("SOLVER: started"));
  add("go", Is("SOLVER: stopped (required number of steps done)"));
  add("go", Is("go ok!"));
  for (const char* name : {"EV OOP: ", "EV IP: ", "OOP's MES: ", "IP's MES: ", "Exploitable for: "})
    add(name, StartsWith(name));
  add("END", Is("END"));
  add("echo", Is("alive"));
  ExpectLines(run, expected);
  EXPECT_EQ(run.exitCode, 0);
}

}  // namespace
