// River storages of trees loaded from older tree files, in the form that a
// tree file of the current version holds.
//
// A loaded tree keeps the storage classes its file's version calls for, but
// dump_tree writes the current version, and loading that file creates the
// current classes. Three classes exist only in older trees; dump_tree writes
// each of them in the current class's form, through a converted copy:
//
//   CompressedRiverStorage with 32-bit sums (average modes 1 and 2, version
//   9 and below) -> CompressedRiverStorage with shifted 16-bit sums, same
//   stream kind. Each row gets the smallest shift k at which its sums,
//   divided by 2^k and rounded to nearest, stay within the row limit
//   (32767); a row that fits keeps its values exactly.
//
//   AdaptiveRiverStorage (average mode 3 on a flop tree, version 9 and
//   below) -> RiverStorage16. The sums are multiplied by the weight factor
//   (16, which new contributions are multiplied by as well), then shifted
//   to fit 65535 as above.
//
//   ShortRiverStorage as the primary of a turn-rooted tree (version 4 and
//   below) -> RiverStorage. A stored regret r stands for r / s^0.75 of the
//   float regret, s the node's update scale (the tree's valueScale over the
//   opponent's largest range weight, times the entry's scale with adaptive
//   precision); the float storage gets that value.
//
// The strategies are ratios of each entry's rows, so they come back the
// same where no row needed a shift, and otherwise within the rounding that
// the current form's own halving gives.
//
// The compressed storages of a river subgame share one stream per player
// and turn runout along the walk order of river_block_walks.h; the copies
// are decoded and encoded along the same chains, so that the written
// streams load back into the same chains. The tree's own storages end as
// they were (every block closed, values unchanged).
#pragma once

#include <memory>
#include <vector>

#include "storage/storage_interface.h"

struct GameTree;

struct UpgradedStorages {
  // Per node: the converted copy of its primary / second storage, or null
  // where the node's own storage is already in the current form.
  std::vector<std::unique_ptr<StorageInterface>> primary;
  std::vector<std::unique_ptr<StorageInterface>> second;

  StorageInterface* PrimaryOf(size_t node, StorageInterface* own) const {
    return node < primary.size() && primary[node] ? primary[node].get() : own;
  }
  StorageInterface* SecondOf(size_t node, StorageInterface* own) const {
    return node < second.size() && second[node] ? second[node].get() : own;
  }
};

// The converted copies for every storage of the tree in an older form
// (nothing for a tree with a forgotten street, whose storages are not
// written). Throws std::bad_alloc when memory runs out and the streams'
// errors for corrupt stream data; the tree is unchanged either way. Runs
// while no solve runs.
UpgradedStorages UpgradeOldStorages(GameTree* tree);
