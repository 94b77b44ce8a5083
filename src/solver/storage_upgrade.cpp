// Converted copies of older river storage classes (forms in the header).
#include "solver/storage_upgrade.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>

#include "game/runout_tree.h"
#include "base/settings.h"
#include "solver/game_tree.h"
#include "storage/adaptive_river_storage.h"
#include "storage/compressed_river_storage.h"
#include "storage/pooled_array.h"
#include "storage/river_storage.h"
#include "storage/river_storage16.h"
#include "storage/short_river_storage.h"
#include "storage/storage_stream.h"

namespace {

// Only nodes of type 0 on street 3 whose player is 0 or 1 count; every other node is left alone by
// the conversions.
bool IsRiverDecision(const TreeNode& node) {
  return node.type == 0 && node.street == 3 && node.player >= 0 && node.player < 2;
}

void CopyLockRecords(const RiverStorageBase& from, RiverStorageBase& to) {
  // Each caller builds the copy on the source's layout, so entry indices match; a null source mask
  // leaves the target's mask as it is, while the flags are copied for every entry.
  for (int32_t entry = 0; entry < from.layout->totalEntries; ++entry) {
    const LockRecord& source = from.lockRecords[entry];
    LockRecord& target = to.lockRecords[entry];
    if (source.mask) target.SetMask(source.mask, source.maskLength);
    target.flags = source.flags;
  }
}

// The sums of one row as 16-bit values times 2^shift: the smallest shift at
// which every sum, rounded to nearest, stays within limit.
uint8_t ShiftRow(const int64_t* sums, uint16_t* out, int32_t count, int64_t limit) {
  // largest starts at 0, so a row that holds only non-positive sums keeps shift 0.
  int64_t largest = 0;
  for (int32_t h = 0; h < count; ++h) largest = std::max(largest, sums[h]);
  int shift = 0;
  // Rounds to nearest by adding half of 2^shift before the shift: with limit 32767 and a largest
  // sum of 100000, shift 1 gives 50000 (too big) and shift 2 gives 25000, so the shift is 2, and a
  // sum of 3 becomes (3 + 2) >> 2 = 1.
  auto scaled = [&shift](int64_t value) {
    return shift == 0 ? value : (value + (int64_t{1} << (shift - 1))) >> shift;
  };
  while (scaled(largest) > limit) ++shift;
  for (int32_t h = 0; h < count; ++h) {
    // Negative sums are stored as 0; the min with limit holds every value within the row's bound.
    const int64_t value = sums[h] > 0 ? scaled(sums[h]) : 0;
    out[h] = static_cast<uint16_t>(std::min(value, limit));
  }
  return static_cast<uint8_t>(shift);
}

// Only a compressed storage that holds sums rather than regrets and has no row shifts is in the
// 32-bit form; any other class, or null, gives false.
bool IsWideSumStorage(StorageInterface* storage) {
  auto* compressed = dynamic_cast<CompressedRiverStorage*>(storage);
  return compressed && !compressed->isRegret && !compressed->hasRowShifts;
}

std::unique_ptr<StorageInterface> FromAdaptive(AdaptiveRiverStorage& old, uint32_t nodeIndex) {
  const RiverLayout* layout = old.layout;
  auto copy = std::make_unique<RiverStorage16>(layout);
  // The throw frees the partly built copy through its unique_ptr, and the old storage is left
  // untouched.
  if (!copy->Allocate(nodeIndex)) throw std::bad_alloc();
  CopyLockRecords(old, *copy);
  // The buffers start at 1082 hands and grow only when an entry has more hands than that.
  std::vector<int32_t> row(1082);
  std::vector<int64_t> sums(1082);
  std::vector<uint16_t> target(1082);
  const int64_t factor = static_cast<int64_t>(copy->weightFactor);
  for (int32_t t = 0; t < layout->blockCount; ++t) {
    // Blocks without old values, or not kept by the copy, are skipped and stay as Allocate left
    // them.
    if (!old.blockValues[static_cast<size_t>(t)] || !copy->IsKept(t)) continue;
    const RiverBlock& block = layout->blocks[t];
    for (int32_t e = 0; e < block.entryCount; ++e) {
      const int32_t hc = layout->entries[block.firstEntry + e].handCount;
      if (hc > static_cast<int32_t>(row.size())) {
        row.resize(static_cast<size_t>(hc));
        sums.resize(static_cast<size_t>(hc));
        target.resize(static_cast<size_t>(hc));
      }
      for (int32_t a = 0; a < layout->actionCount; ++a) {
        old.ReadRow(t, block.firstEntry + e, a, row.data());
        // Negative values are clamped to 0 before scaling: with a factor of 16 and a limit of
        // 65535, a value of 5000 becomes 80000, then takes shift 1 and is stored as 40000.
        for (int32_t h = 0; h < hc; ++h) sums[h] = static_cast<int64_t>(std::max(row[h], 0)) * factor;
        copy->ShiftOf(t, e, a) = ShiftRow(sums.data(), target.data(), hc, copy->rowLimit);
        copy->SetRowValues(t, e, a, target.data());
      }
    }
  }
  return copy;
}

std::unique_ptr<StorageInterface> FromShortRegrets(ShortRiverStorage& old, uint32_t nodeIndex, double updateScale) {
  const RiverLayout* layout = old.layout;
  auto copy = std::make_unique<RiverStorage>(layout);
  if (!copy->Allocate(nodeIndex)) throw std::bad_alloc();
  CopyLockRecords(old, *copy);
  const bool adaptive = adaptivePrecision.load(std::memory_order_relaxed);
  PooledArray values;
  for (int32_t t = 0; t < layout->blockCount; ++t) {
    const RiverBlock& block = layout->blocks[t];
    for (int32_t e = 0; e < block.entryCount; ++e) {
      const int32_t entry = block.firstEntry + e;
      const int32_t hc = layout->entries[entry].handCount;
      double scale = updateScale;
      if (adaptive) scale *= old.entryScales[static_cast<size_t>(entry)];
      // unit is scale^-0.75, and 1 when the scale is not positive or not finite; for a scale of 16
      // the unit is 0.125, so a stored 800 becomes 100.0f.
      const double unit = scale > 0.0 && std::isfinite(scale) ? std::pow(scale, -0.75) : 1.0;
      ResizePresent(values, hc, false);
      for (int32_t a = 0; a < layout->actionCount; ++a) {
        const uint16_t* source = old.RowOf(t, e, a);
        for (int32_t h = 0; h < hc; ++h)
          values.data[h] = source ? static_cast<float>(double(source[h]) * unit) : 0.0f;
        copy->SetActionRow(t, e, a, values);
      }
    }
  }
  values.Release();
  return copy;
}

// Pre-order from a river root, children in order, through decision nodes
// only: the order in which the river block walks thread their streams.
void CollectChain(const GameTree* tree, int32_t index, std::vector<int32_t>& out) {
  const TreeNode& node = tree->nodes[static_cast<size_t>(index)];
  // The walk stops at any node that is not a decision, so nodes below a non-decision node are not
  // collected.
  if (node.type != 0) return;
  // Decision nodes off the river are passed through without being collected, but their children
  // are still walked.
  if (IsRiverDecision(node)) out.push_back(index);
  for (int32_t child : node.children) CollectChain(tree, child, out);
}

// Clamps a 64-bit value count to INT32_MAX, so a huge block asks for the largest reservation
// instead of wrapping.
int32_t Reservation(int64_t size) { return size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size); }

