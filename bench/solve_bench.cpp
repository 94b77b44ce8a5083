// Solve throughput on a flop spot: CFR iterations per second with the
// batched river evaluation at simd level 8 and at level 1 (single-node
// kernel calls), and with the per-node traversal (batching off), side by
// side, plus the exploitability each reaches after the same iterations.
// Then the time of one traversal pass over a turn tree (every hand on both
// sides, board Qs 7h 2d 5c, half-pot and pot-and-a-half bets) at both levels.
//
//   solve_bench [iterations [threads [variant [ranges]]]]
//
// Defaults: 40 iterations, 4 threads, all variants, the example's ranges;
// variant 8, 1 or node runs only that one (for profiling); ranges "wide"
// gives both players every hand (kernel-bound: about 1000 hands per river).
//
// The spot is the one of examples/flop.txt (Qs 7h 2d, pot 100, pairs,
// broadways, suited aces and suited connectors; half-pot bets on flop and
// turn, three-quarter and pot-and-a-half bets on the river). Every variant
// starts from a freshly built tree.
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "game/evaluator.h"
#include "game/hand_lists.h"
#include "shell/commands.h"
#include "base/output.h"
#include "base/settings.h"
#include "solver/batched_river.h"
#include "solver/game_tree.h"
#include "solver/solve_driver.h"
#include "solver/solver_settings.h"

namespace {

void Run(const std::string& line) {
  ExecuteCommand(SplitCommandLine(line));
  std::string output = TakeOutput();
  if (output.find("ERROR") != std::string::npos) {
    std::fprintf(stderr, "%s -> %s", line.c_str(), output.c_str());
    std::exit(1);
  }
}

// The set-up lines of the example spot (everything before set_accuracy).
std::vector<std::string> SpotLines(bool wide) {
  std::vector<std::string> lines;
  for (const char* path : {"examples/flop.txt", "../examples/flop.txt", "../../examples/flop.txt"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      if (line.rfind("set_accuracy", 0) == 0) break;
      if (wide && line.rfind("set_range ", 0) == 0) {
        const std::string player = line.substr(10, line.find(' ', 10) - 10);
        line = "set_range " + player;
        for (int i = 0; i < 1326; ++i) line += " 1";
      }
      lines.push_back(line);
    }
    return lines;
  }
  std::fprintf(stderr, "examples/flop.txt not found (run from the repository or the build directory)\n");
  std::exit(1);
}

struct Figures {
  double iterationsPerSecond;
  double exploitability;
};

Figures Measure(const std::vector<std::string>& spot, int level, bool batched, int iterations, int threads) {
  for (const std::string& line : spot) Run(line);
  Run("set_threads " + std::to_string(threads));
  Run("set_simd_level " + std::to_string(level));
  batchedEvaluationEnabled = batched;
  GameTree* tree = gameTree;
  if (!AllocateTreeStorages(tree)) {
    std::fprintf(stderr, "storages do not fit\n");
    std::exit(1);
  }
  omp_set_num_threads(threads);
  RunIteration(tree);  // warm-up: caches, pools, first touch of the storages
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i < iterations; ++i) RunIteration(tree);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  PassValues p0, p1;
  const double exploitability = ComputeExploitability(tree, p0, p1, 0);
  batchedEvaluationEnabled = true;
  return {(iterations - 1) / seconds, exploitability};
}

// The turn spot: both ranges full, bets on the turn and the river.
std::vector<std::string> TurnSpotLines() {
  std::string ones;
  for (int i = 0; i < 1326; ++i) ones += " 1";
  return {"set_board Qs 7h 2d 5c", "set_pot 0 0 100", "set_range OOP" + ones, "set_range IP" + ones,
          "clear_lines", "add_line 0 0 0 0", "add_line 0 0 50 50", "add_line 0 0 0 50 50",
          "add_line 50 50 50 50", "add_line 0 50 50 50 50", "add_line 50 50 150 150",
          "build_tree"};
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 40;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  InitEvaluatorTables();
  InitComboTables();
  const std::string variant = argc > 3 ? argv[3] : "all";
  const bool wide = argc > 4 && std::string(argv[4]) == "wide";
  const std::vector<std::string> spot = SpotLines(wide);
  std::printf("flop spot Qs 7h 2d, %s ranges, %d iterations, %d threads\n", wide ? "wide" : "example", iterations,
              threads);
  if (variant != "all") {
    const Figures only = Measure(spot, variant == "1" ? 1 : 8, variant != "node", iterations, threads);
    std::printf("  variant %s: %.2f it/s  exploitability %.4f\n", variant.c_str(), only.iterationsPerSecond,
                only.exploitability);
    return 0;
  }
  // Three rounds, variants interleaved, best rate of each: the figures of a
  // shared machine vary from run to run, the best one least.
  Figures eight{0, 0}, one{0, 0}, perNode{0, 0};
  auto keepBest = [](Figures& best, const Figures& f) {
    if (f.iterationsPerSecond > best.iterationsPerSecond) best = f;
  };
  for (int round = 0; round < 3; ++round) {
    keepBest(eight, Measure(spot, 8, true, iterations, threads));
    keepBest(one, Measure(spot, 1, true, iterations, threads));
    keepBest(perNode, Measure(spot, 8, false, iterations, threads));
  }
  std::printf("  %-28s %8.2f it/s  exploitability %.4f\n", "simd level 8 (batched)", eight.iterationsPerSecond,
              eight.exploitability);
  std::printf("  %-28s %8.2f it/s  exploitability %.4f\n", "simd level 1", one.iterationsPerSecond,
              one.exploitability);
  std::printf("  %-28s %8.2f it/s  exploitability %.4f\n", "per-node traversal", perNode.iterationsPerSecond,
              perNode.exploitability);
  std::printf("  level 8 / level 1: x%.2f\n", eight.iterationsPerSecond / one.iterationsPerSecond);

  // One iteration is two passes (player 1, then player 0).
  const std::vector<std::string> turn = TurnSpotLines();
  Figures turnEight{0, 0}, turnOne{0, 0};
  for (int round = 0; round < 3; ++round) {
    keepBest(turnEight, Measure(turn, 8, true, iterations, threads));
    keepBest(turnOne, Measure(turn, 1, true, iterations, threads));
  }
  std::printf("turn spot Qs 7h 2d 5c, full ranges, %d threads\n", threads);
  std::printf("  %-28s %8.2f ms per pass\n", "simd level 8 (batched)", 500.0 / turnEight.iterationsPerSecond);
  std::printf("  %-28s %8.2f ms per pass\n", "simd level 1", 500.0 / turnOne.iterationsPerSecond);
  return 0;
}
