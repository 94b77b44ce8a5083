/*
 * Checks the showdown and fold value kernels at river terminals, with and without rake,
 * single-node, paired and multi-node, in the scalar reference and in the AVX2 and AVX-512 forms
 * the processor runs. TestList turns packed hands and ascending strength values into a RiverRecord
 * whose tie runs and reach masks the kernels read, and Forms holds one form's kernels so each test
 * loops over kForms. Values are checked against a hand-worked four-hand runout and against
 * pairwise sums over opponents that share no card, and the vector forms must reproduce the scalar
 * output bit for bit. The mask builders are compared with one another the same way.
 */
#include "solver/terminal_kernels.h"

#include "base/cpu_info.h"
#include "game/hand_lists.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <set>

namespace {

// Puts the lower card index in the low byte and the higher in the high byte, so both orders give
// one key: Pack(2, 0) = Pack(0, 2) = 2 << 8 = 512.
uint16_t Pack(int a, int b) { return static_cast<uint16_t>(std::min(a, b) | std::max(a, b) << 8); }

// n distinct random hands, packed, in the order drawn.
std::vector<uint16_t> DistinctHands(std::mt19937& rng, int n) {
  std::vector<uint16_t> packed;
  std::set<uint16_t> seen;
  while (static_cast<int>(packed.size()) < n) {
    int a = rng() % 52, b = rng() % 52;
    // Skips a card paired with itself and any hand already drawn in either order; there are 1326
    // distinct two-card hands of 52 cards, so n must stay at or below that for the loop to end.
    if (a == b || !seen.insert(Pack(a, b)).second) continue;
    packed.push_back(Pack(a, b));
  }
  return packed;
}

// A hand list with run lists and exact masks for one reach.
struct TestList {
  std::vector<uint16_t> packed;
  std::vector<int32_t> values;
  std::vector<int16_t> runs;
  RiverRecord record;
  ReachMaskTable table;

