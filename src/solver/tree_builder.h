// BuildTree: turns the described spot (board, ranges, pot, betting lines)
// into the game tree of a solve. It works in stages: everything is computed
// and checked into temporaries first, and the tree's board, ranges, street,
// effective stack, rake and line indexes change only once the new game tree
// has been built, so a build that fails leaves the tree in use untouched.
#pragma once

#include "game/spot.h"

struct BuildTreeRequest {
  // The spot to build: build_tree passes the set-up board and ranges, cut_line
  // the built tree's own.
  const BoardMasks* board = nullptr;
  const ComboVector* ranges = nullptr;  // two vectors
  // build_tree empties the tree-info lines when it commits; cut_line keeps them.
  bool clearInfoLines = false;
  // Applies the compression setting to the new tree (build_tree, cut_line);
  // null leaves the storages to the caller (load_tree).
  void (*applyCompression)() = nullptr;
  // Set to true once the new tree is installed (a later failure, while the
  // compression level is applied, leaves the new tree in place).
  bool* committed = nullptr;
};

// Builds and installs the tree, or throws a command error and changes nothing.
void BuildTree(const BuildTreeRequest& request);

// Destroys the game tree; clears treePresent and headerFlag.
void FreeTree();
