#include "solver/cfr_traversal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>

#include "base/cpu_info.h"
#include "game/hand_lists.h"
#include "game/runout_tree.h"
#include "base/settings.h"
#include "solver/chance_nodes.h"
#include "solver/game_tree.h"
#include "solver/hand_vector_ops.h"
#include "solver/solve_driver.h"
#include "solver/solver_settings.h"
#include "storage/storage_interface.h"

namespace {

// Plain float rows per action and hand with the storage rules of regret
// matching, the regret update and the accumulation, readable by the tests.
class FakeStorage : public StorageInterface {
 public:
  FakeStorage(int32_t actions, int32_t hands) : actions(actions), hands(hands), v(actions * hands, 0.0f) {}
  float& At(int32_t a, int32_t h) { return v[a * hands + h]; }
  bool Allocate(uint32_t) override { return true; }
  void Release() noexcept override {}
  int32_t GetHandCount(int32_t, int32_t) override { return hands; }
  void GetStrategy(PooledArray* out, int32_t, int32_t, const float* def) override {
    for (int32_t a = 0; a < actions; ++a) ResizePresent(out[a], hands, false);
    for (int32_t h = 0; h < hands; ++h) {
      float sum = 0;
      for (int32_t a = 0; a < actions; ++a) sum += At(a, h);
      for (int32_t a = 0; a < actions; ++a)
        out[a].data[h] = sum >= FLT_MIN ? std::min(1.0f, At(a, h) / sum) : def[a];
    }
  }
  int32_t GetWeightedStrategy(PooledArray*, const PooledArray&, int32_t, int32_t, const float*) override { return 0; }
  int32_t ReservedQuery(void*, int32_t, int32_t) override { return 0; }
  void SetActionRow(int32_t, int32_t, int32_t, const PooledArray&) override {}
  void UpdateRegrets(int32_t, int32_t, const PooledArray& node, const PooledArray* values,
                     const std::vector<int16_t>*, double) override {
    for (int32_t h = 0; h < hands; ++h) {
      if (lock.mask && lock.mask[h]) continue;
      for (int32_t a = 0; a < actions; ++a) {
        float d = (values[a].data ? values[a].data[h] : 0.0f) - node.data[h];
        float m = std::sqrt(std::fabs(d)) * std::sqrt(std::sqrt(std::fabs(d)));
        float r = At(a, h) + (d < 0 ? -m : m);
        At(a, h) = r < FLT_MIN ? 0.0f : r;
      }
    }
  }
  int32_t UpdateRegretsFused(int32_t, int32_t, PooledArray&, const PooledArray*, const std::vector<int16_t>*,
                             double, const float*) override {
    return 0;
  }
  void AccumulateStrategy(int32_t, int32_t, const PooledArray* rows, float w) override {
    if (w <= 0) return;
    for (int32_t a = 0; a < actions; ++a)
      if (rows[a].data)
        for (int32_t h = 0; h < hands; ++h)
          if (!(lock.mask && lock.mask[h])) At(a, h) += w * rows[a].data[h];
  }
  int64_t GetValueCount(int32_t) override { return 0; }
  void Save(BinaryWriter&) override {}
  void Load(BinaryReader&) override {}
  StorageStreamInterface* OpenBlock(StorageStreamInterface* s, int32_t, int32_t) override { return s; }
  StorageStreamInterface* CloseBlock(StorageStreamInterface* s, int32_t, bool) override { return s; }
  LockRecord* GetLockRecord(int32_t, int32_t) override { return &lock; }
  const char* KindName() const override { return "Fake"; }