  // Each hand's card mask sets the bits of its two cards (Pack(0, 2) gives bits 0 and 2, mask 5),
  // and CountRuns16 groups hands of equal value into runs, which is why every caller sorts values
  // ascending before calling this; runs keeps a copy of the tie runs for the kernels.
  void Finish() {
    record.handValues = values;
    record.hands.clear();
    for (uint16_t p : packed) record.hands.push_back((CardMask(1) << (p & 0xFF)) | (CardMask(1) << (p >> 8)));
    for (uint16_t p : packed) record.packedHands.push_back(static_cast<int16_t>(p));
    CountRuns16(record);
    runs = record.tieRuns;
  }
  // The table stands for the reach given here, which tests set to one lane's reach or to a sum
  // over lanes, so the masks may mark more hands than a given kernel call reaches.
  void Masks(const float* reach) { ComputeReachMasks(table, reach, record); }
  int32_t n() const { return static_cast<int32_t>(packed.size()); }
};

// The worked runout: A {0,1} weakest | B {2,3}, D {4,5} tied | C {0,2} strongest.
TestList WorkedList() {
  TestList list;
  list.packed = {Pack(0, 1), Pack(2, 3), Pack(4, 5), Pack(0, 2)};
  // C shares card 0 with A and card 2 with B, so each of those pairs blocks the other and adds
  // nothing to its sums; D blocks no hand.
  list.values = {1, 2, 2, 3};
  list.Finish();
  return list;
}

// Holds one form's kernels; each pointer type is taken from the scalar function, so every form
// must offer the same signatures to fill it.
struct Forms {
  const char* name;
  decltype(&scalar_terminal::ShowdownKernel) showdown;
  decltype(&scalar_terminal::ShowdownKernelRake) showdownRake;
  decltype(&scalar_terminal::FoldKernel) fold;
  decltype(&scalar_terminal::FoldKernelRake) foldRake;
  decltype(&scalar_terminal::PairedShowdownKernel) paired;
  decltype(&scalar_terminal::PairedShowdownKernel2) paired2;
  decltype(&scalar_terminal::ShowdownKernelMulti) showdownMulti;
  decltype(&scalar_terminal::ShowdownKernelRakeMulti) showdownRakeMulti;
  decltype(&scalar_terminal::FoldKernelMulti) foldMulti;
  decltype(&scalar_terminal::FoldKernelRakeMulti) foldRakeMulti;
};

// Stringizes the namespace into name and fills the pointers in the struct's field order.
#define FORMS_OF(ns)                                                                           \
  Forms {                                                                                      \
    #ns, &ns::ShowdownKernel, &ns::ShowdownKernelRake, &ns::FoldKernel, &ns::FoldKernelRake,   \
        &ns::PairedShowdownKernel, &ns::PairedShowdownKernel2, &ns::ShowdownKernelMulti,       \
        &ns::ShowdownKernelRakeMulti, &ns::FoldKernelMulti, &ns::FoldKernelRakeMulti           \
  }
// The scalar reference, and the AVX2 form where the processor runs it.
std::vector<Forms> AllForms() {
  // The scalar form is always first, so tests that skip without AVX2 take kForms[0] as the
  // reference and kForms[1] as the AVX2 form.
  std::vector<Forms> forms = {FORMS_OF(scalar_terminal)};
  if (HasAVX2()) forms.push_back(FORMS_OF(avx2_terminal));
  return forms;
}
// Built once during static initialization, before any test runs, so HasAVX2 decides the forms for
// the whole run.
const std::vector<Forms> kForms = AllForms();

// Expected outputs per hand in list order A, B, D, C, at stake 10 and, for the rake forms, rake
// 0.05.
struct WorkedCase {
  std::vector<float> reach;
  std::vector<float> showdown, showdownRake, fold, foldRake;
};

TEST(TerminalKernels, WorkedRunoutEveryForm) {
  // First case, all reaches 1: A meets B and D and beats neither, so showdown is 10 x (0 - 2) =
  // -20 and fold 10 x 2 = 20; D meets all three, beating A, tying B and losing to C, so showdown
  // is 0, fold 30, and with rake 10 x (0.9 x 1 - 0.05 x 1 - 1) = -1.5; the fold rake rows are the
  // fold rows times 0.9. Second case: D meets A at 0.5 and C at 1, so 10 x (0.5 - 1) = -5.
  const WorkedCase cases[] = {
      {{1, 1, 1, 1}, {-20, 10, 0, 10}, {-20, 8.5f, -1.5f, 9}, {20, 20, 30, 10}, {18, 18, 27, 9}},
      {{0.5f, 0, 2, 1}, {-20, 5, -5, 20}, {-20, 3.5f, -5.5f, 18}, {20, 25, 15, 20},
       {18, 22.5f, 13.5f, 18}},
  };
  for (const Forms& f : kForms) {
    for (const WorkedCase& wc : cases) {
      TestList list = WorkedList();
      list.Masks(wc.reach.data());
      const float* r = wc.reach.data();
      auto check = [&](const std::vector<float>& expected, const float* got, const char* what) {
        for (int i = 0; i < 4; ++i)
          EXPECT_NEAR(got[i], expected[i], 1e-5) << f.name << " " << what << " hand " << i;
      };
      float out[4], out2[4];
      f.showdown(out, r, 4, list.runs.data(), list.packed.data(), 10, list.table.masks);
      check(wc.showdown, out, "showdown");
      f.showdownRake(out, r, 4, list.runs.data(), list.packed.data(), 10, 0.05f, list.table.masks);
      check(wc.showdownRake, out, "showdown rake");
      f.fold(out, r, 4, list.packed.data(), 10);
      check(wc.fold, out, "fold");
      f.foldRake(out, r, 4, list.packed.data(), 10, 0.05f);
      check(wc.foldRake, out, "fold rake");
      // paired gives showdown and fold values for one reach with a stake for each; with both
      // stakes 10 its two outputs must equal the showdown and fold rows.
      f.paired(out, out2, r, 4, list.runs.data(), list.packed.data(), 10, 10, list.table.masks);
      check(wc.showdown, out, "paired showdown");
      check(wc.fold, out2, "paired fold");
      // paired2 also takes a separate fold reach, passed here as the same r, and expects the
      // stakes before packed, unlike paired.
      f.paired2(out, out2, r, r, 4, list.runs.data(), 10, 10, list.packed.data(), list.table.masks);
      check(wc.showdown, out, "paired2 showdown");
      check(wc.fold, out2, "paired2 fold");
      // Single-lane arrays: a multi-node call with one lane must give the single-node rows, with
      // stakes and rakes read per lane.
      float* outs[1] = {out};
      const float* reaches[1] = {r};
      float stakes[1] = {10}, rakes[1] = {0.05f};
      f.showdownMulti(1, outs, reaches, 4, list.runs.data(), list.packed.data(), stakes,
                      list.table.masks);
      check(wc.showdown, out, "multi showdown");
      f.showdownRakeMulti(1, outs, reaches, 4, list.runs.data(), list.packed.data(), stakes, rakes,
                          list.table.masks);
      check(wc.showdownRake, out, "multi showdown rake");
      f.foldMulti(1, outs, reaches, 4, list.packed.data(), stakes);
      check(wc.fold, out, "multi fold");
      f.foldRakeMulti(1, outs, reaches, 4, list.packed.data(), stakes, rakes);
      check(wc.foldRake, out, "multi fold rake");
    }
  }
}

TEST(TerminalKernels, NullAndTinyReach) {
  TestList list = WorkedList();
  const float tiny[4] = {1e-39f, 0, 0, 0};  // stake-weighted total below FLT_MIN
  list.Masks(tiny);
  for (const Forms& f : kForms) {
    float out[4] = {7, 7, 7, 7}, out2[4] = {7, 7, 7, 7};
    // A null reach must overwrite all four 7s with zeros rather than leave the output as it was.
    f.showdown(out, nullptr, 4, list.runs.data(), list.packed.data(), 10, list.table.masks);
    for (float v : out) EXPECT_EQ(v, 0.0f) << f.name;
    // With both reaches null only the sum of each showdown and fold pair is checked against zero.
    f.paired2(out, out2, nullptr, nullptr, 4, list.runs.data(), 1, 1, list.packed.data(),
              list.table.masks);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i] + out2[i], 0.0f) << f.name;
    std::fill(out, out + 4, 7.0f);
    // Stake 0.1 times the single reach of 1e-39 sits under FLT_MIN, and the expected showdown and
    // fold outputs are exact zeros, not values near zero.
    f.showdown(out, tiny, 4, list.runs.data(), list.packed.data(), 0.1f, list.table.masks);
    for (float v : out) EXPECT_EQ(v, 0.0f) << f.name;
    std::fill(out, out + 4, 7.0f);
    f.fold(out, tiny, 4, list.packed.data(), 0.1f);
    for (float v : out) EXPECT_EQ(v, 0.0f) << f.name;
  }
  // The entry points give an absent output with the hand count.
  PooledArray reach, value;
  // value starts with a block of 4 while reach has a count of 4 but was never resized; after each
  // entry-point call value has no data yet still counts 4 hands.
  value.Resize(4, false);
  reach.count = 4;
  HandListView view{4, list.packed.data(), list.runs.data()};
  ShowdownValue(view, value, reach, 10.0, 0.0f);
  EXPECT_EQ(value.data, nullptr);
  EXPECT_EQ(value.count, 4);
  FoldValue(view, value, reach, 10.0, 0.05f);
  EXPECT_EQ(value.data, nullptr);
  EXPECT_EQ(value.count, 4);
}

