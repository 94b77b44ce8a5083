/*
 * Checks the storage array kernels and the block codec. Each kernel's scalar form is held to
 * reference values computed here: exact 64-bit integer totals, double quotients rounded once to
 * float, and UpdatedRegret. Each AVX2 or AVX-512 form must reproduce the scalar bits, and those
 * checks are skipped where the processor lacks the instruction set. Inputs builds shared random or
 * boundary rows for the vector-against-scalar sweep, and Sizes gives the row lengths the sweeps
 * walk. KnownAnswers pins single results of the unqualified entry points, and the BlockCodec tests
 * pin exact encoded bytes, then check that encoder and decoder stop at the same byte for every
 * count up to 1326.
 */
#include "storage/array_kernels.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "base/cpu_info.h"
#include "storage/block_codec.h"
#include "storage/turn_storage.h"

namespace {

// Every leftover count of an 8- or 16-lane step (0 to 31), and longer rows.
std::vector<int32_t> Sizes() {
  std::vector<int32_t> sizes;
  for (int32_t n = 0; n <= 31; ++n) sizes.push_back(n);
  // 33 and 47 leave 1 and 15 values after a whole 32-value step, and 1081 leaves 9 after 16-lane
  // steps.
  for (int32_t n : {33, 47, 100, 1081}) sizes.push_back(n);
  return sizes;
}

template <typename T>
bool SameBits(const std::vector<T>& a, const std::vector<T>& b) {
  // memcmp is skipped for empty vectors, whose data() may be null; a size mismatch fails before
  // any bytes are read.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

struct Inputs {
  std::vector<float> f1, f2, f3;
  std::vector<uint16_t> u1, u2, u3, u4;
  // totals are the divisors of the Divide kernels and the addend of AddInt32Row, so zero and
  // negative entries test the default branch.
  std::vector<int32_t> i1, totals;
  // mask marks hands the masked kernels skip; bytes holds three bytes per hand as raw input for
  // Unpack24.
  std::vector<uint8_t> mask, bytes;
  // source is the shared input of the Accumulate kernels and FloatRowTo16.
  PooledArray source;
  // Random rows, or (boundary) rows of exact values: powers of two and sums
  // of them, so sums and quotients are exact or ties; sums landing exactly on
  // the FLT_MIN threshold; totals 0, 1 and -1; sources x + 0.5 that round to
  // exact integers.
  Inputs(int32_t n, uint32_t seed, bool boundary) {
    // A fixed seed per Inputs makes every failing case replay with identical rows.
    std::mt19937 rng(seed);
    if (boundary) {
      MakeBoundary(n, rng);
      return;
    }
    std::uniform_real_distribution<float> real(0.0f, 100.0f);
    auto pick = [&](int range) { return static_cast<int>(rng() % range); };
    for (int32_t i = 0; i < n; ++i) {
      // Zero rows and tiny sums exercise the default branches.
      bool zero = pick(5) == 0;
      f1.push_back(zero ? 0.0f : real(rng));
      // 1e-39 is subnormal, below FLT_MIN, so such a pair with a zero f1 sums under the threshold
      // and takes the default.
      f2.push_back(zero ? 0.0f : (pick(7) == 0 ? 1e-39f : real(rng)));
      f3.push_back(real(rng));
      u1.push_back(zero ? 0 : static_cast<uint16_t>(rng()));
      u2.push_back(zero ? 0 : static_cast<uint16_t>(rng() % 300));
      u3.push_back(static_cast<uint16_t>(rng() % 5000));
      u4.push_back(static_cast<uint16_t>(rng()));
      i1.push_back(static_cast<int32_t>(rng() % 5000000));
      // Random totals run from -10 to 999989, and one in six is forced to 0.
      totals.push_back(pick(6) == 0 ? 0 : static_cast<int32_t>(rng() % 1000000) - 10);
      mask.push_back(pick(4) == 0 ? 1 : 0);
    }
    // Three random bytes per hand feed Unpack24 without any encoder producing them.
    for (int32_t i = 0; i < 3 * n; ++i) bytes.push_back(static_cast<uint8_t>(rng()));
    source.Resize(n, false);
    // One source value in nine is scaled by 1e6, far beyond 16 bits once FloatRowTo16 multiplies
    // it by 700.
    for (int32_t i = 0; i < n; ++i) source[i] = real(rng) * (pick(9) == 0 ? 1e6f : 1.0f);
  }

  void MakeBoundary(int32_t n, std::mt19937& rng) {
    auto pick = [&](int range) { return static_cast<int>(rng() % range); };
    // power(low, high) is 2^k for k drawn from low to high inclusive, e.g. power(-10, 10) picks
    // one of 21 exponents.
    auto power = [&](int low, int high) { return std::ldexp(1.0f, low + pick(high - low + 1)); };
    // Powers of two and three times them keep every sum and quotient of a few terms exact or an
    // exact tie.
    auto real = [&]() -> float {
      switch (pick(6)) {
        case 0: return 0.0f;
        case 1: return FLT_MIN / 2;  // two of them sum to FLT_MIN exactly
        case 2: return FLT_MIN;
        case 3: return 3.0f * power(-10, 10);
        default: return power(-10, 10);
      }
    };
    auto u16 = [&]() -> uint16_t {
      switch (pick(5)) {
        case 0: return 0;
        case 1: return 65535;
        // 2^k - 1 gives all-ones patterns of every width from 0 to 15 bits.
        case 2: return static_cast<uint16_t>((1u << pick(16)) - 1);
        default: return static_cast<uint16_t>(1u << pick(16));
      }
    };
    for (int32_t i = 0; i < n; ++i) {
      f1.push_back(real());
      f2.push_back(real());
      f3.push_back(real());
      u1.push_back(u16());
      // The modulus keeps u2 small, so 16-bit products and shifts of it stay in range.
      u2.push_back(static_cast<uint16_t>(u16() % 300));
      u3.push_back(u16());
      u4.push_back(u16());
      // 2^24 + 1 and 2^24 + 2 sit where float spacing becomes 2, so a conversion to float rounds
      // 2^24 + 1 to a tie.
      i1.push_back(pick(2) ? (1 << pick(31)) : (1 << 24) + pick(3));
      // A quarter of totals are -1, 0 or 1, the rest a power of two up to 2^30.
      int32_t total = pick(4) == 0 ? pick(3) - 1 : (1 << pick(31));
      totals.push_back(total);
      mask.push_back(pick(4) == 0 ? 1 : 0);
    }
    for (int32_t i = 0; i < 3 * n; ++i) bytes.push_back(static_cast<uint8_t>(rng()));
    source.Resize(n, false);
    for (int32_t i = 0; i < n; ++i)
      source[i] = pick(2) ? static_cast<float>(2 * pick(1000) + 1) : power(-8, 12) + 0.5f;
  }
};

using Float2Fn = void (*)(const float*, const float*, float*, float*, int32_t, const float*);

}  // namespace

// The wide-total kernels give the quotients of exact 64-bit integer totals
// (shifted rows of up to 47 bits, up to 64 rows), in both forms; MaxU16Row
// finds the largest value wherever it lies.
TEST(ArrayKernels, WideTotalsAndRowMaximum) {
  // Fixed seed, so a failing size and action count replays identically.
  std::mt19937 rng(41);
  for (int32_t n : Sizes()) {
    for (int32_t actions : {1, 2, 3, 5, 64}) {
      SCOPED_TRACE("n=" + std::to_string(n) + " actions=" + std::to_string(actions));
      std::vector<std::vector<uint16_t>> rows(actions, std::vector<uint16_t>(n));
      std::vector<uint8_t> shifts(actions);
      for (int32_t a = 0; a < actions; ++a) {
        // Large exponents (40 acts as 8), and rows of zeros, 65535 and mixed values.
        shifts[a] = static_cast<uint8_t>(rng() % 4 == 0 ? 31 : rng() % 4 == 0 ? 40 : rng() % 20);
        // Every fifth hand is zero in all rows, so its total is 0 and its quotient must be the
        // default 0.3.
        for (int32_t i = 0; i < n; ++i)
          rows[a][i] = static_cast<uint16_t>(i % 5 == 0 ? 0 : rng() % 3 == 0 ? 65535 : rng() % 65536);
      }
      std::vector<int64_t> exact(n, 0);
      for (int32_t a = 0; a < actions; ++a)
        for (int32_t i = 0; i < n; ++i) exact[i] += static_cast<int64_t>(rows[a][i]) << (shifts[a] % 32);
      // Scalar and vector totals accumulate separately over all actions and are compared only
      // after the last row is added.
      std::vector<double> scalarTotals(n, 0.0), vectorTotals(n, 0.0);
      for (int32_t a = 0; a < actions; ++a) {
        scalar_kernels::AddShiftedU16RowWide(scalarTotals.data(), rows[a].data(), shifts[a], n);
        if (HasAVX2()) avx2_kernels::AddShiftedU16RowWide(vectorTotals.data(), rows[a].data(), shifts[a], n);
      }
      for (int32_t i = 0; i < n; ++i) ASSERT_EQ(scalarTotals[i], static_cast<double>(exact[i])) << i;
      if (HasAVX2()) ASSERT_TRUE(SameBits(scalarTotals, vectorTotals));
      for (int32_t a = 0; a < actions; ++a) {
        std::vector<float> s(n + 1, -1.0f), v(n + 1, -1.0f);
        scalar_kernels::DivideShiftedU16ByWideTotals(rows[a].data(), shifts[a], scalarTotals.data(), s.data(), n, 0.3f);
        for (int32_t i = 0; i < n; ++i) {
          // A total below 1 takes the default; otherwise the double quotient rounded once to float
          // is the required bit pattern, and memcmp makes signed zeros count.
          float expected = exact[i] < 1 ? 0.3f
                                        : static_cast<float>(static_cast<double>(static_cast<int64_t>(rows[a][i])
                                                                                 << (shifts[a] % 32)) /
                                                             static_cast<double>(exact[i]));
          ASSERT_EQ(std::memcmp(&s[i], &expected, 4), 0) << i;
        }
        if (HasAVX2()) {
          // Both forms divide by scalarTotals, already shown exact, so only the division itself
          // can differ.
          avx2_kernels::DivideShiftedU16ByWideTotals(rows[a].data(), shifts[a], scalarTotals.data(), v.data(), n, 0.3f);
          ASSERT_TRUE(SameBits(s, v)) << "action " << a;  // also the value past the row
        }
      }
      // The planted maximum moves through positions 0, 7, 14 and so on, reaching every lane
      // offset; all other values stay below 1000, so only it can win.
      for (int32_t at = 0; at < n; at += 7) {
        std::vector<uint16_t> row(n);
        for (int32_t i = 0; i < n; ++i) row[i] = static_cast<uint16_t>(rng() % 1000);
        row[at] = static_cast<uint16_t>(1000 + rng() % 64536);
        ASSERT_EQ(scalar_kernels::MaxU16Row(row.data(), n), row[at]);
        if (HasAVX2()) ASSERT_EQ(avx2_kernels::MaxU16Row(row.data(), n), row[at]) << at;
      }
      // An empty row must give 0 from the AVX2 form.
      if (HasAVX2()) ASSERT_EQ(avx2_kernels::MaxU16Row(rows[0].data(), 0), 0);
    }
  }
}

// The one-walk normalisation of shifted rows gives the quotients of exact
// 64-bit totals in both forms, on the float path (exponents within 6 of each
// other, up to 4 rows) and the double path (farther apart, or more rows),
// with every hand count's tail.
TEST(ArrayKernels, NormalizeShiftedRowsMatchesExactTotals) {
  struct Case {
    int32_t actions;
    std::vector<uint8_t> shifts;  // repeated over the actions
  };
  // Shift spans of 6 (3 and 9) and 7 (0 and 7, or 0, 7, 3 against 0, 6, 3) sit either side of the
  // float-path limit; 5 and 64 rows exceed four; 40 acts as 8 and 31 gives the widest values.
  const std::vector<Case> cases = {
      {1, {0}},         {1, {31}},      {2, {0, 0}},      {2, {3, 9}},      {2, {9, 3}},     {2, {0, 7}},
      {2, {40, 14}},    {2, {31, 25}},  {3, {5, 5, 5}},   {3, {0, 6, 3}},   {3, {0, 7, 3}},  {3, {20, 0, 31}},
      {4, {2, 8, 5, 8}}, {4, {0, 0, 0, 7}}, {4, {31, 31, 31, 31}}, {5, {1, 2, 3, 4, 5}}, {64, {0, 19, 31, 4}},
  };
  std::mt19937 rng(57);
  for (const Case& c : cases) {
    for (int32_t n : Sizes()) {
      // fill 0 takes bits 8 to 23 of a random word, fill 1 takes 65535 or single powers of two,
      // and fill 2 takes values 0 to 3, which often tie.
      for (int32_t fill = 0; fill < 3; ++fill) {
        SCOPED_TRACE("actions=" + std::to_string(c.actions) + " shift0=" + std::to_string(c.shifts[0]) +
                     " n=" + std::to_string(n) + " fill=" + std::to_string(fill));
        std::vector<std::vector<uint16_t>> rows(c.actions, std::vector<uint16_t>(n));
        std::vector<uint8_t> shifts(c.actions);
        std::vector<float> def(c.actions);
        for (int32_t a = 0; a < c.actions; ++a) {
          // Shift lists shorter than the action count repeat, so 64 actions cycle through 0, 19,
          // 31 and 4.
          shifts[a] = c.shifts[a % c.shifts.size()];
          // Defaults 0.125, 0.25, 0.375 and so on differ per action, so a default written to the
          // wrong row is caught.
          def[a] = 0.125f * static_cast<float>(a + 1);
          for (int32_t i = 0; i < n; ++i) {
            // Hands without sums, full rows, powers of two (exact and tied
            // quotients) and random values.
            const uint32_t r = rng();
            uint16_t v = static_cast<uint16_t>(r >> 8);
            if (fill == 1) v = r % 3 == 0 ? 65535 : static_cast<uint16_t>(1u << (r % 16));
            if (fill == 2) v = static_cast<uint16_t>(r % 4);
            // Hands 3, 10, 17 and so on are zero in every row, so their total is 0 and each row
            // must get its own default.
            rows[a][i] = i % 7 == 3 ? 0 : v;
          }
        }
        std::vector<int64_t> exact(n, 0);
        for (int32_t a = 0; a < c.actions; ++a)
          for (int32_t i = 0; i < n; ++i) exact[i] += static_cast<int64_t>(rows[a][i]) << (shifts[a] % 32);
        // Each output row has one extra slot preset to -1; only the vector comparison covers that
        // slot.
        std::vector<std::vector<float>> s(c.actions, std::vector<float>(n + 1, -1.0f)), v = s;
        std::vector<const uint16_t*> rowPointers;
        std::vector<float*> scalarOut, vectorOut;
        for (int32_t a = 0; a < c.actions; ++a) {
          rowPointers.push_back(rows[a].data());
          scalarOut.push_back(s[a].data());
          vectorOut.push_back(v[a].data());
        }
        scalar_kernels::NormalizeShiftedU16Rows(rowPointers.data(), shifts.data(), c.actions, scalarOut.data(), n,
                                                def.data());
        for (int32_t a = 0; a < c.actions; ++a) {
          for (int32_t i = 0; i < n; ++i) {
            const float expected =
                exact[i] < 1 ? def[a]
                             : static_cast<float>(static_cast<double>(static_cast<int64_t>(rows[a][i])
                                                                      << (shifts[a] % 32)) /
                                                  static_cast<double>(exact[i]));
            ASSERT_EQ(std::memcmp(&s[a][i], &expected, 4), 0) << "action " << a << " hand " << i;
          }
        }
        if (!HasAVX2()) continue;
        avx2_kernels::NormalizeShiftedU16Rows(rowPointers.data(), shifts.data(), c.actions, vectorOut.data(), n,
                                              def.data());
        for (int32_t a = 0; a < c.actions; ++a) ASSERT_TRUE(SameBits(s[a], v[a])) << "action " << a;
      }
    }
  }
}

// Same bits, or both NaN (which of two NaN operands an addition passes on
// is the compiler's choice of operand order).
bool SameOrBothNaN(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, 4) == 0;
}

