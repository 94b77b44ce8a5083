// Node storage factory, ScopedTimer and the worker split tests.
#include "storage/node_storage_factory.h"

#include <cstring>
#include <stdexcept>

#include "base/output.h"
#include "base/settings.h"
#include "storage/solver_globals.h"
#include "storage/turn_storage.h"
#include "storage/adaptive_river_storage.h"
#include "storage/compressed_river_storage.h"
#include "storage/river_storage16.h"
#include "storage/short_river_storage.h"

// Null until start-up sets them; IsBlockLocal tests each for null before calling it.
bool (*workersConnectedHook)() = nullptr;
bool (*treeOnWorkersHook)() = nullptr;
bool (*isWorkerHook)() = nullptr;

namespace {

// The empty name counts as available because it stands for no storage, and MakeOne returns null
// for it. The names listed here are the ones MakeOne builds, so MakeNodeStorages can refuse an
// unknown kind before either storage exists.
bool Available(const char* kind) {
  return kind[0] == 0 || std::strcmp(kind, "StorageUnit") == 0 || std::strcmp(kind, "TurnStorage") == 0 ||
         std::strcmp(kind, "RiverStorage") == 0 || std::strcmp(kind, "ShortRiverStorage") == 0 ||
         std::strcmp(kind, "RiverStorage16") == 0 || std::strcmp(kind, "AdaptiveRiverStorage") == 0 ||
         std::strcmp(kind, "CompressedRiverStorage") == 0;
}

const char* RiverSecondKind(int32_t mode, int32_t rootStreet, bool versionAbove9) {
  switch (mode) {
    case 0:
      return "RiverStorage";
    case 1:
    case 2:
      return "CompressedRiverStorage";
    case 3:
      if (rootStreet != 1) return "RiverStorage";
      return versionAbove9 ? "RiverStorage16" : "AdaptiveRiverStorage";
    default:
      return "(unknown storage mode)";
  }
}

}  // namespace

NodeStorageKinds ChooseNodeStorageKinds(const NodeStorageChoice& c) {
  NodeStorageKinds kinds;
  if (c.street == 1) {
    kinds.primary = "StorageUnit";
    if (c.withAverage) kinds.second = "StorageUnit";
  } else if (c.street == 2) {
    kinds.primary = "TurnStorage";
    if (c.withAverage) kinds.second = "TurnStorage";
  } else if (c.street == 3) {
    // A river root, or a turn root of version above 4, keeps the primary as RiverStorage whatever
    // the primary mode is; for other roots any non-zero primary mode picks the compressed class.
    if (c.rootStreet == 3 || (c.rootStreet == 2 && c.versionAbove4)) {
      kinds.primary = "RiverStorage";
    } else if (c.storageModes[0] != 0) {
      kinds.primary = "CompressedRiverStorage";
    } else {
      kinds.primary = "ShortRiverStorage";
    }
    // The second storage needs both kept averages and the river strategy flag, which is read with
    // relaxed ordering.
    if (c.withAverage && riverStrategyEnabled.load(std::memory_order_relaxed))
      kinds.second = RiverSecondKind(c.storageModes[1], c.rootStreet, c.versionAbove9);
  }
  // A street outside 1..3 leaves both names empty, so no storage is made for the node.
  return kinds;
}

