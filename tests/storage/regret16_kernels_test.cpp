#include "storage/regret16_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "base/cpu_info.h"
#include "storage/array_kernels.h"

namespace {

using RowKernel = void (*)(uint16_t*, const float*, const float*, int32_t, const TieRunList*,
                           const uint8_t*, float);
using FusedKernel = void (*)(uint16_t* const*, float*, const float* const*, int32_t,
                             const TieRunList*, const float*, float);

using WeightedKernel2 = int32_t (*)(const uint16_t*, const uint16_t*, float*, float*, const float*, int32_t,
                                   const float*);
using WeightedKernel3 = int32_t (*)(const uint16_t*, const uint16_t*, const uint16_t*, float*, float*, float*,
                                   const float*, int32_t, const float*);

struct Forms {
  const char* name;
  RowKernel row;  // the AVX-512 form has none: its row is the scalar one
  FusedKernel fused2;
  FusedKernel fused3;
  WeightedKernel2 weighted2;
  WeightedKernel3 weighted3;
  bool fusedVector;  // a vector form of the fused and weighted kernels
};

// The scalar reference, and the AVX2 and AVX-512 forms where the processor
// runs them.
std::vector<Forms> AllForms() {
  std::vector<Forms> forms = {{"scalar", scalar_kernels::UpdateRegretRow16, scalar_kernels::UpdateRegretsFused2,
                               scalar_kernels::UpdateRegretsFused3, scalar_kernels::WeightedStrategyRowsU16x2,
                               scalar_kernels::WeightedStrategyRowsU16x3, false}};
  if (HasAVX2())
    forms.push_back({"avx2", avx2_kernels::UpdateRegretRow16, avx2_kernels::UpdateRegretsFused2,
                     avx2_kernels::UpdateRegretsFused3, avx2_kernels::WeightedStrategyRowsU16x2,
                     avx2_kernels::WeightedStrategyRowsU16x3, true});
  if (HasAVX512())
    forms.push_back({"avx512", scalar_kernels::UpdateRegretRow16, avx512_kernels::UpdateRegretsFused2,
                     avx512_kernels::UpdateRegretsFused3, avx512_kernels::WeightedStrategyRowsU16x2,
                     avx512_kernels::WeightedStrategyRowsU16x3, true});
  return forms;
}

const std::vector<Forms> kForms = AllForms();

uint16_t UpdateSingle(RowKernel kernel, uint16_t r, float d, float scale) {
  // Padded to 20 hands so the vector form runs a full step and a tail.
  std::vector<uint16_t> row(20, 0);
  std::vector<float> node(20, 0.0f), action(20, 0.0f);
  row[17] = r;
  action[17] = d;
  kernel(row.data(), node.data(), action.data(), 20, nullptr, nullptr, scale);
  return row[17];
}

TEST(Regret16Kernels, UpdateRuleCases) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    uint16_t r;
    float d;
    float scale;
    uint16_t expected;
  } cases[] = {
      {10, 1.0f, 4.0f, 12},     {10, -1.0f, 4.0f, 8},     {10, 0.2f, 4.0f, 10},
      {10, 100.0f, 4.0f, 99},   {5, -3.0f, 4.0f, 0},      {0, -50.0f, 4.0f, 0},
      {10, std::nanf(""), 4.0f, 10},
      // Saturation instead of wrapping, also for steps of 65536 and more.
      {65000, 10000.0f, 4.0f, 65535}, {100, 1e9f, 1.0f, 65535}, {100, inf, 1.0f, 65535},
      {100, -inf, 1.0f, 0},
      // Exact integer steps at scale 1: C(k^4) = k^3, where a square root one
      // unit short would truncate to one less.
      {0, 1.0f, 1.0f, 1},       {0, 16.0f, 1.0f, 8},      {0, 81.0f, 1.0f, 27},
      {0, 256.0f, 1.0f, 64},    {0, 4096.0f, 1.0f, 512},  {0, 65536.0f, 1.0f, 4096},
      {0, 1048576.0f, 1.0f, 32768}, {100, -16.0f, 1.0f, 92}, {27, -81.0f, 1.0f, 0},
      // Scale 16: d = 1 is (16 * 1)^0.75 = 8; the threshold 1/16 itself moves
      // r by C(1/16) = 1, just below it nothing changes.
      {3, 1.0f, 16.0f, 11},     {3, 0.0625f, 16.0f, 4},   {3, 0.0624999963f, 16.0f, 3},
      {3, -0.0625f, 16.0f, 2},  {3, -0.0624999963f, 16.0f, 3},
  };
  for (const Forms& f : kForms) {
    for (const Case& c : cases) {
      EXPECT_EQ(UpdateSingle(f.row, c.r, c.d, c.scale), c.expected)
          << f.name << " r=" << c.r << " d=" << c.d;
    }
  }
}

