// AVX2+FMA forms of the 16-bit regret kernels (see regret16_kernels.h for the
// rules and the agreement with the scalar reference).
//
// Regrets are widened to 8 int32 lanes, differences are 8 float lanes; a step
// treats 16 hands (two lane groups). The last count mod 16 hands are copied
// into padded stack buffers, run through the same step and copied back, so a
// hand's result never depends on where it lies in the row.
#include <immintrin.h>

#include <cfloat>
#include <cmath>
#include <cstring>

#include "storage/regret16_kernels.h"

namespace avx2_kernels {

namespace {

struct VectorParams {
  __m256 step;
  __m256 threshold;
  __m256 negThreshold;
};

inline VectorParams MakeVectorParams(float scale) {
  regret16::StepParams p = regret16::MakeStepParams(scale);
  return {_mm256_set1_ps(p.step), _mm256_set1_ps(p.threshold), _mm256_set1_ps(-p.threshold)};
}

// sqrt(x) as x*e*(3 - x*e^2)/2 with e the reciprocal-square-root estimate,
// e taken as 0 where |x| < 2^-126 so that 0 gives 0.
inline __m256 ApproxSqrt(__m256 x) {
  const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  __m256 tiny = _mm256_cmp_ps(_mm256_and_ps(x, absMask), _mm256_set1_ps(FLT_MIN), _CMP_LT_OQ);
  __m256 e = _mm256_andnot_ps(tiny, _mm256_rsqrt_ps(x));
  __m256 xe = _mm256_mul_ps(x, e);
  __m256 correction = _mm256_fnmadd_ps(xe, e, _mm256_set1_ps(3.0f));
  return _mm256_mul_ps(_mm256_mul_ps(xe, _mm256_set1_ps(0.5f)), correction);
}

// 1/S as e*(2 - S*e) with e the reciprocal estimate.
inline __m256 ApproxReciprocal(__m256 s) {
  __m256 e = _mm256_rcp_ps(s);
  return _mm256_mul_ps(e, _mm256_fnmadd_ps(s, e, _mm256_set1_ps(2.0f)));
}

// The update rule on 8 hands: r (int32 lanes 0..65535), d (differences),
// allowed (all-ones lanes may change).
inline __m256i ApplyRule(__m256i r, __m256 d, __m256 allowed, const VectorParams& p) {
  __m256 pos = _mm256_and_ps(_mm256_cmp_ps(d, p.threshold, _CMP_GE_OQ), allowed);
  __m256 neg = _mm256_and_ps(_mm256_cmp_ps(d, p.negThreshold, _CMP_LE_OQ), allowed);
  if (_mm256_movemask_ps(_mm256_or_ps(pos, neg)) == 0) return r;
  const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  __m256 x = _mm256_and_ps(d, absMask);
  __m256 root = ApproxSqrt(x);
  __m256 value = _mm256_mul_ps(_mm256_mul_ps(p.step, root), ApproxSqrt(root));
  // min returns its second operand for NaN (an infinite difference): 65535.
  value = _mm256_min_ps(value, _mm256_set1_ps(65535.0f));
  __m256i c = _mm256_cvttps_epi32(value);
  __m256i up = _mm256_min_epi32(_mm256_add_epi32(r, c), _mm256_set1_epi32(65535));
  __m256i down = _mm256_max_epi32(_mm256_sub_epi32(r, c), _mm256_setzero_si256());
  r = _mm256_blendv_epi8(r, up, _mm256_castps_si256(pos));
  return _mm256_blendv_epi8(r, down, _mm256_castps_si256(neg));
}

inline void Load16(const uint16_t* row, __m256i& lo, __m256i& hi) {
  __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row));
  lo = _mm256_cvtepu16_epi32(_mm256_castsi256_si128(v));
  hi = _mm256_cvtepu16_epi32(_mm256_extracti128_si256(v, 1));
}

inline void Store16(uint16_t* row, __m256i lo, __m256i hi) {
  __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(lo, hi), 0xD8);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(row), packed);
}

// All-ones lanes where the 8 mask bytes are 0.
inline __m256 UnlockedLanes(const uint8_t* mask) {
  __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(mask));
  __m256i wide = _mm256_cvtepu8_epi32(bytes);
  return _mm256_castsi256_ps(_mm256_cmpeq_epi32(wide, _mm256_setzero_si256()));
}

// One step of UpdateRegretRow16 over 16 hands.
inline void RowStep(uint16_t* row, const float* nodeValues, const float* actionValues,
                    const uint8_t* mask, const VectorParams& p) {
  __m256i lo, hi;
  Load16(row, lo, hi);
  __m256 d0, d1;
  if (actionValues) {
    d0 = _mm256_sub_ps(_mm256_loadu_ps(actionValues), _mm256_loadu_ps(nodeValues));
    d1 = _mm256_sub_ps(_mm256_loadu_ps(actionValues + 8), _mm256_loadu_ps(nodeValues + 8));
  } else {
    d0 = _mm256_sub_ps(_mm256_setzero_ps(), _mm256_loadu_ps(nodeValues));
    d1 = _mm256_sub_ps(_mm256_setzero_ps(), _mm256_loadu_ps(nodeValues + 8));
  }
  const __m256 all = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
  __m256 allowed0 = mask ? UnlockedLanes(mask) : all;
  __m256 allowed1 = mask ? UnlockedLanes(mask + 8) : all;
  lo = ApplyRule(lo, d0, allowed0, p);
  hi = ApplyRule(hi, d1, allowed1, p);
  Store16(row, lo, hi);
}

