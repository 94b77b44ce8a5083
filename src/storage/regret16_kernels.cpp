// Scalar reference of the 16-bit regret kernels, run averaging, the fixed,
// init and table members, and the dispatch of the unqualified names.
#include "storage/regret16_kernels.h"

#include "base/settings.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

namespace regret16 {

StepParams MakeStepParams(float scale) {
  // Every row of a river entry, and often many entries in a row, share one
  // scale: the last one's factors are kept per thread (powf is costly).
  thread_local uint32_t lastScaleBits = 0;
  // The initial cached pair is what the scale +0 would produce (0^0.75 = 0, 1/0 = +inf), so a
  // first call with scale bits 0 hits the cache and still gets consistent factors; lastScaleBits
  // starts at 0 to match it.
  thread_local StepParams last{powf(0.0f, 0.75f), std::numeric_limits<float>::infinity()};  // of +0
  uint32_t bits;
  std::memcpy(&bits, &scale, sizeof bits);
  // Comparing bit patterns rather than floats means that -0.0 and +0.0 are cached as different
  // scales, and a NaN scale is recomputed each call rather than never matching.
  if (bits != lastScaleBits) {
    last.step = powf(scale, 0.75f);
    // The reciprocal is formed in double and rounded once to float. Example: scale 16 gives step
    // 16^0.75 = 8 and threshold 0.0625.
    last.threshold = static_cast<float>(1.0 / scale);
    lastScaleBits = bits;
  }
  return last;
}

int32_t CompandedStep(float x, float step) {
  float root = std::sqrt(x);
  // sqrt(x) * sqrt(sqrt(x)) is x^0.75, built from correctly rounded square roots so every kernel
  // form can reproduce it bit for bit. Example: x = 16, step 8 gives 8 * 4 * 2 = 64.
  float value = (step * root) * std::sqrt(root);
  // The negated comparison also sends NaN and +inf to the clamp. The truncating cast below then
  // only sees values in [0, 65535).
  if (!(value < 65535.0f)) return 65535;  // also +inf
  return static_cast<int32_t>(value);
}

uint16_t UpdateOne(uint16_t r, float d, const StepParams& p) {
  // The sum is formed in int32 so that a 16-bit overflow cannot wrap. Example: r = 65500 plus a
  // step of 64 is 65564, which is stored as 65535.
  if (d >= p.threshold) {
    int32_t v = r + CompandedStep(d, p.step);
    return static_cast<uint16_t>(v > 65535 ? 65535 : v);
  }
  if (d <= -p.threshold) {
    int32_t v = r - CompandedStep(-d, p.step);
    return static_cast<uint16_t>(v < 0 ? 0 : v);
  }
  // Small differences, and NaN (which fails both comparisons), leave the stored regret unchanged.
  return r;
}

}  // namespace regret16

void AverageStrengthRuns(uint16_t* row, int32_t count, const TieRunList* tieRuns) {
  AverageStrengthRunsOfRows(&row, 1, count, tieRuns);
}

void AverageStrengthRunsOfRows(uint16_t* const* rows, int32_t rowCount, int32_t count, const TieRunList* tieRuns) {
  // A null list means no averaging at all; an empty list walks no runs.
  if (!tieRuns) return;
  int32_t offset = 0;
  for (int16_t length : *tieRuns) {
    // A non-positive length is skipped without advancing the offset, so it neither averages nor
    // shifts the later runs.
    if (length <= 0) continue;
    // The walk stops at the first run that would pass the row, leaving that run and all later
    // hands unaveraged. Example: runs {3, 2} with count 4 average hands 0..2 and then stop, since
    // 3 + 2 > 4.
    if (offset + length > count) break;  // runs never pass the row
    // A run of one hand is its own mean.
    if (length > 1) {
      // Each run is averaged across every row before the offset moves on, so one walk of the list
      // serves all rows.
      for (int32_t r = 0; r < rowCount; ++r) AverageRun(rows[r] + offset, length);
    }
    offset += length;
  }
}