// Converts block t of the 32-bit-sum storages of one chain into the copies.
void ConvertChainBlock(GameTree* tree, const std::vector<int32_t>& chain, UpgradedStorages& result, int32_t t) {
  auto oldOf = [&](int32_t index) {
    return static_cast<CompressedRiverStorage*>(tree->nodes[static_cast<size_t>(index)].secondStorage);
  };
  auto newOf = [&](int32_t index) {
    return static_cast<CompressedRiverStorage*>(result.second[static_cast<size_t>(index)].get());
  };
  // One total per player over block t of the chain, used as the reservation of that player's
  // shared stream.
  int64_t sizes[2] = {0, 0};
  for (int32_t index : chain) sizes[tree->nodes[static_cast<size_t>(index)].player] += oldOf(index)->GetValueCount(t);
  // Opening a block without a stream creates one; the tree keeps none there.
  std::vector<CompressedRiverStorage*> streamless;
  // These storages are recorded before any block is opened, so the streams that opening creates
  // can be removed again on both exits.
  for (int32_t index : chain)
    if (!oldOf(index)->streams[static_cast<size_t>(t)]) streamless.push_back(oldOf(index));
  auto dropCreatedStreams = [&] {
    for (CompressedRiverStorage* storage : streamless) storage->streams[static_cast<size_t>(t)].reset();
  };
  StorageStreamInterface* reading[2] = {nullptr, nullptr};
  try {
    // Decode the old rows along the chain.
    for (int32_t index : chain) {
      const int p = tree->nodes[static_cast<size_t>(index)].player;
      // OpenBlock takes the player's previous stream and returns the one to pass on, so each
      // player's nodes decode one shared stream in chain order.
      reading[p] = oldOf(index)->OpenBlock(reading[p], t, Reservation(sizes[p]));
    }
    for (StorageStreamInterface* stream : reading)
      if (stream) stream->EndRead();
    // Cleared so that the catch does not end these reads a second time.
    reading[0] = reading[1] = nullptr;
    // Fresh (zeroed) blocks of the copies, rows converted into them.
    StorageStreamInterface* fresh[2] = {nullptr, nullptr};
    for (int32_t index : chain) {
      const int p = tree->nodes[static_cast<size_t>(index)].player;
      // The copies are opened in the same chain order, so their per-player streams line up with
      // the old ones.
      fresh[p] = newOf(index)->OpenBlock(fresh[p], t, Reservation(sizes[p]));
    }
    for (StorageStreamInterface* stream : fresh)
      if (stream) stream->EndRead();
    std::vector<int64_t> sums;
    for (int32_t index : chain) {
      CompressedRiverStorage* from = oldOf(index);
      CompressedRiverStorage* to = newOf(index);
      const RiverLayout* layout = from->layout;
      const RiverBlock& block = layout->blocks[t];
      for (int32_t e = 0; e < block.entryCount; ++e) {
        const int32_t entry = block.firstEntry + e;
        const int32_t hc = layout->entries[entry].handCount;
        // The max keeps a negative hand count from reaching resize.
        sums.resize(static_cast<size_t>(std::max(hc, 0)));
        for (int32_t a = 0; a < layout->actionCount; ++a) {
          const int32_t* source = from->Row32(t, e, a);
          for (int32_t h = 0; h < hc; ++h) sums[h] = source[h];
          // Each 32-bit sum is widened and packed to 16 bits with its own row shift, stored at
          // entry * actionCount + action.
          to->rowShifts[static_cast<size_t>(entry) * layout->actionCount + a] =
              ShiftRow(sums.data(), to->Row16(t, e, a), hc, to->rowLimit);
        }
      }
    }
    // Encode the copies along the same chain.
    StorageStreamInterface* writing[2] = {nullptr, nullptr};
    for (int32_t index : chain) {
      const int p = tree->nodes[static_cast<size_t>(index)].player;
      // Passing true encodes the converted rows, again chained per player, so the written streams
      // load back into the same chains.
      writing[p] = newOf(index)->CloseBlock(writing[p], t, true);
    }
    for (StorageStreamInterface* stream : writing)
      if (stream) stream->EndWrite();
  } catch (...) {
    // On failure any pending reads are ended, every old block still open is closed without saving,
    // the created streams are dropped and the error is rethrown, leaving the tree's storages as
    // they were.
    for (StorageStreamInterface* stream : reading)
      if (stream) stream->EndRead();
    for (int32_t index : chain)
      while (oldOf(index)->IsOpen(t)) oldOf(index)->CloseBlock(nullptr, t, false);
    dropCreatedStreams();
    throw;
  }
  // The tree's own blocks close unchanged.
  for (int32_t index : chain) oldOf(index)->CloseBlock(nullptr, t, false);
  // Storages that had no stream for t end without one, as they began.
  dropCreatedStreams();
}

