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

#include <cstring>

#include "storage/regret16_kernels.h"

// Loops over the 2 or 3 actions are unrolled: their vectors stay in registers.
#define QUANDREL_EACH_ACTION _Pragma("GCC unroll 3")

namespace avx2_kernels {

namespace {

// Stores `mean` (in every lane) to run[0..length-1], length >= 2, and
// nowhere else: whole vectors, then one more ending at the run's end, or
// two overlapping stores of the widest size the run holds. A store past the
// run would make the next run's load wait for it.
void FillRun(uint16_t* run, int32_t length, __m256i mean) {
  if (length >= 16) {
    for (int32_t k = 0; k + 16 <= length; k += 16) _mm256_storeu_si256(reinterpret_cast<__m256i*>(run + k), mean);
    if (length % 16 != 0) _mm256_storeu_si256(reinterpret_cast<__m256i*>(run + length - 16), mean);
    return;
  }
  const __m128i m = _mm256_castsi256_si128(mean);
  if (length >= 8) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(run), m);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(run + length - 8), m);
  } else if (length >= 4) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(run), m);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(run + length - 4), m);
  } else {
    const uint32_t pair = static_cast<uint32_t>(_mm_cvtsi128_si32(m));
    std::memcpy(run, &pair, 4);
    std::memcpy(run + length - 2, &pair, 4);
  }
}

}  // namespace

