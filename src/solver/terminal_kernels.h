// Terminal values of showdown and fold nodes for all hands of one runout, with
// card removal, in time linear in the hand count.
//
// A traverser's hand only meets opponent hands that share no card with it.
// Instead of a pairwise loop the kernels keep one accumulator per card (52)
// and a running total, and correct the total of a hand by the accumulators of
// its two cards (the hand's own entry, removed twice that way, is added back).
// Showdowns walk the river hand list, which is sorted weakest first, run by
// run: a run is a maximal stretch of hands with equal hand value.
//
// Conventions:
//   stake s      what the traverser wins per unit of opponent reach (negative
//                when it loses); all values are in the units of node amounts.
//   rake r       fraction of the pot (2 s) taken from a winner, 0 = no rake.
//   reach        opponent reach per hand of the list, >= 0; null = all zero.
//   packedHands  one uint16 per hand: lower card | higher card << 8.
//   runLengths   length of every run in list order, each at least 1; the
//                lengths add up to n.
//   masks        one uint16 per run (ReachMaskTable): for a run of at most
//                16 hands bit k marks hand start + k as having reach; for a
//                longer run a non-zero mask means "scan it". The masks may
//                mark a superset of the hands with reach, never a subset.
//
// Results (up to float rounding):
//   showdown       out[i] = s (W_i - B_i)
//   showdown rake  out[i] = s ((1 - 2r) W_i - r Q_i - B_i)
//   fold           out[i] = s C_i
//   fold rake      as fold with s replaced by (1 - 2r) s when s > 0
// where W_i, Q_i, B_i are the opponent reach of weaker, equal (hand i
// excluded) and stronger hands that share no card with hand i, and C_i the
// opponent reach of all such hands.
//
// Every kernel has a scalar reference (namespace scalar_terminal) and an
// AVX2+FMA form (namespace avx2_terminal, terminal_kernels_avx2.cpp); the
// single-node showdown and fold kernels also have an AVX-512 form
// (avx512_terminal). The unqualified names run the AVX2 forms, or the
// AVX-512 ones when enabled. All forms do the same rounded operations in the
// same order (no implicit fused multiply-add), so they give the same bits for
// every input. Accumulators, group records and
// collected hands live on the stack; nothing allocates or locks.
#pragma once

#include <cstdint>
#include <vector>

#include "game/runout_tree.h"
#include "storage/pooled_array.h"

// Largest hand list of a runout (all two-card combinations).
constexpr int32_t kMaxRunoutHands = 1326;
// Largest number of runs of one river hand list (distinct hand values among
// the hands of one river board: 91 rank pairs plus at most 45 flushes).
constexpr int32_t kMaxRuns = 136;
// Most nodes evaluated by one multi-node kernel call.
constexpr int32_t kMaxKernelLanes = 8;

// Per-thread masks of the runs that hold opponent reach.
struct ReachMaskTable {
  int32_t runCount = 0;
  uint16_t masks[kMaxRuns] = {};
};

// runCount := number of runs; masks from the reach (all 0 without reach).
// The run lists come from CountRuns16 of the runout tree's river records.
// Ends the process (FatalError without text) with more than kMaxRuns runs.
void ComputeReachMasks(ReachMaskTable& table, const float* reach, const ShortRun* shortRuns,
                       int32_t shortCount, const LongRun* longRuns, int32_t longCount);
void ComputeReachMasks(ReachMaskTable& table, const float* reach, const RiverRecord& record);
// The scalar reference and the AVX2 form (which the two above run): a bit per
// hand from one compare per 8 hands, then each run's bits cut out.
void ComputeReachMasksScalar(ReachMaskTable& table, const float* reach, const ShortRun* shortRuns,
                             int32_t shortCount, const LongRun* longRuns, int32_t longCount);
void ComputeReachMasksAvx2(ReachMaskTable& table, const float* reach, const ShortRun* shortRuns,
                           int32_t shortCount, const LongRun* longRuns, int32_t longCount);
// The same masks from the run lengths of a list of n hands (a run of more
// than 16 hands is a long run): the form the RiverRecord overload runs, as
// the run lengths are what the kernels read anyway. Scalar reference and
// AVX2 form.
void ComputeReachMasksFromRunsScalar(ReachMaskTable& table, const float* reach, int32_t n,
                                     const int16_t* runLengths, int32_t runCount);
void ComputeReachMasksFromRunsAvx2(ReachMaskTable& table, const float* reach, int32_t n,
                                   const int16_t* runLengths, int32_t runCount);
// The calling thread's table (created zero-filled on first use).
ReachMaskTable& ThreadReachMaskTable();
const uint16_t* GetReachMaskTable();

// Rake fraction of a terminal with stake s under the given rake settings:
// 0 when rake is off, the cap is <= 0 or s <= 0; else the fraction, lowered
// to cap / (2 s) when 2 s x fraction exceeds the cap.
float RakeFractionForStake(double stake, bool enabled, float fraction, float cap);