namespace scalar_kernels {

void UpdateRegretRow16(uint16_t* row, const float* nodeValues, const float* actionValues,
                       int32_t count, const TieRunList* tieRuns, const uint8_t* mask, float scale) {
  regret16::StepParams p = regret16::MakeStepParams(scale);
  for (int32_t h = 0; h < count; ++h) {
    // Masked hands keep their old value in the update, but the run averaging below still mixes
    // them with their run.
    if (mask && mask[h]) continue;
    // A null actionValues array stands for an action value of 0 for every hand.
    float d = actionValues ? actionValues[h] - nodeValues[h] : -nodeValues[h];
    row[h] = regret16::UpdateOne(row[h], d, p);
  }
  AverageStrengthRuns(row, count, tieRuns);
}

namespace {

// Shared body of the fused kernels for n = 2 or 3 actions.
template <int n>
void UpdateRegretsFusedN(uint16_t* const* rows, float* nodeValues,
                         const float* const* actionValues, int32_t count,
                         const TieRunList* tieRuns, const float* defaultStrategy, float scale) {
  regret16::StepParams p = regret16::MakeStepParams(scale);
  for (int32_t h = 0; h < count; ++h) {
    // At most 3 * 65535 for n = 3, so the int32 sum cannot overflow.
    int32_t sum = 0;
    int nonZero = 0;
    int only = 0;
    for (int a = 0; a < n; ++a) {
      sum += rows[a][h];
      if (rows[a][h] != 0) {
        ++nonZero;
        only = a;
      }
    }
    float v;
    // With a single non-zero regret the strategy is pure, so the action value is taken directly
    // instead of r * a / r, which could differ by rounding.
    if (nonZero == 1) {
      v = actionValues[only][h];
    } else if (sum > 0) {
      // Products rounded one by one and added in action order.
      float weighted = static_cast<float>(rows[0][h]) * actionValues[0][h];
      for (int a = 1; a < n; ++a) weighted = weighted + static_cast<float>(rows[a][h]) * actionValues[a][h];
      // Example: regrets 300 and 100 with action values 2.0 and 6.0 give (600 + 600) / 400 = 3.0.
      // The updates then use d = -1 and d = 3.
      v = weighted / static_cast<float>(sum);
    } else {
      // All regrets are 0 here (the values are unsigned), so the caller's default strategy weights
      // the action values.
      v = defaultStrategy[0] * actionValues[0][h];
      for (int a = 1; a < n; ++a) v = v + defaultStrategy[a] * actionValues[a][h];
    }
    nodeValues[h] = v;
    // Every action of hand h is updated only after v has been computed from that hand's old
    // regrets, so later actions in the loop do not see changed earlier rows.
    for (int a = 0; a < n; ++a) rows[a][h] = regret16::UpdateOne(rows[a][h], actionValues[a][h] - v, p);
  }
  // Averaging runs after the whole pass, because runs span hands and every hand must be updated
  // first.
  AverageStrengthRunsOfRows(rows, n, count, tieRuns);
}

}  // namespace

void UpdateRegretsFused2(uint16_t* const* rows, float* nodeValues, const float* const* actionValues,
                         int32_t count, const TieRunList* tieRuns, const float* defaultStrategy,
                         float scale) {
  UpdateRegretsFusedN<2>(rows, nodeValues, actionValues, count, tieRuns, defaultStrategy, scale);
}

void UpdateRegretsFused3(uint16_t* const* rows, float* nodeValues, const float* const* actionValues,
                         int32_t count, const TieRunList* tieRuns, const float* defaultStrategy,
                         float scale) {
  UpdateRegretsFusedN<3>(rows, nodeValues, actionValues, count, tieRuns, defaultStrategy, scale);
}

namespace {

// Bit a of the result of the weighted strategies: out_a has a non-zero bit.
int32_t NonZeroFlag(const float* out, int32_t count, int a) {
  uint32_t bits = 0;
  for (int32_t h = 0; h < count; ++h) {
    uint32_t v;
    std::memcpy(&v, &out[h], sizeof v);
    // The raw bits are ORed, so -0.0, NaN or a denormal sets the flag, while only an all-+0.0
    // output leaves it clear.
    bits |= v;
  }
  return bits ? 1 << a : 0;
}

}  // namespace

int32_t WeightedStrategyRowsU16x2(const uint16_t* row0, const uint16_t* row1, float* out0, float* out1,
                                  const float* reach, int32_t count, const float* defaults) {
  for (int32_t h = 0; h < count; ++h) {
    float s = static_cast<float>(row0[h]) + static_cast<float>(row1[h]);
    float p = s > 0.0f ? static_cast<float>(row0[h]) / s : defaults[0];
    out0[h] = p * reach[h];
    // The last output is reach - reach * p with a single rounding, rather than (1 - p) * reach.
    // Example: regrets 3 and 1 with reach 2 give p = 0.75, out0 = 1.5 and out1 = 0.5.
    out1[h] = std::fmaf(-reach[h], p, reach[h]);
  }
  return NonZeroFlag(out0, count, 0) | NonZeroFlag(out1, count, 1);
}

int32_t WeightedStrategyRowsU16x3(const uint16_t* row0, const uint16_t* row1, const uint16_t* row2,
                                  float* out0, float* out1, float* out2, const float* reach,
                                  int32_t count, const float* defaults) {
  for (int32_t h = 0; h < count; ++h) {
    float s = static_cast<float>(row0[h]) + static_cast<float>(row1[h]) + static_cast<float>(row2[h]);
    float p0, p1;
    if (s > 0.0f) {
      p0 = static_cast<float>(row0[h]) / s;
      p1 = static_cast<float>(row1[h]) / s;
    } else {
      p0 = defaults[0];
      p1 = defaults[1];
    }
    out0[h] = p0 * reach[h];
    out1[h] = p1 * reach[h];
    // The third share is formed from p0 + p1 rather than from row2, so the three outputs are tied
    // to reach with one rounding.
    out2[h] = std::fmaf(-reach[h], p0 + p1, reach[h]);
  }
  return NonZeroFlag(out0, count, 0) | NonZeroFlag(out1, count, 1) | NonZeroFlag(out2, count, 2);
}

namespace {

// The strategy of the normalised kernels for one hand: n = 2, 3 or 4 probabilities.
template <int n>
void NormalizedStrategy(const uint16_t* const* rows, int32_t h, const float* defaults, float* p) {
  float f[4];
  float s = 0.0f;
  for (int a = 0; a < n; ++a) {
    f[a] = static_cast<float>(rows[a][h]);
    // The sum is accumulated in action order starting from f[0], matching the order the vector
    // forms use.
    s = a == 0 ? f[0] : s + f[a];
  }
  if (n == 2) {
    p[0] = s > 0.0f ? f[0] / s : defaults[0];
    // For two actions p[1] is always 1 - p[0], even on the default path, so defaults[1] is never
    // read when n == 2.
    p[1] = 1.0f - p[0];
  } else if (s > 0.0f) {
    const float inverse = 1.0f / s;
    // For three and four actions there is one division, and every share is a multiplication by the
    // reciprocal. This can differ from r_a / S in the last bit.
    for (int a = 0; a < n; ++a) p[a] = f[a] * inverse;
  } else {
    for (int a = 0; a < n; ++a) p[a] = defaults[a];
  }
}

template <int n>
void UpdateRegretsNormalizedN(uint16_t* const* rows, float* nodeValues, const float* const* actionValues,
                              int32_t count, const TieRunList* tieRuns, const float* defaultStrategy,
                              float scale) {
  regret16::StepParams params = regret16::MakeStepParams(scale);
  for (int32_t h = 0; h < count; ++h) {
    float p[4];
    NormalizedStrategy<n>(rows, h, defaultStrategy, p);
    float v = actionValues[0][h] * p[0];
    // The node value is a chain of fused multiply-adds in action order; reordering the actions
    // would change the bits.
    for (int a = 1; a < n; ++a) v = std::fmaf(actionValues[a][h], p[a], v);
    nodeValues[h] = v;
    for (int a = 0; a < n; ++a) rows[a][h] = regret16::UpdateOne(rows[a][h], actionValues[a][h] - v, params);
  }
  AverageStrengthRunsOfRows(rows, n, count, tieRuns);
}

template <int n>
int32_t NormalizedStrategyRowsN(const uint16_t* const* rows, float* const* out, const float* reach, int32_t count,
                                const float* defaults) {
  int32_t flags = 0;
  for (int32_t h = 0; h < count; ++h) {
    float p[4];
    NormalizedStrategy<n>(rows, h, defaults, p);
    for (int a = 0; a < n; ++a) {
      out[a][h] = p[a] * reach[h];
      // Unlike NonZeroFlag, this tests the value: -0.0 and NaN outputs leave their bit clear.
      if (out[a][h] > 0.0f) flags |= 1 << a;
    }
  }
  return flags;
}

}  // namespace

void UpdateRegretsNormalized2(uint16_t* const* rows, float* nodeValues, const float* const* actionValues,
                              int32_t count, const TieRunList* tieRuns, const float* defaultStrategy, float scale) {
  UpdateRegretsNormalizedN<2>(rows, nodeValues, actionValues, count, tieRuns, defaultStrategy, scale);
}

void UpdateRegretsNormalized3(uint16_t* const* rows, float* nodeValues, const float* const* actionValues,
                              int32_t count, const TieRunList* tieRuns, const float* defaultStrategy, float scale) {
  UpdateRegretsNormalizedN<3>(rows, nodeValues, actionValues, count, tieRuns, defaultStrategy, scale);
}

void UpdateRegretsNormalized4(uint16_t* const* rows, float* nodeValues, const float* const* actionValues,
                              int32_t count, const TieRunList* tieRuns, const float* defaultStrategy, float scale) {
  UpdateRegretsNormalizedN<4>(rows, nodeValues, actionValues, count, tieRuns, defaultStrategy, scale);
}

int32_t NormalizedStrategyRowsU16x2(const uint16_t* const* rows, float* const* out, const float* reach,
                                    int32_t count, const float* defaults) {
  return NormalizedStrategyRowsN<2>(rows, out, reach, count, defaults);
}

int32_t NormalizedStrategyRowsU16x3(const uint16_t* const* rows, float* const* out, const float* reach,
                                    int32_t count, const float* defaults) {
  return NormalizedStrategyRowsN<3>(rows, out, reach, count, defaults);
}

int32_t NormalizedStrategyRowsU16x4(const uint16_t* const* rows, float* const* out, const float* reach,
                                    int32_t count, const float* defaults) {
  return NormalizedStrategyRowsN<4>(rows, out, reach, count, defaults);
}

}  // namespace scalar_kernels

