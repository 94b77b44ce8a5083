// AVX2 forms of the per-combo gathers through int16 hand maps. The scalar
// forms in cards.cpp are the reference; callers pick these only when the
// processor has AVX2.
#include <immintrin.h>

#include <cstdint>

#include "game/cards.h"

void ExpandToComboGridAvx2(float* destination, const float* source, const int16_t* map, float absent) {
  const __m256 fill = _mm256_set1_ps(absent);
  int i = 0;
  for (; i + 8 <= kComboCount; i += 8) {
    __m256i index = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(map + i)));
    // Lanes with index >= 0 gather; the others keep the fill value.
    __m256 live = _mm256_castsi256_ps(_mm256_cmpgt_epi32(index, _mm256_set1_epi32(-1)));
    __m256 values = _mm256_mask_i32gather_ps(fill, source, index, live, 4);
    _mm256_storeu_ps(destination + i, values);
  }
  for (; i < kComboCount; ++i) destination[i] = map[i] >= 0 ? source[map[i]] : absent;
}

void GatherHandArrayAvx2(float* target, const float* source, const int16_t* map, int count) {
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    __m256i index = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(map + i)));
    _mm256_storeu_ps(target + i, _mm256_i32gather_ps(source, index, 4));
  }
  for (; i < count; ++i) target[i] = source[map[i]];
}