// The float regret kernels: the update agrees with UpdatedRegret hand by
// hand (masked hands keep their regret, absent arrays stand for zeros), the
// AVX2 forms give the scalar bits, also for infinities, signed zeros, sums
// that fall below FLT_MIN and quotients above 1 (NaN gives NaN).
TEST(ArrayKernels, FloatRegretKernels) {
  std::mt19937 rng(23);
  const float inf = std::numeric_limits<float>::infinity();
  auto value = [&]() -> float {
    switch (rng() % 10) {
      case 0: return 0.0f;
      case 1: return -0.0f;
      case 2: return std::nanf("");
      case 3: return rng() % 2 ? inf : -inf;
      case 4: return FLT_MIN * 0.5f;
      // Multiples of 1/64 between -156.25 and 156.25, all exact in float.
      default: return (static_cast<float>(rng() % 20001) - 10000.0f) / 64.0f;
    }
  };
  for (int32_t n : Sizes()) {
    SCOPED_TRACE("n=" + std::to_string(n));
    std::vector<float> regrets(n), action(n), node(n), totals(n), row(n);
    std::vector<uint8_t> mask(n);
    for (int32_t i = 0; i < n; ++i) {
      // fabs drops the sign but keeps NaN and infinity, so regrets still meet those cases.
      regrets[i] = std::fabs(value());
      action[i] = value();
      node[i] = value();
      mask[i] = rng() % 5 == 0 ? 1 : 0;
      row[i] = std::fabs(value());
      // One total in three is half its row, which gives a quotient of 2 that must clamp to 1, or a
      // total below FLT_MIN when the row is 0 or FLT_MIN/2.
      totals[i] = rng() % 3 == 0 ? row[i] * 0.5f : std::fabs(value());
    }
    // Variant 0 passes every array, 1 drops the action row, 2 drops the node row and 3 adds the
    // mask.
    for (int variant = 0; variant < 4; ++variant) {
      const float* a = variant == 1 ? nullptr : action.data();
      const float* v = variant == 2 ? nullptr : node.data();
      const uint8_t* m = variant == 3 ? mask.data() : nullptr;
      // Both forms update their own copy of the same starting regrets.
      std::vector<float> s = regrets, x = regrets;
      scalar_kernels::UpdateRegretRowFloat(s.data(), a, v, m, n);
      for (int32_t i = 0; i < n; ++i) {
        float expected = m && m[i] ? regrets[i] : UpdatedRegret(regrets[i], (a ? a[i] : 0.0f) - (v ? v[i] : 0.0f));
        ASSERT_TRUE(SameOrBothNaN(s[i], expected)) << "variant " << variant << " hand " << i;
      }
      if (HasAVX2()) {
        avx2_kernels::UpdateRegretRowFloat(x.data(), a, v, m, n);
        for (int32_t i = 0; i < n; ++i) ASSERT_TRUE(SameOrBothNaN(s[i], x[i])) << "variant " << variant << " hand " << i;
      }
    }
    // The AddFloatRow sums are compared only between the two forms.
    std::vector<float> sumS = totals, sumV = totals, outS(n), outV(n);
    scalar_kernels::AddFloatRow(sumS.data(), row.data(), n);
    scalar_kernels::ShareOfFloatTotals(row.data(), totals.data(), outS.data(), n, 0.25f);
    for (int32_t i = 0; i < n; ++i) {
      float expected = totals[i] >= FLT_MIN ? std::min(1.0f, row[i] / totals[i]) : 0.25f;
      ASSERT_TRUE(SameOrBothNaN(outS[i], expected)) << i;
    }
    if (HasAVX2()) {
      avx2_kernels::AddFloatRow(sumV.data(), row.data(), n);
      avx2_kernels::ShareOfFloatTotals(row.data(), totals.data(), outV.data(), n, 0.25f);
      for (int32_t i = 0; i < n; ++i) {
        ASSERT_TRUE(SameOrBothNaN(sumS[i], sumV[i])) << i;
        ASSERT_TRUE(SameOrBothNaN(outS[i], outV[i])) << i;
      }
    }
  }
}