// The normalized kernels and UpdateRegretRow16 always run the AVX2 form; only the fused and
// weighted kernels below choose AVX-512.
void UpdateRegretsNormalized2(uint16_t* const* rows, float* nodeValues, const float* const* actionValues,
                              int32_t count, const TieRunList* tieRuns, const float* defaultStrategy, float scale) {
  avx2_kernels::UpdateRegretsNormalized2(rows, nodeValues, actionValues, count, tieRuns, defaultStrategy, scale);
}

void UpdateRegretsNormalized3(uint16_t* const* rows, float* nodeValues, const float* const* actionValues,
                              int32_t count, const TieRunList* tieRuns, const float* defaultStrategy, float scale) {
  avx2_kernels::UpdateRegretsNormalized3(rows, nodeValues, actionValues, count, tieRuns, defaultStrategy, scale);
}

void UpdateRegretsNormalized4(uint16_t* const* rows, float* nodeValues, const float* const* actionValues,
                              int32_t count, const TieRunList* tieRuns, const float* defaultStrategy, float scale) {
  avx2_kernels::UpdateRegretsNormalized4(rows, nodeValues, actionValues, count, tieRuns, defaultStrategy, scale);
}

int32_t NormalizedStrategyRowsU16x2(const uint16_t* const* rows, float* const* out, const float* reach,
                                    int32_t count, const float* defaults) {
  return avx2_kernels::NormalizedStrategyRowsU16x2(rows, out, reach, count, defaults);
}

