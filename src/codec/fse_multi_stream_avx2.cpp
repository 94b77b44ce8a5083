// AVX2 form of the group-mask kernel of the FSE multi-stream coder: one
// compare per group of 8 values; the last short group is done in scalar.
// Equal to scalar_kernels::NonZeroGroupMasks for every input.
#include <immintrin.h>

#include "codec/fse_multi_stream.h"

namespace avx2_kernels {

void NonZeroGroupMasks(uint8_t* masks, const uint32_t* v, int32_t n) {
  const __m256i zero = _mm256_setzero_si256();
  int32_t base = 0, g = 0;
  for (; base + 8 <= n; base += 8, ++g) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + base));
    uint32_t zeros = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(x, zero))));
    masks[g] = static_cast<uint8_t>(~zeros);
  }
  if (base < n) scalar_kernels::NonZeroGroupMasks(masks + g, v + base, n - base);
}

}  // namespace avx2_kernels