// Every vector form must give the scalar reference's bits, for sizes that are
// and are not multiples of the vector width.
// The AVX2 forms run only where the processor has AVX2, the AVX-512 forms
// only where it has AVX-512.
TEST(ArrayKernels, VectorFormsAgreeWithScalarReference) {
  if (!HasAVX2()) GTEST_SKIP() << "no AVX2";
  // One default per output, enough for the four-output kernels.
  const float def[4] = {0.25f, 0.5f, 0.125f, 0.125f};
  const bool avx512 = HasAVX512();
  for (int32_t n : Sizes()) {
    for (uint32_t seed = 1; seed <= 4; ++seed) {
      // Seed 4 builds boundary rows; adding n gives each size different random rows.
      Inputs in(n, seed * 977 + n, seed == 4);
      SCOPED_TRACE("n=" + std::to_string(n) + " seed=" + std::to_string(seed));
      // A null mask means every hand is accumulated.
      const uint8_t* masks[2] = {nullptr, in.mask.data()};
      for (const uint8_t* mask : masks) {
        {
          std::vector<float> a = in.f1, b = in.f1;
          scalar_kernels::AccumulateMasked(a.data(), in.source, mask, 0.37f);
          avx2_kernels::AccumulateMasked(b.data(), in.source, mask, 0.37f);
          EXPECT_TRUE(SameBits(a, b)) << "AccumulateMasked";
        }
        {
          std::vector<int32_t> a = in.i1, b = in.i1;
          scalar_kernels::AccumulateRoundedInt32(a.data(), in.source, mask, 0.5f);
          avx2_kernels::AccumulateRoundedInt32(b.data(), in.source, mask, 0.5f);
          EXPECT_TRUE(SameBits(a, b)) << "AccumulateRoundedInt32";
        }
        {
          std::vector<uint16_t> a = in.u1, b = in.u1;
          scalar_kernels::AccumulateRoundedU16(a.data(), in.source, mask, 3.3f);
          avx2_kernels::AccumulateRoundedU16(b.data(), in.source, mask, 3.3f);
          EXPECT_TRUE(SameBits(a, b)) << "AccumulateRoundedU16";
        }
      }
      {
        std::vector<uint16_t> a = in.u1, b = in.u1;
        // Both start from shift 2, and both the row and the updated shift must match.
        uint8_t sa = 2, sb = 2;
        scalar_kernels::AccumulateScaledU16(a.data(), in.source, &sa, 32767, 900.0f);
        avx2_kernels::AccumulateScaledU16(b.data(), in.source, &sb, 32767, 900.0f);
        EXPECT_TRUE(SameBits(a, b) && sa == sb) << "AccumulateScaledU16";
      }
      std::vector<float> p1(n), q1(n), r1(n), s1(n), p2(n), q2(n), r2(n), s2(n);
      // same4 compares all four output pairs, so arrays a kernel does not write keep the results
      // of earlier calls.
      auto same4 = [&] { return SameBits(p1, p2) && SameBits(q1, q2) && SameBits(r1, r2) && SameBits(s1, s2); };
      scalar_kernels::NormalizeFloat2(in.f1.data(), in.f2.data(), p1.data(), q1.data(), n, def);
      avx2_kernels::NormalizeFloat2(in.f1.data(), in.f2.data(), p2.data(), q2.data(), n, def);
      EXPECT_TRUE(same4()) << "NormalizeFloat2";
      scalar_kernels::NormalizeFloat3(in.f1.data(), in.f2.data(), in.f3.data(), p1.data(), q1.data(), r1.data(), n, def);
      avx2_kernels::NormalizeFloat3(in.f1.data(), in.f2.data(), in.f3.data(), p2.data(), q2.data(), r2.data(), n, def);
      EXPECT_TRUE(same4()) << "NormalizeFloat3";
      scalar_kernels::NormalizeU16x2(in.u1.data(), in.u2.data(), p1.data(), q1.data(), n, def);
      avx2_kernels::NormalizeU16x2(in.u1.data(), in.u2.data(), p2.data(), q2.data(), n, def);
      EXPECT_TRUE(same4()) << "NormalizeU16x2";
      if (avx512) {
        // The AVX-512 form is compared with the scalar result just written to p1 and q1, so it
        // must run before the next scalar call overwrites them.
        avx512_kernels::NormalizeU16x2(in.u1.data(), in.u2.data(), p2.data(), q2.data(), n, def);
        EXPECT_TRUE(same4()) << "NormalizeU16x2 avx512";
      }
      scalar_kernels::NormalizeU16x3(in.u1.data(), in.u2.data(), in.u3.data(), p1.data(), q1.data(), r1.data(), n, def);
      avx2_kernels::NormalizeU16x3(in.u1.data(), in.u2.data(), in.u3.data(), p2.data(), q2.data(), r2.data(), n, def);
      EXPECT_TRUE(same4()) << "NormalizeU16x3";
      if (avx512) {
        avx512_kernels::NormalizeU16x3(in.u1.data(), in.u2.data(), in.u3.data(), p2.data(), q2.data(), r2.data(), n, def);
        EXPECT_TRUE(same4()) << "NormalizeU16x3 avx512";
      }
      scalar_kernels::NormalizeU16x4(in.u1.data(), in.u2.data(), in.u3.data(), in.u4.data(), p1.data(), q1.data(), r1.data(), s1.data(), n, def);
      avx2_kernels::NormalizeU16x4(in.u1.data(), in.u2.data(), in.u3.data(), in.u4.data(), p2.data(), q2.data(), r2.data(), s2.data(), n, def);
      EXPECT_TRUE(same4()) << "NormalizeU16x4";
      {
        std::vector<int32_t> a = in.i1, b = in.i1;
        // The three Add kernels chain on the same a and b, so each later kernel works on the
        // earlier results; only the end state is compared.
        scalar_kernels::AddU16Row(a.data(), in.u1.data(), n);
        avx2_kernels::AddU16Row(b.data(), in.u1.data(), n);
        scalar_kernels::AddInt32Row(a.data(), in.totals.data(), n);
        avx2_kernels::AddInt32Row(b.data(), in.totals.data(), n);
        // A shift of 37 goes beyond 31, and both forms must still agree.
        scalar_kernels::AddShiftedU16Row(a.data(), in.u2.data(), 37, n);
        avx2_kernels::AddShiftedU16Row(b.data(), in.u2.data(), 37, n);
        EXPECT_TRUE(SameBits(a, b)) << "Add rows";
      }
      // The divisors include zero and negative totals, which exercise the 0.3 default.
      scalar_kernels::DivideU16ByTotals(in.u1.data(), in.totals.data(), p1.data(), n, 0.3f);
      avx2_kernels::DivideU16ByTotals(in.u1.data(), in.totals.data(), p2.data(), n, 0.3f);
      scalar_kernels::DivideInt32ByTotals(in.i1.data(), in.totals.data(), q1.data(), n, 0.3f);
      avx2_kernels::DivideInt32ByTotals(in.i1.data(), in.totals.data(), q2.data(), n, 0.3f);
      scalar_kernels::DivideShiftedU16ByTotals(in.u2.data(), 3, in.totals.data(), r1.data(), n, 0.3f);
      avx2_kernels::DivideShiftedU16ByTotals(in.u2.data(), 3, in.totals.data(), r2.data(), n, 0.3f);
      EXPECT_TRUE(same4()) << "Divide rows";
      {
        std::vector<uint16_t> a(n), b(n);
        scalar_kernels::FloatRowTo16(a.data(), in.source.data, n, 700.0f);
        avx2_kernels::FloatRowTo16(b.data(), in.source.data, n, 700.0f);
        EXPECT_TRUE(SameBits(a, b)) << "FloatRowTo16";
        std::vector<int32_t> c(n), d(n);
        scalar_kernels::CopyInt32Row(c.data(), in.i1.data(), n);
        avx2_kernels::CopyInt32Row(d.data(), in.i1.data(), n);
        // The copy must also equal its source, not just agree between forms.
        EXPECT_TRUE(SameBits(c, d) && SameBits(c, in.i1)) << "CopyInt32Row";
      }
      {
        // Guard bytes around the packed output must stay untouched.
        std::vector<uint8_t> a(3 * n + 2, 0xEE), b(3 * n + 2, 0xEE);
        // Writing at offset 1 leaves a guard byte on each side, and the whole buffer is compared.
        scalar_kernels::Pack24(a.data() + 1, in.u1.data(), n);
        avx2_kernels::Pack24(b.data() + 1, in.u1.data(), n);
        EXPECT_TRUE(SameBits(a, b) && a.back() == 0xEE) << "Pack24";
        // Pack24Int32 writes over the Pack24 output in the same guarded buffers.
        scalar_kernels::Pack24Int32(a.data() + 1, in.i1.data(), n);
        avx2_kernels::Pack24Int32(b.data() + 1, in.i1.data(), n);
        EXPECT_TRUE(SameBits(a, b) && a.back() == 0xEE) << "Pack24Int32";
        std::vector<int32_t> c(n), d(n);
        scalar_kernels::Unpack24(c.data(), in.bytes.data(), n);
        avx2_kernels::Unpack24(d.data(), in.bytes.data(), n);
        EXPECT_TRUE(SameBits(c, d)) << "Unpack24";
      }
    }
  }
}

