#include "storage/node_storage_factory.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "codec/binary_stream.h"
#include "storage/compressed_river_storage.h"
#include "base/output.h"
#include "base/settings.h"
#include "storage/solver_globals.h"
#include "storage/river_storage.h"

namespace {

// Hand-built stand-ins for the solver's tree types, with the fields the factory reads.
struct TestRunouts {
  // Seven hands give the root-street storage its hand count of 7; recordHandCounts gives the later
  // streets 3 and 6.
  std::vector<uint64_t> hands = std::vector<uint64_t>(7);
  std::vector<int32_t> recordHandCounts = {3, 6};
};

struct TestNode {
  int32_t type = 0;
  int32_t street = 1;
  std::vector<int32_t> children;
  StorageInterface* primaryStorage = nullptr;
  StorageInterface* secondStorage = nullptr;
  bool storageReady = false;
  // A node owns its storages, so the factory's replacements are deleted along with the node.
  ~TestNode() {
    delete primaryStorage;
    delete secondStorage;
  }
};

struct TestTree {
  std::vector<TestNode> nodes;
  TestRunouts* runoutTree = nullptr;
  std::vector<std::unique_ptr<RiverLayout>> riverLayouts;
  int64_t storageValueCounts[4] = {0, 0, 0, 0};
  int32_t averagingMode = 1;
  int32_t formatVersion = 11;
  int32_t riverStorageKinds[2] = {0, 0};
  // -1 marks no forgotten street; CreateStoragesRecursive only rebuilds storages from this street
  // on.
  int32_t firstForgottenStreet = -1;
};

}  // namespace

TEST(RiverLayout, ExampleLayoutAndAddressing) {
  // 2 actions, block 0 with entries of 5 and 8 hands, block 1 with one entry of 3 hands.
  std::unique_ptr<RiverLayout> layout = BuildRiverLayout(2, {{5, 8}, {3}});
  EXPECT_EQ(layout->blockCount, 2);
  EXPECT_EQ(layout->totalEntries, 3);
  EXPECT_EQ(layout->blocks[1].firstEntry, 2);
  EXPECT_EQ(layout->blocks[1].entryCount, 1);
  // Entry 1 starts at 16, not 5 × 2 = 10, so each entry takes more room than hands × actions;
  // totalValues (32) is smaller than paddedValues (40).
  EXPECT_EQ(layout->entries[1].valueOffset, 16);
  EXPECT_EQ(layout->entries[2].valueOffset, 32);
  EXPECT_EQ(layout->spans[0].valueCount, 32);
  EXPECT_EQ(layout->spans[1].valueStart, 32);
  EXPECT_EQ(layout->spans[1].valueCount, 8);
  EXPECT_EQ(layout->paddedValues, 40);
  EXPECT_EQ(layout->totalValues, 32);
  RiverStorage river(layout.get());
  EXPECT_EQ(river.GetHandCount(0, 1), 8);
  // A lock record is found by block and entry: entry 0 of block 1 is the layout's entry 2.
  EXPECT_EQ(river.GetLockRecord(1, 0), &river.lockRecords[2]);
}

TEST(RiverLayout, LoadedValuesSurviveFirstTouch) {
  std::unique_ptr<RiverLayout> layout = BuildRiverLayout(2, {{2}, {1}});
  RiverStorage a(layout.get());
  ASSERT_TRUE(a.Allocate(0));
  PooledArray row;
  row.Resize(1, false);
  row[0] = 5.0f;
  // Only block 1 is written; its single hand gets 5 for action 0.
  a.SetActionRow(1, 0, 0, row);
  MemoryWriter w;
  a.Save(w);  // block 0 never touched: saved as zeros
  RiverStorage b(layout.get());
  ASSERT_TRUE(b.Allocate(0));
  MemoryReader r(w.buffer);
  b.Load(r);
  std::vector<PooledArray> out(2);
  const float def[2] = {0.5f, 0.5f};
  b.GetStrategy(out.data(), 1, 0, def);
  // Action 1 of block 1 has nothing, so all the weight goes to action 0, giving 1.0.
  EXPECT_EQ(out[0][0], 1.0f);
  b.GetStrategy(out.data(), 0, 0, def);
  // Block 0 loaded as zeros, so its hands take the defaults.
  EXPECT_EQ(out[0][1], 0.5f);
}

