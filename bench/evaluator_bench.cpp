// Hand evaluator and hand-list figures: evaluations per second for 5-, 6- and
// 7-card hands (plain and full evaluation), and the time to build the runout
// tree and hand lists of a flop with and without suit isomorphism.
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "game/cards.h"
#include "game/evaluator.h"
#include "game/hand_lists.h"
#include "game/runout_tree.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Draws count hands of the given size with a partial Fisher-Yates shuffle. Each of the first cards
// slots is swapped with a random slot at or after it, so the cards in a hand are distinct. The
// deck is not reset between hands. The fixed seed gives the same hands on every run.
std::vector<EvaluatorMask> RandomHands(int cards, int count) {
  std::mt19937_64 rng(7);
  std::vector<EvaluatorMask> hands(count);
  int deck[52];
  for (int i = 0; i < 52; ++i) deck[i] = i;
  for (auto& hand : hands) {
    hand = 0;
    for (int i = 0; i < cards; ++i) {
      // i + rng() % (52 - i) lies in [i, 51].
      std::swap(deck[i], deck[i + rng() % (52 - i)]);
      hand |= EvaluatorBit(deck[i]);
    }
  }
  return hands;
}

}  // namespace

int main() {
  InitComboTables();
  if (!InitEvaluatorTables()) {
    std::printf("evaluator tables could not be built\n");
    return 1;
  }
  const int count = 1 << 20;
  for (int cards : {5, 6, 7}) {
    std::vector<EvaluatorMask> hands = RandomHands(cards, count);
    // The evaluation results are summed and their low 16 bits printed so the loops are not
    // optimized away.
    uint64_t sink = 0;
    const int rounds = 20;
    auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r)
      for (EvaluatorMask hand : hands) sink += EvaluatePlain(hand, cards);
    double plain = Seconds(start);
    start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r)
      for (EvaluatorMask hand : hands) sink += EvaluateHandMask(hand, cards);
    double full = Seconds(start);
    // Rate is rounds * count evaluations divided by the elapsed seconds, e.g. 20 * 1048576 hands.
    std::printf("%d cards: plain %.1f M hands/s, full %.1f M hands/s (checksum %llu)\n", cards,
                rounds * count / plain / 1e6, rounds * count / full / 1e6, (unsigned long long)(sink & 0xFFFF));
  }

  // Every combo gets weight 1 for both players when the hand lists are built.
  std::vector<double> ones(kComboCount, 1.0);
  for (const char* flop : {"4c9cKd", "4c9cKc", "2c3d4h"}) {
    for (bool isomorphism : {false, true}) {
      // Keeps the fastest of 5 repeats. Each repeat builds a fresh tree and times both
      // BuildRunoutTree and SetHoles.
      double best = 1e9;
      size_t rivers = 0;
      for (int repeat = 0; repeat < 5; ++repeat) {
        auto start = std::chrono::steady_clock::now();
        RunoutTree tree;
        BuildRunoutTree(tree, ParseCardText(flop), -1, -1, isomorphism);
        SetHoles(tree, ones.data(), ones.data());
        best = std::min(best, Seconds(start));
        rivers = 0;
        // River nodes are counted as the children of all records.
        for (const auto& record : tree.records) rivers += record.children.size();
      }
      std::printf("flop %s isomorphism %d: %zu river nodes, hand lists built in %.1f ms\n", flop, int(isomorphism),
                  rivers, best * 1e3);
    }
  }
  return 0;
}