  int32_t actions, hands;
  std::vector<float> v;
  LockRecord lock;
};

uint16_t Pack(int a, int b) { return static_cast<uint16_t>(std::min(a, b) | std::max(a, b) << 8); }
CardMask Mask(int a, int b) { return (CardMask(1) << a) | (CardMask(1) << b); }

// Fills one river record from hands (turn-list positions) and their values.
void FillRiver(RiverRecord& river, const RunoutRecord& turn, int card, std::vector<int> positions,
               std::vector<int32_t> values) {
  std::vector<int> order(positions.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return values[a] < values[b]; });
  river.card = card;
  river.board = turn.board | (CardMask(1) << card);
  river.suitMaps.assign(1, {});
  for (int k : order) {
    river.hands.push_back(turn.hands[positions[k]]);
    river.packedHands.push_back(turn.packedHands[positions[k]]);
    river.handValues.push_back(values[k]);
    river.suitMaps[0].push_back(static_cast<int16_t>(positions[k]));
  }
  CountRuns16(river);
}

// A tree with one turn record holding the given hands (root list = turn list).
GameTree* NewTree(const std::vector<std::pair<int, int>>& hands) {
  auto* tree = new GameTree;
  tree->runoutTree = new RunoutTree;
  RunoutTree& runouts = *tree->runoutTree;
  runouts.records.resize(1);
  RunoutRecord& turn = runouts.records[0];
  turn.suitMaps.assign(1, {});
  for (size_t i = 0; i < hands.size(); ++i) {
    CardMask m = Mask(hands[i].first, hands[i].second);
    uint16_t p = Pack(hands[i].first, hands[i].second);
    runouts.hands.push_back(m);
    runouts.packedHands.push_back(static_cast<int16_t>(p));
    turn.hands.push_back(m);
    turn.packedHands.push_back(static_cast<int16_t>(p));
    turn.handValues.push_back(0);
    turn.suitMaps[0].push_back(static_cast<int16_t>(i));
  }
  tree->turnRunout = 0;
  tree->valueScale = 1.0;
  return tree;
}

TreeNode& AddNode(GameTree* tree, int type, int parent, int player, int street, double amount) {
  tree->nodes.emplace_back();
  TreeNode& node = tree->nodes.back();
  node.type = type;
  node.parentIndex = parent;
  node.player = player;
  node.street = street;
  node.amount = amount;
  node.ownsResources = true;
  if (parent >= 0) {
    tree->nodes[parent].children.push_back(static_cast<int32_t>(tree->nodes.size() - 1));
    node.parent = &tree->nodes[parent];
  }
  return node;
}

// One pass: phase 0, the queued subgames in order, phase 2; returns the
// root value.
std::vector<float> RunPass(GameTree* tree, int player, int mode, const std::vector<float>& opponentReach) {
  tree->currentPlayer = player;
  tree->mode = mode;
  TraversalContext root;
  root.tree = tree;
  root.node = &tree->nodes[0];
  root.turn = tree->turnRunout;
  root.river = tree->riverRunout;
  auto setReach = [&] {
    ResizePresent(root.reach, static_cast<int32_t>(opponentReach.size()), false);
    std::copy(opponentReach.begin(), opponentReach.end(), root.reach.data);
  };
  tree->phase = 0;
  setReach();
  TraverseNode(root);
  root.value.Release();
  root.bestResponse.Release();
  tree->phase = 1;
  for (TraversalContext* task : pendingSubgames) {
    const RiverRecord& record = tree->runoutTree->records[task->turn].children[task->river];
    RemapToRunout(record, task->reach, *task->sourceReach);
    TraverseNode(*task);
    AccumulateChildRunouts(record, *task->targetValue, task->value, 1.0);
  }
  tree->phase = 2;
  pendingMergeCursor = 0;
  setReach();
  TraverseNode(root);
  std::vector<float> out(root.value.count, 0.0f);
  if (root.value.data) std::copy(root.value.data, root.value.data + root.value.count, out.begin());
  DestroyTraversalContext(root);
  for (TraversalContext* task : pendingSubgames) {
    DestroyTraversalContext(*task);
    delete task;
  }
  pendingSubgames.clear();
  return out;
}

