// AVX-512 form (16 lanes) of the uint16 zigzag-delta transform; results equal
// the scalar and AVX2 forms. Element 0 is done in scalar, then 16 lanes at a
// time from element 1, then a scalar tail. Runs only when UseAvx512().
// GCC 12 warns about the deliberately undefined upper halves inside its own
// AVX-512 conversion intrinsics (clang has no such warning).
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "codec/array_coder.h"

namespace avx512_kernels {

namespace {

inline __m512i LoadU16(const uint16_t* p) {
  return _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

inline __m512i ZigzagLanes(__m512i d) {
  return _mm512_xor_si512(_mm512_slli_epi32(d, 1), _mm512_srai_epi32(d, 31));
}

}  // namespace

int32_t DeltaTransform16(uint32_t* a, uint32_t* b, const uint16_t* x, const uint16_t* p, int32_t n) {
  if (n <= 0) return 0;
  int32_t i = 1;
  if (!p) {
    b[0] = Zigzag(x[0]);
    for (; i + 16 <= n; i += 16) {
      __m512i d = _mm512_sub_epi32(LoadU16(x + i), LoadU16(x + i - 1));
      _mm512_storeu_si512(b + i, ZigzagLanes(d));
    }
    for (; i < n; ++i) b[i] = Zigzag(int32_t{x[i]} - int32_t{x[i - 1]});
    return 0;
  }
  uint32_t first = Zigzag(int32_t{x[0]} - int32_t{p[0]});
  a[0] = b[0] = first;
  if (n <= 1) return 0;
  int32_t nonZeroA = 0, nonZeroB = 0;
  for (; i + 16 <= n; i += 16) {
    __m512i dx = _mm512_sub_epi32(LoadU16(x + i), LoadU16(x + i - 1));
    __m512i dp = _mm512_sub_epi32(LoadU16(p + i), LoadU16(p + i - 1));
    __m512i vb = ZigzagLanes(dx);
    __m512i va = ZigzagLanes(_mm512_sub_epi32(dx, dp));
    _mm512_storeu_si512(b + i, vb);
    _mm512_storeu_si512(a + i, va);
    nonZeroA += __builtin_popcount(_mm512_test_epi32_mask(va, va));
    nonZeroB += __builtin_popcount(_mm512_test_epi32_mask(vb, vb));
  }
  for (; i < n; ++i) {
    int32_t dx = int32_t{x[i]} - int32_t{x[i - 1]};
    int32_t dp = int32_t{p[i]} - int32_t{p[i - 1]};
    b[i] = Zigzag(dx);
    a[i] = Zigzag(dx - dp);
    nonZeroB += b[i] != 0;
    nonZeroA += a[i] != 0;
  }
  return nonZeroA < nonZeroB ? 1 : 0;
}

}  // namespace avx512_kernels
