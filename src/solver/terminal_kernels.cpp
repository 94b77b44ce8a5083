// Scalar reference of the terminal value kernels, the run lists, the reach
// masks, the rake rule and the per-node entry points. The AVX2 forms in
// terminal_kernels_avx2.cpp compute the same formulas.
#include "solver/terminal_kernels.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "base/output.h"
#include "base/cpu_info.h"
#include "base/settings.h"
#include "solver/terminal_collection.h"

namespace {

using namespace terminal_collection;

// Tests the bit pattern, not the value, so -0.0f and NaN count as reach; that only widens the
// masks, which may mark a superset of the hands with reach.
inline bool NonZeroBits(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  return bits != 0;
}

}  // namespace

// Runs the AVX2 form; the scalar form below gives the same masks.
void ComputeReachMasks(ReachMaskTable& table, const float* reach, const ShortRun* smallRuns,
                       int32_t smallCount, const LongRun* largeRuns, int32_t largeCount) {
  ComputeReachMasksAvx2(table, reach, smallRuns, smallCount, largeRuns, largeCount);
}

void ComputeReachMasksScalar(ReachMaskTable& table, const float* reach, const ShortRun* smallRuns,
                             int32_t smallCount, const LongRun* largeRuns, int32_t largeCount) {
  int32_t runCount = smallCount + largeCount;
  // The count is checked before any write because masks holds only kMaxRuns entries.
  if (runCount > kMaxRuns) FatalError(nullptr);
  table.runCount = runCount;
  // Without reach only the first runCount masks are cleared, so every run reads as empty and the
  // kernels collect nothing.
  if (!reach) {
    std::memset(table.masks, 0, sizeof(uint16_t) * runCount);
    return;
  }
  for (int32_t r = 0; r < smallCount; ++r) {
    const ShortRun& run = smallRuns[r];
    uint16_t mask = 0;
    for (int k = 0; k < run.length; ++k)
      if (NonZeroBits(reach[run.start + k])) mask |= static_cast<uint16_t>(1u << k);
    // Masks are stored by runIndex, not by position in either list, so short and long runs can be
    // listed in any order.
    table.masks[run.runIndex] = mask;
  }
  for (int32_t r = 0; r < largeCount; ++r) {
    const LongRun& run = largeRuns[r];
    uint16_t mask = 0;
    // A long run keeps only a flag, and the scan stops at the first hand with reach.
    for (int32_t h = run.start; h < run.start + run.length; ++h)
      if (NonZeroBits(reach[h])) {
        mask = 1;
        break;
      }
    table.masks[run.runIndex] = mask;
  }
}

void ComputeReachMasksFromRunsScalar(ReachMaskTable& table, const float* reach, int32_t n,
                                     const int16_t* runLengths, int32_t runCount) {
  if (runCount > kMaxRuns) FatalError(nullptr);
  table.runCount = runCount;
  if (!reach) {
    std::memset(table.masks, 0, sizeof(uint16_t) * runCount);
    return;
  }
  // Run j starts at the sum of the earlier lengths; the loop also ends once start reaches n.
  // Example: lengths {3, 20} give run 0 the hands 0..2 as bits and run 1 the hands 3..22 as a
  // flag.
  for (int32_t j = 0, start = 0; j < runCount && start < n; start += runLengths[j], ++j) {
    const int32_t length = runLengths[j];
    uint16_t mask = 0;
    // The same short/long split as the run lists: more than 16 hands means one flag.
    if (length > 16) {
      for (int32_t h = start; h < start + length; ++h)
        if (NonZeroBits(reach[h])) {
          mask = 1;
          break;
        }
    } else {
      for (int k = 0; k < length; ++k)
        if (NonZeroBits(reach[start + k])) mask |= static_cast<uint16_t>(1u << k);
    }
    table.masks[j] = mask;
  }
}