// Node values of 8 hands from the stored regrets (as float lanes) and the
// action values, for n = 2 or 3 actions.
template <int n>
inline __m256 NodeValues8(const __m256i* r, const __m256* a, const float* defaultStrategy) {
  __m256 f[3], nonZero[3];
  const __m256 zero = _mm256_setzero_ps();
  __m256 sum = zero;
  __m256i nonZeroCount = _mm256_setzero_si256();
  for (int k = 0; k < n; ++k) {
    f[k] = _mm256_cvtepi32_ps(r[k]);
    sum = _mm256_add_ps(sum, f[k]);
    nonZero[k] = _mm256_cmp_ps(f[k], zero, _CMP_NEQ_OQ);
    nonZeroCount = _mm256_sub_epi32(nonZeroCount, _mm256_castps_si256(nonZero[k]));
  }
  // General case: (sum r_k * a_k) / S.
  __m256 weighted = _mm256_mul_ps(f[0], a[0]);
  for (int k = 1; k < n; ++k) weighted = _mm256_fmadd_ps(f[k], a[k], weighted);
  __m256 v = _mm256_mul_ps(weighted, ApproxReciprocal(sum));
  // All regrets zero: the default strategy.
  __m256 isZero = _mm256_cmp_ps(sum, zero, _CMP_EQ_OQ);
  if (_mm256_movemask_ps(isZero)) {
    __m256 blended = _mm256_mul_ps(_mm256_set1_ps(defaultStrategy[0]), a[0]);
    for (int k = 1; k < n; ++k)
      blended = _mm256_fmadd_ps(_mm256_set1_ps(defaultStrategy[k]), a[k], blended);
    v = _mm256_blendv_ps(v, blended, isZero);
  }
  // Exactly one regret non-zero: that action's value itself.
  __m256 single = _mm256_castsi256_ps(_mm256_cmpeq_epi32(nonZeroCount, _mm256_set1_epi32(1)));
  if (_mm256_movemask_ps(single)) {
    __m256 pure = a[0];
    for (int k = 1; k < n; ++k) pure = _mm256_blendv_ps(pure, a[k], nonZero[k]);
    v = _mm256_blendv_ps(v, pure, single);
  }
  return v;
}

// One step of the fused kernels over 16 hands.
template <int n>
inline void FusedStep(uint16_t* const* rows, float* nodeValues, const float* const* actionValues,
                      const float* defaultStrategy, const VectorParams& p) {
  const __m256 all = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
  __m256i lo[3], hi[3];
  for (int k = 0; k < n; ++k) Load16(rows[k], lo[k], hi[k]);
  for (int half = 0; half < 2; ++half) {
    __m256i* r = half == 0 ? lo : hi;
    __m256 a[3];
    for (int k = 0; k < n; ++k) a[k] = _mm256_loadu_ps(actionValues[k] + 8 * half);
    __m256 v = NodeValues8<n>(r, a, defaultStrategy);
    _mm256_storeu_ps(nodeValues + 8 * half, v);
    for (int k = 0; k < n; ++k) r[k] = ApplyRule(r[k], _mm256_sub_ps(a[k], v), all, p);
  }
  for (int k = 0; k < n; ++k) Store16(rows[k], lo[k], hi[k]);
}

template <int n>
void UpdateRegretsFusedN(uint16_t* const* rows, float* nodeValues, const float* const* actionValues,
                         int32_t count, const TieRunList* tieRuns, const float* defaultStrategy,
                         float scale) {
  if (count <= 0) return;
  VectorParams p = MakeVectorParams(scale);
  int32_t h = 0;
  for (; h + 16 <= count; h += 16) {
    uint16_t* stepRows[3];
    const float* stepValues[3];
    for (int k = 0; k < n; ++k) {
      stepRows[k] = rows[k] + h;
      stepValues[k] = actionValues[k] + h;
    }
    FusedStep<n>(stepRows, nodeValues + h, stepValues, defaultStrategy, p);
  }
  int32_t rest = count - h;
  if (rest > 0) {
    alignas(32) uint16_t tailRows[3][16] = {};
    alignas(32) float tailValues[3][16] = {};
    alignas(32) float tailNode[16];
    uint16_t* stepRows[3];
    const float* stepValues[3];
    for (int k = 0; k < n; ++k) {
      std::memcpy(tailRows[k], rows[k] + h, rest * sizeof(uint16_t));
      std::memcpy(tailValues[k], actionValues[k] + h, rest * sizeof(float));
      stepRows[k] = tailRows[k];
      stepValues[k] = tailValues[k];
    }
    FusedStep<n>(stepRows, tailNode, stepValues, defaultStrategy, p);
    std::memcpy(nodeValues + h, tailNode, rest * sizeof(float));
    for (int k = 0; k < n; ++k) std::memcpy(rows[k] + h, tailRows[k], rest * sizeof(uint16_t));
  }
  for (int k = 0; k < n; ++k) AverageStrengthRuns(rows[k], count, tieRuns);
}

}  // namespace