// A run of 2 or more hands is summed 16 lanes at a time: each lane biased
// by -32768 to a signed 16-bit value, pairs added to 32 bits (madd), lanes
// past the run masked to 0 in the last vector; the sum is the lane total
// plus 32768 length. Its mean (RunMean) goes back to the run's lanes only
// (FillRun). A run whose vectors would reach past the row takes the scalar
// loop.
void AverageStrengthRunsOfRows(uint16_t* const* rows, int32_t rowCount, int32_t count, const TieRunList* tieRuns) {
  if (!tieRuns) return;
  const __m256i bias = _mm256_set1_epi16(-32768);
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i lanes = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  int32_t offset = 0;
  for (const int16_t length : *tieRuns) {
    if (length <= 0) continue;
    if (offset + length > count) break;  // runs never pass the row
    if (length == 1) {
      // A run of one hand is its own mean.
      ++offset;
      continue;
    }
    const int32_t full = (length - 1) >> 4;  // whole vectors before the last
    if (offset + 16 * full + 16 <= count) {
      const __m256i keep = _mm256_cmpgt_epi16(_mm256_set1_epi16(static_cast<int16_t>(length - 16 * full)), lanes);
      for (int32_t r = 0; r < rowCount; ++r) {
        uint16_t* run = rows[r] + offset;
        __m256i total = _mm256_setzero_si256();
        for (int32_t k = 0; k < full; ++k) {
          const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(run + 16 * k));
          total = _mm256_add_epi32(total, _mm256_madd_epi16(_mm256_xor_si256(v, bias), ones));
        }
        const __m256i last = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(run + 16 * full));
        total = _mm256_add_epi32(total,
                                 _mm256_madd_epi16(_mm256_and_si256(_mm256_xor_si256(last, bias), keep), ones));
        __m128i t = _mm_add_epi32(_mm256_castsi256_si128(total), _mm256_extracti128_si256(total, 1));
        t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0x4E));
        t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0xB1));
        const uint32_t sum = static_cast<uint32_t>(_mm_cvtsi128_si32(t) + 32768 * length);
        FillRun(run, length, _mm256_set1_epi16(static_cast<int16_t>(RunMean(sum, length))));
      }
    } else {
      for (int32_t r = 0; r < rowCount; ++r) AverageRun(rows[r] + offset, length);
    }
    offset += length;
  }
}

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
[[gnu::always_inline]] inline void RowStep(uint16_t* row, const float* nodeValues, const float* actionValues,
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
// n = 2 or 3 actions, in the reference's operations and order. Every case is
// computed and the lanes pick theirs (no branch on the data): the quotient,
// the default strategy where S = 0, the only action's value where exactly one
// regret is non-zero.
template <int n>
inline __m256 NodeValues8(const __m256i* r, const __m256* a, const __m256* defaults) {
  __m256 f[3], nonZero[3];
  const __m256 zero = _mm256_setzero_ps();
  __m256 sum = zero;
  QUANDREL_EACH_ACTION
  for (int k = 0; k < n; ++k) {
    f[k] = _mm256_cvtepi32_ps(r[k]);
    sum = _mm256_add_ps(sum, f[k]);
    nonZero[k] = _mm256_cmp_ps(f[k], zero, _CMP_NEQ_OQ);
  }
  __m256 weighted = _mm256_mul_ps(f[0], a[0]);
  QUANDREL_EACH_ACTION
  for (int k = 1; k < n; ++k) weighted = _mm256_add_ps(weighted, _mm256_mul_ps(f[k], a[k]));
  __m256 v = _mm256_div_ps(weighted, sum);
  __m256 blended = _mm256_mul_ps(defaults[0], a[0]);
  QUANDREL_EACH_ACTION
  for (int k = 1; k < n; ++k) blended = _mm256_add_ps(blended, _mm256_mul_ps(defaults[k], a[k]));
  v = _mm256_blendv_ps(v, blended, _mm256_cmp_ps(sum, zero, _CMP_EQ_OQ));
  // Exactly one non-zero: an odd count that is not 3.
  __m256 single = nonZero[0];
  QUANDREL_EACH_ACTION
  for (int k = 1; k < n; ++k) single = _mm256_xor_ps(single, nonZero[k]);
  if (n == 3) single = _mm256_andnot_ps(_mm256_and_ps(_mm256_and_ps(nonZero[0], nonZero[1]), nonZero[2]), single);
  __m256 pure = a[0];
  QUANDREL_EACH_ACTION
  for (int k = 1; k < n; ++k) pure = _mm256_blendv_ps(pure, a[k], nonZero[k]);
  return _mm256_blendv_ps(v, pure, single);
}

// One step of the fused kernels over 8 hands starting at h.
template <int n>
[[gnu::always_inline]] inline void FusedStep(uint16_t* const* rows, float* nodeValues, const float* const* actionValues,
                      int32_t h, const __m256* defaults, const VectorParams& p) {
  const __m256 all = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
  __m256i r[3];
  __m256 a[3];
  QUANDREL_EACH_ACTION
  for (int k = 0; k < n; ++k) {
    r[k] = Load8(rows[k] + h);
    a[k] = _mm256_loadu_ps(actionValues[k] + h);
  }
  __m256 v = NodeValues8<n>(r, a, defaults);
  _mm256_storeu_ps(nodeValues + h, v);
  QUANDREL_EACH_ACTION
  for (int k = 0; k < n; ++k) Store8(rows[k] + h, ApplyRule(r[k], _mm256_sub_ps(a[k], v), all, p));
}

template <int n>
void UpdateRegretsFusedN(uint16_t* const* rowList, float* nodeValues, const float* const* valueList,
                         int32_t count, const TieRunList* tieRuns, const float* defaultStrategy,
                         float scale) {
  if (count <= 0) return;
  VectorParams p = MakeVectorParams(scale);
  // Pointers and defaults in locals: the row stores may alias the lists.
  uint16_t* rows[3];
  const float* values[3];
  __m256 defaults[3];
  QUANDREL_EACH_ACTION
  for (int k = 0; k < n; ++k) {
    rows[k] = rowList[k];
    values[k] = valueList[k];
    defaults[k] = _mm256_set1_ps(defaultStrategy[k]);
  }
  int32_t h = 0;
  for (; h + 8 <= count; h += 8) FusedStep<n>(rows, nodeValues, values, h, defaults, p);
  if (h < count) {
    // The last hands as one padded step: a lane computes only from its own
    // hand, and the padding lanes (zeros) are not written back.
    const int32_t left = count - h;
    uint16_t tailRows[3][8] = {};
    float tailValues[3][8] = {};
    float tailNode[8];
    uint16_t* tailRowPointers[3];
    const float* tailValuePointers[3];
    QUANDREL_EACH_ACTION
    for (int k = 0; k < n; ++k) {
      std::memcpy(tailRows[k], rows[k] + h, sizeof(uint16_t) * left);
      std::memcpy(tailValues[k], values[k] + h, sizeof(float) * left);
      tailRowPointers[k] = tailRows[k];
      tailValuePointers[k] = tailValues[k];
    }
    FusedStep<n>(tailRowPointers, tailNode, tailValuePointers, 0, defaults, p);
    std::memcpy(nodeValues + h, tailNode, sizeof(float) * left);
    QUANDREL_EACH_ACTION
    for (int k = 0; k < n; ++k) std::memcpy(rows[k] + h, tailRows[k], sizeof(uint16_t) * left);
  }
  AverageStrengthRunsOfRows(rows, n, count, tieRuns);
}

}  // namespace

