// Update kernels for 16-bit regret rows (the river regret storages).
//
// A stored regret r (unsigned 16 bits, floor 0) is the fixed-point form of
// the float rule R += sign(d) * |d|^0.75: one unit of r stands for
// (1/scale)^0.75 of R. Per call the kernels derive
//   s = powf(scale, 0.75)   the step factor
//   t = 1 / scale           the threshold
// and the companded step C(x) = trunc((s * sqrt(x)) * sqrt(sqrt(x))).
// Update rule for one hand with difference d = action value - node value:
//   d >= t   : r = min(r + C(d), 65535)     (saturates instead of wrapping)
//   d <= -t  : r = max(r - C(-d), 0)
//   otherwise (also d NaN): r unchanged.
// C is clamped to 65535 before it is used, so huge or infinite differences
// saturate as well.
//
// Tie runs: a list of int16 run lengths over the hands of a river entry
// (hands of equal showdown strength are consecutive). Run averaging gives
// every hand of a run the integer mean (rounded down) of the run.
//
// Every vectorised kernel exists with the same arguments as the scalar
// reference (namespace scalar_kernels) and the AVX2+FMA form (namespace
// avx2_kernels, in regret16_kernels_avx2.cpp); the fused and the weighted
// strategy kernels also as an AVX-512 form (namespace avx512_kernels, in
// regret16_kernels_avx512.cpp). All forms use correctly rounded square roots
// and divisions and the same operations in the same order, so they give
// bit-identical rows, node values and strategies on every processor; no
// result depends on an estimate instruction. The AVX2 form takes 8 hands per
// step, the AVX-512 form 16; the last hands run as one padded (AVX2) or
// masked (AVX-512) step, whose extra lanes are neither read from nor written
// to the caller's arrays. The unqualified names run the AVX-512 form, where
// there is one, when UseAvx512() holds, else the AVX2 form (start-up
// guarantees AVX2).
//
// No kernel allocates (but the one-time table), locks or reports errors.
// Rows need no alignment; nothing past `count` values is read or written.
#pragma once

#include <cstdint>
#include <vector>

using TieRunList = std::vector<int16_t>;

// X(return, name, parameters, arguments)
#define QUANDREL_REGRET16_KERNELS(X)                                                             \
  X(void, UpdateRegretRow16,                                                                     \
    (uint16_t * row, const float* nodeValues, const float* actionValues, int32_t count,          \
     const TieRunList* tieRuns, const uint8_t* mask, float scale),                               \
    (row, nodeValues, actionValues, count, tieRuns, mask, scale))                                \
  X(void, UpdateRegretsFused2,                                                                   \
    (uint16_t* const* rows, float* nodeValues, const float* const* actionValues, int32_t count,  \
     const TieRunList* tieRuns, const float* defaultStrategy, float scale),                      \
    (rows, nodeValues, actionValues, count, tieRuns, defaultStrategy, scale))                    \
  X(void, UpdateRegretsFused3,                                                                   \
    (uint16_t* const* rows, float* nodeValues, const float* const* actionValues, int32_t count,  \
     const TieRunList* tieRuns, const float* defaultStrategy, float scale),                      \
    (rows, nodeValues, actionValues, count, tieRuns, defaultStrategy, scale))                    \
  X(int32_t, WeightedStrategyRowsU16x2,                                                          \
    (const uint16_t* row0, const uint16_t* row1, float* out0, float* out1, const float* reach,   \
     int32_t count, const float* defaults),                                                      \
    (row0, row1, out0, out1, reach, count, defaults))                                            \
  X(int32_t, WeightedStrategyRowsU16x3,                                                          \
    (const uint16_t* row0, const uint16_t* row1, const uint16_t* row2, float* out0, float* out1, \
     float* out2, const float* reach, int32_t count, const float* defaults),                     \
    (row0, row1, row2, out0, out1, out2, reach, count, defaults))                              \
  X(void, UpdateRegretsNormalized2,                                                              \
    (uint16_t* const* rows, float* nodeValues, const float* const* actionValues, int32_t count,  \
     const TieRunList* tieRuns, const float* defaultStrategy, float scale),                      \
    (rows, nodeValues, actionValues, count, tieRuns, defaultStrategy, scale))                    \
  X(void, UpdateRegretsNormalized3,                                                              \
    (uint16_t* const* rows, float* nodeValues, const float* const* actionValues, int32_t count,  \
     const TieRunList* tieRuns, const float* defaultStrategy, float scale),                      \
    (rows, nodeValues, actionValues, count, tieRuns, defaultStrategy, scale))                    \
  X(void, UpdateRegretsNormalized4,                                                              \
    (uint16_t* const* rows, float* nodeValues, const float* const* actionValues, int32_t count,  \
     const TieRunList* tieRuns, const float* defaultStrategy, float scale),                      \
    (rows, nodeValues, actionValues, count, tieRuns, defaultStrategy, scale))                    \
  X(int32_t, NormalizedStrategyRowsU16x2,                                                        \
    (const uint16_t* const* rows, float* const* out, const float* reach, int32_t count,          \
     const float* defaults),                                                                     \
    (rows, out, reach, count, defaults))                                                         \
  X(int32_t, NormalizedStrategyRowsU16x3,                                                        \
    (const uint16_t* const* rows, float* const* out, const float* reach, int32_t count,          \
     const float* defaults),                                                                     \
    (rows, out, reach, count, defaults))                                                         \
  X(int32_t, NormalizedStrategyRowsU16x4,                                                        \
    (const uint16_t* const* rows, float* const* out, const float* reach, int32_t count,          \
     const float* defaults),                                                                     \
    (rows, out, reach, count, defaults))