void UpdateRegretRow16(uint16_t* row, const float* nodeValues, const float* actionValues,
                       int32_t count, const TieRunList* tieRuns, const uint8_t* mask, float scale) {
  if (count <= 0) return;
  VectorParams p = MakeVectorParams(scale);
  int32_t h = 0;
  for (; h + 16 <= count; h += 16)
    RowStep(row + h, nodeValues + h, actionValues ? actionValues + h : nullptr, mask ? mask + h : nullptr, p);
  int32_t rest = count - h;
  if (rest > 0) {
    // Padding hands have d = 0 and are locked: they never change.
    alignas(32) uint16_t tailRow[16] = {};
    alignas(32) float tailNode[16] = {};
    alignas(32) float tailAction[16] = {};
    alignas(16) uint8_t tailMask[16];
    std::memset(tailMask, 1, sizeof(tailMask));
    std::memcpy(tailRow, row + h, rest * sizeof(uint16_t));
    std::memcpy(tailNode, nodeValues + h, rest * sizeof(float));
    if (actionValues) std::memcpy(tailAction, actionValues + h, rest * sizeof(float));
    if (mask) {
      std::memcpy(tailMask, mask + h, rest);
    } else {
      std::memset(tailMask, 0, rest);
    }
    RowStep(tailRow, tailNode, actionValues ? tailAction : nullptr, tailMask, p);
    std::memcpy(row + h, tailRow, rest * sizeof(uint16_t));
  }
  AverageStrengthRuns(row, count, tieRuns);
}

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

inline __m256 LoadU16AsFloat(const uint16_t* row) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
  return _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(v));
}

}  // namespace

void WeightedStrategyRowsU16x2(const uint16_t* row0, const uint16_t* row1, float* out0, float* out1,
                               const float* reach, int32_t count, const float* defaults) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 def0 = _mm256_set1_ps(defaults[0]);
  int32_t h = 0;
  for (; h + 8 <= count; h += 8) {
    __m256 x0 = LoadU16AsFloat(row0 + h);
    __m256 s = _mm256_add_ps(x0, LoadU16AsFloat(row1 + h));
    __m256 prob = _mm256_mul_ps(x0, ApproxReciprocal(s));
    prob = _mm256_blendv_ps(def0, prob, _mm256_cmp_ps(s, zero, _CMP_GT_OQ));
    __m256 r = _mm256_loadu_ps(reach + h);
    _mm256_storeu_ps(out0 + h, _mm256_mul_ps(prob, r));
    _mm256_storeu_ps(out1 + h, _mm256_fnmadd_ps(r, prob, r));
  }
  if (h < count)
    scalar_kernels::WeightedStrategyRowsU16x2(row0 + h, row1 + h, out0 + h, out1 + h, reach + h,
                                              count - h, defaults);
}

void WeightedStrategyRowsU16x3(const uint16_t* row0, const uint16_t* row1, const uint16_t* row2,
                               float* out0, float* out1, float* out2, const float* reach,
                               int32_t count, const float* defaults) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 def0 = _mm256_set1_ps(defaults[0]);
  const __m256 def1 = _mm256_set1_ps(defaults[1]);
  int32_t h = 0;
  for (; h + 8 <= count; h += 8) {
    __m256 x0 = LoadU16AsFloat(row0 + h);
    __m256 x1 = LoadU16AsFloat(row1 + h);
    __m256 s = _mm256_add_ps(_mm256_add_ps(x0, x1), LoadU16AsFloat(row2 + h));
    __m256 inv = ApproxReciprocal(s);
    __m256 positive = _mm256_cmp_ps(s, zero, _CMP_GT_OQ);
    __m256 p0 = _mm256_blendv_ps(def0, _mm256_mul_ps(x0, inv), positive);
    __m256 p1 = _mm256_blendv_ps(def1, _mm256_mul_ps(x1, inv), positive);
    __m256 r = _mm256_loadu_ps(reach + h);
    _mm256_storeu_ps(out0 + h, _mm256_mul_ps(p0, r));
    _mm256_storeu_ps(out1 + h, _mm256_mul_ps(p1, r));
    _mm256_storeu_ps(out2 + h, _mm256_fnmadd_ps(r, _mm256_add_ps(p0, p1), r));
  }
  if (h < count)
    scalar_kernels::WeightedStrategyRowsU16x3(row0 + h, row1 + h, row2 + h, out0 + h, out1 + h,
                                              out2 + h, reach + h, count - h, defaults);
}

}  // namespace avx2_kernels