TEST(CfrTraversal, DefaultRowsAndAveragingWeight) {
  float row[5];
  CfrDefaultRow(1, row);
  EXPECT_FLOAT_EQ(row[0], 1.0f);
  CfrDefaultRow(2, row);
  EXPECT_FLOAT_EQ(row[0], 0.9f);
  EXPECT_FLOAT_EQ(row[1], 0.1f);
  CfrDefaultRow(5, row);
  EXPECT_FLOAT_EQ(row[0], 0.9f);
  EXPECT_FLOAT_EQ(row[4], 0.025f);
  const double savedExponent = averagingExponent, savedCap = averagingCap;
  averagingExponent = 1.5;
  averagingCap = 262143.0;
  EXPECT_EQ(AveragingWeight(60, 60), 0.0);
  EXPECT_EQ(AveragingWeight(61, 60), 1.0);
  EXPECT_NEAR(AveragingWeight(100, 60), 252.98221, 1e-4);
  EXPECT_EQ(AveragingWeight(1000000, 60), 262143.0);
  EXPECT_EQ(AveragingWeight(360, 360), 0.0);
  EXPECT_EQ(AveragingWeight(361, 360), 1.0);
  averagingExponent = savedExponent;
  averagingCap = savedCap;
}

TEST(CfrTraversal, VectorOpsOnAbsentArraysAndFmaForms) {
  PooledArray a, b, d;
  a.count = 3;  // absent
  ResizePresent(b, 3, false);
  b[0] = 1, b[1] = -2, b[2] = 3;
  MaxInto(d, a);  // absent d and a: zeros
  ASSERT_NE(d.data, nullptr);
  EXPECT_EQ(d[1], 0.0f);
  MaxInto(d, b);
  EXPECT_EQ(d[0], 1.0f);
  EXPECT_EQ(d[1], 0.0f);
  PooledArray w;
  ResizePresent(w, 3, false);
  w[0] = w[1] = w[2] = 0.0f;
  WeightByReach(w, b);  // no positive result: absent
  EXPECT_EQ(w.data, nullptr);
  PooledArray s;
  ResizePresent(s, 3, false);
  s[0] = 0.5f, s[1] = 0.5f, s[2] = 0.0f;
  ScaleSigned(b, 2.0f, 0.5f);
  EXPECT_EQ(b[1], -1.0f);
  EXPECT_EQ(b[2], 6.0f);
  // The fused multiply-add forms agree exactly at every leftover count of
  // their 8- and 16-lane steps; each vector form runs only where the
  // processor has its instruction set.
  std::mt19937 rng(3);
  for (int n = 0; n <= 40; ++n) {
    std::vector<float> x(n), y(n), z(n);
    for (int i = 0; i < n; ++i) x[i] = rng() % 1000 / 7.0f, y[i] = rng() % 1000 / 13.0f, z[i] = rng() % 100 / 3.0f;
    std::vector<float> z1 = z;
    FmaIntoRowScalar(z1.data(), x.data(), y.data(), n);
    if (HasAVX2()) {
      std::vector<float> z2 = z;
      FmaIntoRowAvx2(z2.data(), x.data(), y.data(), n);
      EXPECT_EQ(z1, z2) << n;
    }
    if (HasAVX512()) {
      std::vector<float> z3 = z;
      FmaIntoRowWide(z3.data(), x.data(), y.data(), n);
      EXPECT_EQ(z1, z3) << n;
    }
  }
}

