// AVX-512 forms (16 lanes, masked tails) of the two 16-bit normalize
// kernels. Chosen only when UseAvx512() is true; results are identical to
// the scalar and AVX2 forms (exact division, same operation order).
// GCC 12 warns about the deliberately undefined upper halves inside its own
// AVX-512 intrinsics (clang has no such warning).
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include "storage/array_kernels.h"

namespace avx512_kernels {

namespace {

inline __m512 LoadU16x16AsFloat(const uint16_t* p, __mmask16 lanes) {
  return _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(lanes, p)));
}

inline __mmask16 LanesLeft(int32_t left) {
  return left >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << left) - 1);
}

}  // namespace

void NormalizeU16x2(const uint16_t* a, const uint16_t* b, float* p, float* q, int32_t n,
                    const float* def) {
  __m512 zero = _mm512_setzero_ps(), one = _mm512_set1_ps(1.0f), d0 = _mm512_set1_ps(def[0]);
  for (int32_t i = 0; i < n; i += 16) {
    __mmask16 lanes = LanesLeft(n - i);
    __m512 fa = LoadU16x16AsFloat(a + i, lanes), fb = LoadU16x16AsFloat(b + i, lanes);
    __m512 s = _mm512_add_ps(fa, fb);
    __mmask16 ok = _mm512_cmp_ps_mask(s, zero, _CMP_GT_OQ);
    __m512 v = _mm512_mask_div_ps(d0, ok, fa, s);
    _mm512_mask_storeu_ps(p + i, lanes, v);
    _mm512_mask_storeu_ps(q + i, lanes, _mm512_sub_ps(one, v));
  }
}

void NormalizeU16x3(const uint16_t* a, const uint16_t* b, const uint16_t* c, float* p, float* q,
                    float* r, int32_t n, const float* def) {
  __m512 zero = _mm512_setzero_ps(), one = _mm512_set1_ps(1.0f);
  __m512 d0 = _mm512_set1_ps(def[0]), d1 = _mm512_set1_ps(def[1]), d2 = _mm512_set1_ps(def[2]);
  for (int32_t i = 0; i < n; i += 16) {
    __mmask16 lanes = LanesLeft(n - i);
    __m512 fa = LoadU16x16AsFloat(a + i, lanes), fb = LoadU16x16AsFloat(b + i, lanes);
    __m512 fc = LoadU16x16AsFloat(c + i, lanes);
    __m512 s = _mm512_add_ps(_mm512_add_ps(fa, fb), fc);
    __mmask16 ok = _mm512_cmp_ps_mask(s, zero, _CMP_GT_OQ);
    __m512 inv = _mm512_div_ps(one, s);
    _mm512_mask_storeu_ps(p + i, lanes, _mm512_mask_mul_ps(d0, ok, fa, inv));
    _mm512_mask_storeu_ps(q + i, lanes, _mm512_mask_mul_ps(d1, ok, fb, inv));
    _mm512_mask_storeu_ps(r + i, lanes, _mm512_mask_mul_ps(d2, ok, fc, inv));
  }
}

}  // namespace avx512_kernels