TEST(TerminalKernels, EntryPointsUseThreadMasks) {
  TestList list = WorkedList();
  PooledArray reach, value;
  reach.Resize(4, false);
  const float r[4] = {0.5f, 0, 2, 1};
  std::copy(r, r + 4, reach.data);
  // The masks go into the calling thread's table and the view is built from the record alone, so
  // ShowdownValue takes the masks from that table. The reach is the worked second case, so hand 1
  // with rake 0.05 gives 3.5 and hand 2's fold without rake gives 15; value is never resized here,
  // the entry points size it.
  ComputeReachMasks(ThreadReachMaskTable(), reach.data, list.record);
  HandListView view = HandListOf(list.record);
  ShowdownValue(view, value, reach, 10.0, 0.05f);
  EXPECT_NEAR(value[1], 3.5f, 1e-5);
  FoldValue(view, value, reach, 10.0, 0.0f);
  EXPECT_NEAR(value[2], 15.0f, 1e-5);
}

TEST(TerminalKernels, RakeFractionForStake) {
  struct Case {
    double stake;
    bool enabled;
    float fraction, cap, expected;
  } cases[] = {
      {5, true, 0.05f, 1, 0.05f},  {20, true, 0.05f, 1, 0.025f}, {-5, true, 0.05f, 1, 0},
      {5, true, 0.05f, 0, 0},      {5, false, 0.05f, 1, 0},      {10, true, 0.05f, 1, 0.05f},
  };
  // The cases fit a fraction of min(fraction, cap / (2 x stake)) for positive stakes: stake 5 pays
  // 2 x 5 x 0.05 = 0.5, under the cap of 1; stake 10 pays exactly 1; stake 20 would pay 2 and is
  // cut to 1 / 40 = 0.025. A negative stake, a zero cap or rake turned off give 0.
  for (const Case& c : cases)
    EXPECT_FLOAT_EQ(RakeFractionForStake(c.stake, c.enabled, c.fraction, c.cap), c.expected)
        << c.stake;
  // Stake 20 with the cap: the winner keeps 20 - 2 x 20 x 0.025 = 19.
  float r = RakeFractionForStake(20, true, 0.05f, 1);
  EXPECT_FLOAT_EQ(20 - 2 * 20 * r, 19.0f);
}