int32_t NormalizedStrategyRowsU16x4(const uint16_t* const* rows, float* const* out, const float* reach,
                                    int32_t count, const float* defaults) {
  return avx2_kernels::NormalizedStrategyRowsU16x4(rows, out, reach, count, defaults);
}

int32_t NormalizedStrategyRowsU16x3(const uint16_t* const* rows, float* const* out, const float* reach,
                                    int32_t count, const float* defaults) {
  return avx2_kernels::NormalizedStrategyRowsU16x3(rows, out, reach, count, defaults);
}

void UpdateRegretRow16(uint16_t* row, const float* nodeValues, const float* actionValues, int32_t count,
                       const TieRunList* tieRuns, const uint8_t* mask, float scale) {
  avx2_kernels::UpdateRegretRow16(row, nodeValues, actionValues, count, tieRuns, mask, scale);
}

void UpdateRegretsFused2(uint16_t* const* rows, float* nodeValues, const float* const* actionValues,
                         int32_t count, const TieRunList* tieRuns, const float* defaultStrategy, float scale) {
  // UseAvx512() is asked on every call, so the choice can change only if its answer does.
  if (UseAvx512())
    avx512_kernels::UpdateRegretsFused2(rows, nodeValues, actionValues, count, tieRuns, defaultStrategy, scale);
  else
    avx2_kernels::UpdateRegretsFused2(rows, nodeValues, actionValues, count, tieRuns, defaultStrategy, scale);
}