#define QUANDREL_DECLARE_REGRET16_KERNEL(ret, name, params, args) ret name params;

namespace scalar_kernels {
QUANDREL_REGRET16_KERNELS(QUANDREL_DECLARE_REGRET16_KERNEL)
}
namespace avx2_kernels {
QUANDREL_REGRET16_KERNELS(QUANDREL_DECLARE_REGRET16_KERNEL)
}
namespace avx512_kernels {
void UpdateRegretsFused2(uint16_t* const* rows, float* nodeValues, const float* const* actionValues,
                         int32_t count, const TieRunList* tieRuns, const float* defaultStrategy, float scale);
void UpdateRegretsFused3(uint16_t* const* rows, float* nodeValues, const float* const* actionValues,
                         int32_t count, const TieRunList* tieRuns, const float* defaultStrategy, float scale);
int32_t WeightedStrategyRowsU16x2(const uint16_t* row0, const uint16_t* row1, float* out0, float* out1,
                                  const float* reach, int32_t count, const float* defaults);
int32_t WeightedStrategyRowsU16x3(const uint16_t* row0, const uint16_t* row1, const uint16_t* row2,
                                  float* out0, float* out1, float* out2, const float* reach, int32_t count,
                                  const float* defaults);
}  // namespace avx512_kernels
QUANDREL_REGRET16_KERNELS(QUANDREL_DECLARE_REGRET16_KERNEL)

// The kernels above, in words:
// - UpdateRegretRow16: the update rule on every hand whose mask byte is 0
//   (every hand without a mask), d = actionValues[h] - nodeValues[h]
//   (d = -nodeValues[h] when actionValues is null); then run averaging of the
//   row when tieRuns is given (locked hands are averaged too).
// - UpdateRegretsFused2/3: per hand, S = sum of the stored regrets; strategy
//   r_a / S when S > 0, else the default strategy; node value
//   v = (sum r_a * a_a) / S (products rounded one by one, added in action
//   order; the action value itself when only one regret is non-zero;
//   sum default_a * a_a when S = 0) written to nodeValues[h]; then
//   every row takes the update rule with d_a = a_a - v; then run averaging of
//   every row in action order. No mask; every action array must be present.
// - WeightedStrategyRowsU16x2/3: out_a[h] = reach[h] * r_a / S (defaults where
//   S = 0); the last output is reach - reach * (p0 [+ p1]) as one fused
//   multiply-add; p_a = r_a / S as a correctly rounded division. Returns a
//   bit set: bit a is set when out_a has a value with a non-zero bit
//   pattern among its `count` values (so an output of +0.0 everywhere has
//   its bit clear; -0.0 counts as non-zero).
// - UpdateRegretsNormalized2/3/4: the same pass in the operations of the
//   separate strategy (NormalizeU16x2/x3/x4), node value and update steps of
//   the river regret storages that keep their blocks in streams, so that it
//   gives their bits: per hand S = sum of the stored regrets (as floats, in
//   action order); strategy p_0 = r_0 / S and p_1 = 1 - p_0 (2 actions), or
//   q = 1 / S and p_a = r_a x q (3 and 4 actions), the default strategy
//   where S = 0; node value v = a_0 x p_0, then v = fma(a_a, p_a, v) for the
//   later actions in order, written to nodeValues[h]; then every row takes
//   the update rule with d_a = a_a - v; then run averaging of every row. No
//   mask; every action array must be present.
// - NormalizedStrategyRowsU16x2/3/4: out_a[h] = p_a x reach[h] with p_a the
//   strategy of UpdateRegretsNormalized2/3/4. Returns a bit set: bit a is
//   set when some value of out_a is greater than 0.

