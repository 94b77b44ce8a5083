// AVX2+FMA forms of the 16-bit regret kernels (see regret16_kernels.h for the
// rules). Every lane does what the scalar reference does for its hand, with
// the same correctly rounded operations in the same order:
//   C(x)  = trunc((s * sqrt(x)) * sqrt(sqrt(x)))   vsqrtps, two multiplies
//   v     = (r0*a0 + r1*a1 [+ r2*a2]) / S          products, sums, vdivps
//   p_a   = r_a / S                                vdivps
// so results are bit-identical to the reference and to every processor
// (no estimate instruction, whose bits differ between processor makers).
// Multiplications and additions written separately stay separate (the build
// turns floating-point contraction off); only _mm256_fnmadd_ps fuses, where
// the reference calls std::fmaf.
//
// Regrets are widened to 8 int32 lanes, differences are 8 float lanes; a
// step treats 8 hands. The last count mod 8 hands take the scalar reference.

#include <immintrin.h>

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

// The update rule on 8 hands: r (int32 lanes 0..65535), d (differences),
// allowed (all-ones lanes may change).
inline __m256i ApplyRule(__m256i r, __m256 d, __m256 allowed, const VectorParams& p) {
  __m256 pos = _mm256_and_ps(_mm256_cmp_ps(d, p.threshold, _CMP_GE_OQ), allowed);
  __m256 neg = _mm256_and_ps(_mm256_cmp_ps(d, p.negThreshold, _CMP_LE_OQ), allowed);
  // A regret of 0 stays 0 under a negative difference: such lanes need no step.
  __m256 held = _mm256_castsi256_ps(_mm256_cmpgt_epi32(r, _mm256_setzero_si256()));
  if (_mm256_movemask_ps(_mm256_or_ps(pos, _mm256_and_ps(neg, held))) == 0) return r;
  const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  __m256 x = _mm256_and_ps(d, absMask);
  __m256 root = _mm256_sqrt_ps(x);
  __m256 value = _mm256_mul_ps(_mm256_mul_ps(p.step, root), _mm256_sqrt_ps(root));
  // min returns its second operand for NaN (an infinite difference): 65535.
  value = _mm256_min_ps(value, _mm256_set1_ps(65535.0f));
  __m256i c = _mm256_cvttps_epi32(value);
  __m256i up = _mm256_min_epi32(_mm256_add_epi32(r, c), _mm256_set1_epi32(65535));
  __m256i down = _mm256_max_epi32(_mm256_sub_epi32(r, c), _mm256_setzero_si256());
  r = _mm256_blendv_epi8(r, up, _mm256_castps_si256(pos));
  return _mm256_blendv_epi8(r, down, _mm256_castps_si256(neg));
}

inline __m256i Load8(const uint16_t* row) {
  return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row)));
}

// Stores 8 int32 lanes holding 0..65535 as 8 uint16 values.
inline void Store8(uint16_t* row, __m256i v) {
  __m128i packed = _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(row), packed);
}

// All-ones lanes where the 8 mask bytes are 0.
inline __m256 UnlockedLanes(const uint8_t* mask) {
  __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(mask));
  __m256i wide = _mm256_cvtepu8_epi32(bytes);
  return _mm256_castsi256_ps(_mm256_cmpeq_epi32(wide, _mm256_setzero_si256()));
}

// One step of UpdateRegretRow16 over 8 hands.
inline void RowStep(uint16_t* row, const float* nodeValues, const float* actionValues,
                    const uint8_t* mask, const VectorParams& p) {
  __m256 d;
  if (actionValues) {
    d = _mm256_sub_ps(_mm256_loadu_ps(actionValues), _mm256_loadu_ps(nodeValues));
  } else {
    // The negated node value (a sign flip, as in the reference).
    d = _mm256_xor_ps(_mm256_loadu_ps(nodeValues), _mm256_set1_ps(-0.0f));
  }
  __m256 allowed = mask ? UnlockedLanes(mask) : _mm256_castsi256_ps(_mm256_set1_epi32(-1));
  Store8(row, ApplyRule(Load8(row), d, allowed, p));
}

