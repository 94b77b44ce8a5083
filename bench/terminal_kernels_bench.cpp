// Showdown-kernel throughput, scalar reference against the AVX2 form, on a
// river-sized hand list (1081 hands, realistic run lengths, 70% of the hands
// with reach). Prints hand pairs per second (n x n per call).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <vector>

#include "game/hand_lists.h"
#include "solver/terminal_kernels.h"

namespace {

// Times a fixed 4000 calls and counts n × n hand pairs per call; for n = 1081 that is 1168561
// pairs per call. Unlike the storage bench, there is no minimum run time and no warm-up call.
template <typename Kernel>
double PairsPerSecond(Kernel kernel, int n) {
  const int calls = 4000;
  auto start = std::chrono::steady_clock::now();
  for (int k = 0; k < calls; ++k) kernel();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(n) * n * calls / seconds;
}

}  // namespace

int main() {
  std::mt19937 rng(1);
  RiverRecord record;
  std::set<int> used;
  // Cards 0 to 4 are left out, so the 47 remaining cards give 47 × 46 / 2 = 1081 two-card hands.
  for (int a = 5; a < 52; ++a)
    for (int b = a + 1; b < 52; ++b) {
      record.hands.push_back((CardMask(1) << a) | (CardMask(1) << b));
      // Packs the two card indices into 16 bits, with the lower card in the low byte: cards 5 and
      // 6 give 5 | 6 << 8 = 1541.
      record.packedHands.push_back(static_cast<int16_t>(a | b << 8));
    }
  const int n = static_cast<int>(record.hands.size());
  for (int i = 0; i < n; ++i) record.handValues.push_back(static_cast<int32_t>(rng() % 120));
  // Values in 0..119 are sorted so that equal values sit next to each other before CountRuns16
  // reads them; 1081 hands over 120 values average about nine per value.
  std::sort(record.handValues.begin(), record.handValues.end());
  CountRuns16(record);
  std::vector<float> reach(n), out(n);
  // About 70% of hands get a reach in [0, 0.999]; the rest get zero.
  for (float& r : reach) r = (rng() % 10 < 7) ? static_cast<float>(rng() % 1000) / 1000.0f : 0.0f;
  ReachMaskTable table;
  ComputeReachMasks(table, reach.data(), record);
  const uint16_t* packed = reinterpret_cast<const uint16_t*>(record.packedHands.data());
  double scalar = PairsPerSecond(
      [&] { scalar_terminal::ShowdownKernel(out.data(), reach.data(), n, record.tieRuns.data(), packed, 10.0f, table.masks); },
      n);
  double avx2 = PairsPerSecond(
      [&] { avx2_terminal::ShowdownKernel(out.data(), reach.data(), n, record.tieRuns.data(), packed, 10.0f, table.masks); },
      n);
  std::printf("showdown kernel, %d hands, %zu runs\n", n, record.tieRuns.size());
  std::printf("  scalar: %.3g hand pairs/s\n", scalar);
  std::printf("  avx2:   %.3g hand pairs/s\n", avx2);
  // Eight nodes in one walk against eight single calls.
  std::vector<std::vector<float>> outs(8, std::vector<float>(n));
  std::vector<float*> outPtr;
  std::vector<const float*> reachPtr(8, reach.data());
  for (auto& o : outs) outPtr.push_back(o.data());
  float stakes[8] = {10, 20, 30, 40, 50, 60, 70, 80};
  // Each call handles 8 nodes, so the pair rate is multiplied by 8 to count node hand pairs,
  // comparable with eight single calls.
  double multi = PairsPerSecond(
      [&] {
        avx2_terminal::ShowdownKernelMulti(8, outPtr.data(), reachPtr.data(), n, record.tieRuns.data(), packed,
                                           stakes, table.masks);
      },
      n) * 8;
  std::printf("  avx2 8-node: %.3g node hand pairs/s\n", multi);
  return 0;
}