TEST(Regret16Kernels, MaskMissingActionValuesAndRuns) {
  for (const Forms& f : kForms) {
    // Without action values every difference is the negated node value.
    std::vector<uint16_t> row = {10, 10, 10, 10, 10};
    std::vector<float> node = {1.0f, -1.0f, 0.0f, 1.0f, 1.0f};
    std::vector<uint8_t> mask = {0, 0, 0, 1, 0};
    f.row(row.data(), node.data(), nullptr, 5, nullptr, mask.data(), 4.0f);
    EXPECT_EQ(row, (std::vector<uint16_t>{8, 12, 10, 10, 8})) << f.name;
    // A locked hand keeps its regret through the update but is averaged with its run.
    TieRunList runs = {3, 2};
    std::vector<uint16_t> row2 = {1, 2, 4, 7, 8};
    std::vector<float> zero(5, 0.0f);
    std::vector<uint8_t> lockAll(5, 1);
    f.row(row2.data(), zero.data(), zero.data(), 5, &runs, lockAll.data(), 4.0f);
    EXPECT_EQ(row2, (std::vector<uint16_t>{2, 2, 2, 7, 7})) << f.name;
  }
  std::vector<uint16_t> row = {1, 2, 4, 7, 8};
  TieRunList runs = {3, 0, 2};
  AverageStrengthRuns(row.data(), 5, &runs);
  EXPECT_EQ(row, (std::vector<uint16_t>{2, 2, 2, 7, 7}));
}

// Run averaging against the plain rule (integer mean, rounded down, of every
// run), scalar and AVX2, one row alone and several rows in one walk. Run
// lists: every length from 1 to 20, empty and negative lengths skipped, a
// run that would pass the row ending the averaging; runs around the vector
// width and long ones, some ending at the row's end; the longest runs the
// mean's reciprocals cover and longer ones (division); river-like lists of
// many short runs. Values are large (many 65535, up to the largest sums);
// nothing past the row changes.
TEST(Regret16Kernels, RunAveragingOfRunLists) {
  std::mt19937 rng(3);
  struct Case {
    TieRunList runs;
    int32_t count;
  };
  std::vector<Case> cases;
  {
    TieRunList runs = {0, -2};
    for (int16_t length = 1; length <= 20; ++length) runs.push_back(length);
    runs.push_back(7);
    runs.push_back(1);
    cases.push_back({runs, 210 + 5});  // the run of 7 passes the row
  }
  cases.push_back({{15, 16, 17, 1, 31, 32, 33, 2, 48, 100, 3}, 298});
  cases.push_back({{33, 16, 17}, 66});
  cases.push_back({{2, 1326}, 1328});
  cases.push_back({{1448, 1}, 1460});
  cases.push_back({{1449, 2000}, 3449});
  for (int list = 0; list < 40; ++list) {
    static const int16_t kLengths[] = {1, 1, 1, 2, 3, 3, 4, 6, 6, 8, 9, 11, 12, 15, 16, 18, 20, 33};
    TieRunList runs;
    int32_t count = 0;
    while (count < 300) {
      const int16_t length = kLengths[rng() % std::size(kLengths)];
      runs.push_back(length);
      count += length;
    }
    cases.push_back({runs, count - static_cast<int32_t>(rng() % 3) * runs.back()});
  }
  for (size_t c = 0; c < cases.size(); ++c) {
    const TieRunList& runs = cases[c].runs;
    const int32_t count = cases[c].count;
    std::vector<uint16_t> rows[3];
    for (auto& row : rows) {
      row.resize(static_cast<size_t>(count) + 16);
      const bool allMax = rng() % 4 == 0;
      for (auto& v : row) v = static_cast<uint16_t>(allMax || rng() % 4 == 0 ? 65535 : rng() % 65536);
    }
    std::vector<uint16_t> expected[3];
    for (int r = 0; r < 3; ++r) {
      expected[r] = rows[r];
      int32_t offset = 0;
      for (int16_t length : runs) {
        if (length <= 0) continue;
        if (offset + length > count) break;
        uint64_t sum = 0;
        for (int32_t i = 0; i < length; ++i) sum += expected[r][offset + i];
        for (int32_t i = 0; i < length; ++i) expected[r][offset + i] = static_cast<uint16_t>(sum / length);
        offset += length;
      }
    }
    std::vector<uint16_t> single = rows[0];
    AverageStrengthRuns(single.data(), count, &runs);
    EXPECT_EQ(single, expected[0]) << c;
    for (int form = 0; form < 2; ++form) {
      if (form == 1 && !HasAVX2()) continue;
      std::vector<uint16_t> copies[3] = {rows[0], rows[1], rows[2]};
      uint16_t* pointers[] = {copies[0].data(), copies[1].data(), copies[2].data()};
      if (form == 0)
        AverageStrengthRunsOfRows(pointers, 3, count, &runs);
      else
        avx2_kernels::AverageStrengthRunsOfRows(pointers, 3, count, &runs);
      for (int r = 0; r < 3; ++r) EXPECT_EQ(copies[r], expected[r]) << c << " " << form << " " << r;
    }
  }
}