// Run averaging of one row; the runs cover the row (a run that would pass
// `count` hands ends the averaging).
void AverageStrengthRuns(uint16_t* row, int32_t count, const TieRunList* tieRuns);
// The same for rowCount rows in one walk over the runs.
void AverageStrengthRunsOfRows(uint16_t* const* rows, int32_t rowCount, int32_t count, const TieRunList* tieRuns);
// Its AVX2 form (used by the AVX2 and AVX-512 kernels), equal for every
// input: a run's sum from 16 lanes at a time where the row holds whole
// vectors past the run's start, its mean stored by vectors within the run.
namespace avx2_kernels {
void AverageStrengthRunsOfRows(uint16_t* const* rows, int32_t rowCount, int32_t count, const TieRunList* tieRuns);
}

// The mean of a run, sum / length rounded down, for the sum of `length`
// values below 65536 and length >= 2. Below kRunMeanReciprocalCount it is
// (sum * R) >> 37 with R = floor(2^37 / length) + 1, which is exact: with
// R * length = 2^37 + e, 0 < e <= length, the product overshoots
// sum / length by sum * e / (length 2^37) < 1 / length, as
// sum * e <= 65535 length^2 < 2^37 for length <= 1448.
constexpr int32_t kRunMeanReciprocalCount = 1449;
struct RunMeanReciprocalTable {
  uint64_t r[kRunMeanReciprocalCount];
};
constexpr RunMeanReciprocalTable MakeRunMeanReciprocals() {
  RunMeanReciprocalTable t{};
  for (int32_t length = 1; length < kRunMeanReciprocalCount; ++length)
    t.r[length] = (uint64_t{1} << 37) / static_cast<uint64_t>(length) + 1;
  return t;
}
inline constexpr RunMeanReciprocalTable kRunMeanReciprocals = MakeRunMeanReciprocals();
inline uint32_t RunMean(uint32_t sum, int32_t length) {
  if (length < kRunMeanReciprocalCount)
    return static_cast<uint32_t>((uint64_t{sum} * kRunMeanReciprocals.r[length]) >> 37);
  return sum / static_cast<uint32_t>(length);
}

// Sets every value of a run of `length` values to the run's mean.
inline void AverageRun(uint16_t* run, int32_t length) {
  uint32_t sum = 0;
  for (int32_t i = 0; i < length; ++i) sum += run[i];
  const uint16_t mean = static_cast<uint16_t>(RunMean(sum, length));
  for (int32_t i = 0; i < length; ++i) run[i] = mean;
}

// The update rule with an explicit threshold and step multiplier; no mask, no
// missing action values, no run averaging.
void UpdateRegretRowFixed16(uint16_t* row, const float* nodeValues, const float* actionValues,
                            int32_t count, float threshold, float stepMultiplier);

// Writes the row from scratch: C(d) where d >= t, else 0; then run averaging.
void InitRegretRow16(uint16_t* row, const float* nodeValues, const float* actionValues,
                     int32_t count, const TieRunList* tieRuns, float scale);

// Table-driven update: row[h] = table[row[h]][trunc(difference[h] + 1024)].
// The process-wide table (4096 old values x 2048 differences, 16 MiB) is built
// once, thread-safely, from the scale of the first call; later scales are not
// used. A hand whose stored value is 4096 or more, or whose difference lies
// outside [-1024, 1024), is outside the table and takes the arithmetic rule
// with the table's scale instead (no out-of-range read).
void UpdateRegretRowTable16(uint16_t* row, const float* differences, int32_t count, float scale);

// Helpers shared by both forms (scalar, correctly rounded).
namespace regret16 {
struct StepParams {
  float step;       // s = powf(scale, 0.75)
  float threshold;  // t = 1 / scale
};
StepParams MakeStepParams(float scale);
// C(x) for x >= 0, clamped to 0..65535.
int32_t CompandedStep(float x, float step);
// The update rule for one hand.
uint16_t UpdateOne(uint16_t r, float d, const StepParams& p);
}  // namespace regret16
