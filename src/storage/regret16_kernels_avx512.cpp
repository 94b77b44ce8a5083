// AVX-512 forms of the fused regret kernels and the weighted strategies (see
// regret16_kernels.h for the rules). 16 hands per step; the last hands run as
// one masked step (masked loads read nothing past the row, masked stores
// write nothing past it). Every lane does what the scalar reference and the
// AVX2 form do for its hand, with the same correctly rounded operations in
// the same order (vsqrtps, vdivps, separate multiplies and adds; the only
// fused operation is _mm512_fnmadd_ps where the reference calls std::fmaf),
// so all three forms give the same bits.
// GCC 12 warns about the deliberately undefined upper halves inside its own
// AVX-512 intrinsics (clang has no such warning).
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include "storage/regret16_kernels.h"

// Loops over the 2 or 3 actions are unrolled: their vectors stay in registers.
#define QUANDREL_EACH_ACTION _Pragma("GCC unroll 3")

namespace avx512_kernels {

namespace {

struct VectorParams {
  __m512 step;
  __m512 threshold;
  __m512 negThreshold;
};

inline VectorParams MakeVectorParams(float scale) {
  regret16::StepParams p = regret16::MakeStepParams(scale);
  return {_mm512_set1_ps(p.step), _mm512_set1_ps(p.threshold), _mm512_set1_ps(-p.threshold)};
}

inline __mmask16 LanesLeft(int32_t left) {
  return left >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << left) - 1);
}

// 16 regrets (zero in lanes outside `lanes`) as int32 lanes.
inline __m512i Load16(const uint16_t* row, __mmask16 lanes) {
  return _mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(lanes, row));
}

// Stores 16 int32 lanes holding 0..65535 as uint16 values.
inline void Store16(uint16_t* row, __m512i v, __mmask16 lanes) {
  _mm256_mask_storeu_epi16(row, lanes, _mm512_cvtepi32_epi16(v));
}

// The update rule on 16 hands, as ApplyRule of the AVX2 form: the downward
// step is applied after the upward one.
inline __m512i ApplyRule(__m512i r, __m512 d, const VectorParams& p) {
  const __mmask16 pos = _mm512_cmp_ps_mask(d, p.threshold, _CMP_GE_OQ);
  const __mmask16 neg = _mm512_cmp_ps_mask(d, p.negThreshold, _CMP_LE_OQ);
  // A regret of 0 stays 0 under a negative difference: such lanes need no step.
  const __mmask16 held = _mm512_cmpgt_epi32_mask(r, _mm512_setzero_si512());
  if ((pos | (neg & held)) == 0) return r;
  const __m512 x = _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(d), _mm512_set1_epi32(0x7fffffff)));
  const __m512 root = _mm512_sqrt_ps(x);
  __m512 value = _mm512_mul_ps(_mm512_mul_ps(p.step, root), _mm512_sqrt_ps(root));
  // min returns its second operand for NaN (an infinite difference): 65535.
  value = _mm512_min_ps(value, _mm512_set1_ps(65535.0f));
  const __m512i c = _mm512_cvttps_epi32(value);
  const __m512i up = _mm512_min_epi32(_mm512_add_epi32(r, c), _mm512_set1_epi32(65535));
  const __m512i down = _mm512_max_epi32(_mm512_sub_epi32(r, c), _mm512_setzero_si512());
  r = _mm512_mask_mov_epi32(r, pos, up);
  return _mm512_mask_mov_epi32(r, neg, down);
}