// Random lists with ties, long runs and card sharing against the pairwise
// formulas; every form and every lane count must agree with them.
TEST(TerminalKernels, RandomListsAgreeWithPairwiseFormulas) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 12; ++trial) {
    TestList list;
    // Sizes run from 40 to 447 hands over the twelve trials; each value is drawn from 0 to n / 4,
    // so ties are common.
    int n = 40 + trial * 37;
    list.packed = DistinctHands(rng, n);
    for (int i = 0; i < n; ++i) list.values.push_back(static_cast<int32_t>(rng() % (n / 4 + 1)));
    // The twenty -1 values sort to the front, so the weakest level is a tie run of at least 20
    // hands; n / 3 + 20 stays within the list since n is at least 40.
    std::fill(list.values.begin() + n / 3, list.values.begin() + n / 3 + 20, -1);  // a long run
    std::sort(list.values.begin(), list.values.end());
    list.Finish();
    const int k = 8;
    std::vector<std::vector<float>> reach(k, std::vector<float>(n));
    // About a third of each lane's reaches are zero, the rest steps of 1/500 up to 1.998.
    for (auto& r : reach)
      for (float& v : r) v = (rng() % 3 == 0) ? 0.0f : static_cast<float>(rng() % 1000) / 500.0f;
    float stakes[k], rakes[k];
    for (int l = 0; l < k; ++l) {
      // Stakes run from -15 to 34.75 in quarters, zero included, so negative and zero stakes are
      // covered; rakes run from 0.01 to 0.08 by lane.
      stakes[l] = static_cast<float>(static_cast<int>(rng() % 200) - 60) / 4.0f;
      rakes[l] = 0.01f * (l + 1);
    }
    // Shared masks: the union over lanes (a superset for every lane).
    std::vector<float> any(n, 0.0f);
    for (int i = 0; i < n; ++i)
      for (int l = 0; l < k; ++l) any[i] += reach[l][i];
    list.Masks(any.data());

    // Pairwise expectations per lane.
    auto cards = [&](int i) { return std::pair<int, int>(list.packed[i] & 0xFF, list.packed[i] >> 8); };
    std::vector<std::vector<float>> sd(k, std::vector<float>(n)), sdr(k, std::vector<float>(n)),
        fd(k, std::vector<float>(n)), fdr(k, std::vector<float>(n));
    std::vector<double> scale(k, 0.0);
    for (int l = 0; l < k; ++l) {
      for (int i = 0; i < n; ++i) {
        // For hand i, W, Q and B sum the reach of opponents that share no card with it and are
        // weaker, tied or stronger; scale collects the same sums over all hands for the tolerance.
        double W = 0, Q = 0, B = 0;
        auto [a, b] = cards(i);
        for (int j = 0; j < n; ++j) {
          auto [c, d] = cards(j);
          if (j == i || a == c || a == d || b == c || b == d) continue;
          double r = reach[l][j];
          if (list.values[j] < list.values[i]) W += r;
          else if (list.values[j] == list.values[i]) Q += r;
          else B += r;
          scale[l] += r;
        }
        double s = stakes[l], rk = rakes[l];
        sd[l][i] = static_cast<float>(s * (W - B));
        // Read from the formula: a win yields 1 - 2 rk of the stake, a tie costs rk, a loss the
        // whole stake; with rk 0.05, W = Q = 1 and B = 0 this is 0.85 of the stake, the worked 8.5
        // at stake 10.
        sdr[l][i] = static_cast<float>(s * ((1 - 2 * rk) * W - rk * Q - B));
        fd[l][i] = static_cast<float>(s * (W + Q + B));
        // Fold with rake scales only positive stakes by 1 - 2 rk; a negative stake is paid in
        // full.
        fdr[l][i] = static_cast<float>((s > 0 ? (1 - 2 * rk) * s : s) * (W + Q + B));
      }
      // The tolerance is 1e-5 of the stake times the mean non-blocking reach per hand, plus 1e-5;
      // stake 20 and a mean of 100 give 1e-5 x 2001, about 0.02.
      scale[l] = 1e-5 * (std::fabs(stakes[l]) * scale[l] / n + 1.0);
    }
    for (const Forms& f : kForms) {
      std::vector<float> out(n), out2(n);
      for (int l = 0; l < k; ++l) {
        const float* r = reach[l].data();
        auto expectAll = [&](const std::vector<float>& expected, const std::vector<float>& got,
                             const char* what) {
          // A relative term of 1e-6 of the expected value is added to the lane's absolute
          // tolerance.
          for (int i = 0; i < n; ++i)
            ASSERT_NEAR(got[i], expected[i], scale[l] + 1e-6 * std::fabs(expected[i]))
                << f.name << " " << what << " trial " << trial << " lane " << l << " hand " << i;
        };
        f.showdown(out.data(), r, n, list.runs.data(), list.packed.data(), stakes[l],
                   list.table.masks);
        expectAll(sd[l], out, "showdown");
        f.showdownRake(out.data(), r, n, list.runs.data(), list.packed.data(), stakes[l], rakes[l],
                       list.table.masks);
        expectAll(sdr[l], out, "showdown rake");
        f.fold(out.data(), r, n, list.packed.data(), stakes[l]);
        expectAll(fd[l], out, "fold");
        f.foldRake(out.data(), r, n, list.packed.data(), stakes[l], rakes[l]);
        expectAll(fdr[l], out, "fold rake");
        f.paired(out.data(), out2.data(), r, n, list.runs.data(), list.packed.data(), stakes[l],
                 stakes[(l + 1) % k], list.table.masks);
        expectAll(sd[l], out, "paired showdown");
        std::vector<float> foldOther(n);
        // The fold output uses the next lane's stake, so its expectation rescales lane l's fold
        // row by the ratio of stakes; that division is why the check is skipped when lane l's
        // stake is zero.
        for (int i = 0; i < n; ++i) foldOther[i] = fd[l][i] / stakes[l] * stakes[(l + 1) % k];
        if (stakes[l] != 0) expectAll(foldOther, out2, "paired fold");
        int m = (l + 3) % k;  // the fold reach of the two-reach form is another lane
        f.paired2(out.data(), out2.data(), r, reach[m].data(), n, list.runs.data(), stakes[l],
                  stakes[m], list.packed.data(), list.table.masks);
        expectAll(sd[l], out, "paired2 showdown");
        // Lane m's fold row is the expectation, since paired2 folds against reach[m] at stakes[m].
        for (int i = 0; i < n; ++i) ASSERT_NEAR(out2[i], fd[m][i], scale[m]) << f.name;
      }
      // Multi-node members, every lane count.
      for (int lanes = 1; lanes <= k; ++lanes) {
        // Each lane count uses the first lanes reach rows, and the kernels read stakes and rakes
        // from the fronts of the full arrays, so lane l is checked against its own row.
        std::vector<std::vector<float>> outs(lanes, std::vector<float>(n));
        std::vector<float*> outPtr;
        std::vector<const float*> reachPtr;
        for (int l = 0; l < lanes; ++l) {
          outPtr.push_back(outs[l].data());
          reachPtr.push_back(reach[l].data());
        }
        auto expectLanes = [&](const std::vector<std::vector<float>>& expected, const char* what) {
          for (int l = 0; l < lanes; ++l)
            for (int i = 0; i < n; ++i)
              ASSERT_NEAR(outs[l][i], expected[l][i], scale[l])
                  << f.name << " " << what << " lanes " << lanes << " lane " << l;
        };
        f.showdownMulti(lanes, outPtr.data(), reachPtr.data(), n, list.runs.data(),
                        list.packed.data(), stakes, list.table.masks);
        expectLanes(sd, "multi showdown");
        f.showdownRakeMulti(lanes, outPtr.data(), reachPtr.data(), n, list.runs.data(),
                            list.packed.data(), stakes, rakes, list.table.masks);
        expectLanes(sdr, "multi showdown rake");
        f.foldMulti(lanes, outPtr.data(), reachPtr.data(), n, list.packed.data(), stakes);
        expectLanes(fd, "multi fold");
        f.foldRakeMulti(lanes, outPtr.data(), reachPtr.data(), n, list.packed.data(), stakes,
                        rakes);
        expectLanes(fdr, "multi fold rake");
      }
    }
  }
}