TEST(ArrayKernels, KnownAnswers) {
  PooledArray s;
  s.Resize(2, false);
  s[0] = 3.0f;
  s[1] = 2.9f;
  int32_t rows[2] = {10, 10};
  // 0.5 × 3.0 = 1.5 adds 2 and 0.5 × 2.9 = 1.45 adds 1, giving 12 and 11; a factor of 0 then adds
  // nothing.
  AccumulateRoundedInt32(rows, s, nullptr, 0.5f);
  EXPECT_EQ(rows[0], 12);
  EXPECT_EQ(rows[1], 11);
  AccumulateRoundedInt32(rows, s, nullptr, 0.0f);
  EXPECT_EQ(rows[0], 12);

  PooledArray one;
  one.Resize(1, false);
  one[0] = 1000.0f;
  uint16_t row16[1] = {65000};
  uint8_t shift = 0;
  // 65000 + 1000 exceeds the 65535 limit, so the row ends halved at 33000 and the shift rises from
  // 0 to 1.
  AccumulateScaledU16(row16, one, &shift, 65535, 1.0f);
  EXPECT_EQ(row16[0], 33000);
  EXPECT_EQ(shift, 1);

  const float def[2] = {0.3f, 0.7f};
  float a[2] = {0.0f, 1e-39f}, b[2] = {0.0f, 1e-39f}, p[2], q[2];
  // Hand 0 has two zeros and hand 1 sums to 2e-39, below FLT_MIN, so both take the defaults 0.3
  // and 0.7.
  NormalizeFloat2(a, b, p, q, 2, def);
  EXPECT_EQ(p[0], 0.3f);
  EXPECT_EQ(q[1], 0.7f);
  uint16_t z[1] = {0};
  NormalizeU16x2(z, z, p, q, 1, def);
  EXPECT_EQ(p[0], 0.3f);
  // For two 16-bit rows the second default is 1 - def[0], not def[1].
  EXPECT_EQ(q[0], 1.0f - 0.3f);

  float big = 70000.0f;
  uint16_t out16;
  FloatRowTo16(&out16, &big, 1, 1.0f);
  // 4464 is 70000 - 65536: the value wraps to 16 bits.
  EXPECT_EQ(out16, 4464);

  uint16_t pair[2] = {1, 0x1234};
  uint8_t packed[6];
  Pack24(packed, pair, 2);
  // Each value takes three little-endian bytes, so 0x1234 becomes 0x34, 0x12, 0.
  EXPECT_EQ(std::vector<uint8_t>(packed, packed + 6), (std::vector<uint8_t>{1, 0, 0, 0x34, 0x12, 0}));
  int32_t unpacked[2];
  Unpack24(unpacked, packed, 2);
  EXPECT_EQ(unpacked[1], 0x1234);
}

