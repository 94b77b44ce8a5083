// AVX2+FMA forms of the terminal value kernels (see terminal_kernels.h).
//
// Single-node kernels: the collection over the opponent hands is a scatter
// into 52 card accumulators and stays scalar; the per-hand passes gather the
// accumulators of the hands' two cards 8 hands at a time.
// Multi-node kernels: every card accumulator is one 8-lane vector, lane l
// belonging to node l, so up to 8 nodes share one walk over the runs.
#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "base/output.h"
#include "solver/terminal_collection.h"
#include "solver/terminal_kernels.h"

namespace avx2_terminal {
namespace {

using namespace terminal_collection;

// Card indexes of 8 consecutive hands.
inline void LoadCards(const uint16_t* packed, __m256i& lo, __m256i& hi) {
  __m256i w = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(packed)));
  lo = _mm256_and_si256(w, _mm256_set1_epi32(0xFF));
  hi = _mm256_srli_epi32(w, 8);
}

// out[h] = T - A[lo_h] - A[hi_h] over [i, end) of a list of n hands whose
// value pass writes its groups in list order: a step of 8 hands may run past
// end (up to n), since the groups after this one write those hands again.
inline void TotalMinusCards(float* out, int32_t i, int32_t end, int32_t n, float T, const float* A,
                            const uint16_t* packed) {
  __m256 t = _mm256_set1_ps(T);
  for (; i < end && i + 8 <= n; i += 8) {
    __m256i lo, hi;
    LoadCards(packed + i, lo, hi);
    __m256 v = _mm256_sub_ps(_mm256_sub_ps(t, _mm256_i32gather_ps(A, lo, 4)),
                             _mm256_i32gather_ps(A, hi, 4));
    _mm256_storeu_ps(out + i, v);
  }
  for (; i < end; ++i) out[i] = T - A[Lo(packed[i])] - A[Hi(packed[i])];
}

// AccumulateFold with the hands of reach > 0 found 8 at a time by one
// compare: the same hands in the same order, without a branch per hand.
inline void AccumulateFoldBlocks(const float* reach, int32_t n, const uint16_t* packed, float stake, float* A,
                                 float& T) {
  float total = T;
  auto take = [&](int32_t h) {
    float t = reach[h] * stake;
    A[Lo(packed[h])] += t;
    A[Hi(packed[h])] += t;
    total += t;
  };
  const __m256 zero = _mm256_setzero_ps();
  int32_t h = 0;
  for (; h + 8 <= n; h += 8) {
    uint32_t bits = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(reach + h), zero, _CMP_GT_OQ)));
    while (bits) {
      const int32_t q = __builtin_ctz(bits);
      bits &= bits - 1;
      take(h + q);
    }
  }
  for (; h < n; ++h)
    if (reach[h] > 0.0f) take(h);
  T = total;
}

}  // namespace

