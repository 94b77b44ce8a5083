#include "storage/regret16_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

namespace {

using RowKernel = void (*)(uint16_t*, const float*, const float*, int32_t, const TieRunList*,
                           const uint8_t*, float);
using FusedKernel = void (*)(uint16_t* const*, float*, const float* const*, int32_t,
                             const TieRunList*, const float*, float);

struct Forms {
  const char* name;
  RowKernel row;
  FusedKernel fused2;
  FusedKernel fused3;
};

const Forms kForms[] = {
    {"scalar", scalar_kernels::UpdateRegretRow16, scalar_kernels::UpdateRegretsFused2,
     scalar_kernels::UpdateRegretsFused3},
    {"avx2", avx2_kernels::UpdateRegretRow16, avx2_kernels::UpdateRegretsFused2,
     avx2_kernels::UpdateRegretsFused3},
};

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

void ExpectWithinOne(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b, int32_t count) {
  for (int32_t h = 0; h < count; ++h)
    ASSERT_LE(std::abs(int(a[h]) - int(b[h])), 1) << "count " << count << " hand " << h;
}

TEST(Regret16Kernels, VectorAgreesWithScalarForEveryCount) {
  std::mt19937 rng(17);
  for (int32_t count = 0; count <= 1081; count += (count < 40 ? 1 : 37)) {
    RandomRows in = MakeRows(rng, count);
    for (int withMask = 0; withMask < 2; ++withMask) {
      RandomRows s = in, v = in;
      const uint8_t* mask = withMask ? in.mask.data() : nullptr;
      scalar_kernels::UpdateRegretRow16(s.rows[0].data(), in.node.data(), in.values[0].data(), count,
                                        nullptr, mask, 37.5f);
      avx2_kernels::UpdateRegretRow16(v.rows[0].data(), in.node.data(), in.values[0].data(), count,
                                      nullptr, mask, 37.5f);
      ExpectWithinOne(s.rows[0], v.rows[0], count);
    }
    float def2[] = {0.9f, 0.1f}, def3[] = {0.9f, 0.05f, 0.05f};
    for (int n = 2; n <= 3; ++n) {
      RandomRows s = in, v = in;
      for (int k = 0; k < 3; ++k)
        for (float& x : s.values[k]) if (std::isnan(x)) x = 1.0f;
      v = s;
      uint16_t* sRows[] = {s.rows[0].data(), s.rows[1].data(), s.rows[2].data()};
      uint16_t* vRows[] = {v.rows[0].data(), v.rows[1].data(), v.rows[2].data()};
      const float* values[] = {s.values[0].data(), s.values[1].data(), s.values[2].data()};
      std::vector<float> sNode(count), vNode(count);
      if (n == 2) {
        scalar_kernels::UpdateRegretsFused2(sRows, sNode.data(), values, count, nullptr, def2, 3.0f);
        avx2_kernels::UpdateRegretsFused2(vRows, vNode.data(), values, count, nullptr, def2, 3.0f);
      } else {
        scalar_kernels::UpdateRegretsFused3(sRows, sNode.data(), values, count, nullptr, def3, 3.0f);
        avx2_kernels::UpdateRegretsFused3(vRows, vNode.data(), values, count, nullptr, def3, 3.0f);
      }
      for (int32_t h = 0; h < count; ++h) {
        float tolerance = 1e-5f * (std::fabs(sNode[h]) + std::fabs(values[0][h]) +
                                   std::fabs(values[1][h]) + std::fabs(values[2][h]));
        ASSERT_NEAR(sNode[h], vNode[h], tolerance) << "count " << count << " hand " << h;
      }
      for (int k = 0; k < n; ++k) ExpectWithinOne(s.rows[k], v.rows[k], count);
    }
  }
}

TEST(Regret16Kernels, VectorResultDoesNotDependOnPosition) {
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
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> value(0, 2000);
  std::uniform_real_distribution<float> reachDist(0.0f, 3.0f);
  const int32_t count = 1081;
  std::vector<uint16_t> r0(count), r1(count), r2(count);
  std::vector<float> reach(count);
  for (int32_t h = 0; h < count; ++h) {
    r0[h] = h % 7 == 0 ? 0 : value(rng);
    r1[h] = h % 5 == 0 ? 0 : value(rng);
    r2[h] = h % 3 == 0 ? 0 : value(rng);
    reach[h] = reachDist(rng);
  }
  float def[] = {0.9f, 0.05f, 0.05f};
  std::vector<float> s[3], v[3];
  for (int k = 0; k < 3; ++k) {
    s[k].resize(count);
    v[k].resize(count);
  }
  scalar_kernels::WeightedStrategyRowsU16x3(r0.data(), r1.data(), r2.data(), s[0].data(),
                                            s[1].data(), s[2].data(), reach.data(), count, def);
  avx2_kernels::WeightedStrategyRowsU16x3(r0.data(), r1.data(), r2.data(), v[0].data(), v[1].data(),
                                          v[2].data(), reach.data(), count, def);
  for (int k = 0; k < 3; ++k)
    for (int32_t h = 0; h < count; ++h) ASSERT_NEAR(s[k][h], v[k][h], 1e-5f) << k << " " << h;
  scalar_kernels::WeightedStrategyRowsU16x2(r0.data(), r1.data(), s[0].data(), s[1].data(),
                                            reach.data(), count, def);
  avx2_kernels::WeightedStrategyRowsU16x2(r0.data(), r1.data(), v[0].data(), v[1].data(),
                                          reach.data(), count, def);
  for (int k = 0; k < 2; ++k)
    for (int32_t h = 0; h < count; ++h) ASSERT_NEAR(s[k][h], v[k][h], 1e-5f) << k << " " << h;
  // Values 3 and 1 with reach 2: 1.5 and 0.5.
  uint16_t a = 3, b = 1;
  float reach2 = 2.0f, o0, o1;
  scalar_kernels::WeightedStrategyRowsU16x2(&a, &b, &o0, &o1, &reach2, 1, def);
  EXPECT_FLOAT_EQ(o0, 1.5f);
  EXPECT_FLOAT_EQ(o1, 0.5f);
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

}  // namespace