TEST(LockPart, RunLengthFormat) {
  struct Case {
    std::vector<uint8_t> mask;
    std::vector<int16_t> runs;
  };
  // Runs alternate between cleared and set hands and start with a cleared run, so a mask that
  // starts with a set hand begins with a run of 0.
  const Case cases[] = {{{0, 0, 1, 1, 1, 0}, {2, 3, 1}}, {{1, 0}, {0, 1, 1}}, {{0, 0}, {2}}};
  for (const Case& c : cases) {
    LockRecord record;
    record.SetMask(c.mask.data(), static_cast<int32_t>(c.mask.size()));
    MemoryWriter w;
    WriteLockPart(w, record);
    MemoryWriter want;
    // Expected format: the lock tag, the mask length, the run count, then each run as int16_t.
    WriteValue(want, COMBO_LOCKED);
    WriteValue(want, static_cast<int16_t>(c.mask.size()));
    WriteValue(want, static_cast<int16_t>(c.runs.size()));
    for (int16_t run : c.runs) WriteValue(want, run);
    EXPECT_EQ(w.buffer, want.buffer);
    LockRecord back;
    MemoryReader r(w.buffer);
    ReadLockPart(r, back, static_cast<int32_t>(c.mask.size()));
    EXPECT_EQ(std::vector<uint8_t>(back.mask, back.mask + back.maskLength), c.mask);
  }
  // A LOCKED-only record is 4 bytes; a mask length that is not the hand count is refused.
  LockRecord locked;
  locked.flags = LOCKED;
  MemoryWriter w;
  WriteLockPart(w, locked);
  EXPECT_EQ(w.buffer.size(), 4u);
  MemoryWriter bad;
  WriteValue(bad, COMBO_LOCKED);
  WriteValue(bad, int16_t(-3));
  WriteValue(bad, int16_t(0));
  MemoryReader r(bad.buffer);
  LockRecord target;
  // A mask length of -3 does not match the 5 hands, so it is refused before any mask is set.
  EXPECT_THROW(ReadLockPart(r, target, 5), std::runtime_error);
  EXPECT_EQ(target.mask, nullptr);
}

TEST(NodeStorageFactory, DecisionTable) {
  struct Row {
    int32_t street, root, primaryMode, averageMode;
    bool v4, v9, riverStrategy;
    const char* primary;
    const char* second;
  };
  // Each row gives street, root street, the two storage modes and the version and river-strategy
  // flags, then the classes expected for the primary and second storages; an empty second means
  // none is made.
  const Row rows[] = {
      {1, 1, 0, 3, true, true, true, "StorageUnit", "StorageUnit"},
      {2, 1, 1, 1, true, true, true, "TurnStorage", "TurnStorage"},
      {3, 3, 0, 0, true, true, true, "RiverStorage", "RiverStorage"},
      {3, 2, 0, 3, true, true, true, "RiverStorage", "RiverStorage"},
      {3, 2, 0, 0, false, false, true, "ShortRiverStorage", "RiverStorage"},
      {3, 1, 0, 0, true, true, true, "ShortRiverStorage", "RiverStorage"},
      {3, 1, 1, 2, true, true, true, "CompressedRiverStorage", "CompressedRiverStorage"},
      {3, 1, 0, 3, true, true, true, "ShortRiverStorage", "RiverStorage16"},
      {3, 1, 0, 3, true, false, true, "ShortRiverStorage", "AdaptiveRiverStorage"},
      {3, 3, 0, 0, true, true, false, "RiverStorage", ""},
  };
  for (const Row& r : rows) {
    riverStrategyEnabled = r.riverStrategy;
    NodeStorageChoice c;
    c.street = r.street;
    c.actionCount = 2;
    c.withAverage = true;
    c.rootStreet = r.root;
    c.storageModes[0] = r.primaryMode;
    c.storageModes[1] = r.averageMode;
    c.versionAbove4 = r.v4;
    c.versionAbove9 = r.v9;
    NodeStorageKinds kinds = ChooseNodeStorageKinds(c);
    EXPECT_STREQ(kinds.primary, r.primary);
    EXPECT_STREQ(kinds.second, r.second);
  }
  // riverStrategyEnabled is global, so it is set back for the other tests.
  riverStrategyEnabled = true;
}