void ComputeReachMasks(ReachMaskTable& table, const float* reach, const RiverRecord& record) {
  // The hand count of the record is n and its tie runs are the run lengths.
  ComputeReachMasksFromRunsAvx2(table, reach, static_cast<int32_t>(record.hands.size()), record.tieRuns.data(),
                                static_cast<int32_t>(record.tieRuns.size()));
}

// The packed hands are read as uint16 values and the tie runs become the run lengths.
HandListView HandListOf(const RiverRecord& record) {
  return HandListView{static_cast<int32_t>(record.hands.size()),
                      reinterpret_cast<const uint16_t*>(record.packedHands.data()),
                      record.tieRuns.data()};
}

HandListView HandListOf(const RunoutRecord& record) {
  // A runout list has no run lengths, so the view carries null there.
  return HandListView{static_cast<int32_t>(record.hands.size()),
                      reinterpret_cast<const uint16_t*>(record.packedHands.data()), nullptr};
}

ReachMaskTable& ThreadReachMaskTable() {
  // Each thread has its own table, zero-filled on first use. ComputeReachMasks must fill it on the
  // same thread before ShowdownValue reads it through GetReachMaskTable.
  static thread_local ReachMaskTable table;
  return table;
}

const uint16_t* GetReachMaskTable() { return ThreadReachMaskTable().masks; }

float RakeFractionForStake(double stake, bool enabled, float fraction, float cap) {
  float s = static_cast<float>(stake);
  // The negated comparisons also send a NaN cap or stake to 0.
  if (!enabled || !(cap > 0.0f) || !(s > 0.0f)) return 0.0f;
  float r = fraction;
  // Example: stake 10, fraction 0.05, cap 0.5: the rake 2 x 10 x 0.05 = 1 exceeds the cap, so r =
  // 0.5 / 20 = 0.025 and the rake taken is exactly the cap.
  if (cap < s * (2.0f * r)) r = cap / (2.0f * s);
  return r;
}