// The run mean through reciprocals is the rounded-down quotient for every
// run length up to the longest row and beyond, at the sums where the
// rounding is closest: just below and at each multiple of the length, up to
// the largest sum of 65535s.
TEST(Regret16Kernels, RunMeanIsTheQuotient) {
  for (int32_t length = 2; length <= 2100; ++length) {
    for (uint32_t k = 1; k <= 65535; k += k < 16 || k > 65519 ? 1 : 997) {
      const uint32_t multiple = k * static_cast<uint32_t>(length);
      ASSERT_EQ(RunMean(multiple - 1, length), (multiple - 1) / static_cast<uint32_t>(length)) << length << " " << k;
      ASSERT_EQ(RunMean(multiple, length), k) << length;
    }
  }
}

TEST(Regret16Kernels, FusedCases) {
  for (const Forms& f : kForms) {
    {
      std::vector<uint16_t> r0 = {3}, r1 = {1};
      std::vector<float> a0 = {10.0f}, a1 = {2.0f}, node(1);
      uint16_t* rows[] = {r0.data(), r1.data()};
      const float* values[] = {a0.data(), a1.data()};
      float def[] = {0.9f, 0.1f};
      f.fused2(rows, node.data(), values, 1, nullptr, def, 1.0f);
      EXPECT_NEAR(node[0], 8.0f, 1e-5f) << f.name;
      EXPECT_EQ(r0[0], 4) << f.name;
      EXPECT_EQ(r1[0], 0) << f.name;
    }
    {
      std::vector<uint16_t> r0 = {0}, r1 = {0};
      std::vector<float> a0 = {10.0f}, a1 = {0.0f}, node(1);
      uint16_t* rows[] = {r0.data(), r1.data()};
      const float* values[] = {a0.data(), a1.data()};
      float def[] = {0.9f, 0.1f};
      f.fused2(rows, node.data(), values, 1, nullptr, def, 4.0f);
      EXPECT_NEAR(node[0], 9.0f, 1e-5f) << f.name;
      EXPECT_EQ(r0[0], 2) << f.name;
      EXPECT_EQ(r1[0], 0) << f.name;
    }
    {
      // One non-zero regret: its action value exactly, and that row unchanged.
      std::vector<uint16_t> r0 = {0}, r1 = {0}, r2 = {77};
      std::vector<float> a0 = {1.0f}, a1 = {5.0f}, a2 = {3.3f}, node(1);
      uint16_t* rows[] = {r0.data(), r1.data(), r2.data()};
      const float* values[] = {a0.data(), a1.data(), a2.data()};
      float def[] = {0.9f, 0.05f, 0.05f};
      f.fused3(rows, node.data(), values, 1, nullptr, def, 1.0f);
      EXPECT_EQ(node[0], 3.3f) << f.name;
      EXPECT_EQ(r2[0], 77) << f.name;
      EXPECT_EQ(r0[0], 0) << f.name;
      EXPECT_EQ(r1[0], 1) << f.name;  // C(1.7) = 1
    }
  }
}

// Random rows: small and large regrets, differences spread over many scales,
// some zeros and NaNs.
struct RandomRows {
  std::vector<uint16_t> rows[3];
  std::vector<float> values[3];
  std::vector<float> node;
  std::vector<uint8_t> mask;
};