// Every row kernel: the AVX2 form writes the same bits as the scalar
// reference (and returns the same flag) at every leftover count of its 8-lane
// steps, on rows full of the awkward values: both zeros, NaN, infinities,
// subnormals, negatives and ties between the two inputs.
TEST(CfrTraversal, VectorRowsAgreeBitForBitWithScalar) {
  if (!HasAVX2()) GTEST_SKIP();
  const float special[] = {0.0f, -0.0f, 1.0f, -1.0f, 2.5f, -3.75f, std::nanf(""), -std::nanf(""),
                           INFINITY, -INFINITY, 1e-40f, -1e-40f, FLT_MIN, FLT_MAX, 0.1f, 7.0f};
  std::mt19937 rng(11);
  auto value = [&]() { return rng() % 3 == 0 ? special[rng() % 16] : static_cast<float>(rng() % 2001) / 64.0f - 15.0f; };
  // Bits must match, except that a NaN may come out as any NaN: which NaN
  // operand a product passes on is the compiler's choice even in scalar code.
  auto same = [](const std::vector<float>& x, const std::vector<float>& y) {
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (std::isnan(x[i]) && std::isnan(y[i])) continue;
      if (std::memcmp(&x[i], &y[i], 4) != 0) return false;
    }
    return true;
  };
  for (int round = 0; round < 20; ++round) {
    for (int n = 0; n <= 40; ++n) {
      std::vector<float> a(n), b(n), d(n);
      for (int i = 0; i < n; ++i) {
        a[i] = value(), b[i] = value(), d[i] = value();
        if (rng() % 5 == 0) b[i] = a[i];  // ties for the maximum
      }
      const float p = special[rng() % 16], q = value();
      // Each case runs one kernel on copies of the rows in both forms.
      std::vector<float> s1 = d, s2 = d;
      scalar_rows::AddRow(s1.data(), a.data(), n), avx2_rows::AddRow(s2.data(), a.data(), n);
      EXPECT_TRUE(same(s1, s2)) << "add " << n;
      s1 = d, s2 = d;
      scalar_rows::MultiplyRow(s1.data(), a.data(), b.data(), n), avx2_rows::MultiplyRow(s2.data(), a.data(), b.data(), n);
      EXPECT_TRUE(same(s1, s2)) << "multiply " << n;
      s1 = d, s2 = d;
      const bool f1 = scalar_rows::WeightRow(s1.data(), a.data(), n), f2 = avx2_rows::WeightRow(s2.data(), a.data(), n);
      EXPECT_TRUE(same(s1, s2)) << "weight " << n;
      EXPECT_EQ(f1, f2) << "weight flag " << n;
      s1 = d, s2 = d;
      scalar_rows::ScaleRow(s1.data(), p, n), avx2_rows::ScaleRow(s2.data(), p, n);
      EXPECT_TRUE(same(s1, s2)) << "scale " << n;
      s1 = d, s2 = d;
      scalar_rows::ScaleSignedRow(s1.data(), p, q, n), avx2_rows::ScaleSignedRow(s2.data(), p, q, n);
      EXPECT_TRUE(same(s1, s2)) << "scale signed " << n;
      s1 = d, s2 = d;
      scalar_rows::ScalePositivesRow(s1.data(), p, n), avx2_rows::ScalePositivesRow(s2.data(), p, n);
      EXPECT_TRUE(same(s1, s2)) << "scale positives " << n;
      s1 = d, s2 = d;
      scalar_rows::MaxRow(s1.data(), a.data(), n), avx2_rows::MaxRow(s2.data(), a.data(), n);
      EXPECT_TRUE(same(s1, s2)) << "max " << n;
      s1 = d, s2 = d;
      scalar_rows::MaxZeroRow(s1.data(), n), avx2_rows::MaxZeroRow(s2.data(), n);
      EXPECT_TRUE(same(s1, s2)) << "max zero " << n;
      s1 = d, s2 = d;
      scalar_rows::CopyWhereZeroRow(s1.data(), a.data(), b.data(), n),
          avx2_rows::CopyWhereZeroRow(s2.data(), a.data(), b.data(), n);
      EXPECT_TRUE(same(s1, s2)) << "copy where zero " << n;
    }
  }
  // A row whose only positive product sits in the tail or in a vector step.
  for (int at : {0, 7, 8, 12}) {
    std::vector<float> s(13, 0.0f), r(13, 1.0f);
    s[at] = 0.5f;
    EXPECT_TRUE(avx2_rows::WeightRow(s.data(), r.data(), 13)) << at;
  }
  std::vector<float> s(13, -1.0f), r(13, 1.0f);
  EXPECT_FALSE(avx2_rows::WeightRow(s.data(), r.data(), 13));
}

