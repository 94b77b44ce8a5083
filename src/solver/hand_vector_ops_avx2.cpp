// AVX2 forms of the hand vector rows (8 lanes; the fused multiply-add row
// unrolled to 16 elements). Each lane does what the scalar reference does to
// its element, with the same single rounding, and the last count mod 8
// elements go through the scalar reference itself.
#include <immintrin.h>

#include <cmath>

#include "solver/hand_vector_ops.h"

void FmaIntoRowAvx2(float* d, const float* a, const float* b, int32_t n) {
  int32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m256 x0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), _mm256_loadu_ps(d + i));
    __m256 x1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8),
                                _mm256_loadu_ps(d + i + 8));
    _mm256_storeu_ps(d + i, x0);
    _mm256_storeu_ps(d + i + 8, x1);
  }
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(d + i, _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), _mm256_loadu_ps(d + i)));
  for (; i < n; ++i) d[i] = std::fmaf(a[i], b[i], d[i]);
}

namespace avx2_rows {

void AddRow(float* d, const float* a, int32_t n) {
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(d + i, _mm256_add_ps(_mm256_loadu_ps(d + i), _mm256_loadu_ps(a + i)));
  scalar_rows::AddRow(d + i, a + i, n - i);
}

void MultiplyRow(float* d, const float* a, const float* b, int32_t n) {
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(d + i, _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
  scalar_rows::MultiplyRow(d + i, a + i, b + i, n - i);
}

bool WeightRow(float* s, const float* r, int32_t n) {
  const __m256 zero = _mm256_setzero_ps();
  __m256 positive = zero;
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_mul_ps(_mm256_loadu_ps(s + i), _mm256_loadu_ps(r + i));
    _mm256_storeu_ps(s + i, x);
    positive = _mm256_or_ps(positive, _mm256_cmp_ps(x, zero, _CMP_GT_OQ));
  }
  const bool tail = scalar_rows::WeightRow(s + i, r + i, n - i);
  return tail || _mm256_movemask_ps(positive) != 0;
}

void ScaleRow(float* a, float x, int32_t n) {
  const __m256 factor = _mm256_set1_ps(x);
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(a + i, _mm256_mul_ps(_mm256_loadu_ps(a + i), factor));
  scalar_rows::ScaleRow(a + i, x, n - i);
}

void ScaleSignedRow(float* a, float p, float q, int32_t n) {
  const __m256 zero = _mm256_setzero_ps(), vp = _mm256_set1_ps(p), vq = _mm256_set1_ps(q);
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(a + i);
    // The ordered comparison is false for NaN, which takes q as in the reference.
    const __m256 factor = _mm256_blendv_ps(vq, vp, _mm256_cmp_ps(x, zero, _CMP_GE_OQ));
    _mm256_storeu_ps(a + i, _mm256_mul_ps(x, factor));
  }
  scalar_rows::ScaleSignedRow(a + i, p, q, n - i);
}

void ScalePositivesRow(float* a, float p, int32_t n) {
  const __m256 zero = _mm256_setzero_ps(), vp = _mm256_set1_ps(p);
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(a + i);
    const __m256 scaled = _mm256_mul_ps(x, vp);
    _mm256_storeu_ps(a + i, _mm256_blendv_ps(x, scaled, _mm256_cmp_ps(x, zero, _CMP_GT_OQ)));
  }
  scalar_rows::ScalePositivesRow(a + i, p, n - i);
}

void MaxRow(float* d, const float* a, int32_t n) {
  // vmaxps(x, y) gives x when x > y, else y: with x = d, y = a that is
  // std::max(a, d) for every input, NaN and signed zeros included.
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(d + i, _mm256_max_ps(_mm256_loadu_ps(d + i), _mm256_loadu_ps(a + i)));
  scalar_rows::MaxRow(d + i, a + i, n - i);
}

void MaxZeroRow(float* d, int32_t n) {
  // vmaxps(0, d): 0 when 0 > d, else d (NaN and -0 stay), as std::max(d, 0).
  const __m256 zero = _mm256_setzero_ps();
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(d + i, _mm256_max_ps(zero, _mm256_loadu_ps(d + i)));
  scalar_rows::MaxZeroRow(d + i, n - i);
}

void CopyWhereZeroRow(float* d, const float* src, const float* z, int32_t n) {
  const __m256 zero = _mm256_setzero_ps();
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 where = _mm256_cmp_ps(_mm256_loadu_ps(z + i), zero, _CMP_EQ_OQ);
    _mm256_storeu_ps(d + i, _mm256_blendv_ps(_mm256_loadu_ps(d + i), _mm256_loadu_ps(src + i), where));
  }
  scalar_rows::CopyWhereZeroRow(d + i, src + i, z + i, n - i);
}

namespace {

// CopyWhereRowSumZero over k rows: K rows fixed at compile time (the row
// pointers stay in registers), or K = 0 for any count up to kMaxRows.
constexpr int32_t kMaxRows = 64;

template <int32_t K>
void CopyWhereRowSumZeroK(float* const* rows, const float* const* src, int32_t count, int32_t n) {
  const int32_t k = K > 0 ? K : count;
  float* d[K > 0 ? K : kMaxRows];
  const float* s[K > 0 ? K : kMaxRows];
  for (int32_t a = 0; a < k; ++a) d[a] = rows[a], s[a] = src[a];
  const __m256 zero = _mm256_setzero_ps();
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 sum = _mm256_loadu_ps(d[0] + i);
    for (int32_t a = 1; a < k; ++a) sum = _mm256_add_ps(sum, _mm256_loadu_ps(d[a] + i));
    const __m256 where = _mm256_cmp_ps(sum, zero, _CMP_EQ_OQ);
    if (_mm256_movemask_ps(where) == 0) continue;
    for (int32_t a = 0; a < k; ++a)
      _mm256_storeu_ps(d[a] + i, _mm256_blendv_ps(_mm256_loadu_ps(d[a] + i), _mm256_loadu_ps(s[a] + i), where));
  }
  if (i == n) return;
  for (int32_t a = 0; a < k; ++a) d[a] += i, s[a] += i;
  scalar_rows::CopyWhereRowSumZero(d, s, k, n - i);
}

}  // namespace

void CopyWhereRowSumZero(float* const* rows, const float* const* src, int32_t k, int32_t n) {
  switch (k) {
    case 1: return CopyWhereRowSumZeroK<1>(rows, src, k, n);
    case 2: return CopyWhereRowSumZeroK<2>(rows, src, k, n);
    case 3: return CopyWhereRowSumZeroK<3>(rows, src, k, n);
    case 4: return CopyWhereRowSumZeroK<4>(rows, src, k, n);
    default: break;
  }
  if (k < 1) return;
  if (k > kMaxRows) return scalar_rows::CopyWhereRowSumZero(rows, src, k, n);
  CopyWhereRowSumZeroK<0>(rows, src, k, n);
}

}  // namespace avx2_rows