RandomRows MakeRows(std::mt19937& rng, int32_t count) {
  RandomRows r;
  std::uniform_int_distribution<int> kind(0, 9);
  std::uniform_int_distribution<int> small(0, 300), large(0, 60000);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f), exponent(-3.0f, 3.0f);
  for (int k = 0; k < 3; ++k) {
    r.rows[k].resize(count);
    r.values[k].resize(count);
    for (int32_t h = 0; h < count; ++h) {
      int c = kind(rng);
      r.rows[k][h] = static_cast<uint16_t>(c < 3 ? 0 : c < 7 ? small(rng) : large(rng));
      r.values[k][h] = unit(rng) * std::pow(10.0f, exponent(rng));
      if (kind(rng) == 0) r.values[k][h] = std::nanf("");
    }
  }
  r.node.resize(count);
  r.mask.resize(count);
  for (int32_t h = 0; h < count; ++h) {
    r.node[h] = unit(rng) * 10.0f;
    r.mask[h] = kind(rng) == 0 ? 1 : 0;
  }
  return r;
}

// Rows at the exact boundaries of the rule: differences that are exact
// integer steps (k^4 / scale, C = k^3 up to the step factor) and one unit in
// the last place either side, the threshold 1/scale and its neighbours,
// zeros of both signs, NaN and infinities; regrets that are powers of two
// (so the fused kernels' sums S are sums of powers of two), 0 and 65535.
RandomRows MakeBoundaryRows(std::mt19937& rng, int32_t count, float scale) {
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  const float inf = std::numeric_limits<float>::infinity();
  const float t = static_cast<float>(1.0 / scale);
  auto difference = [&]() -> float {
    float k = static_cast<float>(1 + pick(12));
    float exact = k * k * k * k / scale;
    switch (pick(10)) {
      case 0: return t;
      case 1: return std::nextafter(t, 0.0f);
      case 2: return std::nextafter(t, inf);
      case 3: return pick(2) ? 0.0f : -0.0f;
      case 4: return pick(3) == 0 ? std::nanf("") : (pick(2) ? inf : -inf);
      case 5: return std::nextafter(exact, 0.0f);
      case 6: return std::nextafter(exact, inf);
      default: return exact;
    }
  };
  auto regret = [&]() -> uint16_t {
    switch (pick(6)) {
      case 0: return 0;
      case 1: return 65535;
      case 2: return static_cast<uint16_t>(pick(300));
      default: return static_cast<uint16_t>(1u << pick(16));
    }
  };
  RandomRows r;
  r.node.resize(count);
  r.mask.resize(count);
  for (int k = 0; k < 3; ++k) {
    r.rows[k].resize(count);
    r.values[k].resize(count);
  }
  for (int32_t h = 0; h < count; ++h) {
    // Node values that are powers of two keep a - node exact.
    r.node[h] = pick(2) ? 0.0f : std::ldexp(1.0f, pick(8) - 2);
    r.mask[h] = pick(8) == 0 ? 1 : 0;
    for (int k = 0; k < 3; ++k) {
      r.rows[k][h] = regret();
      float d = difference();
      r.values[k][h] = pick(2) ? r.node[h] + d : -d;
    }
  }
  return r;
}

bool SameFloat(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof(float)) == 0;
}

// Runs of 1 to 5 hands covering the row.
TieRunList MakeRuns(std::mt19937& rng, int32_t count) {
  TieRunList runs;
  for (int32_t left = count; left > 0;) {
    int32_t length = std::min<int32_t>(left, 1 + static_cast<int32_t>(rng() % 5));
    runs.push_back(static_cast<int16_t>(length));
    left -= length;
  }
  return runs;
}

// Every leftover count of a step of 8 or 16 hands (0 to 31), and whole river
// entries.
std::vector<int32_t> Counts() {
  std::vector<int32_t> counts;
  for (int32_t c = 0; c <= 31; ++c) counts.push_back(c);
  for (int32_t c : {40, 47, 63, 64, 1081, 1326}) counts.push_back(c);
  return counts;
}

