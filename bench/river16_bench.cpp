// Update throughput of the 16-bit river regrets against the float ones:
// the row kernels (scalar and AVX2), and whole entries through the float
// RiverStorage and the ShortRiverStorage (general and fused paths).
// Prints million hand-updates per second (one hand of one action row).
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "base/cpu_info.h"
#include "base/settings.h"
#include "storage/regret16_kernels.h"
#include "storage/river_storage.h"
#include "storage/short_river_storage.h"
#include "storage/turn_storage.h"

namespace {

constexpr int32_t kHands = 1081;

// Makes one untimed warm-up call, then runs batches of 64 calls until at least 0.3 s have passed.
// The clock is read only between batches, so at least 64 calls are timed and the run can overshoot
// by one batch. The rate is calls * handUpdatesPerCall / seconds / 1e6; it is printed and
// returned.
double Measure(const char* label, int64_t handUpdatesPerCall, const std::function<void()>& call) {
  call();  // warm up
  int64_t calls = 0;
  auto start = std::chrono::steady_clock::now();
  double seconds = 0.0;
  do {
    for (int i = 0; i < 64; ++i) call();
    calls += 64;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } while (seconds < 0.3);
  double rate = static_cast<double>(calls * handUpdatesPerCall) / seconds / 1e6;
  std::printf("%-44s %9.1f M hand-updates/s\n", label, rate);
  return rate;
}

// A row of kHands values drawn from a normal distribution with mean 0 and the given standard
// deviation.
PooledArray RandomRow(std::mt19937& rng, float spread) {
  std::normal_distribution<float> value(0.0f, spread);
  PooledArray a;
  ResizePresent(a, kHands, false);
  for (int32_t h = 0; h < kHands; ++h) a[h] = value(rng);
  return a;
}

}  // namespace

