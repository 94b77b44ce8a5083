// The game-model side of tree building: the board, ranges and info lines of
// the built tree, the checks build_tree makes on a spot, and the flattening of
// the betting-line tree into SchematicNode records that the solver turns into
// game-tree nodes (record i becomes node i).
//
// Tree-info block (WriteTreeInfo; little-endian, no padding):
//   int32 lineCount
//   per line: int32 byteLength, then byteLength bytes (no terminator)
#pragma once

#include <string>
#include <vector>

#include "game/cards.h"
#include "game/lines.h"
#include "game/spot.h"

class BinaryWriter;

// One record of the flattened line tree.
struct SchematicNode {
  int type;       // 0 decision, 1 showdown (key >= 0), 2 fold (key -1)
  int parent;     // index of the parent record, -1 for the first record
  int player;     // player to act at a decision, -1 at a terminal
  int street;     // 1 flop, 2 turn, 3 river at a decision (may exceed 3 on a bad line), -1 at a terminal
  double amount;  // 0 at a decision; at a terminal half the starting pot plus the node's amount
};

// The board and ranges of the built tree, copied from the set-up values when
// a build commits.
extern BoardMasks treeBoard;
extern ComboVector treeRanges[2];
// Set by load_tree from the file header, cleared by build_tree and FreeTree.
extern bool headerFlag;
// Free text kept with the tree and saved in tree files.
extern std::vector<std::string> treeInfoLines;

// First street of a tree on this board: 1 + (turn set) + (river set).
int BoardStreet(const BoardMasks& board);
// The turn or river card of a board mask, -1 when empty.
int SingleCard(CardMask mask);

// Command error "ranges not set" unless both set-up ranges hold values.
void RequireRanges();
// Command error "board not set" unless the set-up flop has exactly 3 cards.
void RequireBoard();

// The largest of amount and every key below node (no recursion).
double MaxLineAmount(const LineNode* node, double amount);

// The flattened line tree: records in pre-order, children by descending key,
// and the line node of each record. Line nodes' schematicIndex fields are not
// touched; CommitSchematicIndexes writes them once the build is committed.
struct FlatLineTree {
  std::vector<SchematicNode> records;
  std::vector<LineNode*> lineNodes;
};
// Flattens the subtree of root (key of root given) with the given first
// street and starting pot. No recursion, so very long lines are safe.
FlatLineTree FlattenLineTree(LineNode* root, int firstStreet, double startingPot);
void CommitSchematicIndexes(const FlatLineTree& flat);
// True when a decision record lies beyond the river (the command error "invalid line").
bool HasLinePastRiver(const FlatLineTree& flat);
// Depth of the deepest record below the first, in actions (compared with
// kMaxLineDepth: the command error "line too long").
int DeepestLine(const FlatLineTree& flat);

// The range check of flop trees with flop isomorphism: every hand class must
// have one weight over its combos that the flop does not block. Throws the
// "inconsistent range" command error at the first difference.
void CheckRangeSymmetry(const ComboVector ranges[2], CardMask flop);

// "Kh Ah": the two cards of a combo in ascending Card order.
std::string ComboCardsText(ComboIndex combo);

// Writes treeInfoLines in the block format above.
void WriteTreeInfo(BinaryWriter& writer);
