// Work splits among workers, the payloads of remote passes and the worker's
// checks of a pass request, on a small hand-made flop tree.
#include "solver/worker_passes.h"

#include <gtest/gtest.h>

#include <cstring>

#include "codec/binary_stream.h"
#include "codec/blob_compression.h"
#include "game/runout_tree.h"
#include "solver/chance_nodes.h"
#include "solver/game_tree.h"
#include "solver/remote_subgames.h"
#include "storage/solver_globals.h"

namespace {

TEST(WorkSplits, DealsLargestFirstToTheLeastLoadedWorker) {
  struct Case {
    std::vector<int32_t> work;
    std::vector<double> weights;
    std::vector<int32_t> owners;  // by walk position
  } cases[] = {
      {{8, 7, 6, 5, 4, 3, 2, 1}, {1, 3}, {0, 1, 1, 1, 0, 1, 1, 1}},
      {{3, 9, 1}, {1}, {0, 0, 0}},
      {{10, 9, 8}, {1, 1}, {0, 1, 0}},
      {{5, 5, 5, 5}, {1, 1}, {0, 1, 0, 1}},  // equal work keeps walk order
      {{1, 5, 5}, {1, 1}, {0, 0, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(DealWorkItems(c.work, c.weights), c.owners);
}

// 0 flop decision -> 1 turn decision (-> 2 fold, 3 river decision -> 4
// showdown) and 5, a showdown after an all-in on the flop. Three turn
// runouts with 2, 3 and 4 river runouts; 10 hands at the root.
struct SmallFlopTree {
  RunoutTree runouts;
  GameTree tree;
  GameTree* savedTree = gameTree;
  int32_t savedIndex = workerIndex;
  std::vector<double> savedWeights = workerWeights;

  SmallFlopTree() {
    const int32_t type[] = {0, 0, 2, 0, 1, 1}, parent[] = {-1, 0, 1, 1, 3, 0}, street[] = {1, 2, 2, 3, 3, 3};
    tree.nodes.resize(6);
    for (int32_t i = 0; i < 6; ++i) {
      tree.nodes[i].type = type[i];
      tree.nodes[i].parentIndex = parent[i];
      tree.nodes[i].street = street[i];
      if (parent[i] >= 0) tree.nodes[parent[i]].children.push_back(i);
    }
    runouts.hands.resize(10);
    runouts.records.resize(3);
    for (int32_t i = 0; i < 3; ++i) runouts.records[i].children.resize(2 + i);
    tree.runoutTree = &runouts;
    gameTree = &tree;
  }
  ~SmallFlopTree() {
    tree.runoutTree = nullptr;
    gameTree = savedTree;
    workerIndex = savedIndex;
    workerWeights = savedWeights;
    PlanWorkSplitsFor(nullptr);
  }
};

TEST(WorkSplits, PlansTasksRootsAndRiverRootsOfAFlopTree) {
  SmallFlopTree fixture;
  workerWeights = {1, 1};
  PlanWorkSplits();
  // Works in walk order: node 1 (2 terminals) 4, 6, 8; node 5 (1) 2, 3, 4.
  ASSERT_EQ(workerTasks.size(), 2u);
  auto tasks = [](int w) {
    std::vector<std::pair<int, int>> out;
    for (const WorkerTask& t : workerTasks[w]) out.push_back({t.recordIndex, t.turn});
    return out;
  };
  EXPECT_EQ(tasks(0), (std::vector<std::pair<int, int>>{{0, 2}, {0, 0}, {1, 1}}));
  EXPECT_EQ(tasks(1), (std::vector<std::pair<int, int>>{{0, 1}, {1, 2}, {1, 0}}));
  EXPECT_EQ(recordChanceNodes, (std::vector<int32_t>{1, 5}));
  EXPECT_EQ(subgameRootOf, (std::map<int32_t, int32_t>{{1, 1}, {3, 1}}));  // no entry for the showdown
  EXPECT_EQ(assignedSubgames[1], (std::set<std::pair<int32_t, int32_t>>{{1, 1}, {5, 0}, {5, 2}}));
  EXPECT_EQ(assignedRiverRoots[0], (std::set<std::pair<int32_t, int32_t>>{{3, 0}, {3, 2}}));
  EXPECT_EQ(assignedRiverRoots[1], (std::set<std::pair<int32_t, int32_t>>{{3, 1}}));
}

std::vector<uint8_t> Request(const std::vector<std::pair<int32_t, int16_t>>& records, bool endMark = true) {
  MemoryWriter writer;
  for (auto [node, count] : records) {
    WriteValue(writer, node);
    WriteValue(writer, count);
    for (int16_t h = 0; h < count; ++h) WriteValue(writer, uint16_t(65535));
  }
  if (endMark) WriteValue(writer, int32_t(-1));
  return CompressBlob(writer.TakeBuffer());
}

// Whatever a request holds, the worker answers with one error line before
// it walks anything: the fixture's nodes have no storages, so a request
// that passed every check would reach the storage check, and nothing the
// walk reads is ever touched.
TEST(WorkerPass, RequestsThatDoNotFitTheSplitAreRefused) {
  SmallFlopTree fixture;
  workerWeights = {1, 1};
  workerIndex = 0;
  PlanWorkSplits();
  fixture.tree.mode = 1;
  const std::string malformed = "malformed request", noStorage = "subgame storages not in memory";
  const struct Case {
    const char* what;
    std::vector<uint8_t> request;
    std::string error;
  } cases[] = {
      {"only the end mark", Request({}), malformed},
      {"a chance node left out", Request({{1, 10}}), malformed},
      {"record 0 is node 1, not node 5", Request({{5, 10}, {1, 10}}), malformed},
      {"records out of order", Request({{5, -10}, {1, -10}}), malformed},
      {"the root has 10 hands", Request({{1, 9}, {5, 10}}), malformed},
      {"a negated count of another size", Request({{1, 10}, {5, -9}}), malformed},
      {"more records than chance nodes", Request({{1, 10}, {5, -10}, {1, 10}}), malformed},
      {"a node index past the tree", Request({{1, 10}, {99999, 10}}), malformed},
      {"a negative node index other than the end mark", Request({{-2, 10}, {1, 10}, {5, 10}}), malformed},
      {"no end mark", Request({{1, 10}, {5, 10}}, false), malformed},
      {"reach values cut short", {}, malformed},
      {"bytes after the end mark", {}, malformed},
      {"not a compressed payload", {1, 2, 3}, malformed},
      {"empty", {}, malformed},
      {"well formed, storages not in memory", Request({{1, 10}, {5, -10}}), noStorage},
  };
  std::vector<Case> table(std::begin(cases), std::end(cases));
  {
    MemoryWriter cut;
    WriteValue(cut, int32_t(1));
    WriteValue(cut, int16_t(10));
    WriteValue(cut, uint16_t(1));
    table[10].request = CompressBlob(cut.TakeBuffer());
    std::vector<uint8_t> content = DecompressBlob(Request({{1, 10}, {5, -10}}));
    content.push_back(0);
    table[11].request = CompressBlob(content);
  }
  for (const Case& c : table) {
    try {
      TraverseWorkerSubgames(c.request);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << c.what << ": " << error.what();
    }
    EXPECT_TRUE(pendingSubgames.empty()) << c.what;
  }
  const std::vector<uint8_t> wellFormed = Request({{1, 10}, {5, -10}});
  // A split of another tree or planned for other weights is stale.
  fixture.tree.nodes[5].street = 1;
  EXPECT_THROW(TraverseWorkerSubgames(wellFormed), std::runtime_error);
  fixture.tree.nodes[5].street = 3;
  workerWeights = {1, 2};
  EXPECT_THROW(TraverseWorkerSubgames(wellFormed), std::runtime_error);
  workerWeights = {1, 1};
  // A tree dealt from the turn has no turn subgames to share.
  fixture.tree.nodes[0].street = 2;
  try {
    TraverseWorkerSubgames(wellFormed);
    ADD_FAILURE() << "a turn tree accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("not a flop tree"), std::string::npos) << error.what();
  }
}

TEST(RemotePass, ReachIsSentAsSixteenBitFixedPoint) {
  PooledArray reach, absent, value;
  ResizePresent(reach, 3, false);
  reach.data[0] = 1.0f, reach.data[1] = 0.5f, reach.data[2] = 0.0f;
  absent.count = 3;
  std::vector<RemoteRecord> records = {{7, &reach, &value, nullptr}, {9, &absent, &value, nullptr}};
  std::vector<uint8_t> content = DecompressBlob(WriteRemoteRequest(records));
  MemoryWriter expected;
  WriteValue(expected, int32_t(7));
  WriteValue(expected, int16_t(3));
  for (uint16_t q : {65535, 32767, 0}) WriteValue(expected, q);
  WriteValue(expected, int32_t(9));
  WriteValue(expected, int16_t(-3));
  WriteValue(expected, int32_t(-1));
  EXPECT_EQ(content, expected.TakeBuffer());
  EXPECT_EQ(32767 / 65535.0f, 32767.0f / 65535.0f);
  // A weight the fixed point cannot hold is refused, not wrapped.
  reach.data[1] = 1.5f;
  EXPECT_THROW(WriteRemoteRequest(records), RemotePassError);
}

TEST(RemotePass, RepliesAreCheckedBeforeTheyAreAdded) {
  PooledArray value0, value1, reach;
  ResizePresent(value0, 2, false);
  ResizePresent(value1, 2, false);
  value0.data[0] = value0.data[1] = 1.0f;
  value1.data[0] = value1.data[1] = 0.0f;
  std::vector<RemoteRecord> records = {{1, &reach, &value0, nullptr}, {5, &reach, &value1, nullptr}};
  auto reply = [](std::vector<int32_t> counts, bool extra = false) {
    MemoryWriter writer;
    for (int32_t n : counts) {
      WriteValue(writer, n);
      for (int32_t i = 0; i < n; ++i) WriteValue(writer, 0.25f);
    }
    if (extra) WriteValue(writer, uint8_t(0));
    return CompressBlob(writer.TakeBuffer());
  };
  AddRemoteReply(records, reply({2, -2}), false, 0);  // an absent block adds nothing
  EXPECT_FLOAT_EQ(value0.data[0], 1.25f);
  EXPECT_FLOAT_EQ(value1.data[1], 0.0f);
  for (const auto& bad : {reply({2}), reply({2, 3}), reply({2, 2}, true), std::vector<uint8_t>{}}) {
    EXPECT_THROW(AddRemoteReply(records, bad, false, 1), RemotePassError);
  }
  EXPECT_FLOAT_EQ(value0.data[0], 1.25f);  // nothing of a refused reply was added
}

}  // namespace