void UpdateRegretsFused3(uint16_t* const* rows, float* nodeValues, const float* const* actionValues,
                         int32_t count, const TieRunList* tieRuns, const float* defaultStrategy, float scale) {
  if (UseAvx512())
    avx512_kernels::UpdateRegretsFused3(rows, nodeValues, actionValues, count, tieRuns, defaultStrategy, scale);
  else
    avx2_kernels::UpdateRegretsFused3(rows, nodeValues, actionValues, count, tieRuns, defaultStrategy, scale);
}

int32_t WeightedStrategyRowsU16x2(const uint16_t* row0, const uint16_t* row1, float* out0, float* out1,
                                  const float* reach, int32_t count, const float* defaults) {
  if (UseAvx512()) return avx512_kernels::WeightedStrategyRowsU16x2(row0, row1, out0, out1, reach, count, defaults);
  return avx2_kernels::WeightedStrategyRowsU16x2(row0, row1, out0, out1, reach, count, defaults);
}

int32_t WeightedStrategyRowsU16x3(const uint16_t* row0, const uint16_t* row1, const uint16_t* row2,
                                  float* out0, float* out1, float* out2, const float* reach, int32_t count,
                                  const float* defaults) {
  if (UseAvx512())
    return avx512_kernels::WeightedStrategyRowsU16x3(row0, row1, row2, out0, out1, out2, reach, count, defaults);
  return avx2_kernels::WeightedStrategyRowsU16x3(row0, row1, row2, out0, out1, out2, reach, count, defaults);
}

void UpdateRegretRowFixed16(uint16_t* row, const float* nodeValues, const float* actionValues,
                            int32_t count, float threshold, float stepMultiplier) {
  // The factors are taken as given, bypassing MakeStepParams and its per-thread cache.
  regret16::StepParams p{stepMultiplier, threshold};
  for (int32_t h = 0; h < count; ++h) row[h] = regret16::UpdateOne(row[h], actionValues[h] - nodeValues[h], p);
}