// The hands whose rows sum to 0 take the source rows: the one-walk row
// kernel in both forms and the array form give what the sum array with
// CopyWhereZero gives, for 1 to 5 rows with sums of exactly 0 (all zeros,
// signed zeros, cancelling values), NaN and every tail length; and the
// array form copes with absent rows and sources as that composition does.
TEST(CfrTraversal, CopyWhereRowSumZeroMatchesTheSumArray) {
  const float special[] = {0.0f, -0.0f, 0.0f, 1.0f, -1.0f, 0.25f, std::nanf(""), 1e-40f, 0.0f, 3.5f};
  std::mt19937 rng(23);
  auto sameBits = [](const PooledArray& x, const PooledArray& y) {
    if (x.count != y.count || !x.data != !y.data) return false;
    return !x.data || x.count == 0 || std::memcmp(x.data, y.data, sizeof(float) * x.count) == 0;
  };
  for (int32_t k : {1, 2, 3, 4, 5}) {
    for (int32_t n = 0; n <= 27; ++n) {
      for (int32_t absent = -1; absent < 2 * k; ++absent) {
        if (absent >= 0 && n != 19) continue;  // absent arrays: one length is enough
        SCOPED_TRACE("k=" + std::to_string(k) + " n=" + std::to_string(n) + " absent=" + std::to_string(absent));
        std::vector<PooledArray> rows(k), src(k), expected(k);
        for (int32_t a = 0; a < k; ++a) {
          ResizePresent(rows[a], n, false);
          ResizePresent(src[a], n, false);
          for (int32_t i = 0; i < n; ++i) {
            rows[a].data[i] = special[rng() % 10];
            src[a].data[i] = static_cast<float>(rng() % 100) + 0.5f;
          }
        }
        // A hand in three whose first two rows cancel.
        for (int32_t i = 0; k >= 2 && i < n; i += 3) rows[1].data[i] = -rows[0].data[i];
        if (absent >= 0 && absent < k) rows[absent].Release();
        if (absent >= k) src[absent - k].Release();
        for (int32_t a = 0; a < k; ++a) CopyArray(expected[a], rows[a]);
        PooledArray sum;
        CopyArray(sum, expected[0]);
        for (int32_t a = 1; a < k; ++a) AddArray(sum, expected[a]);
        for (int32_t a = 0; a < k; ++a) CopyWhereZero(expected[a], src[a], sum);
        if (absent < 0) {
          std::vector<float*> d(k);
          std::vector<const float*> s(k);
          std::vector<PooledArray> scalar(k);
          for (int32_t a = 0; a < k; ++a) {
            CopyArray(scalar[a], rows[a]);
            d[a] = scalar[a].data;
            s[a] = src[a].data;
          }
          scalar_rows::CopyWhereRowSumZero(d.data(), s.data(), k, n);
          for (int32_t a = 0; a < k; ++a) EXPECT_TRUE(sameBits(scalar[a], expected[a])) << "scalar row " << a;
          if (HasAVX2()) {
            for (int32_t a = 0; a < k; ++a) {
              CopyArray(scalar[a], rows[a]);
              d[a] = scalar[a].data;
            }
            avx2_rows::CopyWhereRowSumZero(d.data(), s.data(), k, n);
            for (int32_t a = 0; a < k; ++a) EXPECT_TRUE(sameBits(scalar[a], expected[a])) << "vector row " << a;
          }
        }
        CopyWhereRowSumZero(rows.data(), src.data(), k);
        for (int32_t a = 0; a < k; ++a) EXPECT_TRUE(sameBits(rows[a], expected[a])) << "array row " << a;
      }
    }
  }
}

