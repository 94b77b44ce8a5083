// AVX2+FMA form of the fused multiply-add row (8 lanes, 16-element unrolling).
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
