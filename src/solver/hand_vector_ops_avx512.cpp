// AVX-512 form of the fused multiply-add row (16 lanes); called only when
// UseAvx512() holds.
#include <immintrin.h>

#include <cmath>

#include "solver/hand_vector_ops.h"

void FmaIntoRowWide(float* d, const float* a, const float* b, int32_t n) {
  int32_t i = 0;
  for (; i + 16 <= n; i += 16)
    _mm512_storeu_ps(d + i, _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), _mm512_loadu_ps(d + i)));
  for (; i < n; ++i) d[i] = std::fmaf(a[i], b[i], d[i]);
}