// Values and best responses added in pairs give the bits of two separate
// AccumulateChildRunouts calls: one or two suit variants, deal-weighted or
// not, either child absent, parents absent or holding sums.
TEST(CfrTraversal, PairedRunoutAccumulationMatchesSeparateCalls) {
  std::mt19937 rng(5);
  const int32_t parentHands = 40, childHands = 29;
  std::vector<double> savedWeights(std::begin(canonicalDeckWeights), std::end(canonicalDeckWeights));
  for (int32_t weight : {1, 2}) {
    for (bool weighted : {false, true}) {
      for (int32_t absent = -1; absent < 4; ++absent) {
        SCOPED_TRACE("weight=" + std::to_string(weight) + " weighted=" + std::to_string(weighted) +
                     " absent=" + std::to_string(absent));
        RiverRecord record;
        record.card = 17;
        record.weight = weight;
        record.dealWeighted = weighted;
        record.dealScale = 0.75;
        for (int32_t i = 0; i < weight; ++i) {
          std::vector<int16_t> map(parentHands);
          for (int32_t h = 0; h < parentHands; ++h) map[h] = static_cast<int16_t>(h);
          std::shuffle(map.begin(), map.end(), rng);
          map.resize(childHands);
          record.suitMaps.push_back(map);
        }
        for (double& w : canonicalDeckWeights) w = weighted ? 0.5 + static_cast<double>(rng() % 100) / 64.0 : 1.0;
        PooledArray childA, childB, parentA, parentB;
        ResizePresent(childA, childHands, false);
        ResizePresent(childB, childHands, false);
        for (int32_t h = 0; h < childHands; ++h) {
          childA.data[h] = static_cast<float>(rng() % 2000) / 7.0f - 100.0f;
          childB.data[h] = static_cast<float>(rng() % 2000) / 3.0f;
        }
        if (absent == 0) childA.Release();
        if (absent == 1) childB.Release();
        if (absent != 2) {
          ResizePresent(parentA, parentHands, false);
          for (int32_t h = 0; h < parentHands; ++h) parentA.data[h] = static_cast<float>(rng() % 100) / 9.0f;
        } else {
          parentA.count = parentHands;
        }
        if (absent != 3) {
          ResizePresent(parentB, parentHands, false);
          for (int32_t h = 0; h < parentHands; ++h) parentB.data[h] = static_cast<float>(rng() % 100) / 11.0f;
        } else {
          parentB.count = parentHands;
        }
        PooledArray expectedA, expectedB;
        CopyArray(expectedA, parentA);
        CopyArray(expectedB, parentB);
        AccumulateChildRunouts(record, expectedA, childA, 1.0);
        AccumulateChildRunouts(record, expectedB, childB, 1.0);
        AccumulateChildRunoutPairs(record, parentA, childA, parentB, childB);
        for (auto [got, expected] : {std::pair{&parentA, &expectedA}, std::pair{&parentB, &expectedB}}) {
          ASSERT_EQ(!got->data, !expected->data);
          if (got->data) EXPECT_EQ(std::memcmp(got->data, expected->data, sizeof(float) * parentHands), 0);
        }
      }
    }
  }
  std::copy(savedWeights.begin(), savedWeights.end(), canonicalDeckWeights);
}

// River spot, pot 100: OOP holds KK (hand 1), IP holds QJ (hand 0, weaker).
// OOP bets 100 (IP calls: showdown stake 150, or folds: stake 50) or checks
// (showdown stake 50). Values and updates below are worked out by hand.
struct RiverSpot {
  GameTree* tree;
  FakeStorage* oop;
  FakeStorage* ip;
  FakeStorage* oopSums;
  FakeStorage* ipSums;
  RiverSpot() {
    tree = NewTree({{10, 11}, {24, 25}});
    RiverRecord& river = tree->runoutTree->records[0].children.emplace_back();
    FillRiver(river, tree->runoutTree->records[0], 51, {0, 1}, {1, 2});
    tree->riverRunout = 0;
    tree->nodes.reserve(6);
    AddNode(tree, 0, -1, 0, 3, 0);     // 0 root, OOP
    AddNode(tree, 0, 0, 1, 3, 0);      // 1 after bet, IP
    AddNode(tree, 1, 1, 1, 3, 150);    // 2 call
    AddNode(tree, 2, 1, 1, 3, 50);     // 3 fold (IP folds)
    AddNode(tree, 1, 0, 0, 3, 50);     // 4 check: showdown
    oop = new FakeStorage(2, 2), ip = new FakeStorage(2, 2);
    oopSums = new FakeStorage(2, 2), ipSums = new FakeStorage(2, 2);
    tree->nodes[0].primaryStorage = oop, tree->nodes[0].secondStorage = oopSums;
    tree->nodes[1].primaryStorage = ip, tree->nodes[1].secondStorage = ipSums;
    tree->maxRangeWeight[0] = tree->maxRangeWeight[1] = 1.0;
    tree->averagingDelay = 60;
    averagingExponent = 1.5;
    averagingCap = 262143.0;
    SetRake(0, 0);
  }
  ~RiverSpot() { delete tree; }
};

