// Collection passes shared by the scalar terminal kernels
// (terminal_kernels.cpp) and their AVX2 forms (terminal_kernels_avx2.cpp).
// A collection pass is a scatter of the opponent hands into 52 card
// accumulators; it has no vector form, so both files run this one code. The
// per-hand value passes, where the vector form is the point, stay in the two
// files side by side.
//
// Everything here sits in an unnamed namespace on purpose: each including
// file gets its own copy compiled with its own instruction set, so the
// baseline file never links against a copy built with AVX2 code.
#pragma once

#include <cstdint>
#include <cstring>

#include "solver/terminal_kernels.h"

namespace terminal_collection {
namespace {

// A run of the showdown walk after collection: the opponent hands taken from
// it (count and stake-weighted sum e) and the number of hands it covers.
// Consecutive runs without opponent hands are merged into one group.
struct Group {
  int32_t oppCount;
  float e;
  int32_t length;
};

// One collected opponent hand: its weight t = s x R[h] and its two cards.
struct Collected {
  float t;
  uint8_t lo, hi;
};

inline int Lo(uint16_t packed) { return packed & 0xFF; }
inline int Hi(uint16_t packed) { return packed >> 8; }

// Calls take(h) for each opponent hand of the run at [start, start + length)
// with mask c: none for c = 0, the hands with hasReach(h) of a long run, the
// marked hands of a short run.
template <typename Reach, typename Take>
inline void ForEachOpponentHand(int32_t start, int32_t length, uint16_t c, Reach hasReach,
                                Take take) {
  if (c == 0) return;
  if (length > 16) {
    for (int32_t h = start; h < start + length; ++h)
      if (hasReach(h)) take(h);
  } else {
    uint32_t bits = c;
    while (bits) {
      int k = __builtin_ctz(bits);
      bits &= bits - 1;
      take(start + k);
    }
  }
}

// Closes a run of the walk: a group with its opponent hands, or the run's
// length added to a preceding group without any. Group is Group or a lane
// form with the fields oppCount and length.
template <typename G>
inline void CloseRun(G* groups, int32_t& groupCount, const G& run) {
  if (run.oppCount > 0) {
    groups[groupCount++] = run;
  } else if (groupCount > 0 && groups[groupCount - 1].oppCount == 0) {
    groups[groupCount - 1].length += run.length;
  } else {
    groups[groupCount++] = run;
  }
}

// Collection of the single-node showdown kernels: groups and collected
// hands; with subtract, the card accumulators and the total take -t. The
// counts and the total live in locals during the walk (written back at the
// end), so the stores into A and hands need not be assumed to change them.
template <bool subtract>
inline void CollectRuns(const float* reach, int32_t n, const int16_t* runLengths,
                        const uint16_t* packed, float stake, const uint16_t* masks, float* A,
                        float& T, Group* groups, int32_t& groupCount, Collected* hands,
                        int32_t& collected) {
  int32_t groupsMade = 0, taken = 0;
  float total = T;
  for (int32_t j = 0, start = 0; start < n; start += runLengths[j], ++j) {
    int32_t length = runLengths[j];
    int32_t count = 0;
    float e = 0.0f;
    ForEachOpponentHand(
        start, length, masks[j], [&](int32_t h) { return reach[h] > 0.0f; },
        [&](int32_t h) {
          float t = stake * reach[h];
          int lo = Lo(packed[h]), hi = Hi(packed[h]);
          if (subtract) {
            A[lo] -= t;
            A[hi] -= t;
          }
          e += t;
          hands[taken++] = Collected{t, static_cast<uint8_t>(lo), static_cast<uint8_t>(hi)};
          ++count;
        });
    if (count > 0 && subtract) total -= e;
    CloseRun(groups, groupsMade, count > 0 ? Group{count, e, length} : Group{0, 0.0f, length});
  }
  groupCount = groupsMade;
  collected = taken;
  T = total;
}

inline void Collect(const float* reach, int32_t n, const int16_t* runLengths,
                    const uint16_t* packed, float stake, const uint16_t* masks, bool subtract,
                    float* A, float& T, Group* groups, int32_t& groupCount, Collected* hands,
                    int32_t& collected) {
  if (subtract)
    CollectRuns<true>(reach, n, runLengths, packed, stake, masks, A, T, groups, groupCount, hands, collected);
  else
    CollectRuns<false>(reach, n, runLengths, packed, stake, masks, A, T, groups, groupCount, hands, collected);
}

// Collection of the paired showdown/fold kernel: the raw reach per card and
// in total, and the showdown groups and collected hands weighted by the
// showdown stake.
inline void CollectRaw(const float* reach, int32_t n, const int16_t* runLengths,
                       const uint16_t* packed, float showdownStake, const uint16_t* masks,
                       float* raw, float& rawTotal, Group* groups, int32_t& groupCount,
                       Collected* hands, int32_t& collected) {
  int32_t groupsMade = 0, taken = 0;
  float total = rawTotal;
  for (int32_t j = 0, start = 0; start < n; start += runLengths[j], ++j) {
    int32_t length = runLengths[j];
    int32_t count = 0;
    float e = 0.0f;
    ForEachOpponentHand(
        start, length, masks[j], [&](int32_t h) { return reach[h] > 0.0f; },
        [&](int32_t h) {
          float r = reach[h];
          int lo = Lo(packed[h]), hi = Hi(packed[h]);
          raw[lo] += r;
          raw[hi] += r;
          total += r;
          float t = showdownStake * r;
          e += t;
          hands[taken++] = Collected{t, static_cast<uint8_t>(lo), static_cast<uint8_t>(hi)};
          ++count;
        });
    CloseRun(groups, groupsMade, count > 0 ? Group{count, e, length} : Group{0, 0.0f, length});
  }
  groupCount = groupsMade;
  collected = taken;
  rawTotal = total;
}

// Collection of the two-reach kernel: every hand of a marked run is examined
// for both reaches (either may be null). The showdown side goes into A and T
// negated with groups and collected hands, the fold side into F and
// foldTotal.
inline void CollectTwoReach(const float* showdownReach, const float* foldReach, int32_t n,
                            const int16_t* runLengths, const uint16_t* packed,
                            float showdownStake, float foldStake, const uint16_t* masks, float* A,
                            float& T, float* F, float& foldTotal, Group* groups,
                            int32_t& groupCount, Collected* hands, int32_t& collected) {
  int32_t groupsMade = 0, taken = 0;
  float total = T, foldSum = foldTotal;
  for (int32_t j = 0, start = 0; start < n; start += runLengths[j], ++j) {
    int32_t length = runLengths[j];
    int32_t count = 0;
    float e = 0.0f;
    if (masks[j] != 0) {
      for (int32_t h = start; h < start + length; ++h) {
        int lo = Lo(packed[h]), hi = Hi(packed[h]);
        if (showdownReach && showdownReach[h] > 0.0f) {
          float t = showdownStake * showdownReach[h];
          A[lo] -= t;
          A[hi] -= t;
          e += t;
          hands[taken++] = Collected{t, static_cast<uint8_t>(lo), static_cast<uint8_t>(hi)};
          ++count;
        }
        if (foldReach && foldReach[h] > 0.0f) {
          float f = foldStake * foldReach[h];
          F[lo] += f;
          F[hi] += f;
          foldSum += f;
        }
      }
    }
    if (count > 0) total -= e;
    CloseRun(groups, groupsMade, count > 0 ? Group{count, e, length} : Group{0, 0.0f, length});
  }
  groupCount = groupsMade;
  collected = taken;
  T = total;
  foldTotal = foldSum;
}

// Adds the weights of collected hands [first, first + count) to their cards.
inline void AddCollected(float* A, const Collected* hands, int32_t first, int32_t count) {
  for (int32_t q = first; q < first + count; ++q) {
    A[hands[q].lo] += hands[q].t;
    A[hands[q].hi] += hands[q].t;
  }
}

// Fold accumulation over all hands with reach > 0: A per card, T in total.
inline void AccumulateFold(const float* reach, int32_t n, const uint16_t* packed, float stake,
                           float* A, float& T) {
  float total = T;
  for (int32_t h = 0; h < n; ++h) {
    if (!(reach[h] > 0.0f)) continue;
    float t = reach[h] * stake;
    A[Lo(packed[h])] += t;
    A[Hi(packed[h])] += t;
    total += t;
  }
  T = total;
}

// The rake rule of the fold kernels: a winning stake keeps (1 - 2r) of it.
inline float RakedFoldStake(float stake, float rake) {
  return stake > 0.0f ? stake - stake * 2.0f * rake : stake;
}
inline void RakedFoldStakes(int32_t k, const float* stakes, const float* rakes, float* raked) {
  for (int32_t l = 0; l < k; ++l)
    raked[l] = stakes[l] > 0.0f ? (1.0f - 2.0f * rakes[l]) * stakes[l] : stakes[l];
}

inline void ZeroOutputs(float* a, float* b, int32_t n) {
  std::memset(a, 0, sizeof(float) * n);
  std::memset(b, 0, sizeof(float) * n);
}

}  // namespace
}  // namespace terminal_collection
