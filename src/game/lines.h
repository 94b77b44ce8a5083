// The betting-line tree and the commands that edit it.
//
// A line is a sequence of cumulative amounts: each number is the total the
// acting player has put in since the start of the tree's first street. The
// tree of all lines is rooted at lineTreeRoot. At every node the children are
// keyed by amount, iterated by descending key:
//   key > node amount   a bet or raise to that total
//   key == node amount  the call or check
//   key == -1.0         the fold
// Keys are whole numbers (amounts are floored on input) except the fold key.
// build_tree flattens the tree into the records of the game tree and stores
// each node's record index in schematicIndex.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/output.h"
#include "game/spot.h"

struct LineNode {
  LineNode* parent = nullptr;
  std::map<double, std::unique_ptr<LineNode>, std::greater<double>> children;
  int player = 0;          // player to act: 0 OOP, 1 IP (negative: a deal point)
  int streetOffset = 0;    // streets after the tree's first street
  int betsOnStreet = 0;    // bets and raises so far on the node's street
  // Record / game-tree node index, written by build_tree; -1 for a node added
  // since, which names no node of the built tree.
  int schematicIndex = -1;
  double amount = 0.0;     // highest total put in so far
  double playerAmounts[2] = {0.0, 0.0};  // each player's total, OOP then IP

  LineNode() = default;
  LineNode(const LineNode&) = delete;
  LineNode& operator=(const LineNode&) = delete;
  // Destroys the subtree without recursion, so very long lines cannot
  // exhaust the stack.
  ~LineNode();
};

constexpr double kFoldKey = -1.0;

// The deepest node a line tree may hold, in actions below the root: a line
// of n amounts reaches depth n, and n + 1 with the automatic answers (call
// and fold, or check behind) to a last bet or check. add_line and
// force_line refuse a deeper line, build_tree and load_tree a deeper tree,
// so every tree that builds saves and loads back. The solver's, the
// queries' and the tree files' walks that recurse along a line are bounded
// by it; at this depth they take about half a megabyte of stack, well within
// the 2 MB the smallest default thread stack holds. It is the depth tree
// files were always read to, so every file saved before still loads.
constexpr int kMaxLineDepth = 1000;

// What an amount of a line does on its street, given the amounts before it.
enum class LineAction { kBet, kFirstCheck, kClose };

// The betting state of a line's street, stepped amount by amount. A bet or
// raise and the street's first check are answered automatically; a call or a
// check behind closes the street.
struct StreetWalk {
  double total = 0.0;    // the highest total so far
  int bets = 0;          // bets and raises on the street
  bool checked = false;  // the street's first check was made

  LineAction Step(double amount) {
    if (amount > total) {
      total = amount;
      ++bets;
      checked = false;
      return LineAction::kBet;
    }
    if (bets == 0 && !checked) {
      checked = true;
      return LineAction::kFirstCheck;
    }
    bets = 0;
    checked = false;
    return LineAction::kClose;
  }
};

extern std::unique_ptr<LineNode> lineTreeRoot;
// The largest key of the line tree as an integer, computed by build_tree.
extern int effectiveStack;

// Replaces the line tree by a new empty root (the old tree is destroyed).
void ClearLineTree();

// Walks or creates the path of amounts in tokens 1..n-1 (force_line: prune
// every sibling of the walked keys) and prints the ok line. All amounts are
// checked before the tree is touched, so a failing command changes nothing:
// floored, each must be a chip count (IsChipCount) not below the one before
// it (else the argument error), and the line must fit kMaxLineDepth (else
// the command error "line too long").
void EditLine(const Tokens& tokens, bool prune);

// Debug printer of the subtree below node.
void PrintLineTree(const LineNode* node, const std::string& indent, double amount);

void AddLineCommand(const Tokens& tokens);
void ForceLineCommand(const Tokens& tokens);
void RemoveLineCommand(const Tokens& tokens);
void ClearLinesCommand(const Tokens& tokens);
void FreeSchematicTreeCommand(const Tokens& tokens);
void SetEffStackCommand(const Tokens& tokens);
void ShowEffectiveStackCommand(const Tokens& tokens);
