// AVX2 forms of the kernels of the FSE multi-stream coder. Each is equal to
// its scalar reference in scalar_kernels for every input.
//
// NonZeroGroupMasks: 32 values at a time packed to bytes with signed
// saturation (a non-zero value stays non-zero) and compared at once; then
// one compare per group of 8 values; the last short group through a masked
// load.
//
// PrefixSumRow16/32: the running sum of a vector in three (two) shifted adds
// within each 128-bit half, the low half's total added to the high half, and
// the total of all values before the vector (kept apart, so that the chain
// from vector to vector is one add) and the base (p[i] or p[0]) added on
// the way out. The values left after the last full
// vector continue the same sum in scalar. Sums wrap like the scalar ones,
// modulo the width of the lanes.
#include <immintrin.h>

#include <cstring>

#include "codec/fse_multi_stream.h"

namespace avx2_kernels {

void NonZeroGroupMasks(uint8_t* masks, const uint32_t* v, int32_t n) {
  const __m256i zero = _mm256_setzero_si256();
  // The dwords of the packed bytes in value order (the packs work within
  // each 128-bit half).
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  int32_t base = 0, g = 0;
  for (; base + 32 <= n; base += 32, g += 4) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + base));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + base + 8));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + base + 16));
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + base + 24));
    const __m256i packed = _mm256_permutevar8x32_epi32(
        _mm256_packs_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d)), order);
    const uint32_t zeros = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(packed, zero)));
    const uint32_t nonZero = ~zeros;
    memcpy(masks + g, &nonZero, 4);  // little-endian host: group g first
  }
  for (; base + 8 <= n; base += 8, ++g) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + base));
    uint32_t zeros = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(x, zero))));
    masks[g] = static_cast<uint8_t>(~zeros);
  }
  if (base < n) {
    // The last short group: its values only are loaded (masked lanes read
    // as zero and are cut off the mask).
    const int32_t length = n - base;
    const __m256i keep = _mm256_cmpgt_epi32(_mm256_set1_epi32(length), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const __m256i x = _mm256_maskload_epi32(reinterpret_cast<const int*>(v + base), keep);
    const uint32_t zeros = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(x, zero))));
    masks[g] = static_cast<uint8_t>(~zeros & ((1u << length) - 1));
  }
}

void PrefixSumRow16(uint16_t* x, const uint16_t* p, int32_t n, bool doubleDelta) {
  if (n <= 0) return;
  const uint16_t first = p ? p[0] : 0;
  const __m256i firstLanes = _mm256_set1_epi16(static_cast<int16_t>(first));
  const __m256i lastOfHalf = _mm256_set1_epi16(0x0F0E);  // bytes 14, 15 of each half
  __m256i carry = _mm256_setzero_si256();
  int32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
    v = _mm256_add_epi16(v, _mm256_slli_si256(v, 2));
    v = _mm256_add_epi16(v, _mm256_slli_si256(v, 4));
    v = _mm256_add_epi16(v, _mm256_slli_si256(v, 8));
    const __m256i halfTotals = _mm256_shuffle_epi8(v, lastOfHalf);
    v = _mm256_add_epi16(v, _mm256_permute2x128_si256(halfTotals, halfTotals, 0x08));
    const __m256i totals = _mm256_shuffle_epi8(v, lastOfHalf);
    const __m256i base =
        doubleDelta ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)) : firstLanes;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(x + i), _mm256_add_epi16(_mm256_add_epi16(v, carry), base));
    carry = _mm256_add_epi16(carry, _mm256_permute2x128_si256(totals, totals, 0x11));
  }
  uint32_t sum = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm256_castsi256_si128(carry)));
  for (; i < n; ++i) {
    sum += x[i];
    x[i] = static_cast<uint16_t>(sum + (doubleDelta ? static_cast<uint32_t>(p[i]) : first));
  }
}

void PrefixSumRow32(uint32_t* x, const uint32_t* p, int32_t n, bool doubleDelta) {
  if (n <= 0) return;
  const uint32_t first = p ? p[0] : 0u;
  const __m256i firstLanes = _mm256_set1_epi32(static_cast<int32_t>(first));
  const __m256i lastLane = _mm256_set1_epi32(7);
  __m256i carry = _mm256_setzero_si256();
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
    v = _mm256_add_epi32(v, _mm256_slli_si256(v, 4));
    v = _mm256_add_epi32(v, _mm256_slli_si256(v, 8));
    const __m256i halfTotals = _mm256_shuffle_epi32(v, 0xFF);
    v = _mm256_add_epi32(v, _mm256_permute2x128_si256(halfTotals, halfTotals, 0x08));
    const __m256i base =
        doubleDelta ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)) : firstLanes;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(x + i), _mm256_add_epi32(_mm256_add_epi32(v, carry), base));
    carry = _mm256_add_epi32(carry, _mm256_permutevar8x32_epi32(v, lastLane));
  }
  uint32_t sum = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm256_castsi256_si128(carry)));
  for (; i < n; ++i) {
    sum += x[i];
    x[i] = sum + (doubleDelta ? p[i] : first);
  }
}

}  // namespace avx2_kernels