void ShowdownKernel(float* out, const float* reach, int32_t n, const int16_t* runLengths,
                    const uint16_t* packedHands, float stake, const uint16_t* masks) {
  if (!reach) {
    std::memset(out, 0, sizeof(float) * n);
    return;
  }
  alignas(32) float A[52] = {};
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

void ShowdownKernelRake(float* out, const float* reach, int32_t n, const int16_t* runLengths,
                        const uint16_t* packedHands, float stake, float rake,
                        const uint16_t* masks) {
  if (!reach) {
    std::memset(out, 0, sizeof(float) * n);
    return;
  }
  alignas(32) float A[52] = {};
  float T = 0.0f;
  Group groups[kMaxRunoutHands];
  Collected hands[kMaxRunoutHands];
  int32_t groupCount, collected;
  Collect(reach, n, runLengths, packedHands, stake, masks, false, A, T, groups, groupCount, hands,
          collected);
  const float keep = 1.0f - rake;
  const float keepWin = 1.0f - rake - rake;
  const __m256 vKeep = _mm256_set1_ps(keep), vKeepWin = _mm256_set1_ps(keepWin);
  const __m256 vRake = _mm256_set1_ps(rake), vStake = _mm256_set1_ps(stake);
  // Forward pass, weakest group first.
  int32_t i = 0, c = 0;
  for (int32_t g = 0; g < groupCount; ++g) {
    const Group& group = groups[g];
    int32_t first = i, end = i + group.length;
    __m256 vT = _mm256_set1_ps(T);
    __m256 factor = group.oppCount > 0 ? vKeep : vKeepWin;
    float f = group.oppCount > 0 ? keep : keepWin;
    for (i = first; i + 8 <= end; i += 8) {
      __m256i lo, hi;
      LoadCards(packedHands + i, lo, hi);
      __m256 v = _mm256_sub_ps(_mm256_sub_ps(vT, _mm256_i32gather_ps(A, lo, 4)),
                               _mm256_i32gather_ps(A, hi, 4));
      _mm256_storeu_ps(out + i, _mm256_mul_ps(factor, v));
    }
    for (; i < end; ++i)
      out[i] = f * (T - A[Lo(packedHands[i])] - A[Hi(packedHands[i])]);
    if (group.oppCount > 0) {
      AddCollected(A, hands, c, group.oppCount);
      T += group.e;
      c += group.oppCount;
      vT = _mm256_set1_ps(T);
      for (i = first; i + 8 <= end; i += 8) {
        __m256i lo, hi;
        LoadCards(packedHands + i, lo, hi);
        __m256 own = _mm256_add_ps(_mm256_mul_ps(vStake, _mm256_loadu_ps(reach + i)), vT);
        __m256 cards = _mm256_add_ps(_mm256_i32gather_ps(A, lo, 4), _mm256_i32gather_ps(A, hi, 4));
        __m256 v = _mm256_loadu_ps(out + i);
        _mm256_storeu_ps(out + i, _mm256_sub_ps(v, _mm256_mul_ps(vRake, _mm256_sub_ps(own, cards))));
      }
      for (; i < end; ++i)
        out[i] -= rake * ((stake * reach[i] + T) -
                          (A[Lo(packedHands[i])] + A[Hi(packedHands[i])]));
    }
    i = end;
  }
  // Backward pass, strongest group first.
  std::memset(A, 0, sizeof(A));
  T = 0.0f;
  i = n;
  c = collected;
  for (int32_t g = groupCount - 1; g >= 0; --g) {
    const Group& group = groups[g];
    int32_t first = i - group.length;
    __m256 vT = _mm256_set1_ps(T);
    int32_t h = first;
    for (; h + 8 <= i; h += 8) {
      __m256i lo, hi;
      LoadCards(packedHands + h, lo, hi);
      __m256 loss = _mm256_sub_ps(_mm256_sub_ps(vT, _mm256_i32gather_ps(A, lo, 4)),
                                  _mm256_i32gather_ps(A, hi, 4));
      _mm256_storeu_ps(out + h, _mm256_sub_ps(_mm256_loadu_ps(out + h), loss));
    }
    for (; h < i; ++h) out[h] -= T - A[Lo(packedHands[h])] - A[Hi(packedHands[h])];
    if (group.oppCount > 0) {
      AddCollected(A, hands, c - group.oppCount, group.oppCount);
      T += group.e;
      c -= group.oppCount;
    }
    i = first;
  }
}

void FoldKernel(float* out, const float* reach, int32_t n, const uint16_t* packedHands,
                float stake) {
  if (!reach) {
    std::memset(out, 0, sizeof(float) * n);
    return;
  }
  alignas(32) float A[52] = {};
  float T = 0.0f;
  AccumulateFoldBlocks(reach, n, packedHands, stake, A, T);
  if (std::fabs(T) <= FLT_MIN) {
    std::memset(out, 0, sizeof(float) * n);
    return;
  }
  const __m256 vT = _mm256_set1_ps(T), vStake = _mm256_set1_ps(stake);
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256i lo, hi;
    LoadCards(packedHands + i, lo, hi);
    __m256 own = _mm256_add_ps(_mm256_mul_ps(vStake, _mm256_loadu_ps(reach + i)), vT);
    __m256 cards = _mm256_add_ps(_mm256_i32gather_ps(A, lo, 4), _mm256_i32gather_ps(A, hi, 4));
    _mm256_storeu_ps(out + i, _mm256_sub_ps(own, cards));
  }
  for (; i < n; ++i)
    out[i] = (stake * reach[i] + T) - (A[Lo(packedHands[i])] + A[Hi(packedHands[i])]);
}

void FoldKernelRake(float* out, const float* reach, int32_t n, const uint16_t* packedHands,
                    float stake, float rake) {
  FoldKernel(out, reach, n, packedHands, RakedFoldStake(stake, rake));
}

void PairedShowdownKernel(float* showdownOut, float* foldOut, const float* reach, int32_t n,
                          const int16_t* runLengths, const uint16_t* packedHands,
                          float showdownStake, float foldStake, const uint16_t* masks) {
  if (!reach) {
    ZeroOutputs(showdownOut, foldOut, n);
    return;
  }
  float raw[52] = {};
  float rawTotal = 0.0f;
  Group groups[kMaxRunoutHands];
  Collected hands[kMaxRunoutHands];
  int32_t groupCount, collected;
  CollectRaw(reach, n, runLengths, packedHands, showdownStake, masks, raw, rawTotal, groups,
             groupCount, hands, collected);
  if (std::fabs(rawTotal) <= FLT_MIN) {
    ZeroOutputs(showdownOut, foldOut, n);
    return;
  }
  alignas(32) float A[56], F[56];
  for (int c = 0; c < 52; ++c) {
    A[c] = -(showdownStake * raw[c]);
    F[c] = foldStake * raw[c];
  }
  float T = -(showdownStake * rawTotal);
  const float foldTotal = foldStake * rawTotal;
  const __m256 vFoldTotal = _mm256_set1_ps(foldTotal), vFoldStake = _mm256_set1_ps(foldStake);
  int32_t i = 0, c = 0;
  for (int32_t g = 0; g < groupCount; ++g) {
    const Group& group = groups[g];
    int32_t end = i + group.length;
    bool withOwn = group.oppCount > 0;
    if (withOwn) {
      AddCollected(A, hands, c, group.oppCount);
      T += group.e;
    }
    TotalMinusCards(showdownOut, i, end, n, T, A, packedHands);
    int32_t h = i;
    for (; h < end && h + 8 <= n; h += 8) {  // may run past end, see TotalMinusCards
      __m256i lo, hi;
      LoadCards(packedHands + h, lo, hi);
      __m256 base = withOwn ? _mm256_add_ps(_mm256_mul_ps(vFoldStake, _mm256_loadu_ps(reach + h)),
                                            vFoldTotal)
                            : vFoldTotal;
      __m256 cards = _mm256_add_ps(_mm256_i32gather_ps(F, lo, 4), _mm256_i32gather_ps(F, hi, 4));
      _mm256_storeu_ps(foldOut + h, _mm256_sub_ps(base, cards));
    }
    for (; h < end; ++h) {
      int lo = Lo(packedHands[h]), hi = Hi(packedHands[h]);
      foldOut[h] = withOwn ? (foldStake * reach[h] + foldTotal) - (F[lo] + F[hi])
                           : foldTotal - (F[lo] + F[hi]);
    }
    if (withOwn) {
      AddCollected(A, hands, c, group.oppCount);
      T += group.e;
      c += group.oppCount;
    }
    i = end;
  }
}