// The AVX2 forms do the scalar reference's operations in the same order, so
// every output carries the reference's bits: on random lists and reaches, and
// on reaches, stakes and rakes that are powers of two (exact sums, ties at
// the rounding boundaries), at every leftover count of the 8-hand steps.
TEST(TerminalKernels, VectorFormsGiveTheScalarBits) {
  if (!HasAVX2()) GTEST_SKIP() << "no AVX2";
  const Forms& ref = kForms[0];
  const Forms& vec = kForms[1];
  std::mt19937 rng(11);
  std::vector<int> counts;
  // Every length from 1 to 31 hits each leftover of the 8-hand step several times, and the longer
  // lists add whole steps.
  for (int n = 1; n <= 31; ++n) counts.push_back(n);
  for (int n : {40, 77, 300, 1081}) counts.push_back(n);
  auto same = [](const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
  };
  for (int boundary = 0; boundary < 2; ++boundary) {
    for (int n : counts) {
      SCOPED_TRACE(std::string(boundary ? "boundary" : "random") + " inputs, " + std::to_string(n) + " hands");
      TestList list;
      list.packed = DistinctHands(rng, n);
      // At most 101 strength levels: a runout's run table holds 136 runs.
      for (int i = 0; i < n; ++i) list.values.push_back(static_cast<int32_t>(rng() % (std::min(n / 4, 100) + 1)));
      std::sort(list.values.begin(), list.values.end());
      list.Finish();
      const int k = 8;
      std::vector<std::vector<float>> reach(k, std::vector<float>(n));
      float stakes[k], rakes[k];
      for (int l = 0; l < k; ++l) {
        // Boundary inputs: reaches 2^-6 to 2^6, stakes of magnitude 1 to 256 that are negative on
        // odd lanes, rakes 2^-7 to 2^-2.
        for (float& v : reach[l]) {
          if (rng() % 3 == 0) v = 0.0f;
          else if (boundary) v = std::ldexp(1.0f, static_cast<int>(rng() % 13) - 6);
          else v = static_cast<float>(rng() % 1000) / 500.0f + 1e-3f * static_cast<float>(rng() % 100);
        }
        stakes[l] = boundary ? std::ldexp(l % 2 ? -1.0f : 1.0f, static_cast<int>(rng() % 9))
                             : static_cast<float>(static_cast<int>(rng() % 200) - 60) / 4.0f;
        rakes[l] = boundary ? std::ldexp(1.0f, -2 - static_cast<int>(rng() % 6)) : 0.01f * (l + 1);
      }
      std::vector<float> any(n, 0.0f);
      for (int i = 0; i < n; ++i)
        for (int l = 0; l < k; ++l) any[i] += reach[l][i];
      list.Masks(any.data());
      const int16_t* runs = list.runs.data();
      const uint16_t* packed = list.packed.data();
      const uint16_t* masks = list.table.masks;
      // Runs one member in both forms on fresh outputs and compares them.
      auto compare = [&](const char* what, int outputs, auto run) {
        // Both forms start from identical buffers filled with 7, and memcmp compares bits, so even
        // a +0 against a -0 counts as a mismatch.
        std::vector<std::vector<float>> a(outputs, std::vector<float>(n, 7.0f)), b = a;
        run(ref, a);
        run(vec, b);
        for (int o = 0; o < outputs; ++o) ASSERT_TRUE(same(a[o], b[o])) << what << " output " << o;
      };
      for (int l = 0; l < k; ++l) {
        const float* r = reach[l].data();
        const int m = (l + 3) % k;
        SCOPED_TRACE("lane " + std::to_string(l));
        compare("showdown", 1, [&](const Forms& f, auto& o) { f.showdown(o[0].data(), r, n, runs, packed, stakes[l], masks); });
        compare("showdown rake", 1, [&](const Forms& f, auto& o) {
          f.showdownRake(o[0].data(), r, n, runs, packed, stakes[l], rakes[l], masks);
        });
        compare("fold", 1, [&](const Forms& f, auto& o) { f.fold(o[0].data(), r, n, packed, stakes[l]); });
        compare("fold rake", 1, [&](const Forms& f, auto& o) { f.foldRake(o[0].data(), r, n, packed, stakes[l], rakes[l]); });
        compare("paired", 2, [&](const Forms& f, auto& o) {
          f.paired(o[0].data(), o[1].data(), r, n, runs, packed, stakes[l], stakes[m], masks);
        });
        compare("paired2", 2, [&](const Forms& f, auto& o) {
          f.paired2(o[0].data(), o[1].data(), r, reach[m].data(), n, runs, stakes[l], stakes[m], packed, masks);
        });
      }
      for (int lanes = 1; lanes <= k; ++lanes) {
        SCOPED_TRACE(std::to_string(lanes) + " lanes");
        std::vector<const float*> reaches;
        for (int l = 0; l < lanes; ++l) reaches.push_back(reach[l].data());
        auto pointers = [&](std::vector<std::vector<float>>& o) {
          std::vector<float*> p;
          for (auto& row : o) p.push_back(row.data());
          return p;
        };
        // pointers(o) returns a temporary whose data() stays valid until the kernel call returns,
        // at the end of the full expression.
        compare("multi showdown", lanes, [&](const Forms& f, auto& o) {
          f.showdownMulti(lanes, pointers(o).data(), reaches.data(), n, runs, packed, stakes, masks);
        });
        compare("multi showdown rake", lanes, [&](const Forms& f, auto& o) {
          f.showdownRakeMulti(lanes, pointers(o).data(), reaches.data(), n, runs, packed, stakes, rakes, masks);
        });
        compare("multi fold", lanes, [&](const Forms& f, auto& o) {
          f.foldMulti(lanes, pointers(o).data(), reaches.data(), n, packed, stakes);
        });
        compare("multi fold rake", lanes, [&](const Forms& f, auto& o) {
          f.foldRakeMulti(lanes, pointers(o).data(), reaches.data(), n, packed, stakes, rakes);
        });
      }
    }
  }
}