void ConvertWideSums(GameTree* tree, UpgradedStorages& result) {
  bool any = false;
  for (size_t i = 0; i < tree->nodes.size(); ++i) {
    TreeNode& node = tree->nodes[i];
    if (!IsRiverDecision(node) || !IsWideSumStorage(node.secondStorage)) continue;
    auto* old = static_cast<CompressedRiverStorage*>(node.secondStorage);
    // The copy starts empty on the same layout and stream kind; only the lock records are copied
    // here, and the values follow block by block below.
    auto copy = std::make_unique<CompressedRiverStorage>(old->layout, false, true, old->streamKind);
    CopyLockRecords(*old, *copy);
    result.second[i] = std::move(copy);
    any = true;
  }
  // With no storage to convert, or no runout tree to supply the turn count, the function ends
  // here.
  if (!any || !tree->runoutTree) return;
  // One block per runout record; each chain is converted block by block, from 0 to turns - 1.
  const int32_t turns = static_cast<int32_t>(tree->runoutTree->records.size());
  std::vector<int32_t> chain;
  for (size_t i = 0; i < tree->nodes.size(); ++i) {
    const TreeNode& node = tree->nodes[i];
    // River roots: the river decision nodes whose parent is not on the river.
    if (!IsRiverDecision(node)) continue;
    // A node whose parent is also on the river (or later) lies inside a chain; a node with no
    // parent counts as a root.
    if (node.parentIndex >= 0 && tree->nodes[static_cast<size_t>(node.parentIndex)].street >= 3) continue;
    chain.clear();
    CollectChain(tree, static_cast<int32_t>(i), chain);
    // A chain is all of one class: the tree's mode pair and version choose it.
    chain.erase(std::remove_if(chain.begin(), chain.end(),
                               [&](int32_t index) { return !result.second[static_cast<size_t>(index)]; }),
                chain.end());
    // Chains whose nodes all kept their own storage need no block work.
    if (chain.empty()) continue;
    for (int32_t t = 0; t < turns; ++t) ConvertChainBlock(tree, chain, result, t);
  }
}

}  // namespace