void InitRegretRow16(uint16_t* row, const float* nodeValues, const float* actionValues,
                     int32_t count, const TieRunList* tieRuns, float scale) {
  regret16::StepParams p = regret16::MakeStepParams(scale);
  for (int32_t h = 0; h < count; ++h) {
    float d = actionValues[h] - nodeValues[h];
    // The old row is ignored: differences below t, including all negative ones, write 0.
    // CompandedStep's clamp keeps the cast within 16 bits.
    row[h] = d >= p.threshold ? static_cast<uint16_t>(regret16::CompandedStep(d, p.step)) : 0;
  }
  AverageStrengthRuns(row, count, tieRuns);
}

namespace {

// Rows cover stored values 0..4095 and columns cover integer differences -1024..1023; 4096 * 2048
// * 2 bytes is 16 MiB.
constexpr int32_t kTableRows = 4096;
constexpr int32_t kTableColumns = 2048;

// The table of UpdateRegretRowTable16: row r (old value), column j (integer
// difference j - 1024).
std::unique_ptr<uint16_t[]> regretStepTable;
std::once_flag regretStepTableBuilt;
// Written once inside call_once and only read afterwards; the fallback path reuses it so both
// paths follow the first call's scale.
regret16::StepParams regretStepTableParams;

void BuildRegretStepTable(float scale) {
  regretStepTableParams = regret16::MakeStepParams(scale);
  float step = regretStepTableParams.step;
  std::unique_ptr<uint16_t[]> table(new uint16_t[size_t(kTableRows) * kTableColumns]);
  for (int32_t j = 0; j < kTableColumns; ++j) {
    // k is the magnitude of the integer difference j - 1024. Column 1024 is difference 0, which
    // leaves r unchanged.
    int32_t k = j < 1024 ? 1024 - j : j - 1024;
    int32_t c = k == 0 ? 0 : regret16::CompandedStep(static_cast<float>(k), step);
    for (int32_t r = 0; r < kTableRows; ++r) {
      // The threshold is not consulted: every non-zero integer difference moves r. Example: step 8
      // and column 1040 (difference 16, C = 64) map r = 100 to 164; column 1008 maps r = 50 to 0.
      int32_t v = j < 1024 ? r - c : r + c;
      if (v < 0) v = 0;
      if (v > 65535) v = 65535;
      table[size_t(r) * kTableColumns + j] = static_cast<uint16_t>(v);
    }
  }
  regretStepTable = std::move(table);
}

}  // namespace

void UpdateRegretRowTable16(uint16_t* row, const float* differences, int32_t count, float scale) {
  // call_once also orders the writes to the table and its params before any reader, so later calls
  // can read them without a lock.
  std::call_once(regretStepTableBuilt, BuildRegretStepTable, scale);
  const uint16_t* table = regretStepTable.get();
  for (int32_t h = 0; h < count; ++h) {
    // x >= 0 makes the truncating cast equal floor(x). A difference in (-1, 0), e.g. -0.5, lands
    // in column 1023 and takes the -1 step.
    float x = differences[h] + 1024.0f;
    // NaN fails x >= 0 and +/-inf fail one bound, so neither is used as an index; both go to the
    // fallback.
    if (row[h] < kTableRows && x >= 0.0f && x < static_cast<float>(kTableColumns)) {
      row[h] = table[size_t(row[h]) * kTableColumns + static_cast<int32_t>(x)];
    } else {
      // Outside the table: the arithmetic rule on the difference rounded down.
      float d = std::floor(differences[h]);
      // A NaN difference leaves the hand unchanged; an infinite one saturates through
      // CompandedStep's clamp.
      if (d != d) continue;
      regret16::StepParams p = regretStepTableParams;
      if (d >= 0.0f) {
        // This branch mirrors the table's columns on the floored difference, so a value just past
        // the table edge moves the same way a table entry would.
        int32_t v = row[h] + (d == 0.0f ? 0 : regret16::CompandedStep(d, p.step));
        row[h] = static_cast<uint16_t>(v > 65535 ? 65535 : v);
      } else {
        int32_t v = row[h] - regret16::CompandedStep(-d, p.step);
        row[h] = static_cast<uint16_t>(v < 0 ? 0 : v);
      }
    }
  }
}
