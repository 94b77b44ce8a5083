// AVX-512 forms of the single-node showdown and fold kernels (see
// terminal_kernels.h); run only when UseAvx512() holds.
//
// The collection passes are those of the other forms. The per-hand passes
// look up the card accumulators of 16 hands at a time without gathers: the
// 52 accumulators (padded to 64) sit in four 16-lane registers, two
// two-register permutes pick by the low five bits of a card index and a
// blend by its bit 5 picks the half. The lookups are exact, and the
// arithmetic is that of the scalar reference in the same order, so every
// output carries the reference's bits.
// GCC 12 warns about the deliberately undefined upper halves inside its own
// AVX-512 conversion intrinsics (clang has no such warning).
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "solver/terminal_collection.h"
#include "solver/terminal_kernels.h"

namespace avx512_terminal {
namespace {

using namespace terminal_collection;

// The 64-entry table A[0..63] in four registers.
struct CardTable {
  __m512 q0, q1, q2, q3;
};

inline CardTable LoadTable(const float* A) {
  return CardTable{_mm512_load_ps(A), _mm512_load_ps(A + 16), _mm512_load_ps(A + 32), _mm512_load_ps(A + 48)};
}

inline __m512 Lookup(const CardTable& t, __m512i index) {
  const __m512 low = _mm512_permutex2var_ps(t.q0, index, t.q1);
  const __m512 high = _mm512_permutex2var_ps(t.q2, index, t.q3);
  return _mm512_mask_blend_ps(_mm512_test_epi32_mask(index, _mm512_set1_epi32(32)), low, high);
}

// Lanes of the hands [i, i + 16) that lie below limit.
inline __mmask16 LanesBelow(int32_t i, int32_t limit) {
  const int32_t count = limit - i;
  return count >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << count) - 1);
}

// Card indexes of the hands of mask m from i on.
inline void LoadCards(const uint16_t* packed, int32_t i, __mmask16 m, __m512i& lo, __m512i& hi) {
  const __m512i w = _mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(m, packed + i));
  lo = _mm512_and_si512(w, _mm512_set1_epi32(0xFF));
  hi = _mm512_srli_epi32(w, 8);
}

// out[h] = T - A[lo_h] - A[hi_h] over [i, end) of a list of n hands whose
// value pass writes its groups in list order: a step may run past end (up
// to n), since the groups after this one write those hands again.
inline void TotalMinusCards(float* out, int32_t i, int32_t end, int32_t n, float T, const float* A,
                            const uint16_t* packed) {
  const CardTable table = LoadTable(A);
  const __m512 t = _mm512_set1_ps(T);
  for (; i < end; i += 16) {
    const __mmask16 m = LanesBelow(i, n);
    __m512i lo, hi;
    LoadCards(packed, i, m, lo, hi);
    _mm512_mask_storeu_ps(out + i, m, _mm512_sub_ps(_mm512_sub_ps(t, Lookup(table, lo)), Lookup(table, hi)));
  }
}

}  // namespace

void ShowdownKernel(float* out, const float* reach, int32_t n, const int16_t* runLengths,
                    const uint16_t* packedHands, float stake, const uint16_t* masks) {
  if (!reach) {
    std::memset(out, 0, sizeof(float) * n);
    return;
  }
  alignas(64) float A[64] = {};
  float T = 0.0f;
  Group groups[kMaxRunoutHands];
  Collected hands[kMaxRunoutHands];
  int32_t groupCount, collected;
  Collect(reach, n, runLengths, packedHands, stake, masks, true, A, T, groups, groupCount, hands,
          collected);
  if (std::fabs(T) <= FLT_MIN) {
    std::memset(out, 0, sizeof(float) * n);
    return;
  }
  int32_t i = 0, c = 0;
  for (int32_t g = 0; g < groupCount; ++g) {
    const Group& group = groups[g];
    int32_t end = i + group.length;
    if (group.oppCount > 0) {
      AddCollected(A, hands, c, group.oppCount);
      T += group.e;
      TotalMinusCards(out, i, end, n, T, A, packedHands);
      AddCollected(A, hands, c, group.oppCount);
      T += group.e;
      c += group.oppCount;
    } else {
      TotalMinusCards(out, i, end, n, T, A, packedHands);
    }
    i = end;
  }
}

void FoldKernel(float* out, const float* reach, int32_t n, const uint16_t* packedHands,
                float stake) {
  if (!reach) {
    std::memset(out, 0, sizeof(float) * n);
    return;
  }
  alignas(64) float A[64] = {};
  float T = 0.0f;
  // The hands with reach > 0, 16 at a time by one compare, in list order.
  {
    float total = 0.0f;
    auto take = [&](int32_t h) {
      float t = reach[h] * stake;
      A[Lo(packedHands[h])] += t;
      A[Hi(packedHands[h])] += t;
      total += t;
    };
    for (int32_t h = 0; h < n; h += 16) {
      const __mmask16 m = LanesBelow(h, n);
      uint32_t bits = _mm512_mask_cmp_ps_mask(m, _mm512_maskz_loadu_ps(m, reach + h), _mm512_setzero_ps(), _CMP_GT_OQ);
      while (bits) {
        const int32_t q = __builtin_ctz(bits);
        bits &= bits - 1;
        take(h + q);
      }
    }
    T = total;
  }
  if (std::fabs(T) <= FLT_MIN) {
    std::memset(out, 0, sizeof(float) * n);
    return;
  }
  const CardTable table = LoadTable(A);
  const __m512 vT = _mm512_set1_ps(T), vStake = _mm512_set1_ps(stake);
  for (int32_t i = 0; i < n; i += 16) {
    const __mmask16 m = LanesBelow(i, n);
    __m512i lo, hi;
    LoadCards(packedHands, i, m, lo, hi);
    const __m512 own = _mm512_add_ps(_mm512_mul_ps(vStake, _mm512_maskz_loadu_ps(m, reach + i)), vT);
    const __m512 cards = _mm512_add_ps(Lookup(table, lo), Lookup(table, hi));
    _mm512_mask_storeu_ps(out + i, m, _mm512_sub_ps(own, cards));
  }
}

void FoldKernelRake(float* out, const float* reach, int32_t n, const uint16_t* packedHands,
                    float stake, float rake) {
  FoldKernel(out, reach, n, packedHands, RakedFoldStake(stake, rake));
}

}  // namespace avx512_terminal