void PairedShowdownKernel2(float* showdownOut, float* foldOut, const float* showdownReach,
                           const float* foldReach, int32_t n, const int16_t* runLengths,
                           float showdownStake, float foldStake, const uint16_t* packedHands,
                           const uint16_t* masks) {
  // The two-reach walk examines every hand of a marked run for both reaches;
  // its per-hand passes are the gathers of the single-node kernels.
  if (!showdownReach && !foldReach) {
    ZeroOutputs(showdownOut, foldOut, n);
    return;
  }
  alignas(32) float A[52] = {}, F[52] = {};
  float T = 0.0f, foldTotal = 0.0f;
  Group groups[kMaxRunoutHands];
  Collected hands[kMaxRunoutHands];
  int32_t groupCount, collected;
  CollectTwoReach(showdownReach, foldReach, n, runLengths, packedHands, showdownStake, foldStake,
                  masks, A, T, F, foldTotal, groups, groupCount, hands, collected);
  if (std::fabs(T) <= FLT_MIN && std::fabs(foldTotal) <= FLT_MIN) {
    ZeroOutputs(showdownOut, foldOut, n);
    return;
  }
  const __m256 vFoldTotal = _mm256_set1_ps(foldTotal), vFoldStake = _mm256_set1_ps(foldStake);
  int32_t i = 0, c = 0;
  for (int32_t g = 0; g < groupCount; ++g) {
    const Group& group = groups[g];
    int32_t end = i + group.length;
    AddCollected(A, hands, c, group.oppCount);
    if (group.oppCount > 0) T += group.e;
    TotalMinusCards(showdownOut, i, end, n, T, A, packedHands);
    int32_t h = i;
    for (; h < end && h + 8 <= n; h += 8) {  // may run past end, see TotalMinusCards
      __m256i lo, hi;
      LoadCards(packedHands + h, lo, hi);
      __m256 own = foldReach ? _mm256_mul_ps(vFoldStake, _mm256_loadu_ps(foldReach + h))
                             : _mm256_setzero_ps();
      __m256 cards = _mm256_add_ps(_mm256_i32gather_ps(F, lo, 4), _mm256_i32gather_ps(F, hi, 4));
      _mm256_storeu_ps(foldOut + h, _mm256_sub_ps(_mm256_add_ps(own, vFoldTotal), cards));
    }
    for (; h < end; ++h) {
      int lo = Lo(packedHands[h]), hi = Hi(packedHands[h]);
      float own = foldReach ? foldStake * foldReach[h] : 0.0f;
      foldOut[h] = (own + foldTotal) - (F[lo] + F[hi]);
    }
    AddCollected(A, hands, c, group.oppCount);
    if (group.oppCount > 0) T += group.e;
    c += group.oppCount;
    i = end;
  }
}