// The masks from the run lengths equal those from the short and long run
// lists, in both forms: runs of 1 to 40 hands, zeros, negative zeros, and
// list lengths that are not multiples of 8 or 64.
TEST(TerminalKernels, MasksFromRunLengthsEqualMasksFromRunLists) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 60; ++trial) {
    RiverRecord record;
    // Sizes from 1 to 1326 hands; every hand is the same card pair, since the mask builders called
    // with run lists read only reaches and runs.
    const int n = 1 + static_cast<int>(rng() % 1326);
    int32_t value = 0;
    // value counts runs: each pass starts a new strength level of 1 to 14 hands on even trials or
    // 1 to 40 on odd ones, the last cut short at n.
    for (int h = 0; h < n; ++value) {
      const int length = 1 + static_cast<int>(rng() % (trial % 2 ? 40 : 14));
      for (int k = 0; k < length && h < n; ++k, ++h) {
        record.handValues.push_back(value);
        record.packedHands.push_back(static_cast<int16_t>(0 | 1 << 8));
        record.hands.push_back(CardMask(3));
      }
    }
    // Trials with more runs than kMaxRuns are skipped before any mask is built.
    if (value > kMaxRuns) continue;
    CountRuns16(record);
    std::vector<float> reach(n);
    for (float& r : reach) {
      const int pick = static_cast<int>(rng() % 4);
      // Reaches are +0, -0 or a multiple of 1/7 up to 99/7; on every third trial only pick 3 keeps
      // its value, so about three quarters of hands carry +0.
      r = pick == 0 ? 0.0f : pick == 1 ? -0.0f : static_cast<float>(rng() % 100) / 7.0f;
      if (trial % 3 == 0 && pick != 3) r = 0.0f;
    }
    const int32_t runCount = static_cast<int32_t>(record.tieRuns.size());
    ReachMaskTable lists, scalar, avx2, entry;
    // The reference builds masks from the short and long run lists that CountRuns16 produced; the
    // other builders work from tieRuns and the hand count.
    ComputeReachMasksScalar(lists, reach.data(), record.shortRuns.data(),
                            static_cast<int32_t>(record.shortRuns.size()), record.longRuns.data(),
                            static_cast<int32_t>(record.longRuns.size()));
    ComputeReachMasksFromRunsScalar(scalar, reach.data(), n, record.tieRuns.data(), runCount);
    ComputeReachMasks(entry, reach.data(), record);
    std::vector<const ReachMaskTable*> forms = {&scalar, &entry};
    if (HasAVX2()) {
      ComputeReachMasksFromRunsAvx2(avx2, reach.data(), n, record.tieRuns.data(), runCount);
      forms.push_back(&avx2);
    }
    for (const ReachMaskTable* t : forms) {
      ASSERT_EQ(t->runCount, lists.runCount);
      for (int32_t r = 0; r < lists.runCount; ++r) ASSERT_EQ(t->masks[r], lists.masks[r]) << "trial " << trial;
    }
  }
}

// Masks may mark hands without reach (they come from a node above the
// terminals): the vector forms still give the scalar bits, with negative
// zeros in the reaches and runs longer than 16 hands.
TEST(TerminalKernels, SupersetMasksGiveTheScalarBits) {
  if (!HasAVX2()) GTEST_SKIP() << "no AVX2";
  const Forms& ref = kForms[0];
  const Forms& vec = kForms[1];
  std::mt19937 rng(23);
  for (int n : {5, 23, 190, 1081}) {
    SCOPED_TRACE(std::to_string(n) + " hands");
    TestList list;
    list.packed = DistinctHands(rng, n);
    // Few strength levels: long runs.
    for (int i = 0; i < n; ++i) list.values.push_back(static_cast<int32_t>(rng() % (n / 30 + 2)));
    // With values from 0 to n / 30 + 1, 1081 hands share 38 levels, so most runs are far longer
    // than 16.
    std::sort(list.values.begin(), list.values.end());
    list.Finish();
    const int k = 8;
    std::vector<float> above(n);
    // About a quarter of hands are unreached at the node above; the masks come from this vector,
    // so they mark hands that a lane may still give +0 or -0.
    for (float& v : above) v = rng() % 4 == 0 ? 0.0f : 1.0f;
    std::vector<std::vector<float>> reach(k, std::vector<float>(n));
    float stakes[k];
    for (int l = 0; l < k; ++l) {
      for (int i = 0; i < n; ++i) {
        const int pick = static_cast<int>(rng() % 4);
        // A lane's reach is zero wherever above is, and otherwise +0, -0 or a positive value with
        // chances of one quarter, one quarter and one half.
        reach[l][i] = above[i] == 0.0f || pick == 0 ? 0.0f : pick == 1 ? -0.0f : static_cast<float>(rng() % 1000) / 300.0f;
      }
      // Stakes run from -11.25 to 13.625 in eighths.
      stakes[l] = static_cast<float>(static_cast<int>(rng() % 200) - 90) / 8.0f;
    }
    list.Masks(above.data());
    const int16_t* runs = list.runs.data();
    const uint16_t* packed = list.packed.data();
    const uint16_t* masks = list.table.masks;
    for (int lanes = 1; lanes <= k; ++lanes) {
      std::vector<std::vector<float>> a(lanes, std::vector<float>(n, 7.0f)), b = a;
      std::vector<float*> pa, pb;
      std::vector<const float*> reaches;
      for (int l = 0; l < lanes; ++l) {
        pa.push_back(a[l].data());
        pb.push_back(b[l].data());
        reaches.push_back(reach[l].data());
      }
      ref.showdownMulti(lanes, pa.data(), reaches.data(), n, runs, packed, stakes, masks);
      vec.showdownMulti(lanes, pb.data(), reaches.data(), n, runs, packed, stakes, masks);
      for (int l = 0; l < lanes; ++l)
        ASSERT_EQ(std::memcmp(a[l].data(), b[l].data(), sizeof(float) * n), 0) << lanes << " lanes, node " << l;
      // The single-node check writes into the same first buffers, over the multi-node output just
      // compared, using the last lane's reach and stake.
      ref.showdown(pa[0], reaches[lanes - 1], n, runs, packed, stakes[lanes - 1], masks);
      vec.showdown(pb[0], reaches[lanes - 1], n, runs, packed, stakes[lanes - 1], masks);
      ASSERT_EQ(std::memcmp(a[0].data(), b[0].data(), sizeof(float) * n), 0) << "single node " << lanes - 1;
    }
  }
}