namespace {

// `second` tells the average storage from the primary (the compressed
// class takes its form and stream kind from the role).
std::unique_ptr<StorageInterface> MakeOne(const char* kind, const NodeStorageChoice& c, int32_t rootHandCount,
                                          const std::vector<int32_t>& recordHandCounts, const RiverLayout* layout,
                                          bool second) {
  if (kind[0] == 0) return nullptr;
  if (std::strcmp(kind, "StorageUnit") == 0) return std::make_unique<StorageUnit>(c.actionCount, rootHandCount);
  if (std::strcmp(kind, "TurnStorage") == 0) return std::make_unique<TurnStorage>(c.actionCount, recordHandCounts);
  if (std::strcmp(kind, "RiverStorage") == 0) {
    // A null layout, or one built for a different action count, is refused before a river storage
    // is built from it.
    if (!layout || layout->actionCount != c.actionCount) throw std::runtime_error("ERROR: no river layout for the node");
    return std::make_unique<RiverStorage>(layout);
  }
  const bool sixteenBit = std::strcmp(kind, "ShortRiverStorage") == 0 || std::strcmp(kind, "RiverStorage16") == 0 ||
                          std::strcmp(kind, "AdaptiveRiverStorage") == 0;
  if (sixteenBit) {
    if (!layout || layout->actionCount != c.actionCount) throw std::runtime_error("ERROR: no river layout for the node");
    if (std::strcmp(kind, "ShortRiverStorage") == 0) return std::make_unique<ShortRiverStorage>(layout);
    if (std::strcmp(kind, "RiverStorage16") == 0) return std::make_unique<RiverStorage16>(layout);
    return std::make_unique<AdaptiveRiverStorage>(layout);
  }
  if (std::strcmp(kind, "CompressedRiverStorage") == 0) {
    if (!layout || layout->actionCount != c.actionCount) throw std::runtime_error("ERROR: no river layout for the node");
    // The mode is passed on as the stream kind, so a mode of 1 keeps the rows in a
    // FastStorageStream and 2 in a CompressedStorageStream.
    if (second)
      return std::make_unique<CompressedRiverStorage>(layout, false, c.versionAbove9,
                                                      static_cast<uint32_t>(c.storageModes[1]));
    return std::make_unique<CompressedRiverStorage>(layout, true, false, static_cast<uint32_t>(c.storageModes[0]));
  }
  throw std::runtime_error("ERROR: unknown storage mode");
}

}  // namespace

void MakeNodeStorages(const NodeStorageChoice& choice, int32_t rootHandCount,
                      const std::vector<int32_t>& recordHandCounts, const RiverLayout* layout,
                      std::unique_ptr<StorageInterface>& primary, std::unique_ptr<StorageInterface>& second) {
  NodeStorageKinds kinds = ChooseNodeStorageKinds(choice);
  // Both checked before anything is made.
  for (const char* kind : {kinds.primary, kinds.second}) {
    if (!Available(kind)) throw std::runtime_error("ERROR: unknown storage mode");
  }
  primary = MakeOne(kinds.primary, choice, rootHandCount, recordHandCounts, layout, false);
  // Only the true flag differs from the primary call, and it matters only for
  // CompressedRiverStorage; an empty second name leaves `second` null.
  second = MakeOne(kinds.second, choice, rootHandCount, recordHandCounts, layout, true);
}

// label_ and start_ are set only when verbosity is at least 1, and started_ records that, so the
// destructor prints only for timers that started and only if verbosity is still at least 1.
ScopedTimer::ScopedTimer(const char* label) {
  if (verbosity >= 1) {
    label_ = label;
    started_ = true;
    start_ = std::chrono::system_clock::now();
  }
}

ScopedTimer::~ScopedTimer() {
  if (!started_ || verbosity < 1) return;
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - start_);
  // Integer division drops the sub-millisecond part before the conversion: 2,750,000 ns gives 2,
  // printed as "2ms".
  double milliseconds = static_cast<double>(elapsed.count() / 1000000);
  try {
    OutPrintf("[%s: %gms]\n", label_.c_str(), milliseconds);
  } catch (...) {
    // A destructor never throws; a lost timing line is harmless.
  }
}

bool IsAssignedToWorker(int32_t worker, int32_t nodeIndex, int32_t turnIndex) {
  // Assignments are keyed by the node's subgame root, so every node mapped to the same root shares
  // the answer for a given turn index.
  int32_t key = subgameRootOf[nodeIndex];
  if (worker < 0 || static_cast<size_t>(worker) >= assignedSubgames.size()) return false;
  return assignedSubgames[static_cast<size_t>(worker)].count({key, turnIndex}) != 0;
}

bool IsBlockLocal(int32_t nodeIndex, int32_t block) {
  // The coordinator test comes first, so a process whose tree is on the workers keeps no block
  // even when it is also a worker; a null hook counts as false at each step.
  if (treeOnWorkersHook && treeOnWorkersHook()) return false;
  if (!isWorkerHook || !isWorkerHook()) return true;
  return IsAssignedToWorker(workerIndex, nodeIndex, block);
}