namespace {

// The multi-node kernels work lane-major: one 8-lane vector per hand, lane l
// belonging to node l. Reaches are turned lane-major and the results back to
// one array per node by 8x8 transposes of blocks of 8 hands, so the per-hand
// loops never go through memory lane by lane.

// In-place transpose of 8 rows of 8 floats.
inline void Transpose8(__m256* r) {
  __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  __m256 s0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  __m256 s1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  __m256 s2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  __m256 s3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  __m256 s4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
  __m256 s5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
  __m256 s6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
  __m256 s7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
  r[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
  r[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
  r[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
  r[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
  r[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
  r[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
  r[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
  r[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// RT[h] = the k reaches of hand h (lanes k..7 zero).
inline void LaneMajorReaches(int32_t k, const float* const* reaches, int32_t n, __m256* RT) {
  int32_t h = 0;
  for (; h + 8 <= n; h += 8) {
    __m256 r[8];
    for (int32_t l = 0; l < 8; ++l) r[l] = l < k ? _mm256_loadu_ps(reaches[l] + h) : _mm256_setzero_ps();
    Transpose8(r);
    for (int32_t q = 0; q < 8; ++q) RT[h + q] = r[q];
  }
  for (; h < n; ++h) {
    alignas(32) float v[8] = {};
    for (int32_t l = 0; l < k; ++l) v[l] = reaches[l][h];
    RT[h] = _mm256_load_ps(v);
  }
}

// outs[l][at + q] = lane l of V[q] for q < 8, l < k.
inline void StoreNodeMajorBlock(int32_t k, float* const* outs, int32_t at, const __m256* V) {
  __m256 r[8];
  for (int32_t q = 0; q < 8; ++q) r[q] = V[q];
  Transpose8(r);
  for (int32_t l = 0; l < k; ++l) _mm256_storeu_ps(outs[l] + at, r[l]);
}

// outs[l][at + i] = lane l of V[i] for i < n, l < k.
inline void StoreNodeMajor(int32_t k, float* const* outs, int32_t n, const __m256* V, int32_t at = 0) {
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) StoreNodeMajorBlock(k, outs, at + i, V + i);
  for (; i < n; ++i) {
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, V[i]);
    for (int32_t l = 0; l < k; ++l) outs[l][at + i] = lanes[l];
  }
}

// A[0..51] = 0 by 52 vector stores: the compiler's memset of the array is a
// rep stos, whose start-up costs more than the stores at this size.
inline void ZeroAccumulators(__m256* A) {
  const __m256 zero = _mm256_setzero_ps();
#pragma GCC unroll 52
  for (int32_t c = 0; c < 52; ++c) _mm256_store_ps(reinterpret_cast<float*>(A + c), zero);
}

inline bool AllLanesTiny(__m256 T) {
  __m256 absT = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), T);
  __m256 big = _mm256_cmp_ps(absT, _mm256_set1_ps(FLT_MIN), _CMP_GT_OQ);
  return _mm256_movemask_ps(big) == 0;
}

inline bool AnyLanePositive(__m256 r) {
  return _mm256_movemask_ps(_mm256_cmp_ps(r, _mm256_setzero_ps(), _CMP_GT_OQ)) != 0;
}

struct LaneGroup {
  __m256 e;
  int32_t oppCount;
  int32_t length;
};

// Collection of the multi-node showdown kernels over lane-major reaches.
// With subtract the card accumulators and totals take -t (no-rake kernel);
// the collected hands' indexes go to handIndex.
inline void CollectLanes(const __m256* RT, int32_t n, const int16_t* runLengths, const uint16_t* packed,
                         __m256 vStake, const uint16_t* masks, bool subtract, __m256* A, __m256& T,
                         LaneGroup* groups, int32_t& groupCount, int16_t* handIndex, int32_t& collected) {
  groupCount = 0;
  collected = 0;
  for (int32_t j = 0, start = 0; start < n; start += runLengths[j], ++j) {
    int32_t length = runLengths[j];
    LaneGroup group{_mm256_setzero_ps(), 0, length};
    ForEachOpponentHand(
        start, length, masks[j], [&](int32_t h) { return AnyLanePositive(RT[h]); },
        [&](int32_t h) {
          __m256 t = _mm256_mul_ps(vStake, RT[h]);
          if (subtract) {
            A[Lo(packed[h])] = _mm256_sub_ps(A[Lo(packed[h])], t);
            A[Hi(packed[h])] = _mm256_sub_ps(A[Hi(packed[h])], t);
          }
          group.e = _mm256_add_ps(group.e, t);
          handIndex[collected++] = static_cast<int16_t>(h);
          ++group.oppCount;
        });
    if (group.oppCount > 0 && subtract) T = _mm256_sub_ps(T, group.e);
    CloseRun(groups, groupCount, group);
  }
}

inline void AddLaneGroup(const __m256* RT, const uint16_t* packed, __m256 vStake, const int16_t* handIndex,
                         int32_t first, int32_t count, __m256* A) {
  for (int32_t q = first; q < first + count; ++q) {
    int32_t h = handIndex[q];
    __m256 t = _mm256_mul_ps(vStake, RT[h]);
    A[Lo(packed[h])] = _mm256_add_ps(A[Lo(packed[h])], t);
    A[Hi(packed[h])] = _mm256_add_ps(A[Hi(packed[h])], t);
  }
}

inline __m256 LoadStakes(int32_t k, const float* stakes) {
  alignas(32) float v[8] = {};
  for (int32_t l = 0; l < k; ++l) v[l] = stakes[l];
  return _mm256_load_ps(v);
}

// Per-thread scratch of the multi-node kernels: lane-major reaches, values,
// group records and collected hands (index for the rake kernel; for the
// no-rake kernel the stake-weighted lanes and cards in collection order),
// and a row that takes the values of unused lanes.
struct LaneScratch {
  __m256 reaches[kMaxRunoutHands];
  __m256 values[kMaxRunoutHands];
  __m256 weights[kMaxRunoutHands];
  LaneGroup groups[kMaxRunoutHands];
  int16_t handIndex[kMaxRunoutHands];
  uint16_t cards[kMaxRunoutHands];
  float unusedRow[kMaxRunoutHands];
};

// The reaches of hand h in lanes 0..k-1 from the node rows, zeros in the
// others.
template <int32_t k>
inline __m256 HandLanes(const float* const* rows, int32_t h) {
  auto lane = [&](int32_t l) { return l < k ? rows[l][h] : 0.0f; };
  return _mm256_setr_ps(lane(0), lane(1), lane(2), lane(3), lane(4), lane(5), lane(6), lane(7));
}

// Collection of the no-rake multi-node showdown kernel straight from the
// node rows: only the hands a mask selects are turned lane-major, one at a
// time, and their weights t = s x R go to the scratch in collection order,
// so the value pass re-adds them without touching the reaches again. Long
// runs are scanned 8 hands at a time with one compare per row. Takes the
// same hands in the same order with the same weights as CollectLanes over
// lane-major reaches.
template <int32_t k>
inline void CollectRows(const float* const* rows, int32_t n, const int16_t* runLengths,
                        const uint16_t* packed, __m256 vStake, const uint16_t* masks, __m256* A, __m256& T,
                        LaneScratch& s, int32_t& groupCount, int32_t& collected) {
  groupCount = 0;
  collected = 0;
  const __m256 zero = _mm256_setzero_ps();
  for (int32_t j = 0, start = 0; start < n; start += runLengths[j], ++j) {
    const int32_t length = runLengths[j];
    LaneGroup group{zero, 0, length};
    auto take = [&](int32_t h, __m256 r) {
      const __m256 t = _mm256_mul_ps(vStake, r);
      const uint16_t cards = packed[h];
      A[Lo(cards)] = _mm256_sub_ps(A[Lo(cards)], t);
      A[Hi(cards)] = _mm256_sub_ps(A[Hi(cards)], t);
      group.e = _mm256_add_ps(group.e, t);
      s.weights[collected] = t;
      s.cards[collected++] = cards;
      ++group.oppCount;
    };
    const uint16_t mask = masks[j];
    if (mask == 0) {
    } else if (length > 16) {
      int32_t h = start;
      const int32_t end = start + length;
      for (; h + 8 <= end; h += 8) {
        uint32_t any = 0;
        for (int32_t l = 0; l < k; ++l)
          any |= static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(rows[l] + h), zero, _CMP_GT_OQ)));
        while (any) {
          const int32_t q = __builtin_ctz(any);
          any &= any - 1;
          take(h + q, HandLanes<k>(rows, h + q));
        }
      }
      for (; h < end; ++h) {
        const __m256 r = HandLanes<k>(rows, h);
        if (AnyLanePositive(r)) take(h, r);
      }
    } else {
      uint32_t bits = mask;
      while (bits) {
        const int32_t q = __builtin_ctz(bits);
        bits &= bits - 1;
        take(start + q, HandLanes<k>(rows, start + q));
      }
    }
    if (group.oppCount > 0) T = _mm256_sub_ps(T, group.e);
    CloseRun(s.groups, groupCount, group);
  }
}

// Adds the weights of collected hands [first, first + count) to their cards.
inline void AddCollectedLanes(const LaneScratch& s, int32_t first, int32_t count, __m256* A) {
  for (int32_t q = first; q < first + count; ++q) {
    const __m256 t = s.weights[q];
    A[Lo(s.cards[q])] = _mm256_add_ps(A[Lo(s.cards[q])], t);
    A[Hi(s.cards[q])] = _mm256_add_ps(A[Hi(s.cards[q])], t);
  }
}

LaneScratch& ThreadLaneScratch() {
  alignas(32) static thread_local LaneScratch scratch;
  return scratch;
}

// The multi-node showdown kernel for k lanes, k fixed at compile time so
// that a hand's lanes are read from the k node rows only.
template <int32_t k>
void ShowdownLanes(float* const* outs, const float* const* reaches, int32_t n, const int16_t* runLengths,
                   const uint16_t* packedHands, const float* stakes, const uint16_t* masks) {
  LaneScratch& s = ThreadLaneScratch();
  __m256 A[52];
  ZeroAccumulators(A);
  __m256 T = _mm256_setzero_ps();
  const __m256 vStake = LoadStakes(k, stakes);
  int32_t groupCount, collected;
  CollectRows<k>(reaches, n, runLengths, packedHands, vStake, masks, A, T, s, groupCount, collected);
  if (AllLanesTiny(T)) {
    for (int32_t l = 0; l < k; ++l) std::memset(outs[l], 0, sizeof(float) * n);
    return;
  }
  // The value pass walks the hands 8 at a time, whatever the groups: a group
  // that starts at hand i first takes its own hands' weights back (and its
  // total), and the group before it is closed the same way. The 8 values of
  // a block stay in registers and go node-major by one transpose.
  // Group 0 opens before the walk; at every later group start i < n there
  // is a next group, as the group lengths add up to n. The totals take a
  // group's sum through a blend that keeps T for a group without hands, so
  // only the length of the add loop depends on the groups.
  auto addGroupTotal = [&](const LaneGroup& group) {
    const __m256 taken = _mm256_castsi256_ps(_mm256_set1_epi32(group.oppCount > 0 ? -1 : 0));
    T = _mm256_blendv_ps(T, _mm256_add_ps(T, group.e), taken);
  };
  int32_t g = 0, c = 0, groupEnd = s.groups[0].length;
  AddCollectedLanes(s, 0, s.groups[0].oppCount, A);
  addGroupTotal(s.groups[0]);
  auto nextGroup = [&]() {
    // The hands of the group closed and of the group opened are one range
    // of the collected hands, the closed group's first: one loop adds them
    // in the same order as two.
    const int32_t first = c, closed = s.groups[g].oppCount;
    addGroupTotal(s.groups[g]);
    c += closed;
    ++g;
    addGroupTotal(s.groups[g]);
    AddCollectedLanes(s, first, closed + s.groups[g].oppCount, A);
    groupEnd += s.groups[g].length;
  };
  // Rows of the unused lanes go to a scratch row, so that every block
  // stores all 8 rows straight from the registers.
  float* rowsOut[8];
  for (int32_t l = 0; l < 8; ++l) rowsOut[l] = l < k ? outs[l] : s.unusedRow;
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 r[8];
#pragma GCC unroll 8
    for (int32_t q = 0; q < 8; ++q) {
      if (i + q == groupEnd) nextGroup();
      const uint16_t cards = packedHands[i + q];
      r[q] = _mm256_sub_ps(_mm256_sub_ps(T, A[Lo(cards)]), A[Hi(cards)]);
    }
    Transpose8(r);
#pragma GCC unroll 8
    for (int32_t l = 0; l < 8; ++l) _mm256_storeu_ps(rowsOut[l] + i, r[l]);
  }
  if (i < n) {
    __m256 r[8];
    for (int32_t q = 0; i + q < n; ++q) {
      if (i + q == groupEnd) nextGroup();
      const uint16_t cards = packedHands[i + q];
      r[q] = _mm256_sub_ps(_mm256_sub_ps(T, A[Lo(cards)]), A[Hi(cards)]);
    }
    StoreNodeMajor(k, outs, n - i, r, i);
  }
}

}  // namespace

void ShowdownKernelMulti(int32_t k, float* const* outs, const float* const* reaches, int32_t n,
                         const int16_t* runLengths, const uint16_t* packedHands,
                         const float* stakes, const uint16_t* masks) {
  switch (k) {
    case 1: return ShowdownLanes<1>(outs, reaches, n, runLengths, packedHands, stakes, masks);
    case 2: return ShowdownLanes<2>(outs, reaches, n, runLengths, packedHands, stakes, masks);
    case 3: return ShowdownLanes<3>(outs, reaches, n, runLengths, packedHands, stakes, masks);
    case 4: return ShowdownLanes<4>(outs, reaches, n, runLengths, packedHands, stakes, masks);
    case 5: return ShowdownLanes<5>(outs, reaches, n, runLengths, packedHands, stakes, masks);
    case 6: return ShowdownLanes<6>(outs, reaches, n, runLengths, packedHands, stakes, masks);
    case 7: return ShowdownLanes<7>(outs, reaches, n, runLengths, packedHands, stakes, masks);
    default: return ShowdownLanes<8>(outs, reaches, n, runLengths, packedHands, stakes, masks);
  }
}

void ShowdownKernelRakeMulti(int32_t k, float* const* outs, const float* const* reaches,
                             int32_t n, const int16_t* runLengths, const uint16_t* packedHands,
                             const float* stakes, const float* rakes, const uint16_t* masks) {
  LaneScratch& s = ThreadLaneScratch();
  __m256 A[52];
  ZeroAccumulators(A);
  __m256 T = _mm256_setzero_ps();
  const __m256 vStake = LoadStakes(k, stakes);
  const __m256 vRake = LoadStakes(k, rakes);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 keep = _mm256_sub_ps(one, vRake);
  const __m256 keepWin = _mm256_sub_ps(keep, vRake);
  LaneMajorReaches(k, reaches, n, s.reaches);
  int32_t groupCount, collected;
  CollectLanes(s.reaches, n, runLengths, packedHands, vStake, masks, false, A, T, s.groups, groupCount,
               s.handIndex, collected);
  // Forward pass.
  int32_t i = 0, c = 0;
  for (int32_t g = 0; g < groupCount; ++g) {
    const LaneGroup& group = s.groups[g];
    int32_t first = i, end = i + group.length;
    __m256 factor = group.oppCount > 0 ? keep : keepWin;
    for (i = first; i < end; ++i)
      s.values[i] = _mm256_mul_ps(
          factor, _mm256_sub_ps(_mm256_sub_ps(T, A[Lo(packedHands[i])]), A[Hi(packedHands[i])]));
    if (group.oppCount > 0) {
      AddLaneGroup(s.reaches, packedHands, vStake, s.handIndex, c, group.oppCount, A);
      T = _mm256_add_ps(T, group.e);
      c += group.oppCount;
      for (i = first; i < end; ++i) {
        __m256 own = _mm256_add_ps(_mm256_mul_ps(vStake, s.reaches[i]), T);
        __m256 cards = _mm256_add_ps(A[Lo(packedHands[i])], A[Hi(packedHands[i])]);
        s.values[i] = _mm256_sub_ps(s.values[i], _mm256_mul_ps(vRake, _mm256_sub_ps(own, cards)));
      }
    }
    i = end;
  }
  // Backward pass.
  ZeroAccumulators(A);
  T = _mm256_setzero_ps();
  i = n;
  c = collected;
  for (int32_t g = groupCount - 1; g >= 0; --g) {
    const LaneGroup& group = s.groups[g];
    int32_t first = i - group.length;
    for (int32_t h = first; h < i; ++h) {
      __m256 loss = _mm256_sub_ps(_mm256_sub_ps(T, A[Lo(packedHands[h])]), A[Hi(packedHands[h])]);
      s.values[h] = _mm256_sub_ps(s.values[h], loss);
    }
    if (group.oppCount > 0) {
      AddLaneGroup(s.reaches, packedHands, vStake, s.handIndex, c - group.oppCount, group.oppCount, A);
      T = _mm256_add_ps(T, group.e);
      c -= group.oppCount;
    }
    i = first;
  }
  StoreNodeMajor(k, outs, n, s.values);
}

// The fold collection goes 8 hands at a time: the k reach rows of the block
// are turned lane-major in registers and added into the card accumulators
// at once. The value pass never needs lane-major reaches: it forms the card
// terms A[lo] + A[hi] lane-major, turns them node-major by one transpose per
// 8 hands, and finishes each node's row with its own reaches, in the order of
// the single-node kernel: (s r + T) - (A[lo] + A[hi]).
namespace {

// The multi-node fold kernel for k lanes, k fixed at compile time so that the
// per-lane loops unroll and the blocks of 8 stay in registers.
template <int32_t k>
void FoldLanes(float* const* outs, const float* const* reaches, int32_t n, const uint16_t* packedHands,
               const float* stakes) {
  __m256 A[52];
  ZeroAccumulators(A);
  __m256 T = _mm256_setzero_ps();
  const __m256 vStake = LoadStakes(k, stakes);
  const __m256 zero = _mm256_setzero_ps();
  // Adds hand h with lanes r, of which at least one is > 0.
  auto add = [&](int32_t h, __m256 r) {
    __m256 t = _mm256_and_ps(_mm256_cmp_ps(r, zero, _CMP_GT_OQ), _mm256_mul_ps(r, vStake));
    A[Lo(packedHands[h])] = _mm256_add_ps(A[Lo(packedHands[h])], t);
    A[Hi(packedHands[h])] = _mm256_add_ps(A[Hi(packedHands[h])], t);
    T = _mm256_add_ps(T, t);
  };
  int32_t h = 0;
  for (; h + 8 <= n; h += 8) {
    __m256 r[8];
    uint32_t any = 0;
    for (int32_t l = 0; l < 8; ++l) {
      r[l] = l < k ? _mm256_loadu_ps(reaches[l] + h) : zero;
      any |= static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(r[l], zero, _CMP_GT_OQ)));
    }
    if (!any) continue;
    // Bit q of any: hand h + q has a lane > 0; the others would add nothing.
    // Fixed indexes keep the transposed block in registers.
    Transpose8(r);
#pragma GCC unroll 8
    for (int32_t q = 0; q < 8; ++q)
      if (any >> q & 1) add(h + q, r[q]);
  }
  for (; h < n; ++h) {
    alignas(32) float v[8] = {};
    for (int32_t l = 0; l < k; ++l) v[l] = reaches[l][h];
    const __m256 r = _mm256_load_ps(v);
    if (AnyLanePositive(r)) add(h, r);
  }
  if (AllLanesTiny(T)) {
    for (int32_t l = 0; l < k; ++l) std::memset(outs[l], 0, sizeof(float) * n);
    return;
  }
  alignas(32) float stakeLanes[8], totalLanes[8];
  _mm256_store_ps(stakeLanes, vStake);
  _mm256_store_ps(totalLanes, T);
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 cards[8];
    for (int32_t q = 0; q < 8; ++q)
      cards[q] = _mm256_add_ps(A[Lo(packedHands[i + q])], A[Hi(packedHands[i + q])]);
    Transpose8(cards);
    for (int32_t l = 0; l < k; ++l) {
      __m256 own = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(stakeLanes[l]), _mm256_loadu_ps(reaches[l] + i)),
                                 _mm256_set1_ps(totalLanes[l]));
      _mm256_storeu_ps(outs[l] + i, _mm256_sub_ps(own, cards[l]));
    }
  }
  for (; i < n; ++i) {
    alignas(32) float cards[8];
    _mm256_store_ps(cards, _mm256_add_ps(A[Lo(packedHands[i])], A[Hi(packedHands[i])]));
    for (int32_t l = 0; l < k; ++l) outs[l][i] = (stakeLanes[l] * reaches[l][i] + totalLanes[l]) - cards[l];
  }
}

}  // namespace