namespace scalar_terminal {

void ShowdownKernel(float* out, const float* reach, int32_t n, const int16_t* runLengths,
                    const uint16_t* packedHands, float stake, const uint16_t* masks) {
  if (!reach) {
    std::memset(out, 0, sizeof(float) * n);
    return;
  }
  float A[52] = {};
  float T = 0.0f;
  Group groups[kMaxRunoutHands];
  Collected hands[kMaxRunoutHands];
  int32_t groupCount, collected;

  // Collection pass.
  Collect(reach, n, runLengths, packedHands, stake, masks, true, A, T, groups, groupCount, hands,
          collected);
  // Zero test.
  if (std::fabs(T) <= FLT_MIN) {
    std::memset(out, 0, sizeof(float) * n);
    return;
  }
  // Value pass.
  int32_t i = 0, c = 0;
  // Each collected opponent starts out counted as stronger (-s x reach in T and in the entries of
  // its cards), as the paired and multi kernels show explicitly. Adding a group once brings it to
  // tie (0), and adding it again makes it weaker (+s x reach). Each hand is valued while its own
  // group sits at 0, so its own entry needs no add-back.
  for (int32_t g = 0; g < groupCount; ++g) {
    const Group& group = groups[g];
    if (group.oppCount > 0) {
      AddCollected(A, hands, c, group.oppCount);
      T += group.e;
      for (int32_t end = i + group.length; i < end; ++i)
        out[i] = T - A[Lo(packedHands[i])] - A[Hi(packedHands[i])];
      AddCollected(A, hands, c, group.oppCount);
      T += group.e;
      // The group's collected hands are contiguous in hands, so c moves past them for the next
      // group.
      c += group.oppCount;
    } else {
      for (int32_t end = i + group.length; i < end; ++i)
        out[i] = T - A[Lo(packedHands[i])] - A[Hi(packedHands[i])];
    }
  }
}

void ShowdownKernelRake(float* out, const float* reach, int32_t n, const int16_t* runLengths,
                        const uint16_t* packedHands, float stake, float rake,
                        const uint16_t* masks) {
  if (!reach) {
    std::memset(out, 0, sizeof(float) * n);
    return;
  }
  float A[52] = {};
  float T = 0.0f;
  Group groups[kMaxRunoutHands];
  Collected hands[kMaxRunoutHands];
  int32_t groupCount, collected;
  // Collection: group records and collected hands only.
  Collect(reach, n, runLengths, packedHands, stake, masks, false, A, T, groups, groupCount, hands,
          collected);
  // Forward pass, weakest group first: wins (less rake) and ties.
  const float keep = 1.0f - rake;
  // A winner pays 2r of its win, rake of r on each side of the 2 s pot.
  const float keepWin = 1.0f - rake - rake;
  int32_t i = 0, c = 0;
  for (int32_t g = 0; g < groupCount; ++g) {
    const Group& group = groups[g];
    int32_t first = i, end = i + group.length;
    if (group.oppCount > 0) {
      for (i = first; i < end; ++i)
        out[i] = keep * (T - A[Lo(packedHands[i])] - A[Hi(packedHands[i])]);
      AddCollected(A, hands, c, group.oppCount);
      T += group.e;
      for (i = first; i < end; ++i)
        out[i] -= rake * ((stake * reach[i] + T) -
                          (A[Lo(packedHands[i])] + A[Hi(packedHands[i])]));
      c += group.oppCount;
    } else {
      for (i = first; i < end; ++i)
        out[i] = keepWin * (T - A[Lo(packedHands[i])] - A[Hi(packedHands[i])]);
    }
    i = end;
  }
  // Backward pass, strongest group first: losses.
  std::memset(A, 0, sizeof(A));
  T = 0.0f;
  // Walks back from the list end and from the last collected hand, with fresh accumulators, so
  // before each group A and T hold only the stronger hands, B.
  i = n;
  c = collected;
  for (int32_t g = groupCount - 1; g >= 0; --g) {
    const Group& group = groups[g];
    int32_t first = i - group.length;
    for (int32_t h = first; h < i; ++h)
      out[h] -= T - A[Lo(packedHands[h])] - A[Hi(packedHands[h])];
    if (group.oppCount > 0) {
      // Group g's collected hands occupy [c - oppCount, c), because they were stored in group
      // order.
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
  float A[52] = {};
  float T = 0.0f;
  AccumulateFold(reach, n, packedHands, stake, A, T);
  if (std::fabs(T) <= FLT_MIN) {
    std::memset(out, 0, sizeof(float) * n);
    return;
  }
  for (int32_t i = 0; i < n; ++i)
    out[i] = (stake * reach[i] + T) - (A[Lo(packedHands[i])] + A[Hi(packedHands[i])]);
}

void FoldKernelRake(float* out, const float* reach, int32_t n, const uint16_t* packedHands,
                    float stake, float rake) {
  // The header gives the raked fold stake as (1 - 2r) s when s > 0.
  FoldKernel(out, reach, n, packedHands, RakedFoldStake(stake, rake));
}

void PairedShowdownKernel(float* showdownOut, float* foldOut, const float* reach, int32_t n,
                          const int16_t* runLengths, const uint16_t* packedHands,
                          float showdownStake, float foldStake, const uint16_t* masks) {
  if (!reach) {
    ZeroOutputs(showdownOut, foldOut, n);
    return;
  }
  // Collection on the raw reach.
  float raw[52] = {};
  float rawTotal = 0.0f;
  Group groups[kMaxRunoutHands];
  Collected hands[kMaxRunoutHands];
  int32_t groupCount, collected;
  // Collection is done once, without stake scaling, and serves both lanes.
  CollectRaw(reach, n, runLengths, packedHands, showdownStake, masks, raw, rawTotal, groups,
             groupCount, hands, collected);
  // Zero test on the raw total.
  if (std::fabs(rawTotal) <= FLT_MIN) {
    ZeroOutputs(showdownOut, foldOut, n);
    return;
  }
  // Showdown lane = -a x raw, fold lane = b x raw.
  float A[52], F[52];
  for (int c = 0; c < 52; ++c) {
    A[c] = -(showdownStake * raw[c]);
    F[c] = foldStake * raw[c];
  }
  float T = -(showdownStake * rawTotal);
  const float foldTotal = foldStake * rawTotal;
  // Value pass.
  int32_t i = 0, c = 0;
  for (int32_t g = 0; g < groupCount; ++g) {
    const Group& group = groups[g];
    int32_t end = i + group.length;
    if (group.oppCount > 0) {
      AddCollected(A, hands, c, group.oppCount);
      T += group.e;
      for (; i < end; ++i) {
        int lo = Lo(packedHands[i]), hi = Hi(packedHands[i]);
        showdownOut[i] = T - A[lo] - A[hi];
        // In a group with collected hands, hand i's own fold entry is added back as in FoldKernel.
        foldOut[i] = (foldStake * reach[i] + foldTotal) - (F[lo] + F[hi]);
      }
      AddCollected(A, hands, c, group.oppCount);
      T += group.e;
      c += group.oppCount;
    } else {
      for (; i < end; ++i) {
        int lo = Lo(packedHands[i]), hi = Hi(packedHands[i]);
        showdownOut[i] = T - A[lo] - A[hi];
        // A group without collected hands adds nothing to F, so there is no own entry to add back.
        foldOut[i] = foldTotal - (F[lo] + F[hi]);
      }
    }
  }
}

void PairedShowdownKernel2(float* showdownOut, float* foldOut, const float* showdownReach,
                           const float* foldReach, int32_t n, const int16_t* runLengths,
                           float showdownStake, float foldStake, const uint16_t* packedHands,
                           const uint16_t* masks) {
  // One null reach is allowed. A null foldReach makes the own term 0.
  if (!showdownReach && !foldReach) {
    ZeroOutputs(showdownOut, foldOut, n);
    return;
  }
  float A[52] = {}, F[52] = {};
  float T = 0.0f, foldTotal = 0.0f;
  Group groups[kMaxRunoutHands];
  Collected hands[kMaxRunoutHands];
  int32_t groupCount, collected;
  CollectTwoReach(showdownReach, foldReach, n, runLengths, packedHands, showdownStake, foldStake,
                  masks, A, T, F, foldTotal, groups, groupCount, hands, collected);
  // The walk is skipped only when both lanes' totals are negligible.
  if (std::fabs(T) <= FLT_MIN && std::fabs(foldTotal) <= FLT_MIN) {
    ZeroOutputs(showdownOut, foldOut, n);
    return;
  }
  int32_t i = 0, c = 0;
  for (int32_t g = 0; g < groupCount; ++g) {
    const Group& group = groups[g];
    int32_t end = i + group.length;
    AddCollected(A, hands, c, group.oppCount);
    // The tie/weaker double step runs only for groups with collected opponents.
    if (group.oppCount > 0) T += group.e;
    for (; i < end; ++i) {
      int lo = Lo(packedHands[i]), hi = Hi(packedHands[i]);
      showdownOut[i] = T - A[lo] - A[hi];
      float own = foldReach ? foldStake * foldReach[i] : 0.0f;
      foldOut[i] = (own + foldTotal) - (F[lo] + F[hi]);
    }
    AddCollected(A, hands, c, group.oppCount);
    if (group.oppCount > 0) T += group.e;
    c += group.oppCount;
  }
}

// Multi-node members: the single-node walks with one lane per node.

void ShowdownKernelMulti(int32_t k, float* const* outs, const float* const* reaches, int32_t n,
                         const int16_t* runLengths, const uint16_t* packedHands,
                         const float* stakes, const uint16_t* masks) {
  float A[52][kMaxKernelLanes] = {};
  float T[kMaxKernelLanes] = {};
  struct MultiGroup {
    int32_t oppCount;
    int32_t length;
    float e[kMaxKernelLanes];
  };
  // These thread_local buffers persist across calls on a thread; their contents are rewritten
  // before each use.
  static thread_local MultiGroup groups[kMaxRunoutHands];
  static thread_local int16_t handIndex[kMaxRunoutHands];
  int32_t groupCount = 0, collected = 0;
  // One hand list serves all lanes, so a hand is collected when any lane has positive reach. A
  // lane with zero reach on that hand adds 0.
  auto anyReach = [&](int32_t h) {
    for (int32_t l = 0; l < k; ++l)
      if (reaches[l][h] > 0.0f) return true;
    return false;
  };
  // The loop relies on the run lengths adding up to n.
  for (int32_t j = 0, start = 0; start < n; start += runLengths[j], ++j) {
    int32_t length = runLengths[j];
    MultiGroup group{};
    group.length = length;
    ForEachOpponentHand(start, length, masks[j], anyReach, [&](int32_t h) {
      int lo = Lo(packedHands[h]), hi = Hi(packedHands[h]);
      for (int32_t l = 0; l < k; ++l) {
        float t = stakes[l] * reaches[l][h];
        A[lo][l] -= t;
        A[hi][l] -= t;
        // Each collected opponent enters as stronger: -t on its cards here, and the group total is
        // taken from T just after.
        group.e[l] += t;
      }
      handIndex[collected++] = static_cast<int16_t>(h);
      ++group.oppCount;
    });
    if (group.oppCount > 0)
      for (int32_t l = 0; l < k; ++l) T[l] -= group.e[l];
    CloseRun(groups, groupCount, group);
  }
  bool allZero = true;
  for (int32_t l = 0; l < k; ++l)
    if (std::fabs(T[l]) > FLT_MIN) allZero = false;
  // Zeros are written only when every lane is negligible; otherwise all lanes are computed.
  if (allZero) {
    for (int32_t l = 0; l < k; ++l) std::memset(outs[l], 0, sizeof(float) * n);
    return;
  }
  auto addGroup = [&](const MultiGroup& group, int32_t c) {
    for (int32_t q = c; q < c + group.oppCount; ++q) {
      int32_t h = handIndex[q];
      int lo = Lo(packedHands[h]), hi = Hi(packedHands[h]);
      for (int32_t l = 0; l < k; ++l) {
        float t = stakes[l] * reaches[l][h];
        A[lo][l] += t;
        A[hi][l] += t;
      }
    }
    for (int32_t l = 0; l < k; ++l) T[l] += group.e[l];
  };
  int32_t i = 0, c = 0;
  for (int32_t g = 0; g < groupCount; ++g) {
    const MultiGroup& group = groups[g];
    // The same double add per group as ShowdownKernel, lane by lane.
    if (group.oppCount > 0) addGroup(group, c);
    for (int32_t end = i + group.length; i < end; ++i) {
      int lo = Lo(packedHands[i]), hi = Hi(packedHands[i]);
      for (int32_t l = 0; l < k; ++l) outs[l][i] = T[l] - A[lo][l] - A[hi][l];
    }
    if (group.oppCount > 0) addGroup(group, c);
    c += group.oppCount;
  }
}

void ShowdownKernelRakeMulti(int32_t k, float* const* outs, const float* const* reaches,
                             int32_t n, const int16_t* runLengths, const uint16_t* packedHands,
                             const float* stakes, const float* rakes, const uint16_t* masks) {
  // Rake lanes are evaluated one at a time with the single-node rake kernel.
  for (int32_t l = 0; l < k; ++l)
    ShowdownKernelRake(outs[l], reaches[l], n, runLengths, packedHands, stakes[l], rakes[l],
                       masks);
}

void FoldKernelMulti(int32_t k, float* const* outs, const float* const* reaches, int32_t n,
                     const uint16_t* packedHands, const float* stakes) {
  float A[52][kMaxKernelLanes] = {};
  float T[kMaxKernelLanes] = {};
  for (int32_t h = 0; h < n; ++h) {
    int lo = Lo(packedHands[h]), hi = Hi(packedHands[h]);
    for (int32_t l = 0; l < k; ++l) {
      // Per lane, a hand with reach <= 0 or NaN is skipped.
      if (!(reaches[l][h] > 0.0f)) continue;
      float t = reaches[l][h] * stakes[l];
      A[lo][l] += t;
      A[hi][l] += t;
      T[l] += t;
    }
  }
  bool allZero = true;
  for (int32_t l = 0; l < k; ++l)
    if (std::fabs(T[l]) > FLT_MIN) allZero = false;
  for (int32_t i = 0; i < n; ++i) {
    int lo = Lo(packedHands[i]), hi = Hi(packedHands[i]);
    for (int32_t l = 0; l < k; ++l)
      outs[l][i] =
          allZero ? 0.0f : (stakes[l] * reaches[l][i] + T[l]) - (A[lo][l] + A[hi][l]);
  }
}

void FoldKernelRakeMulti(int32_t k, float* const* outs, const float* const* reaches, int32_t n,
                         const uint16_t* packedHands, const float* stakes, const float* rakes) {
  float raked[kMaxKernelLanes];
  // Each lane's stake is replaced by its raked fold stake before the plain multi fold.
  RakedFoldStakes(k, stakes, rakes, raked);
  FoldKernelMulti(k, outs, reaches, n, packedHands, raked);
}

}  // namespace scalar_terminal

// The unqualified kernels run the AVX2 forms (start-up has checked AVX2 and
// FMA), or the AVX-512 family when the processor has it and it is enabled.
namespace {
bool WideKernels() {
  // The processor check runs once. The enable flag is read on every call, so a change applies to
  // later kernel calls.
  static const bool processorHasIt = HasAVX512();
  return processorHasIt && avx512Enabled.load(std::memory_order_relaxed);
}
}  // namespace
// Defines each unqualified kernel as a dispatcher. Members without an AVX-512 form reach the AVX2
// code through the using declarations in avx512_terminal.
#define QUANDREL_FORWARD_TERMINAL_KERNEL(ret, name, params, args) \
  ret name params { return WideKernels() ? avx512_terminal::name args : avx2_terminal::name args; }
QUANDREL_TERMINAL_KERNELS(QUANDREL_FORWARD_TERMINAL_KERNEL)

void ShowdownValue(const HandListView& list, PooledArray& out, const PooledArray& reach,
                   double stake, float rake) {
  // An absent reach gives an absent output that still carries the hand count.
  if (!reach.data) {
    out.Release();
    out.count = list.handCount;
    return;
  }
  out.Resize(list.handCount, false);
  float s = static_cast<float>(stake);
  // Any non-zero rake, and also NaN, takes the rake kernel.
  if (rake != 0.0f)  // also NaN
    ShowdownKernelRake(out.data, reach.data, list.handCount, list.runLengths, list.packedHands, s,
                       rake, GetReachMaskTable());
  else
    ShowdownKernel(out.data, reach.data, list.handCount, list.runLengths, list.packedHands, s,
                   GetReachMaskTable());
}

void FoldValue(const HandListView& list, PooledArray& out, const PooledArray& reach, double stake,
               float rake) {
  // An absent reach gives an absent output, as in ShowdownValue. The fold kernels read no masks or
  // run lengths.
  if (!reach.data) {
    out.Release();
    out.count = list.handCount;
    return;
  }
  out.Resize(list.handCount, false);
  float s = static_cast<float>(stake);
  if (rake != 0.0f)
    FoldKernelRake(out.data, reach.data, list.handCount, list.packedHands, s, rake);
  else
    FoldKernel(out.data, reach.data, list.handCount, list.packedHands, s);
}