UpgradedStorages UpgradeOldStorages(GameTree* tree) {
  UpgradedStorages result;
  // An empty result makes PrimaryOf and SecondOf hand back each node's own storage.
  if (!tree || tree->firstForgottenStreet >= 0) return result;
  const size_t count = tree->nodes.size();
  // One slot per node, null wherever no copy is made.
  result.primary.resize(count);
  result.second.resize(count);
  // An empty tree gets root street 1, so no regret storage is converted.
  const int32_t rootStreet = tree->nodes.empty() ? 1 : tree->nodes[0].street;
  for (size_t i = 0; i < count; ++i) {
    TreeNode& node = tree->nodes[i];
    if (!IsRiverDecision(node)) continue;
    // Short regret storages are converted only in a tree whose root is on street 2.
    if (rootStreet == 2) {
      if (auto* regrets = dynamic_cast<ShortRiverStorage*>(node.primaryStorage)) {
        // player ^ 1 picks the opponent: a valueScale of 1000 over an opponent's largest weight of
        // 62.5 gives a scale of 16.
        const double scale = tree->valueScale / tree->maxRangeWeight[node.player ^ 1];
        result.primary[i] = FromShortRegrets(*regrets, static_cast<uint32_t>(i), scale);
      }
    }
    // Adaptive second storages are converted whatever the root street is.
    if (auto* adaptive = dynamic_cast<AdaptiveRiverStorage*>(node.secondStorage))
      result.second[i] = FromAdaptive(*adaptive, static_cast<uint32_t>(i));
  }
  // Runs after the loop above; an adaptive second storage is not a CompressedRiverStorage, so the
  // two conversions never fill the same slot.
  ConvertWideSums(tree, result);
  return result;
}
