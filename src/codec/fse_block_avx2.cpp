// AVX2 form of the FSE block coder's kernel; equal to its scalar reference
// in fse_block.cpp for every input.
//
// NonZeroSymbols: 32 counts at a time compared with zero, the four compare
// results packed to bytes (the packs work within 128-bit halves, a dword
// permutation puts them back in symbol order) and their byte mask inverted;
// the group holding maxSymbolValue loads only its counts up to it (masked
// loads) and is cut at it.
#include <immintrin.h>

#include <cstring>

#include "codec/fse_block.h"

namespace avx2_kernels {

void NonZeroSymbols(uint64_t* words, const uint32_t* counts, uint32_t maxSymbolValue) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  uint32_t masks[8] = {};
  const uint32_t groups = maxSymbolValue / 32 + 1;
  for (uint32_t g = 0; g < groups; ++g) {
    const uint32_t base = 32 * g;
    __m256i x[4];
    for (uint32_t q = 0; q < 4; ++q) {
      const uint32_t first = base + 8 * q;
      // Lanes up to maxSymbolValue only: the counts past it may be unset.
      const __m256i keep = _mm256_cmpgt_epi32(
          _mm256_set1_epi32(static_cast<int32_t>(maxSymbolValue + 1) - static_cast<int32_t>(first)), lanes);
      x[q] = first + 8 <= maxSymbolValue + 1
                 ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(counts + first))
                 : _mm256_maskload_epi32(reinterpret_cast<const int*>(counts + first), keep);
    }
    // Counts are below 2^31, so the signed packs keep a non-zero count
    // non-zero.
    const __m256i packed = _mm256_permutevar8x32_epi32(
        _mm256_packs_epi16(_mm256_packs_epi32(x[0], x[1]), _mm256_packs_epi32(x[2], x[3])), order);
    masks[g] = ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(packed, zero)));
  }
  const uint32_t last = (maxSymbolValue + 1) % 32;
  if (last != 0) masks[groups - 1] &= (1u << last) - 1;
  memcpy(words, masks, 32);  // little-endian host: group 2w then 2w+1 in word w
}

}  // namespace avx2_kernels