// The AVX-512 single-node showdown and fold kernels give the scalar bits:
// list lengths around the 16-hand steps, short and long runs, masks that
// mark hands without reach, negative zeros, and stakes and reaches that are
// powers of two (exact sums, ties at the rounding boundaries).
TEST(TerminalKernels, Avx512FormsGiveTheScalarBits) {
  if (!HasAVX512()) GTEST_SKIP() << "no AVX-512";
  std::mt19937 rng(31);
  std::vector<int> counts;
  // Every length up to 40 covers each leftover of a 16-hand step at least twice, and 63 to 65
  // straddle a multiple of 64.
  for (int n = 1; n <= 40; ++n) counts.push_back(n);
  for (int n : {63, 64, 65, 300, 1081}) counts.push_back(n);
  for (int boundary = 0; boundary < 2; ++boundary) {
    for (int n : counts) {
      SCOPED_TRACE(std::string(boundary ? "boundary" : "random") + " inputs, " + std::to_string(n) + " hands");
      TestList list;
      list.packed = DistinctHands(rng, n);
      // Lengths divisible by 3 get n / 25 + 1 levels and so long runs; the others get up to 101
      // levels and mostly short runs.
      const int levels = n % 3 == 0 ? n / 25 + 1 : std::min(n / 4, 100) + 1;
      for (int i = 0; i < n; ++i) list.values.push_back(static_cast<int32_t>(rng() % levels));
      std::sort(list.values.begin(), list.values.end());
      list.Finish();
      std::vector<float> above(n), reach(n);
      for (int i = 0; i < n; ++i) {
        // A fifth of hands are unreached above, and reach that the masks still mark may be +0 or
        // -0.
        above[i] = rng() % 5 == 0 ? 0.0f : 1.0f;
        const int pick = static_cast<int>(rng() % 4);
        reach[i] = above[i] == 0.0f || pick == 0 ? 0.0f
                   : pick == 1                   ? -0.0f
                   : boundary                    ? std::ldexp(1.0f, static_cast<int>(rng() % 13) - 6)
                                                 : static_cast<float>(rng() % 1000) / 300.0f;
      }
      list.Masks(above.data());
      // The boundary stakes 4 and -0.5 are powers of two; the random pair 7.3 and -12.9 are not.
      for (float stake : {boundary ? 4.0f : 7.3f, boundary ? -0.5f : -12.9f}) {
        std::vector<float> a(n, 7.0f), b(n, 7.0f);
        scalar_terminal::ShowdownKernel(a.data(), reach.data(), n, list.runs.data(), list.packed.data(), stake,
                                        list.table.masks);
        avx512_terminal::ShowdownKernel(b.data(), reach.data(), n, list.runs.data(), list.packed.data(), stake,
                                        list.table.masks);
        ASSERT_EQ(std::memcmp(a.data(), b.data(), sizeof(float) * n), 0) << "showdown, stake " << stake;
        scalar_terminal::FoldKernel(a.data(), reach.data(), n, list.packed.data(), stake);
        avx512_terminal::FoldKernel(b.data(), reach.data(), n, list.packed.data(), stake);
        ASSERT_EQ(std::memcmp(a.data(), b.data(), sizeof(float) * n), 0) << "fold, stake " << stake;
        // Rake 0.0625 is 2^-4, so 1 - 2 x rake = 0.875 is exact in float.
        scalar_terminal::FoldKernelRake(a.data(), reach.data(), n, list.packed.data(), stake, 0.0625f);
        avx512_terminal::FoldKernelRake(b.data(), reach.data(), n, list.packed.data(), stake, 0.0625f);
        ASSERT_EQ(std::memcmp(a.data(), b.data(), sizeof(float) * n), 0) << "fold rake, stake " << stake;
      }
    }
  }
}