// The AVX2 form must give the scalar reference's bits: rows, node values,
// on random rows and on rows at the boundaries of the rule.
TEST(Regret16Kernels, VectorAgreesWithScalarForEveryCount) {
  if (!HasAVX2()) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(17);
  const float def2[] = {0.9f, 0.1f}, def3[] = {0.9f, 0.05f, 0.05f};
  const float scales[] = {1.0f, 16.0f, 4.0f, 3.0f, 37.5f};
  for (int boundary = 0; boundary < 2; ++boundary) {
    for (float scale : scales) {
      for (int32_t count : Counts()) {
        SCOPED_TRACE(std::string(boundary ? "boundary" : "random") + " rows, scale " +
                     std::to_string(scale) + ", count " + std::to_string(count));
        RandomRows in = boundary ? MakeBoundaryRows(rng, count, scale) : MakeRows(rng, count);
        TieRunList runs = MakeRuns(rng, count);
        for (int variant = 0; variant < 4; ++variant) {
          // Mask, missing action values and tie runs, one at a time.
          const uint8_t* mask = variant == 1 ? in.mask.data() : nullptr;
          const float* action = variant == 2 ? nullptr : in.values[0].data();
          const TieRunList* tie = variant == 3 ? &runs : nullptr;
          RandomRows s = in, v = in;
          scalar_kernels::UpdateRegretRow16(s.rows[0].data(), in.node.data(), action, count, tie, mask, scale);
          avx2_kernels::UpdateRegretRow16(v.rows[0].data(), in.node.data(), action, count, tie, mask, scale);
          ASSERT_EQ(s.rows[0], v.rows[0]) << "UpdateRegretRow16 variant " << variant;
        }
        for (int n = 2; n <= 3; ++n) {
          for (int withRuns = 0; withRuns < 2; ++withRuns) {
            RandomRows s = in;
            uint16_t* sRows[] = {s.rows[0].data(), s.rows[1].data(), s.rows[2].data()};
            const float* values[] = {in.values[0].data(), in.values[1].data(), in.values[2].data()};
            std::vector<float> sNode(count);
            const TieRunList* tie = withRuns ? &runs : nullptr;
            if (n == 2)
              scalar_kernels::UpdateRegretsFused2(sRows, sNode.data(), values, count, tie, def2, scale);
            else
              scalar_kernels::UpdateRegretsFused3(sRows, sNode.data(), values, count, tie, def3, scale);
            for (const Forms& form : kForms) {
              if (!form.fusedVector) continue;
              // One value past every row and the node values: a form must not write there.
              RandomRows v = in;
              for (int k = 0; k < n; ++k) v.rows[k].push_back(4321);
              std::vector<float> vNode(count + 1, -7.0f);
              uint16_t* vRows[] = {v.rows[0].data(), v.rows[1].data(), v.rows[2].data()};
              (n == 2 ? form.fused2 : form.fused3)(vRows, vNode.data(), values, count, tie, n == 2 ? def2 : def3,
                                                   scale);
              for (int32_t h = 0; h < count; ++h)
                ASSERT_TRUE(SameFloat(sNode[h], vNode[h])) << form.name << ", " << n << " actions, hand " << h
                                                           << ": " << sNode[h] << " against " << vNode[h];
              ASSERT_EQ(vNode[count], -7.0f) << form.name;
              for (int k = 0; k < n; ++k) {
                ASSERT_EQ(v.rows[k].back(), 4321) << form.name;
                v.rows[k].pop_back();
                ASSERT_EQ(s.rows[k], v.rows[k]) << form.name << ", " << n << " actions, row " << k;
              }
            }
          }
        }
      }
    }
  }
}

TEST(Regret16Kernels, VectorResultDoesNotDependOnPosition) {
  if (!HasAVX2()) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(5);
  const int32_t count = 45;  // two full steps and a tail of 13
  RandomRows in = MakeRows(rng, count);
  RandomRows whole = in;
  avx2_kernels::UpdateRegretRow16(whole.rows[0].data(), in.node.data(), in.values[0].data(), count,
                                  nullptr, in.mask.data(), 2.5f);
  for (int32_t h = 0; h < count; ++h) {
    uint16_t single = in.rows[0][h];
    avx2_kernels::UpdateRegretRow16(&single, &in.node[h], &in.values[0][h], 1, nullptr,
                                    &in.mask[h], 2.5f);
    EXPECT_EQ(single, whole.rows[0][h]) << h;
  }
}

