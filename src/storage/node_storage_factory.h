// Chooses and creates the two storages of each decision node, recreates the
// storages of forgotten subtrees, times solver steps, and answers the worker
// split tests.
//
// Class by node street (the second storage only when averages are kept):
//   flop   StorageUnit (root hand count) / the same
//   turn   TurnStorage (one unit per turn runout) / the same
//   river  primary: RiverStorage when the root is the river, or the turn with
//          format version above 4; else CompressedRiverStorage when the
//          primary mode is not 0; else ShortRiverStorage.
//          second (also only with riverStrategyEnabled): mode 3:
//          RiverStorage16 (flop root, version above 9) / AdaptiveRiverStorage
//          (flop root, version 9 or below) / RiverStorage (other roots);
//          mode 1 or 2: CompressedRiverStorage; mode 0: RiverStorage.
// CompressedRiverStorage is made as a primary with (regrets, stream kind =
// primary mode) and as a second with (sums, 16-bit shifted rows when the
// version is above 9, stream kind = average mode). A mode the factory does
// not know (outside 0..3) is refused with an error before the node changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "storage/river_storage.h"
#include "storage/storage_interface.h"

// What the factory needs to know about one node and its tree.
struct NodeStorageChoice {
  int32_t street = 0;       // 1 flop, 2 turn, 3 river
  int32_t actionCount = 0;  // the node's child count
  bool withAverage = false;
  int32_t rootStreet = 1;
  int32_t storageModes[2] = {0, 0};  // {primary mode, average mode}
  bool versionAbove4 = true;
  bool versionAbove9 = true;
};

// Class names the choice leads to ("" when no storage is made).
struct NodeStorageKinds {
  const char* primary = "";
  const char* second = "";
};
NodeStorageKinds ChooseNodeStorageKinds(const NodeStorageChoice& choice);


// Makes the storages of one decision node. Throws std::runtime_error
// "ERROR: unknown storage mode" when the choice names no class.
void MakeNodeStorages(const NodeStorageChoice& choice, int32_t rootHandCount,
                      const std::vector<int32_t>& recordHandCounts, const RiverLayout* layout,
                      std::unique_ptr<StorageInterface>& primary, std::unique_ptr<StorageInterface>& second);

// Makes new storages for one node without touching it (none for a node
// that is not a decision node). Node fields used: type, street, children.
// RunoutTree fields used: hands (its size), recordHandCounts.
template <typename Node, typename Runouts>
void MakeStoragesFor(const Node& node, const Runouts& runoutTree, const RiverLayout* layout, bool withAverage,
                     int32_t rootStreet, const int32_t storageModes[2], bool versionAbove4, bool versionAbove9,
                     std::unique_ptr<StorageInterface>& primary, std::unique_ptr<StorageInterface>& second) {
  if (node.type != 0) return;
  NodeStorageChoice choice;
  choice.street = node.street;
  choice.actionCount = static_cast<int32_t>(node.children.size());
  choice.withAverage = withAverage;
  choice.rootStreet = rootStreet;
  choice.storageModes[0] = storageModes[0];
  choice.storageModes[1] = storageModes[1];
  choice.versionAbove4 = versionAbove4;
  choice.versionAbove9 = versionAbove9;
  MakeNodeStorages(choice, static_cast<int32_t>(runoutTree.hands.size()), runoutTree.recordHandCounts, layout,
                   primary, second);
}

// Recreates the storages of one node. Node fields used: type, street,
// children, primaryStorage, secondStorage (owned raw pointers), storageReady.
// RunoutTree fields used: hands (its size), recordHandCounts.
template <typename Node, typename Runouts>
void CreateNodeStorage(Node& node, const Runouts& runoutTree, const RiverLayout* layout, int64_t* streetTotals,
                       bool withAverage, int32_t rootStreet, const int32_t storageModes[2], bool versionAbove4,
                       bool versionAbove9) {
  if (node.type != 0) return;
  std::unique_ptr<StorageInterface> primary, second;
  // Made before the old storages go, so that a refusal leaves the node as it was.
  MakeStoragesFor(node, runoutTree, layout, withAverage, rootStreet, storageModes, versionAbove4, versionAbove9,
                  primary, second);
  delete node.primaryStorage;
  delete node.secondStorage;
  node.primaryStorage = primary.release();
  node.secondStorage = second.release();
  node.storageReady = false;
  if (node.primaryStorage && node.street >= 0 && node.street < 4)
    streetTotals[node.street] += node.primaryStorage->GetValueCount(-1);
}

inline const RiverLayout* LayoutPointer(const RiverLayout* layout) { return layout; }
inline const RiverLayout* LayoutPointer(const std::unique_ptr<RiverLayout>& layout) { return layout.get(); }

// Recreates and allocates the storages of a forgotten subtree. Tree fields
// used: nodes, runoutTree (pointer), riverLayouts (indexed by action count,
// owning pointers), storageValueCounts, averagingMode, formatVersion,
// riverStorageKinds, firstForgottenStreet.
template <typename Tree>
void CreateStoragesRecursive(Tree& tree, int32_t nodeIndex, bool force) {
  if (tree.firstForgottenStreet < 0) return;
  auto& node = tree.nodes[nodeIndex];
  if (node.type == 0 && (!node.storageReady || force)) {
    size_t actions = node.children.size();
    const RiverLayout* layout = actions < tree.riverLayouts.size() ? LayoutPointer(tree.riverLayouts[actions]) : nullptr;
    CreateNodeStorage(node, *tree.runoutTree, layout, tree.storageValueCounts, tree.averagingMode != 0,
                      tree.nodes[0].street, tree.riverStorageKinds, tree.formatVersion > 4,
                      tree.formatVersion > 9);
    if (node.primaryStorage && !node.storageReady) {
      // A node that does not get all its memory keeps none of it.
      bool ok = false;
      try {
        ok = node.primaryStorage->Allocate(static_cast<uint32_t>(nodeIndex));
        if (ok && node.secondStorage) ok = node.secondStorage->Allocate(static_cast<uint32_t>(nodeIndex));
      } catch (const std::bad_alloc&) {
        ok = false;
      }
      if (ok) {
        node.storageReady = true;
      } else {
        node.primaryStorage->Release();
        if (node.secondStorage) node.secondStorage->Release();
      }
    }
  }
  for (int32_t child : tree.nodes[nodeIndex].children) CreateStoragesRecursive(tree, child, force);
}

// Prints "[<label>: <ms>ms]" through OutPrintf when destroyed, if verbosity
// was at least 1 at construction and still is.
class ScopedTimer {
 public:
  explicit ScopedTimer(const char* label);
  ~ScopedTimer();
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;

 private:
  std::string label_;
  bool started_ = false;
  std::chrono::system_clock::time_point start_;
};

// Whether turn unit turnIndex of the node belongs to worker `worker`. A node
// index missing from the split map is added with key 0. Single-threaded
// callers only (the lookup extends the map).
bool IsAssignedToWorker(int32_t worker, int32_t nodeIndex, int32_t turnIndex);
// Whether this process keeps river block `block` of the node: false on a
// coordinator whose tree the workers hold, true on an instance that is not a
// worker, else the worker's assignment.
bool IsBlockLocal(int32_t nodeIndex, int32_t block);

// The questions IsBlockLocal and the solver ask of the shell, of remote work
// and of the solver's tree. They live above the storages, so they are
// reached through these hooks, set at start-up; unset hooks answer false (no
// workers, not a worker, the tree is held here).
extern bool (*workersConnectedHook)();
extern bool (*isWorkerHook)();
extern bool (*treeOnWorkersHook)();