// Node values of 16 hands, as NodeValues8 of the AVX2 form.
template <int n>
inline __m512 NodeValues16(const __m512i* r, const __m512* a, const __m512* defaults) {
  __m512 f[3];
  __mmask16 nonZero[3];
  const __m512 zero = _mm512_setzero_ps();
  __m512 sum = zero;
  QUANDREL_EACH_ACTION
  for (int k = 0; k < n; ++k) {
    f[k] = _mm512_cvtepi32_ps(r[k]);
    sum = _mm512_add_ps(sum, f[k]);
    nonZero[k] = _mm512_cmp_ps_mask(f[k], zero, _CMP_NEQ_OQ);
  }
  __m512 weighted = _mm512_mul_ps(f[0], a[0]);
  QUANDREL_EACH_ACTION
  for (int k = 1; k < n; ++k) weighted = _mm512_add_ps(weighted, _mm512_mul_ps(f[k], a[k]));
  __m512 v = _mm512_div_ps(weighted, sum);
  __m512 blended = _mm512_mul_ps(defaults[0], a[0]);
  QUANDREL_EACH_ACTION
  for (int k = 1; k < n; ++k) blended = _mm512_add_ps(blended, _mm512_mul_ps(defaults[k], a[k]));
  v = _mm512_mask_mov_ps(v, _mm512_cmp_ps_mask(sum, zero, _CMP_EQ_OQ), blended);
  // Exactly one non-zero: an odd count that is not 3.
  __mmask16 single = nonZero[0];
  QUANDREL_EACH_ACTION
  for (int k = 1; k < n; ++k) single = static_cast<__mmask16>(single ^ nonZero[k]);
  if (n == 3) single = static_cast<__mmask16>(single & ~(nonZero[0] & nonZero[1] & nonZero[2]));
  __m512 pure = a[0];
  QUANDREL_EACH_ACTION
  for (int k = 1; k < n; ++k) pure = _mm512_mask_mov_ps(pure, nonZero[k], a[k]);
  return _mm512_mask_mov_ps(v, single, pure);
}

template <int n>
[[gnu::always_inline]] inline void FusedStep(uint16_t* const* rows, float* nodeValues, const float* const* actionValues, int32_t h,
                      __mmask16 lanes, const __m512* defaults, const VectorParams& p) {
  __m512i r[3];
  __m512 a[3];
  QUANDREL_EACH_ACTION
  for (int k = 0; k < n; ++k) {
    r[k] = Load16(rows[k] + h, lanes);
    a[k] = _mm512_maskz_loadu_ps(lanes, actionValues[k] + h);
  }
  const __m512 v = NodeValues16<n>(r, a, defaults);
  _mm512_mask_storeu_ps(nodeValues + h, lanes, v);
  QUANDREL_EACH_ACTION
  for (int k = 0; k < n; ++k) Store16(rows[k] + h, ApplyRule(r[k], _mm512_sub_ps(a[k], v), p), lanes);
}

template <int n>
void UpdateRegretsFusedN(uint16_t* const* rowList, float* nodeValues, const float* const* valueList,
                         int32_t count, const TieRunList* tieRuns, const float* defaultStrategy, float scale) {
  if (count <= 0) return;
  const VectorParams p = MakeVectorParams(scale);
  uint16_t* rows[3];
  const float* values[3];
  __m512 defaults[3];
  QUANDREL_EACH_ACTION
  for (int k = 0; k < n; ++k) {
    rows[k] = rowList[k];
    values[k] = valueList[k];
    defaults[k] = _mm512_set1_ps(defaultStrategy[k]);
  }
  int32_t h = 0;
  for (; h + 16 <= count; h += 16) FusedStep<n>(rows, nodeValues, values, h, 0xFFFF, defaults, p);
  if (h < count) FusedStep<n>(rows, nodeValues, values, h, LanesLeft(count - h), defaults, p);
  avx2_kernels::AverageStrengthRunsOfRows(rows, n, count, tieRuns);
}