TEST(Regret16Kernels, WeightedStrategyForms) {
  // Values 3 and 1 with reach 2: 1.5 and 0.5.
  float def[] = {0.9f, 0.05f, 0.05f};
  uint16_t a = 3, b = 1;
  float reach2 = 2.0f, o0, o1;
  scalar_kernels::WeightedStrategyRowsU16x2(&a, &b, &o0, &o1, &reach2, 1, def);
  EXPECT_FLOAT_EQ(o0, 1.5f);
  EXPECT_FLOAT_EQ(o1, 0.5f);
  if (!HasAVX2()) GTEST_SKIP() << "no AVX2";
  // The AVX2 form gives the reference's bits on random rows and on rows whose
  // sums are powers of two or sums of them (exact quotients), at every count.
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> value(0, 2000);
  std::uniform_real_distribution<float> reachDist(0.0f, 3.0f);
  for (int boundary = 0; boundary < 2; ++boundary) {
    for (int32_t count : Counts()) {
      SCOPED_TRACE(std::string(boundary ? "boundary" : "random") + " rows, count " + std::to_string(count));
      std::vector<uint16_t> r0(count), r1(count), r2(count);
      std::vector<float> reach(count);
      for (int32_t h = 0; h < count; ++h) {
        if (boundary) {
          auto power = [&] { return rng() % 4 == 0 ? uint16_t{0} : static_cast<uint16_t>(1u << (rng() % 16)); };
          r0[h] = power();
          r1[h] = power();
          r2[h] = power();
          reach[h] = rng() % 3 == 0 ? 1.0f : std::ldexp(1.0f, static_cast<int>(rng() % 20) - 10);
        } else {
          r0[h] = h % 7 == 0 ? 0 : value(rng);
          r1[h] = h % 5 == 0 ? 0 : value(rng);
          r2[h] = h % 3 == 0 ? 0 : value(rng);
          reach[h] = reachDist(rng);
        }
      }
      std::vector<float> s[3];
      for (int k = 0; k < 3; ++k) s[k].assign(count, 0.0f);
      const int32_t flags3 = scalar_kernels::WeightedStrategyRowsU16x3(
          r0.data(), r1.data(), r2.data(), s[0].data(), s[1].data(), s[2].data(), reach.data(), count, def);
      std::vector<float> s2[2] = {std::vector<float>(count), std::vector<float>(count)};
      const int32_t flags2 = scalar_kernels::WeightedStrategyRowsU16x2(r0.data(), r1.data(), s2[0].data(),
                                                                       s2[1].data(), reach.data(), count, def);
      for (const Forms& form : kForms) {
        if (!form.fusedVector) continue;
        // One value past every output: a form must not write there.
        std::vector<float> v[3];
        for (int k = 0; k < 3; ++k) v[k].assign(count + 1, -3.0f);
        EXPECT_EQ(form.weighted3(r0.data(), r1.data(), r2.data(), v[0].data(), v[1].data(), v[2].data(),
                                 reach.data(), count, def),
                  flags3)
            << form.name;
        for (int k = 0; k < 3; ++k) {
          for (int32_t h = 0; h < count; ++h)
            ASSERT_TRUE(SameFloat(s[k][h], v[k][h])) << form.name << ", 3 rows, output " << k << ", hand " << h;
          ASSERT_EQ(v[k][count], -3.0f) << form.name;
        }
        for (int k = 0; k < 2; ++k) v[k].assign(count + 1, -3.0f);
        EXPECT_EQ(form.weighted2(r0.data(), r1.data(), v[0].data(), v[1].data(), reach.data(), count, def),
                  flags2)
            << form.name;
        for (int k = 0; k < 2; ++k) {
          for (int32_t h = 0; h < count; ++h)
            ASSERT_TRUE(SameFloat(s2[k][h], v[k][h])) << form.name << ", 2 rows, output " << k << ", hand " << h;
          ASSERT_EQ(v[k][count], -3.0f) << form.name;
        }
      }
    }
  }
}

