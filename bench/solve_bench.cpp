// Solve throughput on a flop spot: CFR iterations per second with the
// batched river evaluation at simd level 8 and at level 1 (single-node
// kernel calls), and with the per-node traversal (batching off), side by
// side, plus the exploitability each reaches after the same iterations.
//
//   solve_bench [iterations [threads [variant]]]
//
// Defaults: 40 iterations, 4 threads, all variants; variant 8, 1 or node
// runs only that one (for profiling).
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
#include "shell/output.h"
#include "shell/settings.h"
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
std::vector<std::string> SpotLines() {
  std::vector<std::string> lines;
  for (const char* path : {"examples/flop.txt", "../examples/flop.txt", "../../examples/flop.txt"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      if (line.rfind("set_accuracy", 0) == 0) break;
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

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 40;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  InitEvaluatorTables();
  InitComboTables();
  const std::vector<std::string> spot = SpotLines();
  std::printf("flop spot Qs 7h 2d, %d iterations, %d threads\n", iterations, threads);
  const std::string variant = argc > 3 ? argv[3] : "all";
  if (variant != "all") {
    const Figures only = Measure(spot, variant == "1" ? 1 : 8, variant != "node", iterations, threads);
    std::printf("  variant %s: %.2f it/s  exploitability %.4f\n", variant.c_str(), only.iterationsPerSecond,
                only.exploitability);
    return 0;
  }
  const Figures eight = Measure(spot, 8, true, iterations, threads);
  const Figures one = Measure(spot, 1, true, iterations, threads);
  const Figures perNode = Measure(spot, 8, false, iterations, threads);
  std::printf("  %-28s %8.2f it/s  exploitability %.4f\n", "simd level 8 (batched)", eight.iterationsPerSecond,
              eight.exploitability);
  std::printf("  %-28s %8.2f it/s  exploitability %.4f\n", "simd level 1", one.iterationsPerSecond,
              one.exploitability);
  std::printf("  %-28s %8.2f it/s  exploitability %.4f\n", "per-node traversal", perNode.iterationsPerSecond,
              perNode.exploitability);
  std::printf("  level 8 / level 1: x%.2f\n", eight.iterationsPerSecond / one.iterationsPerSecond);
  return 0;
}