// Multi-node kernels where some or all lanes carry no reach, with masks that
// mark every hand (as from a node above): lanes all zero, all below the
// totals' cut-off, or zero except one, at every lane count, on lists whose
// length is not a multiple of 8 with short and long runs. The vector forms
// give the scalar bits, and lanes whose whole total is tiny give zeros.
TEST(TerminalKernels, MultiKernelsWithEmptyLanesGiveTheScalarBits) {
  if (!HasAVX2()) GTEST_SKIP() << "no AVX2";
  const Forms& ref = kForms[0];
  const Forms& vec = kForms[1];
  std::mt19937 rng(31);
  for (int n : {7, 45, 203}) {
    TestList list;
    list.packed = DistinctHands(rng, n);
    for (int i = 0; i < n; ++i) list.values.push_back(static_cast<int32_t>(rng() % (n / 12 + 2)));
    std::sort(list.values.begin(), list.values.end());
    list.Finish();
    // Masks from an all-ones reach mark every hand, so the kernels cannot lean on the masks to
    // skip hands a lane does not reach.
    const std::vector<float> above(n, 1.0f);
    list.Masks(above.data());
    enum Pattern { kAllZero, kAllTiny, kOneLane, kPatterns };
    for (int pattern = 0; pattern < kPatterns; ++pattern) {
      for (int lanes = 1; lanes <= 8; ++lanes) {
        SCOPED_TRACE(std::to_string(n) + " hands, pattern " + std::to_string(pattern) + ", " +
                     std::to_string(lanes) + " lanes");
        const int live = lanes - 1;  // the one lane with reach in kOneLane
        std::vector<std::vector<float>> reach(lanes, std::vector<float>(n, 0.0f));
        float stakes[8];
        for (int l = 0; l < lanes; ++l) {
          stakes[l] = l % 2 ? -3.5f : 2.25f;
          for (float& v : reach[l]) {
            if (pattern == kAllTiny) v = rng() % 2 ? 1e-42f : -0.0f;  // totals stay below FLT_MIN
            // In kOneLane only the last lane gets reach, about two thirds of its hands a multiple
            // of 1/9 up to 11; its other hands and every other lane stay zero.
            if (pattern == kOneLane && l == live) v = rng() % 3 ? static_cast<float>(rng() % 100) / 9.0f : 0.0f;
          }
        }
        std::vector<const float*> reaches;
        for (auto& r : reach) reaches.push_back(r.data());
        auto run = [&](const Forms& f, bool fold) {
          std::vector<std::vector<float>> out(lanes, std::vector<float>(n, 7.0f));
          std::vector<float*> outPtr;
          for (auto& o : out) outPtr.push_back(o.data());
          if (fold) f.foldMulti(lanes, outPtr.data(), reaches.data(), n, list.packed.data(), stakes);
          else f.showdownMulti(lanes, outPtr.data(), reaches.data(), n, list.runs.data(), list.packed.data(), stakes,
                               list.table.masks);
          return out;
        };
        for (bool fold : {false, true}) {
          const auto a = run(ref, fold), b = run(vec, fold);
          for (int l = 0; l < lanes; ++l) {
            ASSERT_EQ(std::memcmp(a[l].data(), b[l].data(), sizeof(float) * n), 0) << (fold ? "fold" : "showdown")
                                                                                  << " node " << l;
            // Outside kOneLane every lane has no reach or only tiny reach, and each output slot,
            // prefilled with 7, must come back as exactly 0.
            if (pattern != kOneLane)
              for (float v : b[l]) ASSERT_EQ(v, 0.0f) << (fold ? "fold" : "showdown") << " node " << l;
          }
        }
      }
    }
  }
}

// A lane of the multi-node fold kernels gives the same bits at every lane
// count, so joining fold groups changes no value: each of the 8 nodes alone
// and in every group size agrees with the 8-node call.
TEST(TerminalKernels, FoldLanesDoNotDependOnTheGroupSize) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 6; ++trial) {
    // The sizes are 9, 220, 431, 642, 853 and 1064, which leave 1, 4, 7, 2, 5 and 0 hands over a
    // multiple of 8.
    const int n = 9 + trial * 211;  // block remainders 1, 4, 7, ...
    const std::vector<uint16_t> packed = DistinctHands(rng, n);
    const int k = 8;
    std::vector<std::vector<float>> reach(k, std::vector<float>(n));
    for (auto& r : reach)
      for (float& v : r) v = (rng() % 3 == 0) ? 0.0f : static_cast<float>(rng() % 100000) / 7919.0f;
    float stakes[k];
    // Stakes run from about -85.7 to 199.9 in sevenths.
    for (int l = 0; l < k; ++l) stakes[l] = static_cast<float>(static_cast<int>(rng() % 2000) - 600) / 7.0f;
    for (const Forms& f : kForms) {
      auto run = [&](int first, int lanes) {
        std::vector<std::vector<float>> out(lanes, std::vector<float>(n));
        std::vector<float*> outPtr;
        std::vector<const float*> reachPtr;
        for (int l = 0; l < lanes; ++l) {
          outPtr.push_back(out[l].data());
          reachPtr.push_back(reach[first + l].data());
        }
        // stakes + first hands the group its own nodes' stakes, so each node keeps its stake
        // whatever the group.
        f.foldMulti(lanes, outPtr.data(), reachPtr.data(), n, packed.data(), stakes + first);
        return out;
      };
      const auto all = run(0, k);
      for (int lanes = 1; lanes < k; ++lanes) {
        // Groups of each size tile the eight nodes from node 0; for sizes that do not divide 8 the
        // last nodes are checked only at other sizes, e.g. size 3 covers nodes 0 to 5.
        for (int first = 0; first + lanes <= k; first += lanes) {
          const auto part = run(first, lanes);
          for (int l = 0; l < lanes; ++l)
            ASSERT_EQ(std::memcmp(part[l].data(), all[first + l].data(), sizeof(float) * n), 0)
                << f.name << " trial " << trial << " lanes " << lanes << " node " << first + l;
        }
      }
    }
  }
}

}  // namespace