// The result bits name the outputs with a non-zero bit: zero reach, a pure
// strategy (one output +0 everywhere) and -0.0 reach (a set sign bit).
TEST(Regret16Kernels, WeightedStrategyNonZeroOutputs) {
  const float def[] = {0.9f, 0.05f, 0.05f};
  for (const Forms& form : kForms) {
    for (int32_t count : {1, 7, 8, 17, 31, 40}) {
      SCOPED_TRACE(std::string(form.name) + ", count " + std::to_string(count));
      std::vector<uint16_t> zero(count, 0), some(count, 5);
      std::vector<float> o0(count), o1(count), o2(count);
      std::vector<float> reach(count, 0.0f);
      EXPECT_EQ(form.weighted2(some.data(), some.data(), o0.data(), o1.data(), reach.data(), count, def), 0);
      reach.back() = 1.0f;
      // Only the first action: the second output is +0 everywhere.
      EXPECT_EQ(form.weighted2(some.data(), zero.data(), o0.data(), o1.data(), reach.data(), count, def), 1);
      EXPECT_EQ(form.weighted2(zero.data(), some.data(), o0.data(), o1.data(), reach.data(), count, def), 2);
      EXPECT_EQ(form.weighted3(zero.data(), some.data(), zero.data(), o0.data(), o1.data(), o2.data(),
                               reach.data(), count, def),
                2);
      EXPECT_EQ(form.weighted3(zero.data(), zero.data(), zero.data(), o0.data(), o1.data(), o2.data(),
                               reach.data(), count, def),
                7);
      reach.back() = -0.0f;
      EXPECT_EQ(form.weighted2(some.data(), zero.data(), o0.data(), o1.data(), reach.data(), count, def), 1);
    }
  }
}

TEST(Regret16Kernels, FixedInitAndTableMembers) {
  std::vector<uint16_t> row = {10, 10, 10};
  std::vector<float> node = {0.0f, 0.0f, 0.0f}, action = {1.0f, -1.0f, 0.2f};
  UpdateRegretRowFixed16(row.data(), node.data(), action.data(), 3, 0.25f, 2.828427f);
  EXPECT_EQ(row, (std::vector<uint16_t>{12, 8, 10}));
  InitRegretRow16(row.data(), node.data(), action.data(), 3, nullptr, 4.0f);
  EXPECT_EQ(row, (std::vector<uint16_t>{2, 0, 0}));
  // Table at scale 4 (s = 2.828427): -0.5 subtracts C(1) = 2, 0.5 changes
  // nothing, 100.7 adds C(100) = 89; an old value outside the table still
  // takes the rule.
  std::vector<uint16_t> t = {10, 10, 10, 5000};
  std::vector<float> diff = {-0.5f, 0.5f, 100.7f, 100.0f};
  UpdateRegretRowTable16(t.data(), diff.data(), 4, 4.0f);
  EXPECT_EQ(t, (std::vector<uint16_t>{8, 10, 99, 5089}));
}