// Kernel families. Multi-node members take k (1..8) outputs, reaches (all
// present), stakes and rakes, one lane per node; a short run's hands are
// selected once for all lanes by the shared mask, a long run's hands when
// any lane has reach > 0.
#define QUANDREL_TERMINAL_KERNELS(X)                                                             \
  X(void, ShowdownKernel,                                                                        \
    (float* out, const float* reach, int32_t n, const int16_t* runLengths,                      \
     const uint16_t* packedHands, float stake, const uint16_t* masks),                          \
    (out, reach, n, runLengths, packedHands, stake, masks))                                     \
  X(void, ShowdownKernelRake,                                                                    \
    (float* out, const float* reach, int32_t n, const int16_t* runLengths,                      \
     const uint16_t* packedHands, float stake, float rake, const uint16_t* masks),              \
    (out, reach, n, runLengths, packedHands, stake, rake, masks))                               \
  X(void, FoldKernel,                                                                            \
    (float* out, const float* reach, int32_t n, const uint16_t* packedHands, float stake),      \
    (out, reach, n, packedHands, stake))                                                         \
  X(void, FoldKernelRake,                                                                        \
    (float* out, const float* reach, int32_t n, const uint16_t* packedHands, float stake,       \
     float rake),                                                                                \
    (out, reach, n, packedHands, stake, rake))                                                   \
  X(void, PairedShowdownKernel,                                                                  \
    (float* showdownOut, float* foldOut, const float* reach, int32_t n,                         \
     const int16_t* runLengths, const uint16_t* packedHands, float showdownStake,               \
     float foldStake, const uint16_t* masks),                                                    \
    (showdownOut, foldOut, reach, n, runLengths, packedHands, showdownStake, foldStake, masks)) \
  X(void, PairedShowdownKernel2,                                                                 \
    (float* showdownOut, float* foldOut, const float* showdownReach, const float* foldReach,    \
     int32_t n, const int16_t* runLengths, float showdownStake, float foldStake,                \
     const uint16_t* packedHands, const uint16_t* masks),                                       \
    (showdownOut, foldOut, showdownReach, foldReach, n, runLengths, showdownStake, foldStake,   \
     packedHands, masks))                                                                        \
  X(void, ShowdownKernelMulti,                                                                   \
    (int32_t k, float* const* outs, const float* const* reaches, int32_t n,                     \
     const int16_t* runLengths, const uint16_t* packedHands, const float* stakes,               \
     const uint16_t* masks),                                                                     \
    (k, outs, reaches, n, runLengths, packedHands, stakes, masks))                              \
  X(void, ShowdownKernelRakeMulti,                                                               \
    (int32_t k, float* const* outs, const float* const* reaches, int32_t n,                     \
     const int16_t* runLengths, const uint16_t* packedHands, const float* stakes,               \
     const float* rakes, const uint16_t* masks),                                                 \
    (k, outs, reaches, n, runLengths, packedHands, stakes, rakes, masks))                       \
  X(void, FoldKernelMulti,                                                                       \
    (int32_t k, float* const* outs, const float* const* reaches, int32_t n,                     \
     const uint16_t* packedHands, const float* stakes),                                          \
    (k, outs, reaches, n, packedHands, stakes))                                                  \
  X(void, FoldKernelRakeMulti,                                                                   \
    (int32_t k, float* const* outs, const float* const* reaches, int32_t n,                     \
     const uint16_t* packedHands, const float* stakes, const float* rakes),                     \
    (k, outs, reaches, n, packedHands, stakes, rakes))

#define QUANDREL_DECLARE_TERMINAL_KERNEL(ret, name, params, args) ret name params;

namespace scalar_terminal {
QUANDREL_TERMINAL_KERNELS(QUANDREL_DECLARE_TERMINAL_KERNEL)
}
namespace avx2_terminal {
QUANDREL_TERMINAL_KERNELS(QUANDREL_DECLARE_TERMINAL_KERNEL)
}
QUANDREL_TERMINAL_KERNELS(QUANDREL_DECLARE_TERMINAL_KERNEL)

// AVX-512 forms of the single-node showdown and fold kernels
// (terminal_kernels_avx512.cpp), the same bits as the other forms; the other
// members of the family are the AVX2 forms. The unqualified names run this
// family when the processor has AVX-512 and it is enabled (UseAvx512()).
namespace avx512_terminal {
void ShowdownKernel(float* out, const float* reach, int32_t n, const int16_t* runLengths,
                    const uint16_t* packedHands, float stake, const uint16_t* masks);
void FoldKernel(float* out, const float* reach, int32_t n, const uint16_t* packedHands, float stake);
void FoldKernelRake(float* out, const float* reach, int32_t n, const uint16_t* packedHands, float stake,
                    float rake);
using avx2_terminal::FoldKernelMulti;
using avx2_terminal::FoldKernelRakeMulti;
using avx2_terminal::PairedShowdownKernel;
using avx2_terminal::PairedShowdownKernel2;
using avx2_terminal::ShowdownKernelMulti;
using avx2_terminal::ShowdownKernelRake;
using avx2_terminal::ShowdownKernelRakeMulti;
}  // namespace avx512_terminal

// Lists of one river hand list that the per-node entry points read.
struct HandListView {
  int32_t handCount = 0;
  const uint16_t* packedHands = nullptr;
  const int16_t* runLengths = nullptr;  // null for a list without run lists
};
HandListView HandListOf(const RiverRecord& record);
HandListView HandListOf(const RunoutRecord& record);

// Per-node showdown value: an absent reach gives an absent output with the
// hand count; otherwise out gets data (plain allocation) and the rake or
// plain kernel fills it with the masks of the calling thread's table.
void ShowdownValue(const HandListView& list, PooledArray& out, const PooledArray& reach,
                   double stake, float rake);
// Per-node fold value, the same way with the fold kernels.
void FoldValue(const HandListView& list, PooledArray& out, const PooledArray& reach, double stake,
               float rake);
