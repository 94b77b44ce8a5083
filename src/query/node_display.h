// Node display and line listing: the six-line node block that show_node and
// show_children print, the listing of every line, weighted node counts, the
// small tree-presence and tree-parameter commands, and the node-path helpers
// that the strategy, range, lock and EV commands share.
//
// Node block (PrintNode):
//   <path text>
//   ROOT | SPLIT_NODE | OOP_DEC | IP_DEC | END_NODE
//   <flop cards ascending> [turn] [river]
//   <amount of player 0> <amount of player 1> <starting pot>
//   <n> children
//   flags: <text>
#pragma once

#include <string>
#include <vector>

#include "game/cards.h"
#include "game/node_path.h"
#include "base/output.h"

// Kind of the position a path names (see the block above).
std::string NodeTypeName(const NodePath& path);
// The text of child i (map order, largest key first) of the path's line node:
// "b<amount>" for a bet or raise, "f" for the fold, "c" for the call or check.
std::string ActionLabel(const NodePath& path, int childIndex);
// The tree flop with the path's turn and river cards added.
CardMask NodeBoardMask(const NodePath& path);

void PrintNodeBoard(const NodePath& path);
void PrintNodePot(const NodePath& path);
void PrintNodeFlags(const NodePath& path);
void PrintNode(const std::string& pathText, const NodePath& path);
// Lists every line below the path's line node, each prefixed by prefix.
void PrintLines(const std::string& prefix, const NodePath& path);

// A line node with children, not at a split point and not "r".
bool IsDecisionNode(const NodePath& path);
// Position of childPath's line node among the children of parentPath's line
// node (map order); -1 when there is none.
int ChildIndex(const NodePath& parentPath, const NodePath& childPath);
// a[i] *= b[i] for every i below a's size (b at least as long).
void MultiplyInPlace(std::vector<double>& a, const std::vector<double>& b);
// The path "r" (no line node).
bool IsRootRef(const NodePath& path);

void ShowNodeCommand(const Tokens& tokens);
void ShowChildrenCommand(const Tokens& tokens);
void ShowAllLinesCommand(const Tokens& tokens);
void NodeCountCommand(const Tokens& tokens);
void IsTreePresentCommand(const Tokens& tokens);
void ShowSettingsCommand(const Tokens& tokens);
void ShowTreeParamsCommand(const Tokens& tokens);