// The normalised kernels give the bits of the separate steps they stand for:
// the strategy of NormalizeU16x2/x3/x4, the node value a_0 x p_0 followed by
// fused multiply-adds in action order, then UpdateRegretRow16 on every row
// (with its run averaging); and out_a = p_a x reach with the flags of the
// outputs holding a value above 0. Every vector form gives the scalar
// reference's bits and writes nothing past `count`.
TEST(Regret16Kernels, NormalizedKernelsMatchTheSeparateSteps) {
  using Update = void (*)(uint16_t* const*, float*, const float* const*, int32_t, const TieRunList*, const float*,
                          float);
  using Weighted = int32_t (*)(const uint16_t* const*, float* const*, const float*, int32_t, const float*);
  struct NormalizedForms {
    const char* name;
    Update update[3];
    Weighted weighted[3];
  };
  std::vector<NormalizedForms> forms = {
      {"scalar",
       {scalar_kernels::UpdateRegretsNormalized2, scalar_kernels::UpdateRegretsNormalized3,
        scalar_kernels::UpdateRegretsNormalized4},
       {scalar_kernels::NormalizedStrategyRowsU16x2, scalar_kernels::NormalizedStrategyRowsU16x3,
        scalar_kernels::NormalizedStrategyRowsU16x4}}};
  if (HasAVX2())
    forms.push_back({"avx2",
                     {avx2_kernels::UpdateRegretsNormalized2, avx2_kernels::UpdateRegretsNormalized3,
                      avx2_kernels::UpdateRegretsNormalized4},
                     {avx2_kernels::NormalizedStrategyRowsU16x2, avx2_kernels::NormalizedStrategyRowsU16x3,
                      avx2_kernels::NormalizedStrategyRowsU16x4}});
  std::mt19937 rng(23);
  const float def2[] = {0.9f, 0.1f}, def3[] = {0.9f, 0.05f, 0.05f}, def4[] = {0.9f, 0.04f, 0.03f, 0.03f};
  std::uniform_real_distribution<float> reachDist(0.0f, 3.0f);
  for (int boundary = 0; boundary < 2; ++boundary) {
    for (float scale : {1.0f, 3.0f, 37.5f}) {
      for (int32_t count : Counts()) {
        SCOPED_TRACE(std::string(boundary ? "boundary" : "random") + " rows, scale " + std::to_string(scale) +
                     ", count " + std::to_string(count));
        // Three actions of random or boundary rows and a fourth of the other kind.
        RandomRows in = boundary ? MakeBoundaryRows(rng, count, scale) : MakeRows(rng, count);
        RandomRows other = boundary ? MakeRows(rng, count) : MakeBoundaryRows(rng, count, scale);
        TieRunList runs = MakeRuns(rng, count);
        std::vector<float> reach(count);
        for (int32_t h = 0; h < count; ++h) reach[h] = h % 9 == 0 ? 0.0f : reachDist(rng);
        for (int n = 2; n <= 4; ++n) {
          const float* def = n == 2 ? def2 : n == 3 ? def3 : def4;
          const float* values[] = {in.values[0].data(), in.values[1].data(), in.values[2].data(),
                                   other.values[0].data()};
          for (int withRuns = 0; withRuns < 2; ++withRuns) {
            const TieRunList* tie = withRuns ? &runs : nullptr;
            // The separate steps.
            std::vector<uint16_t> e[4] = {in.rows[0], in.rows[1], in.rows[2], other.rows[0]};
            std::vector<float> p[4], node(count);
            for (int k = 0; k < 4; ++k) p[k].assign(count, 0.0f);
            if (n == 2)
              scalar_kernels::NormalizeU16x2(e[0].data(), e[1].data(), p[0].data(), p[1].data(), count, def);
            else if (n == 3)
              scalar_kernels::NormalizeU16x3(e[0].data(), e[1].data(), e[2].data(), p[0].data(), p[1].data(),
                                             p[2].data(), count, def);
            else
              scalar_kernels::NormalizeU16x4(e[0].data(), e[1].data(), e[2].data(), e[3].data(), p[0].data(),
                                             p[1].data(), p[2].data(), p[3].data(), count, def);
            std::vector<float> weighted[4];
            int32_t flags = 0;
            for (int k = 0; k < n; ++k) {
              weighted[k].resize(count);
              for (int32_t h = 0; h < count; ++h) {
                weighted[k][h] = p[k][h] * reach[h];
                if (weighted[k][h] > 0.0f) flags |= 1 << k;
              }
            }
            for (int32_t h = 0; h < count; ++h) {
              node[h] = values[0][h] * p[0][h];
              for (int k = 1; k < n; ++k) node[h] = std::fmaf(values[k][h], p[k][h], node[h]);
            }
            for (int k = 0; k < n; ++k)
              scalar_kernels::UpdateRegretRow16(e[k].data(), node.data(), values[k], count, tie, nullptr, scale);
            for (const NormalizedForms& form : forms) {
              // One value past every row and output: a form must not write there.
              std::vector<uint16_t> v[4] = {in.rows[0], in.rows[1], in.rows[2], other.rows[0]};
              for (int k = 0; k < n; ++k) v[k].push_back(4321);
              std::vector<float> vNode(count + 1, -7.0f);
              uint16_t* vRows[] = {v[0].data(), v[1].data(), v[2].data(), v[3].data()};
              std::vector<float> out[4];
              float* outs[4];
              for (int k = 0; k < 4; ++k) {
                out[k].assign(count + 1, -3.0f);
                outs[k] = out[k].data();
              }
              EXPECT_EQ(form.weighted[n - 2](vRows, outs, reach.data(), count, def), flags) << form.name;
              form.update[n - 2](vRows, vNode.data(), values, count, tie, def, scale);
              for (int32_t h = 0; h < count; ++h) {
                ASSERT_TRUE(SameFloat(node[h], vNode[h])) << form.name << ", " << n << " actions, hand " << h;
                for (int k = 0; k < n; ++k)
                  ASSERT_TRUE(SameFloat(weighted[k][h], out[k][h])) << form.name << ", output " << k << ", hand " << h;
              }
              ASSERT_EQ(vNode[count], -7.0f) << form.name;
              for (int k = 0; k < n; ++k) {
                ASSERT_EQ(out[k][count], -3.0f) << form.name;
                ASSERT_EQ(v[k].back(), 4321) << form.name;
                v[k].pop_back();
                ASSERT_EQ(e[k], v[k]) << form.name << ", " << n << " actions, row " << k;
              }
            }
          }
        }
      }
    }
  }
}

}  // namespace