void FoldKernelMulti(int32_t k, float* const* outs, const float* const* reaches, int32_t n,
                     const uint16_t* packedHands, const float* stakes) {
  switch (k) {
    case 1: return FoldLanes<1>(outs, reaches, n, packedHands, stakes);
    case 2: return FoldLanes<2>(outs, reaches, n, packedHands, stakes);
    case 3: return FoldLanes<3>(outs, reaches, n, packedHands, stakes);
    case 4: return FoldLanes<4>(outs, reaches, n, packedHands, stakes);
    case 5: return FoldLanes<5>(outs, reaches, n, packedHands, stakes);
    case 6: return FoldLanes<6>(outs, reaches, n, packedHands, stakes);
    case 7: return FoldLanes<7>(outs, reaches, n, packedHands, stakes);
    default: return FoldLanes<8>(outs, reaches, n, packedHands, stakes);
  }
}

void FoldKernelRakeMulti(int32_t k, float* const* outs, const float* const* reaches, int32_t n,
                         const uint16_t* packedHands, const float* stakes, const float* rakes) {
  float raked[kMaxKernelLanes];
  RakedFoldStakes(k, stakes, rakes, raked);
  FoldKernelMulti(k, outs, reaches, n, packedHands, raked);
}

}  // namespace avx2_terminal