// Node values of 8 hands from the stored regrets and the action values, for
// n = 2 or 3 actions, in the reference's operations and order.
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
  // General case: (sum of r_k * a_k) / S. Lanes with S = 0 are replaced below.
  __m256 weighted = _mm256_mul_ps(f[0], a[0]);
  for (int k = 1; k < n; ++k) weighted = _mm256_add_ps(weighted, _mm256_mul_ps(f[k], a[k]));
  __m256 v = _mm256_div_ps(weighted, sum);
  // All regrets zero: the default strategy.
  __m256 isZero = _mm256_cmp_ps(sum, zero, _CMP_EQ_OQ);
  if (_mm256_movemask_ps(isZero)) {
    __m256 blended = _mm256_mul_ps(_mm256_set1_ps(defaultStrategy[0]), a[0]);
    for (int k = 1; k < n; ++k)
      blended = _mm256_add_ps(blended, _mm256_mul_ps(_mm256_set1_ps(defaultStrategy[k]), a[k]));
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

// One step of the fused kernels over 8 hands starting at h.
template <int n>
inline void FusedStep(uint16_t* const* rows, float* nodeValues, const float* const* actionValues,
                      int32_t h, const float* defaultStrategy, const VectorParams& p) {
  const __m256 all = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
  __m256i r[3];
  __m256 a[3];
  for (int k = 0; k < n; ++k) {
    r[k] = Load8(rows[k] + h);
    a[k] = _mm256_loadu_ps(actionValues[k] + h);
  }
  __m256 v = NodeValues8<n>(r, a, defaultStrategy);
  _mm256_storeu_ps(nodeValues + h, v);
  for (int k = 0; k < n; ++k) Store8(rows[k] + h, ApplyRule(r[k], _mm256_sub_ps(a[k], v), all, p));
}

template <int n>
void UpdateRegretsFusedN(uint16_t* const* rows, float* nodeValues, const float* const* actionValues,
                         int32_t count, const TieRunList* tieRuns, const float* defaultStrategy,
                         float scale) {
  if (count <= 0) return;
  VectorParams p = MakeVectorParams(scale);
  int32_t h = 0;
  for (; h + 8 <= count; h += 8) FusedStep<n>(rows, nodeValues, actionValues, h, defaultStrategy, p);
  if (h < count) {
    uint16_t* tailRows[3];
    const float* tailValues[3];
    for (int k = 0; k < n; ++k) {
      tailRows[k] = rows[k] + h;
      tailValues[k] = actionValues[k] + h;
    }
    if (n == 2)
      scalar_kernels::UpdateRegretsFused2(tailRows, nodeValues + h, tailValues, count - h, nullptr,
                                          defaultStrategy, scale);
    else
      scalar_kernels::UpdateRegretsFused3(tailRows, nodeValues + h, tailValues, count - h, nullptr,
                                          defaultStrategy, scale);
  }
  for (int k = 0; k < n; ++k) AverageStrengthRuns(rows[k], count, tieRuns);
}

}  // namespace

void UpdateRegretRow16(uint16_t* row, const float* nodeValues, const float* actionValues,
                       int32_t count, const TieRunList* tieRuns, const uint8_t* mask, float scale) {
  if (count <= 0) return;
  VectorParams p = MakeVectorParams(scale);
  int32_t h = 0;
  for (; h + 8 <= count; h += 8)
    RowStep(row + h, nodeValues + h, actionValues ? actionValues + h : nullptr, mask ? mask + h : nullptr, p);
  if (h < count)
    scalar_kernels::UpdateRegretRow16(row + h, nodeValues + h, actionValues ? actionValues + h : nullptr,
                                      count - h, nullptr, mask ? mask + h : nullptr, scale);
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
  return _mm256_cvtepi32_ps(Load8(row));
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
    __m256 prob = _mm256_blendv_ps(def0, _mm256_div_ps(x0, s), _mm256_cmp_ps(s, zero, _CMP_GT_OQ));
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
    __m256 positive = _mm256_cmp_ps(s, zero, _CMP_GT_OQ);
    __m256 p0 = _mm256_blendv_ps(def0, _mm256_div_ps(x0, s), positive);
    __m256 p1 = _mm256_blendv_ps(def1, _mm256_div_ps(x1, s), positive);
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