int main() {
  std::mt19937 rng(1);
  adaptivePrecision = false;  // keep the rows' scale fixed while measuring
  PooledArray node = RandomRow(rng, 5.0f);
  PooledArray actions[3] = {RandomRow(rng, 5.0f), RandomRow(rng, 5.0f), RandomRow(rng, 5.0f)};
  std::vector<float> floatRow(kHands, 0.0f);
  // Every kernel below updates row16 in place, so each measurement starts from the values the
  // previous ones left.
  std::vector<uint16_t> row16(kHands, 1000);

  std::printf("Row kernels, %d hands, one action row per call\n", kHands);
  // Float baseline: UpdatedRegret of each hand's regret, given the first action's value minus the
  // node value.
  double floatRate = Measure("float rule (sqrt form, scalar)", kHands, [&] {
    for (int32_t h = 0; h < kHands; ++h) floatRow[h] = UpdatedRegret(floatRow[h], actions[0][h] - node[h]);
  });
  double scalarRate = Measure("UpdateRegretRow16 scalar", kHands, [&] {
    scalar_kernels::UpdateRegretRow16(row16.data(), node.data, actions[0].data, kHands, nullptr, nullptr, 4.0f);
  });
  double vectorRate = Measure("UpdateRegretRow16 AVX2", kHands, [&] {
    avx2_kernels::UpdateRegretRow16(row16.data(), node.data, actions[0].data, kHands, nullptr, nullptr, 4.0f);
  });
  std::vector<uint8_t> mask(kHands, 0);
  // Sets every 7th hand (0, 7, ..., 1077), which is 154 of the 1081 hands.
  for (int32_t h = 0; h < kHands; h += 7) mask[h] = 1;
  Measure("UpdateRegretRow16 AVX2, lock mask", kHands, [&] {
    avx2_kernels::UpdateRegretRow16(row16.data(), node.data, actions[0].data, kHands, nullptr, mask.data(), 4.0f);
  });

  // Copies of row16 as the kernels above left it. rowPointers gives the fused kernels these
  // copies, so row16 itself no longer changes.
  std::vector<uint16_t> rows[3] = {row16, row16, row16};
  uint16_t* rowPointers[3] = {rows[0].data(), rows[1].data(), rows[2].data()};
  const float* values[3] = {actions[0].data, actions[1].data, actions[2].data};
  std::vector<float> nodeOut(kHands);
  // The default weights of each set sum to 1.
  const float def2[] = {0.9f, 0.1f}, def3[] = {0.9f, 0.05f, 0.05f};
  // Each fused call updates one row per action, so 2 * kHands hand-updates are counted for each
  // call.
  Measure("UpdateRegretsFused2 scalar (2 rows)", 2 * kHands, [&] {
    scalar_kernels::UpdateRegretsFused2(rowPointers, nodeOut.data(), values, kHands, nullptr, def2, 4.0f);
  });
  Measure("UpdateRegretsFused2 AVX2 (2 rows)", 2 * kHands, [&] {
    avx2_kernels::UpdateRegretsFused2(rowPointers, nodeOut.data(), values, kHands, nullptr, def2, 4.0f);
  });
  Measure("UpdateRegretsFused3 scalar (3 rows)", 3 * kHands, [&] {
    scalar_kernels::UpdateRegretsFused3(rowPointers, nodeOut.data(), values, kHands, nullptr, def3, 4.0f);
  });
  Measure("UpdateRegretsFused3 AVX2 (3 rows)", 3 * kHands, [&] {
    avx2_kernels::UpdateRegretsFused3(rowPointers, nodeOut.data(), values, kHands, nullptr, def3, 4.0f);
  });
  // AVX-512 forms run only when the CPU reports support. The AVX2 forms run unconditionally.
  if (HasAVX512()) {
    Measure("UpdateRegretsFused2 AVX-512 (2 rows)", 2 * kHands, [&] {
      avx512_kernels::UpdateRegretsFused2(rowPointers, nodeOut.data(), values, kHands, nullptr, def2, 4.0f);
    });
    Measure("UpdateRegretsFused3 AVX-512 (3 rows)", 3 * kHands, [&] {
      avx512_kernels::UpdateRegretsFused3(rowPointers, nodeOut.data(), values, kHands, nullptr, def3, 4.0f);
    });
  }
  // River entries are shorter and rarely a multiple of the vector width.
  constexpr int32_t kEntryHands = 253;
  // 253 is 31 * 8 + 5 and 15 * 16 + 13, so both the 8-float and the 16-float vector paths end on a
  // partial tail.
  Measure("UpdateRegretsFused2 AVX2, 253 hands", 2 * kEntryHands, [&] {
    avx2_kernels::UpdateRegretsFused2(rowPointers, nodeOut.data(), values, kEntryHands, nullptr, def2, 4.0f);
  });
  Measure("UpdateRegretsFused3 AVX2, 253 hands", 3 * kEntryHands, [&] {
    avx2_kernels::UpdateRegretsFused3(rowPointers, nodeOut.data(), values, kEntryHands, nullptr, def3, 4.0f);
  });
  if (HasAVX512()) {
    Measure("UpdateRegretsFused2 AVX-512, 253 hands", 2 * kEntryHands, [&] {
      avx512_kernels::UpdateRegretsFused2(rowPointers, nodeOut.data(), values, kEntryHands, nullptr, def2, 4.0f);
    });
    Measure("UpdateRegretsFused3 AVX-512, 253 hands", 3 * kEntryHands, [&] {
      avx512_kernels::UpdateRegretsFused3(rowPointers, nodeOut.data(), values, kEntryHands, nullptr, def3, 4.0f);
    });
  }

  // Reach-weighted strategy of 2 and 3 rows (regret matching times reach).
  std::vector<float> strategyOut[3] = {std::vector<float>(kHands), std::vector<float>(kHands),
                                       std::vector<float>(kHands)};
  // Weighted by actions[0], using the rows the fused kernels left.
  Measure("WeightedStrategyRowsU16x2 scalar (2 rows)", 2 * kHands, [&] {
    scalar_kernels::WeightedStrategyRowsU16x2(rows[0].data(), rows[1].data(), strategyOut[0].data(),
                                              strategyOut[1].data(), actions[0].data, kHands, def2);
  });
  Measure("WeightedStrategyRowsU16x2 AVX2 (2 rows)", 2 * kHands, [&] {
    avx2_kernels::WeightedStrategyRowsU16x2(rows[0].data(), rows[1].data(), strategyOut[0].data(),
                                            strategyOut[1].data(), actions[0].data, kHands, def2);
  });
  Measure("WeightedStrategyRowsU16x3 scalar (3 rows)", 3 * kHands, [&] {
    scalar_kernels::WeightedStrategyRowsU16x3(rows[0].data(), rows[1].data(), rows[2].data(),
                                              strategyOut[0].data(), strategyOut[1].data(),
                                              strategyOut[2].data(), actions[0].data, kHands, def3);
  });
  Measure("WeightedStrategyRowsU16x3 AVX2 (3 rows)", 3 * kHands, [&] {
    avx2_kernels::WeightedStrategyRowsU16x3(rows[0].data(), rows[1].data(), rows[2].data(),
                                            strategyOut[0].data(), strategyOut[1].data(),
                                            strategyOut[2].data(), actions[0].data, kHands, def3);
  });
  if (HasAVX512()) {
    Measure("WeightedStrategyRowsU16x2 AVX-512 (2 rows)", 2 * kHands, [&] {
      avx512_kernels::WeightedStrategyRowsU16x2(rows[0].data(), rows[1].data(), strategyOut[0].data(),
                                                strategyOut[1].data(), actions[0].data, kHands, def2);
    });
    Measure("WeightedStrategyRowsU16x3 AVX-512 (3 rows)", 3 * kHands, [&] {
      avx512_kernels::WeightedStrategyRowsU16x3(rows[0].data(), rows[1].data(), rows[2].data(),
                                                strategyOut[0].data(), strategyOut[1].data(),
                                                strategyOut[2].data(), actions[0].data, kHands, def3);
    });
  }
  Measure("WeightedStrategyRowsU16x2 AVX2, 253 hands", 2 * kEntryHands, [&] {
    avx2_kernels::WeightedStrategyRowsU16x2(rows[0].data(), rows[1].data(), strategyOut[0].data(),
                                            strategyOut[1].data(), actions[0].data, kEntryHands, def2);
  });
  Measure("WeightedStrategyRowsU16x3 AVX2, 253 hands", 3 * kEntryHands, [&] {
    avx2_kernels::WeightedStrategyRowsU16x3(rows[0].data(), rows[1].data(), rows[2].data(),
                                            strategyOut[0].data(), strategyOut[1].data(),
                                            strategyOut[2].data(), actions[0].data, kEntryHands, def3);
  });

  // Whole entries: 2 actions, 45 turn runouts x 44 river runouts of 1081 hands.
  std::vector<std::vector<int32_t>> counts(45, std::vector<int32_t>(44, kHands));
  // 45 turn runouts times 44 river runouts, each with 1081 hands, for 2 actions.
  std::unique_ptr<RiverLayout> layout = BuildRiverLayout(2, counts);
  RiverStorage floatStorage(layout.get());
  ShortRiverStorage shortStorage(layout.get());
  // Either storage failing to allocate ends the run with status 1.
  if (!floatStorage.Allocate(0) || !shortStorage.Allocate(0)) {
    std::printf("out of memory\n");
    return 1;
  }
  // next steps through all 45 * 44 = 1980 entries in order, so each call touches a different
  // entry. The cursor is shared, so each measurement starts where the previous one stopped.
  int32_t turn = 0, river = 0;
  auto next = [&] {
    if (++river == 44) {
      river = 0;
      turn = (turn + 1) % 45;
    }
  };
  // The sizes count 4 bytes per padded value for float and 2 bytes for 16-bit.
  std::printf("\nStorages, 2 actions, 1980 river entries of %d hands (%.1f MB float, %.1f MB 16-bit)\n", kHands,
              4.0 * layout->paddedValues / 1e6, 2.0 * layout->paddedValues / 1e6);
  // Counted as 2 * kHands hand-updates per call, one row for each of the two actions.
  double floatStorageRate = Measure("RiverStorage::UpdateRegrets (float)", 2 * kHands, [&] {
    floatStorage.UpdateRegrets(turn, river, node, actions, nullptr, 4.0);
    next();
  });
  double shortRate = Measure("ShortRiverStorage::UpdateRegrets", 2 * kHands, [&] {
    shortStorage.UpdateRegrets(turn, river, node, actions, nullptr, 4.0);
    next();
  });
  PooledArray fusedNode;
  double fusedRate = Measure("ShortRiverStorage::UpdateRegretsFused", 2 * kHands, [&] {
    shortStorage.UpdateRegretsFused(turn, river, fusedNode, actions, nullptr, 4.0, def2);
    next();
  });

  // Ratios of the rates measured above. Each is the first rate over the second, so a value above 1
  // means the first is faster.
  std::printf("\nAVX2 row kernel / float rule: %.2fx; AVX2 / scalar 16-bit: %.2fx\n", vectorRate / floatRate,
              vectorRate / scalarRate);
  std::printf("16-bit storage / float storage: %.2fx (general), %.2fx (fused, includes the strategy)\n",
              shortRate / floatStorageRate, fusedRate / floatStorageRate);
  return 0;
}