TEST(NodeStorageFactory, CreatesCountsAndRefuses) {
  TestRunouts runouts;
  std::unique_ptr<RiverLayout> layout = BuildRiverLayout(2, {{5, 8}, {3}});
  int64_t totals[4] = {0, 0, 0, 0};
  const int32_t modes[2] = {0, 0};
  TestNode flop, turn, river, fold;
  flop.children = turn.children = river.children = {1, 2};
  turn.street = 2;
  river.street = 3;
  fold.type = 2;
  // A type-2 node gets no storage.
  CreateNodeStorage(fold, runouts, layout.get(), totals, true, 2, modes, true, true);
  EXPECT_EQ(fold.primaryStorage, nullptr);
  CreateNodeStorage(flop, runouts, layout.get(), totals, true, 2, modes, true, true);
  EXPECT_STREQ(flop.primaryStorage->KindName(), "StorageUnit");
  EXPECT_EQ(flop.primaryStorage->GetHandCount(-1, -1), 7);
  CreateNodeStorage(turn, runouts, layout.get(), totals, true, 2, modes, true, true);
  EXPECT_EQ(turn.secondStorage->GetHandCount(1, -1), 6);
  // With river strategies turned off, the river node gets no second storage and only its primary
  // adds the layout's 32 values to totals[3].
  riverStrategyEnabled = false;
  CreateNodeStorage(river, runouts, layout.get(), totals, true, 2, modes, true, true);
  riverStrategyEnabled = true;
  EXPECT_EQ(river.secondStorage, nullptr);
  EXPECT_EQ(totals[1], 0);
  EXPECT_EQ(totals[2], 0);
  // Flop and turn storages leave totals[1] and totals[2] at 0.
  EXPECT_EQ(totals[3], 32);
  // A flop-rooted river node at compression level 5 gets the 16-bit classes.
  TestNode fastRiver;
  fastRiver.children = {1, 2};
  fastRiver.street = 3;
  const int32_t fastModes[2] = {0, 3};
  CreateNodeStorage(fastRiver, runouts, layout.get(), totals, true, 1, fastModes, true, true);
  EXPECT_STREQ(fastRiver.primaryStorage->KindName(), "ShortRiverStorage");
  EXPECT_STREQ(fastRiver.secondStorage->KindName(), "RiverStorage16");
  // The last argument changes the second storage of the same node from RiverStorage16 to
  // AdaptiveRiverStorage, as in the decision table.
  CreateNodeStorage(fastRiver, runouts, layout.get(), totals, true, 1, fastModes, true, false);
  EXPECT_STREQ(fastRiver.secondStorage->KindName(), "AdaptiveRiverStorage");
  // The fast river node's two creations added 64 values; taking them off keeps the final check at
  // the first river node's 32.
  totals[3] -= 64;
  // Stream modes give the stream-encoded class in its regret and sum forms.
  const int32_t streamModes[2] = {1, 2};
  TestNode streamRiver;
  streamRiver.children = {1, 2};
  streamRiver.street = 3;
  CreateNodeStorage(streamRiver, runouts, layout.get(), totals, true, 1, streamModes, true, true);
  auto* regrets = dynamic_cast<CompressedRiverStorage*>(streamRiver.primaryStorage);
  auto* sums = dynamic_cast<CompressedRiverStorage*>(streamRiver.secondStorage);
  ASSERT_TRUE(regrets && sums);
  EXPECT_TRUE(regrets->isRegret && regrets->is16Bit);
  EXPECT_EQ(regrets->streamKind, 1u);
  EXPECT_TRUE(!sums->isRegret && sums->hasRowShifts && sums->is16Bit);
  EXPECT_EQ(sums->streamKind, 2u);
  CreateNodeStorage(streamRiver, runouts, layout.get(), totals, true, 1, streamModes, true, false);
  sums = dynamic_cast<CompressedRiverStorage*>(streamRiver.secondStorage);
  // Without the last flag the sum storage has no row shifts and is not 16-bit.
  EXPECT_TRUE(!sums->hasRowShifts && !sums->is16Bit);  // 32-bit sums before version 10
  totals[3] -= 64;
  // An unknown mode is refused and leaves the node unchanged.
  const int32_t unknownModes[2] = {0, 7};
  StorageInterface* before = river.primaryStorage;
  river.storageReady = true;
  // Mode 7 is refused with runtime_error before anything changes: the old storage, the ready flag
  // and the totals all stay as they were.
  EXPECT_THROW(CreateNodeStorage(river, runouts, layout.get(), totals, true, 1, unknownModes, true, true), std::runtime_error);
  EXPECT_EQ(river.primaryStorage, before);
  EXPECT_TRUE(river.storageReady);
  EXPECT_EQ(totals[3], 32);
}