TEST(CfrTraversal, RegretAndStrategySumUpdatesOverTwoIterations) {
  RiverSpot spot;
  const std::vector<float> oopRange = {0, 1}, ipRange = {1, 0};
  spot.tree->iteration = 61;  // averaging weight 1
  // Pass for OOP: bet = 0.9 x 150 + 0.1 x 50 = 140, check 50, node 0.9 x 140 + 0.1 x 50 = 131.
  std::vector<float> v = RunPass(spot.tree, 0, 1, ipRange);
  EXPECT_NEAR(v[1], 131.0f, 1e-4);
  EXPECT_NEAR(spot.oop->At(0, 1), std::pow(9.0, 0.75), 1e-4);
  EXPECT_EQ(spot.oop->At(1, 1), 0.0f);  // negative regret stored as 0
  EXPECT_NEAR(spot.ipSums->At(0, 0), 0.9f, 1e-6);
  EXPECT_NEAR(spot.ipSums->At(1, 0), 0.1f, 1e-6);
  // Pass for IP: OOP bets KK always; call -150, fold -50, node -140.
  v = RunPass(spot.tree, 1, 1, oopRange);
  EXPECT_NEAR(v[0], -140.0f, 1e-4);
  EXPECT_EQ(spot.ip->At(0, 0), 0.0f);
  EXPECT_NEAR(spot.ip->At(1, 0), std::pow(90.0, 0.75), 1e-3);
  EXPECT_NEAR(spot.oopSums->At(0, 1), 1.0f, 1e-6);
  EXPECT_EQ(spot.oopSums->At(1, 1), 0.0f);
  // Next iteration (weight 2^1.5): IP now folds QJ; OOP's bet and check are both 50.
  spot.tree->iteration = 62;
  v = RunPass(spot.tree, 0, 1, ipRange);
  EXPECT_NEAR(v[1], 50.0f, 1e-4);
  EXPECT_NEAR(spot.oop->At(0, 1), std::pow(9.0, 0.75), 1e-4);
  EXPECT_NEAR(spot.ipSums->At(1, 0), 0.1f + std::pow(2.0, 1.5), 1e-4);
  EXPECT_NEAR(spot.ipSums->At(0, 0), 0.9f, 1e-6);
  // The average strategy of IP: call 0.9 / 3.928..., fold the rest.
  PooledArray rows[2];
  GetAverageStrategy(&spot.tree->nodes[1], rows, 0, 0);
  EXPECT_NEAR(rows[0][0], 0.9 / (1.0 + std::pow(2.0, 1.5)), 1e-5);
}

