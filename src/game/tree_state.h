// State of the built game tree that the game-model commands share: whether a
// tree exists and the street it starts on. Tree building sets both; free_tree
// and load_tree change them.
#pragma once

// A game tree exists (set by build_tree and load_tree, cleared by free_tree).
extern bool treePresent;
// First street of the built tree: 1 flop, 2 turn, 3 river; 0 before any build.
extern int treeStreet;