namespace {

// Bit h of bits is set when reach[h] has a non-zero bit pattern (a negative
// zero counts); words 0 .. (n + 63) / 64 are written, the word after them
// cleared for the slices that reach over a word's end.
inline void ReachBits(const float* reach, int32_t n, uint64_t* bits) {
  const __m256i zero = _mm256_setzero_si256();
  auto nonZero8 = [&](int32_t h) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(reach + h));
    return static_cast<uint64_t>(~_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(v, zero))) & 0xFF);
  };
  // Whole words in registers, then the rest into the cleared last words.
  const int32_t full = n / 64;
  for (int32_t w = 0; w < full; ++w) {
    const int32_t h = w * 64;
    bits[w] = nonZero8(h) | nonZero8(h + 8) << 8 | nonZero8(h + 16) << 16 | nonZero8(h + 24) << 24 |
              nonZero8(h + 32) << 32 | nonZero8(h + 40) << 40 | nonZero8(h + 48) << 48 | nonZero8(h + 56) << 56;
  }
  bits[full] = 0;
  bits[full + 1] = 0;
  int32_t h = full * 64;
  for (; h + 8 <= n; h += 8) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(reach + h));
    uint32_t zeros = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(v, zero))));
    bits[h >> 6] |= static_cast<uint64_t>(~zeros & 0xFFu) << (h & 63);
  }
  for (; h < n; ++h) {
    uint32_t pattern;
    std::memcpy(&pattern, reach + h, 4);
    if (pattern != 0) bits[h >> 6] |= uint64_t{1} << (h & 63);
  }
}

