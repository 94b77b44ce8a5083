// AVX2 forms (8 lanes) of the zigzag-delta transform; results equal the
// scalar forms in array_coder.cpp for every input. Element 0 is done in
// scalar, then 8 lanes at a time from element 1, then a scalar tail.
#include <immintrin.h>

#include "codec/array_coder.h"

namespace avx2_kernels {

namespace {

inline __m256i ZigzagLanes(__m256i d) {
  return _mm256_xor_si256(_mm256_slli_epi32(d, 1), _mm256_srai_epi32(d, 31));
}

// Widened loads of 8 uint16 values as int32 lanes.
inline __m256i LoadU16(const uint16_t* p) {
  return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
inline __m256i LoadI32(const int32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// One body for both row types: Load gives the int32 lanes of 8 values.
// Zero lanes are counted by subtracting the all-ones compare results.
template <typename T, typename Load>
int32_t Transform(uint32_t* a, uint32_t* b, const T* x, const T* p, int32_t n, Load load) {
  if (n <= 0) return 0;
  auto value = [](T v) { return static_cast<int32_t>(v); };
  auto sub = [](int32_t u, int32_t v) {
    return static_cast<int32_t>(static_cast<uint32_t>(u) - static_cast<uint32_t>(v));
  };
  int32_t i = 1;
  if (!p) {
    b[0] = Zigzag(value(x[0]));
    for (; i + 8 <= n; i += 8) {
      __m256i d = _mm256_sub_epi32(load(x + i), load(x + i - 1));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(b + i), ZigzagLanes(d));
    }
    for (; i < n; ++i) b[i] = Zigzag(sub(value(x[i]), value(x[i - 1])));
    return 0;
  }
  uint32_t first = Zigzag(sub(value(x[0]), value(p[0])));
  a[0] = b[0] = first;
  if (n <= 1) return 0;
  const __m256i zero = _mm256_setzero_si256();
  __m256i zerosA = zero, zerosB = zero;
  for (; i + 8 <= n; i += 8) {
    __m256i dx = _mm256_sub_epi32(load(x + i), load(x + i - 1));
    __m256i dp = _mm256_sub_epi32(load(p + i), load(p + i - 1));
    __m256i vb = ZigzagLanes(dx);
    __m256i va = ZigzagLanes(_mm256_sub_epi32(dx, dp));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(b + i), vb);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + i), va);
    zerosA = _mm256_sub_epi32(zerosA, _mm256_cmpeq_epi32(va, zero));
    zerosB = _mm256_sub_epi32(zerosB, _mm256_cmpeq_epi32(vb, zero));
  }
  // Lane sums of (zerosA - zerosB): A has fewer non-zero entries exactly when
  // it has more zero entries.
  alignas(32) int32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_sub_epi32(zerosA, zerosB));
  int32_t moreZerosA = 0;
  for (int32_t k = 0; k < 8; ++k) moreZerosA += lanes[k];
  for (; i < n; ++i) {
    int32_t dx = sub(value(x[i]), value(x[i - 1]));
    int32_t dp = sub(value(p[i]), value(p[i - 1]));
    b[i] = Zigzag(dx);
    a[i] = Zigzag(sub(dx, dp));
    moreZerosA += (a[i] == 0) - (b[i] == 0);
  }
  return moreZerosA > 0 ? 1 : 0;
}

}  // namespace

int32_t DeltaTransform32(uint32_t* a, uint32_t* b, const int32_t* x, const int32_t* p, int32_t n) {
  return Transform(a, b, x, p, n, LoadI32);
}

int32_t DeltaTransform16(uint32_t* a, uint32_t* b, const uint16_t* x, const uint16_t* p, int32_t n) {
  return Transform(a, b, x, p, n, LoadU16);
}

}  // namespace avx2_kernels