void UpdateRegretRow16(uint16_t* row, const float* nodeValues, const float* actionValues,
                       int32_t count, const TieRunList* tieRuns, const uint8_t* mask, float scale) {
  if (count <= 0) return;
  VectorParams p = MakeVectorParams(scale);
  int32_t h = 0;
  for (; h + 8 <= count; h += 8)
    RowStep(row + h, nodeValues + h, actionValues ? actionValues + h : nullptr, mask ? mask + h : nullptr, p);
  if (h < count) {
    // A padded step; padding lanes are not written back.
    const int32_t left = count - h;
    uint16_t tailRow[8] = {};
    float tailNode[8] = {}, tailValues[8] = {};
    uint8_t tailMask[8] = {};
    std::memcpy(tailRow, row + h, sizeof(uint16_t) * left);
    std::memcpy(tailNode, nodeValues + h, sizeof(float) * left);
    if (actionValues) std::memcpy(tailValues, actionValues + h, sizeof(float) * left);
    if (mask) std::memcpy(tailMask, mask + h, left);
    RowStep(tailRow, tailNode, actionValues ? tailValues : nullptr, mask ? tailMask : nullptr, p);
    std::memcpy(row + h, tailRow, sizeof(uint16_t) * left);
  }
  AverageStrengthRunsOfRows(&row, 1, count, tieRuns);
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

// One step of the weighted strategies over 8 hands starting at h, for n = 2
// or 3 rows; the bits of every output are ORed into any[a].
template <int n>
[[gnu::always_inline]] inline void WeightedStep(const uint16_t* const* rows, float* const* out, const float* reach, int32_t h,
                         const __m256* defaults, __m256* any) {
  const __m256 zero = _mm256_setzero_ps();
  __m256 x[3];
  __m256 s = zero;
  QUANDREL_EACH_ACTION
  for (int k = 0; k < n; ++k) {
    x[k] = LoadU16AsFloat(rows[k] + h);
    s = k == 0 ? x[0] : _mm256_add_ps(s, x[k]);
  }
  const __m256 positive = _mm256_cmp_ps(s, zero, _CMP_GT_OQ);
  const __m256 r = _mm256_loadu_ps(reach + h);
  __m256 probabilities = zero;
  QUANDREL_EACH_ACTION
  for (int k = 0; k < n - 1; ++k) {
    __m256 prob = _mm256_blendv_ps(defaults[k], _mm256_div_ps(x[k], s), positive);
    __m256 o = _mm256_mul_ps(prob, r);
    _mm256_storeu_ps(out[k] + h, o);
    any[k] = _mm256_or_ps(any[k], o);
    probabilities = k == 0 ? prob : _mm256_add_ps(probabilities, prob);
  }
  __m256 last = _mm256_fnmadd_ps(r, probabilities, r);
  _mm256_storeu_ps(out[n - 1] + h, last);
  any[n - 1] = _mm256_or_ps(any[n - 1], last);
}

template <int n>
int32_t WeightedStrategyRowsN(const uint16_t* const* rowList, float* const* outList, const float* reach,
                              int32_t count, const float* defaultStrategy) {
  // Pointers in locals: the output stores may alias the lists.
  const uint16_t* rows[3];
  float* out[3];
  __m256 defaults[3], any[3];
  QUANDREL_EACH_ACTION
  for (int k = 0; k < n; ++k) {
    rows[k] = rowList[k];
    out[k] = outList[k];
    defaults[k] = _mm256_set1_ps(defaultStrategy[k]);
    any[k] = _mm256_setzero_ps();
  }
  int32_t h = 0;
  for (; h + 8 <= count; h += 8) WeightedStep<n>(rows, out, reach, h, defaults, any);
  int32_t flags = 0;
  if (h < count) {
    // A padded step; only the real lanes are stored and flagged.
    const int32_t left = count - h;
    uint16_t tailRows[3][8] = {};
    float tailReach[8] = {}, tailOut[3][8];
    const uint16_t* tailRowPointers[3];
    float* tailOutPointers[3];
    __m256 tailAny[3];
    QUANDREL_EACH_ACTION
    for (int k = 0; k < n; ++k) {
      std::memcpy(tailRows[k], rows[k] + h, sizeof(uint16_t) * left);
      tailRowPointers[k] = tailRows[k];
      tailOutPointers[k] = tailOut[k];
      tailAny[k] = _mm256_setzero_ps();
    }
    std::memcpy(tailReach, reach + h, sizeof(float) * left);
    WeightedStep<n>(tailRowPointers, tailOutPointers, tailReach, 0, defaults, tailAny);
    QUANDREL_EACH_ACTION
    for (int k = 0; k < n; ++k) {
      std::memcpy(out[k] + h, tailOut[k], sizeof(float) * left);
      for (int32_t i = 0; i < left; ++i) {
        uint32_t bits;
        std::memcpy(&bits, &tailOut[k][i], sizeof bits);
        if (bits) flags |= 1 << k;
      }
    }
  }
  QUANDREL_EACH_ACTION
  for (int k = 0; k < n; ++k)
    if (!_mm256_testz_si256(_mm256_castps_si256(any[k]), _mm256_castps_si256(any[k]))) flags |= 1 << k;
  return flags;
}

}  // namespace