namespace {

// Encodes into a buffer one byte larger than the bound, then trims it to the returned end, so the
// vector holds exactly the coded bytes.
std::vector<uint8_t> CodeU16(const std::vector<uint16_t>& row) {
  std::vector<uint8_t> out(MaxU16BlockBytes(static_cast<int32_t>(row.size())) + 1);
  uint8_t* end = EncodeU16Blocks(out.data(), row.data(), static_cast<int32_t>(row.size()));
  out.resize(end - out.data());
  return out;
}

std::vector<uint8_t> CodeI32(const std::vector<int32_t>& row) {
  std::vector<uint8_t> out(MaxInt32BlockBytes(static_cast<int32_t>(row.size())) + 1);
  uint8_t* end = EncodeInt32Blocks(out.data(), row.data(), static_cast<int32_t>(row.size()));
  out.resize(end - out.data());
  return out;
}

}  // namespace

TEST(BlockCodec, ByteExactExamples) {
  // A 32-value block is a header with two bits per 8-value group, group g in bits 2g and 2g+1,
  // then each group's bytes; 32 zeros need only the header.
  EXPECT_EQ(CodeU16(std::vector<uint16_t>(32, 0)), std::vector<uint8_t>{0x00});
  std::vector<uint8_t> ones = CodeU16(std::vector<uint16_t>(32, 1));
  ASSERT_EQ(ones.size(), 33u);
  // 0x55 sets mode 1 in all four groups, one byte per value: 1 + 32 = 33 bytes.
  EXPECT_EQ(ones[0], 0x55);
  std::vector<uint16_t> twelve(32, 0);
  for (int k = 0; k < 7; ++k) twelve[k] = static_cast<uint16_t>(k + 1);
  twelve[7] = 4095;
  std::vector<uint8_t> coded = CodeU16(twelve);
  // Group 0 takes mode 2, 12 bits per value packed in pairs: 1 and 2 become 0x01, 0x20, 0x00 (low
  // byte, high nibble plus the next low nibble, next high byte), and 7 and 4095 become 0x07, 0xF0,
  // 0xFF.
  EXPECT_EQ(coded[0], 0x02);
  EXPECT_EQ(std::vector<uint8_t>(coded.begin() + 1, coded.begin() + 13),
            (std::vector<uint8_t>{0x01, 0x20, 0x00, 0x03, 0x40, 0x00, 0x05, 0x60, 0x00, 0x07, 0xF0, 0xFF}));
  std::vector<uint16_t> all4095(32, 4095);
  // 32 values of 12 bits are 48 bytes, plus the header.
  EXPECT_EQ(CodeU16(all4095).size(), 49u);
  all4095[3] = 4096;
  std::vector<uint8_t> raw = CodeU16(all4095);
  // One 4096 forces group 0 to 16 bits: 0xAB holds mode 3 for group 0 and mode 2 for groups 1 to
  // 3, giving 1 + 16 + 3 × 12 bytes.
  EXPECT_EQ(raw[0], 0xAB);
  EXPECT_EQ(raw.size(), 1u + 16 + 12 + 12 + 12);
  // Fewer than 32 values form a tail: a mode byte, then every value; mode 3 stores two
  // little-endian bytes, so 300 = 0x012C gives 0x2C, 0x01.
  EXPECT_EQ(CodeU16({0, 300, 0, 0, 0}), (std::vector<uint8_t>{3, 0, 0, 0x2C, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(CodeU16({7, 0, 0}), (std::vector<uint8_t>{1, 7, 0, 0}));
  // 40 ones are a 33-byte block plus a tail of 8 one-byte values and its mode byte; 33 ones leave
  // a tail of one value, 2 bytes.
  EXPECT_EQ(CodeU16(std::vector<uint16_t>(40, 1)).size(), 33u + 9);
  EXPECT_EQ(CodeU16(std::vector<uint16_t>(33, 1)).size(), 33u + 2);

  std::vector<uint8_t> i32 = CodeI32({70000, 1, 2});
  // 70000 needs tail mode 2, four bytes per value here: 1 + 3 × 4 = 13.
  EXPECT_EQ(i32.size(), 13u);
  EXPECT_EQ(i32[0], 2);
  // 256 takes mode 1, two little-endian bytes per value.
  EXPECT_EQ(CodeI32({256, 0}), (std::vector<uint8_t>{1, 0, 1, 0, 0}));
  std::vector<int32_t> group(32, 0);
  group[0] = 65535;
  // In Int32 blocks mode 2 holds 16 bits per value (16 bytes per group) and mode 3 holds 32 bits
  // (32 bytes), so 65535 fits mode 2 and 65536 needs mode 3.
  EXPECT_EQ(CodeI32(group)[0], 2);
  EXPECT_EQ(CodeI32(group).size(), 17u);
  group[0] = 65536;
  EXPECT_EQ(CodeI32(group)[0], 3);
  EXPECT_EQ(CodeI32(group).size(), 33u);
}

TEST(BlockCodec, EncoderAndDecoderPositionsAgreeForEveryCount) {
  std::mt19937 rng(5);
  const uint32_t bands[] = {1, 256, 4096, 65536};
  // Every count up to 1326 covers each tail length many times; the band cycles with count so rows
  // of every width appear.
  for (int32_t count = 0; count <= 1326; ++count) {
    uint32_t band = bands[count % 4];
    std::vector<uint16_t> u(count);
    std::vector<int32_t> v(count);
    for (int32_t i = 0; i < count; ++i) {
      u[i] = static_cast<uint16_t>(rng() % band);
      // Int32 values reach 40 times the band, crossing into the next mode, and one pair in three
      // is zeroed.
      v[i] = static_cast<int32_t>(rng() % (band * 40u));
      if (rng() % 3 == 0) u[i] = 0, v[i] = 0;
    }
    std::vector<uint8_t> cu = CodeU16(u), cv = CodeI32(v);
    ASSERT_LE(static_cast<int64_t>(cu.size()), MaxU16BlockBytes(count));
    std::vector<uint16_t> du(count);
    std::vector<int32_t> dv(count);
    // Each decoder must return the address just past the last byte the encoder wrote.
    ASSERT_EQ(DecodeU16Blocks(du.data(), count, cu.data()), cu.data() + cu.size()) << count;
    ASSERT_EQ(DecodeInt32Blocks(dv.data(), count, cv.data()), cv.data() + cv.size()) << count;
    ASSERT_EQ(du, u);
    ASSERT_EQ(dv, v);
  }
}

TEST(BlockCodec, Decode24BitVariant) {
  // One full block: group 0 three-byte values, groups 1-3 zero; then a
  // tail group of one 3-byte value.
  std::vector<uint8_t> in = {0x03};
  for (int k = 0; k < 8; ++k) in.insert(in.end(), {0x01, 0x02, 0x03});
  in.insert(in.end(), {2, 0xFF, 0xFF, 0xFF});
  std::vector<int32_t> out(33, -1);
  DecodeU24Blocks(out.data(), 33, in.data());
  // The 24-bit group is little-endian, so 01 02 03 reads as 0x030201; out[8] is the first value of
  // the all-zero group 1.
  EXPECT_EQ(out[0], 0x030201);
  EXPECT_EQ(out[8], 0);
  EXPECT_EQ(out[32], 0xFFFFFF);
}
