// AVX-512 forms of the 32-bit sparse mask codec (format in sparse_codecs.h):
// one 16-lane compare per group gives the mask directly, compress-store and
// expand-load move exactly the non-zero values. Partial groups use masked
// loads and stores, so nothing past the row or the buffers is touched.
// Output is identical to the scalar reference in sparse_codecs.cpp.
#include <immintrin.h>

#include <bit>

#include "codec/sparse_codecs.h"

namespace avx512_kernels {

int32_t EncodeNonZero32(int32_t* valuesOut, uint16_t* masksOut, const int32_t* row, int32_t count) {
  int32_t n = 0;
  for (int32_t base = 0; base < count; base += 16) {
    int32_t len = count - base < 16 ? count - base : 16;
    __mmask16 lanes = static_cast<__mmask16>((1u << len) - 1);
    __m512i v = _mm512_maskz_loadu_epi32(lanes, row + base);
    __mmask16 m = _mm512_mask_cmpneq_epi32_mask(lanes, v, _mm512_setzero_si512());
    _mm512_mask_compressstoreu_epi32(valuesOut + n, m, v);
    n += std::popcount(static_cast<uint32_t>(m));
    masksOut[base / 16] = static_cast<uint16_t>(m);
  }
  return n;
}

void DecodeNonZero32(int32_t* rowOut, const int32_t* values, const uint16_t* masks, int32_t count) {
  int32_t n = 0;
  for (int32_t base = 0; base < count; base += 16) {
    int32_t len = count - base < 16 ? count - base : 16;
    __mmask16 lanes = static_cast<__mmask16>((1u << len) - 1);
    __mmask16 m = static_cast<__mmask16>(masks[base / 16] & lanes);
    __m512i v = _mm512_maskz_expandloadu_epi32(m, values + n);
    _mm512_mask_storeu_epi32(rowOut + base, lanes, v);
    n += std::popcount(static_cast<uint32_t>(m));
  }
}

}  // namespace avx512_kernels