template <int n>
[[gnu::always_inline]] inline void WeightedStep(const uint16_t* const* rows, float* const* out, const float* reach, int32_t h,
                         __mmask16 lanes, const __m512* defaults, __m512i* any) {
  const __m512 zero = _mm512_setzero_ps();
  __m512 x[3];
  __m512 s = zero;
  QUANDREL_EACH_ACTION
  for (int k = 0; k < n; ++k) {
    x[k] = _mm512_cvtepi32_ps(Load16(rows[k] + h, lanes));
    s = k == 0 ? x[0] : _mm512_add_ps(s, x[k]);
  }
  const __mmask16 positive = _mm512_cmp_ps_mask(s, zero, _CMP_GT_OQ);
  const __m512 r = _mm512_maskz_loadu_ps(lanes, reach + h);
  __m512 probabilities = zero;
  QUANDREL_EACH_ACTION
  for (int k = 0; k < n - 1; ++k) {
    const __m512 prob = _mm512_mask_div_ps(defaults[k], positive, x[k], s);
    const __m512 o = _mm512_mul_ps(prob, r);
    _mm512_mask_storeu_ps(out[k] + h, lanes, o);
    any[k] = _mm512_mask_or_epi32(any[k], lanes, any[k], _mm512_castps_si512(o));
    probabilities = k == 0 ? prob : _mm512_add_ps(probabilities, prob);
  }
  const __m512 last = _mm512_fnmadd_ps(r, probabilities, r);
  _mm512_mask_storeu_ps(out[n - 1] + h, lanes, last);
  any[n - 1] = _mm512_mask_or_epi32(any[n - 1], lanes, any[n - 1], _mm512_castps_si512(last));
}

template <int n>
int32_t WeightedStrategyRowsN(const uint16_t* const* rowList, float* const* outList, const float* reach, int32_t count,
                              const float* defaultStrategy) {
  __m512 defaults[3];
  __m512i any[3];
  // Pointers in locals: the output stores may alias the lists.
  const uint16_t* rows[3];
  float* out[3];
  QUANDREL_EACH_ACTION
  for (int k = 0; k < n; ++k) {
    rows[k] = rowList[k];
    out[k] = outList[k];
    defaults[k] = _mm512_set1_ps(defaultStrategy[k]);
    any[k] = _mm512_setzero_si512();
  }
  int32_t h = 0;
  for (; h + 16 <= count; h += 16) WeightedStep<n>(rows, out, reach, h, 0xFFFF, defaults, any);
  if (h < count) WeightedStep<n>(rows, out, reach, h, LanesLeft(count - h), defaults, any);
  int32_t flags = 0;
  QUANDREL_EACH_ACTION
  for (int k = 0; k < n; ++k)
    if (_mm512_test_epi32_mask(any[k], any[k])) flags |= 1 << k;
  return flags;
}

}  // namespace

void UpdateRegretsFused2(uint16_t* const* rows, float* nodeValues, const float* const* actionValues,
                         int32_t count, const TieRunList* tieRuns, const float* defaultStrategy, float scale) {
  UpdateRegretsFusedN<2>(rows, nodeValues, actionValues, count, tieRuns, defaultStrategy, scale);
}

void UpdateRegretsFused3(uint16_t* const* rows, float* nodeValues, const float* const* actionValues,
                         int32_t count, const TieRunList* tieRuns, const float* defaultStrategy, float scale) {
  UpdateRegretsFusedN<3>(rows, nodeValues, actionValues, count, tieRuns, defaultStrategy, scale);
}

int32_t WeightedStrategyRowsU16x2(const uint16_t* row0, const uint16_t* row1, float* out0, float* out1,
                                  const float* reach, int32_t count, const float* defaults) {
  const uint16_t* rows[] = {row0, row1};
  float* out[] = {out0, out1};
  return WeightedStrategyRowsN<2>(rows, out, reach, count, defaults);
}

int32_t WeightedStrategyRowsU16x3(const uint16_t* row0, const uint16_t* row1, const uint16_t* row2,
                                  float* out0, float* out1, float* out2, const float* reach, int32_t count,
                                  const float* defaults) {
  const uint16_t* rows[] = {row0, row1, row2};
  float* out[] = {out0, out1, out2};
  return WeightedStrategyRowsN<3>(rows, out, reach, count, defaults);
}

}  // namespace avx512_kernels