TEST(CfrTraversal, EvaluationBestResponseLocksAndBoosts) {
  RiverSpot spot;
  const std::vector<float> ipRange = {1, 0};
  spot.tree->iteration = 0;  // evaluation plays the current strategy, uniform default
  // OOP's best response: max(bet = 0.5 x 150 + 0.5 x 50 = 100, check 50); value 75.
  spot.tree->currentPlayer = 0;
  spot.tree->mode = 0;
  spot.tree->phase = 2;
  TraversalContext c;
  c.tree = spot.tree;
  c.node = &spot.tree->nodes[0];
  c.turn = 0, c.river = 0;
  ResizePresent(c.reach, 2, false);
  c.reach[0] = 1, c.reach[1] = 0;
  TraverseNode(c);
  EXPECT_NEAR(c.value[1], 75.0f, 1e-4);
  EXPECT_NEAR(c.bestResponse[1], 100.0f, 1e-4);
  DestroyTraversalContext(c);
  // Locked: the best response is the strategy-weighted value.
  spot.oop->lock.flags = LOCKED;
  c.tree = spot.tree, c.node = &spot.tree->nodes[0], c.turn = 0, c.river = 0;
  ResizePresent(c.reach, 2, false);
  c.reach[0] = 1, c.reach[1] = 0;
  TraverseNode(c);
  EXPECT_NEAR(c.bestResponse[1], 75.0f, 1e-4);
  DestroyTraversalContext(c);
  // A locked node keeps its regrets in a CFR pass; a showdown boost of 0.5
  // raises the traverser's positive check values by half: 0.9 x 140 + 0.1 x 75.
  spot.tree->nodes[4].evBoost = 0.5f;
  std::vector<float> v = RunPass(spot.tree, 0, 1, ipRange);
  EXPECT_NEAR(v[1], 133.5f, 1e-3);
  EXPECT_EQ(spot.oop->At(0, 1), 0.0f);
  // Absent opponent reach: absent value, no regret change.
  spot.oop->lock.flags = 0;
  v = RunPass(spot.tree, 0, 1, {0, 0});
  EXPECT_EQ(v[1], 0.0f);
  EXPECT_EQ(spot.oop->At(0, 1), 0.0f);
}

// Turn tree: a check-down to a showdown dealt over 48 river cards. The pass
// value equals the average over the dealt rivers computed directly.
TEST(ChanceNodes, TurnTreeValueIsAverageOverRivers) {
  // Board cards 0..3; six hands.
  std::vector<std::pair<int, int>> hands = {{4, 5}, {6, 7}, {8, 9}, {4, 10}, {11, 12}, {13, 20}};
  GameTree* tree = NewTree(hands);
  RunoutRecord& turn = tree->runoutTree->records[0];
  turn.board = 0xF;
  std::mt19937 rng(11);
  std::vector<std::vector<int32_t>> valueOf(52, std::vector<int32_t>(hands.size(), -1));
  for (int card = 4; card < 52; ++card) {
    std::vector<int> live;
    std::vector<int32_t> values;
    for (int h = 0; h < static_cast<int>(hands.size()); ++h) {
      if (hands[h].first == card || hands[h].second == card) continue;
      live.push_back(h);
      values.push_back(valueOf[card][h] = static_cast<int32_t>(rng() % 4));
    }
    FillRiver(turn.children.emplace_back(), turn, card, live, values);
  }
  tree->nodes.reserve(3);
  AddNode(tree, 0, -1, 0, 2, 0);  // OOP checks (one action)
  AddNode(tree, 1, 0, 0, 3, 50);  // showdown after the river
  tree->nodes[0].primaryStorage = new FakeStorage(1, static_cast<int32_t>(hands.size()));
  EXPECT_EQ(RiverFactor(tree, 0), 44);
  const std::vector<float> reach = {0.5f, 1.0f, 0.25f, 2.0f, 0.0f, 1.5f};
  std::vector<float> v = RunPass(tree, 0, 1, reach);
  for (int i = 0; i < static_cast<int>(hands.size()); ++i) {
    double expected = 0;
    for (int card = 4; card < 52; ++card) {
      if (valueOf[card][i] < 0) continue;
      for (int j = 0; j < static_cast<int>(hands.size()); ++j) {
        if (valueOf[card][j] < 0 || (Mask(hands[i].first, hands[i].second) & Mask(hands[j].first, hands[j].second)))
          continue;
        int sign = valueOf[card][i] > valueOf[card][j] ? 1 : valueOf[card][i] < valueOf[card][j] ? -1 : 0;
        expected += 50.0 * reach[j] * sign;
      }
    }
    EXPECT_NEAR(v[i], expected / 44.0, 1e-4) << "hand " << i;
  }
  EXPECT_TRUE(pendingSubgames.empty());
  delete tree;
}

}  // namespace