int32_t WeightedStrategyRowsU16x2(const uint16_t* row0, const uint16_t* row1, float* out0, float* out1,
                                  const float* reach, int32_t count, const float* defaults) {
  const uint16_t* rows[] = {row0, row1};
  float* out[] = {out0, out1};
  return WeightedStrategyRowsN<2>(rows, out, reach, count, defaults);
}

int32_t WeightedStrategyRowsU16x3(const uint16_t* row0, const uint16_t* row1, const uint16_t* row2,
                                  float* out0, float* out1, float* out2, const float* reach,
                                  int32_t count, const float* defaults) {
  const uint16_t* rows[] = {row0, row1, row2};
  float* out[] = {out0, out1, out2};
  return WeightedStrategyRowsN<3>(rows, out, reach, count, defaults);
}

namespace {

// Loops over the 2 to 4 actions of the normalised kernels are unrolled.
#define QUANDREL_EACH_OF_4 _Pragma("GCC unroll 4")

// The strategy of the normalised kernels on 8 hands, in the reference's
// operations: p_0 = r_0 / S, p_1 = 1 - p_0 (n = 2) or p_a = r_a x (1 / S)
// (n = 3, 4); the defaults where S = 0 (those lanes' quotients are dropped).
template <int n>
inline void NormalizedStrategy8(const __m256i* r, const __m256* defaults, __m256* p) {
  const __m256 zero = _mm256_setzero_ps();
  __m256 f[4];
  __m256 s = zero;
  QUANDREL_EACH_OF_4
  for (int k = 0; k < n; ++k) {
    f[k] = _mm256_cvtepi32_ps(r[k]);
    s = k == 0 ? f[0] : _mm256_add_ps(s, f[k]);
  }
  const __m256 positive = _mm256_cmp_ps(s, zero, _CMP_GT_OQ);
  if (n == 2) {
    p[0] = _mm256_blendv_ps(defaults[0], _mm256_div_ps(f[0], s), positive);
    p[1] = _mm256_sub_ps(_mm256_set1_ps(1.0f), p[0]);
  } else {
    const __m256 inverse = _mm256_div_ps(_mm256_set1_ps(1.0f), s);
    QUANDREL_EACH_OF_4
    for (int k = 0; k < n; ++k) p[k] = _mm256_blendv_ps(defaults[k], _mm256_mul_ps(f[k], inverse), positive);
  }
}

// One step of UpdateRegretsNormalized2/3/4 over 8 hands starting at h.
template <int n>
[[gnu::always_inline]] inline void NormalizedStep(uint16_t* const* rows, float* nodeValues,
                                                  const float* const* actionValues, int32_t h,
                                                  const __m256* defaults, const VectorParams& params) {
  const __m256 all = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
  __m256i r[4];
  __m256 a[4], p[4];
  QUANDREL_EACH_OF_4
  for (int k = 0; k < n; ++k) {
    r[k] = Load8(rows[k] + h);
    a[k] = _mm256_loadu_ps(actionValues[k] + h);
  }
  NormalizedStrategy8<n>(r, defaults, p);
  __m256 v = _mm256_mul_ps(a[0], p[0]);
  QUANDREL_EACH_OF_4
  for (int k = 1; k < n; ++k) v = _mm256_fmadd_ps(a[k], p[k], v);
  _mm256_storeu_ps(nodeValues + h, v);
  QUANDREL_EACH_OF_4
  for (int k = 0; k < n; ++k) Store8(rows[k] + h, ApplyRule(r[k], _mm256_sub_ps(a[k], v), all, params));
}

template <int n>
void UpdateRegretsNormalizedN(uint16_t* const* rowList, float* nodeValues, const float* const* valueList,
                              int32_t count, const TieRunList* tieRuns, const float* defaultStrategy,
                              float scale) {
  if (count <= 0) return;
  VectorParams params = MakeVectorParams(scale);
  // Pointers and defaults in locals: the row stores may alias the lists.
  uint16_t* rows[4];
  const float* values[4];
  __m256 defaults[4];
  QUANDREL_EACH_OF_4
  for (int k = 0; k < n; ++k) {
    rows[k] = rowList[k];
    values[k] = valueList[k];
    defaults[k] = _mm256_set1_ps(defaultStrategy[k]);
  }
  int32_t h = 0;
  for (; h + 8 <= count; h += 8) NormalizedStep<n>(rows, nodeValues, values, h, defaults, params);
  if (h < count) {
    // The last hands as one padded step; the padding lanes are not written back.
    const int32_t left = count - h;
    uint16_t tailRows[4][8] = {};
    float tailValues[4][8] = {};
    float tailNode[8];
    uint16_t* tailRowPointers[4];
    const float* tailValuePointers[4];
    QUANDREL_EACH_OF_4
    for (int k = 0; k < n; ++k) {
      std::memcpy(tailRows[k], rows[k] + h, sizeof(uint16_t) * left);
      std::memcpy(tailValues[k], values[k] + h, sizeof(float) * left);
      tailRowPointers[k] = tailRows[k];
      tailValuePointers[k] = tailValues[k];
    }
    NormalizedStep<n>(tailRowPointers, tailNode, tailValuePointers, 0, defaults, params);
    std::memcpy(nodeValues + h, tailNode, sizeof(float) * left);
    QUANDREL_EACH_OF_4
    for (int k = 0; k < n; ++k) std::memcpy(rows[k] + h, tailRows[k], sizeof(uint16_t) * left);
  }
  AverageStrengthRunsOfRows(rows, n, count, tieRuns);
}

// One step of NormalizedStrategyRowsU16x2/3/4 over 8 hands starting at h; the
// lanes greater than 0 of every output are ORed into positive[a].
template <int n>
[[gnu::always_inline]] inline void NormalizedWeightedStep(const uint16_t* const* rows, float* const* out,
                                                          const float* reach, int32_t h, const __m256* defaults,
                                                          __m256* positive) {
  __m256i r[4];
  __m256 p[4];
  QUANDREL_EACH_OF_4
  for (int k = 0; k < n; ++k) r[k] = Load8(rows[k] + h);
  NormalizedStrategy8<n>(r, defaults, p);
  const __m256 weights = _mm256_loadu_ps(reach + h);
  QUANDREL_EACH_OF_4
  for (int k = 0; k < n; ++k) {
    const __m256 o = _mm256_mul_ps(p[k], weights);
    _mm256_storeu_ps(out[k] + h, o);
    positive[k] = _mm256_or_ps(positive[k], _mm256_cmp_ps(o, _mm256_setzero_ps(), _CMP_GT_OQ));
  }
}

template <int n>
int32_t NormalizedStrategyRowsN(const uint16_t* const* rowList, float* const* outList, const float* reach,
                                int32_t count, const float* defaultStrategy) {
  // Pointers in locals: the output stores may alias the lists.
  const uint16_t* rows[4];
  float* out[4];
  __m256 defaults[4], positive[4];
  QUANDREL_EACH_OF_4
  for (int k = 0; k < n; ++k) {
    rows[k] = rowList[k];
    out[k] = outList[k];
    defaults[k] = _mm256_set1_ps(defaultStrategy[k]);
    positive[k] = _mm256_setzero_ps();
  }
  int32_t h = 0;
  for (; h + 8 <= count; h += 8) NormalizedWeightedStep<n>(rows, out, reach, h, defaults, positive);
  if (h < count) {
    // A padded step: the padding lanes have reach 0 (never greater than 0)
    // and are not stored.
    const int32_t left = count - h;
    uint16_t tailRows[4][8] = {};
    float tailReach[8] = {}, tailOut[4][8];
    const uint16_t* tailRowPointers[4];
    float* tailOutPointers[4];
    QUANDREL_EACH_OF_4
    for (int k = 0; k < n; ++k) {
      std::memcpy(tailRows[k], rows[k] + h, sizeof(uint16_t) * left);
      tailRowPointers[k] = tailRows[k];
      tailOutPointers[k] = tailOut[k];
    }
    std::memcpy(tailReach, reach + h, sizeof(float) * left);
    NormalizedWeightedStep<n>(tailRowPointers, tailOutPointers, tailReach, 0, defaults, positive);
    QUANDREL_EACH_OF_4
    for (int k = 0; k < n; ++k) std::memcpy(out[k] + h, tailOut[k], sizeof(float) * left);
  }
  int32_t flags = 0;
  QUANDREL_EACH_OF_4
  for (int k = 0; k < n; ++k)
    if (_mm256_movemask_ps(positive[k])) flags |= 1 << k;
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

}  // namespace avx2_kernels