TEST(NodeStorageFactory, RecreatesForgottenSubtrees) {
  TestRunouts runouts;
  TestTree tree;
  tree.runoutTree = &runouts;
  tree.riverLayouts.resize(3);
  // Only river layout index 2 is filled; the river node uses it.
  tree.riverLayouts[2] = BuildRiverLayout(2, {{5}, {3}});
  tree.nodes.resize(4);
  tree.nodes[0].street = 2;
  tree.nodes[0].children = {1, 2};
  tree.nodes[1].street = 3;
  // Node 1 is a river node whose children are node 3; node 2 is type 2 and gets no storage.
  tree.nodes[1].children = {3, 3};
  tree.nodes[2].type = 2;
  tree.nodes[3].type = 1;
  // With firstForgottenStreet at -1 nothing is forgotten, so no storage is created.
  CreateStoragesRecursive(tree, 0, true);  // nothing forgotten: nothing happens
  EXPECT_EQ(tree.nodes[0].primaryStorage, nullptr);
  tree.firstForgottenStreet = 3;
  // Street 3 is forgotten, so the river node gets a RiverStorage and the nodes on the way are
  // marked ready.
  CreateStoragesRecursive(tree, 0, false);
  ASSERT_NE(tree.nodes[1].primaryStorage, nullptr);
  EXPECT_STREQ(tree.nodes[1].primaryStorage->KindName(), "RiverStorage");
  EXPECT_TRUE(tree.nodes[0].storageReady);
  EXPECT_TRUE(tree.nodes[1].storageReady);
  StorageInterface* kept = tree.nodes[1].primaryStorage;
  CreateStoragesRecursive(tree, 0, false);  // ready nodes are kept
  EXPECT_EQ(tree.nodes[1].primaryStorage, kept);
  // Only the river node's storage is counted, 16 values, even after the second pass.
  EXPECT_EQ(tree.storageValueCounts[3], 16);
}

TEST(NodeStorageFactory, WorkerSplitTests) {
  // The worker tables are globals, so they are cleared at the start and again at the end.
  subgameRootOf.clear();
  assignedSubgames.clear();
  EXPECT_FALSE(IsAssignedToWorker(0, 42, 0));
  EXPECT_EQ(subgameRootOf.count(42), 1u);  // the lookup adds the node with key 0
  EXPECT_TRUE(IsBlockLocal(42, 5));       // no workers: every block is local
  assignedSubgames.resize(2);
  // Node 7 belongs to subgame root 3, and worker 1 is given the pair (3, 4).
  subgameRootOf[7] = 3;
  assignedSubgames[1].insert({3, 4});
  EXPECT_TRUE(IsAssignedToWorker(1, 7, 4));
  EXPECT_FALSE(IsAssignedToWorker(0, 7, 4));
  EXPECT_FALSE(IsAssignedToWorker(5, 7, 4));  // unknown worker
  // With the worker hook on and workerIndex 1, a block is local only when worker 1 is assigned to
  // it.
  isWorkerHook = [] { return true; };
  workerIndex = 1;
  EXPECT_TRUE(IsBlockLocal(7, 4));
  EXPECT_FALSE(IsBlockLocal(7, 5));
  // A coordinator keeps no block of a tree its workers hold.
  treeOnWorkersHook = [] { return true; };
  EXPECT_FALSE(IsBlockLocal(7, 4));
  treeOnWorkersHook = nullptr;
  isWorkerHook = nullptr;
  workerIndex = -1;
  subgameRootOf.clear();
  assignedSubgames.clear();
}

TEST(NodeStorageFactory, ScopedTimerFollowsVerbosityAtConstruction) {
  // verbosity and outputBuffer are globals; the test saves verbosity and clears the buffer so it
  // only sees this timer's output.
  int saved = verbosity;
  outputBuffer.clear();
  verbosity = 0;
  {
    ScopedTimer timer("SolveSubgame");
    // verbosity is read when the timer is created, so raising it now does not make this timer
    // print.
    verbosity = 1;
  }
  EXPECT_EQ(outputBuffer, "");
  {
    ScopedTimer timer("SolveSubgame");
  }
  // A timer created at verbosity 1 writes a line that starts with "[SolveSubgame: ".
  EXPECT_EQ(outputBuffer.rfind("[SolveSubgame: ", 0), 0u) << outputBuffer;
  outputBuffer.clear();
  verbosity = saved;
}