// Mask of a short run: its slice of the bits.
inline uint16_t ShortRunMask(const uint64_t* bits, int32_t start, int32_t length) {
  const int32_t word = start >> 6, offset = start & 63;
  uint64_t slice = bits[word] >> offset;
  if (offset > 48) slice |= bits[word + 1] << (64 - offset);
  return static_cast<uint16_t>(slice & ((uint64_t{1} << length) - 1));
}

// Mask of a long run: 1 when any bit of its slice is set.
inline uint16_t LongRunMask(const uint64_t* bits, int32_t start, int32_t length) {
  for (int32_t b = start, end = start + length; b < end;) {
    const int32_t offset = b & 63, take = std::min(64 - offset, end - b);
    const uint64_t keep = take == 64 ? ~uint64_t{0} : (uint64_t{1} << take) - 1;
    if ((bits[b >> 6] >> offset) & keep) return 1;
    b += take;
  }
  return 0;
}

}  // namespace

// Reach masks: a bit per hand (ReachBits), then each run's slice of bits.
void ComputeReachMasksAvx2(ReachMaskTable& table, const float* reach, const ShortRun* smallRuns,
                           int32_t smallCount, const LongRun* largeRuns, int32_t largeCount) {
  const int32_t runCount = smallCount + largeCount;
  if (runCount > kMaxRuns) FatalError(nullptr);
  table.runCount = runCount;
  if (!reach) {
    std::memset(table.masks, 0, sizeof(uint16_t) * runCount);
    return;
  }
  int32_t n = 0;
  for (int32_t r = 0; r < smallCount; ++r) n = std::max(n, smallRuns[r].start + smallRuns[r].length);
  for (int32_t r = 0; r < largeCount; ++r) n = std::max(n, largeRuns[r].start + largeRuns[r].length);
  if (n > kMaxRunoutHands) FatalError(nullptr);
  uint64_t bits[kMaxRunoutHands / 64 + 2];
  ReachBits(reach, n, bits);
  for (int32_t r = 0; r < smallCount; ++r)
    table.masks[smallRuns[r].runIndex] = ShortRunMask(bits, smallRuns[r].start, smallRuns[r].length);
  for (int32_t r = 0; r < largeCount; ++r)
    table.masks[largeRuns[r].runIndex] = LongRunMask(bits, largeRuns[r].start, largeRuns[r].length);
}

void ComputeReachMasksFromRunsAvx2(ReachMaskTable& table, const float* reach, int32_t n,
                                   const int16_t* runLengths, int32_t runCount) {
  if (runCount > kMaxRuns) FatalError(nullptr);
  table.runCount = runCount;
  if (!reach) {
    std::memset(table.masks, 0, sizeof(uint16_t) * runCount);
    return;
  }
  if (n > kMaxRunoutHands) FatalError(nullptr);
  uint64_t bits[kMaxRunoutHands / 64 + 2];
  ReachBits(reach, n, bits);
  for (int32_t j = 0, start = 0; j < runCount && start < n; start += runLengths[j], ++j) {
    const int32_t length = runLengths[j];
    table.masks[j] = length > 16 ? LongRunMask(bits, start, length) : ShortRunMask(bits, start, length);
  }
}
